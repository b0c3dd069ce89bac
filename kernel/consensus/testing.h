// Test doubles shared by the consensus kinds' tests: a trunk of blocks whose versioned state is
// given per height, and a kernel call over a map of stored values.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/consensus/consensus.h"
#include "kernel/contract/contract.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/utils/mutex.h"

namespace qchain::consensus::testing {

// Blocks "b0" … "b<tip>" on one trunk, and a state in which each (bucket, key) holds, as of
// block h, the last value an edit at a height ≤ h gave it. As on a real ledger, a block whose
// content or state an edit changes gets a new id ("b<h>.<edit>"), and so does every block
// above it (each names its parent's id). Safe for concurrent reads; tests change it between
// calls of the code under test.
class TrunkLedger : public LedgerRely {
 public:
  struct Blk : BlockInterface {
    std::string id, pre;
    int64_t height = 0;
    std::string proposer;
    std::string storage = "{}";  // as the ledger's block handle gives an empty one
    int64_t ts = 0;
    std::string GetBlockid() const override { return id; }
    Result<std::string> GetConsensusStorage() const override { return storage; }
    int64_t GetHeight() const override { return height; }
    bool GetInTrunk() const override { return true; }
    std::string GetNextHash() const override { return ""; }
    std::string GetPreHash() const override { return pre; }
    std::string GetProposer() const override { return proposer; }
    std::string GetPublicKey() const override { return ""; }
    std::string GetSign() const override { return ""; }
    int64_t GetTimestamp() const override { return ts; }
    std::vector<std::string> GetTxIDs() const override { return {}; }
    Result<std::string> MakeBlockId() override { return id; }
    Status SetItem(const std::string&, const std::any&) override { return Status::OK(); }
  };

  // The values of one height: (bucket, key) → value.
  using Values = std::map<std::pair<std::string, std::string>, std::string>;

  class Reader : public ledger::QMReader {
   public:
    explicit Reader(Values v) : v_(std::move(v)) {}
    Result<ledger::VersionedData> Get(std::string_view b, std::string_view k) override {
      ledger::VersionedData d;
      auto it = v_.find({std::string(b), std::string(k)});
      if (it != v_.end()) {
        auto p = std::make_shared<ledger::PureData>();
        p->bucket = std::string(b);
        p->key = std::string(k);
        p->value = it->second;
        d.pure_data = p;
      }
      return d;
    }
    Result<ledger::VersionedData> GetUncommited(std::string_view b, std::string_view k) override {
      return Get(b, k);
    }
    Result<std::unique_ptr<ledger::QMIterator>> Select(std::string_view, std::string_view,
                                                       std::string_view) override {
      return Status::Error("none");
    }

   private:
    Values v_;
  };
  class TipReader : public ledger::QMSnapshotReader {
   public:
    explicit TipReader(Values v) : v_(std::move(v)) {}
    Result<std::string> Get(std::string_view b, std::string_view k) override {
      auto it = v_.find({std::string(b), std::string(k)});
      return it == v_.end() ? std::string() : it->second;
    }

   private:
    Values v_;
  };

  explicit TrunkLedger(int64_t tip) {
    for (int64_t h = 0; h <= tip; ++h) Append();
  }

  // A new tip block over the current one.
  std::shared_ptr<Blk> Append(std::string proposer = "", int64_t ts_ns = 0,
                              std::string storage = "{}") {
    utils::MutexLock l(&mu_);
    auto b = std::make_shared<Blk>();
    b->height = static_cast<int64_t>(blocks.size());
    b->id = "b" + std::to_string(b->height);
    b->pre = b->height == 0 ? "" : blocks.back()->id;
    b->proposer = std::move(proposer);
    b->ts = ts_ns;
    b->storage = std::move(storage);
    blocks.push_back(b);
    return b;
  }
  // Block `h` gets a proposer, a timestamp and a consensus storage.
  std::shared_ptr<Blk> Set(int64_t h, std::string proposer, int64_t ts_ns,
                           std::string storage = "{}") {
    utils::MutexLock l(&mu_);
    auto b = blocks[static_cast<size_t>(h)];
    b->proposer = std::move(proposer);
    b->ts = ts_ns;
    b->storage = std::move(storage);
    RenameFrom(h);
    return b;
  }
  // From block `h` on, the key holds `value`.
  void EditAt(int64_t h, const std::string& bucket, const std::string& key,
              const std::string& value) {
    utils::MutexLock l(&mu_);
    edits_[{bucket, key}][h] = value;
    RenameFrom(h);
  }
  Values ValuesAt(int64_t h) {
    utils::MutexLock l(&mu_);
    Values out;
    for (const auto& [bk, by_height] : edits_) {
      for (const auto& [eh, ev] : by_height) {
        if (eh <= h) out[bk] = ev;
      }
    }
    return out;
  }
  // Reads of the state, counted per snapshot.
  int64_t snapshots() {
    utils::MutexLock l(&mu_);
    return snapshots_;
  }

  Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view id) override {
    int64_t h = -1;
    {
      utils::MutexLock l(&mu_);
      ++snapshots_;
      for (const auto& b : blocks) {
        if (b->id == id) h = b->height;
      }
    }
    if (h < 0) return Status::Error("no block");
    return std::shared_ptr<ledger::QMReader>(std::make_shared<Reader>(ValuesAt(h)));
  }
  Result<std::string> GetConsensusConf() override { return Status::Error("none"); }
  std::shared_ptr<BlockInterface> GetTipBlock() override {
    utils::MutexLock l(&mu_);
    return blocks.back();
  }
  Result<std::shared_ptr<ledger::QMReader>> GetTipSnapshot() override {
    return CreateSnapshot(GetTipBlock()->GetBlockid());
  }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    return std::shared_ptr<ledger::QMSnapshotReader>(
        std::make_shared<TipReader>(ValuesAt(GetTipBlock()->GetHeight())));
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeader(std::string_view id) override {
    utils::MutexLock l(&mu_);
    for (const auto& b : blocks) {
      if (b->id == id) return std::shared_ptr<BlockInterface>(b);
    }
    return Status::Error("no block");
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeaderByHeight(int64_t h) override {
    utils::MutexLock l(&mu_);
    if (h < 0 || h >= static_cast<int64_t>(blocks.size())) return Status::Error("no height");
    return std::shared_ptr<BlockInterface>(blocks[static_cast<size_t>(h)]);
  }
  std::shared_ptr<BlockInterface> QueryTipBlockHeader() override { return GetTipBlock(); }

  // The trunk by height; tests change it only between calls of the code under test.
  std::vector<std::shared_ptr<Blk>> blocks;

 private:
  // New ids for the blocks from height `h` up; held blocks keep their objects.
  void RenameFrom(int64_t h) REQUIRES(mu_) {
    ++renames_;
    for (size_t i = static_cast<size_t>(std::max<int64_t>(h, 0)); i < blocks.size(); ++i) {
      blocks[i]->id = "b" + std::to_string(i) + "." + std::to_string(renames_);
      if (i > 0) blocks[i]->pre = blocks[i - 1]->id;
    }
  }

  utils::Mutex mu_;
  std::map<std::pair<std::string, std::string>, std::map<int64_t, std::string>> edits_;
  int64_t snapshots_ = 0;
  int64_t renames_ = 0;
};

// A kernel call over a map of stored values ("bucket/key" → value). A key never written reads
// as the sandbox's "Key not found", or as empty with `missing_empty`. Calls of other contracts
// are recorded and answered by `on_call` (an error when unset).
class FakeKContext : public contract::KContext {
 public:
  struct CallRecord {
    std::string module, contract, method;
    contract::Args args;
  };

  contract::Args args;
  std::string initiator = "QV1111111111111111@chain";
  std::string caller;
  std::vector<std::string> auth_require;
  std::map<std::string, std::string> stored;
  bool missing_empty = false;
  int64_t qfee = 0;
  int reads = 0;
  std::vector<CallRecord> calls;
  std::function<Result<contract::Response>(const CallRecord&)> on_call;

  void AddEvent(std::vector<protos::ContractEvent>) override {}
  void AddResourceUsed(const contract::Limits& l) override { qfee += l.qfee; }
  const contract::Args& GetArgs() const override { return args; }
  const std::vector<std::string>& AuthRequire() const override { return auth_require; }
  Result<contract::Response> Call(std::string_view module, std::string_view contract_name,
                                  std::string_view method, const contract::Args& a) override {
    calls.push_back({std::string(module), std::string(contract_name), std::string(method), a});
    if (!on_call) return Status::Error("none");
    return on_call(calls.back());
  }
  const std::string& Caller() const override { return caller.empty() ? initiator : caller; }
  Status Del(std::string_view, std::string_view) override { return Status::OK(); }
  Status EmitAsyncTask(std::string_view, const json::Value&) override { return Status::OK(); }
  Status Flush() override { return Status::OK(); }
  Result<std::string> Get(std::string_view b, std::string_view k) override {
    ++reads;
    auto it = stored.find(std::string(b) + "/" + std::string(k));
    if (it != stored.end()) return it->second;
    if (missing_empty) return std::string();
    return contract::sandbox::kErrNotFound;
  }
  const std::string& Initiator() const override { return initiator; }
  Status Put(std::string_view b, std::string_view k, std::string_view v) override {
    stored[std::string(b) + "/" + std::string(k)] = std::string(v);
    return Status::OK();
  }
  contract::RWSet GetRWSet() const override { return {}; }
  contract::Limits ResourceLimit() const override { return contract::kMaxLimits; }
  Result<std::unique_ptr<contract::Iterator>> Select(std::string_view,
                                                     std::optional<std::string_view>,
                                                     std::optional<std::string_view>) override {
    return Status::Error("none");
  }
  Status Transfer(std::string_view, std::string_view, const bigint::BigInt&) override {
    return Status::OK();
  }
  contract::UTXORWSet GetUTXORWSet() const override { return {}; }
  contract::StateSandbox* State() override { return nullptr; }
};

}  // namespace qchain::consensus::testing
