/*
 * Converts records between the node API and ledger forms, and derives a transaction's id, signing
 * digest and signature. Most functions only fix the two types of ConvertTwin, which does the work
 * through the encoded bytes. The hashing and signing functions first turn the API transaction into
 * its ledger form and then call txhash, so both sides hash the same record. Nothing is stored
 * between calls, and inputs are left unmodified.
 */
#include "service/common/convert.h"

#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "lib/bigint/bigint.h"

namespace qchain::service {

std::optional<qldgpb::Transaction> TxToQledger(const pb::Transaction* tx) {
  return ConvertTwin<qldgpb::Transaction>(tx);
}
std::optional<pb::Transaction> TxToQchain(const qldgpb::Transaction* tx) {
  return ConvertTwin<pb::Transaction>(tx);
}
std::optional<pb::InternalBlock> BlockToQchain(const qldgpb::InternalBlock* block) {
  return ConvertTwin<pb::InternalBlock>(block);
}
std::optional<pb::InvokeResponse> ConvertInvokeResp(const protos::InvokeResponse* resp) {
  return ConvertTwin<pb::InvokeResponse>(resp);
}
std::optional<pb::Utxo> UtxoToQchain(const qldgpb::Utxo* utxo) {
  return ConvertTwin<pb::Utxo>(utxo);
}
std::optional<pb::Acl> AclToQchain(const protos::Acl* acl) { return ConvertTwin<pb::Acl>(acl); }
std::optional<pb::ContractStatus> ContractStatusToQchain(const protos::ContractStatus* status) {
  return ConvertTwin<pb::ContractStatus>(status);
}
std::optional<pb::TokenFrozenDetail> BalanceDetailToQchain(
    const qldgpb::BalanceDetailInfo* detail) {
  return ConvertTwin<pb::TokenFrozenDetail>(detail);
}
std::optional<pb::LedgerMeta> LedgerMetaToQchain(const qldgpb::LedgerMeta* meta) {
  return ConvertTwin<pb::LedgerMeta>(meta);
}
std::optional<pb::UtxoMeta> UtxoMetaToQchain(const qldgpb::UtxoMeta* meta) {
  return ConvertTwin<pb::UtxoMeta>(meta);
}

Result<std::vector<protos::InvokeRequest>> ConvertInvokeReq(const List<pb::InvokeRequest>& reqs) {
  std::vector<protos::InvokeRequest> out;
  out.reserve(reqs.size());
  for (const pb::InvokeRequest& r : reqs) {
    // The address of a list element is never null, so a failure here comes from encoding or
    // decoding, for example a string field with invalid UTF-8.
    std::optional<protos::InvokeRequest> c = ConvertTwin<protos::InvokeRequest>(&r);
    if (!c) return Status(kErrConvertInvokeRequest);
    out.push_back(std::move(*c));
  }
  return out;
}

// Unlike ConvertTwin, this copies known fields only: unknown fields of the source are dropped, and
// a non-null record gives a result without any decoding step that could fail.
std::optional<pb::UtxoRecord> UtxoRecordToQchain(const qldgpb::UtxoRecord* record) {
  if (record == nullptr) return std::nullopt;
  pb::UtxoRecord out;
  out.set_utxocount(record->utxocount());
  out.set_utxoamount(record->utxoamount());
  for (const qldgpb::UtxoKey& item : record->item()) {
    pb::UtxoKey* key = out.add_item();
    key->set_reftxid(item.reftxid());
    key->set_offset(item.offset());
    key->set_amount(item.amount());
  }
  return out;
}

Result<std::string> AmountToBytes(std::string_view decimal) {
  std::optional<bigint::BigInt> v = bigint::BigInt::ParseDecimal(decimal);
  // Amount bytes carry no sign, so a negative value has to be refused before ToBytes. The rejected
  // text goes into the error as its detail.
  if (!v || v->IsNegative()) return Status::Error(kErrBadAmount, decimal);
  return v->ToBytes();
}

std::string AmountFromBytes(std::string_view bytes) {
  // Leading zero bytes vanish on the way back: 00 01 00 becomes "256", and AmountToBytes turns
  // that into 01 00.
  return bigint::BigInt::FromBytes(bytes).ToDecimal();
}

Result<pb::TxOutput> TxOutputFromAccount(const pb::TxDataAccount& account) {
  // A bad amount returns here, before an output exists. The address and frozen height are copied
  // without a check.
  QC_ASSIGN_OR_RETURN(std::string amount, AmountToBytes(account.amount()));
  pb::TxOutput out;
  out.set_amount(std::move(amount));
  out.set_to_addr(account.address());
  out.set_frozen_height(account.frozen_height());
  return out;
}

std::vector<std::string> PeerInfoToStrings(const protos::PeerInfo& info) {
  std::vector<std::string> out;
  out.reserve(info.peer_size());
  // Only the direct neighbours are read; a neighbour's own peer list is not followed.
  for (const protos::PeerInfo& p : info.peer()) out.push_back(p.address());
  return out;
}

Result<std::string> MakeTxId(const pb::Transaction* tx) {
  // A null transaction and one that does not decode in the ledger form both end as
  // kErrTxConvertFail. The id is returned, not written into the transaction.
  std::optional<qldgpb::Transaction> ltx = TxToQledger(tx);
  if (!ltx) return Status(kErrTxConvertFail);
  return txhash::MakeTransactionID(*ltx);
}

Result<std::string> MakeTxDigestHash(const pb::Transaction* tx) {
  std::optional<qldgpb::Transaction> ltx = TxToQledger(tx);
  if (!ltx) return Status(kErrTxConvertFail);
  return txhash::MakeTxDigestHash(*ltx);
}

Result<std::string> ComputeTxSign(crypto::base::CryptoClient& crypto, const pb::Transaction* tx,
                                  std::string_view json_sk) {
  std::optional<qldgpb::Transaction> ltx = TxToQledger(tx);
  if (!ltx) return Status(kErrTxConvertFail);
  // The signature is only returned; adding it to the transaction is left to the caller.
  return txhash::ProcessSignTx(crypto, *ltx, json_sk);
}

}  // namespace qchain::service
