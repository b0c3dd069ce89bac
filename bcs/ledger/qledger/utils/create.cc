#include "bcs/ledger/qledger/utils/create.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "lib/crypto/client/registry.h"
#include "lib/json/json.h"

namespace qchain::ledger_utils {
namespace fs = std::filesystem;
namespace {

Status WriteGenesisFile(const std::string& path, std::string_view data) {
  // 0666 before the process's mask.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Status::Error("open genesis file failed: " + path);
  size_t n = data.empty() ? 0 : std::fwrite(data.data(), 1, data.size(), f);
  int rc = std::fclose(f);
  if (n != data.size() || rc != 0) return Status::Error("write genesis file failed: " + path);
  return Status::OK();
}

// The chain is built in a folder of its own beside the chains' folder and moved into place by
// one rename once the ledger and the state hold the root block: a creation that fails or is
// killed part-way never leaves a chain folder that neither opening nor creating accepts. What
// a failed creation leaves (for inspection) lies in "<chains>.creating/<name>.<pid>".
Status CreateImpl(const std::string& bc_name, std::string_view data, const qconfig::EnvConf& env,
                  RootStatePlayer* state) {
  QC_RETURN_IF_ERROR(ledger::CheckChainName(bc_name));
  const std::string dir = env.GenDataAbsPath(env.chain_dir) + "/" + bc_name;
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) {
    return Status(kErrBlockChainExist);
  }
  qconfig::EnvConf building = env;
  building.chain_dir = env.chain_dir + ".creating/" + bc_name + "." + std::to_string(::getpid());
  const std::string work_root = building.GenDataAbsPath(building.chain_dir);
  const std::string work = work_root + "/" + bc_name;
  fs::remove_all(work_root, ec);
  fs::create_directories(work, ec);
  if (ec) return Status::Error("create chain directory failed: " + ec.message());
  ::chmod(work.c_str(), 0755);
  // Removed on every way out but one: a state that failed after the ledger took the root
  // block leaves its folder for inspection.
  bool keep_work = false;
  struct Cleanup {
    const std::string& root;
    const bool& keep;
    ~Cleanup() {
      std::error_code e;
      if (!keep) fs::remove_all(root, e);
      fs::remove(fs::path(root).parent_path(), e);  // only when empty
    }
  } cleanup{work_root, keep_work};

  QC_RETURN_IF_ERROR(WriteGenesisFile(work + "/" + bc_name + ".json", data));
  {
    QC_ASSIGN_OR_RETURN(ledger::LedgerCtx ctx, ledger::NewLedgerCtx(&building, bc_name));
    std::unique_ptr<ledger::Ledger> l;
    { QC_ASSIGN_OR_RETURN(l, ledger::Ledger::CreateLedger(std::move(ctx), data)); }
    QC_ASSIGN_OR_RETURN(qldgpb::Transaction root_tx, txgen::GenerateRootTx(data));
    auto root = l->FormatRootBlock({root_tx});
    if (!root.ok()) return Status::Error(kErrCreateBlockChain, root.status().message());
    ledger::ConfirmStatus st = l->ConfirmBlock(&*root, true);
    if (!st.succ) {
      return Status::Error(kErrCreateBlockChain,
                           "confirm root block failed" +
                               (st.error.ok() ? std::string() : ": " + st.error.message()));
    }
    auto kind = GetCryptoType(data);
    if (!kind.ok()) return Status::Error(kErrCreateBlockChain, kind.status().message());
    auto crypto = crypto::client::CreateCryptoClient(*kind);
    if (!crypto.ok()) return Status::Error(kErrCreateBlockChain, crypto.status().message());
    if (state != nullptr) {
      QC_RETURN_IF_ERROR(state->CreateState(l.get(), *crypto));
      keep_work = true;
      QC_RETURN_IF_ERROR(state->PlayRootAndClose(root->blockid()));
      keep_work = false;
    }
  }  // the ledger is closed before its folder moves
  fs::create_directories(fs::path(dir).parent_path(), ec);
  fs::rename(work, dir, ec);
  if (ec) {
    if (fs::symlink_status(dir).type() != fs::file_type::not_found) {
      return Status(kErrBlockChainExist);
    }
    return Status::Error("move chain directory into place failed: " + ec.message());
  }
  return Status::OK();
}

}  // namespace

Result<std::string> GetCryptoType(std::string_view data) {
  QC_ASSIGN_OR_RETURN(json::Value doc, json::Parse(data));
  if (!doc.is_object()) return Status::Error("genesis config is not a JSON object");
  const json::Value* c = doc.Find("crypto");
  if (c == nullptr || c->is_null()) return std::string("default");
  if (!c->is_string()) return Status::Error("genesis crypto is not a string");
  return c->text();
}

Status CreateLedger(const std::string& bc_name, const std::string& genesis_file,
                    const qconfig::EnvConf* env, RootStatePlayer* state) {
  if (bc_name.empty() || genesis_file.empty() || env == nullptr) return Status(kErrParamSet);
  std::ifstream in(genesis_file, std::ios::binary);
  if (!in) return Status::Error("read genesis file failed: " + genesis_file);
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Status::Error("read genesis file failed: " + genesis_file);
  return CreateImpl(bc_name, text.str(), *env, state);
}

Status CreateLedgerWithData(const std::string& bc_name, std::optional<std::string_view> data,
                            const qconfig::EnvConf* env, RootStatePlayer* state) {
  if (bc_name.empty() || !data.has_value() || env == nullptr) return Status(kErrParamSet);
  return CreateImpl(bc_name, *data, *env, state);
}

}  // namespace qchain::ledger_utils
