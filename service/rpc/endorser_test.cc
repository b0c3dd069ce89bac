/*
 * Tests the local endorser against a fake set of API methods and the forwarding one against a real
 * gRPC server in the same process. The local tests build a Fixture, adjust its fake or key
 * directory, send one request through Call, and check the signature with the real crypto client
 * against freshly exported keys. Expected digests are recomputed from the request and answer, so a
 * change in what gets signed shows up as a failed verification.
 */
#include "service/rpc/endorser.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "lib/crypto/client/registry.h"
#include "lib/crypto/hash/hash.h"
#include "lib/testing/testing.h"
#include "service/common/convert.h"
#include "service/common/record_json.h"

namespace qchain::rpc {
namespace {

// API methods that answer from fields the test sets, and record what they were sent.
class FakeServ : public RpcServ {
 public:
  // The null is enough because the endorser reaches only the four methods overridden below.
  FakeServ() : RpcServ(nullptr, std::make_shared<logs::LogFitter>()) {}

  // The header is created only for an error, so the default path also covers a reply without a
  // header, which the endorser counts as success.
  Status PostTx(ReqCtx&, const pb::TxStatus& in, pb::CommonReply* out) override {
    posted.push_back(in);
    if (post_error != pb::SUCCESS) out->mutable_header()->set_error(post_error);
    return Status::OK();
  }
  // Offers three separate failures: a failed status, an OK status with an error in the header, and
  // a clean reply that holds no transaction.
  Status QueryTx(ReqCtx&, const pb::TxStatus& in, pb::TxStatus* out) override {
    if (!query_status.ok()) return query_status;
    if (query_error != pb::SUCCESS) out->mutable_header()->set_error(query_error);
    if (query_finds) {
      out->mutable_tx()->set_txid(in.txid());
      out->mutable_tx()->set_desc("found");
    }
    return Status::OK();
  }
  Status PreExec(ReqCtx&, const pb::InvokeRPCRequest& in, pb::InvokeRPCResponse* out) override {
    pre_exec_in = in;
    // Two distinct bodies make it visible which response the endorser picks.
    for (const char* body : {"first", "last"}) {
      out->mutable_response()->add_responses()->set_body(body);
    }
    return Status::OK();
  }
  Status PreExecWithSelectUTXO(ReqCtx&, const pb::PreExecWithSelectUTXORequest& in,
                               pb::PreExecWithSelectUTXOResponse* out) override {
    out->set_bcname(in.bcname());
    return Status::OK();
  }

  std::vector<pb::TxStatus> posted;
  pb::QChainErrorEnum post_error = pb::SUCCESS;
  Status query_status;
  pb::QChainErrorEnum query_error = pb::SUCCESS;
  bool query_finds = true;
  pb::InvokeRPCRequest pre_exec_in;
};

// Member order matters: `keys` is built from `dir`, and the constructor body exports into `keys`
// through `crypto`, so those must be declared in this order.
struct Fixture {
  qchain::testing::TempDir dir{"endorser"};
  std::string keys = dir.path() + "/keys/";
  FakeServ serv;
  ReqCtx ctx{nullptr, std::make_shared<logs::LogFitter>(), "127.0.0.1"};
  std::shared_ptr<crypto::base::CryptoClient> crypto =
      *crypto::client::CreateCryptoClient("default");

  // Without keys, any attempt to sign fails on the first file read, which lets a test show that no
  // signing took place.
  explicit Fixture(bool with_keys = true) {
    if (with_keys) {
      EXPECT_TRUE(crypto->ExportNewAccount(keys).ok());
    }
  }
  // Builds the endorser anew on each call, so a test may change `keys` or `serv` after the fixture
  // is made. The null contexts are fine because the local endorser ignores both.
  Result<pb::EndorserResponse> Call(const std::string& name, const std::string& data,
                                    const pb::Transaction* fee = nullptr) {
    DefaultQEndorser e(&serv, keys);
    pb::EndorserRequest in;
    in.mutable_header()->set_logid("L1");
    in.set_requestname(name);
    in.set_bcname("qovar");
    in.set_requestdata(data);
    if (fee) *in.mutable_fee() = *fee;
    pb::EndorserResponse out;
    QC_RETURN_IF_ERROR(e.EndorserCall(nullptr, ctx, in, &out, nullptr));
    return out;
  }
  // Whether `out` carries a valid signature of `digest` by the exported key.
  bool Verifies(const pb::EndorserResponse& out, const std::string& digest) {
    // Checks more than the signature: the address must equal the exported file and also belong to
    // the public key in the answer, so a mismatched pair fails.
    auto pk = crypto->GetEcdsaPublicKeyFromJsonStr(out.endorsersign().publickey());
    if (!pk.ok()) return false;
    auto ok = crypto->VerifyECDSA(*pk, out.endorsersign().sign(), digest);
    return ok.ok() && *ok && out.endorseraddress() == qchain::testing::ReadFile(keys + "address") &&
           crypto->VerifyAddressUsingPublicKey(out.endorseraddress(), *pk).ok;
  }
};

std::string TxStatusJson(const std::string& txid) {
  pb::TxStatus s;
  s.set_bcname("qovar");
  s.set_txid(txid);
  return *service::ToRecordJson(s);
}

// The fake echoes the requested txid, so the answer shows that the data was decoded before the
// query.
TEST(EndorserTest, TxQuerySignsRequestAndAnswerBytes) {
  Fixture f;
  // Hand-written JSON: the digest covers the bytes as received, not a re-encoding.
  const std::string data = R"({ "bcname" : "qovar", "txid" : "AQI=" })";
  auto out = f.Call("TxQuery", data);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(out->responsename(), "TxQuery");
  EXPECT_EQ(out->header().logid(), "L1");
  pb::Transaction tx;
  ASSERT_TRUE(service::FromRecordJson(out->responsedata(), &tx).ok());
  // "AQI=" is base64 for the two bytes 1 and 2, the form in which JSON carries a bytes field.
  EXPECT_EQ(tx.txid(), "\x01\x02");
  EXPECT_TRUE(f.Verifies(*out, hash::UsingSha256(data + out->responsedata())));
  // The same request re-encoded lacks the hand-written spaces, so its hash differs and the
  // signature must not match.
  EXPECT_FALSE(f.Verifies(*out, hash::UsingSha256(TxStatusJson("\x01\x02") + out->responsedata())));
}

// Sends the same data without and then with a fee; the digest depends only on the transaction in
// the data.
TEST(EndorserTest, ComplianceCheckPostsTheFeeThenSignsTheTransactionDigest) {
  Fixture f;
  pb::TxStatus req;
  req.mutable_tx()->set_desc("pay me");
  req.mutable_tx()->set_nonce("n1");
  const std::string data = *service::ToRecordJson(req);

  auto unpaid = f.Call("ComplianceCheck", data);
  ASSERT_TRUE(unpaid.ok()) << unpaid.status().message();
  EXPECT_TRUE(f.serv.posted.empty());  // no fee, nothing posted, still signed
  EXPECT_TRUE(f.Verifies(*unpaid, *service::MakeTxDigestHash(&req.tx())));
  EXPECT_EQ(unpaid->responsedata(), R"({"header":{}})");

  pb::Transaction fee;
  fee.set_txid("fee-id");
  ASSERT_TRUE(f.Call("ComplianceCheck", data, &fee).ok());
  ASSERT_EQ(f.serv.posted.size(), 1u);
  EXPECT_EQ(f.serv.posted[0].txid(), "fee-id");
  // The chain name comes from the outer request, as the fee transaction is sent bare and gets
  // wrapped for posting.
  EXPECT_EQ(f.serv.posted[0].bcname(), "qovar");
  EXPECT_EQ(f.serv.posted[0].tx().txid(), "fee-id");
}

// Also checks that the single invocation and the caller's header reach PreExec, and that the
// signature covers the request bytes followed by the encoded answer.
TEST(EndorserTest, CrossQueryAnswersTheLastResponse) {
  Fixture f;
  pb::CrossQueryRequest q;
  q.set_bcname("qovar");
  q.set_initiator("alice");
  q.add_auth_require("bob");
  q.mutable_request()->set_contract_name("c1");
  const std::string data = *service::ToRecordJson(q);
  auto out = f.Call("CrossQueryPreExec", data);
  ASSERT_TRUE(out.ok()) << out.status().message();
  pb::CrossQueryResponse answer;
  ASSERT_TRUE(service::FromRecordJson(out->responsedata(), &answer).ok());
  EXPECT_EQ(answer.response().body(), "last");
  EXPECT_EQ(f.serv.pre_exec_in.header().logid(), "L1");
  EXPECT_EQ(f.serv.pre_exec_in.initiator(), "alice");
  ASSERT_EQ(f.serv.pre_exec_in.requests_size(), 1);
  EXPECT_EQ(f.serv.pre_exec_in.requests(0).contract_name(), "c1");
  EXPECT_TRUE(f.Verifies(*out, hash::UsingSha256(data + out->responsedata())));
}

// Success without key files proves that the signing step was skipped, not merely that its result
// was dropped.
TEST(EndorserTest, PreExecWithFeeIsNotSignedAndNeedsNoKey) {
  Fixture f(/*with_keys=*/false);
  auto out = f.Call("PreExecWithFee", R"({"bcname":"qovar"})");
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(out->endorseraddress(), "");
  EXPECT_FALSE(out->has_endorsersign());
  EXPECT_EQ(out->responsedata(), R"({"bcname":"qovar"})");
}

// Each row names a request, an optional change to the fixture, and a piece of the expected
// message; a null setup leaves the fixture as built.
TEST(EndorserTest, Refusals) {
  struct Case {
    const char* what;
    const char* name;
    std::string data;
    std::function<void(Fixture&)> setup;
    const char* message_part;
  } cases[] = {
      {"name in other letter case", "txquery", TxStatusJson("a"), nullptr,
       "request name not supported"},
      {"unknown name", "Anything", "", nullptr, "request name not supported"},
      {"undecodable data", "TxQuery", "{", nullptr, "endorser json"},
      {"query fails", "TxQuery", TxStatusJson("a"),
       [](Fixture& f) { f.serv.query_status = Status::Error("Err:500-50402-tx not exist"); },
       "Err:500-50402-tx not exist"},
      {"query answers an error code", "TxQuery", TxStatusJson("a"),
       [](Fixture& f) { f.serv.query_error = pb::TX_NOT_FOUND_ERROR; }, "QueryTx not success"},
      {"no transaction", "TxQuery", TxStatusJson("a"),
       [](Fixture& f) { f.serv.query_finds = false; }, "tx not found"},
      {"key directory missing", "TxQuery", TxStatusJson("a"),
       [](Fixture& f) { f.keys = f.dir.path() + "/none/"; }, "private.key"},
      {"compliance without data", "ComplianceCheck", "", nullptr, "request data is empty"},
      {"compliance without transaction", "ComplianceCheck", "{}", nullptr, "tx convert fail"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A fresh fixture per row keeps one row's failure setting from leaking into the next.
    Fixture f;
    if (tc.setup) tc.setup(f);
    auto out = f.Call(tc.name, tc.data);
    ASSERT_FALSE(out.ok());
    // Matches a substring because messages may carry more text, such as the path of the missing
    // key file.
    EXPECT_NE(out.status().message().find(tc.message_part), std::string::npos)
        << out.status().message();
  }
  // A refused fee fails the request and nothing is signed.
  Fixture f;
  f.serv.post_error = pb::TX_DUPLICATE_ERROR;
  pb::Transaction fee;
  fee.set_txid("fee");
  auto out = f.Call("ComplianceCheck", TxStatusJson("a"), &fee);
  ASSERT_FALSE(out.ok());
  // The data here holds no transaction, which would fail with "tx convert fail" if reached;
  // getting the fee error shows that the fee is settled first.
  EXPECT_TRUE(out.status().Is(kErrFeePostFailed));
}

// "Default" must fail, which pins the case-sensitive match, while "proxy" succeeds even though no
// hosts are set.
TEST(EndorserTest, ModulesByName) {
  FakeServ serv;
  servconf::ServConf c;
  for (auto [module, ok] : {std::pair{"default", true}, {"proxy", true}, {"Default", false}}) {
    c.endorser_module = module;
    auto e = NewEndorserService(c, &serv);
    EXPECT_EQ(e.ok(), ok) << module;
    if (!ok) {
      EXPECT_TRUE(e.status().Is(kErrUnknownEndorserModule));
    }
  }
}

// A remote endorser that refuses or answers by request name.
class RemoteEndorser final : public pb::qendorser::Service {
 public:
  grpc::Status EndorserCall(grpc::ServerContext*, const pb::EndorserRequest* in,
                            pb::EndorserResponse* out) override {
    if (in->requestname() == "refuse") {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not for you");
    }
    out->set_responsename(in->requestname());
    out->set_endorseraddress("remote-addr");
    out->mutable_endorsersign()->set_sign("sig");
    // Set so that the test can see the proxy leave the remote's header out of its reply.
    out->mutable_header()->set_from_node("remote");
    return grpc::Status::OK;
  }
};

TEST(EndorserTest, ProxyForwardsOverOneClientPerTarget) {
  RemoteEndorser remote;
  int port = 0;
  grpc::ServerBuilder b;
  // Port 0 lets the system choose a free port; BuildAndStart stores the chosen number in `port`,
  // so it can be read only after that call.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&remote);
  auto server = b.BuildAndStart();

  ReqCtx ctx{nullptr, std::make_shared<logs::LogFitter>(), "127.0.0.1"};
  servconf::ServConf c;
  c.endorser_module = "proxy";
  pb::EndorserRequest in;
  in.set_requestname("TxQuery");
  pb::EndorserResponse out;
  grpc::Status remote_status;
  {
    // With no hosts the call fails before any connection is tried.
    ProxyQEndorser none(c);
    Status st = none.EndorserCall(nullptr, ctx, in, &out, &remote_status);
    EXPECT_TRUE(st.Is(kErrEmptyHost));
  }
  c.endorser_hosts = {"127.0.0.1:" + std::to_string(port)};
  ProxyQEndorser proxy(c);
  // The second pass must reuse the first one's client, which ClientCount confirms after the loop.
  // Clearing `out` keeps the first answer from satisfying the second pass.
  for (int i = 0; i < 2; ++i) {
    out.Clear();
    ASSERT_TRUE(proxy.EndorserCall(nullptr, ctx, in, &out, &remote_status).ok());
    EXPECT_EQ(out.responsename(), "TxQuery");
    EXPECT_EQ(out.endorseraddress(), "remote-addr");
    EXPECT_EQ(out.endorsersign().sign(), "sig");
    EXPECT_FALSE(out.has_header());  // left for the interceptor
  }
  EXPECT_EQ(proxy.ClientCount(), 1u);
  in.set_requestname("refuse");
  EXPECT_FALSE(proxy.EndorserCall(nullptr, ctx, in, &out, &remote_status).ok());
  // The code is checked on `remote_status` because the returned Status carries only the message.
  EXPECT_EQ(remote_status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(remote_status.error_message(), "not for you");
  server->Shutdown();
}

}  // namespace
}  // namespace qchain::rpc
