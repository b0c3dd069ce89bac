#include "bcs/ledger/qledger/state/engine/apply.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "bcs/ledger/qledger/state/context/tracked_batch.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/fee/fee.h"

namespace qchain::state {
namespace {

// Below this many transactions a block is applied on the caller alone.
constexpr int kMinParallelTxs = 64;
// Parts per worker: enough that a slow thread does not hold up the end; but no part so small
// that its setup outweighs its transactions.
constexpr size_t kPartsPerWorker = 4;
constexpr size_t kMinPartTxs = 32;

// What a transaction's apply touches besides outputs, balances and fees: a read/write set (the
// versioned model's batch cache) or a second coinbase (the staged total, written under one key).
bool AppliesOnlyOutputs(const qldgpb::Transaction& tx) {
  return tx.tx_inputs_ext_size() == 0 && tx.tx_outputs_ext_size() == 0;
}

class DisjointSets {
 public:
  explicit DisjointSets(int n) : parent_(static_cast<size_t>(n)) {
    std::iota(parent_.begin(), parent_.end(), 0);
  }
  int Find(int x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  // The smaller index becomes the root, so a group's root is its first transaction.
  void Union(int a, int b) {
    a = Find(a);
    b = Find(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent_[b] = a;
  }

 private:
  std::vector<int> parent_;
};

// The operations one part queues for the batch, in one buffer: no allocation per operation.
class PartOps final : public storage::kvdb::Batch {
 public:
  Status Delete(std::string_view key) override {
    Add(true, key, {});
    size_ += static_cast<int64_t>(key.size());
    return Status::OK();
  }
  bool Exist(std::string_view) const override { return false; }
  Status Put(std::string_view key, std::string_view value) override {
    Add(false, key, value);
    size_ += static_cast<int64_t>(value.size());
    return Status::OK();
  }
  Status PutIfAbsent(std::string_view, std::string_view) override {
    return Status::Error("a part of a block's batch takes no put-if-absent");
  }
  void Reset() override {
    ops_.clear();
    buf_.clear();
    size_ = 0;
  }
  int64_t ValueSize() const override { return size_; }
  Status Write() override { return Status::Error("a part is written with its block's batch"); }

  // Queues every operation into `out`, in the order recorded.
  Status AddTo(storage::kvdb::Batch* out) const {
    for (const Op& op : ops_) {
      const std::string_view key(buf_.data() + op.at, op.key_size);
      QC_RETURN_IF_ERROR(op.del ? out->Delete(key)
                                : out->Put(key, std::string_view(buf_.data() + op.at + op.key_size,
                                                                 op.value_size)));
    }
    return Status::OK();
  }

 private:
  struct Op {
    bool del;
    size_t at;
    size_t key_size;
    size_t value_size;
  };
  void Add(bool del, std::string_view key, std::string_view value) {
    ops_.push_back({del, buf_.size(), key.size(), value.size()});
    buf_.append(key);
    buf_.append(value);
  }
  std::vector<Op> ops_;
  std::string buf_;
  int64_t size_ = 0;
};

}  // namespace

struct BlockApply::Part {
  std::vector<int> txs;  // ascending: each conflict group's transactions in block order
  std::unique_ptr<TrackedBatch> batch;
  PartOps* ops = nullptr;  // owned by `batch`
  std::optional<Failure> failure;
};

BlockApply::BlockApply(State& s, const qldgpb::InternalBlock& block, storage::kvdb::Batch* batch,
                       std::function<bool(int)> apply_tx, bool may_split)
    : s_(s),
      block_(block),
      batch_(batch),
      apply_tx_(std::move(apply_tx)),
      earliest_failure_(block.transactions_size()) {
  Plan(may_split);
}

BlockApply::~BlockApply() { WaitParts(); }

void BlockApply::WaitParts() {
  if (!job_) return;
  job_->Wait();
  // Helpers that took a part with RunOne are not waited for by the job.
  utils::MutexLock l(&done_mu_);
  while (parts_done_ < parts_.size()) all_done_.Wait();
}

void BlockApply::Plan(bool may_split) {
  const int n = block_.transactions_size();
  const size_t workers = workpool::Shared().threads();
  if (!may_split || n < kMinParallelTxs || workers < 2) return;
  if (dynamic_cast<TrackedBatch*>(batch_) == nullptr) return;
  int coinbases = 0;
  for (const auto& tx : block_.transactions()) {
    if (!AppliesOnlyOutputs(tx)) return;
    if (tx.coinbase() && ++coinbases > 1) return;
  }
  // Transactions join one group when one spends what another makes (by id: outputs and fees),
  // when two spend one output, or when two carry one id (and so make the same keys).
  DisjointSets sets(n);
  std::unordered_map<std::string_view, int> made_by;
  made_by.reserve(static_cast<size_t>(n));
  size_t inputs = 0;
  for (int i = 0; i < n; ++i) {
    const auto& tx = block_.transactions(i);
    auto [it, fresh] = made_by.emplace(tx.txid(), i);
    if (!fresh) sets.Union(it->second, i);
    inputs += static_cast<size_t>(tx.tx_inputs_size());
  }
  std::unordered_map<SpentOutput, int, SpentOutput::Hash> spent_by;
  spent_by.reserve(inputs);
  for (int i = 0; i < n; ++i) {
    for (const auto& in : block_.transactions(i).tx_inputs()) {
      if (auto m = made_by.find(in.ref_txid()); m != made_by.end()) sets.Union(m->second, i);
      auto [it, fresh] = spent_by.emplace(SpentOutput{in.from_addr(), in.ref_txid(), in.ref_offset()}, i);
      if (!fresh) sets.Union(it->second, i);
    }
  }
  // Whole groups go to parts of about equal size, in the order of their first transactions.
  std::vector<int> root(static_cast<size_t>(n));
  std::vector<int> group_size(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    root[i] = sets.Find(i);
    ++group_size[root[i]];
  }
  const size_t target =
      std::max<size_t>(kMinPartTxs, static_cast<size_t>(n) / (workers * kPartsPerWorker));
  std::vector<int> part_of(static_cast<size_t>(n), -1);
  size_t parts = 0, filled = 0;
  for (int i = 0; i < n; ++i) {
    if (root[i] != i) continue;  // a group is met first at its root
    if (parts == 0 || filled >= target) {
      ++parts;
      filled = 0;
    }
    part_of[i] = static_cast<int>(parts - 1);
    filled += static_cast<size_t>(group_size[i]);
  }
  if (parts < 2) return;
  parts_.resize(parts);
  for (int i = 0; i < n; ++i) parts_[part_of[root[i]]].txs.push_back(i);
  parallel_ = true;
}

std::optional<BlockApply::Failure> BlockApply::Apply(int i, storage::kvdb::Batch* batch) {
  const auto& tx = block_.transactions(i);
  if (apply_tx_(i)) {
    // New outputs enter the UTXO cache at once, as a later transaction of the block may spend
    // them; a failed play drops the cache.
    if (Status st = s_.DoTxInternal(tx, batch, nullptr); !st.ok()) return Failure{i, false, st};
  }
  if (Status st = PayFee(s_.utxo(), tx, batch, block_, &s_.log()); !st.ok()) {
    return Failure{i, true, st};
  }
  return std::nullopt;
}

void BlockApply::RunPart(size_t k) {
  ApplyPart(parts_[k]);
  utils::MutexLock l(&done_mu_);
  if (++parts_done_ == parts_.size()) all_done_.SignalAll();
}

void BlockApply::ApplyPart(Part& part) {
  auto ops = std::make_unique<PartOps>();
  part.ops = ops.get();
  part.batch = std::make_unique<TrackedBatch>(std::move(ops), *static_cast<TrackedBatch*>(batch_));
  for (int i : part.txs) {
    if (i > earliest_failure_.load(std::memory_order_relaxed)) return;
    if (auto f = Apply(i, part.batch.get())) {
      int known = earliest_failure_.load();
      while (i < known && !earliest_failure_.compare_exchange_weak(known, i)) {
      }
      part.failure = std::move(f);
      return;
    }
  }
}

void BlockApply::Start() {
  if (!parallel_ || job_) return;
  // The batch caches learn the batch before any part runs.
  s_.utxo()->CleanBatchCache(batch_);
  job_ = std::make_shared<workpool::ParallelJob>(parts_.size(), [this](size_t k) { RunPart(k); });
}

std::optional<BlockApply::Failure> BlockApply::Finish() {
  if (!parallel_) {
    for (int i = 0; i < block_.transactions_size(); ++i) {
      if (auto f = Apply(i, batch_)) return f;
    }
    return std::nullopt;
  }
  Start();
  WaitParts();
  std::optional<Failure> first;
  for (Part& part : parts_) {
    if (part.failure && (!first || part.failure->index < first->index)) first = part.failure;
  }
  if (first) return first;
  for (const Part& part : parts_) {
    if (Status st = part.ops->AddTo(batch_); !st.ok()) {
      return Failure{part.txs.empty() ? 0 : part.txs.front(), false, st};
    }
  }
  return std::nullopt;
}

}  // namespace qchain::state
