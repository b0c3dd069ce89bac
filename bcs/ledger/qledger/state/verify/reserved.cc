/*
 * Builds the reserved requests that stand at the head of a transaction, compares a transaction's
 * head with them, and tells whether a transfer falls under the white list. Argument templates are
 * parsed completely before any output is made, then filled with the joined names of the other
 * contracts. Those names come out the same before and after the reserved requests are put in
 * front, so building and verifying give equal arguments from the same chain parameters.
 */
#include "bcs/ledger/qledger/state/verify/reserved.h"

#include <set>

#include "bcs/ledger/qledger/state/meta/meta.h"

namespace qchain::state {
namespace {

inline constexpr ErrorCode kErrTemplate{"template: value: bad action"};

// The text escaping of an HTML template engine in text context.
void AppendHTMLEscaped(std::string* out, std::string_view s) {
  // Each byte is looked at once, so the '&' of an inserted entity is not escaped again: "a&b"
  // gives "a&amp;b". Bytes of multi-byte UTF-8 characters reach the default case and pass
  // unchanged.
  for (char c : s) {
    switch (c) {
      case '\0':
        *out += "\xEF\xBF\xBD";
        break;
      case '"':
        *out += "&#34;";
        break;
      case '&':
        *out += "&amp;";
        break;
      case '\'':
        *out += "&#39;";
        break;
      case '+':
        *out += "&#43;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      default:
        out->push_back(c);
    }
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsIdentChar(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One parsed piece of a template: literal text or an action.
struct Piece {
  bool action = false;
  std::string text;  // literal text, or the action's field name ("" for ".", "/" comment)
};

// On success the last piece is the literal after the final action, perhaps empty, so even an empty
// template gives one piece.
Result<std::vector<Piece>> ParseTemplate(std::string_view t) {
  std::vector<Piece> pieces;
  bool trim_next = false;
  while (true) {
    size_t open = t.find("{{");
    std::string_view lit = t.substr(0, open);
    if (trim_next) {
      while (!lit.empty() && IsSpace(lit.front())) lit.remove_prefix(1);
    }
    trim_next = false;
    if (open == std::string_view::npos) {
      pieces.push_back({false, std::string(lit)});
      return pieces;
    }
    std::string_view rest = t.substr(open + 2);
    // A trim marker counts only with a blank after its '-'. The '-' is then removed so that it
    // does not become part of the action body.
    bool trim_left = rest.size() >= 2 && rest[0] == '-' && IsSpace(rest[1]);
    if (trim_left) {
      while (!lit.empty() && IsSpace(lit.back())) lit.remove_suffix(1);
      rest.remove_prefix(1);
    }
    pieces.push_back({false, std::string(lit)});
    size_t close = rest.find("}}");
    if (close == std::string_view::npos) return Status::Error(kErrTemplate, "unclosed action");
    std::string_view body = rest.substr(0, close);
    // The closing marker needs a blank before its '-'. It acts in the next round, on the literal
    // that follows: "a  {{- .ContractNames -}}  b" gives "a", the field and "b".
    if (body.size() >= 2 && body.back() == '-' && IsSpace(body[body.size() - 2])) {
      trim_next = true;
      body.remove_suffix(1);
    }
    t = rest.substr(close + 2);
    body = TrimSpace(body);
    if (body.size() >= 4 && body.substr(0, 2) == "/*" && body.substr(body.size() - 2) == "*/") {
      continue;  // a comment
    }
    if (body.empty() || body[0] != '.') {
      return Status::Error(kErrTemplate, std::string(body));
    }
    // For "{{.}}" the field is empty and stands for the whole record. A nested path such as ".A.B"
    // fails on its second dot.
    std::string_view field = body.substr(1);
    for (char c : field) {
      if (!IsIdentChar(c)) return Status::Error(kErrTemplate, std::string(body));
    }
    if (!field.empty() && field[0] >= '0' && field[0] <= '9') {
      return Status::Error(kErrTemplate, std::string(body));
    }
    pieces.push_back({true, std::string(field)});
  }
}

}  // namespace

Result<std::string> FillReservedTemplate(std::string_view templ, std::string_view contract_names) {
  QC_ASSIGN_OR_RETURN(std::vector<Piece> pieces, ParseTemplate(templ));
  std::string out;
  for (const Piece& p : pieces) {
    if (!p.action) {
      out += p.text;
    } else if (p.text == "ContractNames") {
      AppendHTMLEscaped(&out, contract_names);
    } else if (p.text.empty()) {
      // The whole record, printed as a record with one field.
      out += "{";
      AppendHTMLEscaped(&out, contract_names);
      out += "}";
    } else {
      // Leaves the loop over the pieces, so later text and actions are dropped while the call
      // still succeeds: "before{{.Other}}after" gives "before".
      break;  // no such field: execution stops with what it wrote
    }
  }
  return out;
}

std::string GenContractNames(const std::vector<protos::InvokeRequest>& reqs) {
  std::string out;
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (i) out += ",";
    out += reqs[i].contract_name();
  }
  return out;
}

Result<std::vector<protos::InvokeRequest>> ReservedContracts::GetReservedContractRequests(
    const std::vector<protos::InvokeRequest>& req, bool is_pre_exec) {
  std::vector<protos::InvokeRequest> reserved = rely_->GetReservedContracts();
  if (reserved.empty()) return reserved;
  std::string listed;
  for (const auto& r : reserved) listed += (listed.empty() ? "" : " ") + r.ShortDebugString();
  Debug("MetaReservedContracts", "reservedContracts", listed);

  std::string names;
  if (!is_pre_exec) {
    // Only the count is checked here; comparing contents is left to
    // VerifyReservedContractRequests. The check also keeps the iterator below within req.
    if (req.size() < reserved.size()) {
      Warn("req should contain reservedContracts");
      return kErrGetReservedContracts;
    }
    // With one reserved request and req [check, c1, c2] the names are "c1,c2", as pre-execution
    // gets from [c1, c2]. Equal sizes give an empty string.
    names = GenContractNames(std::vector<protos::InvokeRequest>(
        req.begin() + static_cast<std::ptrdiff_t>(reserved.size()), req.end()));
  } else {
    names = GenContractNames(req);
  }
  std::vector<protos::InvokeRequest> out;
  out.reserve(reserved.size());
  for (const protos::InvokeRequest& r : reserved) {
    protos::InvokeRequest filled = r;
    filled.clear_args();
    for (const auto& [name, value] : r.args()) {
      Result<std::string> text = FillReservedTemplate(value, names);
      if (!text.ok()) {
        Warn("reserved contract argument is not a template", "arg", name, "error", text.status());
        // One argument that does not parse fails the whole call. The parse error goes to the log
        // alone; the caller sees the fixed code.
        return kErrGetReservedContracts;
      }
      (*filled.mutable_args())[name] = *std::move(text);
    }
    out.push_back(std::move(filled));
  }
  return out;
}

bool ReservedContracts::VerifyReservedContractRequests(
    const std::vector<protos::InvokeRequest>& reserved,
    const std::vector<protos::InvokeRequest>& tx_reqs) {
  // Guards the indexing below. Requests after the reserved ones are not compared.
  if (tx_reqs.size() < reserved.size()) return false;
  for (size_t i = 0; i < reserved.size(); ++i) {
    const protos::InvokeRequest& want = reserved[i];
    const protos::InvokeRequest& got = tx_reqs[i];
    if (want.module_name() != got.module_name() || want.contract_name() != got.contract_name() ||
        want.method_name() != got.method_name()) {
      return false;
    }
    for (const auto& [name, value] : got.args()) {
      auto it = want.args().find(name);
      // A name the reserved request lacks is compared with an empty string. The conditional yields
      // a temporary, which the reference keeps alive for the rest of the loop body.
      const std::string& expected = it == want.args().end() ? std::string() : it->second;
      if (expected != value) return false;
    }
  }
  return true;
}

bool ReservedContracts::VerifyReservedWhitelist(const qldgpb::Transaction& tx) {
  if (rely_->GetReservedContracts().empty()) {
    Debug("verifyReservedWhitelist false reservedReqs is empty");
    return false;
  }
  const std::string account = rely_->GetReservedWhitelistAccount();
  Debug("verifyReservedWhitelist", "accountName", account);
  if (account.empty()) {
    Warn("verifyReservedWhitelist false, the chain does not have reserved whitelist", "accountName",
         account);
    return false;
  }
  // A null manager is turned into an error result, so it ends in the same refusal as a failed
  // lookup.
  Result<std::optional<protos::Acl>> acl =
      acl_ ? acl_->GetAccountACL(account)
           : Result<std::optional<protos::Acl>>(Status::Error("acl manager is nil"));
  if (!acl.ok() || !acl->has_value()) {
    Warn("verifyReservedWhitelist false, get reserved whitelist acl failed", "err",
         acl.ok() ? Status::OK() : acl.status(), "acl", "nil");
    return false;
  }
  if (!tx.desc().empty() || !tx.contract_requests().empty() || !tx.tx_inputs_ext().empty() ||
      !tx.tx_outputs_ext().empty()) {
    Warn("verifyReservedWhitelist false the storage info should be nil");
    return false;
  }
  // Must stand before the sender test below, which would refuse a transaction that moves nothing.
  if (tx.tx_inputs().empty() && tx.tx_outputs().empty()) {
    Warn("verifyReservedWhitelist true the utxo list is nil");
    return true;
  }
  // Outputs without inputs have no sender: not a plain transfer.
  if (tx.tx_inputs().empty()) return false;
  const std::string& from = tx.tx_inputs(0).from_addr();
  for (const protos::TxInput& in : tx.tx_inputs()) {
    if (in.from_addr() != from) {
      Warn("verifyReservedWhitelist false fromAddr should no more than one");
      return false;
    }
  }
  std::set<std::string> to;
  for (const protos::TxOutput& out : tx.tx_outputs()) {
    // The fee output takes no place among the receivers, but the sender does: outputs from A to A,
    // B and "$" leave {A, B}, within the limit of two. Repeated outputs to one address count once.
    if (out.to_addr() == kFeeAddress) continue;
    to.insert(out.to_addr());
    if (to.size() > 2) {
      Warn("verifyReservedWhitelist false toAddrs should no more than two");
      return false;
    }
  }
  const auto& members = (*acl)->aksweight();
  for (const std::string& addr : to) {
    // Change back to the sender needs no entry in the ACL. For another address being listed is
    // enough; its weight is not read.
    if (addr != from && members.find(addr) == members.end()) {
      Warn("verifyReservedWhitelist false the toAddr should in whitelist acl");
      return false;
    }
  }
  return true;
}

}  // namespace qchain::state
