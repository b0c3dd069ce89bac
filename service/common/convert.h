// Conversions between node API records (package pb) and their twins among the ledger and
// shared records (qldgpb, protos), and the transaction id, digest and signature of an API
// transaction.
//
// Twins have equal field numbers, types and names, so a record is converted by encoding it and
// decoding the bytes as the other type: nothing changes name, number, value or presence, and
// fields unknown to the target travel along as unknown fields. A single conversion gives
// nullopt for an absent input or when the bytes do not decode; the caller picks the error.
// Thread-safe: no shared state.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/crypto/client/base/crypto_client.h"
#include "lib/utils/status.h"
#include "protos/contract.pb.h"
#include "protos/network.pb.h"
#include "protos/permission.pb.h"
#include "service/common/errors.h"
#include "service/pb/qchain.pb.h"

namespace qchain::service {

template <typename T>
using List = google::protobuf::RepeatedPtrField<T>;

// `in` encoded and decoded as To; nullopt for a null `in` or bytes that do not decode.
template <typename To, typename From>
std::optional<To> ConvertTwin(const From* in) {
  if (in == nullptr) return std::nullopt;
  std::string bytes;
  if (!in->SerializeToString(&bytes)) return std::nullopt;
  To out;
  if (!out.ParseFromString(bytes)) return std::nullopt;
  return out;
}

std::optional<qldgpb::Transaction> TxToQledger(const pb::Transaction* tx);
std::optional<pb::Transaction> TxToQchain(const qldgpb::Transaction* tx);
std::optional<pb::InternalBlock> BlockToQchain(const qldgpb::InternalBlock* block);
std::optional<pb::InvokeResponse> ConvertInvokeResp(const protos::InvokeResponse* resp);
std::optional<pb::Utxo> UtxoToQchain(const qldgpb::Utxo* utxo);
std::optional<pb::Acl> AclToQchain(const protos::Acl* acl);
std::optional<pb::ContractStatus> ContractStatusToQchain(const protos::ContractStatus* status);
std::optional<pb::TokenFrozenDetail> BalanceDetailToQchain(const qldgpb::BalanceDetailInfo* detail);
std::optional<pb::LedgerMeta> LedgerMetaToQchain(const qldgpb::LedgerMeta* meta);
std::optional<pb::UtxoMeta> UtxoMetaToQchain(const qldgpb::UtxoMeta* meta);

// Each request of the list, in order, as the shared record; the first failure is
// kErrConvertInvokeRequest and gives no list.
Result<std::vector<protos::InvokeRequest>> ConvertInvokeReq(const List<pb::InvokeRequest>& reqs);

namespace internal {

template <typename T>
const T* AsPointer(const T& v) {
  return &v;
}
template <typename T>
const T* AsPointer(const T* v) {
  return v;
}

// Converts each element in order with `one`; an element that gives nothing (a null pointer
// included) ends it with `err` and no list.
template <typename To, typename Range, typename One>
Result<List<To>> ConvertList(const Range& in, One one, const ErrorCode& err) {
  List<To> out;
  for (const auto& e : in) {
    std::optional<To> c = one(AsPointer(e));
    if (!c) return Status(err);
    *out.Add() = std::move(*c);
  }
  return out;
}

}  // namespace internal

// List conversions over a list of records or of pointers to records (where a null element
// fails the list): "convert utxo failed", "convert contract status failed", "convert balance
// detail failed".
template <typename Range>
Result<List<pb::Utxo>> UtxoListToQchain(const Range& utxos) {
  return internal::ConvertList<pb::Utxo>(utxos, UtxoToQchain, kErrConvertUtxo);
}
template <typename Range>
Result<List<pb::ContractStatus>> ContractStatusListToQchain(const Range& list) {
  return internal::ConvertList<pb::ContractStatus>(list, ContractStatusToQchain,
                                                   kErrConvertContractStatus);
}
template <typename Range>
Result<List<pb::TokenFrozenDetail>> BalanceDetailsToQchain(const Range& details) {
  return internal::ConvertList<pb::TokenFrozenDetail>(details, BalanceDetailToQchain,
                                                      kErrConvertBalanceDetail);
}

// Field by field: the counts, the sum, and one key per item (an absent item gives a key of
// three empty texts when items come as pointers). nullopt for a null `record`.
std::optional<pb::UtxoRecord> UtxoRecordToQchain(const qldgpb::UtxoRecord* record);

// A decimal amount (digits with an optional "+") as amount bytes: big-endian, no leading zero
// bytes, zero as empty bytes. Negative amounts and other text are kErrBadAmount.
Result<std::string> AmountToBytes(std::string_view decimal);
// Amount bytes (big-endian, any leading zeros) as decimal text; "0" for empty bytes.
std::string AmountFromBytes(std::string_view bytes);

// The output a payee of a transfer becomes: its amount as bytes, its address as the receiving
// address, its frozen height.
Result<pb::TxOutput> TxOutputFromAccount(const pb::TxDataAccount& account);

// The neighbours' addresses, in order; the node's own address is not among them.
std::vector<std::string> PeerInfoToStrings(const protos::PeerInfo& info);

// The ledger's transaction id of an API transaction; kErrTxConvertFail when it is null.
Result<std::string> MakeTxId(const pb::Transaction* tx);

// The ledger's signing digest of an API transaction; kErrTxConvertFail when it is null.
Result<std::string> MakeTxDigestHash(const pb::Transaction* tx);

// A signature over the signing digest with the private key given as JSON text, read and used
// by `crypto`. The key, digest or signing error is returned unchanged.
Result<std::string> ComputeTxSign(crypto::base::CryptoClient& crypto, const pb::Transaction* tx,
                                  std::string_view json_sk);

}  // namespace qchain::service
