#include "kernel/consensus/base/driver/chained-bft/storage/qc_tree.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "kernel/consensus/base/driver/chained-bft/testing/fake_ledger.h"
#include "lib/logs/testing.h"

namespace qchain::consensus::chainedbft {
namespace {

using cbfttest::FakeLedger;

ProposalNodePtr Node(const std::string& id, int64_t view, const std::string& parent,
                     int64_t parent_view) {
  return NewProposalNode(NewQuorumCert({id, view, parent, parent_view}, std::nullopt, {}));
}

std::string Id(const ProposalNodePtr& n) { return n ? n->in->GetProposalId() : "<none>"; }

// The answers of a search without an index: a walk from `root`, depth first, children in order,
// the first match.
ProposalNodePtr WalkFind(const ProposalNodePtr& root, const std::string& id) {
  std::vector<ProposalNodePtr> pending{root};
  while (!pending.empty() && !id.empty()) {
    ProposalNodePtr n = pending.back();
    pending.pop_back();
    if (n->in->GetProposalId() == id) return n;
    pending.insert(pending.end(), n->sons.rbegin(), n->sons.rend());
  }
  return nullptr;
}

// The nodes reachable from `root`, and whether two of them share an id.
std::pair<size_t, bool> WalkCount(const ProposalNodePtr& root) {
  std::set<std::string> ids;
  size_t n = 0;
  bool twice = false;
  std::vector<ProposalNodePtr> pending{root};
  while (!pending.empty()) {
    ProposalNodePtr p = pending.back();
    pending.pop_back();
    ++n;
    twice |= !ids.insert(p->in->GetProposalId()).second;
    pending.insert(pending.end(), p->sons.begin(), p->sons.end());
  }
  return {n, twice};
}

TEST(InitQCTree, ShapesByTip) {
  struct Case {
    int64_t start, tip;
    const char *root, *high, *generic, *tip_parent;  // tip_parent: the node the tip hangs from
  };
  const Case cases[] = {
      {5, 10, "b7", "b9", "b8", "b9"},     // T ≥ 3: root T−3, generic T−2, high T−1
      {5, 5, "b4", "b4", "<none>", "b4"},  // tip at the start height: below genesis
      {4, 3, "b3", "b3", "<none>", ""},    // tip below the start height: genesis alone
      {1, 2, "b0", "b1", "<none>", "b1"},  // T = 2: high N(1), no generic
      {1, 3, "b0", "b2", "b1", "b2"},      // T = 3: the whole trunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " tip " << c.tip);
    auto ledger = FakeLedger::Chain(c.tip);
    auto tree = InitQCTree(c.start, *ledger, nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(Id(tree->GetRootQC()), c.root);
    EXPECT_EQ(Id(tree->GetHighQC()), c.high);
    EXPECT_EQ(Id(tree->GetGenericQC()), c.generic);
    EXPECT_EQ(tree->GetLockedQC(), nullptr);
    EXPECT_EQ(tree->GetCommitQC(), nullptr);
    if (*c.tip_parent != 0) {
      auto parent = tree->DFSQueryNode(c.tip_parent);
      ASSERT_NE(parent, nullptr);
      ASSERT_EQ(parent->sons.size(), 1u);
      EXPECT_EQ(Id(parent->sons[0]), "b" + std::to_string(c.tip));
    }
  }
}

TEST(InitQCTree, GenesisFromBlockBeforeStart) {
  auto ledger = FakeLedger::Chain(10);
  auto tree = InitQCTree(5, *ledger, nullptr);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(Id(tree->GetGenesisQC()), "b4");
  EXPECT_EQ(tree->GetGenesisQC()->in->GetProposalView(), 4);
  EXPECT_TRUE(tree->GetGenesisQC()->in->GetParentProposalId().empty());
  // A rebuilt tree: its root is not the genesis node.
  EXPECT_NE(Id(tree->GetRootQC()), Id(tree->GetGenesisQC()));
  // The trunk nodes carry their parents.
  auto n8 = tree->DFSQueryNode("b8");
  ASSERT_NE(n8, nullptr);
  EXPECT_EQ(n8->in->GetParentProposalId(), "b7");
  EXPECT_EQ(n8->in->GetParentView(), 7);
}

// A node restarting with the step's first block as its tip keeps that block in the tree, so
// the blocks above it are not orphans for ever.
TEST(InitQCTree, FirstBlockOfTheStepStaysInTheTree) {
  auto ledger = FakeLedger::Chain(5);
  auto tree = InitQCTree(5, *ledger, nullptr);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(Id(tree->GetRootQC()), "b4");
  EXPECT_EQ(Id(tree->GetHighQC()), "b4");
  ASSERT_NE(tree->DFSQueryNode("b5"), nullptr);
  ASSERT_TRUE(
      tree->UpdateQcStatus(NewProposalNode(NewQuorumCert({"b6", 6, "b5", 5}, {}, {}))).ok());
  EXPECT_TRUE(tree->MockGetOrphan().empty());
  EXPECT_EQ(Id(tree->GetHighQC()), "b5");
}

TEST(InitQCTree, UnreadableBlockGivesNoTree) {
  auto ledger = FakeLedger::Chain(3);
  auto rec = std::make_shared<logs::testing::RecordingLogger>();
  EXPECT_EQ(InitQCTree(10, *ledger, rec), nullptr);
  EXPECT_TRUE(rec->Saw("InitQCTree QueryBlockHeaderByHeight failed"));
}

class TreeTest : public ::testing::Test {
 protected:
  TreeTest() : tree_(Node("g", 0, "", 0), nullptr) {}
  Status Add(const std::string& id, int64_t view, const std::string& parent) {
    return tree_.UpdateQcStatus(Node(id, view, parent, view - 1));
  }
  QCPendingTree tree_;
};

TEST_F(TreeTest, InsertMovesHeadsToTheParent) {
  ASSERT_TRUE(Add("a", 1, "g").ok());
  EXPECT_EQ(Id(tree_.GetHighQC()), "g");
  ASSERT_TRUE(Add("b", 2, "a").ok());
  EXPECT_EQ(Id(tree_.GetHighQC()), "a");
  EXPECT_EQ(Id(tree_.GetGenericQC()), "g");
  ASSERT_TRUE(Add("c", 3, "b").ok());
  ASSERT_TRUE(Add("d", 4, "c").ok());
  ASSERT_TRUE(Add("e", 5, "d").ok());
  EXPECT_EQ(Id(tree_.GetHighQC()), "d");
  EXPECT_EQ(Id(tree_.GetGenericQC()), "c");
  EXPECT_EQ(Id(tree_.GetLockedQC()), "b");
  EXPECT_EQ(Id(tree_.GetCommitQC()), "a");
  // A child of the high head recomputes the heads from it.
  ASSERT_TRUE(Add("e2", 5, "d").ok());
  EXPECT_EQ(Id(tree_.GetHighQC()), "d");
  EXPECT_EQ(Id(tree_.GetCommitQC()), "a");
}

TEST_F(TreeTest, ChildOfLowerNodeMovesNoHead) {
  ASSERT_TRUE(Add("a", 1, "g").ok());
  ASSERT_TRUE(Add("b", 2, "a").ok());
  ASSERT_TRUE(Add("c", 3, "b").ok());
  EXPECT_EQ(Id(tree_.GetHighQC()), "b");
  ASSERT_TRUE(Add("x", 2, "a").ok());  // parent a is below the high head b
  EXPECT_EQ(Id(tree_.GetHighQC()), "b");
  EXPECT_NE(tree_.DFSQueryNode("x"), nullptr);
}

TEST_F(TreeTest, InsertErrorsAndRepeats) {
  EXPECT_TRUE(tree_.UpdateQcStatus(std::make_shared<ProposalNode>()).Is(kErrNoValidQC));
  EXPECT_TRUE(tree_.UpdateQcStatus(Node("p", 1, "", 0)).Is(kErrNoValidParentId));
  ASSERT_TRUE(Add("a", 1, "g").ok());
  ASSERT_TRUE(Add("a", 1, "g").ok());  // already held: success, no change
  EXPECT_EQ(tree_.GetRootQC()->sons.size(), 1u);
}

TEST_F(TreeTest, OrphansAreAdopted) {
  ASSERT_TRUE(Add("a", 1, "g").ok());
  ASSERT_TRUE(Add("c", 3, "b").ok());  // b absent: c is an orphan
  EXPECT_EQ(tree_.DFSQueryNode("c"), nullptr);
  ASSERT_EQ(tree_.MockGetOrphan().size(), 1u);
  ASSERT_TRUE(Add("d", 4, "c").ok());  // hangs below c, not in the list
  EXPECT_EQ(tree_.MockGetOrphan().size(), 1u);
  ASSERT_TRUE(Add("b", 2, "a").ok());  // b in the tree adopts c with d
  EXPECT_TRUE(tree_.MockGetOrphan().empty());
  ASSERT_NE(tree_.DFSQueryNode("d"), nullptr);
  EXPECT_EQ(Id(tree_.DFSQueryNode("b")->sons[0]), "c");
}

TEST_F(TreeTest, OrphanParentAdoptsOnlyTheOlderRoot) {
  ASSERT_TRUE(Add("c1", 3, "b").ok());
  ASSERT_TRUE(Add("c2", 3, "b").ok());
  ASSERT_TRUE(Add("b", 2, "missing").ok());
  auto orphans = tree_.MockGetOrphan();
  ASSERT_EQ(orphans.size(), 2u);
  EXPECT_EQ(Id(orphans[0]), "c2");
  EXPECT_EQ(Id(orphans[1]), "b");
  ASSERT_EQ(orphans[1]->sons.size(), 1u);
  EXPECT_EQ(Id(orphans[1]->sons[0]), "c1");
}

TEST_F(TreeTest, OrphanIdSeenOnceAndStaleOrphansDropped) {
  ASSERT_TRUE(Add("x", 3, "nope").ok());
  ASSERT_TRUE(Add("x", 3, "nope").ok());
  EXPECT_EQ(tree_.MockGetOrphan().size(), 1u);
  // The root is at view 0: an orphan root at view 0 is dropped by the next orphan insertion.
  ASSERT_TRUE(Add("old", 0, "nope2").ok());
  ASSERT_TRUE(Add("y", 4, "nope3").ok());
  auto orphans = tree_.MockGetOrphan();
  ASSERT_EQ(orphans.size(), 2u);
  EXPECT_EQ(Id(orphans[0]), "x");
  EXPECT_EQ(Id(orphans[1]), "y");
}

TEST_F(TreeTest, UpdateCommitNeedsFourAncestors) {
  const char* ids[] = {"a", "b", "c", "d", "e"};
  std::string parent = "g";
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Add(ids[i], i + 1, parent).ok());
    parent = ids[i];
  }
  ASSERT_TRUE(Add("side", 2, "a").ok());
  tree_.UpdateCommit("c");  // ancestors b, a, g only
  EXPECT_EQ(Id(tree_.GetRootQC()), "g");
  tree_.UpdateCommit("d");  // c, b, a, g: a, the third ancestor, becomes the root
  EXPECT_EQ(Id(tree_.GetRootQC()), "a");
  EXPECT_NE(tree_.DFSQueryNode("side"), nullptr);  // a branch of the new root stays
  EXPECT_EQ(tree_.DFSQueryNode("g"), nullptr);
  tree_.UpdateCommit("e");  // d, c, b, a: b becomes the root and a's other branch goes
  EXPECT_EQ(Id(tree_.GetRootQC()), "b");
  EXPECT_EQ(tree_.DFSQueryNode("side"), nullptr);
  EXPECT_NE(tree_.DFSQueryNode("e"), nullptr);
  tree_.UpdateCommit("unknown");
  EXPECT_EQ(Id(tree_.GetRootQC()), "b");
}

TEST_F(TreeTest, CommitDropsOrphansAndTheirIdsBelowTheRoot) {
  ASSERT_TRUE(Add("o1", 1, "nope").ok());
  ASSERT_TRUE(Add("o9", 9, "nope9").ok());
  EXPECT_EQ(tree_.OrphanSetSize(), 2u);
  std::string parent = "g";
  for (int i = 1; i <= 5; ++i) {
    std::string id = "n" + std::to_string(i);
    ASSERT_TRUE(Add(id, i, parent).ok());
    parent = id;
  }
  tree_.UpdateCommit("n5");  // root n2
  EXPECT_EQ(Id(tree_.GetRootQC()), "n2");
  auto orphans = tree_.MockGetOrphan();
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(Id(orphans[0]), "o9");
  EXPECT_EQ(tree_.OrphanSetSize(), 1u);
}

TEST_F(TreeTest, HighHeadMoves) {
  ASSERT_TRUE(Add("a", 1, "g").ok());
  ASSERT_TRUE(Add("b", 2, "a").ok());
  ASSERT_TRUE(Add("c", 3, "b").ok());
  tree_.UpdateHighQC("a");  // lower view: no change
  EXPECT_EQ(Id(tree_.GetHighQC()), "b");
  tree_.UpdateHighQC("c");
  EXPECT_EQ(Id(tree_.GetHighQC()), "c");
  tree_.UpdateHighQC("none");
  EXPECT_EQ(Id(tree_.GetHighQC()), "c");
  ASSERT_TRUE(tree_.EnforceUpdateHighQC("a").ok());  // forced down
  EXPECT_EQ(Id(tree_.GetHighQC()), "a");
  EXPECT_EQ(Id(tree_.GetGenericQC()), "g");
  EXPECT_TRUE(tree_.EnforceUpdateHighQC("none").Is(kErrNoValidQC));
}

// A certificate naming another parent for a proposal the tree holds brings in a second node of
// that id when its parent arrives: searches answer the first in depth-first order, and once
// pruning drops one node the other answers.
TEST_F(TreeTest, TwoNodesOfOneIdAnswerAsTheWalk) {
  ASSERT_TRUE(Add("a", 1, "g").ok());
  ASSERT_TRUE(Add("b", 2, "a").ok());
  ASSERT_TRUE(Add("c", 3, "b").ok());
  ASSERT_TRUE(Add("i", 10, "q").ok());  // an orphan
  ASSERT_TRUE(Add("i", 1, "g").ok());   // the same id below g
  ASSERT_TRUE(Add("q", 4, "c").ok());   // adopts the orphan
  EXPECT_EQ(tree_.Size(), 7u);
  // g's children are a, then i: the branch through a holds the first i of the walk.
  ASSERT_NE(tree_.DFSQueryNode("i"), nullptr);
  EXPECT_EQ(tree_.DFSQueryNode("i")->in->GetParentProposalId(), "q");
  EXPECT_EQ(tree_.DFSQueryNode("i"), WalkFind(tree_.GetRootQC(), "i"));
  tree_.UpdateCommit("q");  // root a: g and the i below it leave
  EXPECT_EQ(Id(tree_.GetRootQC()), "a");
  EXPECT_EQ(tree_.Size(), 5u);
  ASSERT_NE(tree_.DFSQueryNode("i"), nullptr);
  EXPECT_EQ(tree_.DFSQueryNode("i")->in->GetParentProposalId(), "q");
  EXPECT_EQ(tree_.DFSQueryNode("g"), nullptr);
}

// Random certificates over a small pool of ids (so repeats, orphans, forks, other parents for a
// held id and empty parents all occur), commits, and head moves: after every step each search
// answers as the walk from the root does, the very node, and the size is the walk's count.
TEST(QCPendingTreeIndex, AnswersAsTheWalkOnRandomTrees) {
  std::vector<std::string> ids{"g"};
  for (int i = 0; i < 24; ++i) ids.push_back("p" + std::to_string(i));
  const std::vector<std::string> absent{"", "absent"};
  int seeds_with_twins = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    QCPendingTree tree(Node("g", 0, "", 0), nullptr);
    bool twins = false;
    for (int step = 0; step < 250; ++step) {
      const std::string& id = ids[pick(ids.size())];
      const size_t op = pick(10);
      if (op < 6) {
        const std::string parent = pick(12) == 0 ? "" : ids[pick(ids.size())];
        const auto view = static_cast<int64_t>(step / 4 + pick(6));
        (void)tree.UpdateQcStatus(Node(id, view, parent, view - 1));
      } else if (op < 8) {
        tree.UpdateCommit(id);
      } else if (op == 8) {
        tree.UpdateHighQC(id);
      } else {
        (void)tree.EnforceUpdateHighQC(id);
      }
      const ProposalNodePtr root = tree.GetRootQC();
      const auto [count, twice] = WalkCount(root);
      ASSERT_EQ(tree.Size(), count) << "step " << step;
      twins |= twice;
      for (const auto& q : ids) ASSERT_EQ(tree.DFSQueryNode(q), WalkFind(root, q)) << q;
      for (const auto& q : absent) ASSERT_EQ(tree.DFSQueryNode(q), nullptr) << q;
    }
    seeds_with_twins += twins;
  }
  // The seeds reach trees holding an id twice, where the index defers to the walk.
  EXPECT_GT(seeds_with_twins, 0);
}

TEST_F(TreeTest, DeepBranchSearchDoesNotRecurse) {
  std::string parent = "g";
  for (int i = 1; i <= 5000; ++i) {
    std::string id = "n" + std::to_string(i);
    ASSERT_TRUE(tree_.UpdateQcStatus(Node(id, i, parent, i - 1)).ok());
    parent = id;
    if (i % 1000 == 0) {
      EXPECT_NE(tree_.DFSQueryNode(id), nullptr);
    }
  }
  EXPECT_EQ(tree_.Size(), 5001u);
}

}  // namespace
}  // namespace qchain::consensus::chainedbft
