/*
 * Tests the pow kind with two wallets and a shared MemLedger: configuration limits, retargeting
 * along a chain, mining, the verdicts on received blocks and the ways a search ends. The fixture
 * seeds the ledger with height 0, replaces the local clock by now_ and builds started instances
 * through Make. Mine drives a turn in the order the kind needs, ProcessBeforeMiner and then
 * CalculateBlock, and Check hands a copy of the result to another instance. The search tests mine
 * from a second thread, since CalculateBlock blocks, and mostly use a block that cannot be solved
 * and counts its tries.
 */
#include "bcs/consensus/pow/pow.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "bcs/consensus/pow/testing.h"
#include "bcs/ledger/qledger/state/context/block_agent.h"
#include "lib/logs/testing.h"

namespace qchain::consensus::pow {
namespace {

using namespace std::chrono_literals;
using testing::Ctx;
using testing::Header;
using testing::MemLedger;
using testing::PowConfig;
using testing::Stored;
using testing::Wallet;

// Nanoseconds in a millisecond, as block timestamps are in nanoseconds.
constexpr int64_t kMs = 1000000;
// 1700000000 seconds of Unix time in nanoseconds, 1.7e18, which leaves ample room below the int64
// limit of about 9.2e18. It stamps the block at height 0.
constexpr int64_t kT0 = int64_t{1700000000} * 1000000000;

// On Linux /proc/self/task has one entry per thread of the process; skipping names that start with
// a dot drops "." and "..". If the directory cannot be opened the result is 0.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A handle whose id never meets any target: its search runs until it is superseded.
class Endless : public BlockInterface {
 public:
  // Not a BlockAgent, so the kind takes the search that goes through SetItem and MakeBlockId,
  // which is where the tries can be counted.
  explicit Endless(int64_t h) : h_(h) {}
  std::string GetBlockid() const override { return std::string(32, '\xff'); }
  Result<std::string> GetConsensusStorage() const override { return std::string("{}"); }
  int64_t GetHeight() const override { return h_; }
  bool GetInTrunk() const override { return false; }
  std::string GetNextHash() const override { return ""; }
  std::string GetPreHash() const override { return ""; }
  std::string GetProposer() const override { return ""; }
  std::string GetPublicKey() const override { return ""; }
  std::string GetSign() const override { return ""; }
  int64_t GetTimestamp() const override { return 0; }
  std::vector<std::string> GetTxIDs() const override { return {}; }
  Result<std::string> MakeBlockId() override {
    tries.fetch_add(1);
    // Read as a number, 33 bytes of 0xff are 2^264 - 1, above even the target 2^256 that zero bits
    // stand for.
    return std::string(33, '\xff');
  }
  // Reports success so that a search cannot end on a refused nonce; only a stop request or the
  // limit on tries is left.
  Status SetItem(const std::string&, const std::any&) override { return Status::OK(); }
  // Atomic because the worker raises it while the test thread polls it to learn that the search
  // has really begun.
  std::atomic<int64_t> tries{0};

 private:
  int64_t h_;
};

// Shared state of the tests: one ledger seen by all instances of a test, two identities, a
// settable clock, and the list of instances to stop at the end.
class PowTest : public ::testing::Test {
 protected:
  PowTest() : crypt_(testing::Crypto()), ledger_(std::make_shared<MemLedger>()) {
    a_ = testing::NewWallet(*crypt_, "a");
    b_ = testing::NewWallet(*crypt_, "b");
    ledger_->Add(Stored(a_, 0, "", kT0, 0));
  }
  ~PowTest() override {
    // Joins the search workers before the fixture's ledger, clock and logger are destroyed; a test
    // may stop an instance earlier, as a second Stop is harmless.
    for (auto& k : kinds_) (void)k->Stop();
  }

  std::shared_ptr<PoWConsensus> Make(const Wallet& self, const std::string& config,
                                     Options opts = {}, int64_t start = 1,
                                     std::shared_ptr<logs::Logger> log = nullptr) {
    // The clock closure reads now_ through the fixture, so a test can move time for instances that
    // already exist. A clock supplied by the test is kept.
    if (!opts.now_ns) opts.now_ns = [this] { return now_.load(); };
    // Gives null for a refused configuration, which several tests check for; only a created
    // instance is started and remembered.
    auto k = NewPoWConsensusWith(Ctx(crypt_, self, ledger_, log), {"pow", config, start, 0},
                                 std::move(opts));
    if (k) {
      EXPECT_TRUE(k->Start().ok());
      kinds_.push_back(k);
    }
    return k;
  }
  // Mines the block above the tip with `miner`'s target bits, stamped `ts`.
  std::shared_ptr<qldgpb::InternalBlock> Mine(PoWConsensus& miner, const Wallet& w, int64_t ts,
                                              bool add = true) {
    // Has to run first: it sets the target bits that the header below is packed with and that the
    // search then uses. The kind ignores the two zeros and works from the ledger's tip.
    EXPECT_TRUE(miner.ProcessBeforeMiner(0, 0).ok());
    auto h = Header(w, ledger_->TipHeight() + 1, ledger_->TipId(), ts, miner.target_bits());
    // The agent shares `h`, so the nonce, the id and the signature found by the search end up in
    // the block returned here.
    Status st = miner.CalculateBlock(state::NewBlockAgent(h));
    EXPECT_TRUE(st.ok()) << st.ToString();
    // With `add` false the tip stays put, and a test can mine several rival blocks for the same
    // height.
    if (add) ledger_->Add(*h);
    return h;
  }
  Result<bool> Check(PoWConsensus& k, const qldgpb::InternalBlock& b) {
    qcontext::BaseCtx ctx(nullptr, log_, nullptr);
    // Works on a copy, because the check recomputes the id and stores it in its handle; the
    // caller's block keeps the id it arrived with.
    return k.CheckMinerMatch(ctx, state::NewBlockAgent(std::make_shared<qldgpb::InternalBlock>(b)));
  }

  std::shared_ptr<crypto::base::CryptoClient> crypt_;
  std::shared_ptr<MemLedger> ledger_;
  std::shared_ptr<logs::testing::RecordingLogger> log_ =
      std::make_shared<logs::testing::RecordingLogger>();
  Wallet a_, b_;
  // One hour after the block at height 0, so the ordinary blocks stamped a few milliseconds after
  // it are not ahead of local time.
  std::atomic<int64_t> now_{kT0 + 3600 * int64_t{1000000000}};
  std::vector<std::shared_ptr<PoWConsensus>> kinds_;
};

TEST_F(PowTest, ConfigurationTexts) {
  // The extra key holds a number, not a string, and still does no harm: keys that are not looked
  // up are ignored.
  const char* ok = R"({"defaultTarget":"8","adjustHeightGap":"10","expectedPeriod":"20",)"
                   R"("maxTarget":"30","other":5})";
  auto c = ParseConfig(ok);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->default_target, 8u);
  EXPECT_EQ(c->adjust_height_gap, 10);
  EXPECT_EQ(c->expected_period_ms, 20);
  EXPECT_EQ(c->max_target, 30u);
  EXPECT_FALSE(CompactMode(*c));
  // 256 is the last default read as leading zeros, 257 the first that switches to compact mode.
  EXPECT_EQ(ParseConfig(PowConfig(256, 10, 20, 30))->default_target, 256u);
  EXPECT_FALSE(CompactMode(*ParseConfig(PowConfig(256, 10, 20, 30))));
  EXPECT_TRUE(CompactMode(*ParseConfig(PowConfig(257, 10, 20, 30))));
  auto minus = ParseConfig(
      R"({"defaultTarget":"-1","adjustHeightGap":"10","expectedPeriod":"20","maxTarget":"-2"})");
  ASSERT_TRUE(minus.ok());
  EXPECT_EQ(minus->default_target, 4294967295u) << "the low 32 bits";
  EXPECT_EQ(minus->max_target, 4294967294u);
  EXPECT_TRUE(CompactMode(*minus));
  // Parsing and limits are separate steps: the same text parses without error above and fails only
  // here.
  EXPECT_FALSE(CheckConfig(*minus).ok()) << "0xffffffff does not decode";

  struct Case {
    const char* text;
    const char* key;  // named in the error; null for a decoding failure
  } bad[] = {
      {R"({"adjustHeightGap":"10","expectedPeriod":"20","maxTarget":"30"})", "defaultTarget"},
      {R"({"defaultTarget":"8","expectedPeriod":"20","maxTarget":"30"})", "adjustHeightGap"},
      {R"({"defaultTarget":"8","adjustHeightGap":"10","maxTarget":"30"})", "expectedPeriod"},
      {R"({"defaultTarget":"8","adjustHeightGap":"10","expectedPeriod":"20"})", "maxTarget"},
      {R"({"defaultTarget":8,"adjustHeightGap":"10","expectedPeriod":"20","maxTarget":"30"})",
       "defaultTarget"},  // a number, not a string
      {R"({"defaultTarget":"8","adjustHeightGap":null,"expectedPeriod":"20","maxTarget":"30"})",
       "adjustHeightGap"},
      {R"({"defaultTarget":"8","adjustHeightGap":"1e1","expectedPeriod":"20","maxTarget":"30"})",
       "adjustHeightGap"},
      {R"({"defaultTarget":"8","adjustHeightGap":"10","expectedPeriod":"2147483648",)"
       R"("maxTarget":"30"})",
       "expectedPeriod"},  // beyond int32
      {R"({"defaultTarget":"99999999999999999999","adjustHeightGap":"10","expectedPeriod":"20",)"
       R"("maxTarget":"30"})",
       "defaultTarget"},  // beyond int64
      {R"({"defaultTarget":" 8","adjustHeightGap":"10","expectedPeriod":"20","maxTarget":"30"})",
       "defaultTarget"},
      {R"({"DefaultTarget":"8","adjustHeightGap":"10","expectedPeriod":"20","maxTarget":"30"})",
       "defaultTarget"},  // keys are exact
      {"[]", nullptr},
      {"{", nullptr},
  };
  // Each text must fail twice, in ParseConfig itself and as a null instance from the constructor
  // function.
  for (const auto& b : bad) {
    auto r = ParseConfig(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    if (b.key) {
      // All key failures share one code, so the message is compared as well to see that the right
      // key is blamed.
      EXPECT_TRUE(r.status().Is(kErrConfigKey)) << b.text;
      EXPECT_EQ(r.status().message(),
                std::string("marshal consensus config failed key ") + b.key + " set error");
    }
    EXPECT_EQ(Make(a_, b.text), nullptr) << b.text;
  }
}

TEST_F(PowTest, ConfigurationLimits) {
  // What counts is the product of the period and gap - 1. For 536870911 and a gap of 2, four times
  // the span is 2147483644 and fits int32; one millisecond more makes it 2147483648. For 1000000
  // and a gap of 1000 the span is 999000000, and its fourfold 3996000000 is too large.
  struct Case {
    uint32_t def;
    int32_t gap, period;
    uint32_t max;
    bool ok;
    const char* what;
  } cases[] = {
      {8, 10, 20, 30, true, "leading zeros"},
      {8, 1, 20, 30, false, "gap below 2"},
      {8, 2, 4, 30, true, "expected span 4 ms"},
      {8, 2, 3, 30, false, "expected span 3 ms"},
      {8, 3, 2, 30, true, "span 2 * 2"},
      {8, 10, -20, 30, false, "negative period"},
      {8, 2, 536870911, 30, true, "four times the span fits 32 bits"},
      {8, 2, 536870912, 30, false, "four times the span does not"},
      {8, 1000, 1000000, 30, false, "a product beyond 32 bits"},
      {256, 10, 20, 256, true, "256 leading zeros"},
      {8, 10, 20, 257, false, "leading-zero maximum above 256"},
      {0x1e00ffff, 10, 20, 0x1d00ffff, true, "compact"},
      {0x1e00ffff, 10, 20, 0x1d80ffff, false, "compact maximum negative"},
      {0x1e00ffff, 10, 20, 0x2300ffff, false, "compact maximum overflowing"},
      {0x1e80ffff, 10, 20, 0x1d00ffff, false, "compact default negative"},
      {0xff00ffff, 10, 20, 0x1d00ffff, false, "compact default overflowing"},
      {0x1c00ffff, 10, 20, 0x1d00ffff, false, "compact default harder than the maximum"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseConfig(PowConfig(c.def, c.gap, c.period, c.max));
    // Every row has to parse, so that a refusal is owed to CheckConfig alone.
    ASSERT_TRUE(parsed.ok()) << c.what;
    Status st = CheckConfig(*parsed);
    EXPECT_EQ(st.ok(), c.ok) << c.what << ": " << st.ToString();
    if (!c.ok) {
      EXPECT_TRUE(st.Is(kErrConfigRange)) << c.what;
    }
    // The constructor function must agree with CheckConfig in both directions.
    EXPECT_EQ(Make(a_, PowConfig(c.def, c.gap, c.period, c.max)) != nullptr, c.ok) << c.what;
  }
}

TEST_F(PowTest, ConstructionRefusals) {
  const std::string cfg = PowConfig(8, 10, 20, 30);
  // Without a logger the refusal comes first and silently, which is why this attempt adds no line
  // to the list compared below.
  ConsensusCtx no_log(qcontext::BaseCtx(nullptr, nullptr, nullptr));
  no_log.crypto = crypt_;
  no_log.ledger = ledger_;
  EXPECT_EQ(NewPoWConsensus(no_log, {"pow", cfg, 1, 0}), nullptr);
  ConsensusCtx no_crypto = Ctx(crypt_, a_, ledger_, log_);
  no_crypto.crypto = nullptr;
  EXPECT_EQ(NewPoWConsensus(no_crypto, {"pow", cfg, 1, 0}), nullptr);
  ConsensusCtx no_ledger = Ctx(crypt_, a_, ledger_, log_);
  no_ledger.ledger = nullptr;
  EXPECT_EQ(NewPoWConsensus(no_ledger, {"pow", cfg, 1, 0}), nullptr);
  // The kind's name is compared exactly; a different case is another name.
  EXPECT_EQ(NewPoWConsensus(Ctx(crypt_, a_, ledger_, log_), {"PoW", cfg, 1, 0}), nullptr);
  auto lines = log_->Lines();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"PoW::NewPoWConsensus::CryptoClient in context is nil",
                                      "PoW::NewPoWConsensus::Ledger in context is nil",
                                      "PoW::NewPoWConsensus::consensus name in config is wrong"}));
  // The control: the same configuration with a complete context is accepted, so each refusal above
  // was caused by the one thing changed.
  EXPECT_NE(NewPoWConsensus(Ctx(crypt_, a_, ledger_, log_), {"pow", cfg, 1, 0}), nullptr);
}

TEST_F(PowTest, StatusAndStorage) {
  auto k = Make(a_, PowConfig(8, 10, 20, 30), {}, 7);
  ASSERT_NE(k, nullptr);
  auto st = *k->GetConsensusStatus();
  EXPECT_EQ(st->GetConsensusName(), "pow");
  EXPECT_EQ(st->GetConsensusBeginInfo(), 7);
  EXPECT_EQ(st->GetVersion(), 0);
  // No height above the tip has been seen yet, so the term is still its initial 0, whatever the
  // start height.
  EXPECT_EQ(st->GetCurrentTerm(), 0);
  EXPECT_EQ(st->GetCurrentValidatorsInfo(), R"({"validators":[")" + a_.addr + R"("]})");
  auto turn = k->CompeteMaster(99);
  ASSERT_TRUE(turn.ok());
  EXPECT_TRUE(turn->is_miner && turn->need_sync);
  EXPECT_EQ(MarshalStorage({0}), "{}");
  // A value above the int32 maximum of 2147483647 must be written unsigned.
  EXPECT_EQ(MarshalStorage({4000000000u}), R"({"targetBits":4000000000})");
  auto before = k->ProcessBeforeMiner(1, 2);
  ASSERT_TRUE(before.ok());
  // The ledger holds only height 0, so the retarget is asked for height 1. That lies before this
  // step's start at 7, and the default of 8 comes back.
  EXPECT_EQ(before->storage, R"({"targetBits":8})");
  EXPECT_TRUE(before->truncate_target.empty());
  auto parsed =
      k->ParseConsensusStorage(state::NewBlockAgent(Header(a_, 1, ledger_->TipId(), kT0, 12)));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(std::any_cast<PoWStorage>(*parsed).target_bits, 12u);
  auto negative = Header(a_, 1, ledger_->TipId(), kT0, 0);
  // The block's field is signed while the storage is read as unsigned, so a negative value must be
  // reported as a bad storage and not wrapped to a huge target.
  negative->set_targetbits(-3);
  EXPECT_TRUE(k->ParseConsensusStorage(state::NewBlockAgent(negative)).status().Is(kErrStorage));
  // A confirmed block above the tip raises the term; a lower one does not lower it.
  EXPECT_TRUE(k->ProcessConfirmBlock(state::NewBlockAgent(Header(a_, 5, "", kT0, 0))).ok());
  EXPECT_EQ(st->GetCurrentTerm(), 5);
  EXPECT_TRUE(k->ProcessConfirmBlock(state::NewBlockAgent(Header(a_, 3, "", kT0, 0))).ok());
  EXPECT_EQ(st->GetCurrentTerm(), 5);
}

// Builds heights 1..n on the tip, each stamped `step_ms` after its parent and carrying the
// target bits the kind's retarget gives it.
void Grow(MemLedger& l, PoWConsensus& k, const Wallet& w, int n, std::function<int64_t(int)> ms) {
  // The blocks are stored, not mined, so long chains cost no search. `ms` receives the height
  // being added and returns its distance from the parent, which lets a caller stretch chosen
  // intervals.
  for (int i = 0; i < n; ++i) {
    const int64_t h = l.TipHeight() + 1;
    auto tip = *l.QueryBlockHeader(l.TipId());
    auto bits = k.RefreshDifficulty(l.TipId(), h);
    // A failed assertion in a helper only leaves the helper; the calling test goes on with a
    // shorter chain.
    ASSERT_TRUE(bits.ok());
    l.Add(Stored(w, h, l.TipId(), tip->GetTimestamp() + ms(static_cast<int>(h)) * kMs, *bits));
  }
}

// A storage without the key stands for 0, as in the kind itself.
uint32_t BitsAt(MemLedger& l, int64_t h) {
  auto b = *l.QueryBlockHeaderByHeight(h);
  auto s = json::Parse(*b->GetConsensusStorage());
  const json::Value* t = s->Find("targetBits");
  return t ? static_cast<uint32_t>(*t->AsUint64()) : 0;
}

TEST_F(PowTest, RetargetAlongAChain) {
  // Gap 10, 20 ms: expected 180 ms over nine intervals.
  auto k = Make(a_, PowConfig(8, 10, 20, 30));
  ASSERT_NE(k, nullptr);
  // Blocks 10 ms apart: twice as fast as expected.
  Grow(*ledger_, *k, a_, 19, [](int) { return 10; });
  // The first gap of heights gets the configured default without a look at any ancestor.
  for (int h = 1; h <= 10; ++h) EXPECT_EQ(BitsAt(*ledger_, h), 8u) << h;
  for (int h = 11; h <= 19; ++h) EXPECT_EQ(BitsAt(*ledger_, h), 8u) << "two below: " << h;
  // Height 20: the nine intervals from 9 to 18 took 90 ms: one bit more.
  EXPECT_EQ(*k->RefreshDifficulty(ledger_->TipId(), 20), 9u);
  // Appends height 20 with its new bits, so that 22 has something to inherit that differs from
  // what 21 gets.
  Grow(*ledger_, *k, a_, 1, [](int) { return 10; });
  EXPECT_EQ(BitsAt(*ledger_, 20), 9u);
  // 21 carries the bits of 19 (8), 22 those of 20 (9).
  Grow(*ledger_, *k, a_, 2, [](int) { return 10; });
  EXPECT_EQ(BitsAt(*ledger_, 21), 8u);
  EXPECT_EQ(BitsAt(*ledger_, 22), 9u);
  // A block whose parent or grandparent is unknown gets the default.
  EXPECT_EQ(*k->RefreshDifficulty("no such block", 30), 8u);
}

TEST_F(PowTest, RetargetSpanTable) {
  // Heights 1..19 at 20 ms but the span 9 -> 18 chosen per case: height 20's bits.
  struct Case {
    // Against the expected 180 ms the change stops at a factor of four: 0 and 18 ms give the same
    // 10 bits as 45 ms, and 1800 ms the same 6 bits as 720 ms. Between these, each halving of the
    // time adds one bit and each doubling removes one.
    int64_t span_ms;  // time from block 9 to block 18
    uint32_t bits;
  } cases[] = {{180, 8}, {90, 9}, {360, 7}, {18, 10}, {1800, 6}, {0, 10}, {45, 10}, {720, 6}};
  for (const auto& c : cases) {
    // A ledger of its own per case, since the chains differ from height 10 on.
    auto l = std::make_shared<MemLedger>();
    l->Add(Stored(a_, 0, "", kT0, 0));
    auto k = NewPoWConsensusWith(Ctx(crypt_, a_, l), {"pow", PowConfig(8, 10, 20, 30), 1, 0}, {});
    ASSERT_NE(k, nullptr);
    // Heights 10 to 18 end the nine intervals between blocks 9 and 18. Every span in the table
    // divides by nine, so the sum is exact: 45 ms is 9 * 5 ms. The other intervals stay at 20 ms
    // and do not enter the measurement.
    Grow(*l, *k, a_, 19, [&](int h) { return h >= 10 && h <= 18 ? c.span_ms / 9 : 20; });
    EXPECT_EQ(*k->RefreshDifficulty(l->TipId(), 20), c.bits) << c.span_ms;
  }
}

TEST_F(PowTest, MinesAndIsChecked) {
  auto miner = Make(a_, PowConfig(6, 10, 20, 30));
  // Both instances read the same ledger and configuration, so the peer should arrive at the bits
  // the miner used.
  auto peer = Make(b_, PowConfig(6, 10, 20, 30));
  ASSERT_NE(miner, nullptr);
  ASSERT_NE(peer, nullptr);
  for (int i = 1; i <= 12; ++i) {
    // Kept out of the ledger until the peer has judged it, so that it is checked as a new block
    // above the tip.
    auto b = Mine(*miner, a_, kT0 + i * 20 * kMs, false);
    EXPECT_EQ(b->blockid(), *ledger::MakeBlockID(*b)) << "the id is the block's own";
    EXPECT_TRUE(miner->IsProofed(b->blockid(), 6));
    auto r = Check(*peer, *b);
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    EXPECT_TRUE(*r) << "height " << i;
    ledger_->Add(*b);
  }
  // Target bits 0: the first nonce, -2^31, is taken.
  auto zero = Make(a_, PowConfig(0, 10, 20, 30));
  // CalculateBlock does not consult the ledger, so a height of 99 and an unknown parent do not
  // matter. No turn was begun either: the bits in force are the configured default.
  auto h = Header(a_, 99, "x", kT0, 0);
  ASSERT_TRUE(zero->CalculateBlock(state::NewBlockAgent(h)).ok());
  EXPECT_EQ(h->nonce(), std::numeric_limits<int32_t>::min());
  EXPECT_TRUE(*crypt_->VerifyECDSA(a_.key.pub, h->sign(), h->blockid()));
}

TEST_F(PowTest, ReceivedBlockRefusals) {
  const std::string cfg = PowConfig(4, 10, 20, 30);
  auto miner = Make(a_, cfg);
  auto peer = Make(b_, cfg);
  // Same chain but a default one bit lower, so its blocks carry bits that the peer does not
  // expect.
  auto easier = Make(a_, PowConfig(3, 10, 20, 30));
  // Three blocks put the candidates at height 4, inside the first gap, where the expected bits are
  // the default of 4.
  for (int i = 1; i <= 3; ++i) Mine(*miner, a_, kT0 + i * 20 * kMs);
  const int64_t tip_ts = kT0 + 3 * 20 * kMs;
  // The last stamp still accepted: two periods of 20 ms. One case below sits exactly on it and the
  // next a single nanosecond above, which pins the comparison.
  const int64_t limit = now_.load() + 40 * kMs;  // twice the expected period ahead

  struct Case {
    const char* what;
    // A closure, so each block is mined only when the loop reaches its case.
    std::function<std::shared_ptr<qldgpb::InternalBlock>()> make;
    // `error` expects a status instead of a verdict; with both false the check must answer with a
    // plain false.
    bool valid, error;
    const ErrorCode* code = nullptr;
  } cases[] = {
      {"a block as mined", [&] { return Mine(*miner, a_, tip_ts + kMs, false); }, true, false},
      {"a timestamp equal to the parent's", [&] { return Mine(*miner, a_, tip_ts, false); }, true,
       false},
      {"a timestamp below the parent's", [&] { return Mine(*miner, a_, tip_ts - 1, false); }, false,
       false},
      {"proved but with other target bits than the retarget's",
       [&] {
         auto b = Mine(*easier, a_, tip_ts + kMs, false);
         // Mined until it meets 3 bits but not 4.
         while (miner->IsProofed(b->blockid(), 4)) b = Mine(*easier, a_, b->timestamp() + 1, false);
         return b;
       },
       false, false},
      {"an id that does not meet the claimed bits",
       [&] {
         auto b = Mine(*miner, a_, tip_ts + kMs, false);
         // Changed after mining, when the id was only searched against 4 bits. The proof test
         // comes before the recomputation of the id, so it is what refuses the block.
         b->set_targetbits(200);
         return b;
       },
       false, false},
      {"leading-zero bits above 256 claimed",
       [&] {
         auto b = Mine(*miner, a_, tip_ts + kMs, false);
         b->set_targetbits(300);
         return b;
       },
       false, false},
      {"a recomputed id that differs",
       [&] {
         auto b = Mine(*miner, a_, tip_ts + kMs, false);
         // The received id still meets its bits; only recomputing it from the changed content
         // reveals the difference.
         b->set_timestamp(b->timestamp() + 1);
         return b;
       },
       false, false},
      {"a storage that does not decode",
       [&] {
         auto b = Mine(*miner, a_, tip_ts + kMs, false);
         b->set_targetbits(-4);
         return b;
       },
       false, true, &kErrStorage},
      {"a key that is not the proposer's",
       [&] {
         miner->ProcessBeforeMiner(0, 0).ok();
         // The header names one wallet and carries the key of the other, which also signs. The
         // signature fits the key, so only the comparison of address and key can refuse this
         // block.
         auto h = Header(b_, 4, ledger_->TipId(), tip_ts + kMs, 4);
         h->set_pubkey(a_.pub_json);
         EXPECT_TRUE(miner->CalculateBlock(state::NewBlockAgent(h)).ok());
         return h;
       },
       false, false},
      {"a key that is no key",
       [&] {
         auto h = Header(a_, 4, ledger_->TipId(), tip_ts + kMs, 4);
         // Set before mining, so the proof and the recomputed id are in order and the check gets
         // as far as reading the key.
         h->set_pubkey("{}");
         EXPECT_TRUE(miner->CalculateBlock(state::NewBlockAgent(h)).ok());
         return h;
       },
       false, true},
      {"a tampered signature",
       [&] {
         auto b = Mine(*miner, a_, tip_ts + kMs, false);
         std::string s = b->sign();
         // One flipped bit near the end of the signature; the expected answer is false, not an
         // error.
         s[s.size() - 3] ^= 0x40;
         b->set_sign(s);
         return b;
       },
       false, false},
      {"a signature of another block",
       [&] {
         auto b = Mine(*miner, a_, tip_ts + kMs, false);
         // A genuine signature by the right key, but over another id.
         b->set_sign(*crypt_->SignECDSA(a_.key, std::string(32, '\x07')));
         return b;
       },
       false, false},
      {"an unknown parent: evidence of a fork, with a proof at the local difficulty",
       [&] {
         // No block has this parent hash, so the retarget cannot be checked and the local
         // difficulty decides instead.
         auto h = Header(a_, 4, std::string(32, '\x01'), tip_ts + kMs, 4);
         EXPECT_TRUE(miner->CalculateBlock(state::NewBlockAgent(h)).ok());
         return h;
       },
       true, false},
      {"an unknown parent and a tampered signature",
       [&] {
         auto h = Header(a_, 4, std::string(32, '\x01'), tip_ts + kMs, 4);
         EXPECT_TRUE(miner->CalculateBlock(state::NewBlockAgent(h)).ok());
         h->set_sign(*crypt_->SignECDSA(a_.key, std::string(32, '\x07')));
         return h;
       },
       false, false},
      {"stamped just within twice the period ahead", [&] { return Mine(*miner, a_, limit, false); },
       true, false},
      {"stamped beyond twice the period ahead", [&] { return Mine(*miner, a_, limit + 1, false); },
       false, true, &kErrFutureBlock},
  };
  for (const auto& c : cases) {
    auto b = c.make();
    auto r = Check(*peer, *b);
    EXPECT_EQ(!r.ok(), c.error) << c.what << ": " << r.status().ToString();
    if (c.code) {
      EXPECT_TRUE(r.status().Is(*c.code)) << c.what << ": " << r.status().ToString();
    }
    // Compared as one value, so an error status counts as not valid and both expectations are
    // tested for each case.
    EXPECT_EQ(r.ok() && *r, c.valid) << c.what;
  }
  // A node whose own difficulty is far higher takes a cheap block on an unknown parent for
  // nothing.
  auto hard = Make(b_, PowConfig(24, 10, 20, 30));
  auto cheap = Header(a_, 4, std::string(32, '\x01'), tip_ts + kMs, 4);
  ASSERT_TRUE(miner->CalculateBlock(state::NewBlockAgent(cheap)).ok());
  // Guards the expectation below: a block searched at 4 bits could meet 20 by luck, about once in
  // 65536 runs.
  ASSERT_FALSE(hard->IsProofed(cheap->blockid(), 20));
  EXPECT_FALSE(*Check(*hard, *cheap));
  // Every refusal logged a warning naming the proposer.
  for (const auto& line : log_->Records()) {
    if (line.level == logs::Lvl::kWarn) {
      EXPECT_FALSE(line.ValueOf("miner").empty()) << line.msg;
    }
  }
  // The block from the future is taken once the local clock has come close enough.
  auto future = Mine(*miner, a_, limit + 10 * kMs, false);
  EXPECT_TRUE(Check(*peer, *future).status().Is(kErrFutureBlock));
  // Moves the clock by just the amount the stamp was beyond the limit, so the block now sits
  // exactly on it.
  now_ += 10 * kMs;
  EXPECT_TRUE(*Check(*peer, *future));
}

TEST_F(PowTest, SearchEndsWhenSuperseded) {
  const std::string cfg = PowConfig(4, 10, 20, 30);
  auto k = Make(a_, cfg);
  // Mines the rival blocks, since a ProcessBeforeMiner on `k` itself would end the search under
  // test.
  auto other = Make(b_, cfg);
  Mine(*other, b_, kT0 + 20 * kMs);
  const int64_t next = ledger_->TipHeight() + 1;

  auto endless = std::make_shared<Endless>(next);
  Status outcome;
  std::atomic<bool> ended{false};
  // CalculateBlock returns only when the search ends, so it needs a thread of its own.
  std::thread t([&] {
    outcome = k->CalculateBlock(endless);
    ended = true;
  });
  while (endless->tries.load() == 0) std::this_thread::sleep_for(1ms);

  // A valid block at the height being mined: the search goes on.
  auto same = Mine(*other, b_, kT0 + 40 * kMs, false);
  // The check passes the height being mined to Supersede, which ends only searches below it.
  ASSERT_TRUE(*Check(*k, *same));
  // A thousand further tries show that the search survived; looking at `ended` straight away could
  // merely be too early.
  const int64_t before = endless->tries.load();
  while (endless->tries.load() < before + 1000) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(ended.load());

  // A valid block above it (its parent known on a branch) ends the search.
  ledger_->Add(*same);  // extends the trunk: the next block is above the tip again
  // One above the height being mined. With its parent now in the ledger it gets the full check,
  // which is the path that supersedes.
  auto higher = Header(b_, next + 1, same->blockid(), kT0 + 60 * kMs, 4);
  ASSERT_TRUE(other->CalculateBlock(state::NewBlockAgent(higher)).ok());
  ASSERT_TRUE(*Check(*k, *higher));
  // `outcome` is a plain variable written by the thread; the join makes reading it afterwards
  // sound.
  t.join();
  EXPECT_TRUE(outcome.Is(kOODMineErr)) << outcome.ToString();
  EXPECT_EQ(outcome.message(), "mining height is out of date");
  // The term follows the checked block although it was not added to the ledger.
  EXPECT_EQ((*k->GetConsensusStatus())->GetCurrentTerm(), next + 1);
  // The loop still mines.
  EXPECT_TRUE(k->CalculateBlock(state::NewBlockAgent(Header(a_, 99, "", kT0, 4))).ok());
}

TEST_F(PowTest, NewerTaskAndStop) {
  // A first thread started and joined: ThreadSanitizer starts its own helper thread then.
  std::thread([] {}).join();
  // The baseline is taken before an instance exists, so the count at the end also covers the
  // search worker.
  const int threads = ThreadCount();
  auto k = Make(a_, PowConfig(4, 10, 20, 30));
  auto first = std::make_shared<Endless>(5);
  auto second = std::make_shared<Endless>(5);
  Status r1, r2;
  std::thread t1([&] { r1 = k->CalculateBlock(first); });
  while (first->tries.load() == 0) std::this_thread::sleep_for(1ms);
  // Both blocks have the same height: unlike a received block, a new task replaces the current one
  // whatever its height.
  std::thread t2([&] { r2 = k->CalculateBlock(second); });
  // Returns while the second search is still endless, which shows that the first ended because it
  // was replaced.
  t1.join();
  EXPECT_TRUE(r1.Is(kOODMineErr)) << "a newer task ends the older search";
  while (second->tries.load() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(k->Stop().ok());
  t2.join();
  EXPECT_TRUE(r2.Is(kOODMineErr)) << "Stop ends the search";
  // A joined thread may stay listed a moment longer.
  for (int i = 0; i < 1000 && ThreadCount() > threads; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_LE(ThreadCount(), threads) << "no search thread is left";
  // A stopped loop answers at once; a started one mines again.
  EXPECT_TRUE(k->CalculateBlock(first).Is(kErrMiningStopped));
  // Built directly, as Make would start it. Before the first Start the answer is the same as after
  // a Stop.
  auto never_started =
      NewPoWConsensusWith(Ctx(crypt_, a_, ledger_), {"pow", PowConfig(4, 10, 20, 30), 1, 0}, {});
  EXPECT_TRUE(never_started->CalculateBlock(first).Is(kErrMiningStopped));
  // Stop gave the worker away, so this Start has to create another one.
  ASSERT_TRUE(k->Start().ok());
  EXPECT_TRUE(k->CalculateBlock(state::NewBlockAgent(Header(a_, 5, "", kT0, 4))).ok());
}

TEST_F(PowTest, NewTurnEndsAGivenUpSearch) {
  // The miner gave up waiting (a block at that height arrived) and begins its next turn.
  auto k = Make(a_, PowConfig(4, 10, 20, 30));
  // Height 1 equals the height the next turn prepares for, so only the unconditional end of an old
  // search lets the thread finish.
  auto stale = std::make_shared<Endless>(1);
  Status outcome;
  std::thread t([&] { outcome = k->CalculateBlock(stale); });
  while (stale->tries.load() == 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(k->ProcessBeforeMiner(2, 0).ok());
  t.join();
  EXPECT_TRUE(outcome.Is(kOODMineErr)) << outcome.ToString();
}

TEST_F(PowTest, StreamSearchStopsAndGivesUp) {
  // 256 leading zeros: no id of the search meets it.
  Options few;
  // A small limit makes giving up quick; the default would try 2^32 nonces first.
  few.max_tries = 2000;
  auto limited = Make(a_, PowConfig(256, 10, 20, 256), few);
  // Wrapped in a BlockAgent below, so this test covers the search over encoded bytes, which
  // Endless does not reach.
  auto h = Header(a_, 5, "", kT0, 256);
  Status st = limited->CalculateBlock(state::NewBlockAgent(h));
  EXPECT_TRUE(st.Is(kTryTooMuchMineErr)) << st.ToString();
  EXPECT_EQ(st.message(), "mining max tries threshold");

  auto k = Make(a_, PowConfig(256, 10, 20, 256));
  Status outcome;
  std::thread t([&] { outcome = k->CalculateBlock(state::NewBlockAgent(h)); });
  // The stream search offers no counter to poll. The pause lets the thread hand in its task;
  // coming after Stop, the call would answer kErrMiningStopped instead.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(k->Stop().ok());
  t.join();
  EXPECT_TRUE(outcome.Is(kOODMineErr)) << outcome.ToString();
}

TEST_F(PowTest, StreamTriesMatchTheBlockId) {
  // The nonce bytes rewritten in the stream give the id MakeBlockID gives the block.
  auto h = Header(a_, 5, std::string(32, '\x03'), kT0, 9);
  // Encoded once, as the search does; the loop then changes only the nonce bytes in it.
  std::string stream = *ledger::EncodeBlockIDStream(*h);
  // Both ends of the int32 range and the values around the change of sign, where a wrong byte
  // order or sign extension would show.
  for (int32_t nonce : {std::numeric_limits<int32_t>::min(), -1, 0, 77, 0x7fffffff}) {
    h->set_nonce(nonce);
    const auto u = static_cast<uint32_t>(nonce);
    for (int i = 0; i < 4; ++i) {
      // Low byte first, the order the search writes: 77 becomes 4d 00 00 00, and -1 becomes four
      // bytes of ff.
      stream[ledger::kBlockIDStreamNonceOffset + i] = static_cast<char>(u >> (8 * i));
    }
    unsigned char id[32];
    ledger::BlockIDOfStream(stream, id);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 32), *ledger::MakeBlockID(*h)) << nonce;
  }
}

TEST_F(PowTest, FailedRetargetFailsTheTurnOnly) {
  auto l = std::make_shared<MemLedger>();
  l->Add(Stored(a_, 0, "", kT0, 0));
  // With the tip at 5 the constructor function already runs a retarget, for height 6; that lies in
  // the first gap and succeeds. The bad block is added only after the instance exists.
  for (int i = 1; i <= 5; ++i) l->Add(Stored(a_, i, l->TipId(), kT0 + i * kMs, 4));
  auto k = NewPoWConsensusWith(Ctx(crypt_, a_, l), {"pow", PowConfig(4, 10, 20, 30), 1, 0}, {});
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Start().ok());
  // Block 10, base of the retarget for height 12, holds target bits that do not decode.
  for (int i = 6; i <= 11; ++i) {
    auto b = Stored(a_, i, l->TipId(), kT0 + i * kMs, 4);
    if (i == 10) {
      b.set_targetbits(-1);
      // The changed bits change the id, and block 11 links to its parent by id, so it must be made
      // again.
      b.set_blockid(*ledger::MakeBlockID(b));
    }
    l->Add(b);
  }
  // The tip is 11, so the retarget reads block 10, the parent's parent, and finds the storage it
  // cannot decode.
  auto before = k->ProcessBeforeMiner(12, 0);
  EXPECT_TRUE(before.status().Is(kErrStorage)) << before.status().ToString();
  EXPECT_EQ(k->target_bits(), 4u) << "nothing is packed with 0 bits";
  EXPECT_TRUE(k->CalculateBlock(state::NewBlockAgent(Header(a_, 12, "", kT0, 4))).ok())
      << "the mining loop still runs";
  (void)k->Stop();
  // At a restart the same retarget refuses the instance.
  EXPECT_EQ(NewPoWConsensusWith(Ctx(crypt_, a_, l), {"pow", PowConfig(4, 10, 20, 30), 1, 0}, {}),
            nullptr);
}

TEST_F(PowTest, LaterStepCountsFromItsStart) {
  // Blocks of an earlier step carry target bits 0; a step starting at 31 gives its first
  // gap of heights the default, as the genesis step does.
  for (int i = 1; i <= 30; ++i) ledger_->Add(Stored(a_, i, ledger_->TipId(), kT0 + i * kMs, 0));
  auto k = NewPoWConsensusWith(Ctx(crypt_, a_, ledger_),
                               {"pow", PowConfig(0x1e00ffff, 10, 20, 0x1d00ffff), 31, 1}, {});
  ASSERT_NE(k, nullptr);
  // Without the count from the step's start, height 31 would inherit the 0 bits of block 29.
  EXPECT_EQ(*k->RefreshDifficulty(ledger_->TipId(), 31), 0x1e00ffffu);
  Grow(*ledger_, *k, a_, 10, [](int) { return 20; });
  // Height 40 is a multiple of the gap, yet it is the tenth of this step and still gets the
  // default instead of an adjustment.
  EXPECT_EQ(BitsAt(*ledger_, 40), 0x1e00ffffu);
  EXPECT_EQ(*k->RefreshDifficulty(ledger_->TipId(), 41), 0x1e00ffffu) << "bits of 39";
}

}  // namespace
}  // namespace qchain::consensus::pow
