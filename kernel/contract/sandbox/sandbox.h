// The state sandbox of one execution: buffered reads, writes, range reads, transfers and
// events, turned into the read and write sets of a transaction; and its in-memory model.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/contract/contract.h"
#include "kernel/ledger/types.h"

namespace qchain::contract::sandbox {

inline constexpr ErrorCode kErrNotFound{"Key not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrHasDel{"Key has been mark as del"};
inline constexpr ErrorCode kErrNotSupport{"not support"};
inline constexpr ErrorCode kErrEmptyBucket{"empty bucket name"};
inline constexpr ErrorCode kErrBadRange{"bad select range, start key can't bigger than end key"};
// A read during verification of a key the transaction did not declare in its read set.
inline constexpr ErrorCode kErrNotInReadSet{"key not covered by the declared read set"};
inline constexpr ErrorCode kErrNoUtxoReader{"no utxo reader for transfer"};
inline constexpr ErrorCode kErrFromMismatch{"from address mismatch in utxo cache"};
inline constexpr ErrorCode kErrUtxoNotEnough{"utxo not enough in utxo cache"};
inline constexpr ErrorCode kErrReadMsgLength{"error while read message length"};
inline constexpr ErrorCode kErrUnmarshalMsg{"error while unmsarshal message"};

inline constexpr char kTransientBucket[] = "$transient";
inline constexpr char kContractUtxoInputKey[] = "ContractUtxo.Inputs";
inline constexpr char kContractUtxoOutputKey[] = "ContractUtxo.Outputs";
inline constexpr char kContractEventKey[] = "contractEvent";

// The one-byte value 0x00 that marks a deleted key.
inline bool IsDelFlag(std::string_view v) { return v.size() == 1 && v[0] == '\0'; }
// No ref txid and ref offset 0.
inline bool IsEmptyVersionedData(const ledger::VersionedData& v) {
  return v.ref_txid.empty() && v.ref_offset == 0;
}
// bucket + "/" + key.
std::string MakeRawKey(std::string_view bucket, std::string_view key);
// Three-way comparison; an absent key sorts after every present one.
int CompareBytes(const std::optional<std::string_view>& a,
                 const std::optional<std::string_view>& b);
// The smallest key above every key beginning with `prefix`, or none.
std::optional<std::string> PrefixEnd(std::string_view prefix);

// Unsigned bytewise order, a shorter key before every longer key it begins.
struct TreeCompare {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};
using Tree = std::map<std::string, ledger::VersionedData, TreeCompare>;

// An ordered in-memory versioned model. Iterators stay valid while entries are inserted.
class MemQModel : public ledger::QMReader {
 public:
  Result<ledger::VersionedData> Get(std::string_view bucket, std::string_view key) override;
  Result<ledger::VersionedData> GetUncommited(std::string_view bucket,
                                              std::string_view key) override;
  // Both keys present (an empty end gives an empty range).
  Result<std::unique_ptr<ledger::QMIterator>> Select(std::string_view bucket,
                                                     std::string_view start,
                                                     std::string_view end) override;
  Result<std::unique_ptr<ledger::QMIterator>> SelectRange(std::string_view bucket,
                                                          std::optional<std::string_view> start,
                                                          std::optional<std::string_view> end);
  Status Put(std::string_view bucket, std::string_view key, ledger::VersionedData value);
  std::unique_ptr<ledger::QMIterator> NewIterator();
  const Tree& tree() const { return tree_; }

 private:
  Tree tree_;
};

// The reader a transaction is verified over: the entries of its declared read set. A key the
// read set does not hold is refused with kErrNotInReadSet, never reported as absent.
std::unique_ptr<ledger::QMReader> QMReaderFromRWSet(const RWSet& rwset);

// Merges two ordered sources; on equal keys the front wins and the back's entry is dropped.
std::unique_ptr<ledger::QMIterator> NewMultiIterator(std::unique_ptr<ledger::QMIterator> front,
                                                     std::unique_ptr<ledger::QMIterator> back);
// Skips entries whose value is the deletion marker.
std::unique_ptr<ledger::QMIterator> NewStripDelIterator(std::unique_ptr<ledger::QMIterator> src);
// Gives value bytes.
std::unique_ptr<Iterator> NewContractIterator(std::unique_ptr<ledger::QMIterator> src);

// Hands out, in order, the contract UTXO inputs a transaction under verification declares.
class UTXOReader : public UtxoReader {
 public:
  explicit UTXOReader(std::vector<protos::TxInput> inputs) : inputs_(std::move(inputs)) {}
  Result<state::Selection> SelectUtxo(const std::string& from, const bigint::BigInt& amount,
                                      bool lock, bool exclude_unconfirmed) override;

 private:
  std::vector<protos::TxInput> inputs_;
  int64_t input_idx_ = 0;
};

// Message lists: a varint count, then for each message a varint length and its encoding.
template <typename M>
Result<std::string> MarshalMessages(const std::vector<M>& msgs);
Status ReadMessageList(std::string_view data,
                       const std::function<Status(std::string_view)>& on_message);
template <typename M>
Status UnmarshalMessages(std::string_view data, std::vector<M>* out) {
  std::vector<M> list;
  QC_RETURN_IF_ERROR(ReadMessageList(data, [&](std::string_view b) -> Status {
    M m;
    if (!m.ParseFromArray(b.data(), static_cast<int>(b.size()))) {
      return Status::Coded(kErrUnmarshalMsg, "error while unmsarshal message:bad encoding");
    }
    list.push_back(std::move(m));
    return Status::OK();
  }));
  *out = std::move(list);
  return Status::OK();
}
std::string EncodeMessageList(const std::vector<std::string>& encoded);

// The events a transaction carries in its write set.
Result<std::vector<protos::ContractEvent>> ParseContractEvents(const qldgpb::Transaction* tx);

// The sandbox of one execution.
class QMCache : public StateSandbox {
 public:
  explicit QMCache(const SandboxConfig& cfg);

  void AddEvent(std::vector<protos::ContractEvent> events) override;
  Status Del(std::string_view bucket, std::string_view key) override;
  // Fails, writing nothing, once the execution read a key outside a declared read set.
  Status Flush() override;
  Result<std::string> Get(std::string_view bucket, std::string_view key) override;
  Status Put(std::string_view bucket, std::string_view key, std::string_view value) override;
  RWSet GetRWSet() const override;
  Result<std::unique_ptr<Iterator>> Select(std::string_view bucket,
                                           std::optional<std::string_view> start,
                                           std::optional<std::string_view> end) override;
  Status Transfer(std::string_view from, std::string_view to,
                  const bigint::BigInt& amount) override;
  UTXORWSet GetUTXORWSet() const override;
  Result<ledger::VersionedData> GetUncommited(std::string_view bucket, std::string_view key);
  // Success, or the first read this execution made outside a declared read set.
  const Status& Validity() const { return invalid_; }

 private:
  Status FlushUTXORWSet();
  Status WriteEventRWSet();

  MemQModel inputs_cache_;
  MemQModel outputs_cache_;
  ledger::QMReader* model_;
  UtxoReader* utxo_reader_;
  state::UTXOSandbox utxo_sandbox_;
  std::vector<protos::ContractEvent> events_;
  Status invalid_;
};

std::unique_ptr<QMCache> NewQModelCache(const SandboxConfig& cfg);

template <typename M>
Result<std::string> MarshalMessages(const std::vector<M>& msgs) {
  std::vector<std::string> encoded;
  encoded.reserve(msgs.size());
  for (const auto& m : msgs) {
    std::string b;
    if (!m.SerializeToString(&b)) return Status::Error("encode message failed");
    encoded.push_back(std::move(b));
  }
  return EncodeMessageList(encoded);
}

}  // namespace qchain::contract::sandbox
