/*
 * Turns wall-clock time into a term, a proposer slot and a block window, and decides which
 * addresses fill a term's slots. BuildConfigs checks the configuration first, because the position
 * arithmetic divides by lengths derived from it. A successful lookup of a proposer set ends in the
 * configured first list, the set in force, or an election over the state three blocks below a
 * chosen height, cached by that block's id. The set in force, the current term and the miner share
 * one mutex, and a new term's set has to be stored by UpdateProposers before SetCurrent records
 * the term.
 */
#include "bcs/consensus/vdpos/schedule.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>

#include "bcs/consensus/vdpos/records.h"
#include "kernel/consensus/base/common/common.h"
#include "lib/json/json.h"

namespace qchain::consensus::vdpos {
namespace {

using i128 = __int128;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Saturates instead of wrapping, so a time or position beyond 64 bits stays at the nearest end and
// comparisons against it keep their direction.
int64_t Clamp(i128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}

// strconv-style base-10: an optional sign, then digits only.
std::optional<int64_t> ParseInt(std::string_view s) {
  std::string_view d = s;
  // from_chars takes a leading minus but no plus, so the plus is removed here; the check after it
  // keeps "+-5" from passing as -5.
  if (!d.empty() && d.front() == '+') {
    d.remove_prefix(1);
    if (!d.empty() && d.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  // Both tests are needed: ec catches an empty text and a value beyond 64 bits, while p catches
  // trailing bytes, as in "12a", where from_chars succeeds with 12.
  if (ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
  return v;
}

Status ConfigError(std::string text) { return Status::Coded(kErrConfig, std::move(text)); }

// A lazily joined list for debug lines.
logs::Value ListValue(std::vector<std::string> v) {
  // The closure owns the strings, since the text may be built after the caller's list is gone.
  // Handing a list over costs a copy, so callers test Enabled first.
  return logs::Value(logvane::Lazy([v = std::move(v)] {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
    return out + "]";
  }));
}

// The term and slot lengths in ms, or nothing when they do not fit 64 bits.
std::optional<std::pair<int64_t, int64_t>> Lengths(const VdposConfig& c) {
  // A slot counts alternate_interval once and a period for each further block; in a term,
  // term_interval replaces the first slot's alternate_interval. With period 3000, block_num 3,
  // proposer_num 2, alternate_interval 3000 and term_interval 6000, a slot is 3000 + 2 * 3000 =
  // 9000 ms and a term 6000 + 2 * 2 * 3000 + 3000 = 21000 ms.
  const i128 slot = i128(c.alternate_interval) + i128(c.block_num - 1) * c.period;
  const i128 term = i128(c.term_interval) + i128(c.proposer_num) * (c.block_num - 1) * c.period +
                    i128(c.proposer_num - 1) * c.alternate_interval;
  if (slot > kMax || term > kMax || slot < kMin || term < kMin) return std::nullopt;
  return std::make_pair(static_cast<int64_t>(term), static_cast<int64_t>(slot));
}

// The sum of a vote record's ballots; an error when it leaves 64 bits.
Result<int64_t> SumBallots(std::string_view text) {
  QC_ASSIGN_OR_RETURN(VoteValue rec, ParseVoteValue(text));
  int64_t sum = 0;
  for (const auto& [voter, ballots] : rec) {
    // Checked at each addition, so an excessive total fails the election instead of wrapping and
    // changing a candidate's rank.
    if (__builtin_add_overflow(sum, ballots, &sum)) return kErrVoteRange;
  }
  return sum;
}

}  // namespace

Result<VdposConfig> BuildConfigs(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return ConfigError("json: cannot unmarshal config into an object");
  VdposConfig c;
  struct Field {
    const char* key;
    int64_t* out;
    bool required;
  };
  const Field fields[] = {
      {"version", &c.version, false},
      {"proposer_num", &c.proposer_num, true},
      {"period", &c.period, true},
      {"alternate_interval", &c.alternate_interval, true},
      {"term_interval", &c.term_interval, true},
      {"block_num", &c.block_num, true},
      {"timestamp", &c.init_timestamp, true},
  };
  // Only version may be absent, and it then keeps the struct's default; a version that is present
  // but malformed is refused like the rest.
  for (const Field& f : fields) {
    const json::Value* m = v.Find(f.key);
    if (m == nullptr) {
      if (!f.required) continue;
      return ConfigError(std::string("marshal consensus config failed key ") + f.key + " unset");
    }
    // Numbers travel as JSON strings; a bare number or any other kind is refused.
    std::optional<int64_t> n = m->is_string() ? ParseInt(m->text()) : std::nullopt;
    if (!n) {
      return ConfigError(std::string("marshal consensus config failed key ") + f.key +
                         " set error");
    }
    *f.out = *n;
  }
  const json::Value* price = v.Find("vote_unit_price");
  std::optional<bigint::BigInt> p;
  // An absent price, one that is not a string and one that is not decimal all leave p empty and
  // end in the same error.
  if (price != nullptr && price->is_string()) p = bigint::BigInt::ParseDecimal(price->text());
  if (!p) return ConfigError("vote_unit_price set error");
  c.vote_unit_price = std::move(*p);

  // The second decoding: init_proposer as lists of strings, bft_config as booleans.
  auto temp_err = [](std::string_view what) {
    return ConfigError("unmarshal to temp struct failed.err:" + std::string(what));
  };
  // Null counts as absent for both members. Types are checked before presence, so a wrong type in
  // either is reported ahead of a missing list.
  const json::Value* init = v.FindFold("init_proposer");
  const json::Value* bft = v.FindFold("bft_config");
  if (init != nullptr && !init->is_null() && !init->is_object()) {
    return temp_err("json: cannot unmarshal init_proposer into map[string][]string");
  }
  if (bft != nullptr && !bft->is_null()) {
    if (!bft->is_object()) return temp_err("json: cannot unmarshal bft_config into map");
    for (const auto& [k, b] : bft->members()) {
      if (!b.is_bool() && !b.is_null()) return temp_err("json: bft_config." + k + " not a bool");
    }
  }
  std::map<std::string, std::vector<std::string>> proposers;
  if (init != nullptr && init->is_object()) {
    // Every list is type-checked although only "1" is used: a number inside list "2" refuses the
    // whole configuration. A null list becomes an empty one, which for "1" is refused below.
    for (const auto& [k, list] : init->members()) {
      std::vector<std::string> out;
      if (!list.is_null()) {
        if (!list.is_array()) return temp_err("json: init_proposer." + k + " is not a list");
        for (const json::Value& e : list.elements()) {
          if (!e.is_string()) return temp_err("json: init_proposer." + k + " holds a non-string");
          out.push_back(e.text());
        }
      }
      proposers[k] = std::move(out);
    }
  }
  if (init == nullptr || init->is_null()) return ConfigError("init_proposer is required");
  auto first = proposers.find("1");
  if (first == proposers.end() || first->second.empty()) {
    return ConfigError("init_proposer[\"1\"] is required");
  }
  c.init_proposer = first->second;
  // Any object switches BFT on, even an empty one or one whose flags are all false; null or
  // absence leaves it off.
  c.enable_bft = bft != nullptr && bft->is_object();

  // The arithmetic divides by the period and the term and slot lengths, and reads positions
  // below proposer_num of the proposer lists: refused here rather than met there.
  auto bad = [](const char* key, const char* why) {
    return ConfigError(std::string("marshal consensus config failed key ") + key +
                       " set error: " + why);
  };
  if (c.period <= 0) return bad("period", "must be positive");
  if (c.block_num <= 0) return bad("block_num", "must be positive");
  if (c.proposer_num <= 0) return bad("proposer_num", "must be positive");
  if (c.alternate_interval < 0) return bad("alternate_interval", "must not be negative");
  if (c.term_interval < 0) return bad("term_interval", "must not be negative");
  // Fields that pass one by one can still give a zero length: block_num 1 with alternate_interval
  // 0 makes a slot of 0 ms, and proposer_num 1 with term_interval 0 then makes the term 0 ms as
  // well.
  auto lengths = Lengths(c);
  if (!lengths) return bad("term_interval", "the term length overflows");
  if (lengths->first <= 0) return bad("term_interval", "the term length is 0");
  if (lengths->second <= 0) return bad("alternate_interval", "the slot length is 0");
  // A longer list is accepted, but slot positions stay below proposer_num, so the entries after
  // that many never get a slot.
  if (static_cast<int64_t>(c.init_proposer.size()) < c.proposer_num) {
    return ConfigError("init_proposer[\"1\"] holds fewer addresses than proposer_num");
  }
  return c;
}

VdposClock SystemVdposClock() {
  VdposClock c;
  // Wall time since the epoch, because positions are measured from the configured timestamp and
  // nodes have to agree on them; a steady clock has no origin in common between machines.
  c.now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The outcome of the sleep is dropped, so a caller that must tell a full wait from an
  // interrupted one has to look at the stop token.
  c.sleep_ms = [](int64_t ms, const std::stop_token& stop) {
    (void)utils::SleepUnlessStopped(std::chrono::milliseconds(ms), stop);
  };
  return c;
}

// Keeps entries_ in order of last use: a hit moves to the front and the others keep their order,
// so finding C in [A, B, C] leaves [C, A, B]. The result is a copy and outlives both the lock and
// a later eviction.
std::optional<std::vector<std::string>> ElectionCache::Find(std::string_view snapshot_id) {
  utils::MutexLock l(&mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != snapshot_id) continue;
    if (it != entries_.begin()) std::rotate(entries_.begin(), it, std::next(it));
    return entries_.front().second;
  }
  return std::nullopt;
}

void ElectionCache::Add(std::string_view snapshot_id, std::vector<std::string> proposers) {
  utils::MutexLock l(&mu_);
  // calTopKNominator holds no lock between Find and Add, so two tasks can elect for the same
  // block. The first result stays, which loses nothing because both read the same state.
  for (const auto& e : entries_) {
    if (e.first == snapshot_id) return;
  }
  // The back entry is the one unused for longest. Dropping it before the insertion keeps the list
  // within kSize.
  if (entries_.size() >= kSize) entries_.pop_back();
  entries_.emplace(entries_.begin(), std::string(snapshot_id), std::move(proposers));
}

// Most ballots first, and equal ballots by descending address, so nodes with the same records get
// the same order: a with 5, b with 7 and c with 5 become b, c, a.
void SortTermBallots(std::vector<TermBallots>* list) {
  std::stable_sort(list->begin(), list->end(), [](const TermBallots& a, const TermBallots& b) {
    if (a.ballots != b.ballots) return a.ballots > b.ballots;
    return a.address > b.address;
  });
}

VdposSchedule::VdposSchedule(const VdposConfig& cfg, std::shared_ptr<logs::Logger> log,
                             std::shared_ptr<LedgerRely> ledger, int64_t start_height,
                             VdposClock clock)
    : cfg_(cfg),
      log_(std::move(log)),
      ledger_(std::move(ledger)),
      start_height_(start_height),
      clock_(std::move(clock)) {
  // The name goes into the record keys and the bucket into the reads, so the two variants keep
  // separate election records.
  if (cfg_.enable_bft) {
    name_ = kQposName;
    bucket_ = kQposBucket;
  }
  utils::MutexLock l(&mu_);
  validators_ = std::make_shared<const std::vector<std::string>>(cfg_.init_proposer);
}

Result<std::shared_ptr<VdposSchedule>> VdposSchedule::New(const VdposConfig& cfg,
                                                          std::shared_ptr<logs::Logger> log,
                                                          std::shared_ptr<LedgerRely> ledger,
                                                          int64_t start_height, VdposClock clock) {
  if (!ledger || !Lengths(cfg)) return kErrConfig;
  auto s = std::shared_ptr<VdposSchedule>(
      new VdposSchedule(cfg, std::move(log), ledger, start_height, std::move(clock)));
  // Works out the set in force from the tip block, so a node restarted in the middle of a chain
  // does not fall back to init_proposer.
  std::shared_ptr<BlockInterface> tip = ledger->GetTipBlock();
  if (!tip) return kErrValueNotFound;
  QC_ASSIGN_OR_RETURN(std::string storage, tip->GetConsensusStorage());
  // The parsed value is not used; this refuses malformed storage even below Floor(), where
  // CalOldProposers returns without looking at it.
  QC_RETURN_IF_ERROR(common::ParseOldQCStorage(storage).status());
  auto list = s->CalOldProposers(tip->GetHeight(), tip->GetTimestamp(), storage);
  if (!list.ok()) {
    // Too low a height is no failure: with start_height 0, an election at height 3 would read
    // block 0, which SnapshotBlockId refuses. The schedule then keeps init_proposer from the
    // constructor.
    if (list.status().Is(kErrHeightTooLow)) return s;
    if (s->log_) s->log_->Error("Vdpos::NewSchedule error", "err", list.status());
    return list.status();
  }
  utils::MutexLock l(&s->mu_);
  if (!list->empty() && !common::AddressEqual(*list, *s->validators_)) {
    s->validators_ = std::make_shared<const std::vector<std::string>>(std::move(*list));
  }
  return s;
}

// The first height at which an election may decide. Elections read the block three below, so from
// here on that block is not under start_height_: a start of 1 gives 4, which reads block 1. On
// overflow the result is the largest value, which leaves practically every height with
// init_proposer.
int64_t VdposSchedule::Floor() const {
  int64_t f;
  return __builtin_add_overflow(start_height_, 3, &f) ? kMax : f;
}

// The version is part of each key, so raising it in the configuration starts the election with
// empty records. The methods that write the records have to use these same keys.
std::string VdposSchedule::NominateKey() const {
  return name_ + "_" + std::to_string(cfg_.version) + "_nominate";
}
std::string VdposSchedule::RevokeKey() const {
  return name_ + "_" + std::to_string(cfg_.version) + "_revoke";
}
std::string VdposSchedule::VoteKey(std::string_view candidate) const {
  return name_ + "_" + std::to_string(cfg_.version) + "_vote_" + std::string(candidate);
}

// Maps a time to a term counted from 1 and to a slot and block window counted from 0; block_pos -1
// means that no window is open. With the values of the example at Lengths and a timestamp of 0,
// 10000 ms gives base 3000, pos 7000 / 9000 = 0, start 3000 and window 7000 / 3000 = 2, hence {1,
// 0, 2}.
SchedulePos VdposSchedule::minerScheduling(int64_t t_ns) const {
  // Before the first term the answer is term 0 with block_pos 0, not -1, so callers cannot
  // recognise this time by block_pos.
  if (t_ns < cfg_.init_timestamp) return {0, 0, 0};
  // Wide arithmetic: every intermediate value of the checked configuration fits.
  const i128 term_len = i128(cfg_.term_interval) +
                        i128(cfg_.proposer_num) * (cfg_.block_num - 1) * cfg_.period +
                        i128(cfg_.proposer_num - 1) * cfg_.alternate_interval;
  const i128 slot_len = i128(cfg_.alternate_interval) + i128(cfg_.block_num - 1) * cfg_.period;
  if (term_len <= 0 || slot_len <= 0 || cfg_.period <= 0) return {0, 0, -1};
  const i128 m = t_ns / kNsPerMs;
  const i128 i = cfg_.init_timestamp / kNsPerMs;
  const i128 k = (m - i) / term_len;
  const int64_t term = Clamp(k + 1);
  // Moving the origin back by one alternate_interval gives the first slot the same length as the
  // others, although it opens with term_interval. What remains of the term is exactly proposer_num
  // slots, so pos stays below proposer_num.
  const i128 base = i + k * term_len + cfg_.term_interval - cfg_.alternate_interval;
  if (m <= base) return {term, 0, -1};
  const i128 pos = (m - base) / slot_len;
  // Windows start alternate_interval - period into the slot: with 5000 and 3000 the first 2000 ms
  // are a pause.
  const i128 start = base + pos * slot_len + cfg_.alternate_interval - cfg_.period;
  // The bound itself still belongs to the pause: in the example above, 12000 ms gives {1, 1, -1}
  // and 12001 ms opens window 0 of slot 1.
  if (m <= start) return {term, Clamp(pos), -1};
  return {term, Clamp(pos), Clamp((m - start) / cfg_.period)};
}

// Nanoseconds to add to the present time to land in the window after the current one, or 0 when
// the tip has already reached the round. The last window of a term is also the last of its slot,
// so the term test has to come first: in the example, slot 1 with window 2 adds 6000 ms, slot 0
// with window 2 adds 3000 ms, and other positions add one period.
int64_t VdposSchedule::calAddTime(int64_t round, int64_t tip_height) const {
  if (tip_height >= round) return 0;
  const SchedulePos p = minerScheduling(clock_.now_ns());
  if (p.pos == cfg_.proposer_num - 1 && p.block_pos == cfg_.block_num - 1) {
    return Clamp(i128(cfg_.term_interval) * kNsPerMs);
  }
  if (p.block_pos == cfg_.block_num - 1) return Clamp(i128(cfg_.alternate_interval) * kNsPerMs);
  return Clamp(i128(cfg_.period) * kNsPerMs);
}

// The first millisecond whose position differs from that of t_ns, found by halving; with no window
// open it is the present millisecond. In the example at minerScheduling, a call at 10000 ms
// searches up to 13000 and returns 12000.
int64_t VdposSchedule::WindowEndMs(int64_t t_ns) const {
  const int64_t m = t_ns / kNsPerMs;
  const SchedulePos p = minerScheduling(t_ns);
  if (p.block_pos < 0) return m;
  // A window is at most one period long: its end lies in (m, m + period].
  int64_t lo = m;
  int64_t hi = Clamp(i128(m) + cfg_.period);
  // At each step lo still has position p and hi is taken to lie outside it, so once they are
  // neighbours hi is the end. A period of 3000 ms takes about 12 steps.
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (minerScheduling(Clamp(i128(mid) * kNsPerMs)) == p) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

Result<std::string> VdposSchedule::SnapshotBlockId(int64_t height) {
  if (height < 1) return kErrHeightTooLow;
  auto blk = ledger_->QueryBlockHeaderByHeight(height);
  // An ok answer that holds no block is turned into an error, so callers never meet a null block.
  if (!blk.ok() || !*blk) {
    Status st = blk.ok() ? Status(kErrValueNotFound) : blk.status();
    if (log_) log_->Debug("vdpos::getSnapshotKey::QueryBlockByHeight err.", "err", st);
    return st;
  }
  return (*blk)->GetBlockid();
}

// As with SnapshotBlockId, a null reader becomes an error, so a successful result can be
// dereferenced without a test.
Result<std::shared_ptr<ledger::QMReader>> VdposSchedule::OpenSnapshotOf(std::string_view id) {
  auto reader = ledger_->CreateSnapshot(id);
  if (!reader.ok() || !*reader) {
    Status st = reader.ok() ? Status(kErrValueNotFound) : reader.status();
    if (log_) log_->Error("vdpos::getSnapshotKey::CreateSnapshot err.", "err", st);
    return st;
  }
  return *reader;
}

Result<std::optional<std::string>> VdposSchedule::ReadKey(ledger::QMReader& reader,
                                                          std::string_view bucket,
                                                          std::string_view key) {
  auto v = reader.Get(bucket, key);
  if (!v.ok()) {
    if (log_) log_->Debug("vdpos::getSnapshotKey::reader.Get err.", "err", v.status());
    return v.status();
  }
  const std::string& value = ledger::GetValue(v->pure_data.get());
  // An empty value and a single zero byte both count as absent, which callers see as an ok result
  // without a value; a failed read stays an error.
  if (value.empty() || value == std::string_view("\0", 1)) return std::optional<std::string>();
  return std::optional<std::string>(value);
}

Result<std::optional<std::string>> VdposSchedule::getSnapshotKey(int64_t height,
                                                                 std::string_view bucket,
                                                                 std::string_view key) {
  QC_ASSIGN_OR_RETURN(std::string id, SnapshotBlockId(height));
  QC_ASSIGN_OR_RETURN(std::shared_ptr<ledger::QMReader> reader, OpenSnapshotOf(id));
  return ReadKey(*reader, bucket, key);
}

Result<std::vector<std::string>> VdposSchedule::calTopKNominator(int64_t height) {
  if (height < Floor()) return cfg_.init_proposer;
  // The selection reads the state as of one block: its result is that block's, found again
  // by the block's id (an id names its content and so the state it leaves).
  auto id = SnapshotBlockId(height - 3);
  if (!id.ok()) {
    if (log_) log_->Error("vdpos::calculateTopK::getSnapshotKey err.", "err", id.status());
    return id.status();
  }
  if (auto hit = elected_.Find(*id)) return *std::move(hit);
  auto list = Elect(*id);
  // Only successes are kept, so a failed read is tried again on the next call. A fallback to
  // init_proposer is a success too and is cached, since the block's state and the configuration
  // fix it.
  if (list.ok()) elected_.Add(*id, *list);
  return list;
}

Result<std::vector<std::string>> VdposSchedule::Elect(std::string_view snapshot_id) {
  // One snapshot serves the whole selection.
  auto reader = OpenSnapshotOf(snapshot_id);
  if (!reader.ok()) {
    if (log_) log_->Error("vdpos::calculateTopK::getSnapshotKey err.", "err", reader.status());
    return reader.status();
  }
  auto nominate = ReadKey(**reader, bucket_, NominateKey());
  if (!nominate.ok()) {
    if (log_) log_->Error("vdpos::calculateTopK::getSnapshotKey err.", "err", nominate.status());
    return nominate.status();
  }
  // Without nominations there is nobody to elect, so the configured list applies.
  if (!nominate->has_value()) return cfg_.init_proposer;
  auto candidates = ParseNominateValue(**nominate);
  if (!candidates.ok()) {
    if (log_) {
      log_->Error("vdpos::calculateTopK::load nominate read set err.", "err", candidates.status());
    }
    return candidates.status();
  }
  std::vector<TermBallots> list;
  // Only nominated addresses are considered, so votes for a candidate without a nomination have no
  // effect.
  for (const auto& [c, nominators] : *candidates) {
    auto vote = ReadKey(**reader, bucket_, VoteKey(c));
    if (!vote.ok()) {
      if (log_) log_->Error("vdpos::calculateTopK::load vote read set err.", "err", vote.status());
      return vote.status();
    }
    if (!vote->has_value()) continue;
    QC_ASSIGN_OR_RETURN(int64_t sum, SumBallots(**vote));
    // A total of zero or less does not count as being voted for, so such a candidate cannot help
    // to reach proposer_num.
    if (sum > 0) list.push_back({c, sum});
  }
  // The fallback is all or nothing: with proposer_num 3 and two candidates holding votes, the
  // whole init_proposer list is returned, and the two are not combined with it.
  if (static_cast<int64_t>(list.size()) < cfg_.proposer_num) {
    if (log_ && log_->Enabled(logs::Lvl::kDebug)) {
      std::vector<std::string> names;
      for (const auto& t : list) names.push_back(t.address + ":" + std::to_string(t.ballots));
      log_->Debug("vdpos::calculateTopK::Term publish proposer num less than config", "termVotes",
                  ListValue(std::move(names)));
    }
    return cfg_.init_proposer;
  }
  SortTermBallots(&list);
  std::vector<std::string> out;
  for (int64_t i = 0; i < cfg_.proposer_num; ++i) {
    out.push_back(list[static_cast<size_t>(i)].address);
  }
  return out;
}

// The term comes from what the block stored, not from its timestamp, so each call costs a header
// lookup.
Result<int64_t> VdposSchedule::getTerm(int64_t height) {
  QC_ASSIGN_OR_RETURN(std::shared_ptr<BlockInterface> blk,
                      ledger_->QueryBlockHeaderByHeight(height));
  if (!blk) return kErrValueNotFound;
  QC_ASSIGN_OR_RETURN(std::string storage, blk->GetConsensusStorage());
  QC_ASSIGN_OR_RETURN(common::ConsensusStorage s, common::ParseOldQCStorage(storage));
  return s.cur_term;
}

// Finds the last height whose term is below the given one while the next height has it; terms must
// not fall as heights rise. For heights 10 to 14 with terms 3, 3, 4, 4, 4 and term 4, mid 12
// lowers end to 12, then mid 11 has term 3 and height 12 has 4, so 11 is returned. Without such a
// step the range closes and begin is returned.
Result<int64_t> VdposSchedule::binarySearch(int64_t begin, int64_t end, int64_t term) {
  while (begin < end) {
    const int64_t mid = begin + (end - begin) / 2;
    QC_ASSIGN_OR_RETURN(int64_t at_mid, getTerm(mid));
    // mid is below end, so mid + 1 stays inside the range and never asks for a block above it.
    QC_ASSIGN_OR_RETURN(int64_t at_next, getTerm(mid + 1));
    if (at_mid < term && at_next == term) return mid;
    if (at_mid < term) {
      begin = mid + 1;
    } else {
      end = mid;
    }
  }
  return begin;
}

// Recomputes the set that was in force for a stored block: its timestamp gives the term, the
// search finds where that term began, and the election is run for the block before it.
Result<std::vector<std::string>> VdposSchedule::calHisValidators(int64_t height) {
  auto blk = ledger_->QueryBlockHeaderByHeight(height);
  if (!blk.ok() || !*blk) {
    Status st = blk.ok() ? Status(kErrValueNotFound) : blk.status();
    if (log_) log_->Error("vdpos::CalculateProposers::QueryBlockByHeight err.", "err", st);
    return st;
  }
  const int64_t ts = (*blk)->GetTimestamp();
  const SchedulePos p = minerScheduling(ts);
  // How many windows of the term precede this block's. If each one was filled, the term began
  // internal blocks earlier, and one block more reaches the previous term: height 50 at slot 1,
  // window 2 with block_num 3 gives 5, so the search begins at 44. Skipped windows only move the
  // real start closer.
  const i128 internal = i128(p.pos) * cfg_.block_num + p.block_pos;
  const int64_t begin = Clamp(std::max<i128>(start_height_, i128(height) - internal - 1));
  // The min keeps the range in order when start_height_ lies above height.
  QC_ASSIGN_OR_RETURN(int64_t target, binarySearch(std::min(begin, height), height, p.term));
  if (log_ && log_->Enabled(logs::Lvl::kDebug)) {
    log_->Debug("vdpos::CalculateProposers::target height.", "height", height, "target", target,
                "begin", begin, "end", height, "term", p.term, "pos", p.pos, "blockPos",
                p.block_pos, "internal", Clamp(internal), "blockNum", cfg_.block_num, "timestamp",
                ts);
  }
  return calTopKNominator(target);
}

// Chooses by where the height stands: a block below the tip is recomputed from history, a block of
// the tip's term gets the tip's set, and a block that opens another term gets a fresh election.
Result<std::vector<std::string>> VdposSchedule::CalOldProposers(int64_t height,
                                                                int64_t timestamp_ns,
                                                                std::string_view storage) {
  if (height < Floor()) return cfg_.init_proposer;
  std::shared_ptr<BlockInterface> tip = ledger_->QueryTipBlockHeader();
  if (!tip) return kErrValueNotFound;
  const int64_t tip_height = tip->GetHeight();
  if (height < tip_height) return calHisValidators(height);
  QC_ASSIGN_OR_RETURN(int64_t tip_term, getTerm(tip_height));
  if (tip_term == minerScheduling(timestamp_ns).term) return calHisValidators(tip_height);
  int64_t target = tip_height;
  // With BFT, a nonzero target_bits in the block's storage names the height to elect from in place
  // of the tip; otherwise the storage is not read.
  if (cfg_.enable_bft && !storage.empty()) {
    QC_ASSIGN_OR_RETURN(common::ConsensusStorage s, common::ParseOldQCStorage(storage));
    if (s.target_bits != 0) {
      target = s.target_bits;
      if (log_) log_->Debug("vdpos::CalOldProposers::use rollback target.", "target", target);
    }
  }
  auto list = calTopKNominator(target);
  if (!list.ok()) {
    if (log_) log_->Error("vdpos::CalOldProposers::calculateTopK err.", "err", list.status());
    return list.status();
  }
  if (log_ && log_->Enabled(logs::Lvl::kDebug)) {
    log_->Debug("vdpos::CalOldProposers::calculateTopK", "proposers", ListValue(*list),
                "targetHeight", target);
  }
  return list;
}

Result<std::vector<std::string>> VdposSchedule::CalculateProposers(int64_t height) {
  return ProposersOfNextSlot(height, height);
}

// elect_at is kept apart from height because the two callers differ: CalculateProposers elects at
// the height itself, while GetValidators elects one below it.
Result<std::vector<std::string>> VdposSchedule::ProposersOfNextSlot(int64_t height,
                                                                    int64_t elect_at) {
  if (height < Floor()) return cfg_.init_proposer;
  std::shared_ptr<BlockInterface> tip = ledger_->QueryTipBlockHeader();
  const int64_t tip_height = tip ? tip->GetHeight() : 0;
  const int64_t add = calAddTime(height, tip_height);
  const SchedulePos p = minerScheduling(Clamp(i128(clock_.now_ns()) + add));
  // Within the recorded term the set in force is returned without an election, so votes cast
  // during a term do not change its proposers.
  if (p.term == cur_term()) return *validators();
  auto list = calTopKNominator(elect_at);
  if (!list.ok()) {
    if (log_) log_->Error("vdpos::CalculateProposers::calculateTopK err.", "err", list.status());
  }
  return list;
}

// True only when the set in force was replaced. A failed or empty calculation also gives false and
// leaves the old set in place.
bool VdposSchedule::UpdateProposers(int64_t height) {
  if (height < Floor()) return false;
  // Calculated before the lock is taken, because the calculation calls cur_term() and
  // validators(), which lock mu_ themselves.
  auto list = CalculateProposers(height);
  if (!list.ok() || list->empty()) return false;
  utils::MutexLock l(&mu_);
  if (common::AddressEqual(*list, *validators_)) {
    if (log_ && log_->Enabled(logs::Lvl::kDebug)) {
      log_->Debug("vdpos::UpdateProposers", "origin", ListValue(*validators_), "height", height);
    }
    return false;
  }
  if (log_ && log_->Enabled(logs::Lvl::kDebug)) {
    log_->Debug("vdpos::UpdateProposers", "origin", ListValue(*validators_), "proposers",
                ListValue(*list), "height", height);
  }
  // Replaces the pointer and leaves the old list untouched, so a reader that got it from
  // validators() keeps a consistent set.
  validators_ = std::make_shared<const std::vector<std::string>>(std::move(*list));
  return true;
}

// Errors are only logged and come back as an empty list, so callers have to treat empty as
// unknown.
std::vector<std::string> VdposSchedule::GetValidators(int64_t round) {
  if (round < Floor()) return cfg_.init_proposer;
  Result<std::vector<std::string>> list = std::vector<std::string>{};
  auto blk = ledger_->QueryBlockHeaderByHeight(round);
  if (blk.ok() && *blk) {
    auto storage = (*blk)->GetConsensusStorage();
    list = CalOldProposers((*blk)->GetHeight(), (*blk)->GetTimestamp(),
                           storage.ok() ? *storage : std::string());
  } else {
    // A round that opens a new term is elected as its block will be checked and as its
    // miner elects: three below the last block before it, round - 1, not three below round.
    list = ProposersOfNextSlot(round, round - 1);
  }
  if (!list.ok()) {
    if (log_) log_->Debug("vdpos::GetValidators::CalculateProposers err", "err", list.status());
    return {};
  }
  return *list;
}

std::string VdposSchedule::GetLeader(int64_t round) {
  std::vector<std::string> leaders = GetVoteLeaders(round);
  return leaders.empty() ? std::string() : leaders.front();
}

std::vector<std::string> VdposSchedule::GetVoteLeaders(int64_t round) {
  auto blk = ledger_->QueryBlockHeaderByHeight(round);
  // A stored block settles the question: its recorded proposer is the only leader, whatever the
  // schedule says.
  if (blk.ok() && *blk) return {(*blk)->GetProposer()};
  std::vector<std::string> set = GetValidators(round);
  if (set.empty()) return {};
  std::shared_ptr<BlockInterface> tip = ledger_->QueryTipBlockHeader();
  const int64_t add = calAddTime(round, tip ? tip->GetHeight() : 0);
  const int64_t now = clock_.now_ns();
  // Looks one window ahead when the round is above the tip, and at the present moment when it is
  // not.
  const SchedulePos p = minerScheduling(Clamp(i128(now) + add));
  if (p.pos < 0 || p.pos >= cfg_.proposer_num || p.pos >= static_cast<int64_t>(set.size())) {
    return {};
  }
  std::vector<std::string> out = {set[static_cast<size_t>(p.pos)]};
  // The block may also still come from the window now open, so its proposer is added second, if it
  // is another address. In the example at minerScheduling, at 10000 ms the tip's next round falls
  // at 13000 ms in slot 1, which gives the proposer of slot 1 and then that of slot 0.
  if (add > 0) {
    const SchedulePos cur = minerScheduling(now);
    // The window in progress may lie in the term before the round's: its proposer is one of
    // that term's, in force here while the miner loop is in it.
    std::shared_ptr<const std::vector<std::string>> in_force;
    if (cur.term != p.term) {
      if (cur.term == cur_term()) in_force = validators();
    } else {
      in_force = std::make_shared<const std::vector<std::string>>(std::move(set));
    }
    // in_force stays null when the open window's term is neither the round's nor the recorded one;
    // its proposers are then unknown here and a single leader is returned.
    if (in_force && cur.block_pos >= 0 && cur.block_pos < cfg_.block_num && cur.pos >= 0 &&
        cur.pos < cfg_.proposer_num && cur.pos < static_cast<int64_t>(in_force->size()) &&
        (*in_force)[static_cast<size_t>(cur.pos)] != out.front()) {
      out.push_back((*in_force)[static_cast<size_t>(cur.pos)]);
    }
  }
  return out;
}

std::shared_ptr<const std::vector<std::string>> VdposSchedule::validators() const {
  utils::MutexLock l(&mu_);
  return validators_;
}

int64_t VdposSchedule::cur_term() const {
  utils::MutexLock l(&mu_);
  return cur_term_;
}

std::string VdposSchedule::miner() const {
  utils::MutexLock l(&mu_);
  return miner_;
}

// Term and miner change under one lock. From here on ProposersOfNextSlot answers for this term
// with the stored set, so recording a new term before UpdateProposers would keep the previous
// term's proposers.
void VdposSchedule::SetCurrent(int64_t term, std::string miner) {
  utils::MutexLock l(&mu_);
  cur_term_ = term;
  miner_ = std::move(miner);
}

}  // namespace qchain::consensus::vdpos
