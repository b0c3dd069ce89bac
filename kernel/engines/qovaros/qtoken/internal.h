// What the contract's operations share: their error texts, argument and key helpers.
#pragma once

#include <string>
#include <string_view>

#include "kernel/contract/contract.h"
#include "kernel/engines/qovaros/qtoken/contract.h"
#include "lib/utils/status.h"

namespace qchain::qtoken::internal {

// Administrators, fees and permissions.
inline constexpr ErrorCode kErrCheckPermission{"check permission failed"};
// Goes through Wrapped, so a read failing with "x" is reported as "get admins failed: x".
inline constexpr ErrorCode kErrGetAdmins{"get admins failed"};
// Covers the write only; a failure to encode the table is returned without this text.
inline constexpr ErrorCode kErrSetAdmins{"set admins failed"};
// Stands for two cases: the argument is missing or empty, or its list has no elements.
inline constexpr ErrorCode kErrAddrsEmpty{"addrs param empty"};
inline constexpr ErrorCode kErrAddrsUnmarshal{"addrs param unmarshal failed"};
// AddFee returns this too, so a method that charges a fee can fail with it, not just GetFee.
inline constexpr ErrorCode kErrGetFee{"get fee failed"};
// Raised while charging a fee, whereas kErrGetFeeParse is raised while reporting one. The two
// texts differ only in "get fee" and "getFee", which shows where the stored text failed to parse.
inline constexpr ErrorCode kErrFeeParse{"get fee bigInt set string failed"};
inline constexpr ErrorCode kErrGetFeeParse{"getFee bigInt set string failed"};
// The stored text is a number, but negative or above the int64 maximum. GetFee does not make this
// test and still reports such a number.
inline constexpr ErrorCode kErrStoredFee{"stored fee out of range"};
inline constexpr ErrorCode kErrSetFee{"set fee failed"};
// One text for either argument, so the caller is not told which of the two was empty.
inline constexpr ErrorCode kErrFeeArgs{"fee and method param can not be empty"};
// Covers a fee that does not parse as well as one outside the range that AddFee can charge.
inline constexpr ErrorCode kErrInvalidFee{"invalid fee"};
inline constexpr ErrorCode kErrMethodEmpty{"method param can not be empty"};

// Tokens.
inline constexpr ErrorCode kErrTokenNoExist{"token no exist"};
inline constexpr ErrorCode kErrOwnerNoExist{"token owner no exist"};
inline constexpr ErrorCode kErrCheckOwner{"check token owner failed"};
inline constexpr ErrorCode kErrBalanceParse{"get address balance bigInt set string failed"};
inline constexpr ErrorCode kErrVoterLocksUnmarshal{
    "addAddressVotingProposal unmarshal topic map failed"};
inline constexpr ErrorCode kErrProposerLockUnmarshal{"get db data unmarshal failed"};
inline constexpr ErrorCode kErrProposerLockRead{"getVotingProposalByProposer failed"};
inline constexpr ErrorCode kErrProposerLockValue{"invalid getVotingProposalByProposer value"};
inline constexpr ErrorCode kErrInvalidParam{"invalid param"};
inline constexpr ErrorCode kErrInvalidToken{"invalid token"};
inline constexpr ErrorCode kErrTokenExist{"token already exist"};
inline constexpr ErrorCode kErrTokenName{"invalid token name"};
inline constexpr ErrorCode kErrTotalSupply{"invalid token TotalSupply"};
inline constexpr ErrorCode kErrConvertible{"invalid token ConvertibleProportion"};
inline constexpr ErrorCode kErrAllocationValue{"invalid InitialAllocation value"};
inline constexpr ErrorCode kErrAllocation{"invalid token InitialAllocation"};
inline constexpr ErrorCode kErrAllocationOwner{
    "the initial allocation scheme cannot include owner"};
inline constexpr ErrorCode kErrGenesisProposal{"invalid token GenesisProposal"};
inline constexpr ErrorCode kErrProposeMinToken{"invalid token ProposeMinToken"};
inline constexpr ErrorCode kErrEffectiveAmount{"invalid token ProposalEffectiveAmount"};
inline constexpr ErrorCode kErrInitialTopic{"invalid token proposal initial topic"};
inline constexpr ErrorCode kErrInitialID{"invalid token proposal initial ID"};
inline constexpr ErrorCode kErrBalanceArgs{"tokenName and address param can not be empty"};
inline constexpr ErrorCode kErrTransferArgs{"tokenName and to and value param can not be empty"};
inline constexpr ErrorCode kErrValueParam{"invalid value param"};
inline constexpr ErrorCode kErrTransferValue{"invalid transfer value"};
inline constexpr ErrorCode kErrInsufficient{"insufficient account balance"};
inline constexpr ErrorCode kErrInsufficientUsable{"insufficient account balance transfer"};
inline constexpr ErrorCode kErrTransferFromArgs{"tokenName, from, to and value can not be empty"};
inline constexpr ErrorCode kErrApprovePermission{"check appvore permission failed"};
inline constexpr ErrorCode kErrApproveValueCheck{"check appvore value failed"};
inline constexpr ErrorCode kErrFromInsufficient{"from address insufficient balance"};
inline constexpr ErrorCode kErrFromInsufficientUsable{"from address insufficient usable balance"};
inline constexpr ErrorCode kErrApproveArgs{"tokenName, spender and value can not be empty"};
inline constexpr ErrorCode kErrApproveValue{"invalid approve value"};
inline constexpr ErrorCode kErrApproveBalance{
    "insufficient balance for approve, please check approve value"};
inline constexpr ErrorCode kErrAllowanceArgs{"tokenName and spender can not be empty"};
// A separate code from kErrTokenName, whose text is "invalid token name"; a search for one text
// does not find the other.
inline constexpr ErrorCode kErrInvalidTokenName{"invalid tokenName"};
inline constexpr ErrorCode kErrAddSupplyDisabled{"token add supply disabled"};
inline constexpr ErrorCode kErrInvalidValue{"invalid value"};
inline constexpr ErrorCode kErrAddSupplyValue{"invalid add supply value"};
inline constexpr ErrorCode kErrBurnDisabled{"token burn disabled"};
inline constexpr ErrorCode kErrBurnValue{"invalid burn value"};
inline constexpr ErrorCode kErrBurnBalance{"insufficient balance to burn"};
inline constexpr ErrorCode kErrBurnUsable{"insufficient usalbe balance to burn"};
inline constexpr ErrorCode kErrToAddress{"invalid to address"};
inline constexpr ErrorCode kErrFromAddress{"invalid from address"};
inline constexpr ErrorCode kErrSpenderAddress{"invalid spender address"};
// Wrapping messages.
inline constexpr ErrorCode kErrGetToken{"get token failed"};
inline constexpr ErrorCode kErrTokenUnmarshal{"token unmarshal failed"};
inline constexpr ErrorCode kErrGetOwner{"get token owner failed"};
inline constexpr ErrorCode kErrGetBalance{"get address balance failed"};
inline constexpr ErrorCode kErrGetAllowance{"get allwance failed"};
inline constexpr ErrorCode kErrMarshalToken{"save token json marsha token failed"};
inline constexpr ErrorCode kErrSaveToken{"save token failed"};
inline constexpr ErrorCode kErrSaveOwner{"save token owner failed"};
inline constexpr ErrorCode kErrSaveBalance{"save address balance failed"};

// Proposals and votes.
inline constexpr ErrorCode kErrTopicEmpty{"topic can not be empty"};
inline constexpr ErrorCode kErrDataEmpty{"data can not be empty"};
inline constexpr ErrorCode kErrInvalidTopic{"invalid topic"};
inline constexpr ErrorCode kErrProposeBalance{"insufficient balance to initiate a proposal"};
inline constexpr ErrorCode kErrParticipating{"there are already participating proposals"};
inline constexpr ErrorCode kErrLatestParse{"getLatestProposalID bigInt set string failed"};
inline constexpr ErrorCode kErrLatestRead{"get latest proposal ID failed"};
inline constexpr ErrorCode kErrVoteOption{"invalid vote option"};
inline constexpr ErrorCode kErrVoteValue{"invalid vote value"};
inline constexpr ErrorCode kErrProposalID{"invalid proposalID"};
inline constexpr ErrorCode kErrProposalClosed{"proposal closed"};
inline constexpr ErrorCode kErrVoteBalance{"insufficient balance to vote"};
inline constexpr ErrorCode kErrAlreadyVoted{"this account has already voted"};
inline constexpr ErrorCode kErrAddressVote{"address vote failed"};
inline constexpr ErrorCode kErrSaveVote{"save vote failed"};
inline constexpr ErrorCode kErrVotingIDExist{"address voting proposal ID already exist"};
// The text ends in ": " so that an address can follow it directly. Wrapped adds a separator of its
// own, which would double it.
inline constexpr ErrorCode kErrVoteValueInvalid{"vote value invalid, address: "};
inline constexpr ErrorCode kErrPidMapEmpty{
    "address voting topic pidMap empty when delete proposal by ID"};
inline constexpr ErrorCode kErrPidAmountEmpty{
    "address voting amount in pidMap empty when delete proposal by ID"};
inline constexpr ErrorCode kErrQueryArgs{"tokenName and topic param can not be empty"};
inline constexpr ErrorCode kErrProposalIDEmpty{"proposalID can not be empty"};
inline constexpr ErrorCode kErrNoProposal{"no proposal data found"};
inline constexpr ErrorCode kErrGetProposal{"get proposal failed"};
inline constexpr ErrorCode kErrGetTopicData{"get topic data failed"};
inline constexpr ErrorCode kErrMarshalProposal{"json marshal new proposal failed"};
inline constexpr ErrorCode kErrGetVoterLocks{"get address voting topic failed"};
inline constexpr ErrorCode kErrGetProposerLock{"get address proposal failed"};

// The named argument, empty when absent.
const std::string& Arg(const contract::KContext& k, std::string_view name);

// Whether a failed read means the key is absent: never written, deleted, or a store's
// "not found".
bool Absent(const Status& st);

// A read through the sandbox: the value, or nullopt when absent (an empty value counts as
// absent); other failures are returned.
Result<std::optional<std::string>> Read(contract::KContext& k, std::string_view key);

// Read takes an empty value for an absent one, so writing an empty string has the effect of no
// record for everything that reads through Read.
inline Status Write(contract::KContext& k, std::string_view key, std::string_view value) {
  return k.Put(kBucket, key, value);
}

// A success with `body`.
inline contract::Response Ok(std::string body = "") {
  // The body is taken by value and moved on, so a caller that passes std::move, as QueryAdmins
  // does, hands its text over without copying it.
  return contract::Response{200, "", std::move(body)};
}

// A fixed error followed by ": " and the underlying error's text.
inline Status Wrapped(const ErrorCode& code, const Status& under) {
  // Just the message of `under` is passed on, not its code. A test on the code, such as Absent,
  // therefore has to come before the wrapping, as it does in Read.
  return Status::Error(code, under.message());
}

// Keys of the bucket.
inline std::string TokenKey(std::string_view name) { return "TOKEN_" + std::string(name); }
// Has the form of BalanceKey with "owner" as the address. The rule on addresses keeps the two
// records apart.
inline std::string OwnerKey(std::string_view name) {
  return "TOKEN_" + std::string(name) + "_owner";
}
// Token "abc" and address "X" give "TOKEN_abc_X". The owner and allowance keys of the token also
// begin with "TOKEN_abc_", so a scan of that prefix meets more than balances.
inline std::string BalanceKey(std::string_view name, std::string_view address) {
  return "TOKEN_" + std::string(name) + "_" + std::string(address);
}
// The address comes first, so a scan of "TOKEN_X_" finds the tokens recorded for X without knowing
// their names. The result equals BalanceKey with its arguments swapped, which is why a token name
// may not be an address or an account name.
inline std::string ReverseBalanceKey(std::string_view name, std::string_view address) {
  return "TOKEN_" + std::string(address) + "_" + std::string(name);
}
// The spender is not part of the key: the allowances an owner grants on one token share a single
// table, and changing one means reading and rewriting that table.
inline std::string AllowanceKey(std::string_view name, std::string_view owner) {
  return "TOKEN_" + std::string(name) + "_allowances_" + std::string(owner);
}
// The closing "_" ends the topic. Without it the prefix of topic "fund" would also match the keys
// of topic "fund2".
inline std::string TopicPrefix(std::string_view name, std::string_view topic) {
  return "G_proposal_" + std::string(name) + "_" + std::string(topic) + "_";
}
// The id is appended as plain text without padding, so in byte order proposal "10" comes before
// proposal "2".
inline std::string ProposalKey(std::string_view name, std::string_view topic, std::string_view id) {
  return TopicPrefix(name, topic) + std::string(id);
}
// The word takes the place of an id, and a numeric id cannot spell it. The record still lies under
// TopicPrefix, so a scan of a topic's proposals meets it and has to tell it apart.
inline std::string LatestKey(std::string_view name, std::string_view topic) {
  return TopicPrefix(name, topic) + "latest";
}
// Shares the topic's prefix in the same way as the latest key, so a scan of the topic meets this
// record as well.
inline std::string TopicDataKey(std::string_view name, std::string_view topic) {
  return TopicPrefix(name, topic) + "data";
}
// Has the form of ProposalKey with the address as topic and "proposal" as id; numeric ids keep the
// two apart. No topic is part of the key, so an address has one such record per token across all
// topics.
inline std::string ProposerLockKey(std::string_view name, std::string_view address) {
  return "G_proposal_" + std::string(name) + "_" + std::string(address) + "_proposal";
}
// One record per token and address, whatever the topic. "G_voting_" does not begin with "G_vote_",
// so scans of the votes do not meet these records.
inline std::string VoterLocksKey(std::string_view name, std::string_view address) {
  return "G_voting_" + std::string(name) + "_" + std::string(address);
}
// The prefix of the votes of one option (1 agree, 2 oppose, 3 waive) on a proposal.
std::string VoteKeyPrefix(std::string_view name, std::string_view topic, int option,
                          std::string_view id);
// The method's name is used exactly as given: "Fee_Transfer" and "Fee_transfer" are different
// records, and AddFee finds the one whose spelling matches the name it is called with.
inline std::string FeeKey(std::string_view method) { return "Fee_" + std::string(method); }

}  // namespace qchain::qtoken::internal
