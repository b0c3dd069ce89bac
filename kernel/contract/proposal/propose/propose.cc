/*
 * Runs a governance proposal from submission to its final status, as kernel contract methods.
 * Propose locks a deposit, stores the record and books a timer task for the stop height; Vote
 * locks more tokens and adds them to the tally. The timer then calls CheckVoteResult, which
 * rejects or passes the proposal and may book a second task that calls Trigger. The stored status
 * decides which step may still act, so the methods that move a proposal on test it first. One
 * bucket holds the id counter, the records and the lock amounts.
 */
#include "kernel/contract/proposal/propose/propose.h"

#include <string_view>
#include <utility>
#include <vector>

#include "kernel/contract/sandbox/sandbox.h"
#include "lib/utils/base64.h"

namespace qchain::proposal::propose {
namespace {

using bigint::BigInt;
using contract::Args;
using contract::KContext;
using contract::Response;
using utils::Arg;

// Serves both as a call target and as the caller name that CheckVoteResult and Trigger insist on.
constexpr char kTimer[] = "$timer_task";
constexpr char kGovern[] = "$govern_token";

// A nested call whose failure, error or refusing response, is an error.
Result<Response> CallChecked(KContext& k, std::string_view contract, std::string_view method,
                             const Args& args) {
  QC_ASSIGN_OR_RETURN(Response r, k.Call(utils::kModule, contract, method, args));
  // A call may go through and still carry a refusal in its response. Status 400 and above becomes
  // an error here, so callers stop at once. Trigger calls `k.Call` directly instead, because it
  // must record a failure rather than stop on it.
  if (r.status >= 400) return Status::Error(r.message);
  return r;
}

// Only computes the id: with "7" stored it returns 8. Propose writes the counter back itself,
// after its checks and nested calls have succeeded.
Result<BigInt> NextId(KContext& k, std::string_view key) {
  auto last = k.Get(kBucket, key);
  // No counter yet: the first proposal. A counter that cannot be read is no reason to start
  // again at 1 over the proposals stored already.
  if (!last.ok() && last.status().Is(contract::sandbox::kErrNotFound)) return BigInt(1);
  if (!last.ok()) {
    return Status::Error("next proposal id failed, read id error: " + last.status().message());
  }
  auto parsed = utils::PlainDecimal(*last);
  if (!parsed) return Status::Error("next proposal id failed, stored id invalid");
  return *parsed + BigInt(1);
}

// Returns a parsed copy. Changes to it reach the state only through UpdateProposal.
Result<utils::Proposal> GetProposal(KContext& k, const std::string& id) {
  auto v = k.Get(kBucket, id);
  if (!v.ok()) return Status::Error("get proposal failed, no proposal found");
  auto p = utils::Parse(*v);
  if (!p.ok()) return Status::Error("get proposal failed, parse proposal error");
  return *std::move(p);
}

// Writes the whole record back under its id, not single fields, so `p` must come from the current
// record.
Status UpdateProposal(KContext& k, const std::string& id, const utils::Proposal& p) {
  auto text = utils::EncodeProposal(p);
  if (!text.ok()) return Status::Error("update proposal failed, unparse proposal error");
  if (!k.Put(kBucket, id, *text).ok()) {
    return Status::Error("update proposal failed, save proposal error");
  }
  return Status::OK();
}

// The arguments of "$timer_task" "Add" for `method` of this proposal at `height`.
Result<Args> MakeTimerArgs(const std::string& id, const std::string& height,
                           std::string_view method) {
  // The task calls back into this contract. The id travels as Base64 inside the JSON arguments and
  // TaskProposalId undoes exactly that, so the two must change together.
  utils::TriggerDesc t;
  t.module = utils::kModule;
  t.contract = kContract;
  t.method = std::string(method);
  t.args = json::Value::Object();
  t.args.Append("proposal_id", json::Value::String(qchain::Base64Encode(id)));
  auto text = utils::EncodeTrigger(t);
  if (!text.ok()) return Status::Error("makeTimerArgs error: " + text.status().message());
  return Args{{"block_height", height}, {"trigger", *text}};
}

// The id carried by a task call: {"proposal_id": base64 of the id}.
Result<std::string> TaskProposalId(KContext& k) {
  const std::string* args = Arg(k, "args");
  // A missing argument is parsed as empty text, which is no JSON object, and so ends in the same
  // error as malformed text.
  auto v = json::Parse(args == nullptr ? std::string_view() : std::string_view(*args));
  if (!v.ok() || !v->is_object()) return Status::Error("parse proposal id from args error");
  auto encoded = (*v)["proposal_id"].AsString();
  if (!encoded.ok()) return Status::Error("parse proposal id from args error");
  auto id = qchain::Base64Decode(*encoded);
  if (!id) return Status::Error("parse proposal id error");
  return *std::move(id);
}

// Missing and non-string values both give an empty string. Propose calls this after
// CheckProposalArgs, which has already ruled both out.
std::string ArgText(const json::Value& args, std::string_view name) {
  const json::Value* v = args.Find(name);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

Status CheckProposalArgs(const utils::Proposal& p) {
  // Both values must be JSON strings: "60" is accepted, the number 60 is refused.
  const json::Value* percent = p.args.Find("min_vote_percent");
  const json::Value* stop = p.args.Find("stop_vote_height");
  if (percent == nullptr || stop == nullptr || !percent->is_string() || !stop->is_string() ||
      percent->text().empty() || stop->text().empty()) {
    return Status::Error("no min_vote_percent or stop_vote_height found");
  }
  auto pct = BigInt::ParseDecimal(percent->text());
  if (!pct) return Status::Error("min_vote_percent parse, " + percent->text());
  // Both bounds are allowed: 51 and 100 pass, 50 and 101 are refused.
  if (*pct < BigInt(51) || *pct > BigInt(100)) {
    return Status::Error("min_vote_percent err, " + pct->ToDecimal());
  }
  // The vote count runs only at a height written as the state writes heights.
  if (!utils::CanonicalHeight(stop->text())) {
    return Status::Error("vote_stop_height err, " + stop->text());
  }
  if (!p.trigger) return Status::Error("no trigger found");
  // Height 0 means that no Trigger task is wanted. Any other height must lie after the stop
  // height, because CheckVoteResult books the Trigger task only once the votes are counted. With a
  // stop height of 100, a trigger at 100 is refused and one at 101 accepted.
  if (p.trigger->height != 0) {
    auto stop_height = BigInt::ParseDecimal(stop->text());
    if (BigInt(p.trigger->height) <= *stop_height) {
      return Status::Error("trigger_height must be bigger than stop_vote_height");
    }
  }
  return Status::OK();
}

// Unlocks every lock taken for the proposal; the unlock outcomes are dropped.
Status UnlockForProposal(KContext& k, const std::string& id) {
  // For id "7" the range runs from "lock_7_" to "lock_7_\x7f". The closing underscore keeps out
  // the locks of proposal 70, and the upper bound sorts after addresses that start with a
  // printable ASCII character.
  const std::string prefix = LockKey(id, "");
  auto it = k.Select(kBucket, prefix, prefix + "\x7f");
  if (!it.ok()) {
    return Status::Error(
        "unlockGovernTokensForProposal failed, generate proposal lock key iterator error");
  }
  // The locks are copied out and the iterator closed before the first nested call, so no UnLock
  // runs while the bucket is being iterated.
  std::vector<std::pair<std::string, std::string>> locks;
  while ((*it)->Next()) locks.emplace_back((*it)->Key().substr(prefix.size()), (*it)->Value());
  (*it)->Close();
  // One refused unlock does not hold back the others. The lock records themselves stay in the
  // bucket.
  for (const auto& [from, amount] : locks) {
    (void)k.Call(utils::kModule, kGovern, "UnLock",
                 {{"from", from}, {"amount", amount}, {"lock_type", utils::kLockOrdinary}});
  }
  return Status::OK();
}

// Fails only when the locks cannot be listed, since single unlock failures never get this far.
Status ReleaseLocks(KContext& k, const std::string& id) {
  if (!UnlockForProposal(k, id).ok()) {
    return Status::Error("proposal trigger failed, unlock govern token error");
  }
  return Status::OK();
}

// Only the last of the four limits, the fee, is used. Propose, Vote and Thaw charge after their
// writes have succeeded; the methods called by the timer charge nothing.
void Charge(KContext& k, int64_t qfee) { k.AddResourceUsed(contract::Limits{0, 0, 0, qfee}); }

}  // namespace

// LockKey("7", "alice") gives "lock_7_alice". An empty address gives the prefix shared by all
// locks of one proposal, which UnlockForProposal scans. Ids made by Propose are plain decimals, so
// records and locks cannot collide in their common bucket.
std::string LockKey(std::string_view id, std::string_view address) {
  return "lock_" + std::string(id) + "_" + std::string(address);
}

Result<Response> KernMethod::Propose(KContext& k) const {
  QC_ASSIGN_OR_RETURN(BigInt next, NextId(k, kIdKey));
  const std::string id = next.ToDecimal();
  const std::string* text = Arg(k, "proposal");
  QC_ASSIGN_OR_RETURN(utils::Proposal p,
                      utils::Parse(text == nullptr ? std::string_view() : std::string_view(*text)));
  // Must come before the timer booking, which takes the stop height from these arguments as its
  // block height.
  QC_RETURN_IF_ERROR(CheckProposalArgs(p));
  const std::string stop = ArgText(p.args, "stop_vote_height");

  QC_ASSIGN_OR_RETURN(Args timer_args, MakeTimerArgs(id, stop, "CheckVoteResult"));
  QC_RETURN_IF_ERROR(CallChecked(k, kTimer, "Add", timer_args).status());
  const std::string& initiator = k.Initiator();
  QC_RETURN_IF_ERROR(
      CallChecked(k, kGovern, "Lock",
                  {{"from", initiator}, {"amount", kDeposit}, {"lock_type", utils::kLockOrdinary}})
          .status());
  // Records the deposit as the proposer's lock, where Thaw and UnlockForProposal look up the
  // amount to give back. It is not a vote: the tally still starts at zero.
  QC_RETURN_IF_ERROR(k.Put(kBucket, LockKey(id, initiator), kDeposit));
  // The counter holds the last id used, not the next one.
  QC_RETURN_IF_ERROR(k.Put(kBucket, kIdKey, id));

  // The submitted text may carry values of its own for these fields. Overwriting them makes every
  // proposal start in voting, with no votes and the initiator as proposer.
  p.vote_amount = 0;
  p.status = kVoting;
  p.proposer = initiator;
  auto record = utils::EncodeProposal(p);
  if (!record.ok()) return Status::Error("update proposal failed, unparse proposal error");
  QC_RETURN_IF_ERROR(k.Put(kBucket, id, *record));
  Charge(k, kFee);
  return utils::Success(id);
}

// An account may vote more than once, and each vote adds to its earlier ones.
Result<Response> KernMethod::Vote(KContext& k) const {
  const std::string* id = Arg(k, "proposal_id");
  const std::string* amount_text = Arg(k, "amount");
  if (id == nullptr || amount_text == nullptr) {
    return Status::Error("vote failed, proposal_id or amount is nil");
  }
  auto amount = utils::PlainDecimal(*amount_text);
  if (!amount) return Status::Error("vote failed, amount is not valid: " + *amount_text);
  auto p = GetProposal(k, *id);
  if (!p.ok()) return Status::Error("vote failed, no proposal found, err: " + p.status().message());
  if (p->status != kVoting) {
    return Status::Error("proposal status is " + p->status + ",can not vote now");
  }
  const std::string& initiator = k.Initiator();
  // The tokens are locked before anything is written here, so a refused lock leaves both the tally
  // and the lock record as they were.
  QC_RETURN_IF_ERROR(
      CallChecked(
          k, kGovern, "Lock",
          {{"from", initiator}, {"amount", *amount_text}, {"lock_type", utils::kLockOrdinary}})
          .status());
  const std::string key = LockKey(*id, initiator);
  // The token contract locks just the new amount, while the record keeps the account's total for
  // this proposal. After 300, a vote of 200 locks 200 more, stores 500 and raises the tally by
  // 200. A proposer's votes add to the deposit under the same key.
  BigInt locked = *amount;
  if (auto old = k.Get(kBucket, key); old.ok()) {
    auto prev = utils::PlainDecimal(*old);
    if (!prev) return Status::Error("vote failed, stored lock invalid");
    locked += *prev;
  }
  QC_RETURN_IF_ERROR(k.Put(kBucket, key, locked.ToDecimal()));
  p->vote_amount += *amount;
  QC_RETURN_IF_ERROR(UpdateProposal(k, *id, *p));
  Charge(k, kFee);
  return utils::Success();
}

// Lets the proposer withdraw a proposal that is still voting and has no votes, and returns the
// deposit.
Result<Response> KernMethod::Thaw(KContext& k) const {
  const std::string* id = Arg(k, "proposal_id");
  if (id == nullptr) return Status::Error("thaw failed, proposal_id or amount is nil");
  auto p = GetProposal(k, *id);
  if (!p.ok()) return Status::Error("thaw failed, no proposal found, err: " + p.status().message());
  const std::string& initiator = k.Initiator();
  if (initiator != p->proposer) return Status::Error("no authority to thaw: " + initiator);
  // With a tally of zero the proposer's deposit is the only amount to return, so the single UnLock
  // below is enough. The proposer's own votes block a thaw too.
  if (p->vote_amount > BigInt(0)) {
    return Status::Error("some one has voted " + p->vote_amount.ToDecimal() +
                         " tickets, can not thaw now");
  }
  if (p->status != kVoting) {
    return Status::Error("proposal status is " + p->status +
                         ", only a voting proposal could be thawed");
  }
  // The timer task booked by Propose is left in place. When it fires, CheckVoteResult finds a
  // status other than voting and refuses.
  p->status = kCancelled;
  QC_RETURN_IF_ERROR(UpdateProposal(k, *id, *p));
  // The amount comes from the lock record, so what is unlocked is what was recorded as locked.
  QC_ASSIGN_OR_RETURN(std::string locked, k.Get(kBucket, LockKey(*id, initiator)));
  QC_RETURN_IF_ERROR(
      CallChecked(k, kGovern, "UnLock",
                  {{"from", initiator}, {"amount", locked}, {"lock_type", utils::kLockOrdinary}})
          .status());
  Charge(k, kFee);
  return utils::Success();
}

Result<Response> KernMethod::CheckVoteResult(KContext& k) const {
  // Only the timer contract may start the count, otherwise anyone could close a vote before its
  // stop height.
  if (k.Caller() != kTimer) {
    return Status::Error("caller " + k.Caller() + " no authority to CheckVoteResult");
  }
  QC_ASSIGN_OR_RETURN(std::string id, TaskProposalId(k));
  auto p = GetProposal(k, id);
  if (!p.ok()) {
    return Status::Error("check vote failed, no proposal found, err: " + p.status().message());
  }
  if (p->status != kVoting) {
    // Reached, for example, when the proposal was thawed before its stop height.
    return Response{
        500, "proposal status is " + p->status + ", only a voting proposal could be checked", ""};
  }
  auto supply_resp = CallChecked(k, kGovern, "TotalSupply", {});
  if (!supply_resp.ok()) {
    return Status::Error("CheckVoteResult failed, query govern token totalsupply error");
  }
  auto supply = utils::PlainDecimal(supply_resp->body);
  auto percent = BigInt::ParseDecimal(ArgText(p->args, "min_vote_percent"));
  if (!supply || !percent) {
    return Status::Error("CheckVoteResult failed, query govern token totalsupply error");
  }
  // Multiplying before dividing keeps the precision: a supply of 199 at 51 percent gives 10149 /
  // 100 = 101, whereas dividing first would give 51. The remainder is dropped.
  QC_ASSIGN_OR_RETURN(BigInt threshold, (*supply * *percent).Quo(BigInt(100)));
  bool release = false;
  // A tally equal to the threshold passes.
  if (p->vote_amount < threshold) {
    p->status = kRejected;
    release = true;
  } else {
    p->status = kPassed;
    // With a trigger height set, the locks stay in force until Trigger has run, and Trigger
    // releases them.
    if (p->trigger && p->trigger->height != 0) {
      QC_ASSIGN_OR_RETURN(Args timer_args,
                          MakeTimerArgs(id, std::to_string(p->trigger->height), "Trigger"));
      QC_RETURN_IF_ERROR(CallChecked(k, kTimer, "Add", timer_args).status());
    } else {
      release = true;  // nothing will be triggered: no lock may stay for good
    }
  }
  if (release) QC_RETURN_IF_ERROR(ReleaseLocks(k, id));
  // The record is written last, so an error in the booking or the release returns before the new
  // status is stored.
  QC_RETURN_IF_ERROR(UpdateProposal(k, id, *p));
  return utils::Success();
}

Result<Response> KernMethod::Trigger(KContext& k) const {
  if (k.Caller() != kTimer) {
    return Status::Error("caller " + k.Caller() + " no authority to Trigger");
  }
  QC_ASSIGN_OR_RETURN(std::string id, TaskProposalId(k));
  auto p = GetProposal(k, id);
  if (!p.ok())
    return Status::Error("trigger failed, no proposal found, err: " + p.status().message());
  // Completed proposals no longer have the passed status, so a repeated task cannot run the call a
  // second time.
  if (p->status != kPassed || !p->trigger) {
    return Response{
        500, "proposal status is " + p->status + ", only a passed proposal could be triggered", ""};
  }
  const utils::TriggerDesc& t = *p->trigger;
  auto args = utils::EncodeArgs(t.args);
  // Arguments that do not encode, a failed call and a refusing response all leave this false. None
  // of them returns early, because the locks must still be released and the outcome stored.
  bool ok = false;
  if (args.ok()) {
    // The target receives two arguments: "args", the trigger's arguments encoded as one text, and
    // "height", the trigger height in decimal.
    auto r = k.Call(t.module, t.contract, t.method,
                    {{"args", *args}, {"height", std::to_string(t.height)}});
    ok = r.ok() && r->status < 400;
  }
  p->status = ok ? kCompletedSuccess : kCompletedFailure;
  QC_RETURN_IF_ERROR(ReleaseLocks(k, id));
  QC_RETURN_IF_ERROR(UpdateProposal(k, id, *p));
  return utils::Success();
}

// Returns the full stored record as encoded text in the response body, whatever its status, and
// charges no fee.
Result<Response> KernMethod::Query(KContext& k) const {
  const std::string* id = Arg(k, "proposal_id");
  if (id == nullptr) return Status::Error("query failed, proposal_id is nil");
  auto p = GetProposal(k, *id);
  if (!p.ok())
    return Status::Error("query failed, no proposal found, err: " + p.status().message());
  auto text = utils::EncodeProposal(*p);
  if (!text.ok()) return Status::Error("query proposal failed, error:" + text.status().message());
  return utils::Success(*text);
}

// Each handler holds its own copy of `m`, so the method object lives as long as any of them. The
// names "CheckVoteResult" and "Trigger" must match those given to MakeTimerArgs, or the booked
// tasks would find no method.
void Register(contract::KernRegistry& reg, std::shared_ptr<const KernMethod> m) {
  reg.RegisterKernMethod(kContract, "Propose", [m](KContext& k) { return m->Propose(k); });
  reg.RegisterKernMethod(kContract, "Vote", [m](KContext& k) { return m->Vote(k); });
  reg.RegisterKernMethod(kContract, "Thaw", [m](KContext& k) { return m->Thaw(k); });
  reg.RegisterKernMethod(kContract, "CheckVoteResult",
                         [m](KContext& k) { return m->CheckVoteResult(k); });
  reg.RegisterKernMethod(kContract, "Trigger", [m](KContext& k) { return m->Trigger(k); });
  reg.RegisterKernMethod(kContract, "Query", [m](KContext& k) { return m->Query(k); });
}

namespace {

// Generic JSON values as bytes: a string's contents, anything else its JSON text.
Status FillArgs(const json::Value& args, google::protobuf::Map<std::string, std::string>* out) {
  // Arguments that are not an object leave the map empty without an error.
  if (!args.is_object()) return Status::OK();
  for (const auto& [name, v] : args.members()) {
    if (v.is_string()) {
      (*out)[name] = v.text();
    } else {
      // The JSON type is lost: the number 5 and the string "5" both arrive as the byte 5.
      QC_ASSIGN_OR_RETURN((*out)[name], utils::EncodeArgs(v));
    }
  }
  return Status::OK();
}

// Several stored statuses share one result: a passed proposal still waiting for its trigger reads
// as SUCCESS, just like one whose trigger has succeeded. Any status not listed reads as VOTING.
protos::ProposalStatus StatusOf(std::string_view s) {
  if (s == kPassed || s == kCompletedSuccess) return protos::SUCCESS;
  if (s == kRejected || s == kCompletedFailure) return protos::FAILURE;
  if (s == kCancelled) return protos::CANCELED;
  return protos::VOTING;
}

}  // namespace

Result<protos::Proposal> ToProto(const utils::Proposal& p) {
  protos::Proposal out;
  QC_RETURN_IF_ERROR(FillArgs(p.args, out.mutable_args()));
  // Without a trigger the field stays unset, so readers can tell none from one at height 0.
  if (p.trigger) {
    auto* t = out.mutable_trigger();
    t->set_height(p.trigger->height);
    t->set_module(p.trigger->module);
    t->set_method(p.trigger->method);
    QC_RETURN_IF_ERROR(FillArgs(p.trigger->args, t->mutable_args()));
  }
  // Sent as decimal text, since the tally is a big integer that may not fit a fixed-width field.
  out.set_vote_amount(p.vote_amount.ToDecimal());
  out.set_status(StatusOf(p.status));
  return out;
}

}  // namespace qchain::proposal::propose
