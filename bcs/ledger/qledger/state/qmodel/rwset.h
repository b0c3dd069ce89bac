// Conversions between execution read/write sets and transaction records, and message lists:
// a varint count followed by length-prefixed protocol-buffer messages.
#pragma once

#include <google/protobuf/message_lite.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/ledger/types.h"
#include "lib/utils/status.h"

namespace qchain::state {

inline constexpr ErrorCode kErrReadMessageLength{"error while read message length"};
inline constexpr ErrorCode kErrUnmarshalMessage{"error while unmsarshal message"};
inline constexpr ErrorCode kErrMarshalMessage{"marshal message failed"};
inline constexpr char kContractUtxoInputKey[] = "ContractUtxo.Inputs";
inline constexpr char kContractUtxoOutputKey[] = "ContractUtxo.Outputs";
inline constexpr char kContractEventKey[] = "contractEvent";

std::vector<protos::TxInputExt> GetTxInputs(const std::vector<ledger::VersionedData>& rset);
std::vector<protos::TxOutputExt> GetTxOutputs(const std::vector<ledger::PureData>& wset);
// The same entries in any order (raw key and value compared byte for byte).
bool Equal(const std::vector<ledger::PureData>& a, const std::vector<ledger::PureData>& b);

namespace internal {
inline void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}
// Reads a varint at *pos; false when the data ends first or it runs over ten bytes.
inline bool ReadVarint(std::string_view data, size_t* pos, uint64_t* v) {
  uint64_t r = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (*pos >= data.size()) return false;
    uint8_t b = static_cast<uint8_t>(data[(*pos)++]);
    r |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) {
      *v = r;
      return true;
    }
  }
  return false;
}
}  // namespace internal

template <typename M>
requires std::derived_from<M, google::protobuf::MessageLite> Result<std::string> MarshalMessages(
    const std::vector<M>& msgs) {
  std::string out;
  if (msgs.empty()) return out;
  internal::AppendVarint(&out, msgs.size());
  for (const auto& m : msgs) {
    std::string enc;
    if (!m.SerializeToString(&enc)) return kErrMarshalMessage;
    internal::AppendVarint(&out, enc.size());
    out += enc;
  }
  return out;
}

// Absent data leaves `target` unchanged. A count that the remaining bytes cannot hold (each
// message needs at least its length byte) is refused before anything is allocated; a
// message that fails to decode leaves the ones before it in place and empty ones after.
template <typename M>
requires std::derived_from<M, google::protobuf::MessageLite> Status
UnmsarshalMessages(std::optional<std::string_view> data, std::vector<M>* target) {
  if (!data) return Status::OK();
  size_t pos = 0;
  uint64_t count = 0;
  if (!internal::ReadVarint(*data, &pos, &count)) {
    return Status::Coded(kErrReadMessageLength, "error while read message length:unexpected EOF");
  }
  const size_t remaining = data->size() - pos;
  if (count > remaining) {
    return Status::Coded(kErrUnmarshalMessage, "error while unmsarshal message:message count " +
                                                   std::to_string(count) + " exceeds the " +
                                                   std::to_string(remaining) + " bytes left");
  }
  target->assign(count, M());
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t len = 0;
    if (!internal::ReadVarint(*data, &pos, &len) || len > data->size() - pos) {
      return Status::Coded(kErrUnmarshalMessage, "error while unmsarshal message:unexpected EOF");
    }
    M m;
    if (!m.ParseFromArray(data->data() + pos, static_cast<int>(len))) {
      return Status::Coded(kErrUnmarshalMessage,
                           "error while unmsarshal message:invalid message encoding");
    }
    pos += len;
    (*target)[i] = std::move(m);
  }
  return Status::OK();
}

// The contract-spent inputs carried in the write set under "$transient"/"ContractUtxo.Inputs";
// the last such entry wins. Empty when there is none.
Result<std::vector<protos::TxInput>> ParseContractUtxoInputs(const qldgpb::Transaction* tx);

}  // namespace qchain::state
