/*
 * Carries out the election's contract calls: tokens are locked or unlocked for the initiator, and
 * JSON records say who nominated, voted and withdrew. One record holds the nominations, one per
 * candidate the votes, and one the revocations, listed by initiator. The changing methods check
 * their arguments, call the token contract, write the records they have read and checked, and
 * charge a fee last. An error after the token call returns without a counter-call, so the caller
 * must drop the effects of a failed call as a whole. KernelMethods ties the functions to a
 * schedule, whose bucket and key names they use.
 */
#include "bcs/consensus/vdpos/methods.h"

#include <charconv>
#include <optional>

#include "bcs/consensus/vdpos/records.h"
#include "kernel/consensus/base/common/common.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/json/json.h"

namespace qchain::consensus::vdpos {
namespace {

using contract::KContext;
using contract::Response;

std::string Arg(const KContext& k, const char* name) {
  const contract::Args& a = k.GetArgs();
  auto it = a.find(name);
  return it == a.end() ? std::string() : it->second;
}

Result<std::string> Candidate(const KContext& k) {
  std::string c = Arg(k, "candidate");
  if (c.empty()) return kErrNominateAddr;
  return c;
}

// A positive base-10 signed 64-bit amount; anything else (a sign alone, a fraction, spaces,
// zero, a negative number, nothing) is refused.
Result<int64_t> Amount(const KContext& k) {
  const std::string text = Arg(k, "amount");
  std::string_view s = text;
  // std::from_chars takes no plus sign, so one is dropped here: "+050" becomes "050" and reads as
  // 50.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return kErrAmount;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "1.5" stops at the point with v at 1 and is refused.
  // 9223372036854775808 is one past the range and sets ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v <= 0) return kErrAmount;
  return v;
}

bool IsNotFound(const Status& st) { return st.Is(contract::sandbox::kErrNotFound); }

// "$govern_token" "Lock" or "UnLock" of the initiator's amount under lock type "vdpos".
Status TokenCall(KContext& k, const char* method, int64_t amount) {
  // The tokens move for the initiator, who need not be the candidate. Just the call's status is
  // passed on; the response is dropped.
  contract::Args a;
  a["from"] = k.Initiator();
  a["amount"] = std::to_string(amount);
  a["lock_type"] = kLockType;
  return k.Call("qkernel", kGovernTokenContract, method, a).status();
}

void Charge(KContext& k) {
  contract::Limits fee;
  fee.qfee = kMethodFee;
  k.AddResourceUsed(fee);
}

Response Ok(std::string body = "ok") { return Response{common::kStatusOK, "success", body}; }

void LogError(const VdposSchedule& s, const char* line, const Status& st) {
  if (s.log()) s.log()->Error(line, "err", st);
}

// A record read: its text, nothing when the key was never written and `missing_ok`, or the
// read error.
Result<std::optional<std::string>> Read(KContext& k, const VdposSchedule& s, const std::string& key,
                                        bool missing_ok) {
  auto v = k.Get(s.bind_contract_bucket(), key);
  if (v.ok()) return std::optional<std::string>(std::move(*v));
  // A key never written is told apart from a failed read. With missing_ok false a good result
  // always holds a text, which is why such callers dereference it untested.
  if (missing_ok && IsNotFound(v.status())) return std::optional<std::string>();
  return v.status();
}

}  // namespace

Result<Response> RunNominateCandidate(const VdposSchedule& s, KContext& k) {
  QC_ASSIGN_OR_RETURN(std::string candidate, Candidate(k));
  QC_ASSIGN_OR_RETURN(int64_t amount, Amount(k));
  // The candidate must sign the transaction, as its initiator or in its auth_require.
  bool authorised = k.Initiator().ends_with(candidate);
  // An entry may carry a prefix, as "acct/c1" does for candidate "c1", so the end of the text is
  // compared.
  for (const std::string& a : k.AuthRequire()) authorised = authorised || a.ends_with(candidate);
  if (!authorised) return kErrAuth;
  QC_RETURN_IF_ERROR(TokenCall(k, "Lock", amount));
  QC_ASSIGN_OR_RETURN(auto stored, Read(k, s, s.NominateKey(), true));
  NominateValue rec;
  if (stored) {
    auto parsed = ParseNominateValue(*stored);
    if (!parsed.ok()) {
      LogError(s, "vdpos::runNominateCandidate::load read set err.", parsed.status());
      return parsed.status();
    }
    rec = std::move(*parsed);
  }
  // One nomination per candidate, whoever made it; a different amount needs a revocation first.
  if (rec.contains(candidate)) return kErrRepeatNominate;
  rec[candidate] = {{k.Initiator(), amount}};
  QC_RETURN_IF_ERROR(k.Put(s.bind_contract_bucket(), s.NominateKey(), EncodeNominateValue(rec)));
  Charge(k);
  return Ok();
}

// Takes no amount: what was locked at nomination is read from the record and unlocked in full. The
// candidate's vote record is left alone, so voters can still take their ballots back.
Result<Response> RunRevokeNominate(const VdposSchedule& s, KContext& k) {
  QC_ASSIGN_OR_RETURN(std::string candidate, Candidate(k));
  QC_ASSIGN_OR_RETURN(auto stored, Read(k, s, s.NominateKey(), false));
  auto rec = ParseNominateValue(*stored);
  if (!rec.ok()) {
    LogError(s, "vdpos::runRevokeCandidate::load read set err.", rec.status());
    return rec.status();
  }
  auto entry = rec->find(candidate);
  if (entry == rec->end()) return kErrEmptyNominateKey;
  // Only the nominator withdraws a nomination.
  auto by = entry->second.find(k.Initiator());
  if (by == entry->second.end()) return kErrValueNotFound;
  const int64_t ballot = by->second;
  QC_RETURN_IF_ERROR(TokenCall(k, "UnLock", ballot));
  QC_ASSIGN_OR_RETURN(auto revoke_text, Read(k, s, s.RevokeKey(), true));
  RevokeValue revoke;
  if (revoke_text) {
    auto parsed = ParseRevokeValue(*revoke_text);
    if (!parsed.ok()) {
      LogError(s, "vdpos::runRevokeCandidate::load revoke read set err.", parsed.status());
      return parsed.status();
    }
    revoke = std::move(*parsed);
  }
  // Appended, so an initiator's revocations stay in the order they were made; a first one creates
  // the list.
  revoke[k.Initiator()].push_back({kRevokeNominate, ballot, candidate});
  rec->erase(entry);
  QC_RETURN_IF_ERROR(k.Put(s.bind_contract_bucket(), s.RevokeKey(), EncodeRevokeValue(revoke)));
  QC_RETURN_IF_ERROR(k.Put(s.bind_contract_bucket(), s.NominateKey(), EncodeNominateValue(*rec)));
  Charge(k);
  return Ok();
}

Result<Response> RunVote(const VdposSchedule& s, KContext& k) {
  QC_ASSIGN_OR_RETURN(std::string candidate, Candidate(k));
  QC_ASSIGN_OR_RETURN(int64_t amount, Amount(k));
  QC_RETURN_IF_ERROR(TokenCall(k, "Lock", amount));
  // Voting before any nomination fails with the read's own "Key not found".
  QC_ASSIGN_OR_RETURN(auto nominate_text, Read(k, s, s.NominateKey(), false));
  auto nominate = ParseNominateValue(*nominate_text);
  if (!nominate.ok()) {
    LogError(s, "vdpos::runVote::load nominates read set err.", nominate.status());
    return nominate.status();
  }
  if (!nominate->contains(candidate)) return kErrVoteNominate;
  const std::string key = s.VoteKey(candidate);
  QC_ASSIGN_OR_RETURN(auto vote_text, Read(k, s, key, true));
  VoteValue vote;
  if (vote_text) {
    auto parsed = ParseVoteValue(*vote_text);
    if (!parsed.ok()) {
      LogError(s, "vdpos::runVote::load vote read set err.", parsed.status());
      return parsed.status();
    }
    vote = std::move(*parsed);
  }
  // Neither the voter's total nor the candidate's sum of ballots may leave 64 bits.
  int64_t sum = amount;
  // The sum starts at the new amount and takes in the ballots on record. With 30 on record, a vote
  // of 9223372036854775800 would reach 9223372036854775830, above the limit 9223372036854775807,
  // and is refused.
  for (const auto& [voter, ballots] : vote) {
    if (__builtin_add_overflow(sum, ballots, &sum)) return kErrVoteRange;
  }
  // A first vote creates the entry at 0. The reference points into the parsed copy, so an error
  // return leaves the stored record as it was.
  int64_t& total = vote[k.Initiator()];
  if (__builtin_add_overflow(total, amount, &total)) return kErrVoteRange;
  QC_RETURN_IF_ERROR(k.Put(s.bind_contract_bucket(), key, EncodeVoteValue(vote)));
  Charge(k);
  return Ok();
}

Result<Response> RunRevokeVote(const VdposSchedule& s, KContext& k) {
  QC_ASSIGN_OR_RETURN(std::string candidate, Candidate(k));
  QC_ASSIGN_OR_RETURN(int64_t amount, Amount(k));
  QC_RETURN_IF_ERROR(TokenCall(k, "UnLock", amount));
  // The nominations are not consulted: ballots for a withdrawn candidate can still be revoked.
  const std::string key = s.VoteKey(candidate);
  auto vote_text = Read(k, s, key, false);
  if (!vote_text.ok()) {
    LogError(s, "vdpos::runRevokeVote::load vote read set err when get key.", vote_text.status());
    return vote_text.status();
  }
  auto vote = ParseVoteValue(**vote_text);
  if (!vote.ok()) {
    LogError(s, "vdpos::runRevokeVote::load vote read set err.", vote.status());
    return vote.status();
  }
  auto mine = vote->find(k.Initiator());
  if (mine == vote->end()) return kErrValueNotFound;
  // Keeps the ballot from going below zero: 31 against 30 is refused, 30 is allowed and leaves 0.
  if (amount > mine->second) return kErrEmptyNominateKey;
  QC_ASSIGN_OR_RETURN(auto revoke_text, Read(k, s, s.RevokeKey(), true));
  RevokeValue revoke;
  if (revoke_text) {
    auto parsed = ParseRevokeValue(*revoke_text);
    if (!parsed.ok()) {
      LogError(s, "vdpos::runRevokeCandidate::load revoke read set err.", parsed.status());
      return parsed.status();
    }
    revoke = std::move(*parsed);
  }
  revoke[k.Initiator()].push_back({kRevokeVote, amount, candidate});
  mine->second -= amount;
  // A voter at 0 leaves the record. The record itself stays, written as "{}" when its last voter
  // goes.
  if (mine->second == 0) vote->erase(mine);
  QC_RETURN_IF_ERROR(k.Put(s.bind_contract_bucket(), s.RevokeKey(), EncodeRevokeValue(revoke)));
  QC_RETURN_IF_ERROR(k.Put(s.bind_contract_bucket(), key, EncodeVoteValue(*vote)));
  Charge(k);
  return Ok();
}

Result<Response> RunGetVdposInfos(const VdposSchedule& s, KContext& k) {
  auto nominate_text = Read(k, s, s.NominateKey(), true);
  if (!nominate_text.ok()) return nominate_text.status();
  // Covers a store where nobody was ever nominated. After the last withdrawal the record exists
  // but is empty, and the full report is built instead.
  if (!*nominate_text) return Ok("{}");
  auto nominate = ParseNominateValue(**nominate_text);
  if (!nominate.ok()) {
    if (s.log())
      s.log()->Error("vdpos: getVdposInfos: unmarshal nominate err.", "err", nominate.status());
    return nominate.status();
  }
  std::map<std::string, VoteValue> votes;
  // Votes are gathered for current candidates; a withdrawn one's record stays in the store but not
  // in the report.
  for (const auto& [candidate, nominators] : *nominate) {
    const std::string key = s.VoteKey(candidate);
    auto v = k.Get(s.bind_contract_bucket(), key);
    // A candidate without votes has no record and also ends up here, so a failed read costs just
    // that candidate's entry. Nominations and revocations that cannot be read end the method.
    if (!v.ok()) {
      if (s.log())
        s.log()->Error("vdpos: getVdposInfos: load vote read set err when get key.", "key", key);
      continue;
    }
    auto rec = ParseVoteValue(*v);
    if (!rec.ok()) {
      if (s.log())
        s.log()->Error("vdpos: getVdposInfos: load vote read set err.", "res", *v, "err",
                       rec.status());
      continue;
    }
    votes[candidate] = std::move(*rec);
  }
  auto revoke_text = Read(k, s, s.RevokeKey(), true);
  if (!revoke_text.ok()) {
    if (s.log())
      s.log()->Error("vdpos: getVdposInfos: load revoke read set err when get key.", "err",
                     revoke_text.status());
    return revoke_text.status();
  }
  RevokeValue revoke;
  if (*revoke_text) {
    auto parsed = ParseRevokeValue(**revoke_text);
    if (!parsed.ok()) {
      if (s.log())
        s.log()->Error("VdposStatus::getVdposInfos::load revoke read set err.", "res",
                       **revoke_text, "err", parsed.status());
      return parsed.status();
    }
    revoke = std::move(*parsed);
  }
  json::Writer w;
  w.BeginObject();
  // The parts are JSON already, so they go in unquoted. The votes sit in a std::map, which fixes
  // their order for the same records.
  w.Key("nominate").Raw(EncodeNominateValue(*nominate));
  w.Key("revoke").Raw(EncodeRevokeValue(revoke));
  w.Key("vote").BeginObject();
  for (const auto& [candidate, rec] : votes) w.Key(candidate).Raw(EncodeVoteValue(rec));
  w.EndObject().EndObject();
  return Ok(w.Take());
}

std::vector<std::pair<std::string, contract::KernMethod>> KernelMethods(
    const std::shared_ptr<VdposSchedule>& s) {
  using Fn = Result<Response> (*)(const VdposSchedule&, KContext&);
  const std::pair<const char*, Fn> table[] = {
      {"nominateCandidate", &RunNominateCandidate},
      {"revokeNominate", &RunRevokeNominate},
      {"voteCandidate", &RunVote},
      {"revokeVote", &RunRevokeVote},
      {"getVdposInfos", &RunGetVdposInfos},
  };
  std::vector<std::pair<std::string, contract::KernMethod>> out;
  // A strong pointer here would keep the schedule alive as long as the registered methods.
  std::weak_ptr<VdposSchedule> weak = s;
  for (const auto& [name, fn] : table) {
    out.emplace_back(name, [weak, fn = fn](KContext& k) -> Result<Response> {
      // Holds the schedule for the length of the call, even if its last other owner lets go
      // meanwhile.
      auto sched = weak.lock();
      if (!sched) return kErrValueNotFound;
      return fn(*sched, k);
    });
  }
  return out;
}

}  // namespace qchain::consensus::vdpos
