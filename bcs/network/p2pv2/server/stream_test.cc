/*
 * Exercises the stream receive loop and the stream pool over in-memory pipes instead of a network.
 * Owner stands in for the node: a stream's Recv thread hands it messages through HandleMessage and
 * its ending through StreamEnded, which passes the stream on to the pool when there is one.
 * PoolTest supplies the pool's hooks, keeps the remote end of every pipe it opens, and runs one
 * thread per started receiver. Since those threads work alongside the test body, results they
 * produce are polled with Eventually or read after a join. Each Recv thread has to be unblocked by
 * a close or a reset before it is joined.
 */
#include "bcs/network/p2pv2/server/stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "bcs/network/p2pv2/host/errors.h"
#include "bcs/network/p2pv2/server/errors.h"
#include "bcs/network/p2pv2/server/stream_pool.h"
#include "kernel/network/context/context.h"
#include "kernel/network/p2p/message.h"
#include "lib/logs/testing.h"

namespace qchain::p2pv2 {
namespace {

namespace p2p = network::p2p;
using protos::QovarMessage;

// Builds a distinct id per letter. The second prefix byte, 0x20, equals 32, the number of bytes
// that follow it. The check is an EXPECT because a function that returns a value cannot use
// ASSERT.
host::PeerID Peer(char c) {
  auto id = host::PeerID::FromBytes(std::string("\x12\x20", 2) + std::string(32, c));
  EXPECT_TRUE(id.ok());
  return *id;
}

// One end of an in-memory stream pair.
class PipeEnd : public host::Stream {
 public:
  struct Shared {
    utils::Mutex mu;
    utils::CondVar cv{&mu};
    // buf[i] holds what side i wrote and side 1 - i has not read yet; closed and stopped are
    // indexed by the acting side as well.
    std::string buf[2] GUARDED_BY(mu);
    bool closed[2] GUARDED_BY(mu) = {false, false};   // writer side i closed
    bool stopped[2] GUARDED_BY(mu) = {false, false};  // side i stopped reading
    bool reset GUARDED_BY(mu) = false;
  };
  PipeEnd(std::shared_ptr<Shared> s, int side, host::PeerID remote, host::Multiaddr addr)
      : s_(std::move(s)), side_(side), remote_(std::move(remote)), addr_(std::move(addr)) {}

  // Blocks until there is a result, handing out at most n bytes and leaving the rest buffered. The
  // order of the checks matters: a reset hides data still in the buffer, while a writer's close is
  // seen only after its data is drained, so a frame sent just before CloseWrite still arrives.
  Result<size_t> Read(char* out, size_t n) override {
    utils::MutexLock l(&s_->mu);
    for (;;) {
      if (s_->reset) return host::kErrReset;
      if (s_->stopped[side_]) return host::kErrClosed;
      std::string& b = s_->buf[1 - side_];
      if (!b.empty()) {
        size_t k = std::min(n, b.size());
        b.copy(out, k);
        b.erase(0, k);
        return k;
      }
      if (s_->closed[1 - side_]) return host::kErrEOF;
      s_->cv.Wait();
    }
  }
  Status Write(std::string_view d) override {
    utils::MutexLock l(&s_->mu);
    // Only the writer's own close counts here. A side that stopped reading does not make the other
    // side's writes fail; the bytes just stay in the buffer.
    if (s_->reset || s_->closed[side_]) return host::kErrReset;
    s_->buf[side_].append(d);
    s_->cv.SignalAll();
    return Status::OK();
  }
  // Deadlines are ignored, so a blocked Read ends only through data, a close, a stop or a reset.
  void SetReadDeadline(host::Deadline) override {}
  void SetWriteDeadline(host::Deadline) override {}
  // Reads here wait: the tests read with Recv on a thread of their own.
  void SetReadCallback(std::function<void()>) override {}
  Status CloseWrite() override {
    utils::MutexLock l(&s_->mu);
    s_->closed[side_] = true;
    s_->cv.SignalAll();
    return Status::OK();
  }
  // As the host's streams: no more writes, and reading stops (a blocked read returns).
  void Close() override {
    (void)CloseWrite();
    // Taken only now because CloseWrite locks the same mutex itself.
    utils::MutexLock l(&s_->mu);
    s_->stopped[side_] = true;
    s_->cv.SignalAll();
  }
  // Looks at side 0, the end this node wraps, whichever end is asked. Tests can therefore ask the
  // peer's end whether our side has closed.
  bool WasClosed() {
    utils::MutexLock l(&s_->mu);
    return s_->reset || s_->closed[0];
  }
  // The flag is shared, so a reset from one end is seen by both and wakes a Read blocked on
  // either.
  void Reset() override {
    utils::MutexLock l(&s_->mu);
    s_->reset = true;
    s_->cv.SignalAll();
  }
  bool WasReset() {
    utils::MutexLock l(&s_->mu);
    return s_->reset;
  }
  const std::string& Protocol() const override { return proto_; }
  const host::PeerID& RemotePeer() const override { return remote_; }
  const host::Multiaddr& RemoteAddr() const override { return addr_; }
  const host::Multiaddr& LocalAddr() const override { return addr_; }

 private:
  std::shared_ptr<Shared> s_;
  int side_;
  host::PeerID remote_;
  host::Multiaddr addr_;
  std::string proto_ = kProtocolID;
};

// `ours` is the end this node wraps (its remote is `peer`); `theirs` the peer's raw end.
struct Pipe {
  std::shared_ptr<PipeEnd> ours, theirs;
};
// Gives both ends the same address. The far end's remote is Peer('S'), the id Owner reports as the
// local one.
Pipe MakePipe(const host::PeerID& peer, const std::string& remote_addr) {
  auto s = std::make_shared<PipeEnd::Shared>();
  auto addr = host::Multiaddr::Parse(remote_addr);
  EXPECT_TRUE(addr.ok()) << remote_addr;
  return {std::make_shared<PipeEnd>(s, 0, peer, *addr),
          std::make_shared<PipeEnd>(s, 1, Peer('S'), *addr)};
}

class Owner : public StreamOwner {
 public:
  explicit Owner(network::NetConf conf)
      : log_(std::make_shared<logs::testing::RecordingLogger>()),
        ctx_(std::make_shared<network::NetCtx>(log_, timer::NewQTimer(),
                                               std::make_shared<qconfig::EnvConf>(), conf)),
        dispatcher_(p2p::NewDispatcher(ctx_)),
        self_(Peer('S').ToBase58()) {}
  const std::string& LocalBase58() const override { return self_; }
  std::shared_ptr<network::NetCtx> NetContext() const override { return ctx_; }
  p2p::Dispatcher& MessageDispatcher() override { return *dispatcher_; }
  // Dispatches before recording, so once Handled() has counted a message its dispatch has
  // returned. Messages are recorded whether or not a subscriber took them.
  void HandleMessage(const std::shared_ptr<Stream>& s, const p2p::MessagePtr& msg) override {
    (void)dispatcher_->Dispatch(msg, s.get());
    utils::MutexLock l(&mu_);
    handled_.push_back(msg);
  }
  void StreamEnded(const std::shared_ptr<Stream>& s) override {
    // The stream leaves the pool before the ending is counted, and mu_ is not held during the call
    // into the pool. The stream tests leave `pool` null and only count.
    if (pool) pool->DelStream(s);
    utils::MutexLock l(&mu_);
    ++ended_;
  }
  size_t Handled() {
    utils::MutexLock l(&mu_);
    return handled_.size();
  }
  int Ended() {
    utils::MutexLock l(&mu_);
    return ended_;
  }
  // Declared in the order the constructor needs: ctx_ is built from log_, and dispatcher_ from
  // ctx_.
  std::shared_ptr<logs::testing::RecordingLogger> log_;
  std::shared_ptr<network::NetCtx> ctx_;
  std::unique_ptr<p2p::Dispatcher> dispatcher_;
  std::string self_;
  StreamPool* pool = nullptr;
  utils::Mutex mu_;
  std::vector<p2p::MessagePtr> handled_ GUARDED_BY(mu_);
  int ended_ GUARDED_BY(mu_) = 0;
};

// Polls `cond` for up to two seconds.
template <class F>
bool Eventually(F cond) {
  // 200 rounds of 10 ms make the two seconds; the last check after the loop catches a condition
  // that came true during the final sleep.
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Makes an envelope with a chosen sender. The log id option is passed only when `logid` is not
// empty, which leaves the choice to NewMessage otherwise.
p2p::MessagePtr From(const std::string& from, QovarMessage::MessageType type = QovarMessage::POSTTX,
                     const std::string& logid = "") {
  auto m = p2p::NewMessage(type, nullptr,
                           logid.empty() ? std::vector<p2p::MessageOption>{}
                                         : std::vector<p2p::MessageOption>{p2p::WithLogId(logid)});
  m->mutable_header()->set_from(from);
  return m;
}

TEST(StreamTest, ForgedSendersAreDroppedAndOwnIdIsWritten) {
  network::NetConf conf;
  Owner owner(conf);
  host::PeerID peer = Peer('A');
  Pipe p = MakePipe(peer, "/ip4/127.0.0.1/tcp/5000");
  auto s = std::make_shared<Stream>(&owner, p.ours, conf, owner.log_);
  // Recv runs on its own thread because it blocks in the pipe's Read while the test plays the
  // remote peer.
  std::thread recv([&] { s->Recv(); });
  ASSERT_TRUE(host::WriteVarintFrame(*p.theirs, From(peer.ToBase58())->SerializeAsString()).ok());
  ASSERT_TRUE(
      host::WriteVarintFrame(*p.theirs, From(Peer('B').ToBase58())->SerializeAsString()).ok());
  ASSERT_TRUE(host::WriteVarintFrame(*p.theirs, From(peer.ToBase58())->SerializeAsString()).ok());
  EXPECT_TRUE(Eventually([&] { return owner.Handled() == 2; }));
  // Had the forged envelope been let through, the count could pass through 2 and reach 3 when the
  // last frame is handled; this pause gives that time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(owner.Handled(), 2u) << "the envelope claiming another sender is dropped";
  bool logged = false;
  for (const auto& l : owner.log_->Lines()) logged |= l.find("forged sender") != std::string::npos;
  EXPECT_TRUE(logged);

  // What we send carries our id, whatever the caller wrote.
  ASSERT_TRUE(s->Send(From("somebody")).ok());
  auto frame = host::ReadVarintFrame(*p.theirs, 1 << 20);
  ASSERT_TRUE(frame.ok());
  QovarMessage got;
  ASSERT_TRUE(got.ParseFromString(*frame));
  EXPECT_EQ(got.header().from(), owner.self_);

  // The peer closes: the stream ends, is reset, and later sends fail.
  ASSERT_TRUE(p.theirs->CloseWrite().ok());
  // After the join Recv has returned, so the state it leaves behind can be checked without
  // polling.
  recv.join();
  EXPECT_FALSE(s->Valid());
  EXPECT_EQ(owner.Ended(), 1);
  EXPECT_TRUE(s->Send(From("x")).Is(kErrStreamNotValid));
}

TEST(StreamTest, AFrameOfExactlyTheLimitIsReadOneMoreByteResets) {
  network::NetConf conf;
  conf.max_message_size = 1;  // MiB
  const size_t limit = size_t{1} << 20;
  Owner owner(conf);
  host::PeerID peer = Peer('A');
  // An envelope whose encoding is exactly `limit` bytes.
  auto msg = From(peer.ToBase58());
  // The length prefixes inside the encoding grow with the body, so the size is approached rather
  // than computed: start at 1048576 - 64 = 1048512 characters, then add or remove single ones
  // until the whole envelope is 1048576 bytes.
  std::string* body = msg->mutable_data()->mutable_msginfo();
  body->assign(limit - 64, 'x');
  while (msg->ByteSizeLong() < limit) body->push_back('x');
  while (msg->ByteSizeLong() > limit) body->pop_back();
  ASSERT_EQ(msg->ByteSizeLong(), limit);

  Pipe p = MakePipe(peer, "/ip4/127.0.0.1/tcp/5000");
  auto s = std::make_shared<Stream>(&owner, p.ours, conf, owner.log_);
  std::thread recv([&] { s->Recv(); });
  ASSERT_TRUE(host::WriteVarintFrame(*p.theirs, msg->SerializeAsString()).ok());
  EXPECT_TRUE(Eventually([&] { return owner.Handled() == 1; }));
  EXPECT_TRUE(s->Valid());
  // This frame is 1048577 bytes, one over the limit. The count staying at 1 below shows that it
  // never reached the owner.
  ASSERT_TRUE(host::WriteVarintFrame(*p.theirs, msg->SerializeAsString() + "x").ok());
  recv.join();
  EXPECT_FALSE(s->Valid());
  EXPECT_TRUE(p.theirs->WasReset());
  EXPECT_EQ(owner.Handled(), 1u);
}

TEST(StreamTest, RepliesAreMatchedByPeerLogIdAndType) {
  network::NetConf conf;
  conf.timeout = 1;
  Owner owner(conf);
  host::PeerID peer = Peer('A');
  Pipe p = MakePipe(peer, "/ip4/127.0.0.1/tcp/5000");
  auto s = std::make_shared<Stream>(&owner, p.ours, conf, owner.log_);
  std::thread recv([&] { s->Recv(); });
  // The peer's side needs a thread of its own, since SendMessageWithResponse blocks until the
  // answer arrives.
  std::thread responder([&] {
    auto frame = host::ReadVarintFrame(*p.theirs, 1 << 20);
    ASSERT_TRUE(frame.ok());
    QovarMessage req;
    ASSERT_TRUE(req.ParseFromString(*frame));
    auto wrong = From(peer.ToBase58(), QovarMessage::GET_BLOCK_RES, "other-log-id");
    auto right = From(peer.ToBase58(), QovarMessage::GET_BLOCK_RES, req.header().logid());
    // The reply with the other log id goes first. Matching on peer and type alone would return it,
    // and the log id check below would fail.
    ASSERT_TRUE(host::WriteVarintFrame(*p.theirs, wrong->SerializeAsString()).ok());
    ASSERT_TRUE(host::WriteVarintFrame(*p.theirs, right->SerializeAsString()).ok());
  });
  qcontext::BaseCtx ctx(nullptr, owner.log_, timer::NewQTimer());
  auto req = From("", QovarMessage::GET_BLOCK, "the-log-id");
  auto reply = s->SendMessageWithResponse(ctx, req);
  responder.join();
  ASSERT_TRUE(reply.ok()) << reply.status().ToString();
  EXPECT_EQ((*reply)->header().logid(), "the-log-id");

  // This type has no response type to wait for, so the call fails with kErrNoneMessageType.
  EXPECT_TRUE(s->SendMessageWithResponse(ctx, From("", QovarMessage::CONFIRM_BLOCKCHAINSTATUS_RES))
                  .status()
                  .Is(kErrNoneMessageType));
  // No one answers this request, so the call runs into the timeout of 1 second set above. The
  // lower bound of 900 ms leaves 100 ms of slack for timer inaccuracy.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      s->SendMessageWithResponse(ctx, From("", QovarMessage::GET_BLOCK, "unanswered")).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The receive loop is still blocked in Read; without the reset the join would never return.
  p.theirs->Reset();
  recv.join();
}

// The pool over pipes: what leaves it is reset and uncounted.
class PoolTest : public ::testing::Test {
 protected:
  // Builds the owner first because the pool keeps a plain pointer to it, then gives the owner the
  // pool so that ended streams are removed. A test calls it before using pool_.
  void Make(int32_t max_streams, int64_t ip_limit) {
    conf_.max_stream_limits = max_streams;
    conf_.stream_ip_limit_size = ip_limit;
    owner_ = std::make_unique<Owner>(conf_);
    PoolHooks hooks;
    hooks.open = [this](const host::PeerID& peer,
                        host::Deadline) -> Result<std::shared_ptr<host::Stream>> {
      if (peer == Peer('S')) return host::kErrDialSelf;
      if (peer == Peer('H')) {  // a peer whose dial hangs until released
        // Returns before opened_ and theirs_ are touched, so a hanging dial on another thread does
        // not race with the opens of the test body.
        utils::MutexLock l(&hang_mu_);
        while (!released_) hang_cv_.Wait();
        return host::kErrDeadline;
      }
      // Counted before use: the first stream gets port 6001 and its far end is theirs_[0]. Ports
      // differ but the IP is the same for all peers, which makes them share one per-IP count.
      ++opened_;
      Pipe p = MakePipe(peer, "/ip4/127.0.0.2/tcp/" + std::to_string(6000 + opened_));
      theirs_.push_back(p.theirs);
      return std::shared_ptr<host::Stream>(p.ours);
    };
    hooks.remove_peer = [this](const host::PeerID& peer) { removed_.push_back(peer); };
    hooks.start_receiver = [this](std::shared_ptr<Stream> s) {
      receivers_.emplace_back([s] { s->Recv(); });
    };
    pool_ = std::make_unique<StreamPool>(owner_.get(), hooks, conf_, owner_->log_);
    owner_->pool = pool_.get();
  }
  // Resets every pipe first, which wakes the blocked receive loops, then joins them. It must
  // finish before the pool and owner are destroyed, as an ending loop calls into both.
  void TearDown() override {
    for (auto& t : theirs_) t->Reset();
    for (auto& t : receivers_) t.join();
  }
  int64_t Count() { return pool_->limit().Count("127.0.0.2"); }
  // Get and Release at once, as one exchange does.
  Result<std::shared_ptr<Stream>> Use(const qcontext::QContext& ctx, char peer) {
    auto s = pool_->Get(ctx, Peer(peer));
    if (s.ok()) (*s)->Release();
    return s;
  }
  void Release() {
    utils::MutexLock l(&hang_mu_);
    released_ = true;
    hang_cv_.SignalAll();
  }

  utils::Mutex hang_mu_;
  utils::CondVar hang_cv_{&hang_mu_};
  // Checked in a loop by the hanging dial, so a dial that starts after Release() does not wait at
  // all.
  bool released_ GUARDED_BY(hang_mu_) = false;

  network::NetConf conf_;
  // Declared before pool_ and so destroyed after it, since the pool points to the owner.
  std::unique_ptr<Owner> owner_;
  std::unique_ptr<StreamPool> pool_;
  int opened_ = 0;
  std::vector<std::shared_ptr<PipeEnd>> theirs_;
  std::vector<host::PeerID> removed_;
  std::vector<std::thread> receivers_;
};

TEST_F(PoolTest, EvictionReplacementAndEndOfReadingUncount) {
  Make(2, 10);
  qcontext::BaseCtx ctx(nullptr, owner_->log_, timer::NewQTimer());
  auto a = Use(ctx, 'A');
  auto b = Use(ctx, 'B');
  ASSERT_TRUE(a.ok() && b.ok());
  // Besides checking reuse, this touches A again, leaving B as the oldest entry for the next step.
  EXPECT_EQ(*Use(ctx, 'A'), *a) << "a pooled stream is reused";
  EXPECT_EQ(Count(), 2);
  auto c = Use(ctx, 'C');  // B is the least recently used
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*b)->Valid()) << "the evicted stream is ended";
  EXPECT_TRUE(theirs_[1]->WasClosed());
  // Three streams were opened from one IP; B's eviction takes one off, so 3 - 1 = 2.
  EXPECT_EQ(Count(), 2) << "and its address uncounted";
  EXPECT_EQ(pool_->Size(), 2u);

  // A newer stream of A (say the peer dialled us) replaces the pooled one.
  Pipe in = MakePipe(Peer('A'), "/ip4/127.0.0.2/tcp/7000");
  // Kept with the others so that TearDown resets this pipe too. It is theirs_[3], after those of
  // A, B and C.
  theirs_.push_back(in.theirs);
  auto a2 = pool_->NewStream(ctx, in.ours);
  ASSERT_TRUE(a2.ok());
  EXPECT_FALSE((*a)->Valid());
  // The new stream of A adds one and the replaced one takes one off, so the count stays at 2.
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(*Use(ctx, 'A'), *a2);

  // C's peer closes its end: the receive loop ends, C leaves the pool and is uncounted.
  ASSERT_TRUE(theirs_[2]->CloseWrite().ok());
  // Polled because the removal happens on C's receiver thread. What remains is the newer stream of
  // A.
  EXPECT_TRUE(Eventually([&] { return pool_->Size() == 1 && Count() == 1; }));
  EXPECT_FALSE((*c)->Valid());
  auto c2 = Use(ctx, 'C');
  ASSERT_TRUE(c2.ok());
  EXPECT_NE(*c2, *c) << "a new stream replaces the ended one";

  // Our own id: no stream, logged at Info.
  EXPECT_TRUE(pool_->Get(ctx, Peer('S')).status().Is(kErrNewStream));
}

TEST_F(PoolTest, AStreamEvictedInUseIsResetWhenItsExchangeEnds) {
  Make(1, 10);
  qcontext::BaseCtx ctx(nullptr, owner_->log_, timer::NewQTimer());
  // Get without Release leaves the stream acquired, which is what postpones its ending when B
  // takes the only place.
  auto a = pool_->Get(ctx, Peer('A'));  // held, as by a send in progress
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(Use(ctx, 'B').ok());  // evicts A
  EXPECT_FALSE(pool_->Holds(*a));
  EXPECT_TRUE((*a)->Valid()) << "its exchange goes on";
  EXPECT_TRUE((*a)->Send(From("x")).ok());
  // The pool holds one stream, but two are counted: B, and A until its use and its reading are
  // over.
  EXPECT_EQ(Count(), 2);
  (*a)->Release();
  EXPECT_FALSE((*a)->Valid());
  // The pipe's Read reports a reset before it looks at buffered data, so this passes only if the
  // release ended the stream by closing rather than resetting the pipe.
  EXPECT_TRUE(host::ReadVarintFrame(*theirs_[0], 1 << 20).ok()) << "what it sent arrives";
  EXPECT_TRUE(Eventually([&] { return Count() == 1; })) << "uncounted once its reading ended";
  EXPECT_NE(*Use(ctx, 'A'), *a);
}

TEST_F(PoolTest, AHangingDialHoldsUpItsPeerOnly) {
  Make(1024, 10);
  qcontext::BaseCtx ctx(nullptr, owner_->log_, timer::NewQTimer());
  std::thread hung([&] {
    qcontext::BaseCtx c(nullptr, owner_->log_, timer::NewQTimer());
    EXPECT_TRUE(pool_->Get(c, Peer('H')).status().Is(kErrNewStream));
  });
  // Gives the other thread time to reach the hanging dial before the second peer is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Another peer's stream opens while the first dial hangs.
  EXPECT_TRUE(Use(ctx, 'A').ok());
  Release();
  hung.join();
}

TEST_F(PoolTest, PerIpShareRefusesAndTheRefusedPeerLeavesTheTable) {
  Make(1024, 2);
  qcontext::BaseCtx ctx(nullptr, owner_->log_, timer::NewQTimer());
  ASSERT_TRUE(Use(ctx, 'A').ok());
  ASSERT_TRUE(Use(ctx, 'B').ok());
  // Two streams of this IP are already counted and the limit is 2, so the third is refused
  // although the pool has room for 1024.
  auto c = Use(ctx, 'C');
  EXPECT_TRUE(c.status().Is(kErrNewStream));
  // The dial itself succeeded, so a pipe for C exists as theirs_[2]; the refusal has to reset it.
  EXPECT_TRUE(theirs_[2]->WasReset());
  ASSERT_EQ(removed_.size(), 1u);
  EXPECT_EQ(removed_[0], Peer('C'));
  EXPECT_EQ(Count(), 2);
}

TEST_F(PoolTest, CapacityZeroKeepsNothingAndNegativeRefusesAll) {
  Make(0, 10);
  qcontext::BaseCtx ctx(nullptr, owner_->log_, timer::NewQTimer());
  // With no capacity the stream is not kept, yet it stays valid because Get acquired it for the
  // caller before handing it out.
  auto a = pool_->Get(ctx, Peer('A'));
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE((*a)->Valid()) << "the caller may use the stream it got";
  EXPECT_FALSE(pool_->Holds(*a));
  EXPECT_EQ(pool_->Size(), 0u);
  auto again = pool_->Get(ctx, Peer('A'));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *a) << "every Get opens a new stream";
  (*a)->Release();
  (*again)->Release();
  EXPECT_FALSE((*a)->Valid());
  EXPECT_TRUE(Eventually([&] { return Count() == 0; })) << "done with, they are uncounted";

  // Ends the first pool's receiver threads before Make replaces the owner and pool they work with.
  TearDown();
  // The framework runs TearDown once more after the test, and joining an already joined thread
  // would throw.
  theirs_.clear();
  receivers_.clear();
  Make(-1, 10);
  EXPECT_TRUE(pool_->Get(ctx, Peer('A')).status().Is(kErrNewStream));
}

}  // namespace
}  // namespace qchain::p2pv2
