/*
 * Converts protobuf records into ordered JSON values and renders those as text. The hand-written
 * converters append members one by one, so the order of the calls is the order on screen, and they
 * differ on purpose in whether an empty field shows as null, as an empty container or not at all.
 * PlainJson instead walks any message by reflection, calling PlainScalar for values, which calls
 * back into PlainJson for nested messages. ToText is the last step for either kind. No state is
 * kept between calls.
 */
#include "cmd/client/display.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "lib/bigint/bigint.h"
#include "lib/utils/base64.h"
#include "lib/utils/hex.h"

namespace qchain::client {
namespace {

using json::Value;
namespace gp = google::protobuf;

Value Str(std::string_view s) { return Value::String(std::string(s)); }
Value Hex(std::string_view b) { return Value::String(utils::HexEncode(b)); }
Value Int(int64_t v) { return Value::Int(v); }

// A list built by appending: null when nothing was appended.
template <typename Seq, typename F>
Value AppendList(const Seq& seq, F f) {
  // Null and [] are different output here: lists that must show as [] when empty are built by hand
  // in the callers instead of through this helper.
  if (seq.empty()) return Value();
  Value out = Value::Array();
  for (const auto& e : seq) out.Append(f(e));
  return out;
}

// A number outside the compiled enum, such as one from a newer node, is shown as its digits
// instead of failing.
std::string ResourceName(int type) {
  const gp::EnumValueDescriptor* d = pb::ResourceType_descriptor()->FindValueByNumber(type);
  return d ? d->name() : std::to_string(type);
}

// Arguments as text, sorted by key; {} when there are none.
Value ArgsOf(const gp::Map<std::string, std::string>& args) {
  // Protobuf maps iterate in an unspecified order, so the entries are copied out and sorted to
  // keep the output stable between runs.
  std::vector<std::pair<std::string, std::string>> sorted(args.begin(), args.end());
  std::sort(sorted.begin(), sorted.end());
  Value out = Value::Object();
  for (auto& [k, v] : sorted) out.Append(k, Str(v));
  return out;
}

// Shared by transactions, which show their limits, and by the chain's contract settings, which do
// not. The resource_limits key is present in both cases; with with_limits false it is null, which
// looks the same as a request that has no limits.
Value InvokeOf(const pb::InvokeRequest& r, bool with_limits) {
  Value out = Value::Object();
  out.Append("moduleName", Str(r.module_name()));
  out.Append("contractName", Str(r.contract_name()));
  out.Append("methodName", Str(r.method_name()));
  out.Append("args", ArgsOf(r.args()));
  if (with_limits) {
    out.Append("resource_limits", AppendList(r.resource_limits(), [](const pb::ResourceLimit& l) {
                 Value v = Value::Object();
                 v.Append("type", Str(ResourceName(l.type())));
                 v.Append("limit", Int(l.limit()));
                 return v;
               }));
  } else {
    out.Append("resource_limits", Value());
  }
  return out;
}

// The public key is already text and is copied as it is, while the signature is raw bytes and
// needs hex.
Value SignOf(const pb::SignatureInfo& s) {
  Value v = Value::Object();
  v.Append("publickey", Str(s.publickey()));
  v.Append("sign", Hex(s.sign()));
  return v;
}

Value DoubleValue(double d) {
  // Any failure to format ends as the text NaN, whatever the input was, so an infinity is not told
  // apart from a NaN.
  auto text = json::FormatDouble(d);
  // Non-finite numbers are kept as their text so the writer reports them.
  return Value::Number(text.ok() ? *text : std::string("NaN"));
}

}  // namespace

// The bytes 01 00 give "256". Going through BigInt keeps amounts beyond 64 bits exact, and
// returning text keeps them from being rounded by a JSON reader that uses doubles.
std::string FromAmountBytes(std::string_view bytes) {
  return bigint::BigInt::FromBytes(bytes).ToDecimal();
}

// Every key is written even when its field is unset: scalars show their default and empty lists
// show null. Renaming or moving an Append call therefore changes what users and scripts see.
json::Value FromPBTx(const pb::Transaction& tx) {
  Value out = Value::Object();
  out.Append("txid", Hex(tx.txid()));
  out.Append("blockid", Hex(tx.blockid()));
  out.Append("txInputs", AppendList(tx.tx_inputs(), [](const pb::TxInput& in) {
               Value v = Value::Object();
               // The referenced id is raw bytes, so it takes the same hex form as txid above and
               // the two can be matched by eye.
               v.Append("refTxid", Hex(in.ref_txid()));
               v.Append("refOffset", Int(in.ref_offset()));
               v.Append("fromAddr", Str(in.from_addr()));
               v.Append("amount", Str(FromAmountBytes(in.amount())));
               return v;
             }));
  out.Append("txOutputs", AppendList(tx.tx_outputs(), [](const pb::TxOutput& o) {
               Value v = Value::Object();
               v.Append("amount", Str(FromAmountBytes(o.amount())));
               v.Append("toAddr", Str(o.to_addr()));
               return v;
             }));
  out.Append("desc", Str(tx.desc()));
  out.Append("nonce", Str(tx.nonce()));
  out.Append("timestamp", Int(tx.timestamp()));
  out.Append("version", Int(tx.version()));
  out.Append("autogen", Value::Bool(tx.autogen()));
  out.Append("coinbase", Value::Bool(tx.coinbase()));
  out.Append("txInputsExt", AppendList(tx.tx_inputs_ext(), [](const pb::TxInputExt& in) {
               Value v = Value::Object();
               v.Append("bucket", Str(in.bucket()));
               v.Append("key", Str(in.key()));
               v.Append("refTxid", Hex(in.ref_txid()));
               v.Append("refOffset", Int(in.ref_offset()));
               return v;
             }));
  out.Append("txOutputsExt", AppendList(tx.tx_outputs_ext(), [](const pb::TxOutputExt& o) {
               Value v = Value::Object();
               v.Append("bucket", Str(o.bucket()));
               v.Append("key", Str(o.key()));
               // The value is shown as text, not hex, so it reads well only where the contract
               // stored text.
               v.Append("value", Str(o.value()));
               return v;
             }));
  out.Append("contractRequests", AppendList(tx.contract_requests(), [](const pb::InvokeRequest& r) {
               return InvokeOf(r, true);
             }));
  out.Append("initiator", Str(tx.initiator()));
  out.Append("authRequire",
             AppendList(tx.auth_require(), [](const std::string& a) { return Str(a); }));
  // SignOf is passed directly as the element converter, so both signature lists share one layout.
  out.Append("initiatorSigns", AppendList(tx.initiator_signs(), SignOf));
  out.Append("authRequireSigns", AppendList(tx.auth_require_signs(), SignOf));
  out.Append("receivedTimestamp", Int(tx.received_timestamp()));
  // Built without a presence check: reading an unset submessage gives protobuf's default instance,
  // so an unmodified transaction shows marked false, height 0 and an empty id.
  Value mb = Value::Object();
  mb.Append("marked", Value::Bool(tx.modify_block().marked()));
  mb.Append("effectiveHeight", Int(tx.modify_block().effective_height()));
  // Unlike the other ids of a transaction, this one is copied as text and not hex-encoded.
  mb.Append("effectiveTxid", Str(tx.modify_block().effective_txid()));
  out.Append("modifyBlock", std::move(mb));
  return out;
}

// Follows the opposite rule to FromPBTx: zero and empty fields are left out, apart from SignInfos.
// A null pointer returns {} before that key is added, so {} means no certificate, while an empty
// certificate gives {"SignInfos":{}}.
json::Value FromPBJustify(const pb::QuorumCert* qc) {
  Value out = Value::Object();
  if (qc == nullptr) return out;
  if (!qc->proposalid().empty()) out.Append("ProposalId", Hex(qc->proposalid()));
  if (!qc->proposalmsg().empty()) {
    out.Append("ProposalMsg", Value::String(Base64Encode(qc->proposalmsg())));
  }
  // Type 0 is dropped like any other zero, so a missing Type has to be read as 0.
  if (qc->type() != 0) out.Append("Type", Int(qc->type()));
  if (qc->viewnumber() != 0) out.Append("ViewNumber", Int(qc->viewnumber()));
  Value infos = Value::Object();
  if (qc->signinfos().qcsigninfos_size() > 0) {
    Value list = Value::Array();
    for (const auto& s : qc->signinfos().qcsigninfos()) {
      Value v = Value::Object();
      if (!s.address().empty()) v.Append("Address", Str(s.address()));
      if (!s.publickey().empty()) v.Append("PublicKey", Str(s.publickey()));
      // Certificate signatures are Base64, whereas SignOf writes transaction signatures in hex;
      // the two forms cannot be compared directly.
      if (!s.sign().empty()) v.Append("Sign", Value::String(Base64Encode(s.sign())));
      list.Append(std::move(v));
    }
    infos.Append("QCSignInfos", std::move(list));
  }
  // Appended outside the size check so that the key is there even with no signatures.
  out.Append("SignInfos", std::move(infos));
  return out;
}

// Header fields come first, then the transactions through FromPBTx and the certificate through
// FromPBJustify. As with transactions, no key is skipped when its field is unset.
json::Value FromInternalBlockPB(const pb::InternalBlock& b) {
  Value out = Value::Object();
  out.Append("version", Int(b.version()));
  out.Append("blockid", Hex(b.blockid()));
  out.Append("preHash", Hex(b.pre_hash()));
  out.Append("proposer", Str(b.proposer()));
  out.Append("sign", Hex(b.sign()));
  out.Append("pubkey", Str(b.pubkey()));
  out.Append("merkleRoot", Hex(b.merkle_root()));
  out.Append("height", Int(b.height()));
  out.Append("timestamp", Int(b.timestamp()));
  // Starts as an array instead of using AppendList, so a block without transactions shows [] and
  // not null. The Merkle tree below does the same.
  Value txs = Value::Array();
  for (const auto& tx : b.transactions()) txs.Append(FromPBTx(tx));
  out.Append("transactions", std::move(txs));
  out.Append("txCount", Int(b.tx_count()));
  Value tree = Value::Array();
  for (const auto& h : b.merkle_tree()) tree.Append(Hex(h));
  out.Append("merkleTree", std::move(tree));
  out.Append("inTrunk", Value::Bool(b.in_trunk()));
  out.Append("nextHash", Hex(b.next_hash()));
  // Checked separately because an empty map must show as null here, while an empty argument map in
  // ArgsOf shows as {}.
  if (b.failed_txs().empty()) {
    out.Append("failedTxs", Value());
  } else {
    std::vector<std::pair<std::string, std::string>> failed(b.failed_txs().begin(),
                                                            b.failed_txs().end());
    // Keys in a map are unique, so the order depends on the transaction key alone and never on the
    // reason text.
    std::sort(failed.begin(), failed.end());
    Value m = Value::Object();
    for (auto& [k, v] : failed) m.Append(k, Str(v));
    out.Append("failedTxs", std::move(m));
  }
  out.Append("curTerm", Int(b.curterm()));
  out.Append("curBlockNum", Int(b.curblocknum()));
  // The presence test matters: passing the address of an unset field would hand over a default
  // certificate and print an empty SignInfos instead of {}.
  out.Append("justify", FromPBJustify(b.has_justify() ? &b.justify() : nullptr));
  return out;
}

// A status without ledger data still gives all three keys, with trunkHeight 0, because the
// accessor falls back to a default message.
json::Value LedgerMetaOf(const pb::BCStatus& bc) {
  Value v = Value::Object();
  v.Append("rootBlockid", Hex(bc.meta().root_blockid()));
  v.Append("tipBlockid", Hex(bc.meta().tip_blockid()));
  v.Append("trunkHeight", Int(bc.meta().trunk_height()));
  return v;
}

// Mixes two kinds of empty list: lockKeyList becomes null through AppendList, while
// reservedContracts stays []. Keep that difference when adding fields.
json::Value UtxoMetaOf(const pb::BCStatus& bc) {
  const pb::UtxoMeta& m = bc.utxometa();
  Value v = Value::Object();
  v.Append("latestBlockid", Hex(m.latest_blockid()));
  v.Append("lockKeyList",
           AppendList(m.lock_key_list(), [](const std::string& s) { return Str(s); }));
  // The total arrives as text already, so it skips FromAmountBytes, which expects raw bytes and
  // would misread digits.
  v.Append("utxoTotal", Str(m.utxo_total()));
  v.Append("avgDelay", Int(m.avgdelay()));
  v.Append("unconfirmed", Int(m.unconfirmtxamount()));
  v.Append("maxBlockSize", Int(m.max_block_size()));
  Value reserved = Value::Array();
  for (const auto& r : m.reserved_contracts()) reserved.Append(InvokeOf(r, false));
  v.Append("reservedContracts", std::move(reserved));
  // A single request, not a list; when none is set it still prints as a record with empty names
  // and {} for its arguments.
  v.Append("forbiddenContract", InvokeOf(m.forbidden_contract(), false));
  v.Append("newAccountResourceAmount", Int(m.new_account_resource_amount()));
  v.Append("irreversibleBlockHeight", Int(m.irreversibleblockheight()));
  v.Append("irreversibleSlideWindow", Int(m.irreversibleslidewindow()));
  Value gas = Value::Object();
  gas.Append("cpu_rate", Int(m.gasprice().cpu_rate()));
  gas.Append("mem_rate", Int(m.gasprice().mem_rate()));
  gas.Append("disk_rate", Int(m.gasprice().disk_rate()));
  gas.Append("qfee_rate", Int(m.gasprice().qfee_rate()));
  v.Append("gasPrice", std::move(gas));
  return v;
}

json::Value FromSystemStatusPB(const pb::SystemsStatus* status, std::string_view chain) {
  Value out = Value::Object();
  // The same three keys are written as for a real status, so a reader can look them up without
  // first checking that they exist.
  if (status == nullptr) {
    out.Append("blockchains", Value());
    out.Append("peers", Value());
    out.Append("speeds", Value());
    return out;
  }
  // Stays null until the first chain matches, so asking for an unknown chain gives "blockchains":
  // null and not []. It also means no error is raised for a mistyped name.
  Value chains;
  for (const auto& bc : status->bcs_status()) {
    // The filter covers the chain list alone; peers and speeds below are reported for the whole
    // node whichever chain was asked for.
    if (chain != "qovar" && chain != bc.bcname()) continue;
    if (chains.is_null()) chains = Value::Array();
    Value c = Value::Object();
    c.Append("name", Str(bc.bcname()));
    c.Append("ledger", LedgerMetaOf(bc));
    c.Append("utxo", UtxoMetaOf(bc));
    c.Append("branchBlockid",
             bc.branchblockid().empty()
                 ? Value()
                 : AppendList(bc.branchblockid(), [](const std::string& s) { return Str(s); }));
    chains.Append(std::move(c));
  }
  out.Append("blockchains", std::move(chains));
  out.Append("peers", AppendList(status->peerurls(), [](const std::string& s) { return Str(s); }));
  // An absent speeds record gives null, whereas one that is present with both maps empty gives {}.
  if (!status->has_speeds()) {
    out.Append("speeds", Value());
  } else {
    Value sp = Value::Object();
    // Turns a speed map into an object in key order. The numbers pass through DoubleValue, so a
    // non-finite speed is handled there.
    auto sorted_doubles = [](const gp::Map<std::string, double>& m) {
      std::vector<std::pair<std::string, double>> s(m.begin(), m.end());
      std::sort(s.begin(), s.end());
      Value o = Value::Object();
      for (auto& [k, d] : s) o.Append(k, DoubleValue(d));
      return o;
    };
    if (!status->speeds().sumspeeds().empty()) {
      sp.Append("SumSpeeds", sorted_doubles(status->speeds().sumspeeds()));
    }
    if (!status->speeds().bcspeeds().empty()) {
      // Sorting the keys and looking them up again avoids copying the nested messages. The lookup
      // with at() cannot miss, since the keys come from the same map.
      std::vector<std::string> keys;
      for (const auto& [k, _] : status->speeds().bcspeeds()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      Value o = Value::Object();
      for (const auto& k : keys) {
        Value inner = Value::Object();
        const auto& bs = status->speeds().bcspeeds().at(k);
        // A chain with no figures keeps its key with an empty object, so it can still be seen as
        // reported.
        if (!bs.bcspeed().empty()) inner.Append("BcSpeed", sorted_doubles(bs.bcspeed()));
        o.Append(k, std::move(inner));
      }
      sp.Append("BcSpeeds", std::move(o));
    }
    out.Append("speeds", std::move(sp));
  }
  return out;
}

// Leaves out zero and empty fields at each level, so a block at height 0 has no block_height key.
// The ids are copied as text, not converted to hex as in FromInternalBlockPB.
json::Value FromFilteredBlockPB(const pb::FilteredBlock& b) {
  Value out = Value::Object();
  if (!b.bcname().empty()) out.Append("bcname", Str(b.bcname()));
  if (!b.blockid().empty()) out.Append("blockid", Str(b.blockid()));
  if (b.block_height() != 0) out.Append("block_height", Int(b.block_height()));
  if (b.txs_size() > 0) {
    Value txs = Value::Array();
    for (const auto& t : b.txs()) {
      // Transactions and events are appended even if all their fields were left out, so the arrays
      // keep their length and positions.
      Value tv = Value::Object();
      if (!t.txid().empty()) tv.Append("txid", Str(t.txid()));
      if (t.events_size() > 0) {
        Value evs = Value::Array();
        for (const auto& e : t.events()) {
          Value ev = Value::Object();
          if (!e.contract().empty()) ev.Append("contract", Str(e.contract()));
          if (!e.name().empty()) ev.Append("name", Str(e.name()));
          if (!e.body().empty()) ev.Append("body", Str(e.body()));
          evs.Append(std::move(ev));
        }
        tv.Append("events", std::move(evs));
      }
      txs.Append(std::move(tv));
    }
    out.Append("txs", std::move(txs));
  }
  return out;
}

namespace {

bool IsEmptyPlain(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return true;
    default:
      return false;
  }
}

// Reads one value of a field by reflection. The index counts only for repeated fields; callers
// pass 0 for singular ones. Choosing the getter by rep is required, because protobuf treats a
// repeated getter on a singular field, or the reverse, as a fatal usage error.
Value PlainScalar(const gp::Message& m, const gp::Reflection* r, const gp::FieldDescriptor* f,
                  int index) {
  using FD = gp::FieldDescriptor;
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      return Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FD::CPPTYPE_INT64:
      return Int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FD::CPPTYPE_UINT32:
      // Unsigned values use Uint, since going through Int would turn a 64-bit value above the
      // signed maximum into a negative number.
      return Value::Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FD::CPPTYPE_UINT64:
      return Value::Uint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FD::CPPTYPE_DOUBLE:
      return DoubleValue(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FD::CPPTYPE_FLOAT:
      return DoubleValue(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FD::CPPTYPE_BOOL:
      return Value::Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case FD::CPPTYPE_ENUM:
      // The raw number is read, not the descriptor, so a value unknown to this build still prints.
      return Int(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FD::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // Strings and bytes share one C++ type, so the declared type has to be checked to tell text
      // from binary.
      if (f->type() == FD::TYPE_BYTES) return Value::String(Base64Encode(s));
      return Value::String(std::move(s));
    }
    case FD::CPPTYPE_MESSAGE:
      // Recurses into the nested message, so the depth of the calls follows the nesting of the
      // data.
      return PlainJson(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return Value();
}

// Decides on the converted value, not on field presence, so an optional scalar set explicitly to
// 0, false or "" is dropped just like an unset one. Numbers are compared by text: "0" is zero,
// "0.5" is not.
bool IsZeroScalar(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return !v.bool_value();
    case Value::Kind::kNumber:
      return v.text() == "0";
    case Value::Kind::kString:
      return v.text().empty();
    default:
      return IsEmptyPlain(v);
  }
}

}  // namespace

// Handles a field in one of four ways: map, repeated, nested message or scalar. Skipping of zeros
// applies to singular scalars alone; a list [0,0] and a map value of 0 are kept in full, because
// dropping them would lose elements or keys.
json::Value PlainJson(const google::protobuf::Message& m) {
  const gp::Descriptor* d = m.GetDescriptor();
  const gp::Reflection* r = m.GetReflection();
  Value out = Value::Object();
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    // Must come before the repeated test, since protobuf reports map fields as repeated too and
    // they would otherwise print as arrays of key and value records.
    if (f->is_map()) {
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      const gp::Descriptor* entry = f->message_type();
      std::vector<std::pair<std::string, Value>> items;
      for (int j = 0; j < n; ++j) {
        const gp::Message& e = r->GetRepeatedMessage(m, f, j);
        const gp::Reflection* er = e.GetReflection();
        // Reflection shows a map as a list of entry messages, in which field 0 is the key and
        // field 1 the value.
        Value key = PlainScalar(e, er, entry->field(0), 0);
        std::string k = key.kind() == Value::Kind::kString ? key.text() : key.text();
        items.emplace_back(std::move(k), PlainScalar(e, er, entry->field(1), 0));
      }
      // Keys are compared as text even when they are integers, so 10 comes before 9.
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      Value obj = Value::Object();
      for (auto& [k, v] : items) obj.Append(k, std::move(v));
      out.Append(f->name(), std::move(obj));
    } else if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      Value arr = Value::Array();
      for (int j = 0; j < n; ++j) arr.Append(PlainScalar(m, r, f, j));
      out.Append(f->name(), std::move(arr));
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Presence decides, not content: a nested message that is set but holds only defaults is
      // written as {}.
      if (!r->HasField(m, f)) continue;
      out.Append(f->name(), PlainJson(r->GetMessage(m, f)));
    } else {
      Value v = PlainScalar(m, r, f, 0);
      if (IsZeroScalar(v)) continue;
      out.Append(f->name(), std::move(v));
    }
  }
  return out;
}

namespace {

// Appends to one shared string through the recursion, so nested levels build no temporary text.
// The caller writes the indentation before the value; this function starts right at the opening
// bracket.
void Pretty(const Value& v, int depth, std::string* out) {
  // Two spaces a level: in {"a":[1]} the key is at depth 1 with 2 spaces, and the 1 is at depth 2
  // with 4.
  auto nl = [&](int d) {
    out->push_back('\n');
    out->append(static_cast<size_t>(d) * 2, ' ');
  };
  if (v.is_array()) {
    // Returns early because the general path would put a line break between the brackets of an
    // empty array.
    if (v.elements().empty()) {
      out->append("[]");
      return;
    }
    out->push_back('[');
    bool first = true;
    for (const auto& e : v.elements()) {
      if (!first) out->push_back(',');
      first = false;
      nl(depth + 1);
      Pretty(e, depth + 1, out);
    }
    // Back at the container's own depth, so the closing bracket lines up with the line that opened
    // it.
    nl(depth);
    out->push_back(']');
  } else if (v.is_object()) {
    if (v.members().empty()) {
      out->append("{}");
      return;
    }
    out->push_back('{');
    bool first = true;
    for (const auto& [k, e] : v.members()) {
      if (!first) out->push_back(',');
      first = false;
      nl(depth + 1);
      // Keys go through the JSON quoting routine because map keys come from data and may hold
      // quotes or control characters.
      json::AppendQuoted(out, k);
      out->append(": ");
      Pretty(e, depth + 1, out);
    }
    nl(depth);
    out->push_back('}');
  } else {
    // Scalars use the same encoder as compact output, so strings and numbers look alike in both
    // forms.
    out->append(json::Encode(v));
  }
}

}  // namespace

// Neither form adds a newline at the end of the text, so a caller that prints it has to supply
// one. Members keep the order in which they were appended, as no sort flag is given.
std::string ToText(const json::Value& v, bool indent) {
  if (!indent) return json::Encode(v);
  std::string out;
  Pretty(v, 0, &out);
  return out;
}

// The fallback to digits means a code added by a newer node still gives the user something to look
// up.
std::string ErrorName(int code) {
  const gp::EnumValueDescriptor* d = pb::QChainErrorEnum_descriptor()->FindValueByNumber(code);
  return d ? d->name() : std::to_string(code);
}

}  // namespace qchain::client
