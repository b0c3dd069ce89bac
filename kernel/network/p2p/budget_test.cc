/*
 * Checks the byte accounting on its own, then through the message queue and through Unmarshal,
 * which both refuse work once a sender's share is used up. Limits in the queue tests are multiples
 * of one measured envelope, so they don't depend on the encoding's exact overhead. Time in the
 * limiter test comes from a manual clock, while the waiting sender uses a real thread and real
 * time.
 */
#include "kernel/network/p2p/budget.h"

#include <gtest/gtest.h>

#include <thread>

#include "kernel/network/p2p/message.h"
#include "kernel/network/p2p/queue.h"

namespace qchain::network::p2p {
namespace {

TEST(ByteBudget, TotalAndPerPeerBounds) {
  ByteBudget b({/*total=*/100, /*per_peer=*/60});
  struct Step {
    const char* what;
    bool take;  // false: give
    const char* peer;
    uint64_t bytes;
    bool want;
  } steps[] = {
      {"a peer within its share", true, "a", 60, true},
      {"one byte past the peer's share", true, "a", 1, false},
      {"another peer, within the total", true, "b", 40, true},
      {"the total would pass", true, "c", 1, false},
      {"a zero take always fits", true, "c", 0, true},
      {"a peer gives back", false, "a", 30, true},
      {"now the third fits", true, "c", 30, true},
      {"a huge take cannot wrap around", true, "d", UINT64_MAX, false},
  };
  for (const Step& s : steps) {
    if (s.take) {
      EXPECT_EQ(b.Take(s.peer, s.bytes), s.want) << s.what;
    } else {
      b.Give(s.peer, s.bytes);
    }
  }
  EXPECT_EQ(b.InUse(), 100u);
  EXPECT_EQ(b.PeerInUse("a"), 30u);
  EXPECT_EQ(b.Peak(), 100u);
  b.Give("a", 30);
  EXPECT_EQ(b.PeerInUse("a"), 0u);
  EXPECT_FALSE(b.Fits(61));
  EXPECT_TRUE(b.Fits(60));
}

TEST(LogLimiter, OncePerKeyAndInterval) {
  auto clock = std::make_shared<logvane::ManualClock>(logvane::TimePoint(std::chrono::hours(1)));
  LogLimiter l(std::chrono::seconds(10), clock);
  uint64_t held = 99;
  EXPECT_TRUE(l.Allow("p", &held));
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(l.Allow("p"));
  EXPECT_FALSE(l.Allow("p"));
  EXPECT_TRUE(l.Allow("q")) << "keys are apart";
  // Exactly one interval later counts as over, because only a gap shorter than the interval is
  // held back.
  clock->Set(clock->Now() + std::chrono::seconds(10));
  EXPECT_TRUE(l.Allow("p", &held));
  EXPECT_EQ(held, 2u) << "the lines held back are counted";
}

MessagePtr From(const std::string& peer, size_t body) {
  protos::PeerInfo id;
  id.set_id(std::string(body, 'x'));
  // One log id for all: envelopes of one body size are then of one encoded size.
  MessagePtr m = NewMessage(QovarMessage::POSTTX, &id, {WithLogId("fixed")});
  m->mutable_header()->set_from(peer);
  return m;
}

TEST(MessageQueue, ByteLimitsPerSenderAndInAll) {
  // Peer names in this test all have one letter, so each envelope with this body size takes the
  // same number of bytes.
  const uint64_t one = From("a", 10000)->ByteSizeLong();
  MessageQueue q(100, {/*total=*/5 * one, /*per_peer=*/2 * one});
  EXPECT_TRUE(q.TryPut(From("a", 10000)));
  EXPECT_TRUE(q.TryPut(From("a", 10000)));
  EXPECT_FALSE(q.TryPut(From("a", 10000))) << "the sender's share is used up";
  EXPECT_TRUE(q.TryPut(From("b", 10000))) << "another sender still gets in";
  EXPECT_TRUE(q.TryPut(From("b", 10000)));
  EXPECT_TRUE(q.TryPut(From("c", 10000)));
  EXPECT_FALSE(q.TryPut(From("d", 10000))) << "the total is used up";
  EXPECT_FALSE(q.Put(From("d", 3 * 10000), std::chrono::milliseconds(1)))
      << "larger than a share: refused without waiting";
  EXPECT_EQ(q.Bytes(), 5 * one);
  // Frees one envelope of the total, which makes room for "d" below; "a" keeps its other one.
  ASSERT_NE(q.Get(), nullptr);  // one of "a" leaves
  EXPECT_EQ(q.PeerBytes("a"), one);
  EXPECT_TRUE(q.TryPut(From("d", 10000)));
  while (q.TryGet() != nullptr) {
  }
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_EQ(q.PeakBytes(), 5 * one);
}

TEST(MessageQueue, ByteRoomWakesAWaitingSender) {
  const uint64_t one = From("a", 1000)->ByteSizeLong();
  // A total of 0 means no bound, so with room for 100 envelopes it is the sender's share of one
  // that makes the second Put wait.
  MessageQueue q(100, {0, one});
  ASSERT_TRUE(q.TryPut(From("a", 1000)));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)q.Get();
  });
  EXPECT_TRUE(q.Put(From("a", 1000), std::chrono::seconds(10)));
  t.join();
}

TEST(Unmarshal, InflationTakesFromTheBudget) {
  protos::PeerInfo id;
  id.set_id(std::string(1 << 20, 'z'));  // compresses to a few KiB
  MessagePtr m = NewMessage(QovarMessage::POSTTX, &id);
  m->mutable_header()->set_from("flooder");
  // This budget is shared by the whole process, so the test compares with a starting value and
  // must give back what it takes.
  ByteBudget& budget = InflateBudget();
  const uint64_t before = budget.InUse();
  protos::PeerInfo out;
  ASSERT_TRUE(Unmarshal(*m, &out).ok());
  EXPECT_EQ(budget.InUse(), before) << "given back once decoded";
  // The sender's share held elsewhere: its next body is refused, another sender's is not.
  ASSERT_TRUE(budget.Take("flooder", kInflateLimits.per_peer - (1 << 20)));
  // 287 of the 288 MiB share are held, leaving 1 MiB, while the body needs twice its inflated
  // size, a little over 2 MiB.
  EXPECT_TRUE(Unmarshal(*m, &out).Is(kErrInflateBudget));
  m->mutable_header()->set_from("honest");
  EXPECT_TRUE(Unmarshal(*m, &out).ok());
  budget.Give("flooder", kInflateLimits.per_peer - (1 << 20));
  m->mutable_header()->set_from("flooder");
  EXPECT_TRUE(Unmarshal(*m, &out).ok());
}

}  // namespace
}  // namespace qchain::network::p2p
