/*
 * Exercises the registry of transports and the checks that a network makes before it hands a call
 * on. Fakes are registered under module names, NewNetwork picks one by the module in the context's
 * configuration, and the tests then look at the resulting error text or at what got through to the
 * fake. The fakes must be registered before a network is made, and the send counter is shared by
 * all of them, so tests compare differences, not absolute values.
 */
#include "kernel/network/network.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qchain::network {
namespace {

// A transport that counts what reaches it.
class FakeServer : public Server {
 public:
  explicit FakeServer(Status init) : init_(std::move(init)) {}
  static inline std::atomic<int> sends{0};

  Status Init(std::shared_ptr<NetCtx> ctx) override {
    ctx_ = std::move(ctx);
    // The status chosen at construction comes back here, after the context is kept. That lets one
    // class play both the transport that starts and the one that fails with "no port".
    return init_;
  }
  std::shared_ptr<NetCtx> Context() const override { return ctx_; }
  std::shared_ptr<p2p::Subscriber> NewSubscriber(
      p2p::MessageType type, p2p::SubscriberValue value,
      const std::vector<p2p::SubscriberOption>& opts) override {
    return p2p::NewSubscriber(ctx_, type, std::move(value), opts);
  }
  protos::PeerInfo PeerInfo() override {
    protos::PeerInfo p;
    p.set_id("fake");
    return p;
  }
  // Succeeds for a null subscriber too, so an error seen by a test for null must come from the
  // layer in front of the fake.
  Status Register(const std::shared_ptr<p2p::Subscriber>&) override { return Status::OK(); }
  Status SendMessage(const qcontext::QContext&, const p2p::MessagePtr&,
                     const std::vector<p2p::OptionFunc>&) override {
    ++sends;
    return Status::OK();
  }
  Result<std::vector<p2p::MessagePtr>> SendMessageWithResponse(
      const qcontext::QContext&, const p2p::MessagePtr& msg,
      const std::vector<p2p::OptionFunc>&) override {
    ++sends;
    return std::vector<p2p::MessagePtr>{msg};
  }
  Status Start() override { return Status::OK(); }
  void Stop() override {}
  Status UnRegister(const std::shared_ptr<p2p::Subscriber>&) override { return Status::OK(); }

 private:
  Status init_;
  std::shared_ptr<NetCtx> ctx_;
};

// Only the module name is set, the rest of the configuration keeps its defaults; the name is what
// selects the registered factory.
std::shared_ptr<NetCtx> CtxFor(const std::string& module) {
  NetConf conf;
  conf.module = module;
  return std::make_shared<NetCtx>(std::make_shared<logs::LogFitter>(), timer::NewQTimer(),
                                  std::make_shared<qconfig::EnvConf>(), conf);
}

// Registering a name twice ends the process, so the static initializer runs the two calls once
// however many tests ask. Each test calls this itself and so also works when run alone or in
// another order.
void RegisterFakesOnce() {
  static bool done = [] {
    Register("fake-ok", [] { return std::make_unique<FakeServer>(Status::OK()); });
    Register("fake-bad", [] { return std::make_unique<FakeServer>(Status::Error("no port")); });
    return true;
  }();
  (void)done;
}

TEST(Network, NewNetworkByModule) {
  RegisterFakesOnce();
  struct Case {
    std::shared_ptr<NetCtx> ctx;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {nullptr, "new network failed because context set error"},
      {CtxFor("p2pv3"), "new network failed because service not exist.name:p2pv3"},
      {CtxFor("fake-bad"), "new network failed because init p2p service error.err:no port"},
      {CtxFor("fake-ok"), ""},
  };
  for (const Case& c : cases) {
    auto net = NewNetwork(c.ctx);
    if (c.want_error.empty()) {
      ASSERT_TRUE(net.ok()) << net.status().ToString();
      // Compares pointers: the transport was initialized with the very context given to
      // NewNetwork.
      EXPECT_EQ((*net)->Context(), c.ctx);
      EXPECT_EQ((*net)->PeerInfo().id(), "fake");
    } else {
      ASSERT_FALSE(net.ok());
      EXPECT_TRUE(net.status().Is(kErrNewNetwork));
      EXPECT_EQ(net.status().message(), c.want_error);
    }
  }
}

TEST(Network, ChecksBeforeForwarding) {
  RegisterFakesOnce();
  auto net = NewNetwork(CtxFor("fake-ok"));
  ASSERT_TRUE(net.ok());
  Network& n = **net;
  qcontext::BaseCtx ctx(nullptr, std::make_shared<logs::LogFitter>(), timer::NewQTimer());
  // The counter is static and may already have moved in this process, hence the snapshot.
  int before = FakeServer::sends;
  EXPECT_TRUE(n.SendMessage(ctx, nullptr).Is(kErrNetworkNotInit));
  EXPECT_TRUE(n.SendMessageWithResponse(ctx, nullptr).status().Is(kErrNetworkNotInit));
  EXPECT_TRUE(n.Register(nullptr).Is(kErrNetworkNotInit));
  EXPECT_TRUE(n.UnRegister(nullptr).Is(kErrNetworkNotInit));
  EXPECT_EQ(n.NewSubscriber(protos::QovarMessage::POSTTX, p2p::HandleFunc()), nullptr);
  EXPECT_EQ(n.NewSubscriber(protos::QovarMessage::POSTTX, std::shared_ptr<p2p::MessageQueue>()),
            nullptr);
  // The refused sends never reached the fake, which would have counted them and returned success.
  EXPECT_EQ(FakeServer::sends, before);

  auto msg = p2p::NewMessage(protos::QovarMessage::POSTTX, nullptr);
  EXPECT_TRUE(n.SendMessage(ctx, msg).ok());
  auto replies = n.SendMessageWithResponse(ctx, msg);
  ASSERT_TRUE(replies.ok());
  EXPECT_EQ(replies->at(0), msg);
  // One plain send and one send with response make two.
  EXPECT_EQ(FakeServer::sends, before + 2);
  EXPECT_NE(n.NewSubscriber(protos::QovarMessage::POSTTX, std::make_shared<p2p::MessageQueue>(1)),
            nullptr);
}

// EXPECT_DEATH runs its statement in a child process and matches the text against the child's
// stderr, so the registry of the test process itself stays as it was.
TEST(NetworkDeathTest, RegistryMisuseStopsTheProcess) {
  RegisterFakesOnce();
  EXPECT_DEATH(Register("fake-ok", [] { return std::make_unique<FakeServer>(Status::OK()); }),
               "network: Register called twice for func fake-ok");
  EXPECT_DEATH(Register("other", nullptr), "network: Register new func is nil");
}

}  // namespace
}  // namespace qchain::network
