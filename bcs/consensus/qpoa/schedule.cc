/*
 * Works out which validator may produce a block at a given time and height, and runs the contract
 * methods that read and change the validator set. A lookup goes from a height to the block three
 * below it, reads the set from that block's snapshot, or takes the configured list, and then maps
 * a time onto a position in that set. The set therefore comes from the ledger, not from the cached
 * validators_, which UpdateValidator refreshes. validators_ and miner_ are the state shared
 * between callers, and mu_ guards both. An edited set reaches the lookups through the ledger once
 * the chain has grown past the block that holds it.
 */
#include "bcs/consensus/qpoa/schedule.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "kernel/consensus/base/common/common.h"
#include "kernel/permission/acl/utils/acl_json.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/json/json.h"

namespace qchain::consensus::qpoa {
namespace {

// The whole text must be a number: from_chars stops at the first character it can't use, so the
// end pointer is compared with the end of the input and "12x" is refused. A leading plus is
// removed first because from_chars doesn't accept one.
Result<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Status::Error("strconv.ParseInt: parsing \"" + std::string(s) + "\": invalid syntax");
  }
  return v;
}

}  // namespace

// True when all three factors are positive and n * period * block_num fits in int64. Slot and Term
// multiply and divide by these values without further checks, so they must call this first. A
// period of 2^62 with a block_num of 2 already fails at the first product.
bool CycleFits(int64_t n, int64_t period, int64_t block_num) {
  if (n <= 0 || period <= 0 || block_num <= 0) return false;
  int64_t a, b;
  return !__builtin_mul_overflow(period, block_num, &a) && !__builtin_mul_overflow(n, a, &b);
}

// Splits time into cycles of n turns, each turn being block_num periods long. With n = 3, period =
// 3000 and block_num = 10, a turn is 30000 ms and a cycle 90000 ms; t_ms = 90034000 leaves r =
// 34000, so pos = 1 (the second validator) and block_pos = 4000 / 3000 + 1 = 2. pos counts from 0
// and block_pos from 1. Check ok before using pos as an index.
SlotPos Slot(int64_t t_ms, int64_t n, int64_t period, int64_t block_num) {
  SlotPos s;
  if (!CycleFits(n, period, block_num) || t_ms < 0) return s;
  const int64_t turn = period * block_num;
  const int64_t cycle = n * turn;
  const int64_t r = t_ms - cycle * (t_ms / cycle);
  s.pos = r / turn;
  s.block_pos = (r - s.pos * turn) / period + 1;
  s.ok = s.pos >= 0 && s.pos < n && s.block_pos >= 1 && s.block_pos <= block_num;
  return s;
}

// Number of the cycle that holds t_ms, counted from 1: 90000100 ms in a 90000 ms cycle gives 1000
// + 1 = 1001. A result of 0 means the configuration has no usable cycle.
int64_t Term(int64_t t_ms, int64_t n, int64_t period, int64_t block_num) {
  if (!CycleFits(n, period, block_num)) return 0;
  return t_ms / (n * period * block_num) + 1;
}

std::string MarshalProposerInfo(const std::vector<std::string>& addresses) {
  json::Writer w;
  w.BeginObject().Key("address");
  // An empty list is written as null, which UnmarshalProposerInfo reads back as an empty list.
  if (addresses.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : addresses) w.String(a);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

Result<std::vector<std::string>> UnmarshalProposerInfo(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Status::Error(json::kErrType, "validator set is not an object");
  std::vector<std::string> out;
  const json::Value* a = v.FindFold("address");
  // A missing or null address is an empty set, not an error, so callers that need a leader must
  // test for emptiness themselves.
  if (a == nullptr || a->is_null()) return out;
  if (!a->is_array()) return Status::Error(json::kErrType, "address is not a list");
  for (const json::Value& e : a->elements()) {
    QC_ASSIGN_OR_RETURN(std::string s, e.AsString());
    out.push_back(std::move(s));
  }
  return out;
}

// The version may be a JSON number or a string of digits, so 2 and "2" give the same result;
// without one it is 0. The result becomes part of the storage key.
Result<int64_t> ParseVersion(std::string_view config) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(config));
  if (!v.is_object()) return Status::Error(json::kErrType, "configuration is not an object");
  const json::Value* ver = v.FindFold("version");
  if (ver == nullptr || ver->is_null()) return int64_t{0};
  if (ver->is_number()) {
    auto n = ver->AsInt64();
    if (n.ok()) return *n;
  }
  QC_ASSIGN_OR_RETURN(std::string s, ver->AsString());
  return ParseDecimal(s);
}

// Tells whether the accounts of an ACL amount to a quorum of the validators. With several
// validators, every weighted account must be one of them, and even the smallest group able to
// reach the accept value must number at least q. A lone validator just needs enough weight of its
// own, and other accounts in the list are ignored. An empty validator set is refused.
bool IsAuthAddress(const std::vector<std::string>& validators,
                   const std::vector<std::pair<std::string, double>>& weights, double accept,
                   bool bft) {
  const int64_t n = static_cast<int64_t>(validators.size());
  if (n == 1) {
    for (const auto& [addr, w] : weights) {
      if (addr == validators[0]) return w >= accept;
    }
    return false;
  }
  for (const auto& [addr, w] : weights) {
    if (std::find(validators.begin(), validators.end(), addr) == validators.end()) return false;
  }
  std::vector<std::pair<std::string, double>> sorted = weights;
  // Heaviest first, so that k is the fewest accounts that can reach accept. With three validators
  // weighted 3, 1 and 1 and accept = 3, k is 1, below q = 2, and the rule is refused; in ascending
  // order k would be 3 and it would pass.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first > b.first;
  });
  size_t k = 0;
  double remaining = accept;
  while (k < sorted.size() && remaining > 0) remaining -= sorted[k++].second;
  // q is a simple majority unless BFT is on and f is above 0: for n = 4 that is 3 without BFT, and
  // (4 - 1) / 2 + 1 = 2 with it. q is at least 1, so an accept value of zero or less, which leaves
  // k at 0, never passes.
  int64_t q = n / 2 + 1;
  if (bft) {
    const int64_t f = (n - 1) / 3;
    if (f > 0) q = (n - f) / 2 + 1;
  }
  return static_cast<int64_t>(k) >= q;
}

std::string QpoaSchedule::StorageKey(int64_t version) {
  return std::to_string(version) + "_validates";
}

// bucket_ and key_ are built from cfg_ because cfg has been moved from by then, so cfg_ must stay
// declared before them in the class. The bucket depends on enable_bft and the key on the version,
// which keeps the sets of different kinds and versions apart.
QpoaSchedule::QpoaSchedule(ScheduleConfig cfg, std::shared_ptr<LedgerRely> ledger,
                           std::shared_ptr<logs::Logger> log)
    : cfg_(std::move(cfg)),
      bucket_(cfg_.enable_bft ? kQpoaBucket : kPoaBucket),
      key_(StorageKey(cfg_.version)),
      ledger_(std::move(ledger)),
      log_(std::move(log)) {}

// Fills the cached set from the tip's state, so a restarted node resumes with the stored
// validators. Unlike getValidatesByBlockId, it falls back to the configured list when the stored
// text can't be decoded. ledger must not be null.
Result<std::shared_ptr<QpoaSchedule>> QpoaSchedule::New(ScheduleConfig cfg,
                                                        std::shared_ptr<LedgerRely> ledger,
                                                        std::shared_ptr<logs::Logger> log) {
  auto s = std::shared_ptr<QpoaSchedule>(new QpoaSchedule(std::move(cfg), ledger, log));
  QC_ASSIGN_OR_RETURN(auto reader, ledger->GetTipQMSnapshotReader());
  if (!reader) return kTargetParamErr;
  QC_ASSIGN_OR_RETURN(std::string stored, reader->Get(s->bucket_, s->key_));
  std::vector<std::string> list = s->cfg_.init_validators;
  if (!stored.empty() && stored != std::string(1, '\0')) {
    if (auto decoded = UnmarshalProposerInfo(stored); decoded.ok()) list = std::move(*decoded);
  }
  utils::MutexLock l(&s->mu_);
  s->validators_ = std::make_shared<const std::vector<std::string>>(std::move(list));
  return s;
}

// The list handed out is never modified: UpdateValidator swaps in a new one, so a caller can go on
// reading its copy of the pointer without the lock.
std::shared_ptr<const std::vector<std::string>> QpoaSchedule::validators() const {
  utils::MutexLock l(&mu_);
  return validators_;
}

std::string QpoaSchedule::miner() const {
  utils::MutexLock l(&mu_);
  return miner_;
}

void QpoaSchedule::SetMiner(std::string m) {
  utils::MutexLock l(&mu_);
  miner_ = std::move(m);
}

// Reads the set as it stood at the given block, which gives the same answer however far the tip
// has moved on. An empty value or a lone zero byte counts as nothing stored and yields the
// configured list.
Result<std::vector<std::string>> QpoaSchedule::getValidatesByBlockId(const std::string& blockid) {
  auto reader = ledger_->CreateSnapshot(blockid);
  if (!reader.ok() || !*reader) {
    // A null reader comes with an OK result, so it needs an error of its own; passing on
    // reader.status() would report success.
    Status st = reader.ok() ? Status(kTargetParamErr) : reader.status();
    if (log_) log_->Error("Qpoa::getValidatesByBlockId::createSnapshot error.", "err", st);
    return st;
  }
  auto v = (*reader)->Get(bucket_, key_);
  if (!v.ok()) {
    if (log_) log_->Error("Qpoa::getValidatesByBlockId::reader Get error.", "err", v.status());
    return v.status();
  }
  const std::string& value = ledger::GetValue(v->pure_data.get());
  if (value.empty() || value == std::string(1, '\0')) return cfg_.init_validators;
  auto list = UnmarshalProposerInfo(value);
  if (!list.ok()) {
    if (log_) {
      log_->Error("Qpoa::getValidatesByBlockId::loadValidatorsMultiInfo error.", "err",
                  list.status());
    }
    return list.status();
  }
  return list;
}

// The set for a height is the one recorded three blocks below it. With start_height = 1, height 4
// reads block 1, while height 3 would reach below the start and takes the configured list. An
// overflowing floor also selects the configured list.
Result<std::vector<std::string>> QpoaSchedule::getValidates(int64_t height) {
  int64_t floor;
  if (__builtin_add_overflow(cfg_.start_height, 3, &floor) || height < floor) {
    return cfg_.init_validators;
  }
  auto blk = ledger_->QueryBlockHeaderByHeight(height - 3);
  if (!blk.ok() || !*blk) {
    Status st = blk.ok() ? Status(kTargetParamErr) : blk.status();
    if (log_) {
      log_->Error("Qpoa::getValidates::QueryBlockByHeight error.", "err", st, "height", height - 3);
    }
    return st;
  }
  auto list = getValidatesByBlockId((*blk)->GetBlockid());
  if (!list.ok() && log_) {
    log_->Error("Qpoa::getValidates::getValidatesByBlockId error.", "err", list.status());
  }
  return list;
}

// Set that applies to the block at this height, counted from its parent: for block 10, h is 9 and
// the set comes from block 6. An empty set is turned into an error, so a successful result can be
// divided by and indexed.
Result<std::vector<std::string>> QpoaSchedule::GetLocalValidates(int64_t, int64_t height,
                                                                 std::string_view storage) {
  int64_t h = height - 1;
  if (height == std::numeric_limits<int64_t>::min() || h <= 3) return cfg_.init_validators;
  if (cfg_.enable_bft && !storage.empty()) {
    auto s = common::ParseOldQCStorage(storage);
    if (!s.ok()) return kTargetParamErr;
    // A non-zero target_bits names the height that the chain was rolled back to, and the set is
    // counted from there: block 10 with a target of 7 reads block 4 instead of block 6.
    if (s->target_bits != 0) {
      if (log_) {
        log_->Debug("qpoa::GetLocalValidates::use rollback target.", "targetHeight",
                    static_cast<int64_t>(s->target_bits));
      }
      h = s->target_bits;
    }
  }
  auto list = getValidates(h);
  if (!list.ok() || list->empty()) return kTargetParamErr;
  return list;
}

// Errors are reported as an empty list, which callers must handle before computing a slot.
std::vector<std::string> QpoaSchedule::GetValidators(int64_t height) {
  if (height == std::numeric_limits<int64_t>::min() || height - 1 <= 3) {
    return cfg_.init_validators;
  }
  // A block already held is judged with its own consensus storage, since a rollback target in it
  // changes which set applies.
  auto blk = ledger_->QueryBlockHeaderByHeight(height);
  if (blk.ok() && *blk) {
    auto storage = (*blk)->GetConsensusStorage();
    auto list =
        GetLocalValidates((*blk)->GetTimestamp(), height, storage.ok() ? *storage : std::string());
    return list.ok() ? *list : std::vector<std::string>{};
  }
  // A node more than three heights behind lacks the block the set is read from: the latest set
  // it holds names the validators (and so the leader to vote for) until it catches up.
  auto tip = ledger_->QueryTipBlockHeader();
  // For height 10 the set is read from block 6, so a tip at 5 is too low and its own set is used.
  // The second condition leaves heights that take the configured list to getValidates.
  if (tip && height - 4 > tip->GetHeight() && height - 1 >= cfg_.start_height + 3) {
    auto latest = getValidatesByBlockId(tip->GetBlockid());
    return latest.ok() ? *latest : std::vector<std::string>{};
  }
  auto list = getValidates(height - 1);
  return list.ok() ? *list : std::vector<std::string>{};
}

int64_t QpoaSchedule::NowMs() const {
  if (cfg_.now_ms) return cfg_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string QpoaSchedule::GetLeader(int64_t height) {
  std::vector<std::string> leaders = GetVoteLeaders(height);
  return leaders.empty() ? std::string() : leaders.front();
}

// Lists who should receive the votes for a height, likeliest proposer of the next block first. A
// block already held has one answer, its proposer. For a height above the tip the slot is taken
// one period ahead: with a, b and c at 30000 ms a turn, 28000 ms into the cycle looks at 31000 and
// names b first.
std::vector<std::string> QpoaSchedule::GetVoteLeaders(int64_t height) {
  auto blk = ledger_->QueryBlockHeaderByHeight(height);
  if (blk.ok() && *blk) return {(*blk)->GetProposer()};
  std::vector<std::string> set = GetValidators(height);
  if (set.empty()) return {};
  const int64_t n = static_cast<int64_t>(set.size());
  const int64_t now = NowMs();
  auto tip = ledger_->QueryTipBlockHeader();
  const bool to_come = tip && tip->GetHeight() < height;
  int64_t t = now;
  if (to_come && __builtin_add_overflow(now, cfg_.period, &t)) return {};
  SlotPos s = Slot(t, n, cfg_.period, cfg_.block_num);
  if (!s.ok) return {};
  std::vector<std::string> out = {set[static_cast<size_t>(s.pos)]};
  // Early in a slot the current slot's leader is named second if it differs from the first, as
  // happens when the next slot starts another validator's turn.
  if (to_come && now % cfg_.period < VoteWaitMs(cfg_.period)) {
    SlotPos cur = Slot(now, n, cfg_.period, cfg_.block_num);
    if (cur.ok && set[static_cast<size_t>(cur.pos)] != out.front()) {
      out.push_back(set[static_cast<size_t>(cur.pos)]);
    }
  }
  // Then every other validator: whoever proposes the height next holds the certificate,
  // even when the leaders named first let their turns pass without a block.
  for (const std::string& v : set) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

// Leader for a block, derived from its timestamp, height and storage without the local clock, so
// nodes with the same chain agree on it. The timestamp is in nanoseconds and Slot takes
// milliseconds. An empty string means that no leader could be determined, as for a block stamped 5
// ms before the epoch.
std::string QpoaSchedule::GetLocalLeader(int64_t timestamp_ns, int64_t height,
                                         std::string_view storage) {
  auto set = GetLocalValidates(timestamp_ns, height, storage);
  if (!set.ok()) return "";
  SlotPos s =
      Slot(timestamp_ns / 1000000, static_cast<int64_t>(set->size()), cfg_.period, cfg_.block_num);
  if (!s.ok) return "";
  const std::string& leader = (*set)[static_cast<size_t>(s.pos)];
  if (log_ && log_->Enabled(logs::Lvl::kDebug)) {
    log_->Debug("qpoa schedule miner Scheduling", "pos", s.pos, "blockPos", s.block_pos,
                "timestamp", timestamp_ns, "validators", static_cast<int64_t>(set->size()),
                "leader", leader);
  }
  return leader;
}

// Returns true only when the cached set was replaced; a failed lookup, an empty set or an
// unchanged one leaves it alone. The height goes to getValidates as it is, without the step to the
// parent that GetLocalValidates takes. The ledger is read before mu_ is taken, so readers of the
// cache don't wait for it.
bool QpoaSchedule::UpdateValidator(int64_t height) {
  auto list = getValidates(height);
  if (!list.ok() || list->empty()) return false;
  utils::MutexLock l(&mu_);
  if (validators_ && common::AddressEqual(*list, *validators_)) return false;
  if (log_) {
    log_->Debug("Qpoa::UpdateValidator", "new validators", static_cast<int64_t>(list->size()),
                "s.validators", static_cast<int64_t>(validators_ ? validators_->size() : 0));
  }
  validators_ = std::make_shared<const std::vector<std::string>>(std::move(*list));
  return true;
}

// Replaces the stored validator set. The aksWeight, rule and acceptValue arguments are checked for
// form only; the decision rests on the ACL stored for the initiator. Nothing is written until
// every check has passed. The cached set isn't touched here: lookups find the new one later, as
// block 10 reads the snapshot of block 6.
Result<contract::Response> QpoaSchedule::MethodEditValidates(contract::KContext& ctx) {
  const contract::Args& args = ctx.GetArgs();
  auto arg = [&](const char* name) -> std::string {
    auto it = args.find(name);
    return it == args.end() ? std::string() : it->second;
  };
  // 1. The restated weights.
  auto weights_json = json::Parse(arg("aksWeight"));
  if (!weights_json.ok() || !weights_json->is_object()) {
    return Status::Coded(kErrInvalidAcl, "invalid acl: unmarshal err.");
  }
  for (const auto& [k, v] : weights_json->members()) {
    if (!v.AsDouble().ok()) return Status::Coded(kErrInvalidAcl, "invalid acl: unmarshal err.");
  }
  // 2. The rule must be 1.
  auto rule = ParseDecimal(arg("rule"));
  if (!rule.ok() || *rule > INT32_MAX || *rule < INT32_MIN) {
    return Status::Coded(kErrInvalidAcl, "invalid acl: rule should eq 1.");
  }
  // A well-formed rule other than 1 is answered with a bad-request response, whereas an unreadable
  // one above ends in an error status.
  if (*rule != 1) {
    return contract::Response{common::kStatusBadRequest, "invalid acl: rule should eq 1.", ""};
  }
  // 3. The accept value.
  {
    const std::string a = arg("acceptValue");
    char* end = nullptr;
    (void)std::strtod(a.c_str(), &end);
    // strtod stops at the first character it can't use, so end must reach the end of the text. The
    // empty string needs its own test, because there end equals the start and the comparison would
    // succeed.
    if (a.empty() || end != a.c_str() + a.size()) {
      return Status::Coded(kErrInvalidAcl, "invalid acl: pls check accept value.");
    }
  }
  // 4. The current set.
  std::vector<std::string> current = cfg_.init_validators;
  // Until a set has been stored, the configured validators are the ones whose quorum can change
  // it.
  if (auto stored = ctx.Get(bucket_, key_); stored.ok() && !stored->empty()) {
    auto list = UnmarshalProposerInfo(*stored);
    if (!list.ok()) {
      if (log_) log_->Error("Unmarshal error", "error", list.status());
      return list.status();
    }
    current = std::move(*list);
  }
  // 5, 6. The initiator's stored ACL must be held by a quorum of the current set.
  std::vector<std::pair<std::string, double>> weights;
  double accept = 0;
  bool acl_ok = false;
  // An account without a record, with one that can't be decoded or with a rule other than 1 leaves
  // acl_ok false and ends in kAclErr.
  if (auto rec = ctx.Get(acl::kAccountBucket, ctx.Initiator()); rec.ok() && !rec->empty()) {
    if (auto a = acl::DecodeAclJson(*rec); a.ok() && a->pm && a->pm->rule == 1) {
      accept = a->pm->accept_value;
      if (a->aks_weight) {
        for (const auto& [k, w] : *a->aks_weight) weights.emplace_back(k, w);
      }
      acl_ok = true;
    }
  }
  if (!acl_ok || !IsAuthAddress(current, weights, accept, cfg_.enable_bft)) return kAclErr;
  // 7, 8. The new set, split at every ";".
  const std::string validates = arg("validates");
  if (validates.empty()) return kTargetParamErr;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t semi = validates.find(';', start);
    parts.push_back(validates.substr(start, semi == std::string::npos ? semi : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  const std::string body = MarshalProposerInfo(parts);
  // 9, 10, 11.
  QC_RETURN_IF_ERROR(ctx.Put(bucket_, key_, body));
  contract::Limits fee;
  fee.qfee = 1000;
  ctx.AddResourceUsed(fee);
  return contract::Response{common::kStatusOK, "success", body};
}

// A stored set is returned as it was written, under the key "address"; the configured list is
// returned under "validators". A caller has to accept both forms.
Result<contract::Response> QpoaSchedule::MethodGetValidates(contract::KContext& ctx) {
  std::string body;
  if (auto stored = ctx.Get(bucket_, key_); stored.ok() && !stored->empty()) {
    body = *stored;
  } else {
    json::Writer w;
    w.BeginObject().Key("validators").BeginArray();
    for (const auto& a : cfg_.init_validators) w.String(a);
    w.EndArray().EndObject();
    body = w.Take();
  }
  contract::Limits fee;
  fee.qfee = 1;
  ctx.AddResourceUsed(fee);
  return contract::Response{common::kStatusOK, "success", body};
}

}  // namespace qchain::consensus::qpoa
