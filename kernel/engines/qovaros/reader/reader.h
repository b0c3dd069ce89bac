// Read-only facades over one chain for the node API and the peer-message handlers: chain and
// consensus status, blocks and transactions with their status, accounts, contracts and
// permissions, balances and UTXO selection. A reader is made per request, borrows the parts of
// the chain it is handed (a view, never the whole chain context), keeps no state and takes no
// lock of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/engines/qovaros/common/context.h"
#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "lib/bigint/bigint.h"
#include "lib/utils/status.h"
#include "protos/contract.pb.h"
#include "protos/permission.pb.h"

namespace qchain::qovaros::reader {

inline constexpr ErrorCode kErrContractNotExist{"contract not exist"};

using qcontext::QContext;

// What the chain and consensus status read.
struct StatusView {
  ledger::Ledger* ledger = nullptr;
  state::State* state = nullptr;
  consensus::PluggableConsensusInterface* consensus = nullptr;
  network::Network* net = nullptr;  // null in a chain without a network
};
// What block and transaction queries read.
struct LedgerView {
  ledger::Ledger* ledger = nullptr;
  state::State* state = nullptr;
};
StatusView StatusViewOf(const common::ChainCtx& chain);
LedgerView LedgerViewOf(const common::ChainCtx& chain);

class ChainReader {
 public:
  virtual ~ChainReader() = default;
  virtual Result<protos::ChainStatus> GetChainStatus() = 0;
  virtual Result<protos::ConsensusStatus> GetConsensusStatus() = 0;
  virtual std::string GetNetURL() = 0;
  virtual Result<protos::SystemStatus> GetSystemStatus() = 0;
  virtual bool IsTrunkTipBlock(std::string_view blockid) = 0;
};

class LedgerReader {
 public:
  virtual ~LedgerReader() = default;
  // By id a missing block is kErrBlockNotExist; by height it is a BLOCK_NOEXIST status alone.
  virtual Result<protos::BlockInfo> QueryBlock(std::string_view blockid, bool need_content) = 0;
  virtual Result<protos::BlockInfo> QueryBlockByHeight(int64_t height, bool need_content) = 0;
  virtual Result<protos::BlockInfo> QueryBlockHeader(std::string_view blockid) = 0;
  virtual Result<protos::BlockInfo> QueryBlockHeaderByHeight(int64_t height) = 0;
  virtual Result<protos::TxInfo> QueryTx(std::string_view txid) = 0;
};

class ContractReader {
 public:
  virtual ~ContractReader() = default;
  virtual Result<std::vector<std::string>> GetAccountByAK(const std::string& address) = 0;
  virtual Result<std::vector<protos::ContractStatus>> GetAccountContracts(
      const std::string& account) = 0;
  virtual Result<std::map<std::string, std::vector<protos::ContractStatus>>> GetAddressContracts(
      const std::string& address, bool need_content) = 0;
  // The deployed contract's descriptor; kErrContractNotExist ("contract <name> not exist") for a
  // name that has none, as the contract's status fails for it.
  virtual Result<protos::WasmCodeDesc> GetContractDesc(const std::string& contract) = 0;
  virtual Result<std::optional<protos::Acl>> QueryAccountACL(const std::string& account) = 0;
  virtual Result<protos::GovernTokenBalance> QueryAccountGovernTokenBalance(
      const std::string& account) = 0;
  virtual Result<std::optional<protos::Acl>> QueryContractMethodACL(const std::string& contract,
                                                                    const std::string& method) = 0;
  virtual Result<protos::ContractStatData> QueryContractStatData() = 0;
};

// Null when the request context or a part the reader reads is absent.
std::unique_ptr<ChainReader> NewChainReader(const StatusView& chain, std::shared_ptr<QContext> ctx);
std::unique_ptr<LedgerReader> NewLedgerReader(const LedgerView& chain,
                                              std::shared_ptr<QContext> ctx);
std::unique_ptr<ContractReader> NewContractReader(state::State* state,
                                                  std::shared_ptr<QContext> ctx);

// Balances and selection, straight over the chain's state.
class UtxoReader {
 public:
  UtxoReader(state::State* state, std::shared_ptr<QContext> ctx);

  Result<std::string> GetBalance(const std::string& address);
  Result<std::string> GetFrozenBalance(const std::string& account);
  Result<std::vector<qldgpb::BalanceDetailInfo>> GetBalanceDetail(const std::string& account);
  Result<qldgpb::UtxoRecordDetail> QueryUtxoRecord(const std::string& account,
                                                   int64_t display_count);
  Result<qldgpb::UtxoOutput> SelectUTXO(const std::string& account, const bigint::BigInt& need,
                                        bool is_lock, bool is_exclude);
  Result<qldgpb::UtxoOutput> SelectUTXOBySize(const std::string& account, bool is_lock,
                                              bool is_exclude);

 private:
  state::State* state_;
  std::shared_ptr<QContext> ctx_;
  std::shared_ptr<logs::Logger> log_;
};

}  // namespace qchain::qovaros::reader
