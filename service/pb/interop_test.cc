// The node API records against an independent implementation (python3-protobuf): it decodes
// what we encode with every field set, we decode and re-encode what it encodes, and a field
// unknown to both survives our round trip.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/testing/testing.h"
#include "service/pb/registry.h"

namespace {

namespace fs = std::filesystem;
namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;
using qchain::testing::ReadFile;
using qchain::testing::WriteFile;

constexpr int kMaxDepth = 3;

// The fill rule of testdata/interop.py, with reflection.
void SetScalar(gp::Message* m, const FD* f, int64_t seed, bool add) {
  const gp::Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: {
      auto v = static_cast<int32_t>(-7 * seed);
      add ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      break;
    }
    case FD::CPPTYPE_INT64: {
      int64_t v = -1000000007000LL * seed;
      add ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      break;
    }
    case FD::CPPTYPE_BOOL:
      add ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
      break;
    case FD::CPPTYPE_DOUBLE:
      add ? r->AddDouble(m, f, seed + 0.25) : r->SetDouble(m, f, seed + 0.25);
      break;
    case FD::CPPTYPE_STRING: {
      std::string v;
      if (f->type() == FD::TYPE_BYTES) {
        v = std::string("\x00\xff", 2);
        v.push_back(static_cast<char>((seed >> 8) & 0xFF));
        v.push_back(static_cast<char>(seed & 0xFF));
      } else {
        v = "s" + std::to_string(seed) + "-\xc3\xa9<&>";
      }
      add ? r->AddString(m, f, v) : r->SetString(m, f, v);
      break;
    }
    case FD::CPPTYPE_ENUM: {
      int max = 0;
      for (int i = 0; i < f->enum_type()->value_count(); ++i) {
        max = std::max(max, f->enum_type()->value(i)->number());
      }
      if (max == 0) max = 1;
      add ? r->AddEnumValue(m, f, max) : r->SetEnumValue(m, f, max);
      break;
    }
    default:
      FAIL() << "type the API schemas do not use: " << f->full_name();
  }
}

void Fill(gp::Message* m, int depth) {
  const gp::Descriptor* d = m->GetDescriptor();
  const gp::Reflection* r = m->GetReflection();
  for (int k = 0; k < d->field_count(); ++k) {
    const FD* f = d->field(k);
    bool is_msg = f->cpp_type() == FD::CPPTYPE_MESSAGE;
    if (f->is_map()) {
      const FD* kf = f->message_type()->map_key();
      const FD* vf = f->message_type()->map_value();
      for (int i = 0; i < 2; ++i) {
        gp::Message* entry = r->AddMessage(m, f);
        entry->GetReflection()->SetString(entry, kf, "k" + std::to_string(i));
        if (vf->cpp_type() == FD::CPPTYPE_MESSAGE) {
          gp::Message* sub = entry->GetReflection()->MutableMessage(entry, vf);
          if (depth + 1 < kMaxDepth) Fill(sub, depth + 1);
        } else {
          SetScalar(entry, vf, f->number() + 100 * i + 1000 * depth, false);
        }
      }
    } else if (f->is_repeated()) {
      if (is_msg && depth + 1 >= kMaxDepth) continue;
      for (int i = 0; i < 2; ++i) {
        if (is_msg) {
          Fill(r->AddMessage(m, f), depth + 1);
        } else {
          SetScalar(m, f, f->number() + 100 * i + 1000 * depth, true);
        }
      }
    } else if (is_msg) {
      if (depth + 1 < kMaxDepth) Fill(r->MutableMessage(m, f), depth + 1);
    } else {
      SetScalar(m, f, f->number() + 1000 * depth, false);
    }
  }
}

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
  ASSERT_EQ(RunPython("fill " + dir.Sub("py"), &log), 0) << log;
  fs::create_directories(dir.Sub("echo"));
  fs::create_directories(dir.Sub("ours"));

  int records = 0;
  for (const auto& entry : fs::directory_iterator(dir.Sub("py"))) {
    std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr);
    const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(d);

    std::unique_ptr<gp::Message> theirs(prototype->New());
    ASSERT_TRUE(theirs->ParseFromString(ReadFile(entry.path().string())));
    WriteFile(dir.Sub("echo/" + name + ".bin"), theirs->SerializeAsString());

    std::unique_ptr<gp::Message> ours(prototype->New());
    Fill(ours.get(), 0);
    WriteFile(dir.Sub("ours/" + name + ".bin"), ours->SerializeAsString());
    ++records;
  }
  EXPECT_GT(records, 100);
  EXPECT_EQ(RunPython("check " + dir.path(), &log), 0) << log;
}

}  // namespace
