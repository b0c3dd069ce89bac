// The "QToken" kernel contract: named fungible tokens kept in the bucket "QToken", their
// administrators and fees, and the proposals and votes of their holders.
//
// Keys are texts joined by "_", so the parts that callers choose are held to rules that keep
// the keys of different records apart: a token name is non-empty, holds no "_" and is neither
// an address nor a contract-account name; a topic holds no "_"; every address a call names
// ("to", "from", "spender", "initialAllocation") is an address or a contract-account name.
//
// A Contract is read-only once made and shared by every call on its chain; each call touches
// only its own invocation's sandbox.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/contract/contract.h"
#include "kernel/engines/qovaros/qtoken/records.h"
#include "lib/logs/logs.h"
#include "lib/utils/status.h"

namespace qchain::qtoken {

inline constexpr char kContractName[] = "QToken";
inline constexpr char kBucket[] = "QToken";
inline constexpr char kAdminsKey[] = "admins";

// The 22 methods, in the order the registry receives them.
inline constexpr const char* kMethods[] = {
    "NewToken",     "TotalSupply", "BalanceOf",       "Transfer",
    "TransferFrom", "Approve",     "Allowance",       "AddSupply",
    "Burn",         "QueryToken",  "QueryTokenOwner", "Propose",
    "Vote",         "CheckVote",   "QueryProposal",   "QueryProposalVotes",
    "QueryTopic",   "AddAdmins",   "DelAdmins",       "QueryAdmins",
    "SetFee",       "GetFee"};

struct ContractOptions {
  // The rules on names, topics and addresses above. Off only in tests that show what they
  // prevent.
  bool key_rules = true;
};

class Contract {
 public:
  // Whether a text is a well-formed address of the chain's crypto kind.
  using AddressCheck = std::function<bool(std::string_view)>;
  using Options = ContractOptions;

  Contract(AdminTable admins, std::map<std::string, int64_t> fees,
           std::shared_ptr<logs::Logger> log, AddressCheck is_address, Options opts = Options());

  using Method = Result<contract::Response> (Contract::*)(contract::KContext&) const;
  // The method of that name, or nullptr.
  static Method Find(std::string_view name);

  // Token operations.
  Result<contract::Response> NewToken(contract::KContext& k) const;
  Result<contract::Response> TotalSupply(contract::KContext& k) const;
  Result<contract::Response> BalanceOf(contract::KContext& k) const;
  Result<contract::Response> Transfer(contract::KContext& k) const;
  Result<contract::Response> TransferFrom(contract::KContext& k) const;
  Result<contract::Response> Approve(contract::KContext& k) const;
  Result<contract::Response> Allowance(contract::KContext& k) const;
  Result<contract::Response> AddSupply(contract::KContext& k) const;
  Result<contract::Response> Burn(contract::KContext& k) const;
  Result<contract::Response> QueryToken(contract::KContext& k) const;
  Result<contract::Response> QueryTokenOwner(contract::KContext& k) const;
  // Holder proposals and votes.
  Result<contract::Response> Propose(contract::KContext& k) const;
  Result<contract::Response> Vote(contract::KContext& k) const;
  Result<contract::Response> CheckVote(contract::KContext& k) const;
  Result<contract::Response> QueryProposal(contract::KContext& k) const;
  Result<contract::Response> QueryProposalVotes(contract::KContext& k) const;
  Result<contract::Response> QueryTopic(contract::KContext& k) const;
  // Administrators and fees.
  Result<contract::Response> AddAdmins(contract::KContext& k) const;
  Result<contract::Response> DelAdmins(contract::KContext& k) const;
  Result<contract::Response> QueryAdmins(contract::KContext& k) const;
  Result<contract::Response> SetFee(contract::KContext& k) const;
  Result<contract::Response> GetFee(contract::KContext& k) const;

  const AdminTable& admins() const { return admins_; }
  const std::map<std::string, int64_t>& fees() const { return fees_; }

 private:
  // Permissions: with administrators in force, whether `address` is one; with none, true
  // (false for the second).
  Result<bool> CheckPermission(contract::KContext& k, std::string_view address) const;
  Result<bool> CheckPermissionWithMustHasAdmin(contract::KContext& k,
                                               std::string_view address) const;
  Result<std::optional<AdminTable>> GetAdmins(contract::KContext& k) const;
  Status SetAdmins(contract::KContext& k, const std::optional<AdminTable>& table) const;
  Result<contract::Response> EditAdmins(contract::KContext& k, bool add) const;
  // Charges the fee of `method` to the call.
  Status AddFee(contract::KContext& k, std::string_view method) const;

  // Token state.
  Result<QToken> GetToken(contract::KContext& k, std::string_view name) const;
  Result<std::string> GetTokenOwner(contract::KContext& k, std::string_view name) const;
  Status RequireOwner(contract::KContext& k, std::string_view name) const;
  Result<BigInt> BalanceOfAddress(contract::KContext& k, std::string_view name,
                                  std::string_view address) const;
  Status SaveAddressBalance(contract::KContext& k, std::string_view name, std::string_view address,
                            const BigInt& amount) const;
  Result<AllowanceTable> GetApproveData(contract::KContext& k, std::string_view name,
                                        std::string_view owner) const;
  Status SaveApproveData(contract::KContext& k, std::string_view name, std::string_view owner,
                         const AllowanceTable& table) const;
  Result<BigInt> GetFrozenBalance(contract::KContext& k, std::string_view name,
                                  std::string_view address) const;
  Status CheckTokenData(contract::KContext& k, QToken& t) const;
  Status SaveToken(contract::KContext& k, const QToken& t) const;

  // Proposal state.
  Result<Proposal> GetProposal(contract::KContext& k, std::string_view name, std::string_view topic,
                               const BigInt& id) const;
  Status SaveProposal(contract::KContext& k, std::string_view key, const Proposal& p) const;
  Result<BigInt> GetVoteAmount(contract::KContext& k, std::string_view name, std::string_view topic,
                               const BigInt& id, int option, bool release) const;
  Result<VoterLocks> GetAddressVotingProposal(contract::KContext& k, std::string_view name,
                                              std::string_view address) const;
  Status DelAddressVotingProposal(contract::KContext& k, std::string_view name,
                                  std::string_view address, std::string_view topic,
                                  const std::string& id) const;
  Status DelVotingProposalByProposer(contract::KContext& k, std::string_view name,
                                     std::string_view proposer, const std::string& id) const;

  // The key rules (always true when they are off).
  bool ValidTokenName(std::string_view name) const;
  bool ValidTopic(std::string_view topic) const;
  bool ValidAddress(std::string_view address) const;

  AdminTable admins_;
  std::map<std::string, int64_t> fees_;
  std::shared_ptr<logs::Logger> log_;
  AddressCheck is_address_;
  Options opts_;
};

// Registers every method of `c` under "QToken" that the registry does not hold yet.
void RegisterMethods(contract::KernRegistry& reg, std::shared_ptr<const Contract> c);

}  // namespace qchain::qtoken
