/*
 * Turns the JSON text of a chain's root configuration into a RootConfig and computes the block
 * award from it. GenesisBlock::New passes the text to DecodeRootConfig, where Fields looks up each
 * declared key and the type of the target selects the Decode overload, which may open a nested
 * Fields of its own. The first error ends the decoding and comes back as a Status naming the
 * field. Many settings stay as text after decoding; the getters parse them on each call and fall
 * back to 0 where the text is no int64. CalcAward works from the stored configuration and keeps
 * its results in a cache by decay period.
 */
#include "bcs/ledger/qledger/ledger/genesis.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace qchain::ledger {
namespace {

const char* KindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return "null";
    case json::Value::Kind::kBool:
      return "bool";
    case json::Value::Kind::kNumber:
      return "number";
    case json::Value::Kind::kString:
      return "string";
    case json::Value::Kind::kArray:
      return "array";
    case json::Value::Kind::kObject:
      return "object";
  }
  return "value";
}

// A number is quoted in the message, other values are named by kind alone. An award given as 5
// reads "json: cannot unmarshal number 5 into struct field RootConfig.award of type string".
Status TypeError(const json::Value& v, const std::string& path, const char* type) {
  std::string what = KindName(v);
  if (v.is_number()) what += " " + v.text();
  return Status::Error("json: cannot unmarshal " + what + " into struct field " + path +
                       " of type " + type);
}

// Decoding target for the nested reserved_whitelist object; DecodeRootConfig moves its one member
// into a flat field of RootConfig.
struct Whitelist {
  std::string account;
};

// Every overload is declared before the templates that call them.
Status Decode(const json::Value& v, const std::string& path, ConfInvokeRequest* out);
Status Decode(const json::Value& v, const std::string& path, RootConfig::ConsensusConf* out);
Status Decode(const json::Value& v, const std::string& path, RootConfig::PredistributionConf* out);
Status Decode(const json::Value& v, const std::string& path, RootConfig::AwardDecayConf* out);
Status Decode(const json::Value& v, const std::string& path, RootConfig::GasPriceConf* out);
Status Decode(const json::Value& v, const std::string& path, std::optional<json::Value>* out);
Status Decode(const json::Value& v, const std::string& path, Whitelist* out);
template <typename T>
Status Decode(const json::Value& v, const std::string& path, std::vector<T>* out);

// Each Decode leaves the target unchanged for a JSON null, as the standard decoder does.
Status Decode(const json::Value& v, const std::string& path, std::string* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_string()) return TypeError(v, path, "string");
  *out = v.text();
  return Status::OK();
}

Status Decode(const json::Value& v, const std::string& path, bool* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_bool()) return TypeError(v, path, "bool");
  *out = v.bool_value();
  return Status::OK();
}

Status Decode(const json::Value& v, const std::string& path, int64_t* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_number()) return TypeError(v, path, "int64");
  auto n = v.AsInt64();
  // A number that AsInt64 refuses is an error like a wrong kind; it is not rounded or clipped to
  // fit.
  if (!n.ok()) return TypeError(v, path, "int64");
  *out = *n;
  return Status::OK();
}

Status Decode(const json::Value& v, const std::string& path, double* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_number()) return TypeError(v, path, "float64");
  auto n = v.AsDouble();
  if (!n.ok()) return TypeError(v, path, "float64");
  *out = *n;
  return Status::OK();
}

template <typename T>
Status Decode(const json::Value& v, const std::string& path, std::map<std::string, T>* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return TypeError(v, path, "map");
  for (const auto& [k, e] : v.members()) {
    T x{};
    // Entries are merged into the map, and a key already present starts from its stored value.
    // Decoding {"a": null, "b": "2"} into a map holding a = "1" therefore keeps "1" for a and adds
    // b. A failing member returns at once, with the entries before it already stored.
    auto it = out->find(k);
    if (it != out->end()) x = it->second;
    QC_RETURN_IF_ERROR(Decode(e, path + "." + k, &x));
    (*out)[k] = std::move(x);
  }
  return Status::OK();
}

// Binds members of one object by declared key, without regard to case.
class Fields {
 public:
  // Keeps a reference to the object, so the object must outlive the binder; the Decode functions
  // use it as a temporary within one expression.
  Fields(const json::Value& obj, std::string path) : obj_(obj), path_(std::move(path)) {}
  template <typename T>
  Fields& Bind(std::string_view key, T* out) {
    // The first failure is kept and later Binds do nothing. With several bad fields, the one
    // reported is the first in the order of the Bind calls, not in the order of the document.
    if (!status_.ok()) return *this;
    // A missing key is no error: the target keeps the value it had before.
    if (const json::Value* m = obj_.FindFold(key)) {
      status_ = Decode(*m, path_ + "." + std::string(key), out);
    }
    return *this;
  }
  Status status() const { return status_; }

 private:
  const json::Value& obj_;
  std::string path_;
  Status status_;
};

Status Decode(const json::Value& v, const std::string& path, ConfInvokeRequest* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return TypeError(v, path, "InvokeRequest");
  // The path restarts at "InvokeRequest" here, so an error inside any contract entry reads
  // "InvokeRequest.args" and does not tell which list or field held it. The path passed in serves
  // only the wrong-kind error above.
  return Fields(v, "InvokeRequest")
      .Bind("module_name", &out->module_name)
      .Bind("contract_name", &out->contract_name)
      .Bind("method_name", &out->method_name)
      .Bind("args", &out->args)
      .status();
}

Status Decode(const json::Value& v, const std::string& path, RootConfig::ConsensusConf* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return TypeError(v, path, "struct");
  return Fields(v, path).Bind("type", &out->type).Bind("miner", &out->miner).status();
}

Status Decode(const json::Value& v, const std::string& path, RootConfig::PredistributionConf* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return TypeError(v, path, "struct");
  return Fields(v, path).Bind("address", &out->address).Bind("quota", &out->quota).status();
}

Status Decode(const json::Value& v, const std::string& path, RootConfig::AwardDecayConf* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return TypeError(v, path, "struct");
  return Fields(v, path).Bind("height_gap", &out->height_gap).Bind("ratio", &out->ratio).status();
}

Status Decode(const json::Value& v, const std::string& path, RootConfig::GasPriceConf* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return TypeError(v, path, "struct");
  return Fields(v, path)
      .Bind("cpu_rate", &out->cpu_rate)
      .Bind("mem_rate", &out->mem_rate)
      .Bind("disk_rate", &out->disk_rate)
      .Bind("qfee_rate", &out->qfee_rate)
      .status();
}

template <typename T>
Status Decode(const json::Value& v, const std::string& path, std::vector<T>* out) {
  if (v.is_null()) {
    // Null empties a list, whereas the other overloads keep what the target held.
    out->clear();
    return Status::OK();
  }
  if (!v.is_array()) return TypeError(v, path, "slice");
  // Elements are decoded into a fresh list that replaces the target only when all of them succeed,
  // so an error leaves the target as it was. A null element stays a value-initialized T.
  std::vector<T> list(v.elements().size());
  for (size_t i = 0; i < list.size(); ++i) {
    // The path carries no index, so errors of different elements look alike.
    QC_RETURN_IF_ERROR(Decode(v.elements()[i], path, &list[i]));
  }
  *out = std::move(list);
  return Status::OK();
}

// Keeps the object undecoded, whatever its members are, for GetGenesisConsensus to hand on.
Status Decode(const json::Value& v, const std::string& path, std::optional<json::Value>* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return TypeError(v, path, "map[string]interface {}");
  *out = v;
  return Status::OK();
}

Status Decode(const json::Value& v, const std::string& path, Whitelist* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return TypeError(v, path, "struct");
  return Fields(v, path).Bind("account", &out->account).status();
}

protos::InvokeRequest ToPb(const ConfInvokeRequest& r) {
  protos::InvokeRequest pb;
  pb.set_module_name(r.module_name);
  pb.set_contract_name(r.contract_name);
  pb.set_method_name(r.method_name);
  for (const auto& [k, v] : r.args) (*pb.mutable_args())[k] = v;
  return pb;
}

}  // namespace

// Parsing through BigInt lets a text beyond the range, such as "9223372036854775808", give nullopt
// like a non-number instead of a wrapped value.
std::optional<int64_t> ParseDecimalInt64(std::string_view s) {
  auto v = bigint::BigInt::ParseDecimal(s);
  if (!v) return std::nullopt;
  return v->ToInt64();
}

Result<RootConfig> DecodeRootConfig(std::string_view data) {
  QC_ASSIGN_OR_RETURN(json::Value doc, json::Parse(data));
  RootConfig c;
  // A document that is just null counts as a configuration with every field at its default.
  if (doc.is_null()) return c;
  if (!doc.is_object()) return TypeError(doc, "RootConfig", "ledger.RootConfig");
  Whitelist wl;
  // Members of the document that are not bound here are ignored without an error.
  QC_RETURN_IF_ERROR(Fields(doc, "RootConfig")
                         .Bind("version", &c.version)
                         .Bind("crypto", &c.crypto)
                         .Bind("kvengine", &c.kvengine)
                         .Bind("consensus", &c.consensus)
                         .Bind("predistribution", &c.predistribution)
                         .Bind("maxblocksize", &c.maxblocksize)
                         .Bind("period", &c.period)
                         .Bind("nofee", &c.nofee)
                         .Bind("award", &c.award)
                         .Bind("award_decay", &c.award_decay)
                         .Bind("gas_price", &c.gas_price)
                         .Bind("decimals", &c.decimals)
                         .Bind("genesis_consensus", &c.genesis_consensus)
                         .Bind("reserved_contracts", &c.reserved_contracts)
                         .Bind("reserved_whitelist", &wl)
                         .Bind("forbidden_contract", &c.forbidden_contract)
                         .Bind("new_account_resource_amount", &c.new_account_resource_amount)
                         .Bind("irreversibleslidewindow", &c.irreversibleslidewindow)
                         .Bind("group_chain_contract", &c.group_chain_contract)
                         .Bind("qtoken_admins", &c.qtoken_admins)
                         .Bind("qtoken_fee", &c.qtoken_fee)
                         .status());
  c.reserved_whitelist_account = wl.account;
  return c;
}

std::string RootConfig::GetCryptoType() const { return crypto.empty() ? "default" : crypto; }

int64_t RootConfig::GetIrreversibleSlideWindow() const {
  return ParseDecimalInt64(irreversibleslidewindow).value_or(0);
}

int64_t RootConfig::GetMaxBlockSizeInByte() const {
  int64_t mb = ParseDecimalInt64(maxblocksize).value_or(0);
  // Megabytes to bytes: "16" gives 16 * 1048576 = 16777216. The shift is done unsigned so that a
  // negative or very large value wraps rather than overflowing a signed integer.
  return static_cast<int64_t>(static_cast<uint64_t>(mb) << 20);
}

json::Value RootConfig::GetGenesisConsensus() const {
  // A given genesis_consensus object is used whole, and the consensus and period settings are then
  // not looked at. Without it, type "single", miner "m" and period "3000" give
  // {"name":"single","config":{"miner":"m","period":"3000"}}.
  if (genesis_consensus) return *genesis_consensus;
  json::Value config = json::Value::Object();
  config.Append("miner", json::Value::String(consensus.miner));
  config.Append("period", json::Value::String(period));
  json::Value out = json::Value::Object();
  out.Append("name", json::Value::String(consensus.type));
  out.Append("config", std::move(config));
  return out;
}

std::vector<protos::InvokeRequest> InvokeRequestFromJSON2Pb(
    const std::vector<ConfInvokeRequest>& requests) {
  std::vector<protos::InvokeRequest> out;
  out.reserve(requests.size());
  for (const auto& r : requests) out.push_back(ToPb(r));
  return out;
}

std::vector<protos::InvokeRequest> RootConfig::GetReservedContract() const {
  return InvokeRequestFromJSON2Pb(reserved_contracts);
}

std::vector<protos::InvokeRequest> RootConfig::GetForbiddenContract() const {
  // The list has exactly one request even if the document has no forbidden_contract; its fields
  // then hold their defaults, so a caller cannot take a non-empty list as a sign that one is
  // configured.
  return InvokeRequestFromJSON2Pb({forbidden_contract});
}

std::vector<protos::InvokeRequest> RootConfig::GetGroupChainContract() const {
  return InvokeRequestFromJSON2Pb({group_chain_contract});
}

std::vector<RootConfig::Predistribution> RootConfig::GetPredistribution() const {
  std::vector<Predistribution> out;
  out.reserve(predistribution.size());
  for (const auto& p : predistribution) out.push_back({p.address, p.quota});
  return out;
}

protos::GasPrice RootConfig::GetGasPrice() const {
  protos::GasPrice g;
  g.set_cpu_rate(gas_price.cpu_rate);
  g.set_mem_rate(gas_price.mem_rate);
  g.set_disk_rate(gas_price.disk_rate);
  g.set_qfee_rate(gas_price.qfee_rate);
  return g;
}

Result<std::shared_ptr<GenesisBlock>> GenesisBlock::New(std::string_view data) {
  if (data.empty()) return Status(kErrGenesisEmpty);
  QC_ASSIGN_OR_RETURN(RootConfig c, DecodeRootConfig(data));
  // The overrides go into the configuration before the block is built, so CalcAward and
  // GetGasPrice need no nofee check of their own.
  if (c.nofee) {
    c.award = "0";
    c.new_account_resource_amount = 0;
    c.gas_price = {};
  }
  return std::shared_ptr<GenesisBlock>(new GenesisBlock(std::move(c)));
}

// The award is multiplied by the ratio once per full height_gap and then rounded. With award
// "1000", gap 100 and ratio 0.5, height 250 is in period 250 / 100 = 2, giving 500, then 250.
bigint::BigInt GenesisBlock::CalcAward(int64_t block_height) const {
  // A text that is not a decimal integer is taken as no award.
  bigint::BigInt award = bigint::BigInt::ParseDecimal(config_.award).value_or(bigint::BigInt());
  const int64_t gap = config_.award_decay.height_gap;
  // A zero gap means no decay, and returning here also keeps the division below from dividing by
  // zero.
  if (gap == 0) return award;
  // INT64_MIN / -1 is the one quotient that does not fit; it decays like any huge period.
  const int64_t period = (gap == -1 && block_height == std::numeric_limits<int64_t>::min())
                             ? std::numeric_limits<int64_t>::max()
                             : block_height / gap;
  // All heights of one period share a result. The period alone is enough as key because award and
  // ratio come from the same configuration.
  if (auto hit = award_cache_.Get(period)) return std::move(*hit);
  double x = 0;
  if (auto small = award.ToInt64()) {
    x = static_cast<double>(*small);
  } else {
    // An award too large for int64 goes through its decimal text to the nearest double.
    x = std::strtod(award.ToDecimal().c_str(), nullptr);
  }
  const double ratio = config_.award_decay.ratio;
  // The factor is applied step by step because each product is rounded; a single power could
  // differ in the last bits and so change the award. A negative period runs no step and leaves the
  // award undecayed.
  for (int64_t i = 0; i < period; ++i) {
    // Once the value stops changing, further multiplications give the same double.
    double next = x * ratio;
    // This ends huge periods early: with ratio 1 at the first step, with ratio 0.5 once x has sunk
    // to 0. NaN needs its own test because it never equals itself.
    if (next == x || std::isnan(next)) {
      x = next;
      break;
    }
    x = next;
  }
  // Halves go away from zero, so 2.5 becomes 3.
  const double r = std::round(x);
  bigint::BigInt result;
  // The upper bound is exclusive because 9223372036854775808.0 is 2^63, one more than int64 holds,
  // and casting it would be undefined. The lower bound is exactly INT64_MIN and fits.
  if (std::isfinite(r) && r >= -9223372036854775808.0 && r < 9223372036854775808.0) {
    result = bigint::BigInt(static_cast<int64_t>(r));
  } else if (std::isfinite(r)) {
    // The largest finite double has 309 digits before the point, so 400 bytes hold it with sign
    // and terminator.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", r);
    result = bigint::BigInt::ParseDecimal(buf).value_or(bigint::BigInt());
  }
  // An infinite or NaN value matched neither branch, so the default BigInt is what gets cached and
  // returned for it.
  award_cache_.Add(period, result);
  return result;
}

}  // namespace qchain::ledger
