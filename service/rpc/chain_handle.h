// The one way an API method reaches a chain: made per call from the request's chain name and
// request context, it resolves the chain through the engine, holds a use of it for the call
// (the chain's Stop waits for the call; a stopped chain is kErrChainNotExist) and offers the
// operations the methods need, each over a fresh context carrying the request's logger and
// timer. It also checks the signature that must accompany a locking UTXO selection. One
// handle belongs to one call's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/engines/qovaros/common/context.h"
#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "kernel/engines/qovaros/reader/reader.h"
#include "lib/bigint/bigint.h"
#include "lib/utils/status.h"
#include "service/rpc/req_ctx.h"

namespace qchain::rpc {

class ChainHandle {
 public:
  // kErrParameter for an empty name or a context without an engine; kErrChainNotExist when
  // the engine has no chain of that name or the chain is stopping.
  static Result<std::unique_ptr<ChainHandle>> New(const std::string& bc_name, ReqCtx* ctx);

  // Admits a client's transaction; the chain's admission relays it to peers.
  Status SubmitTx(std::shared_ptr<qldgpb::Transaction> tx);
  Result<protos::InvokeResponse> PreExec(const std::vector<protos::InvokeRequest>& reqs,
                                         const std::string& initiator,
                                         const std::vector<std::string>& auth_require);
  Result<protos::TxInfo> QueryTx(const std::string& txid);
  Result<protos::BlockInfo> QueryBlock(const std::string& blockid, bool need_content);
  Result<protos::BlockInfo> QueryBlockByHeight(int64_t height, bool need_content);
  Result<protos::ChainStatus> QueryChainStatus();
  Result<protos::ConsensusStatus> QueryConsensusStatus();
  Result<protos::ContractStatData> QueryContractStatData();
  Result<std::optional<protos::Acl>> QueryAccountACL(const std::string& account);
  Result<std::optional<protos::Acl>> QueryContractMethodACL(const std::string& contract,
                                                            const std::string& method);
  Result<std::vector<protos::ContractStatus>> GetAccountContracts(const std::string& account);
  Result<std::vector<std::string>> GetAccountByAK(const std::string& address);
  Result<std::string> GetBalance(const std::string& address);
  Result<std::string> GetFrozenBalance(const std::string& address);
  Result<std::vector<qldgpb::BalanceDetailInfo>> GetBalanceDetail(const std::string& address);
  Result<qldgpb::UtxoRecordDetail> QueryUtxoRecord(const std::string& account, int64_t count);
  // kErrUnauthorized when a locking selection of an address lacks a valid signature by it.
  Result<qldgpb::UtxoOutput> SelectUtxo(const std::string& account, const bigint::BigInt& amount,
                                        bool lock, bool exclude, const std::string& pubkey,
                                        const std::string& sign);
  Result<qldgpb::UtxoOutput> SelectUTXOBySize(const std::string& account, bool lock, bool exclude,
                                              const std::string& pubkey, const std::string& sign);

  qovaros::common::Chain& chain() { return *chain_; }

 private:
  ChainHandle(std::string bc_name, ReqCtx* ctx, std::shared_ptr<qovaros::common::Chain> chain,
              qovaros::common::ChainUse use)
      : bc_name_(std::move(bc_name)), ctx_(ctx), chain_(std::move(chain)), use_(std::move(use)) {}
  std::shared_ptr<qcontext::QContext> NewCtx() const;
  bool CheckSelectUtxoSign(const std::string& account, const std::string& pubkey,
                           const std::string& sign, bool lock, const bigint::BigInt& amount);

  std::string bc_name_;
  ReqCtx* ctx_;
  std::shared_ptr<qovaros::common::Chain> chain_;
  qovaros::common::ChainUse use_;  // after chain_: released before the chain may go
};

}  // namespace qchain::rpc
