// Test blocks and a ledger over them: a map of blocks by id and a trunk by height.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/consensus/base/driver/chained-bft/storage/quorum_cert.h"
#include "kernel/consensus/consensus.h"

namespace qchain::consensus::chainedbft::cbfttest {

// Holds blocks in memory for tests, with identity, height, parent and proposer fixed at
// construction and the consensus data left open for the test to set. The ledger keeps blocks of
// all branches in one map by id, and a separate vector, indexed by height, for the chain it treats
// as its trunk. Lookups by id see branches too, while lookups by height and the tip come from the
// trunk alone.
class FakeBlock : public BlockInterface {
 public:
  FakeBlock(std::string id, int64_t height, std::string pre, std::string proposer = "")
      : id_(std::move(id)), height_(height), pre_(std::move(pre)), proposer_(std::move(proposer)) {}
  std::string GetBlockid() const override { return id_; }
  Result<std::string> GetConsensusStorage() const override { return storage; }
  int64_t GetHeight() const override { return height_; }
  // True for a block on a branch as well; the ledger's trunk vector is what tells the two apart.
  bool GetInTrunk() const override { return true; }
  std::string GetNextHash() const override { return ""; }
  std::string GetPreHash() const override { return pre_; }
  std::string GetProposer() const override { return proposer_; }
  std::string GetPublicKey() const override { return ""; }
  std::string GetSign() const override { return ""; }
  int64_t GetTimestamp() const override { return 0; }
  std::vector<std::string> GetTxIDs() const override { return {}; }
  // Returns the given id without hashing, so changing the public fields never changes a block's
  // identity.
  Result<std::string> MakeBlockId() override { return id_; }
  // Accepts and discards the item; callers that need data on a block set the public fields.
  Status SetItem(const std::string&, const std::any&) override { return Status::OK(); }

  std::string storage;
  // Consensus data the tests carry with the block.
  std::shared_ptr<const QuorumCertInterface> justify;
  int64_t round = 0;
  int64_t target_bits = 0;

 private:
  std::string id_;
  int64_t height_;
  std::string pre_;
  std::string proposer_;
};

class FakeLedger : public LedgerRely {
 public:
  // A trunk of blocks 0..tip with ids "b<h>" unless `prefix` says otherwise.
  static std::shared_ptr<FakeLedger> Chain(int64_t tip, const std::string& prefix = "b") {
    auto l = std::make_shared<FakeLedger>();
    // Empty for height 0, so the first block has no parent. A tip of 2 gives b0, b1 on b0 and b2
    // on b1; a negative tip gives an empty ledger.
    std::string pre;
    for (int64_t h = 0; h <= tip; ++h) {
      std::string id = prefix + std::to_string(h);
      l->Add(std::make_shared<FakeBlock>(id, h, pre), true);
      pre = id;
    }
    return l;
  }
  // Stores the block by id, replacing one with the same id, and puts it on the trunk if asked. The
  // height must not be negative, and the parent link is not checked.
  void Add(std::shared_ptr<FakeBlock> b, bool trunk) {
    blocks[b->GetBlockid()] = b;
    if (trunk) {
      // Resizing cuts as well as grows: adding height 2 to a trunk of 0..4 drops 3 and 4 from it,
      // though they stay in `blocks`. Growing past the end leaves null slots between.
      trunk_.resize(static_cast<size_t>(b->GetHeight()) + 1);
      trunk_[static_cast<size_t>(b->GetHeight())] = b;
    }
  }
  Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view) override {
    return Status::Error("none");
  }
  Result<std::string> GetConsensusConf() override { return Status::Error("none"); }
  // Null when the trunk is empty.
  std::shared_ptr<BlockInterface> GetTipBlock() override {
    return trunk_.empty() ? nullptr : trunk_.back();
  }
  Result<std::shared_ptr<ledger::QMReader>> GetTipSnapshot() override {
    return Status::Error("none");
  }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    return Status::Error("none");
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeader(std::string_view id) override {
    auto it = blocks.find(std::string(id));
    if (it == blocks.end()) return Status::Error("block not found");
    return std::shared_ptr<BlockInterface>(it->second);
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeaderByHeight(int64_t h) override {
    // The null test covers heights that Add skipped over.
    if (h < 0 || h >= static_cast<int64_t>(trunk_.size()) || !trunk_[static_cast<size_t>(h)]) {
      return Status::Error("height not found");
    }
    return std::shared_ptr<BlockInterface>(trunk_[static_cast<size_t>(h)]);
  }
  std::shared_ptr<BlockInterface> QueryTipBlockHeader() override { return GetTipBlock(); }

  // Public so that a simulation can insert blocks or clear the map directly; doing so doesn't
  // touch the trunk.
  std::map<std::string, std::shared_ptr<FakeBlock>> blocks;
  // The trunk by height; tests may reshape it (fork choice, truncation).
  std::vector<std::shared_ptr<FakeBlock>>& trunk() { return trunk_; }

 private:
  // Slot h holds the block of height h. Code that replaces the vector through trunk() has to keep
  // this, or lookups by height return the wrong block.
  std::vector<std::shared_ptr<FakeBlock>> trunk_;
};

}  // namespace qchain::consensus::chainedbft::cbfttest
