// qchain createChain: a chain's directory, genesis copy, ledger with its root block and state
// with the root block played, from a genesis file, without starting the node.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/state/engine/chain_state.h"
#include "bcs/ledger/qledger/utils/create.h"
#include "cmd/qchain/tools.h"
#include "kernel/common/qconfig/qconfig.h"
#include "lib/logs/logs.h"
#include "lib/utils/utils.h"

namespace qchain::cmd {

void Console(const std::string& text) {
  std::fprintf(stderr, "%s %s%s", utils::LocalDateTime().c_str(), text.c_str(),
               !text.empty() && text.back() == '\n' ? "" : "\n");
  std::fflush(stderr);
}

bool FileIsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void AddCreateChainCommand(CLI::App& root, const AddAction& add) {
  struct Flags {
    std::string name = "qovar", genesis = "./data/genesis/qovar.json", env = "./conf/env.yaml";
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = root.add_subcommand("createChain", "Create a blockchain.");
  cmd->allow_extras();
  cmd->add_option("-n,--name", f->name, "block chain name")->default_str("qovar");
  cmd->add_option("-g,--genesis_conf", f->genesis, "genesis config file path")
      ->default_str("./data/genesis/qovar.json");
  cmd->add_option("-e,--env_conf", f->env, "env config file path")->default_str("./conf/env.yaml");
  add(cmd, [f]() -> Status {
    Console("start create chain.bc_name:" + f->name + " genesis_conf:" + f->genesis +
            " env_conf:" + f->env + "\n");
    if (!FileIsExist(f->genesis) || !FileIsExist(f->env)) {
      Console("config file not exist.genesis_conf:" + f->genesis + " env_conf:" + f->env + "\n");
      return Status::Error("config file not exist");
    }
    auto env = qconfig::LoadEnvConf(f->env);
    if (!env.ok()) {
      Console("load env config failed.env_conf:" + f->env + " err:" + env.status().message() +
              "\n");
      return Status::Error("load env config failed");
    }
    QC_RETURN_IF_ERROR(
        logs::InitLog(env->GenConfFilePath(env->log_conf), env->GenDirAbsPath(env->log_dir)));
    // Only one plain path component names a chain directory (an empty name is creation's
    // own parameter error).
    Status st = f->name.empty() ? Status() : ledger::CheckChainName(f->name);
    if (st.ok()) {
      const std::string dir = env->GenDataAbsPath(env->chain_dir) + "/" + f->name;
      const bool existed = !f->name.empty() && FileIsExist(dir);
      state::StateRootPlayer player(&*env);
      st = ledger_utils::CreateLedger(f->name, f->genesis, &*env, &player);
      if (!st.ok() && !existed && !f->name.empty()) {
        // A chain that could not be made completely is not left half made.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    }
    if (!st.ok()) {
      Console("create ledger failed.err:" + st.message() + "\n");
      return Status::Error("create ledger failed");
    }
    Console("create ledger succ.bc_name:" + f->name + "\n");
    return Status();
  });
}

}  // namespace qchain::cmd
