// Test doubles of the qpoa tests: a trunk whose state holds the validator key per height, and
// a kernel call over a map of stored values.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/consensus/consensus.h"
#include "kernel/contract/contract.h"

namespace qchain::consensus::qpoa::qpoatest {

// A trunk of blocks whose state holds, per height, what the validator key held after it.
class SetLedger : public LedgerRely {
 public:
  // A header whose fields a test sets directly; the links and signature parts are fixed answers,
  // and every block counts as being in the trunk.
  struct Blk : BlockInterface {
    std::string id;
    int64_t height = 0;
    std::string proposer, storage;
    int64_t ts = 0;
    std::string GetBlockid() const override { return id; }
    Result<std::string> GetConsensusStorage() const override { return storage; }
    int64_t GetHeight() const override { return height; }
    bool GetInTrunk() const override { return true; }
    std::string GetNextHash() const override { return ""; }
    // Derived from the height, not stored, so it relies on the "b" + height ids the ledger's
    // constructor gives: block 7 answers "b6", and block 0 answers "b-1", which matches no id
    // given there.
    std::string GetPreHash() const override { return "b" + std::to_string(height - 1); }
    std::string GetProposer() const override { return proposer; }
    std::string GetPublicKey() const override { return ""; }
    std::string GetSign() const override { return ""; }
    int64_t GetTimestamp() const override { return ts; }
    std::vector<std::string> GetTxIDs() const override { return {}; }
    Result<std::string> MakeBlockId() override { return id; }
    Status SetItem(const std::string&, const std::any&) override { return Status::OK(); }
  };
  // The state as of one block, reduced to a single key. The value is copied in at construction, so
  // an EditAt made later does not show in a reader already handed out. The bucket is ignored: the
  // key reads the same under any bucket name.
  class Reader : public ledger::QMReader {
   public:
    Reader(std::string key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}
    Result<ledger::VersionedData> Get(std::string_view, std::string_view k) override {
      ledger::VersionedData d;
      // An empty value counts as never written: `pure_data` is left as default-constructed, just
      // as for a key other than the one held.
      if (k == key_ && !value_.empty()) {
        auto p = std::make_shared<ledger::PureData>();
        p->value = value_;
        d.pure_data = p;
      }
      return d;
    }
    // There is no uncommitted layer here, so both reads give the same answer.
    Result<ledger::VersionedData> GetUncommited(std::string_view b, std::string_view k) override {
      return Get(b, k);
    }
    Result<std::unique_ptr<ledger::QMIterator>> Select(std::string_view, std::string_view,
                                                       std::string_view) override {
      return Status::Error("none");
    }
    // Gives the value as plain text for TipReader; another key yields an empty string, not an
    // error.
    std::string Snap(std::string_view k) { return k == key_ ? value_ : std::string(); }

   private:
    std::string key_, value_;
  };
  // Adapts a Reader to the interface that returns bare strings. A key with no value is therefore a
  // successful empty result, and callers must test the text, not the status.
  class TipReader : public ledger::QMSnapshotReader {
   public:
    explicit TipReader(std::shared_ptr<Reader> r, std::string key)
        : r_(std::move(r)), key_(std::move(key)) {}
    Result<std::string> Get(std::string_view, std::string_view k) override { return r_->Snap(k); }

   private:
    std::shared_ptr<Reader> r_;
    std::string key_;
  };

  // Builds blocks 0 to `tip` inclusive, so a tip of 110 makes 111 blocks. The index in `blocks`
  // equals the height, which Set and QueryBlockHeaderByHeight depend on, and the last element is
  // the tip. `tip` must not be negative, as the tip queries call back() on the vector.
  explicit SetLedger(int64_t tip, std::string key = "0_validates") : key_(std::move(key)) {
    for (int64_t h = 0; h <= tip; ++h) {
      auto b = std::make_shared<Blk>();
      b->id = "b" + std::to_string(h);
      b->height = h;
      blocks.push_back(b);
    }
  }
  // Block `h` (replacing the trunk's) with its proposer, timestamp and consensus storage.
  std::shared_ptr<Blk> Set(int64_t h, std::string proposer, int64_t ts_ns,
                           std::string storage = "") {
    // The block object is changed in place, so pointers handed out earlier see the new values too.
    // `h` must lie between 0 and the tip. Omitting `storage` clears what an earlier call stored.
    auto b = blocks[static_cast<size_t>(h)];
    b->proposer = std::move(proposer);
    b->ts = ts_ns;
    b->storage = std::move(storage);
    return b;
  }
  // From block `h` on, the key holds `value`.
  void EditAt(int64_t h, const std::string& value) { edits[h] = value; }
  // The map iterates by rising height, so the last edit at or below `h` wins. With edits at 100
  // and 105, height 99 gives an empty string, 104 the value of 100, and 105 its own.
  std::string ValueAt(int64_t h) const {
    std::string v;
    for (const auto& [eh, ev] : edits) {
      if (eh <= h) v = ev;
    }
    return v;
  }

  // The snapshot is the state after the block, its own edit included, because ValueAt counts an
  // edit at the same height. An unknown id is an error, which differs from a known block whose key
  // is still empty.
  Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view id) override {
    for (const auto& b : blocks) {
      if (b->id == id)
        return std::shared_ptr<ledger::QMReader>(
            std::make_shared<Reader>(key_, ValueAt(b->height)));
    }
    return Status::Error("no block");
  }
  Result<std::string> GetConsensusConf() override { return Status::Error("none"); }
  std::shared_ptr<BlockInterface> GetTipBlock() override { return blocks.back(); }
  Result<std::shared_ptr<ledger::QMReader>> GetTipSnapshot() override {
    return CreateSnapshot(blocks.back()->id);
  }
  // Reads the same value as GetTipSnapshot, but through the string interface, where an unset key
  // is an empty string.
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    return std::shared_ptr<ledger::QMSnapshotReader>(std::make_shared<TipReader>(
        std::make_shared<Reader>(key_, ValueAt(blocks.back()->height)), key_));
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeader(std::string_view id) override {
    for (const auto& b : blocks) {
      if (b->id == id) return std::shared_ptr<BlockInterface>(b);
    }
    return Status::Error("no block");
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeaderByHeight(int64_t h) override {
    // The range check comes before the cast, since a negative height would turn into a huge index.
    // Heights past the tip are errors, as for a node that does not hold the block yet.
    if (h < 0 || h >= static_cast<int64_t>(blocks.size())) return Status::Error("no height");
    return std::shared_ptr<BlockInterface>(blocks[static_cast<size_t>(h)]);
  }
  std::shared_ptr<BlockInterface> QueryTipBlockHeader() override { return blocks.back(); }

  std::vector<std::shared_ptr<Blk>> blocks;
  std::map<int64_t, std::string> edits;

 private:
  std::string key_;
};

// A kernel call over a map of stored values.
class FakeKContext : public contract::KContext {
 public:
  contract::Args args;
  std::string initiator = "QV1111111111111111@chain";
  // Keyed by bucket, a slash and the key, as in "$poa/0_validates"; a test that seeds or inspects
  // values directly must use the same form as Get and Put.
  std::map<std::string, std::string> stored;
  int64_t qfee = 0;

  void AddEvent(std::vector<protos::ContractEvent>) override {}
  // Fees add up over all calls on this context, so a test that makes several calls sees their sum;
  // the other limits are dropped.
  void AddResourceUsed(const contract::Limits& l) override { qfee += l.qfee; }
  const contract::Args& GetArgs() const override { return args; }
  const std::vector<std::string>& AuthRequire() const override { return none_; }
  Result<contract::Response> Call(std::string_view, std::string_view, std::string_view,
                                  const contract::Args&) override {
    return Status::Error("none");
  }
  const std::string& Caller() const override { return initiator; }
  // Leaves `stored` as it is, so a value remains readable after a delete.
  Status Del(std::string_view, std::string_view) override { return Status::OK(); }
  Status EmitAsyncTask(std::string_view, const nlohmann::json&) override { return Status::OK(); }
  Status Flush() override { return Status::OK(); }
  Result<std::string> Get(std::string_view b, std::string_view k) override {
    auto it = stored.find(std::string(b) + "/" + std::string(k));
    // A missing key is an error here, unlike the empty result of the snapshot readers above.
    if (it == stored.end()) return Status::Error("not found");
    return it->second;
  }
  const std::string& Initiator() const override { return initiator; }
  // Overwrites at once, with no sandbox or commit step: the next Get on this context returns the
  // new value.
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

 private:
  std::vector<std::string> none_;
  std::string none_str_;
};

}  // namespace qchain::consensus::qpoa::qpoatest
