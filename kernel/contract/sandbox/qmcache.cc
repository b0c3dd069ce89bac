// The sandbox of one execution, its UTXO side and the "$transient" records.
#include <utility>

#include "kernel/contract/sandbox/sandbox.h"

namespace qchain::contract::sandbox {
namespace {

using ledger::QMIterator;
using ledger::VersionedData;

// The low seven bits go first, and the high bit of a byte says that more follow: 300 becomes 0xAC
// 0x02.
void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Reads a varint at *pos; false when the bytes end early or it runs over 64 bits.
bool GetVarint(std::string_view data, size_t* pos, uint64_t* v) {
  uint64_t r = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*pos >= data.size()) return false;
    uint8_t b = static_cast<uint8_t>(data[(*pos)++]);
    // The tenth byte has room for bit 63 alone, so a value above 1, which includes a set
    // continuation bit, would overflow.
    if (shift == 63 && b > 1) return false;
    r |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *v = r;
      return true;
    }
  }
  return false;
}

// Records the version of every key it takes from the model.
class RsetIterator : public QMIterator {
 public:
  RsetIterator(std::string bucket, QMCache* mc, std::unique_ptr<QMIterator> src)
      : bucket_(std::move(bucket)), mc_(mc), src_(std::move(src)) {}
  void Close() override { src_->Close(); }
  Status Error() const override { return src_->Error(); }
  std::string Key() const override { return src_->Key(); }
  VersionedData Value() const override { return src_->Value(); }
  // Get is called for its side effect of entering the key in the read set, and its result is
  // dropped. A key outside a declared read set still marks the execution invalid there.
  bool Next() override {
    if (!src_->Next()) return false;
    (void)mc_->Get(bucket_, src_->Key());
    return true;
  }

 private:
  std::string bucket_;
  // Borrowed, so the iterator must not outlive the cache.
  QMCache* mc_;
  std::unique_ptr<QMIterator> src_;
};

}  // namespace

std::string EncodeMessageList(const std::vector<std::string>& encoded) {
  std::string out;
  // An empty list encodes to no bytes, not to a zero count; {"a", "bc"} gives 02 01 'a' 02 'b'
  // 'c'.
  if (encoded.empty()) return out;
  PutVarint(&out, encoded.size());
  for (const auto& e : encoded) {
    PutVarint(&out, e.size());
    out.append(e);
  }
  return out;
}

// Each view passed on points into data. Bytes after the last message are ignored.
Status ReadMessageList(std::string_view data,
                       const std::function<Status(std::string_view)>& on_message) {
  if (data.empty()) return Status::OK();
  size_t pos = 0;
  uint64_t count = 0;
  if (!GetVarint(data, &pos, &count)) {
    return Status::Coded(kErrReadMsgLength, "error while read message length:bad varint");
  }
  // The count sizes no allocation, so an oversized one just runs out of bytes and fails.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t len = 0;
    if (!GetVarint(data, &pos, &len)) {
      return Status::Coded(kErrReadMsgLength, "error while read message length:bad varint");
    }
    // pos never exceeds data.size(), so this subtraction cannot wrap, whereas pos + len could for
    // a huge len.
    if (len > data.size() - pos) {
      return Status::Coded(kErrUnmarshalMsg, "error while unmsarshal message:unexpected EOF");
    }
    QC_RETURN_IF_ERROR(on_message(data.substr(pos, len)));
    pos += len;
  }
  return Status::OK();
}

Result<std::vector<protos::ContractEvent>> ParseContractEvents(const qldgpb::Transaction* tx) {
  std::vector<protos::ContractEvent> events;
  if (tx == nullptr) return events;
  for (const auto& out : tx->tx_outputs_ext()) {
    if (out.bucket() == kTransientBucket && out.key() == kContractEventKey) {
      QC_RETURN_IF_ERROR(UnmarshalMessages(out.value(), &events));
      break;
    }
  }
  return events;
}

// Takes inputs from input_idx_ on until they cover the amount. With 5 and 7 left, asking for 6
// takes both, total 12; asking then for 1 finds none left and fails.
Result<state::Selection> UTXOReader::SelectUtxo(const std::string& from,
                                                const bigint::BigInt& amount, bool, bool) {
  state::Selection sel;
  int64_t count = 0;
  for (size_t i = static_cast<size_t>(input_idx_); i < inputs_.size(); ++i) {
    const auto& in = inputs_[i];
    if (in.from_addr() != from) return kErrFromMismatch;
    sel.total += bigint::BigInt::FromBytes(in.amount());
    sel.inputs.push_back(in);
    ++count;
    // Tested after adding, so an amount of zero still consumes one input if one is left.
    if (sel.total >= amount) break;
  }
  if (sel.total < amount) return kErrUtxoNotEnough;
  // Moved on success alone, so a failed call can be repeated from the same input.
  input_idx_ += count;
  return sel;
}

QMCache::QMCache(const SandboxConfig& cfg)
    : model_(cfg.qm_reader), utxo_reader_(cfg.utxo_reader), utxo_sandbox_(cfg.utxo_reader) {}

std::unique_ptr<QMCache> NewQModelCache(const SandboxConfig& cfg) {
  return std::make_unique<QMCache>(cfg);
}

void QMCache::AddEvent(std::vector<protos::ContractEvent> events) {
  for (auto& e : events) events_.push_back(std::move(e));
}

// Looks in this execution's writes, then in the answers already read, then in the model, and
// caches the model's answer as part of the read set.
Result<std::string> QMCache::Get(std::string_view bucket, std::string_view key) {
  auto w = outputs_cache_.Get(bucket, key);
  if (w.ok()) {
    const std::string& v = w->pure_data->value;
    if (IsDelFlag(v)) return kErrHasDel;
    return v;
  }
  VersionedData vd;
  auto r = inputs_cache_.Get(bucket, key);
  if (r.ok()) {
    vd = std::move(*r);
  } else {
    if (model_ == nullptr) return Status::Error("sandbox has no model");
    auto m = model_->Get(bucket, key);
    if (!m.ok()) {
      // Only the first read outside the declared set is kept; Flush later returns it even if the
      // caller ignored this error.
      if (m.status().Is(kErrNotInReadSet) && invalid_.ok()) invalid_ = m.status();
      return m.status();
    }
    vd = std::move(*m);
    if (!vd.pure_data) {
      vd.pure_data = std::make_shared<ledger::PureData>(
          ledger::PureData{std::string(bucket), std::string(key), std::string()});
    }
    (void)inputs_cache_.Put(bucket, key, vd);
  }
  // Tested after caching, so a key found absent is also in the read set.
  if (IsEmptyVersionedData(vd)) return kErrNotFound;
  if (IsDelFlag(vd.pure_data->value)) return kErrHasDel;
  return vd.pure_data->value;
}

Status QMCache::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  VersionedData vd;
  vd.pure_data = std::make_shared<ledger::PureData>(
      ledger::PureData{std::string(bucket), std::string(key), std::string(value)});
  // Reading first puts the key's prior version into the read set. The outcome is dropped, so a new
  // key or a failed read does not stop the write.
  if (bucket != kTransientBucket) (void)Get(bucket, key);
  return outputs_cache_.Put(bucket, key, std::move(vd));
}

// The explicit length keeps the zero byte; a plain literal would become an empty value, which is
// not a deletion.
Status QMCache::Del(std::string_view bucket, std::string_view key) {
  return Put(bucket, key, std::string_view("\0", 1));
}

RWSet QMCache::GetRWSet() const {
  RWSet rw;
  rw.rset.reserve(inputs_cache_.tree().size());
  for (const auto& [k, v] : inputs_cache_.tree()) rw.rset.push_back(v);
  rw.wset.reserve(outputs_cache_.tree().size());
  for (const auto& [k, v] : outputs_cache_.tree()) rw.wset.push_back(*v.pure_data);
  return rw;
}

Result<std::unique_ptr<Iterator>> QMCache::Select(std::string_view bucket,
                                                  std::optional<std::string_view> start,
                                                  std::optional<std::string_view> end) {
  QC_ASSIGN_OR_RETURN(auto out_it, outputs_cache_.SelectRange(bucket, start, end));
  QC_ASSIGN_OR_RETURN(auto in_it, inputs_cache_.SelectRange(bucket, start, end));
  if (model_ == nullptr) return Status::Error("sandbox has no model");
  QC_ASSIGN_OR_RETURN(auto model_it, model_->Select(bucket, start.value_or(std::string_view()),
                                                    end.value_or(std::string_view())));
  // Recording sits inside the deletion filter, so keys the model holds as deleted become read set
  // entries too.
  auto rset = std::make_unique<RsetIterator>(std::string(bucket), this, std::move(model_it));
  auto cached =
      NewMultiIterator(NewStripDelIterator(std::move(in_it)), NewStripDelIterator(std::move(rset)));
  // Writes are the front source and shadow what was read. They are not stripped, so a key deleted
  // here is delivered with the marker as its value.
  return NewContractIterator(NewMultiIterator(std::move(out_it), std::move(cached)));
}

Status QMCache::Transfer(std::string_view from, std::string_view to, const bigint::BigInt& amount) {
  if (amount.Sign() > 0 && utxo_reader_ == nullptr) return kErrNoUtxoReader;
  return utxo_sandbox_.Transfer(std::string(from), std::string(to), amount);
}

UTXORWSet QMCache::GetUTXORWSet() const { return utxo_sandbox_.GetUTXORWSets(); }

Result<VersionedData> QMCache::GetUncommited(std::string_view, std::string_view) {
  return kErrNotSupport;
}

// Encodes both sides before storing either, so an encoding failure writes nothing.
Status QMCache::FlushUTXORWSet() {
  std::string ins, outs;
  if (!utxo_sandbox_.GetUTXORWSets().rset.empty()) {
    QC_ASSIGN_OR_RETURN(ins, MarshalMessages(utxo_sandbox_.GetUTXORWSets().rset));
  }
  if (!utxo_sandbox_.GetUTXORWSets().wset.empty()) {
    QC_ASSIGN_OR_RETURN(outs, MarshalMessages(utxo_sandbox_.GetUTXORWSets().wset));
  }
  if (!ins.empty()) QC_RETURN_IF_ERROR(Put(kTransientBucket, kContractUtxoInputKey, ins));
  if (!outs.empty()) QC_RETURN_IF_ERROR(Put(kTransientBucket, kContractUtxoOutputKey, outs));
  return Status::OK();
}

// Events stay in events_, and a repeated Flush overwrites the same key with the full list.
Status QMCache::WriteEventRWSet() {
  if (events_.empty()) return Status::OK();
  QC_ASSIGN_OR_RETURN(std::string b, MarshalMessages(events_));
  return Put(kTransientBucket, kContractEventKey, b);
}

Status QMCache::Flush() {
  if (!invalid_.ok()) return invalid_;
  QC_RETURN_IF_ERROR(FlushUTXORWSet());
  return WriteEventRWSet();
}

}  // namespace qchain::contract::sandbox
