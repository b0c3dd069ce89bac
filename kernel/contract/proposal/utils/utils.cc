/*
 * Turns balances, triggers and proposals into stored JSON text and back, and checks the decimal
 * strings and arguments that kernel methods receive. Writers emit fixed fields in a fixed order
 * and sort the keys of free-form args, so equal records give equal bytes. Readers take a missing
 * or null amount or height as zero and pass a wrong type up as an error. Token amounts stay big
 * integers in both directions, while numbers inside args go through a double.
 */
#include "kernel/contract/proposal/utils/utils.h"

namespace qchain::proposal::utils {
namespace {

// A double is exact for integers only up to 2^53, so 9007199254740993 in args is written as
// 9007199254740992. Balances use a writer without this option.
json::WriteOptions GenericOptions() {
  json::WriteOptions o;
  o.numbers_as_double = true;
  return o;
}

// A JSON number holding an integer of any size.
Result<bigint::BigInt> BigOf(const json::Value& v) {
  // Parses the number's own text, not a converted value, so an amount beyond 64 bits keeps all its
  // digits.
  if (!v.is_number()) return Status(json::kErrType);
  auto b = bigint::BigInt::ParseDecimal(v.text());
  if (!b) return Status(json::kErrNumber);
  return *std::move(b);
}

Result<std::string> TextOf(const json::Value& v) {
  if (v.is_null()) return std::string();
  return v.AsString();
}

// Generic args: an object or null.
Result<json::Value> ArgsOf(const json::Value& v) {
  if (!v.is_null() && !v.is_object()) return Status(json::kErrType);
  return v;
}

// Shared by EncodeTrigger and EncodeProposal, so a trigger has the same form alone and inside a
// proposal. Errors stay in the writer; the caller must check its status.
void WriteTrigger(json::Writer& w, const TriggerDesc& t) {
  w.BeginObject();
  w.Key("height").Int(t.height);
  w.Key("module").String(t.module);
  w.Key("contract").String(t.contract);
  w.Key("method").String(t.method);
  w.Key("args").Write(t.args, json::Writer::kSortKeys);
  w.EndObject();
}

}  // namespace

// Seeding both lock types makes EncodeBalance write both keys even for an account that never
// locked anything.
GovernTokenBalance NewGovernTokenBalance() {
  GovernTokenBalance b;
  b.locked_balances[kLockOrdinary] = 0;
  b.locked_balances[kLockVdpos] = 0;
  return b;
}

// The map iterates in key order, which fixes the output. A total of 100 with 30 held as "ordinary"
// gives {"total_balance":100,"locked_balances":{"ordinary":30,"vdpos":0}}.
std::string EncodeBalance(const GovernTokenBalance& b) {
  json::Writer w;
  w.BeginObject();
  w.Key("total_balance").Number(b.total_balance.ToDecimal());
  w.Key("locked_balances").BeginObject();
  for (const auto& [type, amount] : b.locked_balances) w.Key(type).Number(amount.ToDecimal());
  w.EndObject();
  w.EndObject();
  return w.Take();
}

Result<GovernTokenBalance> DecodeBalance(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Status(json::kErrType);
  GovernTokenBalance b = NewGovernTokenBalance();
  if (const json::Value* t = v.Find("total_balance"); t != nullptr && !t->is_null()) {
    QC_ASSIGN_OR_RETURN(b.total_balance, BigOf(*t));
  }
  if (const json::Value* l = v.Find("locked_balances"); l != nullptr && !l->is_null()) {
    if (!l->is_object()) return Status(json::kErrType);
    // Overwrites the seeded zeros and also keeps lock types other than those two, so they survive
    // a decode and encode.
    for (const auto& [type, amount] : l->members()) {
      QC_ASSIGN_OR_RETURN(b.locked_balances[type], BigOf(amount));
    }
  }
  return b;
}

Result<std::string> EncodeArgs(const json::Value& args) {
  json::Writer w(GenericOptions());
  w.Write(args, json::Writer::kSortKeys);
  QC_RETURN_IF_ERROR(w.status());
  return w.Take();
}

Result<std::string> EncodeTrigger(const TriggerDesc& t) {
  json::Writer w(GenericOptions());
  WriteTrigger(w, t);
  QC_RETURN_IF_ERROR(w.status());
  return w.Take();
}

// Parse uses this overload for the nested trigger and the text overload uses it after parsing. An
// empty object is a valid trigger here, with height 0.
Result<TriggerDesc> DecodeTrigger(const json::Value& v) {
  if (!v.is_object()) return Status(json::kErrType);
  TriggerDesc t;
  if (const json::Value* h = v.Find("height"); h != nullptr && !h->is_null()) {
    QC_ASSIGN_OR_RETURN(t.height, h->AsInt64());
  }
  QC_ASSIGN_OR_RETURN(t.module, TextOf(v["module"]));
  QC_ASSIGN_OR_RETURN(t.contract, TextOf(v["contract"]));
  QC_ASSIGN_OR_RETURN(t.method, TextOf(v["method"]));
  QC_ASSIGN_OR_RETURN(t.args, ArgsOf(v["args"]));
  return t;
}

Result<TriggerDesc> DecodeTrigger(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  return DecodeTrigger(v);
}

Result<std::string> EncodeProposal(const Proposal& p) {
  json::Writer w(GenericOptions());
  w.BeginObject();
  w.Key("args").Write(p.args, json::Writer::kSortKeys);
  w.Key("trigger");
  // An absent trigger is stored as null, which Parse reads back as no trigger; an empty object
  // would come back as a trigger with empty fields.
  if (p.trigger) {
    WriteTrigger(w, *p.trigger);
  } else {
    w.Null();
  }
  // Raw writes the digits as they are; this writer's number option would round a large vote count
  // to a double.
  w.Key("vote_amount").Raw(p.vote_amount.ToDecimal());
  w.Key("status").String(p.status);
  w.Key("proposer").String(p.proposer);
  w.EndObject();
  QC_RETURN_IF_ERROR(w.status());
  return w.Take();
}

Result<Proposal> Parse(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Status(json::kErrType);
  Proposal p;
  QC_ASSIGN_OR_RETURN(p.args, ArgsOf(v["args"]));
  if (const json::Value* t = v.Find("trigger"); t != nullptr && !t->is_null()) {
    QC_ASSIGN_OR_RETURN(p.trigger, DecodeTrigger(*t));
  }
  if (const json::Value* a = v.Find("vote_amount"); a != nullptr && !a->is_null()) {
    QC_ASSIGN_OR_RETURN(p.vote_amount, BigOf(*a));
  }
  QC_ASSIGN_OR_RETURN(p.status, TextOf(v["status"]));
  QC_ASSIGN_OR_RETURN(p.proposer, TextOf(v["proposer"]));
  return p;
}

// The digit check comes before parsing, so "-5", "+5" and " 5" are refused whatever the parser
// accepts. Leading zeros pass: "007" yields 7.
std::optional<bigint::BigInt> PlainDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return bigint::BigInt::ParseDecimal(text);
}

// Heights serve as key text, so each needs one spelling: a task filed under "07" is not in the
// range scanned for "7". "0" and "10" pass, "07" and "" do not. PlainDecimal refuses empty text
// first, which keeps text[0] in bounds.
bool CanonicalHeight(std::string_view text) {
  if (!PlainDecimal(text)) return false;
  return text == "0" || text[0] != '0';
}

// The pointer leads into the context's argument map and is good only while that map lives
// unchanged. An argument that is present but empty gives a non-null pointer.
const std::string* Arg(const contract::KContext& k, const char* name) {
  const auto& args = k.GetArgs();
  auto it = args.find(name);
  return it == args.end() ? nullptr : &it->second;
}

contract::Response Success(std::string body) {
  return contract::Response{200, "success", std::move(body)};
}

}  // namespace qchain::proposal::utils
