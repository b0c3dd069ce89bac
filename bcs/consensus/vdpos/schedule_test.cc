#include "bcs/consensus/vdpos/schedule.h"

#include <gtest/gtest.h>

#include <random>

#include "bcs/consensus/vdpos/records.h"
#include "kernel/consensus/base/common/common.h"
#include "kernel/consensus/testing.h"
#include "lib/crypto/hash/hash.h"
#include "lib/logs/testing.h"
#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::consensus::vdpos {
namespace {

using consensus::testing::TrunkLedger;

constexpr int64_t kMs = 1000000;  // ns per ms

std::string Config(int64_t period, int64_t alt, int64_t term, int64_t block_num,
                   int64_t proposer_num, int64_t start_ms, const std::vector<std::string>& init,
                   const std::string& extra = "") {
  std::string list;
  for (const auto& a : init) list += (list.empty() ? "\"" : ",\"") + a + "\"";
  return R"({"period":")" + std::to_string(period) + R"(","alternate_interval":")" +
         std::to_string(alt) + R"(","term_interval":")" + std::to_string(term) +
         R"(","block_num":")" + std::to_string(block_num) + R"(","proposer_num":")" +
         std::to_string(proposer_num) + R"(","timestamp":")" + std::to_string(start_ms * kMs) +
         R"(","vote_unit_price":"1","init_proposer":{"1":[)" + list + "]}" + extra + "}";
}

VdposClock FixedClock(int64_t* now_ns) {
  VdposClock c;
  c.now_ns = [now_ns] { return *now_ns; };
  c.sleep_ms = [now_ns](int64_t ms, const std::stop_token&) { *now_ns += ms * kMs; };
  return c;
}

std::shared_ptr<VdposSchedule> Make(const std::string& config, std::shared_ptr<TrunkLedger> ledger,
                                    int64_t start, int64_t* now_ns,
                                    std::shared_ptr<logs::Logger> log = nullptr) {
  auto cfg = BuildConfigs(config);
  EXPECT_TRUE(cfg.ok()) << cfg.status().message();
  if (!cfg.ok()) return nullptr;
  auto s = VdposSchedule::New(*cfg, log, std::move(ledger), start, FixedClock(now_ns));
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? *s : nullptr;
}

TEST(BuildConfigs, TextsOfEachRefusal) {
  const std::string good = Config(3, 6, 9, 4, 2, 1000, {"a", "b"});
  ASSERT_TRUE(BuildConfigs(good).ok()) << BuildConfigs(good).status().message();
  auto with = [&](const std::string& key, const std::string& value) {
    // Replaces (or adds) one member of the good configuration.
    std::string text = good;
    const std::string k = "\"" + key + "\":";
    size_t at = text.find(k);
    if (at == std::string::npos) return text.substr(0, text.size() - 1) + "," + k + value + "}";
    size_t end = at + k.size();
    int depth = 0;
    for (; end < text.size(); ++end) {
      char c = text[end];
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
    }
    return text.substr(0, at + k.size()) + value + text.substr(end);
  };
  auto without = [&](const std::string& key) {
    std::string t = with(key, "0");
    const std::string k = ",\"" + key + "\":0";
    size_t at = t.find(k);
    if (at != std::string::npos) return t.erase(at, k.size());
    const std::string k2 = "\"" + key + "\":0,";
    at = t.find(k2);
    return t.erase(at, k2.size());
  };
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {with("period", "\"+3\""), nullptr},
      {with("version", "\"-2\""), nullptr},
      {with("bft_config", "{}"), nullptr},
      {with("bft_config", "null"), nullptr},
      {with("init_proposer", R"({"1":["a","b","c"],"2":["x"]})"), nullptr},
      {with("alternate_interval", "\"0\""), nullptr},
      {without("version"), nullptr},
      {without("period"), "marshal consensus config failed key period unset"},
      {without("timestamp"), "marshal consensus config failed key timestamp unset"},
      {with("period", "\"3.0\""), "marshal consensus config failed key period set error"},
      {with("period", "\"\""), "marshal consensus config failed key period set error"},
      {with("period", "\"0x3\""), "marshal consensus config failed key period set error"},
      {with("period", "\" 3\""), "marshal consensus config failed key period set error"},
      {with("period", "\"+-3\""), "marshal consensus config failed key period set error"},
      // Numbers travel as strings; a bare JSON number is refused.
      {with("period", "3"), "marshal consensus config failed key period set error"},
      {with("block_num", "null"), "marshal consensus config failed key block_num set error"},
      {with("version", "2"), "marshal consensus config failed key version set error"},
      {with("vote_unit_price", "\"1.5\""), "vote_unit_price set error"},
      {with("vote_unit_price", "10"), "vote_unit_price set error"},
      {without("vote_unit_price"), "vote_unit_price set error"},
      {with("bft_config", "[]"), "unmarshal to temp struct failed.err:"},
      {with("bft_config", R"({"x":1})"), "unmarshal to temp struct failed.err:"},
      {with("init_proposer", R"({"1":"a"})"), "unmarshal to temp struct failed.err:"},
      {with("init_proposer", "null"), "init_proposer is required"},
      {without("init_proposer"), "init_proposer is required"},
      {with("init_proposer", "{}"), "init_proposer[\"1\"] is required"},
      {with("init_proposer", R"({"1":[]})"), "init_proposer[\"1\"] is required"},
      // The arithmetic's own bounds.
      {with("period", "\"0\""), "marshal consensus config failed key period set error: must"},
      {with("period", "\"-3\""), "marshal consensus config failed key period set error: must"},
      {with("block_num", "\"0\""), "marshal consensus config failed key block_num set error"},
      {with("proposer_num", "\"0\""), "marshal consensus config failed key proposer_num set"},
      {with("term_interval", "\"-1\""), "marshal consensus config failed key term_interval set"},
      {with("alternate_interval", "\"-1\""),
       "marshal consensus config failed key alternate_interval set"},
      {with("period", "\"4611686018427387904\""), "the term length overflows"},
      {Config(3, 0, 0, 1, 1, 0, {"a"}), "the term length is 0"},
      {Config(3, 0, 5, 1, 1, 0, {"a"}), "the slot length is 0"},
      {with("proposer_num", "\"3\""), "fewer addresses than proposer_num"},
      {"[1]", "json: cannot unmarshal"},
      {"{", "json: invalid syntax"},
  };
  for (const Case& c : cases) {
    auto r = BuildConfigs(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.status().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.status().message().find(c.error), std::string::npos)
          << c.text << ": " << r.status().message();
    }
  }
  auto c = *BuildConfigs(with("vote_unit_price", "\"123456789012345678901234567890\""));
  EXPECT_EQ(c.vote_unit_price.ToDecimal(), "123456789012345678901234567890");
  EXPECT_EQ(c.period, 3);
  EXPECT_EQ(c.init_timestamp, 1000 * kMs);
  EXPECT_FALSE(c.enable_bft);
  EXPECT_TRUE(BuildConfigs(with("bft_config", R"({"a":false})"))->enable_bft);
  EXPECT_EQ(BuildConfigs(with("init_proposer", R"({"1":["a","b","c"]})"))->init_proposer.size(),
            3u);
}

// The example of the schedule: period 3, alternate 6, term 9, 4 blocks, 2 proposers.
TEST(MinerScheduling, ExampleTable) {
  int64_t now = 0;
  auto s = Make(Config(3, 6, 9, 4, 2, 5000, {"a", "b"}), std::make_shared<TrunkLedger>(0), 1, &now);
  ASSERT_NE(s, nullptr);
  struct Row {
    int64_t from, to;
    SchedulePos want;
  };
  const Row rows[] = {
      {0, 6, {1, 0, -1}},  {7, 8, {1, 0, 0}},    {9, 11, {1, 0, 1}},  {12, 14, {1, 0, 2}},
      {15, 17, {1, 0, 3}}, {18, 21, {1, 1, -1}}, {22, 23, {1, 1, 0}}, {24, 26, {1, 1, 1}},
      {30, 32, {1, 1, 3}}, {33, 39, {2, 0, -1}}, {40, 41, {2, 0, 0}},
  };
  for (const Row& r : rows) {
    for (int64_t off = r.from; off <= r.to; ++off) {
      EXPECT_EQ(s->minerScheduling((5000 + off) * kMs), r.want) << off;
    }
  }
  // Before the start: term 0, position 0, block position 0; within the ms of the start too.
  EXPECT_EQ(s->minerScheduling(5000 * kMs - 1), (SchedulePos{0, 0, 0}));
  EXPECT_EQ(s->minerScheduling(5000 * kMs + kMs - 1), (SchedulePos{1, 0, -1}));
  EXPECT_EQ(s->minerScheduling(INT64_MIN), (SchedulePos{0, 0, 0}));
  EXPECT_EQ(s->minerScheduling(INT64_MAX).block_pos < 4, true);
}

// Every millisecond of three terms against a Python brute force of the closed form: term k + 1
// is [i + kT, i + (k+1)T); position p's first window ends at F = i + kT + term_interval + pS;
// block 0 is (F − period, F), block b ≥ 1 is [F + (b−1)·period, F + b·period); a gap belongs
// to the position of the next window.
TEST(MinerScheduling, MatchesPythonAtEveryMillisecond) {
  struct Cfg {
    int64_t period, alt, term, block_num, proposer_num;
  };
  const Cfg cfgs[] = {
      {3, 6, 9, 4, 2},           // the example
      {1000, 3000, 5000, 3, 3},  // realistic durations
      {7, 9, 2, 3, 4},           // a term interval shorter than the alternate interval
      {2, 5, 7, 1, 3},           // one block per slot
      {5, 5, 0, 2, 5},           // no pause between terms
  };
  // (With an alternate interval below the period two positions' windows overlap and the
  // closed form names two windows for one instant; the schedule gives it to the earlier.)
  const int64_t start_ms = 1700000000123;
  for (const Cfg& c : cfgs) {
    SCOPED_TRACE(c.period * 1000 + c.alt);
    int64_t now = 0;
    auto s = Make(Config(c.period, c.alt, c.term, c.block_num, c.proposer_num, start_ms,
                         std::vector<std::string>(static_cast<size_t>(c.proposer_num), "x")),
                  std::make_shared<TrunkLedger>(0), 1, &now);
    ASSERT_NE(s, nullptr);
    const int64_t T =
        c.term + c.proposer_num * (c.block_num - 1) * c.period + (c.proposer_num - 1) * c.alt;
    std::string text;
    for (int64_t off = -3; off < 3 * T; ++off) {
      const SchedulePos p = s->minerScheduling((start_ms + off) * kMs);
      text += std::to_string(p.term) + "," + std::to_string(p.pos) + "," +
              std::to_string(p.block_pos) + "\n";
    }
    const std::string py = std::string(qchain::testing::kPython) + " -c \"import hashlib\n" +
                           "P,A,I,B,N,i=" + std::to_string(c.period) + "," + std::to_string(c.alt) +
                           "," + std::to_string(c.term) + "," + std::to_string(c.block_num) + "," +
                           std::to_string(c.proposer_num) + "," + std::to_string(start_ms) +
                           "\nS=A+(B-1)*P;T=I+N*(B-1)*P+(N-1)*A;out=[]\n"
                           "for m in range(i-3,i+3*T):\n"
                           "  if m<i:\n"
                           "    out.append('0,0,0');continue\n"
                           "  k=(m-i)//T;lo=i+k*T;r=None\n"
                           "  for p in range(N):\n"
                           "    F=lo+I+p*S\n"
                           "    if F-P<m<F: r=(p,0)\n"
                           "    for b in range(1,B):\n"
                           "      if F+(b-1)*P<=m<F+b*P: r=(p,b)\n"
                           "  if r is None:\n"
                           "    r=(min(p for p in range(N) if m<=lo+I+p*S-P),-1)\n"
                           "  out.append('%d,%d,%d'%(k+1,r[0],r[1]))\n"
                           "print(hashlib.sha256(('\\n'.join(out)+'\\n').encode()).hexdigest())\"";
    int rc = 0;
    std::string want = qchain::testing::Run(py, &rc);
    ASSERT_EQ(rc, 0) << want;
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(utils::HexEncode(hash::UsingSha256(text)), want);
    // Each window ends at the first millisecond that another position or block position holds.
    std::vector<SchedulePos> at;
    for (int64_t off = 0; off <= 3 * T + c.period; ++off) {
      at.push_back(s->minerScheduling((start_ms + off) * kMs));
    }
    int64_t change = 0;
    for (int64_t off = 3 * T + c.period - 1; off >= 0; --off) {
      const size_t k = static_cast<size_t>(off);
      if (at[k + 1] != at[k]) change = off + 1;
      if (off >= 3 * T) continue;  // its window may end past the instants computed
      const int64_t end = at[k].block_pos < 0 ? start_ms + off : start_ms + change;
      ASSERT_EQ(s->WindowEndMs((start_ms + off) * kMs + 999999), end) << off;
    }
  }
}

TEST(MinerScheduling, TimeToTheNextSlot) {
  int64_t now = 0;
  auto ledger = std::make_shared<TrunkLedger>(5);
  auto s = Make(Config(3, 6, 9, 4, 2, 5000, {"a", "b"}), ledger, 1, &now);
  ASSERT_NE(s, nullptr);
  struct Row {
    int64_t offset, want_ms;
  };
  // Last block of position 1 (the term's last slot), last of position 0, inside a slot.
  const Row rows[] = {{31, 9}, {16, 6}, {10, 3}};
  for (const Row& r : rows) {
    now = (5000 + r.offset) * kMs;
    EXPECT_EQ(s->calAddTime(6, 5), r.want_ms * kMs) << r.offset;
    EXPECT_EQ(s->calAddTime(5, 5), 0);
  }
}

// The keys and bucket of a step, with and without chained BFT.
TEST(Schedule, KeysFollowNameAndVersion) {
  int64_t now = 0;
  auto ledger = std::make_shared<TrunkLedger>(0);
  auto v = Make(Config(3, 6, 9, 4, 2, 0, {"a", "b"}), ledger, 1, &now);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->NominateKey(), "vdpos_0_nominate");
  EXPECT_EQ(v->VoteKey("addr"), "vdpos_0_vote_addr");
  EXPECT_EQ(v->bind_contract_bucket(), "$vdpos");
  auto q = Make(Config(3, 6, 9, 4, 2, 0, {"a", "b"}, R"(,"bft_config":{},"version":"2")"), ledger,
                1, &now);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->consensus_name(), "qpos");
  EXPECT_EQ(q->bind_contract_bucket(), "$qpos");
  EXPECT_EQ(q->NominateKey(), "qpos_2_nominate");
  EXPECT_EQ(q->RevokeKey(), "qpos_2_revoke");
  EXPECT_EQ(q->VoteKey("c"), "qpos_2_vote_c");
}

class TopK : public ::testing::Test {
 protected:
  TopK() : ledger_(std::make_shared<TrunkLedger>(20)) {}
  void Nominate(int64_t h, const std::vector<std::string>& who) {
    NominateValue n;
    for (const auto& c : who) n[c] = {{"nominator", 1}};
    ledger_->EditAt(h, "$vdpos", "vdpos_0_nominate", EncodeNominateValue(n));
  }
  void Votes(int64_t h, const std::string& c, const VoteValue& v) {
    ledger_->EditAt(h, "$vdpos", "vdpos_0_vote_" + c, EncodeVoteValue(v));
  }
  std::shared_ptr<TrunkLedger> ledger_;
  int64_t now_ = 0;
};

TEST_F(TopK, SelectionTable) {
  auto s = Make(Config(3, 6, 9, 4, 2, 0, {"i1", "i2"}), ledger_, 1, &now_);
  ASSERT_NE(s, nullptr);
  const std::vector<std::string> init = {"i1", "i2"};
  // Below start + 3: the initial proposers whatever the votes.
  Nominate(1, {"x", "y"});
  Votes(1, "x", {{"v", 5}});
  Votes(1, "y", {{"v", 7}});
  EXPECT_EQ(*s->calTopKNominator(3), init);
  EXPECT_EQ(*s->calTopKNominator(4), (std::vector<std::string>{"y", "x"}));
  // No nomination record in the snapshot (height 1 edits are seen from snapshot 1 on).
  auto fresh = std::make_shared<TrunkLedger>(20);
  auto s2 = Make(Config(3, 6, 9, 4, 2, 0, {"i1", "i2"}), fresh, 1, &now_);
  EXPECT_EQ(*s2->calTopKNominator(10), init);
  // A candidate without votes, or whose votes sum to 0 or less, is not counted.
  Nominate(5, {"x", "y", "z"});
  Votes(5, "y", {{"v", 0}});
  EXPECT_EQ(*s->calTopKNominator(8), init);
  Votes(6, "z", {{"v", 3}, {"w", -3}});
  EXPECT_EQ(*s->calTopKNominator(9), init);
  // Ties: the greater address first, whatever order the candidates are visited in.
  Votes(7, "z", {{"v", 5}});
  Votes(7, "y", {{"v", 2}, {"w", 3}});
  EXPECT_EQ(*s->calTopKNominator(10), (std::vector<std::string>{"z", "y"}));
  Votes(8, "x", {{"v", 9}});
  EXPECT_EQ(*s->calTopKNominator(11), (std::vector<std::string>{"x", "z"}));
  // A broken record is an error, not the initial proposers.
  ledger_->EditAt(12, "$vdpos", "vdpos_0_vote_x", "{\"v\":\"9\"}");
  EXPECT_FALSE(s->calTopKNominator(15).ok());
  // Sums that leave 64 bits are refused.
  Votes(13, "x", {{"v", INT64_MAX}, {"w", 1}});
  EXPECT_TRUE(s->calTopKNominator(16).status().Is(kErrVoteRange));
  // A snapshot below height 1 (start height 0).
  auto s0 = Make(Config(3, 6, 9, 4, 2, 0, {"i1", "i2"}), fresh, 0, &now_);
  EXPECT_TRUE(s0->calTopKNominator(3).status().Is(kErrHeightTooLow));
}

// An election is found again by the id of the block whose state it read, and only by it: the
// same snapshot block is read once, and an edit at or below it (a new id) is read afresh.
TEST_F(TopK, AnElectionIsReadOncePerSnapshotBlock) {
  auto s = Make(Config(3, 6, 9, 4, 2, 0, {"i1", "i2"}), ledger_, 1, &now_);
  ASSERT_NE(s, nullptr);
  const std::vector<std::string> yx = {"y", "x"}, xy = {"x", "y"};
  Nominate(1, {"x", "y"});
  Votes(1, "x", {{"v", 5}});
  Votes(1, "y", {{"v", 7}});
  EXPECT_EQ(*s->calTopKNominator(10), yx);
  const int64_t reads = ledger_->snapshots();
  EXPECT_EQ(*s->calTopKNominator(10), yx);
  EXPECT_EQ(ledger_->snapshots(), reads);
  // Votes change in the snapshot block itself.
  Votes(7, "x", {{"v", 9}});
  EXPECT_EQ(*s->calTopKNominator(10), xy);
  EXPECT_EQ(ledger_->snapshots(), reads + 1);
  // Above it: the same block, the same election.
  Votes(8, "y", {{"v", 20}});
  EXPECT_EQ(*s->calTopKNominator(10), xy);
  EXPECT_EQ(ledger_->snapshots(), reads + 1);
  EXPECT_EQ(*s->calTopKNominator(11), yx);
  // Below it, and a broken record is an error each time, never kept.
  ledger_->EditAt(2, "$vdpos", "vdpos_0_vote_y", "{\"v\":\"9\"}");
  EXPECT_FALSE(s->calTopKNominator(10).ok());
  EXPECT_FALSE(s->calTopKNominator(10).ok());
  Votes(3, "y", {{"v", 7}});
  EXPECT_EQ(*s->calTopKNominator(10), xy);
  // What a schedule that never read the ledger before finds.
  auto again = Make(Config(3, 6, 9, 4, 2, 0, {"i1", "i2"}), ledger_, 1, &now_);
  for (int64_t h = 4; h <= 20; ++h) {
    auto want = again->calTopKNominator(h);
    auto got = s->calTopKNominator(h);
    ASSERT_EQ(want.ok(), got.ok()) << h;
    if (want.ok()) {
      EXPECT_EQ(*got, *want) << h;
    }
  }
}

TEST(TermBallots, OrderIsByBallotsThenGreaterAddress) {
  std::vector<TermBallots> l = {{"a", 5}, {"c", 5}, {"b", 9}, {"\xff", 5}, {"d", 1}};
  SortTermBallots(&l);
  std::vector<std::string> got;
  for (const auto& t : l) got.push_back(t.address);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "\xff", "c", "a", "d"}));
}

// A ledger of several terms with blocks in some of the windows, and votes that change at
// every height: the proposers of each block's term are those elected by the snapshot three
// below the last block of the previous term.
TEST(CalHisValidators, FindsTheLastBlockOfThePreviousTerm) {
  const int64_t start_ms = 1000000;
  const std::vector<std::string> cands = {"c0", "c1", "c2", "c3", "c4"};
  auto ledger = std::make_shared<TrunkLedger>(0);
  int64_t now = (start_ms - 100) * kMs;
  std::string cfg = Config(3, 6, 9, 4, 2, start_ms, {"i1", "i2"});
  auto s = Make(cfg, ledger, 1, &now);
  ASSERT_NE(s, nullptr);
  std::mt19937_64 rng(7);
  std::vector<int64_t> term_of = {0};
  // Blocks at the first ms of windows, skipping about one window in five.
  int64_t last_window = -1;
  for (int64_t m = start_ms; m < start_ms + 8 * 33; ++m) {
    SchedulePos p = s->minerScheduling(m * kMs);
    if (p.block_pos < 0) continue;
    const int64_t window = p.term * 1000 + p.pos * 10 + p.block_pos;
    if (window == last_window) continue;
    last_window = window;
    if (rng() % 5 == 0) continue;
    common::ConsensusStorage st;
    st.cur_term = p.term;
    st.cur_block_num = p.block_pos;
    auto b = ledger->Append("p", m * kMs, common::MarshalConsensusStorage(st));
    term_of.push_back(p.term);
    NominateValue n;
    for (const auto& c : cands) n[c] = {{"n", 1}};
    ledger->EditAt(b->height, "$vdpos", "vdpos_0_nominate", EncodeNominateValue(n));
    for (const auto& c : cands) {
      ledger->EditAt(b->height, "$vdpos", "vdpos_0_vote_" + c,
                     EncodeVoteValue({{"v", static_cast<int64_t>(rng() % 1000) + 1}}));
    }
  }
  const int64_t tip = static_cast<int64_t>(term_of.size()) - 1;
  ASSERT_GT(tip, 30);
  for (int64_t h = 1; h <= tip; ++h) {
    SCOPED_TRACE(h);
    const int64_t term = term_of[static_cast<size_t>(h)];
    int64_t first = h;
    while (term_of[static_cast<size_t>(first - 1)] == term) --first;
    auto got = s->calHisValidators(h);
    ASSERT_TRUE(got.ok()) << got.status().message();
    if (first - 1 >= 4) {
      EXPECT_EQ(*got, *s->calTopKNominator(first - 1));
      EXPECT_EQ(*s->binarySearch(std::max<int64_t>(1, first - 9), h, term), first - 1);
    }
    // The proposers a block must come from, for a block in the trunk and for the tip's term.
    EXPECT_EQ(*s->CalOldProposers(h, ledger->blocks[static_cast<size_t>(h)]->ts, "{}"), *got);
  }
  // A block opening a new term over the tip: the selection as of the tip.
  const int64_t next_term_ms = start_ms + 9 * 33 + 8;
  EXPECT_EQ(*s->CalOldProposers(tip + 1, next_term_ms * kMs, "{}"), *s->calTopKNominator(tip));
}

TEST(CalOldProposers, RollbackTargetWithChainedBft) {
  auto ledger = std::make_shared<TrunkLedger>(12);
  for (int64_t h = 1; h <= 12; ++h) {
    ledger->Set(h, "p", (1000 + h) * kMs, R"({"curTerm":1})");
  }
  NominateValue n = {{"x", {{"n", 1}}}, {"y", {{"n", 1}}}};
  ledger->EditAt(1, "$qpos", "qpos_0_nominate", EncodeNominateValue(n));
  ledger->EditAt(1, "$qpos", "qpos_0_vote_x", EncodeVoteValue({{"v", 1}}));
  ledger->EditAt(1, "$qpos", "qpos_0_vote_y", EncodeVoteValue({{"v", 2}}));
  ledger->EditAt(8, "$qpos", "qpos_0_vote_x", EncodeVoteValue({{"v", 3}}));
  int64_t now = 0;
  auto s = Make(Config(3, 6, 9, 4, 2, 0, {"i1", "i2"}, R"(,"bft_config":{})"), ledger, 1, &now);
  ASSERT_NE(s, nullptr);
  // A block of term 2 over a tip of term 1: the tip's snapshot (12 − 3), or the walk-back's.
  const int64_t t2 = 40 * kMs;
  EXPECT_EQ(*s->CalOldProposers(13, t2, R"({"curTerm":2})"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(*s->CalOldProposers(13, t2, R"({"curTerm":2,"targetBits":10})"),
            (std::vector<std::string>{"y", "x"}));
  EXPECT_FALSE(s->CalOldProposers(13, t2, "not json").ok());
}

// Term 1 (offsets 0 to 32 ms from `start_ms`) with a block in each of its windows before
// `until` ms, and x and y nominated at block 2 with y ahead.
std::shared_ptr<TrunkLedger> TermOneLedger(int64_t start_ms, int64_t until = 32) {
  auto ledger = std::make_shared<TrunkLedger>(0);
  for (int64_t w : {7, 9, 12, 15, 22, 24, 27, 30}) {
    if (w >= until) break;
    ledger->Append(w < 18 ? "i1" : "i2", (start_ms + w) * kMs, R"({"curTerm":1})");
  }
  NominateValue n = {{"x", {{"n", 1}}}, {"y", {{"n", 1}}}};
  ledger->EditAt(2, "$vdpos", "vdpos_0_nominate", EncodeNominateValue(n));
  ledger->EditAt(2, "$vdpos", "vdpos_0_vote_x", EncodeVoteValue({{"v", 1}}));
  ledger->EditAt(2, "$vdpos", "vdpos_0_vote_y", EncodeVoteValue({{"v", 2}}));
  return ledger;
}

TEST(Schedule, ProposersInForceAndLeader) {
  // Term 1 (offsets 0 to 32 ms) with a block in each of its eight windows.
  const int64_t start_ms = 1000000;
  auto ledger = TermOneLedger(start_ms);
  int64_t now = (start_ms + 27) * kMs;  // term 1, position 1, block 2
  auto s = Make(Config(3, 6, 9, 4, 2, start_ms, {"i1", "i2"}), ledger, 1, &now);
  ASSERT_NE(s, nullptr);
  // The tip is in term 1, whose previous term ended at genesis: the initial set.
  const std::vector<std::string> init = {"i1", "i2"};
  EXPECT_EQ(*s->validators(), init);
  s->SetCurrent(1, "i2");
  EXPECT_EQ(s->GetLeader(8), "i2");  // an existing block: its proposer
  EXPECT_EQ(s->GetValidators(8), init);
  // The next slot is still term 1's: the proposers in force.
  EXPECT_EQ(s->GetValidators(9), init);
  EXPECT_EQ(s->GetLeader(9), "i2");
  // From the term's last slot the next one is term 2's: elected by the snapshot three below
  // the block before it (8 − 3).
  now = (start_ms + 31) * kMs;
  EXPECT_EQ(s->GetValidators(9), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(s->GetLeader(9), "y");
  // A round whose snapshot is above the tip cannot be told.
  EXPECT_TRUE(s->GetValidators(13).empty());
  EXPECT_EQ(s->GetLeader(13), "");
  // The miner loop in term 2 elects by the tip's snapshot (8 − 3).
  now = (start_ms + 40) * kMs;
  EXPECT_FALSE(s->UpdateProposers(3));  // below start + 3: nothing changes
  EXPECT_TRUE(s->UpdateProposers(8));
  EXPECT_EQ(*s->validators(), (std::vector<std::string>{"y", "x"}));
  EXPECT_FALSE(s->UpdateProposers(8));
  // The same addresses in another order are a change.
  ledger->EditAt(5, "$vdpos", "vdpos_0_vote_x", EncodeVoteValue({{"v", 5}}));
  EXPECT_TRUE(s->UpdateProposers(8));
  EXPECT_EQ(*s->validators(), (std::vector<std::string>{"x", "y"}));
}

// The first block of a term whose election reorders the proposers: the leader that the voters
// name is the proposer that mines it and that its check expects, all three elected by the
// snapshot three below the last block of the previous term, even when the votes change in the
// block above that snapshot. The proposer of the window in progress, also sent the votes, is
// the old term's.
TEST(Schedule, TheFirstBlockOfATermIsLedByItsMiner) {
  const int64_t start_ms = 1000000;
  auto ledger = TermOneLedger(start_ms);
  // Seen by the snapshot at 9 − 3 only: x ahead.
  ledger->EditAt(6, "$vdpos", "vdpos_0_vote_x", EncodeVoteValue({{"v", 9}}));
  const std::vector<std::string> elected = {"y", "x"};
  int64_t now = (start_ms + 31) * kMs;  // term 1, position 1, block 3: the term's last window
  auto s = Make(Config(3, 6, 9, 4, 2, start_ms, {"i1", "i2"}), ledger, 1, &now);
  ASSERT_NE(s, nullptr);
  s->SetCurrent(1, "i2");
  // Term 2's first window ends at 33 + 9 ms.
  const int64_t first_ts = (start_ms + 40) * kMs;
  ASSERT_EQ(s->minerScheduling(first_ts), (SchedulePos{2, 0, 0}));
  EXPECT_EQ(*s->CalOldProposers(9, first_ts, "{}"), elected);
  EXPECT_EQ(s->GetValidators(9), elected);
  EXPECT_EQ(s->GetLeader(9), "y");
  EXPECT_EQ(s->GetVoteLeaders(9), (std::vector<std::string>{"y", "i2"}));
  // A voter whose tip lags the proposal of block 8 names the same leader.
  auto lagging = TermOneLedger(start_ms, 30);
  lagging->EditAt(6, "$vdpos", "vdpos_0_vote_x", EncodeVoteValue({{"v", 9}}));
  auto behind = Make(Config(3, 6, 9, 4, 2, start_ms, {"i1", "i2"}), lagging, 1, &now);
  ASSERT_NE(behind, nullptr);
  behind->SetCurrent(1, "i2");
  EXPECT_EQ(behind->GetLeader(9), "y");
  // The miner of that window, in term 2, over the tip.
  now = first_ts;
  EXPECT_TRUE(s->UpdateProposers(8));
  s->SetCurrent(2, (*s->validators())[0]);
  EXPECT_EQ(*s->validators(), elected);
  EXPECT_EQ(s->miner(), "y");
}

// A vote for the block to come goes to the proposer of the next window and to the one of the
// window in progress, who may still wait for the tip's votes.
TEST(Schedule, VotesGoToTheProposersThatMayMakeTheNextBlock) {
  // Two proposers of two one-second periods each: i1 in [0, 2) s of the term, i2 in [2, 4).
  const int64_t start_ms = 1000000;
  auto ledger = std::make_shared<TrunkLedger>(0);
  ledger->Append("i1", (start_ms + 300) * kMs, R"({"curTerm":1})");
  ledger->Append("i1", (start_ms + 1200) * kMs, R"({"curTerm":1})");
  int64_t now = 0;
  auto s = Make(Config(1000, 1000, 1000, 2, 2, start_ms, {"i1", "i2"}, R"(,"bft_config":{})"),
                ledger, 1, &now);
  ASSERT_NE(s, nullptr);
  using List = std::vector<std::string>;
  struct Row {
    int64_t at_ms;  // into the term
    int64_t round;
    List leaders;
  };
  const Row rows[] = {
      {1500, 3, {"i2", "i1"}},  // i1's last window: i1 may still make the block
      {1950, 3, {"i2", "i1"}},  // late in it, too
      {500, 3, {"i1"}},         // the same proposer twice: once
      {1500, 2, {"i1"}},        // an existing block: its proposer
      {2500, 3, {"i2"}},        // i2's first period: the next one is i2's again
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at_ms);
    now = (start_ms + r.at_ms) * kMs;
    EXPECT_EQ(s->GetVoteLeaders(r.round), r.leaders);
    EXPECT_EQ(s->GetLeader(r.round), r.leaders.front());
  }
  // The windows follow the configured start, here half a period off the multiples of the
  // period: 1450 ms into the term is 950 ms into a period but i1's last window still, whose
  // proposer makes the block after a late proposal of its first one.
  auto off = Make(Config(1000, 1000, 1000, 2, 2, start_ms + 500, {"i1", "i2"},
                         R"(,"bft_config":{})"),
                  ledger, 1, &now);
  ASSERT_NE(off, nullptr);
  now = (start_ms + 500 + 1450) * kMs;
  EXPECT_EQ(off->GetVoteLeaders(3), (List{"i2", "i1"}));
  EXPECT_EQ(off->WindowEndMs(now), start_ms + 500 + 2000);
}

// A node restarted mid-term finds the proposers in force at its tip, also with chained BFT.
TEST(Schedule, RestartRebuildsTheProposersInForce) {
  for (bool bft : {false, true}) {
    SCOPED_TRACE(bft);
    const std::string bucket = bft ? "$qpos" : "$vdpos";
    const std::string name = bft ? "qpos" : "vdpos";
    auto ledger = std::make_shared<TrunkLedger>(0);
    const int64_t start_ms = 1000000;
    // Term 1 at heights 1..6, term 2 from height 7 on.
    for (int64_t h = 1; h <= 9; ++h) {
      const int64_t term = h <= 6 ? 1 : 2;
      ledger->Append("p", (start_ms + (term - 1) * 33 + 10) * kMs,
                     "{\"curTerm\":" + std::to_string(term) + "}");
    }
    NominateValue n = {{"x", {{"n", 1}}}, {"y", {{"n", 1}}}};
    ledger->EditAt(2, bucket, name + "_0_nominate", EncodeNominateValue(n));
    ledger->EditAt(2, bucket, name + "_0_vote_x", EncodeVoteValue({{"v", 4}}));
    ledger->EditAt(2, bucket, name + "_0_vote_y", EncodeVoteValue({{"v", 2}}));
    int64_t now = (start_ms + 33 + 20) * kMs;
    auto s = Make(Config(3, 6, 9, 4, 2, start_ms, {"i1", "i2"}, bft ? R"(,"bft_config":{})" : ""),
                  ledger, 1, &now);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s->validators(), (std::vector<std::string>{"x", "y"}));
  }
}

}  // namespace
}  // namespace qchain::consensus::vdpos
