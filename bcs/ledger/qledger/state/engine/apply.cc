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
// A block's parts are merged in key ranges on several threads, each range at least this many
// operations; below two ranges, on the caller alone.
constexpr size_t kMinRangeOps = 128;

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

  // Orders the operations by key, those on one key in the order recorded.
  void SortByKey() {
    std::stable_sort(ops_.begin(), ops_.end(),
                     [this](const Op& a, const Op& b) { return Key(a) < Key(b); });
  }
  size_t size() const { return ops_.size(); }
  std::string_view Key(size_t k) const { return Key(ops_[k]); }
  // The first operation whose key is not below `key` (sorted by key).
  size_t LowerBound(std::string_view key) const {
    auto it = std::lower_bound(ops_.begin(), ops_.end(), key,
                               [this](const Op& op, std::string_view k) { return Key(op) < k; });
    return static_cast<size_t>(it - ops_.begin());
  }
  Status AddOne(size_t k, storage::kvdb::Batch* out) const {
    const Op& op = ops_[k];
    return op.del ? out->Delete(Key(op))
                  : out->Put(Key(op), std::string_view(buf_.data() + op.at + op.key_size,
                                                       op.value_size));
  }

 private:
  struct Op {
    bool del;
    size_t at;
    size_t key_size;
    size_t value_size;
  };
  std::string_view Key(const Op& op) const {
    return std::string_view(buf_.data() + op.at, op.key_size);
  }
  void Add(bool del, std::string_view key, std::string_view value) {
    ops_.push_back({del, buf_.size(), key.size(), value.size()});
    buf_.append(key);
    buf_.append(value);
  }
  std::vector<Op> ops_;
  std::string buf_;
  int64_t size_ = 0;
};

// The operations [from, to) of each part, sorted by key.
struct Span {
  size_t from = 0, to = 0;
};

// Queues the operations `spans` select of `parts`, each sorted by key, into `out` merged in key
// order (on one key, part by part). The database takes a batch whose keys ascend several times
// faster than one in block order: each insert starts where the one before ended. On failure,
// `*failed` is the part whose operation failed.
Status MergeByKey(const std::vector<const PartOps*>& parts, const std::vector<Span>& spans,
                  storage::kvdb::Batch* out, size_t* failed) {
  struct Head {
    std::string_view key;
    size_t part;
    size_t op;
  };
  auto after = [](const Head& a, const Head& b) {
    return a.key != b.key ? a.key > b.key : a.part > b.part;
  };
  std::vector<Head> heap;
  heap.reserve(parts.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    if (spans[p].from < spans[p].to) heap.push_back({parts[p]->Key(spans[p].from), p, spans[p].from});
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    Head& h = heap.back();
    if (Status st = parts[h.part]->AddOne(h.op, out); !st.ok()) {
      *failed = h.part;
      return st;
    }
    if (++h.op < spans[h.part].to) {
      h.key = parts[h.part]->Key(h.op);
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  return Status::OK();
}

// Up to `n` - 1 keys of `parts`, ascending, that cut their `total` operations into ranges of
// about equal size, each key the first of its range.
std::vector<std::string_view> RangeStarts(const std::vector<const PartOps*>& parts, size_t total,
                                          size_t n) {
  std::vector<std::string_view> sample;
  const size_t step = std::max<size_t>(1, total / (n * 16));
  for (const PartOps* p : parts) {
    for (size_t k = 0; k < p->size(); k += step) sample.push_back(p->Key(k));
  }
  std::sort(sample.begin(), sample.end());
  std::vector<std::string_view> starts;
  for (size_t r = 1; r < n; ++r) {
    std::string_view s = sample[r * sample.size() / n];
    if (s > sample.front() && (starts.empty() || s > starts.back())) starts.push_back(s);
  }
  return starts;
}

// MergeByKey of every operation of `parts` into `out`, the same operations in the same order.
// A large block's key ranges are merged on the shared workers, each into a batch of `db` of its
// own, joined into `out` in key order; an `out` that cannot join them is merged into alone.
Status MergeParts(const std::vector<const PartOps*>& parts, storage::kvdb::Database* db,
                  storage::kvdb::Batch* out, size_t* failed) {
  size_t total = 0;
  std::vector<Span> whole(parts.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    whole[p] = {0, parts[p]->size()};
    total += parts[p]->size();
  }
  const size_t most = std::min(workpool::Shared().threads(), total / kMinRangeOps);
  if (db == nullptr || most < 2 || !out->Append(*db->NewBatch()).ok()) {
    return MergeByKey(parts, whole, out, failed);
  }
  const std::vector<std::string_view> starts = RangeStarts(parts, total, most);
  const size_t n = starts.size() + 1;
  if (n < 2) return MergeByKey(parts, whole, out, failed);
  std::vector<std::unique_ptr<storage::kvdb::Batch>> ranges(n);
  for (auto& r : ranges) r = db->NewBatch();
  std::vector<Status> status(n);
  std::vector<size_t> part_failed(n, 0);
  workpool::ParallelJob job(n, [&](size_t r) {
    std::vector<Span> spans(parts.size());
    for (size_t p = 0; p < parts.size(); ++p) {
      spans[p].from = r == 0 ? 0 : parts[p]->LowerBound(starts[r - 1]);
      spans[p].to = r + 1 == n ? parts[p]->size() : parts[p]->LowerBound(starts[r]);
    }
    status[r] = MergeByKey(parts, spans, ranges[r].get(), &part_failed[r]);
  });
  job.Wait();
  for (size_t r = 0; r < n; ++r) {
    if (!status[r].ok()) {
      *failed = part_failed[r];
      return status[r];
    }
  }
  for (size_t r = 0; r < n; ++r) {
    if (Status st = out->Append(*ranges[r]); !st.ok()) {
      *failed = 0;
      return st;
    }
  }
  return Status::OK();
}

}  // namespace

struct BlockApply::Part {
  std::vector<int> txs;  // ascending: each conflict group's transactions in block order
  std::unique_ptr<TrackedBatch> batch;
  PartOps* ops = nullptr;  // owned by `batch`
  BatchCachePart cache;    // what the part spends and makes, apart from the other parts
  std::optional<Failure> failure;
};

BlockApply::BlockApply(State& s, const State::WriteHeld& held, const qldgpb::InternalBlock& block,
                       storage::kvdb::Batch* batch, std::function<bool(int)> apply_tx,
                       bool may_split)
    : s_(s),
      held_(held),
      block_(block),
      batch_(batch),
      apply_tx_(std::move(apply_tx)),
      earliest_failure_(block.transactions_size()) {
  Plan(may_split);
}

BlockApply::~BlockApply() { WaitParts(); }

void BlockApply::WaitParts() {
  if (job_) job_->Wait();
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
  s_.AssertWriteHeld(held_);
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

void BlockApply::ApplyPart(Part& part) {
  auto ops = std::make_unique<PartOps>();
  part.ops = ops.get();
  part.batch = std::make_unique<TrackedBatch>(std::move(ops), *static_cast<TrackedBatch*>(batch_),
                                              &part.cache);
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
  part.ops->SortByKey();
}

void BlockApply::Start() {
  if (!parallel_ || job_) return;
  // The batch caches learn the batch before any part runs.
  s_.utxo()->CleanBatchCache(batch_);
  job_ = std::make_shared<workpool::ParallelJob>(parts_.size(), [this](size_t k) { ApplyPart(parts_[k]); });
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
  std::vector<const PartOps*> ops;
  ops.reserve(parts_.size());
  for (const Part& part : parts_) ops.push_back(part.ops);
  size_t failed = 0;
  if (Status st = MergeParts(ops, s_.GetLDB(), batch_, &failed); !st.ok()) {
    const Part& part = parts_[failed];
    return Failure{part.txs.empty() ? 0 : part.txs.front(), false, st};
  }
  for (Part& part : parts_) s_.utxo()->MergeBatchCachePart(batch_, std::move(part.cache));
  return std::nullopt;
}

}  // namespace qchain::state
