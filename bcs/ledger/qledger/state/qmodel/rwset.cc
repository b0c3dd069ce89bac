/*
 * Turns the read and write sets of an execution into transaction input and output records,
 * compares two write sets regardless of order, and reads back the contract-spent inputs carried as
 * a transient write. The conversions keep the order of entries, which matters for outputs because
 * a version names its output by position.
 */
#include "bcs/ledger/qledger/state/qmodel/rwset.h"

#include <algorithm>

#include "bcs/ledger/qledger/state/qmodel/qmodel.h"

namespace qchain::state {

using ledger::PureData;

std::vector<protos::TxInputExt> GetTxInputs(const std::vector<ledger::VersionedData>& rset) {
  std::vector<protos::TxInputExt> out;
  out.reserve(rset.size());
  for (const auto& vd : rset) {
    protos::TxInputExt in;
    in.set_bucket(ledger::GetBucket(vd.pure_data.get()));
    in.set_key(ledger::GetKey(vd.pure_data.get()));
    in.set_ref_txid(vd.ref_txid);
    in.set_ref_offset(vd.ref_offset);
    out.push_back(std::move(in));
  }
  return out;
}

std::vector<protos::TxOutputExt> GetTxOutputs(const std::vector<PureData>& wset) {
  std::vector<protos::TxOutputExt> out;
  out.reserve(wset.size());
  for (const auto& pd : wset) {
    protos::TxOutputExt o;
    o.set_bucket(pd.bucket);
    o.set_key(pd.key);
    o.set_value(pd.value);
    out.push_back(std::move(o));
  }
  return out;
}

bool Equal(const std::vector<PureData>& a, const std::vector<PureData>& b) {
  if (a.size() != b.size()) return false;
  // Ordering by value after the raw key lines up repeated keys too: k=1, k=2 equals k=2, k=1.
  auto less = [](const PureData* x, const PureData* y) {
    // std::string compares as unsigned bytes through char_traits<char>::compare.
    int c = MakeRawKey(x->bucket, x->key).compare(MakeRawKey(y->bucket, y->key));
    if (c != 0) return c < 0;
    return x->value < y->value;
  };
  // Sorting pointers leaves the callers' vectors in their own order and copies no entries.
  std::vector<const PureData*> sa, sb;
  for (const auto& p : a) sa.push_back(&p);
  for (const auto& p : b) sb.push_back(&p);
  std::sort(sa.begin(), sa.end(), less);
  std::sort(sb.begin(), sb.end(), less);
  for (size_t i = 0; i < sa.size(); ++i) {
    if (MakeRawKey(sa[i]->bucket, sa[i]->key) != MakeRawKey(sb[i]->bucket, sb[i]->key) ||
        sa[i]->value != sb[i]->value) {
      return false;
    }
  }
  return true;
}

Result<std::vector<protos::TxInput>> ParseContractUtxoInputs(const qldgpb::Transaction* tx) {
  std::vector<protos::TxInput> inputs;
  if (!tx) return inputs;
  // Points into the transaction, and a later match replaces an earlier one.
  const std::string* value = nullptr;
  for (const auto& out : tx->tx_outputs_ext()) {
    if (out.bucket() == kTransientBucket && out.key() == kContractUtxoInputKey)
      value = &out.value();
  }
  // An empty value has to stop here: the decoder would fail to read a count from it and report an
  // error.
  if (!value || value->empty()) return inputs;
  QC_RETURN_IF_ERROR(UnmsarshalMessages<protos::TxInput>(std::string_view(*value), &inputs));
  return inputs;
}

}  // namespace qchain::state
