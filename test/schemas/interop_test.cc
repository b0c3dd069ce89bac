// Our records against an independent implementation (python3-protobuf): it decodes what we
// encode with every field set, we decode and re-encode what it encodes, and a field unknown to
// both survives our round trip.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/consensus/base/driver/chained-bft/pb/chainedBFTMsg.pb.h"
#include "kernel/contract/bridge/pb/contract.pb.h"
#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "protos/codec.h"
#include "lib/testing/testing.h"
#include "protos/contract.pb.h"
#include "protos/event.pb.h"
#include "protos/ledger.pb.h"
#include "protos/network.pb.h"
#include "protos/permission.pb.h"
#include "protos/proposal.pb.h"
#include "service/pb/testing.h"

namespace qchain {
namespace {

namespace fs = std::filesystem;
namespace pb = google::protobuf;
namespace sdk = qchain::contract::sdk;

// The records of the lite syscall schema have no reflection: they are made by name.
const std::map<std::string, std::function<std::unique_ptr<pb::MessageLite>()>>& LiteRecords() {
// Builds the key from the type name itself, so name and factory can't drift apart:
// QC_LITE(ArgPair) gives "qchain.contract.sdk.ArgPair" and a lambda that makes an sdk::ArgPair.
#define QC_LITE(T)                                                       \
  {                                                                      \
    "qchain.contract.sdk." #T, [] { return std::make_unique<sdk::T>(); } \
  }
  // Built on the first call and then shared, so the find() and end() that the test compares belong
  // to the same map.
  static const std::map<std::string, std::function<std::unique_ptr<pb::MessageLite>()>> kTable = {
      QC_LITE(PingRequest),
      QC_LITE(PingResponse),
      QC_LITE(NativeCallRequest),
      QC_LITE(NativeCallResponse),
      QC_LITE(ArgPair),
      QC_LITE(CallArgs),
      QC_LITE(SyscallHeader),
      QC_LITE(PutRequest),
      QC_LITE(PutResponse),
      QC_LITE(GetRequest),
      QC_LITE(GetResponse),
      QC_LITE(DeleteRequest),
      QC_LITE(DeleteResponse),
      QC_LITE(IteratorRequest),
      QC_LITE(IteratorItem),
      QC_LITE(IteratorResponse),
      QC_LITE(QueryTxRequest),
      QC_LITE(QueryTxResponse),
      QC_LITE(QueryBlockRequest),
      QC_LITE(QueryBlockResponse),
      QC_LITE(TransferRequest),
      QC_LITE(TransferResponse),
      QC_LITE(ContractCallRequest),
      QC_LITE(ContractCallResponse),
      QC_LITE(CrossContractQueryRequest),
      QC_LITE(CrossContractQueryResponse),
      QC_LITE(Response),
      QC_LITE(SetOutputRequest),
      QC_LITE(SetOutputResponse),
      QC_LITE(GetCallArgsRequest),
      QC_LITE(TxInput),
      QC_LITE(TxOutput),
      QC_LITE(Transaction),
      QC_LITE(Block),
      QC_LITE(GetAccountAddressesRequest),
      QC_LITE(GetAccountAddressesResponse),
      QC_LITE(PostLogRequest),
      QC_LITE(PostLogResponse),
      QC_LITE(EmitEventRequest),
      QC_LITE(EmitEventResponse),
  };
#undef QC_LITE
  return kTable;
}

std::string ReadFile(const fs::path& p) {
  // Binary mode keeps the record bytes as they are. A file that can't be opened reads as an empty
  // string, not as an error.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  // The stream is flushed and closed when the function returns, so a process started afterwards
  // finds the complete file.
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Runs interop.py; returns its exit status and appends its output to *log.
int RunPython(const std::string& args, const fs::path& dir, std::string* log) {
  // Runs in the same directory share this name and the shell's > truncates it, which is why the
  // text is copied to *log before returning.
  fs::path out = dir / "python.log";
  std::string cmd = std::string("/usr/bin/python3 ") + QCHAIN_SOURCE_DIR +
                    "/test/schemas/interop.py " + QCHAIN_BINARY_DIR + "/python " + args + " > " +
                    out.string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  *log += ReadFile(out);
  // std::system returns a wait status, not the exit code: on Linux an exit code of 1 arrives as
  // 256 and WEXITSTATUS turns it back into 1. A child ended by a signal, or one that could not be
  // started, gives -1 and so can't be mistaken for success.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testing::TempDir>("qchain-interop");
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }
  std::unique_ptr<testing::TempDir> tmp_;
  fs::path dir_;
};

TEST_F(InteropTest, EveryRecordBothWaysWithUnknownFields) {
  // Make sure every schema is linked, so the generated pool knows its records.
  (void)protos::TxInput::descriptor();
  (void)protos::InvokeRequest::descriptor();
  (void)protos::Acl::descriptor();
  (void)protos::BlockFilter::descriptor();
  (void)protos::Proposal::descriptor();
  (void)protos::QovarMessage::descriptor();
  (void)qldgpb::InternalBlock::descriptor();
  (void)protos::ChainStatus::descriptor();
  (void)chainedBftPb::VoteMsg::descriptor();

  std::string log;
  // Has to run first: it creates the py directory, one file per record, and the directory iterator
  // below would throw without it.
  ASSERT_EQ(RunPython("fill " + (dir_ / "py").string(), dir_, &log), 0) << log;
  fs::create_directories(dir_ / "echo");
  fs::create_directories(dir_ / "ours");

  int full = 0, lite = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "py")) {
    // stem() drops just the last extension, so the dots inside a full record name survive:
    // "protos.Acl.bin" gives "protos.Acl".
    std::string name = entry.path().stem().string();
    std::string bytes = ReadFile(entry.path());
    SCOPED_TRACE(name);
    std::unique_ptr<pb::MessageLite> record;
    // Lite records have no descriptor, so a null result here is what sends a name to the
    // LiteRecords table.
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    if (d != nullptr) {
      const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
      // The factory keeps the prototype, while New() returns an object the caller owns, hence the
      // unique_ptr.
      record.reset(prototype->New());
      // A second object, so that our own filled values don't mix with the values decoded from
      // Python's bytes.
      std::unique_ptr<pb::Message> ours(prototype->New());
      apipb::testing::FillEveryField(ours.get());
      auto enc = EncodeRecord(*ours);
      ASSERT_TRUE(enc.ok()) << enc.status().ToString();
      WriteFile(dir_ / "ours" / (name + ".bin"), *enc);
      ++full;
    } else {
      auto it = LiteRecords().find(name);
      // A lite record that the script wrote but the table lacks fails here; the count after the
      // loop catches the opposite case.
      ASSERT_NE(it, LiteRecords().end()) << "no C++ record for " << name;
      record = it->second();
      ++lite;
    }
    // Nothing is changed between decoding and encoding, so the echo file has to carry all that
    // Python wrote, unknown field included.
    Status st = DecodeRecordInto(bytes, record.get());
    ASSERT_TRUE(st.ok()) << st.ToString();
    auto enc = EncodeRecord(*record);
    ASSERT_TRUE(enc.ok()) << enc.status().ToString();
    WriteFile(dir_ / "echo" / (name + ".bin"), *enc);
  }
  EXPECT_EQ(lite, static_cast<int>(LiteRecords().size()));
  // A floor, so that the test can't pass on a nearly empty directory or when a whole schema drops
  // out of the fill.
  EXPECT_GT(full, 60);

  // Cleared so that a failure message shows the output of the check run alone.
  log.clear();
  EXPECT_EQ(RunPython("check " + dir_.string(), dir_, &log), 0) << log;
}

TEST_F(InteropTest, ProtocDecodesOurEnvelope) {
  // protoc --decode is a second independent reader, of the text form this time.
  protos::QovarMessage msg;
  msg.mutable_header()->set_version("3.0.0");
  msg.mutable_header()->set_type(protos::QovarMessage::GET_BLOCK_TXS);
  msg.mutable_header()->set_errortype(protos::QovarMessage::NONE);
  // Above 2147483647 on purpose: read as a signed 32-bit value it would print as -294967296.
  msg.mutable_header()->set_datachecksum(4000000000u);
  // The explicit length states that the field holds two raw bytes; the text form shows them as
  // octal escapes.
  msg.mutable_data()->set_msginfo(std::string("\x01\x02", 2));
  WriteFile(dir_ / "msg.bin", *EncodeRecord(msg));
  // protoc runs from the source root so that the schema path and its imports resolve against -I .
  // there.
  std::string cmd = std::string("cd ") + QCHAIN_SOURCE_DIR +
                    " && protoc -I . --decode=protos.QovarMessage protos/network.proto < " +
                    (dir_ / "msg.bin").string() + " > " + (dir_ / "msg.txt").string() + " 2>&1";
  // stderr goes to the same file as the text, so the file explains a failure, but even a warning
  // would break the comparison below.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir_ / "msg.txt");
  // Fields print in field number order, not in the order they were set: dataCheckSum was set after
  // errorType but comes before it.
  EXPECT_EQ(ReadFile(dir_ / "msg.txt"),
            "Header {\n"
            "  version: \"3.0.0\"\n"
            "  type: GET_BLOCK_TXS\n"
            "  dataCheckSum: 4000000000\n"
            "  errorType: NONE\n"
            "}\n"
            "Data {\n"
            "  msgInfo: \"\\001\\002\"\n"
            "}\n");
}

}  // namespace
}  // namespace qchain
