// The event service on a real gRPC server over a chain held in memory, driven by a gRPC client:
// a range streamed to its end, the per-address limit and its release when a waiting subscriber
// goes away, the switch, the unlimited setting, refusals as call statuses, and a server stop
// that ends open streams.
#include "service/rpc/event_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "kernel/engines/qovaros/event/testing.h"
#include "protos/event.pb.h"

namespace qchain::rpc {
namespace {

using qovaros::event::testing::MemChains;
using qovaros::event::testing::MemStore;

std::string FilterBytes(const std::string& bcname, const std::string& start,
                        const std::string& end) {
  pb::BlockFilter f;
  f.set_bcname(bcname);
  if (!start.empty()) f.mutable_range()->set_start(start);
  if (!end.empty()) f.mutable_range()->set_end(end);
  return f.SerializeAsString();
}

// Polls `cond` for a bounded while; the condition is what the test checks.
bool Soon(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class EventServer {
 public:
  explicit EventServer(servconf::ServConf cfg, int max_subscribers = kMaxSubscribers)
      : store_(std::make_shared<MemStore>()) {
    for (int64_t h = 0; h <= 20; ++h) store_->Add(h);
    store_->SetTip(20);
    svc_ = std::make_unique<EventService>(
        cfg, qovaros::event::NewRouterFromChainMG(std::make_shared<MemChains>(store_)),
        stop_.get_token(), max_subscribers);
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(svc_.get());
    server_ = b.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    stub_ = pb::EventService::NewStub(channel_);
  }
  ~EventServer() {
    stop_.request_stop();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  struct Call {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<pb::Event>> reader;
    // The next streamed block's height, or -1 at the end of the stream.
    int64_t NextHeight() {
      pb::Event ev;
      if (!reader->Read(&ev)) return -1;
      protos::FilteredBlock fb;
      EXPECT_TRUE(fb.ParseFromString(ev.payload()));
      return fb.block_height();
    }
  };
  std::unique_ptr<Call> Open(const std::string& filter, int type = 0) {
    auto c = std::make_unique<Call>();
    pb::SubscribeRequest req;
    req.set_type(static_cast<pb::SubscribeType>(type));
    req.set_filter(filter);
    c->reader = stub_->Subscribe(&c->ctx, req);
    return c;
  }
  // Every height of a stream that ends, and its status.
  std::pair<std::vector<int64_t>, grpc::Status> Drain(const std::string& filter, int type = 0) {
    auto c = Open(filter, type);
    std::vector<int64_t> got;
    for (int64_t h; (h = c->NextHeight()) >= 0;) got.push_back(h);
    return {got, c->reader->Finish()};
  }

  EventService& svc() { return *svc_; }
  MemStore& store() { return *store_; }
  std::stop_source& stop() { return stop_; }

 private:
  std::shared_ptr<MemStore> store_;
  std::stop_source stop_;
  std::unique_ptr<EventService> svc_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::EventService::Stub> stub_;
};

TEST(EventServiceTest, StreamsARangeThenEndsAndAnswersRefusalsAsStatuses) {
  EventServer s{servconf::ServConf()};
  struct Case {
    const char* what;
    std::string filter;
    int type;
    std::vector<int64_t> heights;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"heights 10 to 12, end excluded",
       FilterBytes("qovar", "10", "12"),
       0,
       {10, 11},
       grpc::StatusCode::OK,
       ""},
      {"a type other than BLOCK is served as BLOCK",
       FilterBytes("qovar", "3", "5"),
       9,
       {3, 4},
       grpc::StatusCode::OK,
       ""},
      {"end at or below start: no event",
       FilterBytes("qovar", "7", "7"),
       0,
       {},
       grpc::StatusCode::OK,
       ""},
      {"an empty filter names no chain", "", 0, {}, grpc::StatusCode::UNKNOWN, "chain  not found"},
      {"unknown chain",
       FilterBytes("other", "1", "2"),
       0,
       {},
       grpc::StatusCode::UNKNOWN,
       "chain other not found"},
      {"start not a number",
       FilterBytes("qovar", "x", ""),
       0,
       {},
       grpc::StatusCode::UNKNOWN,
       "error parsing \"x\": invalid syntax when parse start block number"},
      {"filter bytes that do not decode",
       std::string("\x0a\xff", 2),
       0,
       {},
       grpc::StatusCode::UNKNOWN,
       "parse filter error: proto: cannot parse invalid wire-format data"},
  };
  for (const Case& c : cases) {
    auto [heights, st] = s.Drain(c.filter, c.type);
    EXPECT_EQ(heights, c.heights) << c.what;
    EXPECT_EQ(st.error_code(), c.code) << c.what << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), c.message) << c.what;
    // Every way out gives the slot back.
    EXPECT_TRUE(Soon([&] { return s.svc().ConnCounts().empty(); })) << c.what;
  }
}

TEST(EventServiceTest, SixthSubscriptionOfAnAddressWaitsForASlot) {
  EventServer s{servconf::ServConf()};  // five per address by default
  std::vector<std::unique_ptr<EventServer::Call>> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(s.Open(FilterBytes("qovar", "", "")));
    EXPECT_EQ(open.back()->NextHeight(), 20) << "from the tip";
  }
  EXPECT_EQ(s.svc().ConnCounts(), (std::map<std::string, int64_t>{{"127.0.0.1", 5}}));

  auto [none, refused] = s.Drain(FilterBytes("qovar", "1", "2"));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "maximum connections exceeded");

  // One subscriber, waiting for a block that never comes, goes away: its slot is free at once,
  // without a new block.
  open[0]->ctx.TryCancel();
  EXPECT_EQ(open[0]->NextHeight(), -1);
  EXPECT_TRUE(Soon([&] { return s.svc().ConnCounts()["127.0.0.1"] == 4; }));
  auto [heights, st] = s.Drain(FilterBytes("qovar", "1", "2"));
  EXPECT_EQ(heights, std::vector<int64_t>{1});
  EXPECT_TRUE(st.ok()) << st.error_message();

  // The others still follow the chain.
  s.store().Add(21);
  for (size_t i = 1; i < open.size(); ++i) EXPECT_EQ(open[i]->NextHeight(), 21);
}

TEST(EventServiceTest, SwitchAndUnlimitedSetting) {
  servconf::ServConf off;
  off.enable_event = false;
  EventServer disabled(off);
  auto [h1, st1] = disabled.Drain(FilterBytes("qovar", "1", "2"));
  EXPECT_TRUE(h1.empty());
  EXPECT_EQ(st1.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st1.error_message(), "event service disabled");
  EXPECT_TRUE(disabled.svc().ConnCounts().empty());

  servconf::ServConf unlimited;
  unlimited.event_addr_max_conn = 0;
  EventServer many(unlimited);
  std::vector<std::unique_ptr<EventServer::Call>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(many.Open(FilterBytes("qovar", "", "")));
    EXPECT_EQ(open.back()->NextHeight(), 20);
  }
  EXPECT_TRUE(many.svc().ConnCounts().empty());
  for (auto& c : open) c->ctx.TryCancel();
}

TEST(EventServiceTest, SubscriptionsBeyondTheCapAreRefusedUntilOneEnds) {
  EventServer s(servconf::ServConf(), 3);
  std::vector<std::unique_ptr<EventServer::Call>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(s.Open(FilterBytes("qovar", "", "")));
    EXPECT_EQ(open.back()->NextHeight(), 20);
  }
  auto [none, refused] = s.Drain(FilterBytes("qovar", "1", "2"));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "too many event subscriptions (at most 3 open at once)");
  // The refused call took no slot of its address.
  EXPECT_TRUE(Soon([&] { return s.svc().ConnCounts()["127.0.0.1"] == 3; }));
  EXPECT_EQ(s.svc().Subscribers(), 3);

  open[0]->ctx.TryCancel();
  EXPECT_EQ(open[0]->NextHeight(), -1);
  EXPECT_TRUE(Soon([&] { return s.svc().Subscribers() == 2; }));
  auto [heights, st] = s.Drain(FilterBytes("qovar", "1", "2"));
  EXPECT_EQ(heights, std::vector<int64_t>{1});
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(Soon([&] { return s.svc().Subscribers() == 2; }));
}

// A subscriber that reads nothing holds back only its own stream: the reader waits for the
// slot, the others follow the chain, and the slow one gets every block in order once it reads.
TEST(EventServiceTest, SlowSubscriberDelaysOnlyItself) {
  EventServer s{servconf::ServConf()};
  auto slow = s.Open(FilterBytes("qovar", "", ""));
  auto fast = s.Open(FilterBytes("qovar", "", ""));
  EXPECT_EQ(fast->NextHeight(), 20);
  for (int64_t h = 21; h <= 40; ++h) {
    s.store().Add(h);
    EXPECT_EQ(fast->NextHeight(), h);
  }
  for (int64_t h = 20; h <= 40; ++h) EXPECT_EQ(slow->NextHeight(), h);
}

size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Subscriptions hold no thread each: a hundred streams waiting at the tip, then all woken by
// one new block, leave the process's thread count about where one stream left it.
TEST(EventServiceTest, WaitingStreamsHoldNoThreadsAndOneBlockWakesThemAll) {
  servconf::ServConf cfg;
  cfg.event_addr_max_conn = 0;  // all from one address
  EventServer s{cfg};
  auto first = s.Open(FilterBytes("qovar", "", ""));
  ASSERT_EQ(first->NextHeight(), 20);
  const size_t base = ThreadCount();
  std::vector<std::unique_ptr<EventServer::Call>> calls;
  for (int i = 0; i < 100; ++i) {
    calls.push_back(s.Open(FilterBytes("qovar", "", "")));
    ASSERT_EQ(calls.back()->NextHeight(), 20);
  }
  EXPECT_EQ(s.svc().Subscribers(), 101);
  const size_t waiting = ThreadCount();
  s.store().Add(21);
  for (auto& c : calls) EXPECT_EQ(c->NextHeight(), 21);
  EXPECT_EQ(first->NextHeight(), 21);
  std::printf("threads: one stream %zu, 101 waiting %zu, after the wake %zu\n", base, waiting,
              ThreadCount());
  // gRPC's own callback workers grow with the load; a thread per stream would be 100 more.
  EXPECT_LT(waiting, base + 50);
  for (auto& c : calls) c->ctx.TryCancel();
  first->ctx.TryCancel();
  EXPECT_TRUE(Soon([&] { return s.svc().Subscribers() == 0; }));
}

TEST(EventServiceTest, ServerStopEndsWaitingStreams) {
  EventServer s{servconf::ServConf()};
  auto c = s.Open(FilterBytes("qovar", "", ""));
  EXPECT_EQ(c->NextHeight(), 20);
  s.stop().request_stop();  // what the server's stop does first
  EXPECT_EQ(c->NextHeight(), -1);
  grpc::Status st = c->reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_TRUE(Soon([&] { return s.svc().ConnCounts().empty(); }));
}

TEST(EventServiceTest, PeerHostOfEachAddressForm) {
  struct Case {
    const char* peer;
    const char* host;  // null: refused
    const ErrorCode* code;
  };
  const Case cases[] = {
      {"ipv4:10.0.0.7:51234", "10.0.0.7", nullptr},    {"ipv6:[::1]:5", "::1", nullptr},
      {"127.0.0.1:80", "127.0.0.1", nullptr},          {"", nullptr, &kErrRemoteAddress},
      {"unix:/tmp/sock", nullptr, &kErrSplitHostPort}, {"ipv6:::1:5", nullptr, &kErrSplitHostPort},
  };
  for (const Case& c : cases) {
    auto h = PeerHost(c.peer);
    if (c.host != nullptr) {
      ASSERT_TRUE(h.ok()) << c.peer << ": " << h.status().ToString();
      EXPECT_EQ(*h, c.host);
    } else {
      EXPECT_TRUE(h.status().Is(*c.code)) << c.peer << ": " << h.status().ToString();
    }
  }
  EXPECT_EQ(PeerHost("unix:/tmp/sock").status().message(),
            "address /tmp/sock: missing port in address");
}

}  // namespace
}  // namespace qchain::rpc
