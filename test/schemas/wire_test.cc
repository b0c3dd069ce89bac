// Wire facts of the engine, chained-BFT and syscall records that peers and contracts rely on.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel/consensus/base/driver/chained-bft/pb/chainedBFTMsg.pb.h"
#include "kernel/contract/bridge/pb/contract.pb.h"
#include "kernel/contract/bridge/pb/contract_service.grpc.pb.h"
#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "protos/codec.h"
#include "protos/event.grpc.pb.h"
#include "protos/network.grpc.pb.h"

namespace qchain {
namespace {

using std::string_literals::operator""s;
namespace sdk = qchain::contract::sdk;

// Pins records to exact bytes, so that a changed field number or type in a schema shows up as a
// failed comparison. The first test builds and encodes records from a table of WireCase entries,
// the second decodes handwritten input with absent, unknown or malformed parts, and the third
// compares the full gRPC service names.
struct WireCase {
  const char* what;
  std::function<std::string()> encode;
  std::string want;
};

// A tag byte is the field number times 8 plus the wire type, so 0x1a is field 3 with a length. The
// s suffix matters because some of the expected strings contain a zero byte, where a plain C
// string would end.
TEST(Wire, EncodingsTable) {
  const WireCase cases[] = {
      {"GetBlockTxsRequest positions 0 and 2 form one packed run",
       [] {
         // Tag 1a, length 2, then the values 0 and 2: inside a packed run a zero is written,
         // unlike a plain field left at zero.
         protos::GetBlockTxsRequest r;
         r.add_txs(0);
         r.add_txs(2);
         return *EncodeRecord(r);
       },
       "\x1a\x02\x00\x02"s},
      {"GetBlockTxsResponse carries its transactions under field 4",
       [] {
         // Two separate entries, 22 02 50 01 and 22 02 50 02: field 4 with length 2, holding field
         // 10 (0x50) with the version.
         protos::GetBlockTxsResponse r;
         r.add_txs()->set_version(1);
         r.add_txs()->set_version(2);
         return *EncodeRecord(r);
       },
       "\x22\x02\x50\x01\x22\x02\x50\x02"s},
      {"ProposalMsg without Sign writes no field 5; MsgDigest is field 6",
       [] {
         chainedBftPb::ProposalMsg m;
         m.set_proposalview(9);
         m.set_msgdigest("d");
         return *EncodeRecord(m);
       },
       "\x08\x09\x32\x01\x64"s},
      {"VoteMsg with one signature is a one-element list",
       [] {
         // 1a 03 opens field 3 with three bytes, which are the address: field 1, length 1, "a".
         chainedBftPb::VoteMsg v;
         v.add_signature()->set_address("a");
         return *EncodeRecord(v);
       },
       "\x1a\x03\x0a\x01\x61"s},
      {"BlockFilter patterns start at field 10",
       [] {
         // 0x52 is 10 * 8 + 2, field 10 with a length; the pattern is three characters long, as
         // the C++ escape stands for one backslash.
         protos::BlockFilter f;
         f.set_bcname("q");
         f.set_contract("^\\$");
         return *EncodeRecord(f);
       },
       "\x0a\x01q\x52\x03^\\$"s},
      {"syscall responses without fields encode to nothing",
       [] {
         return *EncodeRecord(sdk::PingRequest()) + *EncodeRecord(sdk::PingResponse()) +
                *EncodeRecord(sdk::NativeCallResponse()) + *EncodeRecord(sdk::PutResponse()) +
                *EncodeRecord(sdk::DeleteResponse()) + *EncodeRecord(sdk::TransferResponse()) +
                *EncodeRecord(sdk::SetOutputResponse()) + *EncodeRecord(sdk::EmitEventResponse());
       },
       ""},
      {"SetOutputRequest with an all-zero Response still writes it",
       [] {
         // mutable_response() marks the field as present without setting anything in it, which
         // gives tag 12 and length 0.
         sdk::SetOutputRequest r;
         r.mutable_response();
         return *EncodeRecord(r);
       },
       "\x12\x00"s},
      {"contract views keep the ledger field numbers",
       [] {
         // d2 01 is a two-byte tag: 0x52 + 128 = 210 = 26 * 8 + 2, so initiator is field 26. It
         // follows tx_outputs, field 4, although it was set first.
         sdk::Transaction t;
         t.set_initiator("i");
         t.add_tx_outputs()->set_frozen_height(1);
         sdk::Block b;
         b.set_next_hash("n");
         return *EncodeRecord(t) + "|" + *EncodeRecord(b);
       },
       "\x22\x02\x20\x01\xd2\x01\x01i|\x7a\x01n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.encode(), c.want);
  }
}

TEST(Wire, SyscallRequestsDecodeSafely) {
  // A request without header reads ctxid 0, the id no call context has.
  auto put = DecodeRecord<sdk::PutRequest>("\x12\x01k"s);
  // header() on a message without one returns the default instance, so reading ctxid needs no
  // presence check.
  ASSERT_TRUE(put.ok());
  EXPECT_FALSE(put->has_header());
  EXPECT_EQ(put->header().ctxid(), 0);

  // Present-but-empty and absent outputs stay apart.
  auto absent = DecodeRecord<sdk::SetOutputRequest>("");
  auto empty = DecodeRecord<sdk::SetOutputRequest>("\x12\x00"s);
  ASSERT_TRUE(absent.ok() && empty.ok());
  EXPECT_FALSE(absent->has_response());
  EXPECT_TRUE(empty->has_response());

  // Fields 3 and 4 of CrossContractQueryRequest are not declared: kept as unknown.
  std::string with_unknown = "\x12\x01u\x1a\x01x\x20\x05\x2a\x00"s;
  auto q = DecodeRecord<sdk::CrossContractQueryRequest>(with_unknown);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->uri(), "u");
  // The trailing 2a 00 is field 5 with length 0, and an empty element still counts as one
  // argument.
  EXPECT_EQ(q->args_size(), 1);
  auto back = EncodeRecord(*q);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "\x12\x01u\x2a\x00\x1a\x01x\x20\x05"s);  // unknown fields written last

  // A packed run or a record list claiming far more bytes than are left is refused.
  EXPECT_TRUE(DecodeRecord<protos::GetBlockTxsRequest>("\x1a\xff\xff\xff\xff\x07\x01\x02"s)
                  .status()
                  .Is(kErrRecordDecode));
  // fe ff ff ff 07 is a length of 2147483646, with a single byte left in the input.
  EXPECT_TRUE(DecodeRecord<protos::GetBlockHeaderResponse>("\x0a\xfe\xff\xff\xff\x07\x48"s)
                  .status()
                  .Is(kErrRecordDecode));

  // The lite records refuse invalid UTF-8 both ways.
  EXPECT_TRUE(DecodeRecord<sdk::PostLogRequest>("\x12\x01\xff"s).status().Is(kErrRecordDecode));
  sdk::PostLogRequest bad;
  // The setter takes the byte 0xff, which no UTF-8 text contains; the refusal comes at encoding
  // and has its own error code.
  bad.set_entry("\xff");
  EXPECT_TRUE(EncodeRecord(bad).status().Is(kErrRecordEncode));
}

TEST(Wire, ServiceMethodPaths) {
  // The full method names peers and contract processes call.
  struct Case {
    const char* got;
    const char* want;
  };
  const Case cases[] = {
      {protos::p2pService::service_full_name(), "protos.p2pService"},
      {protos::EventService::service_full_name(), "protos.EventService"},
      {qchain::contract::svc::Syscall::service_full_name(), "qchain.contract.svc.Syscall"},
      {qchain::contract::svc::NativeCode::service_full_name(), "qchain.contract.svc.NativeCode"},
  };
  // The names are C strings, so EXPECT_STREQ compares their text where EXPECT_EQ would compare
  // pointers. A gRPC path starts with this name, so renaming a package or service cuts off
  // existing callers.
  for (const auto& c : cases) EXPECT_STREQ(c.got, c.want);
}

}  // namespace
}  // namespace qchain
