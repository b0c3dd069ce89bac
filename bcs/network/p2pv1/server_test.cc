#include "bcs/network/p2pv1/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <vector>

#include "bcs/network/p2pv1/errors.h"
#include "lib/testing/testing.h"
#include "protos/network.grpc.pb.h"

namespace qchain::p2pv1 {
namespace {

namespace p2p = network::p2p;
using protos::QovarMessage;

// One node in this process, listening on a free port of the loopback.
struct Node {
  testing::TempDir root{"p2pv1"};
  std::shared_ptr<network::NetCtx> ctx;
  std::unique_ptr<P2PServerV1> srv;
  int64_t timeout = 5;

  Node(const std::string& account, const std::vector<std::string>& boot,
       const std::map<std::string, std::vector<std::string>>& statics = {},
       const std::string& address = "/ip4/127.0.0.1/tcp/0", bool tls = false) {
    ::mkdir((root / "data").c_str(), 0755);
    ::mkdir((root / "data/keys").c_str(), 0755);
    if (!account.empty()) testing::WriteFile(root / "data/keys/address", account);
    auto env = std::make_shared<qconfig::EnvConf>();
    env->root_path = root.path();
    network::NetConf conf;
    conf.module = "p2pv1";
    conf.address = address;
    conf.boot_nodes = boot;
    conf.static_nodes = statics;
    conf.timeout = timeout;
    conf.is_tls = tls;
    conf.key_path = root / "data/netkeys";
    ctx = std::make_shared<network::NetCtx>(std::make_shared<logs::LogFitter>(), timer::NewQTimer(),
                                            env, conf);
    srv = std::make_unique<P2PServerV1>();
  }
  Status Init() { return srv->Init(ctx); }
  std::string HostPort() const { return srv->ListenHostPort(); }
  qcontext::BaseCtx Ctx() const {
    return qcontext::BaseCtx(nullptr, std::make_shared<logs::LogFitter>(), timer::NewQTimer());
  }
};

std::unique_ptr<Node> Started(const std::string& account, const std::vector<std::string>& boot,
                              const std::map<std::string, std::vector<std::string>>& statics = {}) {
  auto n = std::make_unique<Node>(account, boot, statics);
  Status st = n->Init();
  EXPECT_TRUE(st.ok()) << st.ToString();
  st = n->srv->Start();
  EXPECT_TRUE(st.ok()) << st.ToString();
  return n;
}

// A port held by a running node is not shared: a second node asking for it fails to start,
// naming the port, and the first keeps serving.
TEST(P2PServerV1Test, TakenPortFailsTheStartNamingIt) {
  auto a = Started("a", {});
  const std::string port = a->HostPort().substr(a->HostPort().rfind(':') + 1);
  Node b("b", {}, {}, "/ip4/127.0.0.1/tcp/" + port);
  ASSERT_TRUE(b.Init().ok());
  Status st = b.srv->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.code(), &kErrListenPeerPort);
  EXPECT_EQ(st.message(),
            "cannot listen on the peer port 0.0.0.0:" + port + ": Address already in use");
  protos::PeerInfo info = a->srv->PeerInfo();
  EXPECT_EQ(info.address(), a->HostPort());
}

// A client that writes envelopes on one stream of its own, as any peer program could.
std::vector<QovarMessage> RawExchange(const std::string& host_port,
                                      const std::vector<QovarMessage>& send, grpc::Status* status) {
  auto stub = protos::p2pService::NewStub(
      grpc::CreateChannel(host_port, grpc::InsecureChannelCredentials()));
  grpc::ClientContext cctx;
  cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto stream = stub->SendP2pMessage(&cctx);
  for (const auto& m : send) stream->Write(m);
  stream->WritesDone();
  std::vector<QovarMessage> got;
  QovarMessage r;
  while (stream->Read(&r)) got.push_back(r);
  *status = stream->Finish();
  return got;
}

QovarMessage PeerInfoRequest(const std::string& address, const std::string& account) {
  protos::PeerInfo claim;
  claim.set_address(address);
  claim.set_id(address);
  claim.set_account(account);
  return *p2p::NewMessage(QovarMessage::GET_PEER_INFO, &claim);
}

TEST(RunEachTest, EveryCallRunsOnceAndNestedUseNeverWaitsForItself) {
  for (size_t workers : {1, 3}) {
    workpool::Pool exec("test", workers, 0);
    for (size_t n : {0, 1, 7, 40}) {
      std::vector<std::atomic<int>> calls(n);
      RunEach(exec, n, [&](size_t i) { ++calls[i]; });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i].load(), 1) << n << " at " << i;
    }
    // Every worker busy with an outer call that runs an inner set: the callers do the rest.
    std::atomic<int> inner{0};
    RunEach(exec, 4, [&](size_t) { RunEach(exec, 5, [&](size_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), 20) << workers;
  }
}

TEST(P2PServerV1, InitRefusals) {
  Node bare("acc", {}, {}, "127.0.0.1:47101");
  EXPECT_TRUE(bare.Init().Is(kErrAddressIllegal));
  Node no_account("", {});
  EXPECT_TRUE(no_account.Init().Is(kErrLoadAccount));
}

// Boot mode: the boot node learns the two others only through their confirmed claims; each of
// them learns the boot node's account from its own exchange.
TEST(P2PServerV1, BootModeLearnsConfirmedAccounts) {
  auto a = Started("accA", {});
  // Alone, a node's sends with the default options reach no one; a boot node is a peer.
  EXPECT_FALSE(a->srv->MayReachPeers("qovar"));
  auto b = Started("accB", {a->HostPort()});
  auto c = Started("accC", {a->HostPort()});
  EXPECT_TRUE(b->srv->MayReachPeers("qovar"));
  a->srv->WaitClaimsChecked();
  EXPECT_TRUE(a->srv->MayReachPeers("qovar"));  // its dynamic nodes
  auto accounts = a->srv->Accounts();
  EXPECT_EQ(accounts["accB"], b->HostPort());
  EXPECT_EQ(accounts["accC"], c->HostPort());
  auto dyn = a->srv->DynamicNodes();
  EXPECT_EQ(std::set<std::string>(dyn.begin(), dyn.end()),
            (std::set<std::string>{b->HostPort(), c->HostPort()}));
  EXPECT_EQ(b->srv->Accounts()["accA"], a->HostPort());
  EXPECT_EQ(b->srv->DynamicNodes(), std::vector<std::string>{a->HostPort()});
  EXPECT_EQ(b->srv->Accounts().count("accC"), 0u);  // peer lists are not followed

  // Asked twice by the same peer: listed once.
  ASSERT_TRUE(b->srv->GetPeerInfo({a->HostPort()}).ok());
  a->srv->WaitClaimsChecked();
  EXPECT_EQ(a->srv->DynamicNodes().size(), 2u);

  // Accounts are addresses now.
  auto queue = std::make_shared<p2p::MessageQueue>(10);
  ASSERT_TRUE(c->srv->Register(c->srv->NewSubscriber(QovarMessage::POSTTX, queue)).ok());
  auto ctx = a->Ctx();
  EXPECT_TRUE(a->srv
                  ->SendMessage(ctx, p2p::NewMessage(QovarMessage::POSTTX, nullptr),
                                {p2p::WithAccounts({"accC"})})
                  .ok());
  auto m = queue->Get(std::chrono::seconds(5));
  ASSERT_NE(m, nullptr);
  // The sender names itself by its multiaddress, with the port it listens on.
  EXPECT_EQ(m->header().from(),
            "/ip4/127.0.0.1/tcp/" + a->HostPort().substr(a->HostPort().rfind(':') + 1));
}

// What a request claims is recorded only once the claimed address answered with the claimed
// account, and never replaces a binding the node has.
TEST(P2PServerV1, UnconfirmedOrConflictingClaimsChangeNothing) {
  auto a = Started("accA", {});
  auto b = Started("accB", {a->HostPort()});
  a->srv->WaitClaimsChecked();
  ASSERT_EQ(a->srv->Accounts()["accB"], b->HostPort());
  auto before_dyn = a->srv->DynamicNodes();

  struct Case {
    const char* name;
    std::string address;
    std::string account;
  };
  const Case cases[] = {
      {"nobody listens at the claimed address", "127.0.0.1:1", "accX"},
      {"the claimed address answers with another account", b->HostPort(), "accY"},
      {"a known account claimed at another address", "127.0.0.1:1", "accB"},
      {"a known account claimed at a live address of someone else", a->HostPort(), "accB"},
  };
  for (const Case& c : cases) {
    grpc::Status st;
    auto replies = RawExchange(a->HostPort(), {PeerInfoRequest(c.address, c.account)}, &st);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    ASSERT_EQ(replies.size(), 1u) << c.name;  // answered all the same
    EXPECT_EQ(replies[0].header().type(), QovarMessage::GET_PEER_INFO_RES);
    a->srv->WaitClaimsChecked();
    auto accounts = a->srv->Accounts();
    EXPECT_EQ(accounts.count("accX") + accounts.count("accY"), 0u) << c.name;
    EXPECT_EQ(accounts["accB"], b->HostPort()) << c.name;
    EXPECT_EQ(a->srv->DynamicNodes(), before_dyn) << c.name;
  }
}

TEST(P2PServerV1, RequestWithBadChecksumIsAnsweredNotRecorded) {
  auto a = Started("accA", {});
  auto b = Started("accB", {});
  QovarMessage req = PeerInfoRequest(b->HostPort(), "accB");
  (*req.mutable_data()->mutable_msginfo())[0] ^= 1;
  grpc::Status st;
  auto replies = RawExchange(a->HostPort(), {req}, &st);
  ASSERT_EQ(replies.size(), 1u);
  protos::PeerInfo info;
  ASSERT_TRUE(p2p::Unmarshal(replies[0], &info).ok());
  EXPECT_EQ(info.account(), "accA");
  EXPECT_EQ(replies[0].header().errortype(), QovarMessage::SUCCESS);
  a->srv->WaitClaimsChecked();
  EXPECT_EQ(a->srv->Accounts().count("accB"), 0u);
}

// Stop ends serving peers (the engine closes its chains next), whatever the destructor does.
TEST(P2PServerV1, StopEndsServingPeers) {
  auto a = Started("accA", {});
  auto b = Started("accB", {});
  grpc::Status st;
  EXPECT_EQ(RawExchange(a->HostPort(), {PeerInfoRequest(b->HostPort(), "accB")}, &st).size(), 1u);
  EXPECT_TRUE(st.ok()) << st.error_message();
  a->srv->Stop();
  EXPECT_TRUE(RawExchange(a->HostPort(), {PeerInfoRequest(b->HostPort(), "accB")}, &st).empty());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  a->srv->Stop();  // again: nothing more
}

TEST(P2PServerV1, StaticModeAnswersButRecordsNothing) {
  auto b = Started("accB", {});
  auto a = Started("accA", {}, {{"qovar", {b->HostPort()}}, {"other", {b->HostPort()}}});
  // a asked b at start and learnt its account from its own exchange.
  EXPECT_EQ(a->srv->Accounts()["accB"], b->HostPort());
  auto c = Started("accC", {a->HostPort()});
  a->srv->WaitClaimsChecked();
  EXPECT_EQ(a->srv->Accounts().count("accC"), 0u);
  EXPECT_TRUE(a->srv->DynamicNodes().empty());
  EXPECT_EQ(c->srv->Accounts()["accA"], a->HostPort());  // c was answered

  // An account nobody knows: the static nodes are asked again, then "account not exist".
  EXPECT_TRUE(a->srv->GetPeerIdByAccount("nobody").status().Is(kErrAccountNotExist));
  EXPECT_TRUE(c->srv->GetPeerIdByAccount("nobody").status().Is(kErrAccountNotExist));
}

TEST(P2PServerV1, RepliesArePairedByStreamAndChecked) {
  auto a = Started("accA", {});
  auto b = Started("accB", {});
  auto c = Started("accC", {});
  auto reply_with = [](bool corrupt) {
    return p2p::HandleFunc([corrupt](const auto&, const p2p::MessagePtr& req) -> p2p::HandleResult {
      protos::PeerInfo body;
      body.set_id("answer");
      auto r = p2p::NewMessage(QovarMessage::GET_BLOCK_RES, &body);
      r->mutable_header()->set_from("somebody else");
      if (corrupt) r->mutable_header()->set_datachecksum(r->header().datachecksum() ^ 1);
      return {r, Status::OK()};
    });
  };
  ASSERT_TRUE(
      b->srv->Register(b->srv->NewSubscriber(QovarMessage::GET_BLOCK, reply_with(false))).ok());
  ASSERT_TRUE(
      c->srv->Register(c->srv->NewSubscriber(QovarMessage::GET_BLOCK, reply_with(true))).ok());
  auto ctx = a->Ctx();
  auto req = p2p::NewMessage(QovarMessage::GET_BLOCK, nullptr);
  auto got = a->srv->SendMessageWithResponse(
      ctx, req, {p2p::WithPeerIDs({b->HostPort(), c->HostPort(), "127.0.0.1:1", b->HostPort()})});
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  ASSERT_EQ(got->size(), 1u);  // c's reply failed its checksum, nobody at port 1
  EXPECT_EQ((*got)[0]->header().from(), b->HostPort());
  EXPECT_EQ((*got)[0]->header().logid(), req->header().logid());
  EXPECT_TRUE(req->header().from().empty());  // the caller's envelope is not changed

  // Only c answers, badly: an empty list. Nobody answers: "no response".
  auto bad = a->srv->SendMessageWithResponse(ctx, p2p::NewMessage(QovarMessage::GET_BLOCK, nullptr),
                                             {p2p::WithPeerIDs({c->HostPort()})});
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(bad->empty());
  auto none = a->srv->SendMessageWithResponse(ctx, p2p::NewMessage(QovarMessage::POSTTX, nullptr),
                                              {p2p::WithPeerIDs({b->HostPort()})});
  EXPECT_TRUE(none.status().Is(kErrNoResponse));
  // No subscriber at the receiver: the send itself still succeeds.
  EXPECT_TRUE(a->srv
                  ->SendMessage(ctx, p2p::NewMessage(QovarMessage::POSTTX, nullptr),
                                {p2p::WithPeerIDs({b->HostPort()})})
                  .ok());
  // Nobody to address.
  EXPECT_TRUE(
      a->srv->SendMessage(ctx, p2p::NewMessage(QovarMessage::POSTTX, nullptr)).Is(kErrEmptyPeer));
  EXPECT_TRUE(a->srv
                  ->SendMessage(ctx, p2p::NewMessage(QovarMessage::POSTTX, nullptr),
                                {p2p::WithAccounts({"unknown"})})
                  .Is(kErrEmptyPeer));
}

// A timeout of 0 gives every exchange an expired deadline.
TEST(P2PServerV1, ZeroTimeoutFailsEveryExchange) {
  auto b = Started("accB", {});
  ASSERT_TRUE(
      b->srv
          ->Register(b->srv->NewSubscriber(QovarMessage::GET_BLOCK,
                                           p2p::HandleFunc([](const auto&, const p2p::MessagePtr&) {
                                             return p2p::HandleResult{};
                                           })))
          .ok());
  Node a("accA", {});
  a.ctx =
      std::make_shared<network::NetCtx>(a.ctx->GetLog(), timer::NewQTimer(),
                                        std::make_shared<qconfig::EnvConf>(a.ctx->EnvCfg()), [&] {
                                          network::NetConf c = a.ctx->P2PConf();
                                          c.timeout = 0;
                                          return c;
                                        }());
  ASSERT_TRUE(a.Init().ok());
  ASSERT_TRUE(a.srv->Start().ok());
  auto ctx = a.Ctx();
  auto got = a.srv->SendMessageWithResponse(ctx, p2p::NewMessage(QovarMessage::GET_BLOCK, nullptr),
                                            {p2p::WithPeerIDs({b->HostPort()})});
  EXPECT_TRUE(got.status().Is(kErrNoResponse)) << got.status().ToString();
}

TEST(P2PServerV1, OneEnvelopePerStream) {
  auto a = Started("accA", {});
  std::atomic<int> calls{0};
  ASSERT_TRUE(
      a->srv
          ->Register(a->srv->NewSubscriber(
              QovarMessage::GET_BLOCK, p2p::HandleFunc([&](const auto&, const p2p::MessagePtr&) {
                ++calls;
                return p2p::HandleResult{};
              })))
          .ok());
  grpc::Status st;
  auto replies = RawExchange(a->HostPort(),
                             {*p2p::NewMessage(QovarMessage::GET_BLOCK, nullptr),
                              *p2p::NewMessage(QovarMessage::GET_BLOCK, nullptr)},
                             &st);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].header().errortype(), QovarMessage::UNKNOW_ERROR);
  // A type nobody serves ends the stream with the dispatcher's error.
  RawExchange(a->HostPort(), {*p2p::NewMessage(QovarMessage::GET_RPC_PORT, nullptr)}, &st);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error_message(), "message not register");
}

// Claims beyond what the checker holds are dropped: a burst of requests naming dead addresses
// costs a bounded number of dial-backs and records nothing.
TEST(P2PServerV1, ClaimBurstIsBounded) {
  auto a = Started("accA", {});
  for (int i = 0; i < 300; ++i) {
    grpc::Status st;
    RawExchange(
        a->HostPort(),
        {PeerInfoRequest("127.0.0.1:" + std::to_string(2 + i % 7), "acc" + std::to_string(i))},
        &st);
  }
  a->srv->WaitClaimsChecked();
  EXPECT_TRUE(a->srv->Accounts().empty());
  EXPECT_TRUE(a->srv->DynamicNodes().empty());
}

TEST(ConnPool, CapacityEvictsTheLeastRecentlyUsedUnkeptConnection) {
  Node n("acc", {});
  auto dial = std::make_shared<DialSettings>();
  dial->creds = grpc::InsecureChannelCredentials();
  ConnPool pool(n.ctx, dial, 2);
  pool.Keep("127.0.0.1:1");
  auto kept = pool.Get("127.0.0.1:1");  // dialling does not wait: nobody needs to listen
  auto second = pool.Get("127.0.0.1:2");
  ASSERT_TRUE(kept.ok() && second.ok());
  EXPECT_EQ(pool.Get("127.0.0.1:2").value_or(nullptr), *second);  // one connection per address
  auto third = pool.Get("127.0.0.1:3");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(pool.Get("127.0.0.1:1").value_or(nullptr), *kept);    // boot and static nodes stay
  EXPECT_NE(pool.Get("127.0.0.1:2").value_or(nullptr), *second);  // dialled anew
  EXPECT_TRUE(pool.GetAll().empty());                             // none is ready
}

// With TLS a sender is who its certificate names, whatever its envelope says.
TEST(P2PServerV1, TlsSenderComesFromTheCertificate) {
  testing::TempDir certs("p2pv1tls");
  std::string q = testing::ShellQuote(certs.path());
  int rc = 0;
  std::string out = testing::Run(
      "cd " + q +
          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out cacert.pem -days 2 "
          "-subj /CN=ca 2>&1"
          " && for n in node peer; do openssl req -newkey rsa:2048 -nodes -keyout $n.key -out "
          "$n.csr -subj /CN=$n -addext subjectAltName=DNS:localhost,DNS:$n.example 2>&1 && "
          "openssl x509 -req -in $n.csr -CA cacert.pem -CAkey ca.key -CAcreateserial -out $n.pem "
          "-days 2 -copy_extensions copy 2>&1; done",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  Node a("accA", {}, {}, "/ip4/127.0.0.1/tcp/0", /*tls=*/true);
  ::mkdir((a.root / "data/netkeys").c_str(), 0755);
  testing::WriteFile(a.root / "data/netkeys/cacert.pem", testing::ReadFile(certs / "cacert.pem"));
  testing::WriteFile(a.root / "data/netkeys/cert.pem", testing::ReadFile(certs / "node.pem"));
  testing::WriteFile(a.root / "data/netkeys/private.key", testing::ReadFile(certs / "node.key"));
  ASSERT_TRUE(a.Init().ok());
  ASSERT_TRUE(a.srv->Start().ok());
  auto queue = std::make_shared<p2p::MessageQueue>(4);
  ASSERT_TRUE(a.srv->Register(a.srv->NewSubscriber(QovarMessage::POSTTX, queue)).ok());

  grpc::SslCredentialsOptions co;
  co.pem_root_certs = testing::ReadFile(certs / "cacert.pem");
  co.pem_private_key = testing::ReadFile(certs / "peer.key");
  co.pem_cert_chain = testing::ReadFile(certs / "peer.pem");
  grpc::ChannelArguments args;
  args.SetString(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG, "localhost");
  auto stub = protos::p2pService::NewStub(
      grpc::CreateCustomChannel(a.HostPort(), grpc::SslCredentials(co), args));
  grpc::ClientContext cctx;
  cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto stream = stub->SendP2pMessage(&cctx);
  QovarMessage forged = *p2p::NewMessage(QovarMessage::POSTTX, nullptr);
  forged.mutable_header()->set_from("/ip4/10.9.9.9/tcp/1");
  ASSERT_TRUE(stream->Write(forged));
  stream->WritesDone();
  QovarMessage r;
  while (stream->Read(&r)) {
  }
  ASSERT_TRUE(stream->Finish().ok());
  auto got = queue->Get(std::chrono::seconds(5));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->header().from(), "peer");
}

}  // namespace
}  // namespace qchain::p2pv1
