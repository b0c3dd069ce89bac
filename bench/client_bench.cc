// The client's transaction roads against an in-process node on loopback gRPC that answers
// without chain work (pre-execution echoes, one selected output, posts accepted) and an endorser
// that signs as the node's does: an endorsed transfer (fee transaction, real transaction, the
// endorser's call and signature) and a three-party "multi" round (shared key, three nonces and
// partial signatures, aggregation, verification), each timed beside a plain transfer in the same
// iterations, so "x_plain" is their ratio on this machine.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "cmd/client/comm_trans.h"
#include "lib/crypto/client/registry.h"
#include "service/common/convert.h"
#include "service/common/record_json.h"
#include "service/pb/qendorser.grpc.pb.h"

namespace {

using namespace qchain;  // NOLINT
using Clock = std::chrono::steady_clock;

std::shared_ptr<crypto::base::CryptoClient> Crypto() {
  return *crypto::client::CreateCryptoClient("default");
}

// A file that cannot be opened gives an empty string instead of an error, so a missing key file
// shows up only later, when its text is parsed.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FakeNode final : public pb::Qchain::Service {
  // Each request is copied back beside one response of status 200, so requests and responses stay
  // equal in number; an empty call gives an empty response.
  static pb::InvokeResponse Echo(const pb::InvokeRPCRequest& req) {
    pb::InvokeResponse r;
    for (const auto& q : req.requests()) {
      *r.add_requests() = q;
      r.add_responses()->set_status(200);
    }
    return r;
  }
  // Offers a single output worth 5 more than was asked, so the selection covers the need and
  // leaves change: a need of 1100 gives 1105. The output's amount and the reported total come from
  // the same sum and must stay equal.
  static void Select(const std::string& addr, int64_t need, pb::UtxoOutput* out) {
    pb::Utxo* u = out->add_utxolist();
    u->set_amount(bigint::BigInt(need + 5).ToBytes());
    u->set_toaddr(addr);
    u->set_reftxid(std::string(32, '\x01'));
    out->set_totalselected(std::to_string(need + 5));
  }

 public:
  grpc::Status PreExec(grpc::ServerContext*, const pb::InvokeRPCRequest* req,
                       pb::InvokeRPCResponse* rep) override {
    *rep->mutable_response() = Echo(*req);
    return grpc::Status::OK;
  }
  grpc::Status PreExecWithSelectUTXO(grpc::ServerContext*,
                                     const pb::PreExecWithSelectUTXORequest* req,
                                     pb::PreExecWithSelectUTXOResponse* rep) override {
    *rep->mutable_response() = Echo(req->request());
    Select(req->address(), req->totalamount(), rep->mutable_utxooutput());
    return grpc::Status::OK;
  }
  grpc::Status SelectUTXO(grpc::ServerContext*, const pb::UtxoInput* req,
                          pb::UtxoOutput* rep) override {
    // The need arrives as decimal text here, while the combined call above carries it as a number;
    // text that is not a number makes std::stoll throw.
    Select(req->address(), std::stoll(req->totalneed()), rep);
    return grpc::Status::OK;
  }
  grpc::Status PostTx(grpc::ServerContext*, const pb::TxStatus*, pb::CommonReply* rep) override {
    // Touching the header makes it present in the reply with default values, and the posted
    // transaction itself is not looked at.
    rep->mutable_header();
    return grpc::Status::OK;
  }
};

// Signs the digest of the transaction in the request data, as the node's endorser does.
class FakeEndorser final : public pb::qendorser::Service {
 public:
  explicit FakeEndorser(std::string key_dir) : dir_(std::move(key_dir)) {}
  grpc::Status EndorserCall(grpc::ServerContext*, const pb::EndorserRequest* req,
                            pb::EndorserResponse* rep) override {
    pb::TxStatus st;
    if (!service::FromRecordJson(req->requestdata(), &st).ok()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request data");
    }
    // The digest is recomputed from the parsed transaction, and the key files are read and parsed
    // on each call, so that work is part of the endorsed road's time.
    auto digest = service::MakeTxDigestHash(&st.tx());
    auto crypto = Crypto();
    auto key = crypto->GetEcdsaPrivateKeyFromJsonStr(Read(dir_ + "/private.key"));
    if (!digest.ok() || !key.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "key");
    auto sig = crypto->SignECDSA(*key, *digest);
    if (!sig.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "sign");
    rep->mutable_endorsersign()->set_publickey(Read(dir_ + "/public.key"));
    rep->mutable_endorsersign()->set_sign(*sig);
    rep->mutable_header();
    return grpc::Status::OK;
  }

 private:
  std::string dir_;
};

// The services are declared before the server because gRPC keeps plain pointers to them: members
// are destroyed in reverse order, so the server goes first.
struct Fixture {
  std::string dir;
  FakeNode node;
  std::unique_ptr<FakeEndorser> endorser;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<pb::Qchain::Stub> stub;
  std::string host;
  std::vector<std::string> party_dirs;

  Fixture() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qchain-client-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto crypto = Crypto();
    // The "keys" account has two roles: sender of the transfers and first of the three parties.
    for (const char* k : {"keys", "endorser", "p1", "p2"}) {
      if (!crypto->ExportNewAccount(dir + "/" + k).ok()) std::abort();
    }
    party_dirs = {dir + "/keys", dir + "/p1", dir + "/p2"};
    endorser = std::make_unique<FakeEndorser>(dir + "/endorser");
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&node);
    b.RegisterService(endorser.get());
    // The port is known only after this call, since port 0 lets the system choose one; the host
    // string must therefore be built afterwards.
    server = b.BuildAndStart();
    host = "127.0.0.1:" + std::to_string(port);
    stub = pb::Qchain::NewStub(grpc::CreateChannel(host, grpc::InsecureChannelCredentials()));
  }
  ~Fixture() {
    // Shutdown waits for running handlers, and the endorser reads its keys from the directory, so
    // the server stops before the files are removed.
    server->Shutdown();
    std::filesystem::remove_all(dir);
  }

  // Gives a fresh builder on each call, with the stub lent as a raw pointer that the fixture keeps
  // alive. The endorsed form points at the same server, which hosts both services.
  client::CommTrans Builder(bool endorsed) {
    client::CommTrans ct;
    ct.to = "receiver";
    ct.contract_name = "receiver";
    ct.amount = "1000";
    ct.fee = "100";
    ct.chain_name = "qovar";
    ct.keys = dir + "/keys";
    ct.client = stub.get();
    if (endorsed) {
      auto& cc = ct.root_options.compliance_check;
      cc.is_need_compliance_check = true;
      cc.endorse_service_fee_addr = "fee-address";
      cc.endorse_service_addr = Read(dir + "/endorser/address");
      ct.root_options.endorse_service_host = host;
    }
    return ct;
  }

  // One three-party round over `tx`: what gen, two signs per party and send compute.
  void MultiRound(pb::Transaction tx) {
    auto crypto = Crypto();
    std::vector<crypto::base::PublicKey> keys;
    std::vector<crypto::base::PrivateKey> privs;
    for (const auto& d : party_dirs) {
      privs.push_back(*crypto->GetEcdsaPrivateKeyFromJsonStr(Read(d + "/private.key")));
      keys.push_back(*crypto->GetEcdsaPublicKeyFromJsonStr(Read(d + "/public.key")));
    }
    std::string c = *crypto->GetSharedPublicKeyForPublicKeys(keys);
    std::string digest = *service::MakeTxDigestHash(&tx);
    // Entries at one index belong to one party: k[i] must be used with privs[i]. Nonces are drawn
    // anew each round, because reusing one across two digests would reveal the private key.
    std::vector<std::string> k, ri, si;
    for (const auto& p : privs) {
      k.push_back(*crypto->GetRandom32Bytes());
      ri.push_back(*crypto->GetRiUsingRandomBytes(p.pub, k.back()));
    }
    // The combined R needs every party's Ri, and each partial signature takes that R, so no party
    // can sign until this step is complete.
    std::string r = *crypto->GetRUsingAllRi(keys[0], ri);
    for (size_t i = 0; i < privs.size(); ++i) {
      si.push_back(*crypto->GetSiUsingKCRM(privs[i], k[i], c, r, digest, keys));
    }
    std::string s = *crypto->GetSUsingAllSi(si);
    std::string env = *crypto->GenerateMultiSignSignature(s, r);
    auto q = crypto->VerifyQovarSignature(keys, env, digest);
    // Stops the process on an error or a false result, so a round with a bad signature never
    // yields a timing.
    if (!q.ok() || !*q) std::abort();
    for (const auto& d : party_dirs)
      tx.mutable_qovar_sign()->add_public_keys(Read(d + "/public.key"));
    tx.mutable_qovar_sign()->set_signature(env);
    // The digest was taken before the keys and signature were added; the id is computed after both
    // are in place.
    tx.set_txid(*service::MakeTxId(&tx));
    client::CommTrans post = Builder(false);
    if (!post.PostTx(tx).ok()) std::abort();
  }
};

// Built on the first call and then shared, so one server and one set of accounts serve all the
// benchmarks.
Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

// Messages the builder prints go nowhere while timed.
struct Quiet {
  std::ostringstream sink;
  // This initializer installs the sink and keeps the previous buffer, so sink must be declared
  // first; the destructor puts the old buffer back before sink is destroyed.
  std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
  ~Quiet() { std::cout.rdbuf(old); }
};

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void PlainTransfer(benchmark::State& state) {
  Quiet q;
  for (auto _ : state) {
    auto ct = F().Builder(false);
    if (!ct.Transfer().ok()) state.SkipWithError("plain transfer failed");
    q.sink.str("");
  }
}

// Runs the road and then a plain transfer in each iteration, so changes in machine load fall on
// both. Only the road's time is reported, which requires UseManualTime at registration. With 3 ms
// in the road and 1.5 ms in the plain transfer, x_plain is 2.
template <typename Road>
void BesidePlain(benchmark::State& state, Road road) {
  Quiet q;
  double road_s = 0, plain_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!road()) state.SkipWithError("the road failed");
    auto t1 = Clock::now();
    auto ct = F().Builder(false);
    if (!ct.Transfer().ok()) state.SkipWithError("plain transfer failed");
    auto t2 = Clock::now();
    road_s += Seconds(t0, t1);
    plain_s += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t1));
    // Drops the captured text so it does not pile up over iterations; here it falls outside both
    // measured spans.
    q.sink.str("");
  }
  state.counters["x_plain"] = plain_s > 0 ? road_s / plain_s : 0;
}

void EndorsedTransfer(benchmark::State& state) {
  BesidePlain(state, [] { return F().Builder(true).Transfer().ok(); });
}

// Building the transaction counts toward the road's time. A failure there skips with an error,
// whereas one inside the round aborts the process.
void MultiRoundOfThree(benchmark::State& state) {
  BesidePlain(state, [] {
    auto ct = F().Builder(false);
    auto tx = ct.GenerateTx();
    if (!tx.ok()) return false;
    F().MultiRound(*std::move(tx));
    return true;
  });
}

BENCHMARK(PlainTransfer)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(EndorsedTransfer)->Unit(benchmark::kMicrosecond)->UseManualTime()->Repetitions(5);
BENCHMARK(MultiRoundOfThree)->Unit(benchmark::kMicrosecond)->UseManualTime()->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
