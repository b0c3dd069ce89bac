// The timer transaction: what the timer tasks due at a height read and write, run in a fresh
// sandbox over the current state and carried by one autogen transaction.
#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/qmodel/rwset.h"
#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "lib/json/json.h"
#include "lib/utils/utils.h"

namespace qchain::state {
namespace {

constexpr char kTimerContract[] = "$timer_task";
constexpr char kTimerMethod[] = "Do";
constexpr char kTimerModule[] = "qkernel";

// The call of the timer contract: no initiator or signers, every resource at its maximum.
ReplayCall TimerCall() {
  ReplayCall call;
  call.module = kTimerModule;
  call.contract_name = kTimerContract;
  for (auto type : {protos::CPU, protos::MEMORY, protos::DISK, protos::QFEE}) {
    auto* l = call.resource_limits.Add();
    l->set_type(type);
    l->set_limit(kMaxResourceLimit);
  }
  return call;
}

// Keys, values and ids in hexadecimal; written by the project's writer, which never fails.
std::string ReadSetText(const std::vector<ledger::VersionedData>& rset) {
  json::Writer w;
  w.BeginArray();
  for (const auto& vd : rset) {
    w.BeginObject();
    w.Key("bucket").String(ledger::GetBucket(vd.pure_data.get()));
    w.Key("key").String(def::Hex(ledger::GetKey(vd.pure_data.get())));
    w.Key("ref_txid").String(def::Hex(vd.ref_txid));
    w.Key("ref_offset").Int(vd.ref_offset);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::string WriteSetText(const std::vector<ledger::PureData>& wset) {
  json::Writer w;
  w.BeginArray();
  for (const auto& pd : wset) {
    w.BeginObject();
    w.Key("bucket").String(pd.bucket);
    w.Key("key").String(def::Hex(pd.key));
    w.Key("value").String(def::Hex(pd.value));
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

bool State::IsInit() const {
  return sctx_.ledger != nullptr && sctx_.crypt && acl_ != nullptr && contracts_ &&
         govern_token_mgr_ && proposal_mgr_ && timer_task_mgr_;
}

Result<TxPtr> State::GetTimerTx(int64_t block_height) {
  if (!IsInit()) return TxPtr();
  log_->Info("GetTimerTx", "blockHeight", block_height);

  auto sandbox = contracts_->NewStateSandbox(qmodel_.get(), utxo_.get());
  if (!sandbox.ok()) {
    log_->Error("PreExec new state sandbox error", "error", sandbox.status().ToString());
    return sandbox.status();
  }
  {
    auto ctx = contracts_->NewContext(sandbox->get(), TimerCall());
    if (!ctx.ok()) {
      log_->Error("GetTimerTx NewContext error", "err", ctx.status().ToString(), "contractName",
                  kTimerContract);
      return ctx.status();
    }
    google::protobuf::Map<std::string, std::string> args;
    args["block_height"] = std::to_string(block_height);
    auto resp = (*ctx)->Invoke(kTimerMethod, args);
    (void)(*ctx)->Release();
    if (!resp.ok()) {
      log_->Error("GetTimerTx Invoke error", "error", resp.status().ToString(), "contractName",
                  kTimerContract);
      return resp.status();
    }
    if (resp->status >= 400) {
      log_->Error("GetTimerTx Invoke error", "status", resp->status, "contractName",
                  kTimerContract);
      return Status::Error(resp->message);
    }
  }

  // Taken as the sandbox holds them, unflushed: a timer transaction carries no transfers.
  SandboxRWSet rw = (*sandbox)->RWSet();
  txgen::AutoTx gen = txgen::GenerateAutoTxWithRWSets(GetTxInputs(rw.rset), GetTxOutputs(rw.wset),
                                                      utils::GenNonce(), NowNs());
  if (!gen.status.ok()) return gen.status;
  if (log_->Enabled(logs::Lvl::kTrace)) {
    log_->Trace("GetTimerTx", "readSet", ReadSetText(rw.rset), "writeSet", WriteSetText(rw.wset));
  }
  return TxPtr(std::make_shared<qldgpb::Transaction>(std::move(gen.tx)));
}

}  // namespace qchain::state
