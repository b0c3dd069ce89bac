/*
 * Runs proposals on a token from opening to result, with all state kept in the contract store
 * under keys built from token name, topic and number. Propose stores an open proposal under the
 * topic's next number and locks the proposer's balance. Vote then writes two matching records, the
 * vote itself and an entry in the voter's locks. CheckVote sums the votes through GetVoteAmount,
 * which also removes those lock entries, then stores the outcome and, on a pass, makes the
 * proposal's data the topic's data. The query methods read the same records without changing
 * proposals, votes or locks.
 */
#include <utility>

#include "kernel/engines/qovaros/qtoken/contract.h"
#include "kernel/engines/qovaros/qtoken/internal.h"

namespace qchain::qtoken {

using contract::KContext;
using contract::Response;
using namespace internal;  // NOLINT(google-build-using-namespace)

namespace {

// These numbers are stored inside each encoded proposal, so changing one would alter the meaning
// of records already written. A proposal starts as open and CheckVote moves it once to one of the
// other three; Vote and CheckVote refuse it from then on.
constexpr int64_t kStatusOpen = 1;
constexpr int64_t kStatusPassed = 2;
constexpr int64_t kStatusRejected = 3;
constexpr int64_t kStatusFailed = 4;

// 1 agree, 2 oppose, 3 waive; 0 for anything else.
int CheckVoteOption(std::string_view text) {
  auto v = ParseArgAmount(text);
  if (!v) return 0;
  // ToInt64 gives nothing for a number that does not fit, so a huge option ends as 0, just like
  // unparsable text, and Vote rejects it.
  auto n = v->ToInt64();
  return n && *n >= 1 && *n <= 3 ? static_cast<int>(*n) : 0;
}

// Closes an iterator on every way out of the scope.
struct IteratorCloser {
  contract::Iterator* it;
  ~IteratorCloser() { it->Close(); }
};

// The arguments that name one proposal, checked: the token name, the topic and the number.
struct ProposalRef {
  std::string name;
  std::string topic;
  BigInt id;
  std::string id_key;  // the stored form of the number
};

}  // namespace

// ---- Proposal state

Result<Proposal> Contract::GetProposal(KContext& k, std::string_view name, std::string_view topic,
                                       const BigInt& id) const {
  // The key uses the stored form of the number, the same form Propose wrote, and not the caller's
  // text. A failed read and an absent proposal give different errors.
  auto v = Read(k, ProposalKey(name, topic, Stored(id)));
  if (!v.ok()) return Wrapped(kErrGetProposal, v.status());
  if (!v->has_value()) return Status(kErrNoProposal);
  Proposal p;
  QC_RETURN_IF_ERROR(Decode(**v, &p));
  return p;
}

// Replaces the whole record, so a caller that changes one field must pass a proposal it has read
// in full, as CheckVote does with the status.
Status Contract::SaveProposal(KContext& k, std::string_view key, const Proposal& p) const {
  auto text = Encode(p);
  if (!text.ok()) return Wrapped(kErrMarshalProposal, text.status());
  return Write(k, key, *text);
}

Result<VoterLocks> Contract::GetAddressVotingProposal(KContext& k, std::string_view name,
                                                      std::string_view address) const {
  auto v = Read(k, VoterLocksKey(name, address));
  if (!v.ok()) return Wrapped(kErrGetVoterLocks, v.status());
  VoterLocks locks;
  // An address with no record yet gets an empty map and no error, which lets Vote add its first
  // entry.
  if (v->has_value()) {
    if (Status st = Decode(**v, &locks); !st.ok()) return Wrapped(kErrVoterLocksUnmarshal, st);
  }
  return locks;
}

Status Contract::DelAddressVotingProposal(KContext& k, std::string_view name,
                                          std::string_view address, std::string_view topic,
                                          const std::string& id) const {
  QC_ASSIGN_OR_RETURN(VoterLocks locks, GetAddressVotingProposal(k, name, address));
  auto entry = locks.find(std::string(topic));
  // No locks for the topic means nothing to release and counts as success. Once the topic is
  // there, though, a missing map or number is an error, and it stops the CheckVote that asked for
  // the release.
  if (entry == locks.end()) return Status::OK();
  if (!entry->second) return Status(kErrPidMapEmpty);
  if (entry->second->erase(id) == 0) return Status(kErrPidAmountEmpty);
  // A topic goes with its last number: {t: {1: 5, 2: 3}} without 1 keeps t, and without 2 as well
  // it loses t. The remaining map is written back even when it is empty.
  if (entry->second->empty()) locks.erase(entry);
  QC_ASSIGN_OR_RETURN(std::string text, Encode(locks));
  return Write(k, VoterLocksKey(name, address), text);
}

Status Contract::DelVotingProposalByProposer(KContext& k, std::string_view name,
                                             std::string_view proposer,
                                             const std::string& id) const {
  auto v = Read(k, ProposerLockKey(name, proposer));
  if (!v.ok()) return Wrapped(kErrGetProposerLock, v.status());
  // More lenient than the release of voter locks: a missing record or a number that is not in it
  // is success, and nothing is written.
  if (!v->has_value()) return Status::OK();
  ProposerLock lock;
  QC_RETURN_IF_ERROR(Decode(**v, &lock));
  if (lock.erase(id) == 0) return Status::OK();
  QC_ASSIGN_OR_RETURN(std::string text, Encode(lock));
  return Write(k, ProposerLockKey(name, proposer), text);
}

Result<BigInt> Contract::GetVoteAmount(KContext& k, std::string_view name, std::string_view topic,
                                       const BigInt& id, int option, bool release) const {
  const std::string id_key = Stored(id);
  const std::string prefix = VoteKeyPrefix(name, topic, option, id_key);
  // "~" sorts after all ASCII letters and digits, so the range takes in the voters' addresses that
  // follow the prefix, and no votes for another option or number.
  const std::string end = prefix + "~";
  QC_ASSIGN_OR_RETURN(std::unique_ptr<contract::Iterator> it,
                      k.Select(kBucket, std::string_view(prefix), std::string_view(end)));
  // Declared after the iterator's owner, so it is destroyed first and Close runs while the
  // iterator still exists.
  IteratorCloser closer{it.get()};
  BigInt sum;
  while (it->Next()) {
    const std::string key = it->Key();
    // The voter is not stored in the value; it is what remains of the key after the prefix, as
    // Vote appended it.
    const std::string voter = key.substr(prefix.size());
    auto amount = BigInt::ParseDecimal(it->Value());
    if (!amount) return Status::Coded(kErrVoteValueInvalid, kErrVoteValueInvalid.text + voter);
    sum += *amount;
    // Only the voter's lock entry goes. The vote record stays, so QueryProposalVotes can still
    // count a closed proposal.
    if (release) QC_RETURN_IF_ERROR(DelAddressVotingProposal(k, name, voter, topic, id_key));
  }
  // Next also returns false on a failure, so without this check a partial sum could pass for the
  // full count.
  QC_RETURN_IF_ERROR(it->Error());
  return sum;
}

// ---- Operations

Result<Response> Contract::Propose(KContext& k) const {
  const std::string& name = Arg(k, "tokenName");
  const std::string& topic = Arg(k, "topic");
  const std::string& data = Arg(k, "data");
  if (topic.empty()) return Status(kErrTopicEmpty);
  if (data.empty()) return Status(kErrDataEmpty);
  if (!ValidTopic(topic)) return Status(kErrInvalidTopic);
  QC_ASSIGN_OR_RETURN(QToken t, GetToken(k, name));
  const std::string& proposer = k.Initiator();
  QC_ASSIGN_OR_RETURN(BigInt balance, BalanceOfAddress(k, name, proposer));
  // A token without proposal settings, or without this one, has a minimum of zero. The minimum
  // itself is enough: with 10 required, a balance of 10 passes and 9 does not.
  const BigInt min_token =
      t.genesis_proposal ? t.genesis_proposal->propose_min_token.value_or(BigInt()) : BigInt();
  if (balance < min_token) return Status(kErrProposeBalance);
  QC_ASSIGN_OR_RETURN(BigInt frozen, GetFrozenBalance(k, name, proposer));
  if (frozen.Sign() > 0) return Status(kErrParticipating);

  auto latest = Read(k, LatestKey(name, topic));
  if (!latest.ok()) return Wrapped(kErrLatestRead, latest.status());
  // Numbers count up per token and topic. With no latest number the id goes from 0 to 1; with "4"
  // stored it becomes 5.
  BigInt id;
  if (latest->has_value()) {
    auto v = BigInt::ParseDecimal(**latest);
    if (!v) return Status(kErrLatestParse);
    id = *std::move(v);
  }
  id += BigInt(1);
  const std::string id_key = Stored(id);

  Proposal p;
  p.topic = topic;
  p.id = id;
  p.proposer = proposer;
  p.data = data;
  p.status = kStatusOpen;
  QC_RETURN_IF_ERROR(SaveProposal(k, ProposalKey(name, topic, id_key), p));
  QC_RETURN_IF_ERROR(Write(k, LatestKey(name, topic), id_key));

  // The lock holds the proposer's balance as read here, not just the required minimum. The record
  // is written whole with this single entry, replacing what was stored for the proposer on this
  // token.
  QC_ASSIGN_OR_RETURN(BigInt locked, BalanceOfAddress(k, name, proposer));
  QC_ASSIGN_OR_RETURN(std::string lock_text, Encode(ProposerLock{{id_key, Stored(locked)}}));
  QC_RETURN_IF_ERROR(Write(k, ProposerLockKey(name, proposer), lock_text));

  QC_ASSIGN_OR_RETURN(std::string body, Encode(ProposalResult{id}));
  QC_RETURN_IF_ERROR(AddFee(k, "Propose"));
  return Ok(std::move(body));
}

Result<Response> Contract::Vote(KContext& k) const {
  const int option = CheckVoteOption(Arg(k, "option"));
  if (option == 0) return Status(kErrVoteOption);
  const std::string& value_text = Arg(k, "value");
  auto value = ParseArgAmount(value_text);
  if (!value || value->Sign() <= 0) return Status(kErrVoteValue);
  const std::string& name = Arg(k, "tokenName");
  const std::string& topic = Arg(k, "topic");
  const std::string& id_text = Arg(k, "proposalID");
  if (name.empty() || topic.empty() || id_text.empty()) return Status(kErrInvalidParam);
  if (!ValidTokenName(name)) return Status(kErrInvalidTokenName);
  if (!ValidTopic(topic)) return Status(kErrInvalidTopic);
  auto id = ParseArgAmount(id_text);
  if (!id) return Status(kErrProposalID);
  // Turns the caller's text into the stored form, so that the vote key, the lock entry and the
  // later count in CheckVote agree on one spelling of the number.
  const std::string id_key = Stored(*id);
  QC_ASSIGN_OR_RETURN(Proposal p, GetProposal(k, name, topic, *id));
  if (p.status != kStatusOpen) return Status(kErrProposalClosed);
  const std::string& voter = k.Initiator();
  QC_ASSIGN_OR_RETURN(BigInt balance, BalanceOfAddress(k, name, voter));
  if (balance < *value) return Status(kErrVoteBalance);
  QC_ASSIGN_OR_RETURN(BigInt frozen, GetFrozenBalance(k, name, voter));
  if (frozen.Sign() > 0) return Status(kErrParticipating);

  // The option is part of the key, so this read finds only an earlier vote for the same option.
  // The lock check further down has no option in it and also catches a vote for another one.
  const std::string vote_key = VoteKeyPrefix(name, topic, option, id_key) + voter;
  auto earlier = Read(k, vote_key);
  if (!earlier.ok()) return Wrapped(kErrAddressVote, earlier.status());
  if (earlier->has_value()) return Status(kErrAlreadyVoted);
  if (Status st = Write(k, vote_key, Stored(*value)); !st.ok()) return Wrapped(kErrSaveVote, st);

  QC_ASSIGN_OR_RETURN(VoterLocks locks, GetAddressVotingProposal(k, name, voter));
  // A reference into locks, so the entry added through it is part of the map encoded below. A new
  // topic starts with no inner map and needs one first. This entry must accompany the vote record,
  // since CheckVote releases a lock for each vote it counts.
  auto& ids = locks[topic];
  if (!ids) ids.emplace();
  if (ids->count(id_key) != 0) return Status(kErrVotingIDExist);
  (*ids)[id_key] = *value;
  QC_ASSIGN_OR_RETURN(std::string text, Encode(locks));
  QC_RETURN_IF_ERROR(Write(k, VoterLocksKey(name, voter), text));
  QC_RETURN_IF_ERROR(AddFee(k, "Vote"));
  return Ok();
}

Result<Response> Contract::CheckVote(KContext& k) const {
  QC_ASSIGN_OR_RETURN(bool allowed, CheckPermission(k, k.Initiator()));
  if (!allowed) return Status(kErrCheckPermission);
  const std::string& name = Arg(k, "tokenName");
  const std::string& topic = Arg(k, "topic");
  const std::string& id_text = Arg(k, "proposalID");
  if (name.empty() || topic.empty() || id_text.empty()) return Status(kErrInvalidParam);
  if (!ValidTokenName(name)) return Status(kErrInvalidTokenName);
  if (!ValidTopic(topic)) return Status(kErrInvalidTopic);
  auto id = ParseArgAmount(id_text);
  if (!id) return Status(kErrProposalID);
  QC_ASSIGN_OR_RETURN(Proposal p, GetProposal(k, name, topic, *id));
  // Closing works once: a second run would look for lock entries that the first has already
  // removed.
  if (p.status != kStatusOpen) return Status(kErrProposalClosed);

  CheckVoteResult r;
  // The last argument releases the voters' locks while counting. Votes of all three options must
  // be visited, or some voters would stay locked after the close.
  QC_ASSIGN_OR_RETURN(r.agree_count, GetVoteAmount(k, name, topic, *id, 1, true));
  QC_ASSIGN_OR_RETURN(r.oppose_count, GetVoteAmount(k, name, topic, *id, 2, true));
  QC_ASSIGN_OR_RETURN(r.waive_count, GetVoteAmount(k, name, topic, *id, 3, true));
  const BigInt total = *r.agree_count + *r.oppose_count + *r.waive_count;
  QC_ASSIGN_OR_RETURN(QToken t, GetToken(k, name));
  const BigInt effective = t.genesis_proposal
                               ? t.genesis_proposal->proposal_effective_amount.value_or(BigInt())
                               : BigInt();
  // Waived votes help reach the effective amount but not the majority. With 10 needed, 4 agree, 3
  // oppose and 2 waive make 9 and fail; a third waive makes 10 and passes, as 4 > 3. A tie is
  // rejected, and so is a proposal without votes when the amount is zero.
  r.status = total < effective                  ? kStatusFailed
             : *r.agree_count > *r.oppose_count ? kStatusPassed
                                                : kStatusRejected;

  p.status = r.status;
  QC_RETURN_IF_ERROR(SaveProposal(k, ProposalKey(name, topic, Stored(*id)), p));
  // Only a pass touches the topic's data, so a failed or rejected proposal leaves the data of the
  // last one that passed.
  if (r.status == kStatusPassed) QC_RETURN_IF_ERROR(Write(k, TopicDataKey(name, topic), p.data));
  // The lock belongs to the proposer named in the record, who need not be the caller closing the
  // vote.
  QC_RETURN_IF_ERROR(DelVotingProposalByProposer(k, name, p.proposer, Stored(*id)));

  QC_ASSIGN_OR_RETURN(std::string body, Encode(r));
  QC_RETURN_IF_ERROR(AddFee(k, "CheckVote"));
  return Ok(std::move(body));
}

namespace {

// The checks that QueryProposal and QueryProposalVotes share.
Result<ProposalRef> QueryRef(KContext& k) {
  ProposalRef ref{Arg(k, "tokenName"), Arg(k, "topic"), BigInt(), ""};
  if (ref.name.empty() || ref.topic.empty()) return Status(kErrQueryArgs);
  const std::string& id_text = Arg(k, "proposalID");
  if (id_text.empty()) return Status(kErrProposalIDEmpty);
  auto id = ParseArgAmount(id_text);
  if (!id) return Status(kErrProposalID);
  ref.id = *std::move(id);
  ref.id_key = Stored(ref.id);
  return ref;
}

}  // namespace

Result<Response> Contract::QueryProposal(KContext& k) const {
  QC_ASSIGN_OR_RETURN(ProposalRef ref, QueryRef(k));
  if (!ValidTokenName(ref.name)) return Status(kErrInvalidTokenName);
  if (!ValidTopic(ref.topic)) return Status(kErrInvalidTopic);
  QC_ASSIGN_OR_RETURN(Proposal p, GetProposal(k, ref.name, ref.topic, ref.id));
  QC_ASSIGN_OR_RETURN(std::string body, Encode(p));
  QC_RETURN_IF_ERROR(AddFee(k, "QueryProposal"));
  return Ok(std::move(body));
}

Result<Response> Contract::QueryProposalVotes(KContext& k) const {
  QC_ASSIGN_OR_RETURN(ProposalRef ref, QueryRef(k));
  if (!ValidTokenName(ref.name)) return Status(kErrInvalidTokenName);
  if (!ValidTopic(ref.topic)) return Status(kErrInvalidTopic);
  CheckVoteResult r;
  // Passing false keeps the locks, so open proposals can be counted at any time. The proposal
  // itself is not looked up: a number without votes gives zero counts, not an error.
  QC_ASSIGN_OR_RETURN(r.agree_count, GetVoteAmount(k, ref.name, ref.topic, ref.id, 1, false));
  QC_ASSIGN_OR_RETURN(r.oppose_count, GetVoteAmount(k, ref.name, ref.topic, ref.id, 2, false));
  QC_ASSIGN_OR_RETURN(r.waive_count, GetVoteAmount(k, ref.name, ref.topic, ref.id, 3, false));
  QC_RETURN_IF_ERROR(AddFee(k, "QueryProposalVotes"));
  QC_ASSIGN_OR_RETURN(std::string body, Encode(r));
  return Ok(std::move(body));
}

Result<Response> Contract::QueryTopic(KContext& k) const {
  const std::string& name = Arg(k, "tokenName");
  const std::string& topic = Arg(k, "topic");
  if (name.empty() || topic.empty()) return Status(kErrQueryArgs);
  if (!ValidTokenName(name)) return Status(kErrInvalidTokenName);
  if (!ValidTopic(topic)) return Status(kErrInvalidTopic);
  auto v = Read(k, TopicDataKey(name, topic));
  if (!v.ok()) return Wrapped(kErrGetTopicData, v.status());
  QC_RETURN_IF_ERROR(AddFee(k, "QueryTopic"));
  // A topic on which nothing has passed yet answers with success and an empty body.
  return Ok(v->value_or(""));
}

}  // namespace qchain::qtoken
