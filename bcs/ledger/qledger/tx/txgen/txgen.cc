/*
 * Builds the transactions that no user signs for: the root transaction from the genesis document,
 * the award, and the automatic one that carries read and write sets. Each builder fills the fields
 * first and computes the id last, from the finished transaction. Amounts enter as decimal text and
 * are stored as bytes. The rest reads the one amount a list of contract requests may transfer, and
 * bounds how many digits a sum of outputs can have, so that an over-long text can be refused
 * before it is converted.
 */
#include "bcs/ledger/qledger/tx/txgen/txgen.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "lib/json/json.h"
#include "lib/utils/utils.h"

namespace qchain::txgen {
namespace {

inline constexpr ErrorCode kErrDuplicatedTransfer{"duplicated contract transfer amount"};
inline constexpr ErrorCode kErrBadAmountInRequest{"bad amount in request"};

// Zero is accepted. Text that is no decimal integer fails with the text in the error; a negative
// number has its own error code.
Result<bigint::BigInt> ParseAmount(std::string_view text) {
  auto v = bigint::BigInt::ParseDecimal(text);
  if (!v) return Status::Error(kErrBadAmountText, std::string(text));
  if (v->IsNegative()) return Status(kErrNegativeAmount);
  return std::move(*v);
}

Status TypeError(const std::string& field, const char* type) {
  return Status::Error("json: cannot unmarshal into struct field RootJSON." + field + " of type " +
                       type);
}

// Both fields stay empty when the document leaves them out or sets them to null. An empty quota is
// not judged here but passed to ParseAmount.
struct Entry {
  std::string address;
  std::string quota;
};

// The root transaction's view of the genesis document: only the pre-distribution is used,
// decoded strictly by type (keys without regard to case).
Result<std::vector<Entry>> DecodePredistribution(std::string_view js) {
  QC_ASSIGN_OR_RETURN(json::Value doc, json::Parse(js));
  std::vector<Entry> out;
  // A null document counts as one without a pre-distribution and yields no entries.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return TypeError("", "struct");
  // The version and the miner are not used, but a wrong type in either still rejects the whole
  // document. Null counts as absent.
  if (const json::Value* v = doc.FindFold("version"); v && !v->is_null() && !v->is_string()) {
    return TypeError("version", "string");
  }
  if (const json::Value* c = doc.FindFold("consensus"); c && !c->is_null()) {
    if (!c->is_object()) return TypeError("consensus", "struct");
    const json::Value* m = c->FindFold("miner");
    if (m && !m->is_null() && !m->is_string()) return TypeError("consensus.miner", "string");
  }
  const json::Value* p = doc.FindFold("predistribution");
  if (p == nullptr || p->is_null()) return out;
  if (!p->is_array()) return TypeError("predistribution", "slice");
  for (const json::Value& e : p->elements()) {
    Entry entry;
    // A null element is not skipped: it becomes an entry with empty address and quota, and so
    // reaches ParseAmount.
    if (e.is_null()) {
      out.push_back(entry);
      continue;
    }
    if (!e.is_object()) return TypeError("predistribution", "struct");
    const json::Value* a = e.FindFold("address");
    const json::Value* q = e.FindFold("quota");
    if (a && !a->is_null()) {
      if (!a->is_string()) return TypeError("predistribution.address", "string");
      entry.address = a->text();
    }
    if (q && !q->is_null()) {
      if (!q->is_string()) return TypeError("predistribution.quota", "string");
      entry.quota = q->text();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The amount is written as its bytes, highest first: 1000 becomes 03 e8, and zero becomes the
// empty string.
void AddOutput(qldgpb::Transaction* tx, std::string_view address, const bigint::BigInt& amount) {
  auto* out = tx->add_tx_outputs();
  out->set_to_addr(std::string(address));
  out->set_amount(amount.ToBytes());
}

}  // namespace

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The result depends on the genesis text alone. Timestamp and nonce stay unset, so the same text
// gives the same transaction and id wherever it is built. One bad quota fails the whole
// transaction.
Result<qldgpb::Transaction> GenerateRootTx(std::string_view genesis_json) {
  QC_ASSIGN_OR_RETURN(std::vector<Entry> entries, DecodePredistribution(genesis_json));
  qldgpb::Transaction tx;
  for (const auto& e : entries) {
    QC_ASSIGN_OR_RETURN(bigint::BigInt amount, ParseAmount(e.quota));
    AddOutput(&tx, e.address, amount);
  }
  tx.set_version(0);
  // Keeps the document byte for byte, including spacing and fields that the decoding ignores.
  tx.set_desc(std::string(genesis_json));
  tx.set_coinbase(true);
  // Must follow the other setters: a field changed afterwards would no longer match the id.
  QC_ASSIGN_OR_RETURN(std::string id, txhash::MakeTransactionID(tx));
  tx.set_txid(std::move(id));
  return tx;
}

// One output and no inputs, marked as coinbase. The timestamp tells apart two awards of the same
// amount to the same address, which would otherwise get the same id.
Result<qldgpb::Transaction> GenerateAwardTx(std::string_view address, std::string_view award_amount,
                                            std::string_view desc, int64_t now_ns) {
  QC_ASSIGN_OR_RETURN(bigint::BigInt amount, ParseAmount(award_amount));
  qldgpb::Transaction tx;
  AddOutput(&tx, address, amount);
  tx.set_version(1);
  tx.set_coinbase(true);
  tx.set_desc(std::string(desc));
  tx.set_timestamp(now_ns);
  QC_ASSIGN_OR_RETURN(std::string id, txhash::MakeTransactionID(tx));
  tx.set_txid(std::move(id));
  return tx;
}

Result<qldgpb::Transaction> GenerateAwardTx(std::string_view address, std::string_view award_amount,
                                            std::string_view desc) {
  return GenerateAwardTx(address, award_amount, desc, NowNanos());
}

// Carries only the extended inputs and outputs, which are moved in, and leaves the plain ones
// empty. If the id cannot be computed, the status holds the error and the transaction comes back
// filled but without an id, so callers must check the status first.
AutoTx GenerateAutoTxWithRWSets(std::vector<protos::TxInputExt> inputs,
                                std::vector<protos::TxOutputExt> outputs, std::string nonce,
                                int64_t now_ns) {
  AutoTx r;
  r.tx.set_nonce(std::move(nonce));
  r.tx.set_timestamp(now_ns);
  r.tx.set_version(1);
  r.tx.set_autogen(true);
  for (auto& in : inputs) *r.tx.add_tx_inputs_ext() = std::move(in);
  for (auto& out : outputs) *r.tx.add_tx_outputs_ext() = std::move(out);
  auto id = txhash::MakeTransactionID(r.tx);
  if (!id.ok()) {
    r.status = id.status();
    return r;
  }
  r.tx.set_txid(std::move(*id));
  return r;
}

// Takes a fresh nonce and the current time, so repeated calls with equal sets give different
// transactions.
AutoTx GenerateAutoTxWithRWSets(std::vector<protos::TxInputExt> inputs,
                                std::vector<protos::TxOutputExt> outputs) {
  std::string nonce = utils::GenNonce();
  return GenerateAutoTxWithRWSets(std::move(inputs), std::move(outputs), std::move(nonce),
                                  NowNanos());
}

namespace {

// The digits of an optionally signed decimal text without its sign and leading zeros ("0" for
// zero); none when the text is no decimal integer. Linear in the text.
std::optional<std::pair<bool, std::string_view>> SignificantDigits(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Reached by an empty text and by a lone sign. Only one sign is removed, so "+-5" fails in the
  // loop below.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return std::pair{false, std::string_view("0")};
  return std::pair{neg, text.substr(first)};
}

}  // namespace

// Finds the single request with an amount, then checks its digits before any conversion. Without
// one, the result is a zero amount with text "0" and no contract name.
Result<ContractTransfer> ParseContractTransferRequest(
    const google::protobuf::RepeatedPtrField<protos::InvokeRequest>& requests, size_t max_digits) {
  ContractTransfer out;
  out.amount_text = "0";
  const protos::InvokeRequest* with_amount = nullptr;
  for (const auto& req : requests) {
    // Only an empty text means no amount. "0" counts as one, so two requests with "0" are refused
    // as duplicates.
    if (req.amount().empty()) continue;
    if (with_amount != nullptr) return Status(kErrDuplicatedTransfer);
    with_amount = &req;
  }
  if (with_amount == nullptr) return out;
  auto digits = SignificantDigits(with_amount->amount());
  if (!digits) return Status(kErrBadAmountInRequest);
  // The length is tested before ParseDecimal, so a huge text costs one scan and no big-number
  // work. Sign and leading zeros do not count: "+0012" has two digits.
  if (digits->second.size() > max_digits) return Status(kErrAmountTooLong);
  auto amount = bigint::BigInt::ParseDecimal(with_amount->amount());
  if (!amount) return Status(kErrBadAmountInRequest);
  out.amount = std::move(*amount);
  // Built from the scanned digits, which spares converting the number back to text.
  out.amount_text = (digits->first ? "-" : "") + std::string(digits->second);
  out.contract_name = with_amount->contract_name();
  return out;
}

size_t MaxOutputSumDigits(const google::protobuf::RepeatedPtrField<protos::TxOutput>& outputs) {
  // A sum of n amounts of at most B bytes each has at most B + 8 bytes; a number of b bytes
  // has at most floor(8b * log10(2)) + 1 digits, and 0.30103 > log10(2).
  size_t widest = 0;
  for (const auto& out : outputs) widest = std::max(widest, out.amount().size());
  // Eight bytes leave room for the carry of up to 2^64 amounts.
  const size_t bytes = widest + 8;
  // Multiplies before dividing to keep the precision. With a widest amount of one byte, 9 bytes
  // are 72 bits, 72 * 30103 / 100000 is 21, and the bound is 22. Without outputs it is 20.
  return bytes * 8 * 30103 / 100000 + 1;
}

}  // namespace qchain::txgen
