#include "bcs/consensus/qpoa/schedule.h"

#include <gtest/gtest.h>

#include <map>

#include "kernel/consensus/base/common/common.h"
#include "kernel/consensus/testing.h"
#include "lib/crypto/hash/hash.h"
#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::consensus::qpoa {
namespace {

using consensus::testing::FakeKContext;
using consensus::testing::TrunkLedger;

// Every millisecond of three cycles, against a Python brute force of the rule.
TEST(Slot, MatchesPythonAtEveryMillisecond) {
  struct Config {
    int64_t n, period, block_num;
  };
  const Config configs[] = {{3, 3000, 10}, {1, 1000, 1}, {4, 700, 3}, {7, 333, 2}};
  for (const Config& c : configs) {
    SCOPED_TRACE(c.n);
    const int64_t cycle = c.n * c.period * c.block_num;
    std::string text;
    text.reserve(static_cast<size_t>(cycle) * 3 * 8);
    for (int64_t t = 0; t < 3 * cycle; ++t) {
      SlotPos s = Slot(t, c.n, c.period, c.block_num);
      ASSERT_TRUE(s.ok);
      text += std::to_string(s.pos) + "," + std::to_string(s.block_pos) + "," +
              std::to_string(Term(t, c.n, c.period, c.block_num)) + "\n";
    }
    const std::string py = std::string(qchain::testing::kPython) + " -c \"import hashlib,sys;" +
                           "n,P,B=" + std::to_string(c.n) + "," + std::to_string(c.period) + "," +
                           std::to_string(c.block_num) +
                           ";T=n*P*B;out=[]\n"
                           "for t in range(3*T):\n"
                           "  r=t-T*(t//T);pos=r//(P*B);bp=(r-pos*P*B)//P+1\n"
                           "  assert 0<=pos<n and 1<=bp<=B\n"
                           "  out.append('%d,%d,%d'%(pos,bp,t//T+1))\n"
                           "print(hashlib.sha256(('\\n'.join(out)+'\\n').encode()).hexdigest())\"";
    int rc = 0;
    std::string want = qchain::testing::Run(py, &rc);
    ASSERT_EQ(rc, 0);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(utils::HexEncode(hash::UsingSha256(text)), want);
  }
  // The closed form for 3000 ms, 10 slots, three validators.
  for (int64_t t : {0, 29999, 30000, 59999, 60000, 89999, 90000, 123456789}) {
    SlotPos s = Slot(t, 3, 3000, 10);
    EXPECT_EQ(s.pos, (t % 90000) / 30000) << t;
    EXPECT_EQ(Term(t, 3, 3000, 10), t / 90000 + 1) << t;
  }
  EXPECT_FALSE(Slot(-1, 3, 3000, 10).ok);
  EXPECT_FALSE(Slot(5, 0, 3000, 10).ok);
  EXPECT_FALSE(CycleFits(3, INT64_MAX / 2, 2));
}

TEST(IsAuthAddress, QuorumTable) {
  auto vals = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("v" + std::to_string(i));
    return v;
  };
  // n → required count without and with chained BFT: weights of 1 each, accept q − 0.5.
  const int64_t table[][3] = {{2, 2, 2}, {3, 2, 2}, {4, 3, 2}, {5, 3, 3}, {7, 4, 3}, {10, 6, 4}};
  for (const auto& row : table) {
    const int n = static_cast<int>(row[0]);
    std::vector<std::pair<std::string, double>> w;
    for (const auto& a : vals(n)) w.emplace_back(a, 1.0);
    for (int bft = 0; bft < 2; ++bft) {
      const int64_t q = row[1 + bft];
      EXPECT_TRUE(IsAuthAddress(vals(n), w, static_cast<double>(q) - 0.5, bft)) << n << bft;
      EXPECT_FALSE(IsAuthAddress(vals(n), w, static_cast<double>(q) - 1.5, bft)) << n << bft;
    }
  }
  // 0.4, 0.3, 0.2, 0.1 with accept 0.6: k = 2.
  std::vector<std::pair<std::string, double>> w = {
      {"v0", 0.4}, {"v1", 0.3}, {"v2", 0.2}, {"v3", 0.1}};
  EXPECT_TRUE(IsAuthAddress(vals(4), w, 0.6, true));
  EXPECT_FALSE(IsAuthAddress(vals(4), w, 0.6, false));
  EXPECT_FALSE(IsAuthAddress(vals(4), w, 0, true));                        // accept ≤ 0: k = 0
  EXPECT_FALSE(IsAuthAddress(vals(4), {{"v0", 1}, {"x", 1}}, 0.5, true));  // outsider
  EXPECT_TRUE(IsAuthAddress(vals(1), {{"v0", 0.7}}, 0.6, false));
  EXPECT_FALSE(IsAuthAddress(vals(1), {{"v0", 0.5}}, 0.6, false));
}

TEST(ParseVersion, NumberOrDecimalString) {
  struct Case {
    const char* text;
    int64_t version;
    bool ok;
  };
  const Case cases[] = {
      {R"({"version":2})", 2, true},    {R"({"version":"2"})", 2, true},  {R"({})", 0, true},
      {R"({"version":"x"})", 0, false}, {R"({"version":2.5})", 0, false}, {"not json", 0, false},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.version) << c.text;
    }
  }
}

ScheduleConfig Cfg(bool bft = false) {
  ScheduleConfig c;
  c.period = 3000;
  c.block_num = 10;
  c.init_validators = {"a", "b", "c"};
  c.enable_bft = bft;
  c.address = "a";
  return c;
}

TEST(Schedule, SetAsOfABlockTakesEffectFourHeightsLater) {
  auto ledger = std::make_shared<TrunkLedger>(110);
  ledger->EditAt(100, kPoaBucket, "0_validates", MarshalProposerInfo({"x", "y"}));
  auto s = *QpoaSchedule::New(Cfg(), ledger, nullptr);
  const std::vector<std::string> init = {"a", "b", "c"}, edited = {"x", "y"};
  struct Case {
    int64_t height;
    const std::vector<std::string>* want;
  };
  const Case cases[] = {{4, &init}, {103, &init}, {104, &edited}, {110, &edited}};
  for (const Case& c : cases) {
    auto v = s->GetLocalValidates(0, c.height, "");
    ASSERT_TRUE(v.ok()) << c.height;
    EXPECT_EQ(*v, *c.want) << c.height;
  }
  // The tip's stored set is the miner's list from the start.
  EXPECT_EQ(*s->validators(), edited);
  EXPECT_FALSE(s->UpdateValidator(110));
  // GetLeader of a held height is its block's proposer.
  ledger->blocks[50]->proposer = "who";
  EXPECT_EQ(s->GetLeader(50), "who");
}

TEST(Schedule, ANodeFarBehindNamesValidatorsAndLeaderFromTheLatestSetItHolds) {
  auto ledger = std::make_shared<TrunkLedger>(110);
  ledger->EditAt(100, kPoaBucket, "0_validates", MarshalProposerInfo({"x", "y"}));
  auto s = *QpoaSchedule::New(Cfg(), ledger, nullptr);
  const std::vector<std::string> edited = {"x", "y"};
  // Heights 111..114 read their set from blocks it holds; beyond, the block is still to come.
  for (int64_t h : {111, 114, 115, 120, 1000}) {
    EXPECT_EQ(s->GetValidators(h), edited) << h;
    const std::string leader = s->GetLeader(h);
    EXPECT_TRUE(leader == "x" || leader == "y") << h << ": " << leader;
  }
}

// A vote for the tip goes to the leader of the next slot first, and also to this slot's leader
// while it may still wait for the tip's votes (up to 2.7 s into a slot of 3 s): a proposal that
// comes a slot late is followed by this slot's block. Then to every other validator, so that
// whoever proposes next holds the certificate.
TEST(Schedule, VotesGoToTheLeadersThatMayProposeTheNextHeight) {
  auto ledger = std::make_shared<TrunkLedger>(110);
  int64_t now = 0;
  ScheduleConfig cfg = Cfg(true);
  cfg.now_ms = [&now] { return now; };
  auto s = *QpoaSchedule::New(cfg, ledger, nullptr);
  const int64_t cycle = 1000 * 90000;  // a leads 0–30 s of each cycle, b 30–60 s, c 60–90 s
  struct Case {
    int64_t at;
    std::vector<std::string> want;
  };
  // The leaders first, then every other validator.
  const Case cases[] = {
      {cycle + 3500, {"a", "b", "c"}},   // inside a's turn
      {cycle + 27500, {"b", "a", "c"}},  // a's last slot: a may still wait
      {cycle + 29600, {"b", "a", "c"}},  //
      {cycle + 29800, {"b", "a", "c"}},  // a no longer waits
      {cycle + 29999, {"b", "a", "c"}},  //
      {cycle + 30500, {"b", "a", "c"}},  // b's first slot
      {cycle + 87000, {"a", "c", "b"}},  // c's last slot, around the cycle
  };
  for (const Case& c : cases) {
    now = c.at;
    EXPECT_EQ(s->GetVoteLeaders(111), c.want) << c.at;
    EXPECT_EQ(s->GetLeader(111), c.want.front()) << c.at;
  }
  // A held height: its block's proposer alone.
  now = cycle + 27500;
  ledger->blocks[110]->proposer = "who";
  EXPECT_EQ(s->GetVoteLeaders(110), std::vector<std::string>{"who"});
}

TEST(Schedule, WalkedBackBlockUsesTheSetFromItsTargetBits) {
  auto ledger = std::make_shared<TrunkLedger>(110);
  ledger->EditAt(100, kQpoaBucket, "0_validates", MarshalProposerInfo({"x", "y"}));
  auto s = *QpoaSchedule::New(Cfg(true), ledger, nullptr);
  common::ConsensusStorage st;
  st.target_bits = 102;  // the old tip: the set as of block 99
  auto v = s->GetLocalValidates(0, 106, common::MarshalConsensusStorage(st));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(s->GetLocalValidates(0, 106, "not json").status().Is(kTargetParamErr));
}

TEST(KernelMethods, EditAndGetValidates) {
  auto ledger = std::make_shared<TrunkLedger>(3);
  auto s = *QpoaSchedule::New(Cfg(), ledger, nullptr);
  FakeKContext k;
  auto got = s->MethodGetValidates(k);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->body, R"({"validators":["a","b","c"]})");
  EXPECT_EQ(k.qfee, 1);

  // The initiator's stored ACL: a and b of weight 0.5, accept 0.6 → two of three: a quorum.
  k.stored["QVAccount/" + k.initiator] =
      R"({"pm":{"rule":1,"acceptValue":0.6},"aksWeight":{"a":0.5,"b":0.5}})";
  k.args = {{"aksWeight", R"({"a":0.5,"b":0.5})"},
            {"rule", "1"},
            {"acceptValue", "0.6"},
            {"validates", "a;b;"}};
  auto edit = s->MethodEditValidates(k);
  ASSERT_TRUE(edit.ok()) << edit.status().message();
  EXPECT_EQ(edit->status, 200);
  EXPECT_EQ(edit->body, R"({"address":["a","b",""]})");
  EXPECT_EQ(k.qfee, 1001);
  EXPECT_EQ(s->MethodGetValidates(k)->body, R"({"address":["a","b",""]})");

  struct Case {
    const char* what;
    contract::Args args;
    int64_t status;  // 0: an error
    const char* text;
  };
  const Case cases[] = {
      {"weights not json",
       {{"aksWeight", "x"}, {"rule", "1"}, {"acceptValue", "1"}, {"validates", "a"}},
       0,
       "invalid acl: unmarshal err."},
      {"rule 2",
       {{"aksWeight", "{}"}, {"rule", "2"}, {"acceptValue", "1"}, {"validates", "a"}},
       400,
       "invalid acl: rule should eq 1."},
      {"rule not a number",
       {{"aksWeight", "{}"}, {"rule", "one"}, {"acceptValue", "1"}, {"validates", "a"}},
       0,
       "invalid acl: rule should eq 1."},
      {"accept not a number",
       {{"aksWeight", "{}"}, {"rule", "1"}, {"acceptValue", "x"}, {"validates", "a"}},
       0,
       "invalid acl: pls check accept value."},
      {"empty validates",
       {{"aksWeight", "{}"}, {"rule", "1"}, {"acceptValue", "1"}, {"validates", ""}},
       0,
       "Target paramters are invalid, please check them."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    k.args = c.args;
    auto r = s->MethodEditValidates(k);
    if (c.status == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.text);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->message, c.text);
    }
  }
  // The current set is now a, b, "": an ACL of c alone is not held by it.
  k.stored["QVAccount/" + k.initiator] =
      R"({"pm":{"rule":1,"acceptValue":0.6},"aksWeight":{"c":1}})";
  k.args = {{"aksWeight", R"({"c":1})"}, {"rule", "1"}, {"acceptValue", "0.6"}, {"validates", "c"}};
  auto refused = s->MethodEditValidates(k);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().Is(kAclErr));
  EXPECT_EQ(s->MethodGetValidates(k)->body, R"({"address":["a","b",""]})");
}

}  // namespace
}  // namespace qchain::consensus::qpoa
