// The root chain's parallel-chain contract "$parachain": accounts create parallel chains from a
// genesis text, edit and read their groups (administrators and member identities) and stop
// them through root-chain transactions. Each method emits a task that, once its block is
// confirmed, the root chain's task worker hands to a handler here on every node: a member
// node creates and loads the chain, the others leave it alone or stop it.
//
//   QC_ASSIGN_OR_RETURN(auto ctx, parachain::NewParaChainCtx(root, root_chain_ctx));
//   QC_ASSIGN_OR_RETURN(auto mgr, parachain::NewParaChainManager(ctx));   // before worker Start
//
// The kernel methods run on the thread executing the root-chain transaction; the handlers on
// the task worker's thread, one task after the other. The root chain's context, its engine
// context and the engine's chain manager must outlive both.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/qcontext/qcontext.h"
#include "kernel/contract/contract.h"
#include "kernel/engines/qovaros/common/context.h"
#include "kernel/ledger/types.h"
#include "lib/config/config.h"
#include "lib/utils/status.h"

namespace qchain::parachain {

// The contract's name and the bucket of its records.
inline constexpr char kContract[] = "$parachain";
// Key prefix of a chain's genesis text; the group lies under the bare chain name.
inline constexpr char kGenesisPrefix[] = "$G_";
inline constexpr char kConfigFile[] = "engine.yaml";
// The asynchronous tasks the methods emit, and the event "editGroup" adds.
inline constexpr char kTaskCreate[] = "CreateBlockChain";
inline constexpr char kTaskStop[] = "StopBlockChain";
inline constexpr char kTaskRefresh[] = "RefreshBlockChain";
inline constexpr char kEventEditGroups[] = "EditParaGroups";
// The longest chain name a transaction may give.
inline constexpr size_t kMaxChainName = 64;

inline constexpr ErrorCode kErrBcNameEmpty{"block chain name is empty"};
inline constexpr ErrorCode kErrBcDataEmpty{"first block data is empty"};
inline constexpr ErrorCode kErrUnAuthorized{"unAuthorized"};
inline constexpr ErrorCode kErrChainNotFound{"chain not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrAdminEmpty{"no administrator"};
inline constexpr ErrorCode kErrNewCtx{"new parachain ctx failed because param error"};
inline constexpr ErrorCode kErrNewCtxLogger{"new parachain ctx failed because new logger error"};
inline constexpr ErrorCode kErrCtxSet{"parachain ctx set error"};
inline constexpr ErrorCode kErrFirstBlockData{"first block data error"};
inline constexpr ErrorCode kErrGroupData{"group data error"};
inline constexpr ErrorCode kErrGroupName{"group name should be same with the parachain name"};
inline constexpr ErrorCode kErrGetGenesis{"get genesis config failed when edit the group"};
// Chain names become directories on every member node: 1 to 64 of [A-Za-z0-9_-].
inline constexpr ErrorCode kErrChainName{
    "chain name must be 1 to 64 letters, digits, \"_\" or \"-\""};
inline constexpr ErrorCode kErrMinAmount{
    "MinNewChainAmount must be a decimal integer of 0 or more"};

// A parallel chain's group, stored as JSON under the chain name.
struct Group {
  std::string name;                     // "name": the chain name
  std::vector<std::string> admin;       // "admin": administrator addresses
  std::vector<std::string> identities;  // "identities": member addresses
  int64_t status = 0;                   // "status": 0 active, 1 stopped
  bool operator==(const Group&) const = default;
};
inline constexpr int64_t kStatusActive = 0;
inline constexpr int64_t kStatusStopped = 1;

// {"name":..,"admin":[..],"identities":[..],"status":N}, each key left out when empty or 0.
std::string EncodeGroup(const Group& g);
// Keys match without regard to case; absent or null members stay empty. Fails for text that is
// not such an object (empty text among it).
Result<Group> DecodeGroup(std::string_view text);
// Whether `address` is an administrator, or an identity when `identities` is set.
bool InGroup(const Group& g, std::string_view address, bool identities);

// No error for a name a transaction may give a chain: 1 to 64 characters of letters, digits,
// "_" and "-". The name becomes a directory, so nothing else passes.
Status CheckChainName(std::string_view name);

// The keys of engine.yaml this contract reads.
struct ParaChainConfig {
  std::string min_new_chain_amount = "100";
  std::map<std::string, bool> new_chain_white_list;
  static void Bind(qchain::config::Binder<ParaChainConfig>& b);
};
// The defaults overlaid by the file: "read config failed.path:<p>,err:<e>" or
// "unmatshal config failed.path:<p>,err:<e>".
Result<ParaChainConfig> LoadConfig(const std::string& path);
// The fee of the paying methods: a base-10 signed 64-bit integer that is not negative.
Result<int64_t> ParseMinNewChainAmount(std::string_view text);

// The parts of the root chain the manager uses, taken from its context: the engine's settings
// and chain manager, the chain's log, node address and task worker (borrowed pointers outlive
// the manager).
struct ParaChainView {
  const qconfig::EnvConf* env_cfg = nullptr;
  const qovaros::config::EngineConf* eng_cfg = nullptr;
  qovaros::common::ChainManager* chains = nullptr;
  std::shared_ptr<logs::Logger> log;                          // the chain's
  std::shared_ptr<const qaddress::Address> address;           // null without a node key
  qovaros::common::AsyncworkerAgent* asyncworker = nullptr;  // the root chain's only
};

struct ParaChainCtx : qcontext::BaseCtx {
  using BaseCtx::BaseCtx;
  std::string bc_name;
  contract::Manager* contract = nullptr;  // the chain's, borrowed
  ParaChainView chain;
};

Result<std::shared_ptr<ParaChainCtx>> NewParaChainCtx(std::string_view bc_name,
                                                      qovaros::common::ChainCtx* chain_ctx);

// Holds only its context: the methods and handlers it registers keep what they need.
class Manager {
 public:
  explicit Manager(std::shared_ptr<ParaChainCtx> ctx) : ctx_(std::move(ctx)) {}
  const ParaChainCtx& ctx() const { return *ctx_; }

 private:
  std::shared_ptr<ParaChainCtx> ctx_;
};

// Reads engine.yaml, registers "createChain", "editGroup", "getGroup" and "stopChain" (each
// unless already known) and the three task handlers with the chain's task worker.
Result<std::shared_ptr<Manager>> NewParaChainManager(std::shared_ptr<ParaChainCtx> ctx);

// The group of `name` as `reader` sees it; fails when the record cannot be read or does not
// decode (a chain without a record among them).
Result<Group> GetParaChainGroup(ledger::QMSnapshotReader& reader, std::string_view name);

}  // namespace qchain::parachain
