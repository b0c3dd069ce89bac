/*
 * Checks how graph nodes are linked, unlinked and queried, on hand-built transactions with no pool
 * around them. A child links itself to a parent with UpdateInput for a spent output or
 * UpdateInputExt for a key it read; the tests then compare both ends, the child's input entry and
 * the parent's slot at that offset. Nodes hold plain pointers to each other, so each test keeps
 * them as locals until it ends.
 */
#include "bcs/ledger/qledger/tx/node.h"

#include <gtest/gtest.h>

#include "bcs/ledger/qledger/tx/errors.h"
#include "bcs/ledger/qledger/tx/test_util.h"

namespace qchain::tx {
namespace {

using testing::In;
using testing::MakeTx;
using testing::Read;
using testing::Write;

// The answer decides where a link goes: a read-only key joins the parent's set of readers, a
// written one takes the parent's single tx_outputs_ext slot. One non-empty write of the same pair
// is enough, even after an empty one.
TEST(NodeTest, ReadonlyKeyDependsOnNonEmptyWriteOfSameKey) {
  struct Case {
    const char* name;
    std::vector<Write> writes;
    bool readonly;
  } cases[] = {
      {"no writes", {}, true},
      {"same key, non-empty value", {{"b", "k", "x"}}, false},
      {"same key, empty value", {{"b", "k", ""}}, true},
      {"other key", {{"b", "k2", "x"}}, true},
      {"other bucket", {{"c", "k", "x"}}, true},
      // bucket + key concatenate alike but differ as pairs
      {"split differs", {{"bk", "", "x"}}, true},
      {"empty then non-empty", {{"b", "k", ""}, {"b", "k", "y"}}, false},
  };
  for (const auto& c : cases) {
    Node n("t", MakeTx("t", {}, 0, {{"b", "k", "p", 0}}, c.writes));
    EXPECT_EQ(n.IsReadonlyKey(0), c.readonly) << c.name;
  }
}

TEST(NodeTest, PlaceholderGrowsToCoverOffsets) {
  // Without a transaction the number of outputs is unknown, so a link at offset 3 grows tx_outputs
  // to four slots. The result is the slot's former holder, here null.
  Node ph("p", nullptr);
  Node child("c", MakeTx("c", {{"p", 3}}, 0));
  auto r = child.UpdateInput(0, 3, &ph, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, nullptr);
  ASSERT_EQ(ph.tx_outputs.size(), 4u);
  EXPECT_EQ(ph.tx_outputs[3], &child);
  EXPECT_EQ(child.tx_inputs[0], &ph);

  Node ph2("q", nullptr);
  // This node writes the key it reads, so its link goes to tx_outputs_ext; the reader below has no
  // writes and lands in readonly_outputs instead.
  Node writer("w", MakeTx("w", {}, 0, {{"b", "k", "q", 0}}, {{"b", "k", "x"}}));
  ASSERT_TRUE(writer.UpdateInputExt(0, 0, &ph2, false).ok());
  ASSERT_EQ(ph2.tx_outputs_ext.size(), 1u);
  EXPECT_EQ(ph2.tx_outputs_ext[0], &writer);
  EXPECT_TRUE(ph2.readonly_outputs.empty());

  Node reader("r", MakeTx("r", {}, 0, {{"b", "k", "q", 2}}));
  ASSERT_TRUE(reader.UpdateInputExt(0, 2, &ph2, false).ok());
  ASSERT_EQ(ph2.readonly_outputs.size(), 3u);
  EXPECT_TRUE(ph2.readonly_outputs[2]->contains(&reader));
  EXPECT_EQ(reader.readonly_inputs[0], &ph2);
}

TEST(NodeTest, LinkRefusals) {
  struct Case {
    const char* name;
    bool parent_has_tx;
    int offset;
    bool taken;
    bool retrieve;
    const ErrorCode* err;
  } cases[] = {
      {"negative offset", true, -1, false, false, &kErrInvalidTx},
      {"beyond parent's outputs", true, 2, false, false, &kErrInvalidTx},
      {"negative offset on placeholder", false, -1, false, false, &kErrInvalidTx},
      {"absurd offset on placeholder", false, 1 << 30, false, false, &kErrInvalidTx},
      {"slot taken", true, 0, true, false, &kErrDoubleSpent},
      {"slot taken, retrieve", true, 0, true, true, nullptr},
      {"free slot", true, 1, false, false, nullptr},
  };
  for (const auto& c : cases) {
    Node parent("p", c.parent_has_tx ? MakeTx("p", {}, 2, {}, {{"b", "k"}, {"b", "k2"}}) : nullptr);
    // The refused offsets must leave this single slot as it is: growing to cover 1 << 30 would ask
    // for over a billion slots.
    if (!c.parent_has_tx) parent.tx_outputs.resize(1), parent.tx_outputs_ext.resize(1);
    Node first("f", MakeTx("f", {{"p", 0}}, 0, {{"b", "k", "p", 0}}, {{"b", "k"}}));
    if (c.taken) {
      ASSERT_TRUE(first.UpdateInput(0, 0, &parent, false).ok());
      ASSERT_TRUE(first.UpdateInputExt(0, 0, &parent, false).ok());
    }
    const auto before_outputs = parent.tx_outputs;
    const auto before_ext = parent.tx_outputs_ext;
    // Writing the key it reads makes n compete for the single slot; as a plain reader it would
    // join a set and meet no earlier holder.
    Node n("n", MakeTx("n", {{"p", c.offset}}, 0, {{"b", "k", "p", c.offset}}, {{"b", "k"}}));
    auto utxo = n.UpdateInput(0, c.offset, &parent, c.retrieve);
    if (c.err != nullptr) {
      ASSERT_FALSE(utxo.ok()) << c.name;
      EXPECT_TRUE(utxo.status().Is(*c.err)) << c.name << ": " << utxo.status().message();
      EXPECT_EQ(n.tx_inputs[0], nullptr) << c.name;
      EXPECT_EQ(parent.tx_outputs, before_outputs) << c.name;
      auto ext = n.UpdateInputExt(0, c.offset, &parent, c.retrieve);
      ASSERT_FALSE(ext.ok()) << c.name;
      EXPECT_TRUE(ext.status().Is(*c.err)) << c.name;
      EXPECT_EQ(n.tx_inputs_ext[0], nullptr) << c.name;
      EXPECT_EQ(parent.tx_outputs_ext, before_ext) << c.name;
      continue;
    }
    // With retrieve set, a taken slot changes hands: the call returns first and the slot then
    // points to n.
    ASSERT_TRUE(utxo.ok()) << c.name;
    EXPECT_EQ(*utxo, c.taken ? &first : nullptr) << c.name;
    EXPECT_EQ(parent.tx_outputs[c.offset], &n) << c.name;
    auto ext = n.UpdateInputExt(0, c.offset, &parent, c.retrieve);
    ASSERT_TRUE(ext.ok()) << c.name;
    EXPECT_EQ(*ext, c.taken ? &first : nullptr) << c.name;
    EXPECT_EQ(parent.tx_outputs_ext[c.offset], &n) << c.name;
  }
}

TEST(NodeTest, BreakOutputsLeavesParentsKeepsChildren) {
  Node a("a", MakeTx("a", {}, 1, {}, {{"b", "k"}, {"b", "r"}}));
  Node n("n", MakeTx("n", {{"a", 0}}, 1, {{"b", "k", "a", 0}, {"b", "r", "a", 1}}, {{"b", "k"}}));
  Node c("c", MakeTx("c", {{"n", 0}}, 0));
  ASSERT_TRUE(n.UpdateInput(0, 0, &a, false).ok());
  ASSERT_TRUE(n.UpdateInputExt(0, 0, &a, false).ok());
  ASSERT_TRUE(n.UpdateInputExt(1, 1, &a, false).ok());
  ASSERT_TRUE(c.UpdateInput(0, 0, &n, false).ok());
  EXPECT_EQ(n.GetInputSum(), 3);

  // Only the links towards parents are cut; the child stays attached. Since readonly_inputs keeps
  // its pointer, a non-null entry there does not prove that the parent still lists the node as a
  // reader.
  n.BreakOutputs();
  EXPECT_EQ(a.tx_outputs[0], nullptr);
  EXPECT_EQ(a.tx_outputs_ext[0], nullptr);
  EXPECT_TRUE(a.readonly_outputs[1]->empty());
  EXPECT_EQ(n.tx_inputs[0], nullptr);
  EXPECT_EQ(n.tx_inputs_ext[0], nullptr);
  EXPECT_EQ(n.readonly_inputs[1], &a);  // kept
  EXPECT_EQ(n.tx_outputs[0], &c);
  EXPECT_EQ(c.tx_inputs[0], &n);
}

TEST(NodeTest, BreakLeavesSlotTakenOverByAnother) {
  Node p("p", MakeTx("p", {}, 1));
  Node old_spender("o", MakeTx("o", {{"p", 0}}, 0));
  Node new_spender("s", MakeTx("s", {{"p", 0}}, 0));
  ASSERT_TRUE(old_spender.UpdateInput(0, 0, &p, false).ok());
  // The slot passes to new_spender here, so BreakOutputs on the old one may clear it only if it
  // still holds that node; a blind clear would lose the new link.
  auto held = new_spender.UpdateInput(0, 0, &p, true);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, &old_spender);
  old_spender.BreakOutputs();
  EXPECT_EQ(p.tx_outputs[0], &new_spender);
}

TEST(NodeTest, EmptyVersionParentMapsAreCleared) {
  Node empty("", nullptr);
  Node n("n", MakeTx("n", {}, 0, {{"b", "k", "", 0}, {"b", "w", "", 0}}, {{"b", "w"}}));
  // This parent keeps its links by bucket and key, and the test sets both ends by hand. Index 0 of
  // the read set is only read, index 1 is also written. When the last reader leaves, its map entry
  // must go too, not stay as an empty set.
  empty.bucket_key_to_readonly_node[BucketKey("b", "k")].insert(&n);
  n.readonly_inputs[0] = &empty;
  empty.bucket_key_to_node[BucketKey("b", "w")] = &n;
  n.tx_inputs_ext[1] = &empty;
  n.BreakOutputs();
  EXPECT_TRUE(empty.bucket_key_to_readonly_node.empty());
  EXPECT_TRUE(empty.bucket_key_to_node.empty());
}

TEST(NodeTest, ChildrenAndParentsAreDistinct) {
  Node p("p", MakeTx("p", {}, 2));
  Node c("c", MakeTx("c", {{"p", 0}, {"p", 1}}, 0));
  ASSERT_TRUE(c.UpdateInput(0, 0, &p, false).ok());
  ASSERT_TRUE(c.UpdateInput(1, 1, &p, false).ok());
  // Two outputs spent by one child give one entry in each list, while GetInputSum counts both
  // links.
  EXPECT_EQ(p.GetAllChildren(), std::vector<Node*>{&c});
  EXPECT_EQ(c.GetAllParent(), std::vector<Node*>{&p});
  EXPECT_EQ(c.GetInputSum(), 2);
}

TEST(NodeTest, BrotherNodes) {
  // v writes k; r reads it read-only; w overwrites it; a confirmed reader is ignored.
  Node v("v", MakeTx("v", {}, 0, {}, {{"b", "k"}}));
  Node r("r", MakeTx("r", {}, 0, {{"b", "k", "v", 0}}));
  Node r2("r2", MakeTx("r2", {}, 0, {{"b", "k", "v", 0}}));
  Node w("w", MakeTx("w", {}, 0, {{"b", "k", "v", 0}}, {{"b", "k"}}));
  ASSERT_TRUE(r.UpdateInputExt(0, 0, &v, false).ok());
  ASSERT_TRUE(r2.UpdateInputExt(0, 0, &v, false).ok());
  ASSERT_TRUE(w.UpdateInputExt(0, 0, &v, false).ok());
  // The argument names nodes to leave out. A writer gets the readers of the version it overwrites,
  // and a reader gets the node that overwrites what it read.
  EXPECT_EQ(w.GetReadonlyBrotherNodes({}), (NodeSet{&r, &r2}));
  EXPECT_EQ(w.GetReadonlyBrotherNodes({&r2}), (NodeSet{&r}));
  EXPECT_EQ(r.GetWriteBrotherNodes({}), (NodeSet{&w}));
  EXPECT_EQ(r.GetWriteBrotherNodes({&w}), NodeSet{});
  EXPECT_EQ(r.GetReadonlyBrotherNodes({}), NodeSet{});

  // The same relations at the empty version go through the per-key maps.
  Node empty("", nullptr);
  Node er("er", MakeTx("er", {}, 0, {{"b", "n", "", 0}}));
  Node ew("ew", MakeTx("ew", {}, 0, {{"b", "n", "", 0}}, {{"b", "n"}}));
  empty.bucket_key_to_readonly_node[BucketKey("b", "n")].insert(&er);
  er.readonly_inputs[0] = &empty;
  empty.bucket_key_to_node[BucketKey("b", "n")] = &ew;
  ew.tx_inputs_ext[0] = &empty;
  EXPECT_EQ(ew.GetReadonlyBrotherNodes({}), (NodeSet{&er}));
  EXPECT_EQ(er.GetWriteBrotherNodes({}), (NodeSet{&ew}));

  // An evidence transaction's stone slot lies beyond its read set.
  Node stone(std::string(kStoneNodeID), nullptr);
  Node ev("ev", MakeTx("ev", {}, 1));
  // The read set is empty, so this entry at index 0 has no bucket and key to look up. It counts as
  // a parent, but the search for writers has to pass over it.
  ev.readonly_inputs.push_back(&stone);
  EXPECT_EQ(ev.GetAllParent(), std::vector<Node*>{&stone});
  EXPECT_EQ(ev.GetWriteBrotherNodes({}), NodeSet{});
}

}  // namespace
}  // namespace qchain::tx
