/*
 * Drives a dispatcher through registration, dropping of repeats, replies, queues, sender filters
 * and the limit on parallel handlers. Most tests register a counting handler, dispatch envelopes
 * and then compare the number of calls, the status and what the recording stream got. The counting
 * handler reports an error each time, so a successful Dispatch also shows that handler results
 * don't reach the caller. Remembered keys age by a manual clock that moves only when a test
 * advances it.
 */
#include "kernel/network/p2p/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/network/context/context.h"
#include "lib/timer/timer.h"
#include "lib/utils/mutex.h"

namespace qchain::network::p2p {
namespace {

// Collects what the subscribers send back.
class RecordingStream : public Stream {
 public:
  // Records the message before answering, so a send that is told to fail still shows up in sent().
  // The lock is there because handlers may send from several threads at once.
  Status Send(const MessagePtr& msg) override {
    utils::MutexLock l(&mu_);
    sent_.push_back(msg);
    return fail_ ? Status::Error("broken pipe") : Status::OK();
  }
  std::vector<MessagePtr> sent() {
    utils::MutexLock l(&mu_);
    return sent_;
  }
  void set_fail(bool f) { fail_ = f; }

 private:
  utils::Mutex mu_;
  std::vector<MessagePtr> sent_;
  std::atomic<bool> fail_{false};
};

// Member order matters: d_ is built by calling Settings, which reads clock_, so ctx_ and clock_
// must be declared above it. Each test gets a new fixture and so starts with no subscribers and no
// remembered keys.
class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<NetCtx> ctx_ =
      std::make_shared<NetCtx>(std::make_shared<logs::LogFitter>(), timer::NewQTimer(),
                               std::make_shared<qconfig::EnvConf>(), NetConf{});
  std::shared_ptr<logvane::ManualClock> clock_ = std::make_shared<logvane::ManualClock>();
  std::unique_ptr<Dispatcher> d_ = NewDispatcher(ctx_, Settings(kMaxParallelHandlers));
  RecordingStream stream_;

  DispatcherSettings Settings(size_t parallel) {
    DispatcherSettings s;
    s.max_parallel = parallel;
    // The clock is shared, not copied, so advancing clock_ moves time for a dispatcher built from
    // these settings too.
    s.clock = clock_;
    return s;
  }

  // A handler that counts its calls and answers with `reply` (null: no reply).
  std::shared_ptr<Subscriber> Counting(MessageType type, std::atomic<int>* calls,
                                       std::function<MessagePtr(const MessagePtr&)> reply = nullptr,
                                       std::vector<SubscriberOption> opts = {}) {
    return NewSubscriber(ctx_, type,
                         HandleFunc([calls, reply](const std::shared_ptr<qcontext::QContext>&,
                                                   const MessagePtr& m) -> HandleResult {
                           ++*calls;
                           return {reply ? reply(m) : nullptr, Status::Error("handler says no")};
                         }),
                         opts);
  }
};

TEST_F(DispatcherTest, RegistrationRules) {
  std::atomic<int> calls{0};
  auto a = Counting(QovarMessage::POSTTX, &calls);
  auto b = Counting(QovarMessage::POSTTX, &calls);  // equal settings, another object
  EXPECT_TRUE(d_->Register(a).ok());
  EXPECT_TRUE(d_->Register(a).Is(kErrRegistered));
  EXPECT_TRUE(d_->Register(b).ok());
  EXPECT_TRUE(d_->Register(nullptr).Is(kErrSubscriber));
  EXPECT_TRUE(d_->Register(Counting(QovarMessage::MSG_TYPE_NONE, &calls)).Is(kErrSubscriber));
  // A new object of a type that does have subscribers: removal goes by identity, so it is not
  // found.
  EXPECT_TRUE(d_->UnRegister(Counting(QovarMessage::POSTTX, &calls)).Is(kErrNotRegister));
  EXPECT_TRUE(d_->UnRegister(Counting(QovarMessage::MSG_TYPE_NONE, &calls)).Is(kErrSubscriber));

  EXPECT_TRUE(d_->Dispatch(NewMessage(QovarMessage::POSTTX, nullptr), &stream_).ok());
  // The refused second registration of the first one added nothing, or the count would be 3.
  EXPECT_EQ(calls, 2);  // both distinct subscribers ran

  EXPECT_EQ(NewSubscriber(ctx_, QovarMessage::POSTTX, HandleFunc()), nullptr);
  EXPECT_EQ(NewSubscriber(ctx_, QovarMessage::POSTTX, std::shared_ptr<MessageQueue>()), nullptr);
}

TEST_F(DispatcherTest, EnvelopesWithoutPathOrSubscriber) {
  MessagePtr no_header = std::make_shared<QovarMessage>();
  no_header->mutable_data();
  MessagePtr no_body = NewMessage(QovarMessage::POSTTX, nullptr);
  no_body->clear_data();
  EXPECT_TRUE(d_->Dispatch(nullptr, &stream_).Is(kErrMessageEmpty));
  EXPECT_TRUE(d_->Dispatch(no_header, &stream_).Is(kErrMessageEmpty));
  EXPECT_TRUE(d_->Dispatch(no_body, &stream_).Is(kErrMessageEmpty));

  MessagePtr m = NewMessage(QovarMessage::GET_BLOCK, nullptr);
  // No subscriber exists for this type either, but the stream is checked before the lookup, so its
  // error wins.
  EXPECT_TRUE(d_->Dispatch(m, nullptr).Is(kErrStreamNil));
  // Never registered: refused every time, never remembered.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(d_->Dispatch(m, &stream_).Is(kErrNotRegister));
  EXPECT_FALSE(d_->IsHandled(*m));

  std::atomic<int> calls{0};
  auto s = Counting(QovarMessage::GET_BLOCK, &calls);
  ASSERT_TRUE(d_->Register(s).ok());
  ASSERT_TRUE(d_->UnRegister(s).ok());
  // The type once had a subscriber: success, remembered.
  EXPECT_TRUE(d_->Dispatch(m, &stream_).ok());
  // The emptied set is still found for the type, so the dispatch runs through to the marking with
  // nobody to call.
  EXPECT_TRUE(d_->IsHandled(*m));
  EXPECT_EQ(calls, 0);
}

TEST_F(DispatcherTest, SeenWithinThreeSecondsIsDropped) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(d_->Register(Counting(QovarMessage::POSTTX, &calls)).ok());
  MessagePtr m = NewMessage(QovarMessage::POSTTX, nullptr);
  ASSERT_TRUE(d_->Dispatch(m, &stream_).ok());
  // One millisecond short of the 3 s lifetime; the further step below lands exactly on 3000 ms,
  // where the key no longer counts.
  clock_->Advance(std::chrono::milliseconds(2999));
  ASSERT_TRUE(d_->Dispatch(m, nullptr).ok());  // dropped before the stream is even looked at
  EXPECT_EQ(calls, 1);
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(d_->IsHandled(*m));
  ASSERT_TRUE(d_->Dispatch(m, &stream_).ok());
  EXPECT_EQ(calls, 2);
  // Another sender makes another envelope.
  MessagePtr copy = std::make_shared<QovarMessage>(*m);
  // The sender is part of the key, so the copy is not taken for a repeat although the original was
  // marked just before.
  copy->mutable_header()->set_from("other");
  ASSERT_TRUE(d_->Dispatch(copy, &stream_).ok());
  EXPECT_EQ(calls, 3);
}

TEST_F(DispatcherTest, RememberedKeysAreCapped) {
  DispatcherSettings s = Settings(4);
  // With 20 envelopes and room for 8 keys, the last 8 remain. The clock stands still here, so it
  // is the cap and not the lifetime that removes the others. This relies on each new message
  // having a key of its own.
  s.max_handled_keys = 8;
  auto d = NewDispatcher(ctx_, s);
  std::atomic<int> calls{0};
  ASSERT_TRUE(d->Register(Counting(QovarMessage::POSTTX, &calls)).ok());
  std::vector<MessagePtr> msgs;
  for (int i = 0; i < 20; ++i) {
    msgs.push_back(NewMessage(QovarMessage::POSTTX, nullptr));
    ASSERT_TRUE(d->Dispatch(msgs.back(), &stream_).ok());
  }
  EXPECT_FALSE(d->IsHandled(*msgs.front()));  // the oldest went first
  EXPECT_TRUE(d->IsHandled(*msgs.back()));
}

TEST_F(DispatcherTest, HandlerReplies) {
  struct Case {
    const char* name;
    MessageType type;
    std::function<MessagePtr(const MessagePtr&)> reply;
    MessageType want_type;
    QovarMessage::ErrorType want_error;
  };
  const Case cases[] = {
      {"no reply gives an empty reply of the reply type", QovarMessage::GET_BLOCK, nullptr,
       QovarMessage::GET_BLOCK_RES, QovarMessage::UNKNOW_ERROR},
      {"reply without header counts as none", QovarMessage::GET_BLOCKCHAINSTATUS,
       [](const MessagePtr&) { return std::make_shared<QovarMessage>(); },
       QovarMessage::GET_BLOCKCHAINSTATUS_RES, QovarMessage::UNKNOW_ERROR},
      {"own reply keeps its type, takes the request's log id", QovarMessage::GET_BLOCKIDS,
       [](const MessagePtr&) {
         return NewMessage(QovarMessage::GET_BLOCKIDS_RES, nullptr,
                           {WithLogId("another"), WithErrorType(QovarMessage::SUCCESS)});
       },
       QovarMessage::GET_BLOCKIDS_RES, QovarMessage::SUCCESS},
  };
  // Each case has its own type and takes its subscriber away at the end, so exactly one handler
  // answers each request.
  for (const Case& c : cases) {
    std::atomic<int> calls{0};
    auto sub = Counting(c.type, &calls, c.reply);
    ASSERT_TRUE(d_->Register(sub).ok());
    // A new stream per case, so the single reply expected below can't be mixed up with an earlier
    // one.
    RecordingStream stream;
    MessagePtr req = NewMessage(c.type, nullptr, {WithBCName("chainX")});
    ASSERT_TRUE(d_->Dispatch(req, &stream).ok()) << c.name;
    auto sent = stream.sent();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0]->header().type(), c.want_type) << c.name;
    EXPECT_EQ(sent[0]->header().errortype(), c.want_error) << c.name;
    // In the last case the handler sets the log id "another", and the request's id must have
    // replaced it.
    EXPECT_EQ(sent[0]->header().logid(), req->header().logid()) << c.name;
    if (c.reply == nullptr) {
      EXPECT_EQ(sent[0]->header().bcname(), "chainX");
      EXPECT_TRUE(sent[0]->data().msginfo().empty());
    }
    ASSERT_TRUE(d_->UnRegister(sub).ok());
  }
  // A reply that cannot be written is the handler's problem only.
  std::atomic<int> calls{0};
  ASSERT_TRUE(d_->Register(Counting(QovarMessage::GET_RPC_PORT, &calls)).ok());
  RecordingStream broken;
  broken.set_fail(true);
  // The failed write stays inside the handler call: Dispatch ignores what HandleMessage returns.
  EXPECT_TRUE(d_->Dispatch(NewMessage(QovarMessage::GET_RPC_PORT, nullptr), &broken).ok());
  EXPECT_EQ(calls, 1);
}

TEST_F(DispatcherTest, QueueSubscribers) {
  // Room for a single envelope, so the second one finds the queue full and gives up after the 20
  // ms wait set on the subscriber.
  auto queue = std::make_shared<MessageQueue>(1);
  auto sub = NewSubscriber(ctx_, QovarMessage::POSTTX, queue,
                           {WithQueueWait(std::chrono::milliseconds(20))});
  ASSERT_TRUE(d_->Register(sub).ok());
  MessagePtr first = NewMessage(QovarMessage::POSTTX, nullptr);
  ASSERT_TRUE(d_->Dispatch(first, &stream_).ok());
  EXPECT_EQ(queue->Size(), 1u);
  // Full queue: the envelope is dropped, the dispatch still succeeds and remembers it.
  MessagePtr second = NewMessage(QovarMessage::POSTTX, nullptr);
  // Called directly to see the error that Dispatch would swallow. This path does not mark the
  // envelope, so the dispatch below tries the queue again.
  EXPECT_TRUE(sub->HandleMessage(ctx_, second, &stream_).Is(kErrChannelBlock));
  ASSERT_TRUE(d_->Dispatch(second, &stream_).ok());
  EXPECT_TRUE(d_->IsHandled(*second));
  EXPECT_EQ(queue->TryGet(), first);  // the same object, not a copy
  EXPECT_EQ(queue->TryGet(), nullptr);
  EXPECT_TRUE(stream_.sent().empty());
}

TEST_F(DispatcherTest, FilterFromServesOneSender) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(
      d_->Register(Counting(QovarMessage::POSTTX, &calls, nullptr, {WithFilterFrom("A")})).ok());
  MessagePtr from_b = NewMessage(QovarMessage::POSTTX, nullptr);
  from_b->mutable_header()->set_from("B");
  // A subscriber that does not match is skipped without an error, since the type itself is known.
  EXPECT_TRUE(d_->Dispatch(from_b, &stream_).ok());
  EXPECT_EQ(calls, 0);
  MessagePtr from_a = NewMessage(QovarMessage::POSTTX, nullptr);
  from_a->mutable_header()->set_from("A");
  EXPECT_TRUE(d_->Dispatch(from_a, &stream_).ok());
  EXPECT_EQ(calls, 1);
}

// Handlers of all dispatches share the slots; the one past the limit waits for a free one and
// never more run at once.
TEST_F(DispatcherTest, HandlersShareABoundedPool) {
  // Five senders compete for three slots. There is one subscriber, so each handler runs on its
  // sender's own thread, and what holds back the last two is the slot count and not the size of
  // the thread pool.
  constexpr size_t kSlots = 3;
  auto d = NewDispatcher(ctx_, Settings(kSlots));
  utils::Mutex mu;
  utils::CondVar cv{&mu};
  size_t running = 0, peak = 0, started = 0;
  bool release = false;
  auto sub = NewSubscriber(ctx_, QovarMessage::POSTTX,
                           HandleFunc([&](const auto&, const MessagePtr&) -> HandleResult {
                             // Waiting on cv releases this mutex, so several handlers can be
                             // inside at once and the count of running ones can rise.
                             utils::MutexLock l(&mu);
                             ++running;
                             ++started;
                             peak = std::max(peak, running);
                             cv.SignalAll();
                             while (!release) cv.Wait();
                             --running;
                             return {};
                           }));
  ASSERT_TRUE(d->Register(sub).ok());
  std::vector<std::thread> senders;
  for (size_t i = 0; i < kSlots + 2; ++i) {
    senders.emplace_back([&] {
      RecordingStream s;
      EXPECT_TRUE(d->Dispatch(NewMessage(QovarMessage::POSTTX, nullptr), &s).ok());
    });
  }
  {
    // Three handlers have to be inside before the check below means anything; they stay there
    // until release is set.
    utils::MutexLock l(&mu);
    while (started != kSlots) cv.Wait();
  }
  // The others wait for a slot: give them every chance to start.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  {
    utils::MutexLock l(&mu);
    EXPECT_EQ(started, kSlots);
    // Set under the mutex so that no handler misses it between its test and its wait. The two
    // handlers that start later find it already true and pass straight through.
    release = true;
  }
  cv.SignalAll();
  for (auto& t : senders) t.join();
  // Read without the lock, which is fine once the threads that run the handlers have been joined.
  EXPECT_EQ(started, kSlots + 2);
  EXPECT_LE(peak, kSlots);
}

}  // namespace
}  // namespace qchain::network::p2p
