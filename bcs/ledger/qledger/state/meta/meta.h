// Chain parameters: the maximum block size, reserved and forbidden contracts, new-account
// amount, irreversible height and slide window, gas price and group-chain contract. Each is
// stored under "M" + its name as a UtxoMeta with that one field set, and falls back to the
// genesis configuration while it has never been written.
//
// Updates go into the block's batch and a pending copy; the getters see them only after
// CommitPending(), which the state calls once the block's batch is written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "bcs/ledger/qledger/state/context/ledger_reader.h"
#include "lib/logs/logs.h"
#include "lib/storage/storage.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::state {

inline constexpr ErrorCode kErrProposalParamsIsNegativeNumber{
    "negative number for proposal parameter is not allowed"};
inline constexpr ErrorCode kErrProposalParamsIsNotPositiveNumber{
    "negative number of zero for proposal parameter is not allowed"};
inline constexpr ErrorCode kErrGetReservedContracts{"Get reserved contracts error"};
inline constexpr ErrorCode kErrMetaUnexpected{"unexpected error"};
inline constexpr ErrorCode kErrInvalidReservedContracts{"invalid reservered contract requests"};
inline constexpr ErrorCode kErrInvalidForbiddenContract{"invalid forbidden contract request"};
inline constexpr ErrorCode kErrCurIrreversibleNegative{"curIrreversibleBlockHeight is less than 0"};
inline constexpr ErrorCode kErrMetaDecode{"decode meta record failed"};
inline constexpr ErrorCode kErrMetaEncode{"failed to marshal pb meta"};

inline constexpr double kTxSizePercent = 0.8;

inline constexpr char kMaxBlockSizeKey[] = "MaxBlockSize";
inline constexpr char kReservedContractsKey[] = "ReservedContracts";
inline constexpr char kForbiddenContractKey[] = "ForbiddenContract";
inline constexpr char kNewAccountResourceAmountKey[] = "NewAccountResourceAmount";
inline constexpr char kIrreversibleBlockHeightKey[] = "IrreversibleBlockHeight";
inline constexpr char kIrreversibleSlideWindowKey[] = "IrreversibleSlideWindow";
inline constexpr char kGasPriceKey[] = "GasPrice";
inline constexpr char kGroupChainContractKey[] = "GroupChainContract";

// Getters and updaters are safe for concurrent use. The records handed out are never changed.
class Meta {
 public:
  // Loads every parameter; the first failure is logged and returned. Borrows the ledger and
  // the database.
  static Result<std::unique_ptr<Meta>> NewMeta(LedgerReader* ledger,
                                               storage::kvdb::Database* state_db,
                                               std::shared_ptr<logs::Logger> logger = nullptr);

  // The committed values as one record.
  std::shared_ptr<const qldgpb::UtxoMeta> Committed() const EXCLUDES(mu_);
  int64_t GetMaxBlockSize() const { return Committed()->max_block_size(); }
  std::vector<protos::InvokeRequest> GetReservedContracts() const;
  protos::InvokeRequest GetForbiddenContract() const { return Committed()->forbidden_contract(); }
  protos::InvokeRequest GetGroupChainContract() const {
    return Committed()->group_chain_contract();
  }
  int64_t GetNewAccountResourceAmount() const { return Committed()->new_account_resource_amount(); }
  int64_t GetIrreversibleBlockHeight() const { return Committed()->irreversibleblockheight(); }
  int64_t GetIrreversibleSlideWindow() const { return Committed()->irreversibleslidewindow(); }
  protos::GasPrice GetGasPrice() const { return Committed()->gasprice(); }
  // GetMaxBlockSize() * 0.8, truncated.
  int64_t MaxTxSizePerBlock() const;

  Result<int64_t> LoadMaxBlockSize();
  Result<std::vector<protos::InvokeRequest>> LoadReservedContracts();
  Result<protos::InvokeRequest> LoadForbiddenContract();
  Result<protos::InvokeRequest> LoadGroupChainContract();
  Result<int64_t> LoadNewAccountResourceAmount();
  Result<int64_t> LoadIrreversibleBlockHeight();
  Result<int64_t> LoadIrreversibleSlideWindow();
  Result<protos::GasPrice> LoadGasPrice();

  Status UpdateMaxBlockSize(int64_t size, storage::kvdb::Batch* batch);
  // nullptr is refused; an empty list is accepted.
  Status UpdateReservedContracts(const std::vector<protos::InvokeRequest>* params,
                                 storage::kvdb::Batch* batch);
  Status UpdateForbiddenContract(const protos::InvokeRequest* param, storage::kvdb::Batch* batch);
  Status UpdateNewAccountResourceAmount(int64_t amount, storage::kvdb::Batch* batch);
  Status UpdateIrreversibleBlockHeight(int64_t height, storage::kvdb::Batch* batch);
  Status UpdateIrreversibleSlideWindow(int64_t window, storage::kvdb::Batch* batch);
  // nullptr counts as four zero rates.
  Status UpdateGasPrice(const protos::GasPrice* price, storage::kvdb::Batch* batch);
  // After a block of height h: moves the irreversible height forward to h - w.
  Status UpdateNextIrreversibleBlockHeight(int64_t h, int64_t cur, int64_t w,
                                           storage::kvdb::Batch* batch);
  // After undoing a block of height h: sets it to h - w (0 below 1), also backward.
  Status UpdateNextIrreversibleBlockHeightForPrune(int64_t h, int64_t cur, int64_t w,
                                                   storage::kvdb::Batch* batch);

  // Makes the committed values a copy of the pending ones.
  void CommitPending() EXCLUDES(mu_);
  // Drops the pending changes: the pending values become the committed ones again.
  void ResetPending() EXCLUDES(mu_);

 private:
  Meta(LedgerReader* ledger, storage::kvdb::Database* state_db,
       std::shared_ptr<logs::Logger> logger);
  // The stored record of a key, or nullopt when the key is missing.
  Result<std::optional<qldgpb::UtxoMeta>> LoadRecord(const char* key);
  Result<std::shared_ptr<const ledger::GenesisBlock>> Genesis();
  // Encodes `rec`, puts it under "M" + key into the batch, then applies `set` to the pending
  // record.
  Status Store(const char* key, const qldgpb::UtxoMeta& rec, storage::kvdb::Batch* batch,
               const char* success, void (*set)(qldgpb::UtxoMeta*, const qldgpb::UtxoMeta&));
  Status CheckSlide(int64_t cur, int64_t w);

  std::shared_ptr<logs::Logger> log_;
  LedgerReader* const ledger_;
  std::unique_ptr<storage::kvdb::Database> meta_table_;
  mutable utils::Mutex mu_;
  std::shared_ptr<const qldgpb::UtxoMeta> meta_ GUARDED_BY(mu_);
  qldgpb::UtxoMeta meta_tmp_ GUARDED_BY(mu_);
};

}  // namespace qchain::state
