// The node API records against an independent implementation (python3-protobuf): it decodes
// what we encode with every field set, we decode and re-encode what it encodes, and a field
// unknown to both survives our round trip.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lib/testing/testing.h"
#include "service/pb/registry.h"
#include "service/pb/testing.h"

namespace {

namespace fs = std::filesystem;
namespace gp = google::protobuf;
using qchain::testing::ReadFile;
using qchain::testing::WriteFile;

// The exit status comes back as the return value and the script's output goes to out. The 2>&1
// adds stderr, so a failed assertion can print the Python traceback.
int RunPython(const std::string& args, std::string* out) {
  int rc = 0;
  *out = qchain::testing::Run(std::string(qchain::testing::kPython) + " " + QCHAIN_SOURCE_DIR +
                                  "/service/pb/testdata/interop.py " + QCHAIN_BINARY_DIR +
                                  "/python " + args + " 2>&1",
                              &rc);
  return rc;
}

TEST(Interop, EveryApiRecordBothWaysWithUnknownFields) {
  qchain::apipb::ApiFiles();
  qchain::testing::TempDir dir("api-interop");
  std::string log;
  // This step has to come first, because the files it leaves in py are the input of the loop
  // below.
  ASSERT_EQ(RunPython("fill " + dir.Sub("py"), &log), 0) << log;
  fs::create_directories(dir.Sub("echo"));
  fs::create_directories(dir.Sub("ours"));

  int records = 0;
  for (const auto& entry : fs::directory_iterator(dir.Sub("py"))) {
    // stem() strips only the last extension, so a file pb.Header.bin gives the full name
    // pb.Header, which the pool lookup needs.
    std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr);
    const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(d);

    std::unique_ptr<gp::Message> theirs(prototype->New());
    ASSERT_TRUE(theirs->ParseFromString(ReadFile(entry.path().string())));
    // Parsing keeps unknown fields and serializing writes them out again, so the echo carries
    // whatever the script added beyond the schema.
    WriteFile(dir.Sub("echo/" + name + ".bin"), theirs->SerializeAsString());

    std::unique_ptr<gp::Message> ours(prototype->New());
    qchain::apipb::testing::FillEveryField(ours.get());
    WriteFile(dir.Sub("ours/" + name + ".bin"), ours->SerializeAsString());
    ++records;
  }
  // An empty directory would skip every assertion in the loop, so the count keeps the test from
  // passing on nothing.
  EXPECT_GT(records, 100);
  EXPECT_EQ(RunPython("check " + dir.path(), &log), 0) << log;
}

}  // namespace
