// A scripted tree of forks, checked after each step by an independent reader of the "ledger"
// database (python3-plyvel), and a seeded random walk of confirmations and truncations whose
// invariants are checked along the way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/ledger/testing.h"
#include "protos/codec.h"

namespace qchain::ledger {
namespace {

using testing::Chain;

class ForkTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { l_ = c_.Create(); }

  std::string Add(const std::string& name, const std::string& parent, ConfirmStatus* st) {
    qldgpb::InternalBlock b = c_.Block(l_.get(), ids_.at(parent));
    *st = l_->ConfirmBlock(&b, false);
    EXPECT_TRUE(st->succ) << name << ": " << st->error.message();
    ids_[name] = b.blockid();
    blocks_[name] = b;
    return b.blockid();
  }

  // Closes the ledger, lets the independent reader check the database, reopens.
  void Check(const std::string& step, const std::string& tip, int64_t height,
             const std::set<std::string>& tips) {
    l_.reset();
    std::string tip_list;
    for (const auto& t : tips) tip_list += (tip_list.empty() ? "" : ",") + def::Hex(ids_.at(t));
    std::string cmd = std::string("/usr/bin/python3 ") + QCHAIN_SOURCE_DIR +
                      "/test/ledger/ledger_db_check.py " + QCHAIN_BINARY_DIR + "/python " +
                      c_.root + "/c1/ledger --tip " + def::Hex(ids_.at(tip)) + " --height " +
                      std::to_string(height) + " --tips " + tip_list;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "after " << step;
    auto l = Ledger::OpenLedger(c_.Ctx());
    ASSERT_TRUE(l.ok()) << l.status().message();
    l_ = std::move(*l);
  }

  Chain c_;
  std::unique_ptr<Ledger> l_;
  std::map<std::string, std::string> ids_;
  std::map<std::string, qldgpb::InternalBlock> blocks_;
};

TEST_F(ForkTreeTest, ScriptedForks) {
  ids_["g"] = l_->GetMeta()->root_blockid();
  ConfirmStatus st;
  Check("genesis", "g", 0, {"g"});

  Add("a1", "g", &st);
  Add("a2", "a1", &st);
  EXPECT_FALSE(st.split);
  Check("extension", "a2", 2, {"a2"});

  Add("b2", "a1", &st);
  EXPECT_TRUE(st.orphan);
  Check("side branch", "a2", 2, {"a2", "b2"});

  Add("b3", "b2", &st);
  EXPECT_TRUE(st.trunk_switch);
  Check("switch", "b3", 3, {"a2", "b3"});

  Add("c1", "g", &st);
  Add("c2", "c1", &st);
  Add("c3", "c2", &st);
  EXPECT_TRUE(st.orphan);
  Add("c4", "c3", &st);
  EXPECT_TRUE(st.trunk_switch);  // back to the root
  Check("deep switch", "c4", 4, {"a2", "b3", "c4"});

  Add("d3", "b2", &st);
  EXPECT_TRUE(st.orphan);
  Check("side branch off an inner block", "c4", 4, {"a2", "b3", "c4", "d3"});

  // Re-confirming a stored trunk block and a stored side block changes nothing.
  for (const char* name : {"c2", "b2"}) {
    qldgpb::InternalBlock again = blocks_.at(name);
    st = l_->ConfirmBlock(&again, false);
    EXPECT_FALSE(st.succ);
    EXPECT_TRUE(st.error.Is(kErrBlockAlreadyStored));
  }
  Check("re-confirm", "c4", 4, {"a2", "b3", "c4", "d3"});

  // Truncation to c2: b2's branch forked lower, so b2 stays and is a tip again.
  ASSERT_TRUE(l_->Truncate(ids_.at("c2")).ok());
  Check("truncation above a fork", "c2", 2, {"a2", "b2", "c2"});

  Add("e3", "c2", &st);
  Check("extension after truncation", "e3", 3, {"a2", "b2", "e3"});

  // Truncation below every fork point.
  ASSERT_TRUE(l_->Truncate(ids_.at("g")).ok());
  Check("truncation below the forks", "g", 0, {"g"});
  Add("f1", "g", &st);
  EXPECT_FALSE(st.split);
  Check("regrowth", "f1", 1, {"f1"});
}

// In-process check of the same invariants, for the random walk.
void CheckInvariants(Ledger* l, const std::set<std::string>& want_tips, int step) {
  auto db = l->GetBaseDB();
  auto meta = l->GetMeta();
  std::map<std::string, qldgpb::InternalBlock> blocks;
  auto it = db->NewIteratorWithPrefix("B");
  while (it->Next()) {
    qldgpb::InternalBlock b;
    ASSERT_TRUE(DecodeRecordInto(it->Value(), &b).ok());
    blocks[b.blockid()] = b;
  }
  std::set<std::string> tips, parents;
  for (const auto& [id, b] : blocks) parents.insert(b.pre_hash());
  for (const auto& [id, b] : blocks) {
    if (!parents.count(id)) tips.insert(id);
    ASSERT_LE(b.height(), meta->trunk_height()) << step;
  }
  std::set<std::string> zi;
  auto zit = db->NewIteratorWithPrefix("ZI");
  while (zit->Next()) {
    std::string id(zit->Key().substr(2));
    zi.insert(id);
    ASSERT_EQ(std::string(zit->Value()), std::to_string(blocks.at(id).height())) << step;
  }
  ASSERT_EQ(zi, tips) << step;
  ASSERT_EQ(tips, want_tips) << step;
  std::string cur = meta->tip_blockid();
  std::set<std::string> trunk;
  int64_t h = meta->trunk_height();
  ASSERT_EQ(blocks.at(cur).height(), h) << step;
  while (!cur.empty()) {
    const auto& b = blocks.at(cur);
    ASSERT_EQ(b.height(), h) << step;
    ASSERT_TRUE(b.in_trunk()) << step;
    ASSERT_EQ(*db->Get(HeightKey(h)), cur) << step;
    trunk.insert(cur);
    cur = b.pre_hash();
    --h;
  }
  ASSERT_EQ(h, -1) << step;
  ASSERT_FALSE(db->Has(HeightKey(meta->trunk_height() + 1)).value_or(true)) << step;
  for (const auto& [id, b] : blocks) ASSERT_EQ(b.in_trunk(), trunk.count(id) > 0) << step;
}

TEST(RandomForkTest, InvariantsHoldOverThousandsOfConfirmations) {
  Chain c;
  auto l = c.Create();
  std::mt19937_64 rng(20261221);
  // Model: parent of every live block, and the live set.
  std::map<std::string, std::string> parent;
  std::map<std::string, int64_t> height;
  const std::string g = l->GetMeta()->root_blockid();
  parent[g] = "";
  height[g] = 0;
  std::vector<std::string> live{g};
  auto tips_of = [&] {
    std::set<std::string> has_child, tips;
    for (const auto& [id, p] : parent) has_child.insert(p);
    for (const auto& [id, p] : parent) {
      if (!has_child.count(id)) tips.insert(id);
    }
    return tips;
  };
  int confirmed = 0, switches = 0, truncations = 0;
  for (int step = 0; step < 2000; ++step) {
    auto meta = l->GetMeta();
    uint64_t r = rng() % 100;
    if (r < 2 && meta->trunk_height() > 2) {
      // Truncate to a trunk block a few levels down.
      int64_t target_h = meta->trunk_height() - 1 - static_cast<int64_t>(rng() % 3);
      std::string target = (*l->QueryBlockHeaderByHeight(target_h))->blockid();
      ASSERT_TRUE(l->Truncate(target).ok());
      for (auto it = parent.begin(); it != parent.end();) {
        if (height[it->first] > target_h) {
          height.erase(it->first);
          it = parent.erase(it);
        } else {
          ++it;
        }
      }
      live.assign({});
      for (const auto& [id, p] : parent) live.push_back(id);
      ++truncations;
    } else {
      // Mostly near the tips, sometimes deep in the tree.
      std::string pre;
      if (r < 40) {
        pre = meta->tip_blockid();
      } else if (r < 75) {
        // The highest side tip: it races the trunk and overtakes it now and then.
        pre = meta->tip_blockid();
        int64_t best = -1;
        for (const auto& t : tips_of()) {
          if (t != meta->tip_blockid() && height[t] > best) {
            best = height[t];
            pre = t;
          }
        }
      } else if (r < 85) {
        // A side tip close to the trunk's height, so side branches overtake it now and then.
        std::vector<std::string> near;
        for (const auto& t : tips_of()) {
          if (height[t] + 2 >= meta->trunk_height()) near.push_back(t);
        }
        pre = near[rng() % near.size()];
      } else {
        pre = live[rng() % live.size()];
      }
      qldgpb::InternalBlock b = c.Block(l.get(), pre, static_cast<int>(rng() % 3));
      ConfirmStatus st = l->ConfirmBlock(&b, false);
      ASSERT_TRUE(st.succ) << step << " " << st.error.message();
      parent[b.blockid()] = pre;
      height[b.blockid()] = height[pre] + 1;
      live.push_back(b.blockid());
      ++confirmed;
      if (st.trunk_switch) ++switches;
    }
    if (step % 50 == 0 || step == 1999) {
      CheckInvariants(l.get(), tips_of(), step);
      if (HasFatalFailure()) return;
    }
  }
  // The independent reader agrees at the end of the walk.
  const std::string tip = l->GetMeta()->tip_blockid();
  l.reset();
  std::string cmd = std::string("/usr/bin/python3 ") + QCHAIN_SOURCE_DIR +
                    "/test/ledger/ledger_db_check.py " + QCHAIN_BINARY_DIR + "/python " + c.root +
                    "/c1/ledger --tip " + def::Hex(tip);
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_GT(confirmed, 1800);
  EXPECT_GT(switches, 10);
  EXPECT_GT(truncations, 5);
}

}  // namespace
}  // namespace qchain::ledger
