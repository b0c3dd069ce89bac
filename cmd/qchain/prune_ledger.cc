// qchain pruneLedger: cuts one chain of a stopped node back to a block. The state walks to the
// block; the ledger, in one batch, makes the block the trunk tip, removes every branch above
// its height with the confirmed-transaction records and height entries of the removed blocks,
// and clears the new tip's link to a following block.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "bcs/ledger/qledger/def/errors.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/state/context/state_ctx.h"
#include "bcs/ledger/qledger/state/engine/chain_state.h"
#include "cmd/qchain/tools.h"
#include "kernel/common/qconfig/qconfig.h"
#include "lib/crypto/client/registry.h"
#include "lib/logs/logs.h"
#include "lib/utils/hex.h"

namespace qchain::cmd {
namespace {

bool IsNotFound(const Status& st) {
  return def::NormalizedKVError(st).Is(def::kErrKVNotFound) || st.Is(ledger::kErrBlockNotExist);
}

Status Fail(const std::string& line, Status st) {
  Console(line + st.message());
  return st;
}

struct Flags {
  std::string name = "qovar", target, env = "./conf/env.yaml", crypto = "default";
  CLI::Option* crypto_opt = nullptr;
};

// Transaction ids of a stored block (the first tx_count leaves of its Merkle tree).
std::vector<std::string> TxidsOf(const qldgpb::InternalBlock& b) {
  std::vector<std::string> out;
  for (int i = 0; i < b.tx_count() && i < b.merkle_tree_size(); ++i) out.push_back(b.merkle_tree(i));
  return out;
}

Status Prune(const Flags& f, const qconfig::EnvConf& env) {
  Console("start prune ledger.bc_name:" + f.name + " block_id:" + f.target + " env_conf:" + f.env +
          "\n");
  QC_RETURN_IF_ERROR(logs::InitLog(env.GenConfFilePath(env.log_conf), env.GenDirAbsPath(env.log_dir)));
  QC_ASSIGN_OR_RETURN(auto lctx, ledger::NewLedgerCtx(&env, f.name));
  if (!ledger::CheckChainName(f.name).ok() ||
      !FileIsExist(env.GenDataAbsPath(env.chain_dir) + "/" + f.name)) {
    return Status::Error("invalid name:" + f.name);
  }
  QC_ASSIGN_OR_RETURN(std::unique_ptr<ledger::Ledger> lg, ledger::Ledger::OpenLedger(std::move(lctx)));
  struct CloseLedger {
    ledger::Ledger* l;
    ~CloseLedger() { l->Close(); }
  } close_ledger{lg.get()};
  const std::string kind = lg->GetGenesisBlock()->GetConfig().GetCryptoType();
  if (f.crypto_opt != nullptr && f.crypto_opt->count() > 0 && f.crypto != kind) {
    return Status::Error("crypto type " + f.crypto + " contradicts the chain's genesis (" + kind +
                         ")");
  }
  QC_ASSIGN_OR_RETURN(auto crypto, crypto::client::CreateCryptoClient(kind));
  QC_ASSIGN_OR_RETURN(auto sctx, state::StateCtx::NewStateCtx(&env, f.name, lg.get(), crypto));
  QC_ASSIGN_OR_RETURN(std::unique_ptr<state::ChainState> cs, state::ChainState::Open(*sctx));
  // ChainState's Close waits for the walk's re-posting of undone transactions.
  struct CloseState {
    state::ChainState* s;
    ~CloseState() { s->Close(); }
  } close_state{cs.get()};

  QC_ASSIGN_OR_RETURN(std::string target_id, utils::HexDecode(f.target));
  auto target = lg->QueryBlock(target_id);
  if (!target.ok()) return Fail("query target block error:", target.status());
  if (Status st = (*cs)->Walk(target_id, true); !st.ok()) {
    return Fail("pruneLedger walk targetBlockid error:", st);
  }
  (*cs)->WaitRecoveryTasks();

  auto batch = lg->GetLDB()->NewBatch();
  const qldgpb::LedgerMeta old_meta = *lg->GetMeta();
  const bool target_on_trunk = (*target)->in_trunk();
  // Blocks that join the trunk keep their transactions' records.
  std::set<std::string> kept_txids;
  std::vector<std::pair<int64_t, std::string>> joined;  // height and id
  if (!target_on_trunk) {
    auto common = lg->GetCommonParentBlockid(old_meta.tip_blockid(), target_id);
    for (std::string cur = target_id; common.ok() && cur != *common;) {
      auto b = lg->QueryBlockHeader(cur);
      if (!b.ok()) break;
      for (auto& id : TxidsOf(**b)) kept_txids.insert(id);
      joined.emplace_back((*b)->height(), cur);
      cur = (*b)->pre_hash();
    }
  }
  if (auto r = lg->HandleFork(old_meta.tip_blockid(), target_id, batch.get()); !r.ok()) {
    return Fail("handle fork error:", r.status());
  }
  // A target that was on the trunk still names the block that followed it.
  if (target_on_trunk && target_id != old_meta.tip_blockid()) {
    if (Status st = lg->ClearNextHash(target_id, batch.get()); !st.ok()) {
      return Fail("handle fork error:", st);
    }
  }
  qldgpb::LedgerMeta meta = old_meta;
  meta.set_tip_blockid(target_id);
  meta.set_trunk_height((*target)->height());
  std::string enc;
  if (!meta.SerializeToString(&enc)) return Fail("meta proto marshal error:", Status::Error("encode"));
  QC_RETURN_IF_ERROR(batch->Put("M", enc));
  // Height entries above the new tip point at blocks that leave the trunk.
  for (int64_t h = (*target)->height() + 1; h <= old_meta.trunk_height(); ++h) {
    QC_RETURN_IF_ERROR(batch->Delete(ledger::HeightKey(h)));
  }

  auto tips = lg->GetBranchInfo(target_id, (*target)->height());
  if (!tips.ok()) return Fail("pruneLedger GetTargetRangeBranchInfo error:", tips.status());
  std::set<std::string> removed;
  std::vector<std::string> removed_txids;
  for (const auto& tip : *tips) {
    auto ancestor = lg->GetCommonParentBlockid(target_id, tip);
    if (!ancestor.ok() && !IsNotFound(ancestor.status())) {
      return Fail("get parent blockid error:", ancestor.status());
    }
    if (ancestor.ok()) {
      for (std::string cur = tip; cur != *ancestor;) {
        auto b = lg->QueryBlockHeader(cur);
        if (!b.ok()) break;
        removed.insert(cur);
        for (auto& id : TxidsOf(**b)) removed_txids.push_back(id);
        cur = (*b)->pre_hash();
      }
      Status st = lg->RemoveBlocks(tip, *ancestor, batch.get());
      if (!st.ok() && !IsNotFound(st)) return Fail("branch prune RemoveBlocks error:", st);
    }
    if (Status st = batch->Delete("ZI" + tip); !st.ok()) {
      return Fail("branchInfo batch delete error:", st);
    }
  }
  // Removing the old trunk deletes its height entries, also at heights the joined blocks now
  // hold: those are written again.
  for (const auto& [h, id] : joined) QC_RETURN_IF_ERROR(batch->Put(ledger::HeightKey(h), id));
  // The removed blocks' transactions are no longer confirmed: their records go, and the
  // ordinary ones are posted again into the state (oldest first), as a node would re-post them.
  std::vector<std::shared_ptr<qldgpb::Transaction>> repost;
  for (auto it = removed_txids.rbegin(); it != removed_txids.rend(); ++it) {
    if (kept_txids.count(*it)) continue;
    auto tx = lg->QueryTransaction(*it);
    if (!tx.ok() || !removed.count((*tx)->blockid())) continue;
    QC_RETURN_IF_ERROR(batch->Delete("C" + *it));
    if (!(*tx)->coinbase() && !(*tx)->autogen()) {
      auto copy = std::make_shared<qldgpb::Transaction>(**tx);
      copy->clear_blockid();
      repost.push_back(std::move(copy));
    }
  }
  if (Status st = batch->Write(); !st.ok()) return Fail("batch write error:", st);
  int reposted = 0;
  for (auto& tx : repost) reposted += (*cs)->DoTx(tx).ok() ? 1 : 0;
  Console("reposted " + std::to_string(reposted) + " of " + std::to_string(repost.size()) +
          " transactions of removed blocks");
  Console("prune ledger success");
  return Status();
}

}  // namespace

void AddPruneLedgerCommand(CLI::App& root, const AddAction& add) {
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = root.add_subcommand(
      "pruneLedger", "prune ledger to target block id.(Please stop node before prune ledger!)");
  cmd->allow_extras();
  cmd->add_option("-n,--name", f->name, "block chain name")->default_str("qovar");
  cmd->add_option("-t,--target", f->target, "target block id");
  cmd->add_option("-e,--env_conf", f->env, "env config file path")->default_str("./conf/env.yaml");
  f->crypto_opt = cmd->add_option("-c,--crypto", f->crypto, "crypto type")->default_str("default");
  add(cmd, [f]() -> Status {
    if (!FileIsExist(f->env)) {
      Console("config file not exist.env_conf:" + f->env + "\n");
      return Status::Error("config file not exist");
    }
    auto env = qconfig::LoadEnvConf(f->env);
    if (!env.ok()) {
      Console("load env config failed.env_conf:" + f->env + " err:" + env.status().message() +
              "\n");
      return Status::Error("load env config failed");
    }
    return Prune(*f, *env);
  });
}

}  // namespace qchain::cmd
