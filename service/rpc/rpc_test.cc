#include <grpc/impl/codegen/grpc_types.h>
#include <gtest/gtest.h>

#include "kernel/engines/engine.h"
#include "lib/metrics/metrics.h"
#include "service/common/convert.h"
#include "service/rpc/grpc_metrics.h"
#include "service/rpc/metrics_endpoint.h"
#include "service/rpc/post_wire.pb.h"
#include "service/rpc/req_ctx.h"
#include "service/rpc/serv_mg.h"
#include "service/rpc/server_options.h"

namespace qchain::rpc {
namespace {

TEST(ClientIpTest, PeerTextsGiveTheAddressAlone) {
  struct Case {
    const char* peer;
    const char* ip;
  } cases[] = {
      {"ipv4:10.0.0.7:51234", "10.0.0.7"},
      {"ipv4:127.0.0.1:1", "127.0.0.1"},
      // The bracketed IPv6 address keeps its colons.
      {"ipv6:[::1]:5", "::1"},
      {"ipv6:[fe80::1%eth0]:443", "fe80::1%eth0"},
      {"unix:/tmp/node.sock", "/tmp/node.sock"},
      // The in-process channel's calls have no address: the gateway's come from this host.
      {"unknown", "127.0.0.1"},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(ClientIpOfPeer(tc.peer), tc.ip) << tc.peer;
}

// The server reads PostTx's pb.TxStatus bytes as wire::PostTxRequest: every field but the
// transaction is the request's own, and the transaction equals the ledger twin the API
// transaction converts to, unknown fields included.
TEST(PostWireTest, TxStatusBytesReadAsTheLedgerTransaction) {
  using google::protobuf::FieldDescriptor;
  const auto* api = pb::TxStatus::descriptor();
  const auto* wire = wire::PostTxRequest::descriptor();
  ASSERT_EQ(wire->field_count(), api->field_count());
  for (int i = 0; i < api->field_count(); ++i) {
    const FieldDescriptor* a = api->field(i);
    const FieldDescriptor* w = wire->FindFieldByNumber(a->number());
    ASSERT_NE(w, nullptr) << a->name();
    EXPECT_EQ(w->name(), a->name());
    EXPECT_EQ(w->type(), a->type()) << a->name();
    EXPECT_EQ(w->label(), a->label()) << a->name();
    if (a->name() == "tx") {
      EXPECT_EQ(w->message_type()->full_name(), "qldgpb.Transaction");
    } else if (a->message_type() != nullptr) {
      EXPECT_EQ(w->message_type(), a->message_type()) << a->name();
    } else if (a->enum_type() != nullptr) {
      EXPECT_EQ(w->enum_type(), a->enum_type()) << a->name();
    }
  }

  pb::Transaction full;
  full.set_txid("\x01\x02");
  full.set_desc("transfer");
  full.set_nonce("n1");
  full.set_timestamp(1700000000000000000);
  full.set_version(3);
  full.set_initiator("alice");
  full.add_auth_require("alice");
  auto* in = full.add_tx_inputs();
  in->set_ref_txid("ref");
  in->set_ref_offset(2);
  in->set_amount("\x0a");
  auto* out = full.add_tx_outputs();
  out->set_to_addr("bob");
  out->set_amount("\x05");
  out->set_frozen_height(-1);
  full.add_initiator_signs()->set_sign("sig");
  full.mutable_contract_requests()->Add()->set_method_name("invoke");
  pb::Transaction with_unknown = full;
  // A field this schema does not know travels along.
  with_unknown.GetReflection()->MutableUnknownFields(&with_unknown)->AddVarint(90, 7);

  struct Case {
    const char* name;
    std::optional<pb::Transaction> tx;
  } cases[] = {
      {"no transaction", std::nullopt},
      {"empty transaction", pb::Transaction()},
      {"full transfer", full},
      {"unknown field in the transaction", with_unknown},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    pb::TxStatus req;
    req.mutable_header()->set_logid("log-1");
    req.mutable_header()->set_from_node("client");
    req.set_bcname("qovar");
    req.set_txid("\x01\x02");
    req.set_status(pb::CONFIRM);
    req.set_distance(4);
    if (tc.tx) *req.mutable_tx() = *tc.tx;

    wire::PostTxRequest read;
    ASSERT_TRUE(read.ParseFromString(req.SerializeAsString()));
    EXPECT_EQ(read.header().SerializeAsString(), req.header().SerializeAsString());
    EXPECT_EQ(read.bcname(), req.bcname());
    EXPECT_EQ(read.txid(), req.txid());
    EXPECT_EQ(read.status(), req.status());
    EXPECT_EQ(read.distance(), req.distance());
    ASSERT_EQ(read.has_tx(), req.has_tx());
    if (!req.has_tx()) continue;
    std::optional<qldgpb::Transaction> converted = service::TxToQledger(&req.tx());
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(read.tx().SerializeAsString(), converted->SerializeAsString());
  }
}

// A method's series are looked up once and kept: the counts land on the series a family
// lookup names, a code beyond the table counts as Unknown, and a code never met has no series.
TEST(GrpcMetricsTest, KeptSeriesCountEveryCall) {
  GrpcServerMetrics& m = GrpcServerMetrics::Default();
  m.Register();
  const grpc::StatusCode codes[] = {grpc::StatusCode::OK, grpc::StatusCode::OK,
                                    grpc::StatusCode::NOT_FOUND,
                                    // Beyond the table, yet a value the enum can hold.
                                    static_cast<grpc::StatusCode>(31)};
  for (grpc::StatusCode c : codes) {
    GrpcServerMetrics::Call call(&m, "/pb.KeptProbe/Get");
    call.Done(c, c == grpc::StatusCode::OK);
  }
  const std::string text = metrics::TextFormat(metrics::DefaultRegistry());
  const std::string labels = R"(grpc_method="Get",grpc_service="pb.KeptProbe",grpc_type="unary")";
  for (const std::string& line :
       {"grpc_server_started_total{" + labels + "} 4",
        "grpc_server_msg_received_total{" + labels + "} 4",
        "grpc_server_msg_sent_total{" + labels + "} 2",
        R"(grpc_server_handled_total{grpc_code="OK",)" + labels + "} 2",
        R"(grpc_server_handled_total{grpc_code="NotFound",)" + labels + "} 1",
        R"(grpc_server_handled_total{grpc_code="Unknown",)" + labels + "} 1",
        "grpc_server_handling_seconds_count{" + labels + "} 4"}) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(text.find(R"(grpc_server_handled_total{grpc_code="Canceled",)" + labels),
            std::string::npos);
}

// The mapped addresses appear on both sides of the table: the "::ffff:" prefix alone must not
// pass, only one with 127 in its IPv4 part.
TEST(LoopbackTest, OnlyLoopbackAddressesPass) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.8.9.10", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.7", false},  {"192.0.2.2", false},
      {"::ffff:10.0.0.1", false}, {"fd00::2", false},   {"", false},
      {"localhost", false},  // a name is not an address
  };
  for (const Case& tc : cases) EXPECT_EQ(IsLoopbackAddr(tc.addr), tc.loopback) << tc.addr;
}

// A name needs the leading slash and a method that is not empty. Otherwise both outputs become
// "unknown", even when one half could have been read.
TEST(MethodNameTest, SplitsServiceAndMethod) {
  struct Case {
    const char* full;
    const char* service;
    const char* method;
  } cases[] = {
      {"/pb.Qchain/PostTx", "pb.Qchain", "PostTx"},
      {"/pb.qendorser/EndorserCall", "pb.qendorser", "EndorserCall"},
      {"pb.Qchain/PostTx", "unknown", "unknown"},
      {"/pb.Qchain/", "unknown", "unknown"},
      {"", "unknown", "unknown"},
  };
  for (const Case& tc : cases) {
    std::string s, m;
    SplitMethodName(tc.full, &s, &m);
    EXPECT_EQ(s, tc.service) << tc.full;
    EXPECT_EQ(m, tc.method) << tc.full;
  }
}

TEST(ServerOptionsTest, SizesBecomeChannelArguments) {
  servconf::ServConf c;
  using Args = std::vector<std::pair<std::string, int>>;
  // The vectors compare in order, so this fixes the sequence of the arguments as well as the
  // values a default configuration gives.
  EXPECT_EQ(ServerChannelArgs(c), (Args{{GRPC_ARG_TCP_READ_CHUNK_SIZE, 32768},
                                        {GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 32768},
                                        {GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 131072}}));
  // Zero and negative sizes produce no argument at all, leaving only the write buffer. Its 2^40
  // does not fit an int and becomes INT_MAX.
  c.read_buf_size = 0;
  c.write_buf_size = int64_t{1} << 40;  // clamped
  c.init_window_size = -1;
  EXPECT_EQ(ServerChannelArgs(c), (Args{{GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, INT_MAX}}));
}

// A valid BCEngine that does not derive from the qovaros engine, so the dynamic_cast in
// RpcServMG::New gives null. Its methods exist only to make the class concrete.
class OtherEngine : public engines::BCEngine {
 public:
  void Exit() override {}
  Status Init(const qconfig::EnvConf&) override { return Status::OK(); }
  Status Run() override { return Status::OK(); }
};

TEST(ServMGTest, ConstructorsRefuseMissingOrForeignEngines) {
  servconf::ServConf c;
  OtherEngine other;
  EXPECT_TRUE(ServMG::New(c, nullptr).status().Is(kErrParam));
  EXPECT_TRUE(RpcServMG::New(c, nullptr).status().Is(kErrParam));
  // The same message is expected from both classes, because ServMG::New passes on the error of
  // RpcServMG::New.
  EXPECT_EQ(RpcServMG::New(c, &other).status().message(), "not qovaros engine");
  EXPECT_EQ(ServMG::New(c, &other).status().message(), "not qovaros engine");
  EXPECT_EQ(NewReqCtx(nullptr, "id", "1.2.3.4").status().message(),
            "new request context failed because engine is nil");
}

}  // namespace
}  // namespace qchain::rpc
