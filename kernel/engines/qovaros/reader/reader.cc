/*
 * Answers queries about one chain by calling its ledger, state, consensus and network through
 * borrowed pointers and copying what they return into protobuf records. The View functions pick
 * the raw pointers out of a chain context, and the New functions refuse a null pointer before
 * building a reader that dereferences it without further checks. Results travel as Result values:
 * the chain and ledger readers replace lower-level failures with fixed engine errors, while the
 * contract and UTXO readers mostly pass them through CastErrorDefault. Transaction lookups go to
 * the ledger first and fall back to the state, which is why the ledger reader needs both.
 */
#include "kernel/engines/qovaros/reader/reader.h"

#include "bcs/ledger/qledger/state/engine/state.h"
#include "kernel/consensus/consensus.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/network/network.h"
#include "lib/utils/hex.h"

namespace qchain::qovaros::reader {
namespace {

using common::CastErrorDefault;
using common::kErrBlockNotExist;
using common::kErrChainStatus;
using common::kErrConsensusStatus;
using common::kErrTxNotExist;
using common::kErrUnknown;

// Consensus and network may be null here, so the methods that use them test for that; ledger and
// state are used unchecked because NewChainReader has already rejected null ones.
class ChainReaderImpl final : public ChainReader {
 public:
  // The logger is fetched through ctx_, since the parameter has been moved from by then. This
  // relies on ctx_ being declared before log_: members are initialised in declaration order, not
  // in the order of this list.
  ChainReaderImpl(const StatusView& chain, std::shared_ptr<QContext> ctx)
      : chain_(chain), ctx_(std::move(ctx)), log_(ctx_->GetLog()) {}

  // Gathers ledger meta, state meta, tip block and branch tips into one record. A failure in the
  // branch or tip lookup drops the whole record, so a caller never gets a partly filled one.
  Result<protos::ChainStatus> GetChainStatus() override {
    protos::ChainStatus out;
    auto meta = chain_.ledger->GetMeta();
    *out.mutable_ledger_meta() = *meta;
    *out.mutable_utxo_meta() = chain_.state->GetMeta();
    // The explicit length passes exactly one character, the digit zero. The last argument is a
    // height: a chain holding just its genesis block at height 0 yields no branch tips.
    auto branches = chain_.ledger->GetBranchInfo(std::string_view("0", 1), 0);
    if (!branches.ok()) {
      log_->Warn("get branch info error", "err", branches.status().message());
      return Status(kErrChainStatus);
    }
    // Reuses the meta fetched above instead of asking the ledger again, so the block and
    // ledger_meta in the answer come from the same read.
    auto tip = chain_.ledger->QueryBlock(meta->tip_blockid());
    if (!tip.ok()) {
      log_->Warn("query block error", "err", tip.status().message(), "blockId",
                 utils::HexEncode(meta->tip_blockid()));
      return Status(kErrBlockNotExist);
    }
    *out.mutable_block() = **tip;
    // Block ids are raw bytes in the ledger and become hexadecimal text here, while the ids inside
    // the copied block and meta stay raw.
    for (const auto& id : *branches) out.add_branch_ids(utils::HexEncode(id));
    return out;
  }

  Result<protos::ConsensusStatus> GetConsensusStatus() override {
    if (!chain_.consensus) return Status(kErrConsensusStatus);
    auto st = chain_.consensus->GetConsensusStatus();
    // An ok result may still hold a null status pointer. Both cases end in the same error, and the
    // log call asks for a status message only when there was a real failure.
    if (!st.ok() || !*st) {
      log_->Warn("get consensus info error", "err", st.ok() ? "no status" : st.status().message());
      return Status(kErrConsensusStatus);
    }
    protos::ConsensusStatus out;
    // Version and start height are numbers in the consensus and decimal strings in the record.
    out.set_version(std::to_string((*st)->GetVersion()));
    out.set_consensus_name((*st)->GetConsensusName());
    out.set_start_height(std::to_string((*st)->GetConsensusBeginInfo()));
    out.set_validators_info((*st)->GetCurrentValidatorsInfo());
    return out;
  }

  std::string GetNetURL() override {
    auto net = Net();
    // PeerInfo returns a temporary record. The conditional expression yields a std::string by
    // value, so the address is copied before that record is destroyed.
    return net ? net->PeerInfo().address() : std::string();
  }

  // Builds on GetChainStatus and adds the peers. Whatever made the chain status fail, a missing
  // tip block included, the caller sees kErrChainStatus; the original reason goes to the log.
  Result<protos::SystemStatus> GetSystemStatus() override {
    auto cs = GetChainStatus();
    if (!cs.ok()) {
      log_->Warn("get chain status error", "err", cs.status().message());
      return Status(kErrChainStatus);
    }
    protos::SystemStatus out;
    *out.mutable_chain_status() = std::move(*cs);
    // A chain without a network still gets a successful answer, with an empty peer list.
    if (auto net = Net()) {
      // The peer list lives in the returned record: keep it for the loop.
      const protos::PeerInfo info = net->PeerInfo();
      for (const auto& p : info.peer()) out.add_peer_urls(p.address());
    }
    return out;
  }

  // Compares raw id bytes, not hexadecimal text. An empty id is answered with false before the
  // ledger is read.
  bool IsTrunkTipBlock(std::string_view blockid) override {
    return !blockid.empty() && chain_.ledger->GetMeta()->tip_blockid() == blockid;
  }

 private:
  network::Network* Net() const { return chain_.net; }

  // The view is copied, but its pointers are borrowed: ledger, state, consensus and network must
  // outlive the reader. The request context, by contrast, is kept alive by the shared pointer
  // below.
  const StatusView chain_;
  std::shared_ptr<QContext> ctx_;
  std::shared_ptr<logs::Logger> log_;
};

// The four block lookups differ in the ledger call they make and then share ById or ByHeight,
// which decide how a missing block is reported.
class LedgerReaderImpl final : public LedgerReader {
 public:
  LedgerReaderImpl(const LedgerView& chain, std::shared_ptr<QContext> ctx)
      : chain_(chain), ctx_(std::move(ctx)), log_(ctx_->GetLog()) {}

  Result<protos::BlockInfo> QueryBlock(std::string_view blockid, bool need_content) override {
    return ById(chain_.ledger->QueryBlock(blockid), need_content);
  }
  Result<protos::BlockInfo> QueryBlockHeader(std::string_view blockid) override {
    // A header lookup passes true so that the header itself lands in the block field; with false
    // the caller would receive just a status.
    return ById(chain_.ledger->QueryBlockHeader(blockid), true);
  }
  Result<protos::BlockInfo> QueryBlockByHeight(int64_t height, bool need_content) override {
    return ByHeight(chain_.ledger->QueryBlockByHeight(height), need_content);
  }
  Result<protos::BlockInfo> QueryBlockHeaderByHeight(int64_t height) override {
    return ByHeight(chain_.ledger->QueryBlockHeaderByHeight(height), true);
  }

  // Looks in the ledger first and then, for an id unknown there, among the state's unconfirmed
  // transactions. A transaction found in a block is then classed by whether that block is in the
  // trunk.
  Result<protos::TxInfo> QueryTx(std::string_view txid) override {
    const std::string hex = utils::HexEncode(txid);
    auto tx = chain_.ledger->QueryTransaction(txid);
    if (!tx.ok()) {
      log_->Warn("ledger query tx error", "txId", hex, "error", tx.status().message());
      // Other ledger failures skip the state lookup, because they do not show that the transaction
      // is absent from the ledger. They still reach the caller as kErrTxNotExist.
      if (tx.status().Is(ledger::kErrTxNotFound)) {
        auto pending = chain_.state->QueryTx(txid);
        // The state's answer is a pair, and it counts as unconfirmed only with a transaction
        // present and the flag false.
        if (pending.ok() && pending->first && !pending->second) {
          log_->Debug("state query tx succeeded", "txId", hex);
          protos::TxInfo out;
          out.set_status(qldgpb::TX_UNCONFIRM);
          *out.mutable_tx() = *pending->first;
          return out;
        }
        log_->Warn("state query tx error", "txId", hex, "error",
                   pending.ok() ? std::string("not unconfirmed") : pending.status().message());
      }
      return Status(kErrTxNotExist);
    }
    // The header is enough, as only the trunk flag and the height are needed.
    auto block = chain_.ledger->QueryBlockHeader((*tx)->blockid());
    if (!block.ok()) {
      log_->Warn("query block error", "txId", hex, "blockId", utils::HexEncode((*tx)->blockid()),
                 "error", block.status().message());
      return Status(kErrBlockNotExist);
    }
    log_->Debug("query block succeeded", "txId", hex, "blockId",
                utils::HexEncode((*tx)->blockid()));
    protos::TxInfo out;
    if ((*block)->in_trunk()) {
      out.set_status(qldgpb::TX_CONFIRM);
      // Counts the blocks from the transaction's block up to the trunk tip: with the trunk at
      // height 6, a transaction in block 1 has distance 5 and one in block 6 has distance 0.
      out.set_distance(chain_.ledger->GetMeta()->trunk_height() - (*block)->height());
    } else {
      // Distance stays unset and reads as 0, the same as for a transaction in the tip block, so
      // callers must look at the status before the distance.
      out.set_status(qldgpb::TX_FURCATION);
    }
    *out.mutable_tx() = **tx;
    return out;
  }

 private:
  // Without content the block field stays unset, so has_block() is false rather than true with an
  // empty block. The pointer must not be null.
  static void Fill(const ledger::BlockPtr& b, bool content, protos::BlockInfo* out) {
    out->set_status(b->in_trunk() ? qldgpb::BLOCK_TRUNK : qldgpb::BLOCK_BRANCH);
    if (content) *out->mutable_block() = *b;
  }

  // A missing block is an ordinary answer and is not logged; other failures are. Both return
  // kErrBlockNotExist, so the log is where they can be told apart.
  Result<protos::BlockInfo> ById(const Result<ledger::BlockPtr>& b, bool content) {
    if (!b.ok()) {
      if (!b.status().Is(ledger::kErrBlockNotExist)) {
        log_->Warn("query block error", "err", b.status().message());
      }
      return Status(kErrBlockNotExist);
    }
    protos::BlockInfo out;
    Fill(*b, content, &out);
    return out;
  }

  Result<protos::BlockInfo> ByHeight(const Result<ledger::BlockPtr>& b, bool content) {
    // Created before the error check because a missing height is also answered with this record,
    // holding a status and no block.
    protos::BlockInfo out;
    if (!b.ok()) {
      if (b.status().Is(ledger::kErrBlockNotExist)) {
        out.set_status(qldgpb::BLOCK_NOEXIST);
        return out;
      }
      log_->Warn("query block by height error", "err", b.status().message());
      return Status(kErrBlockNotExist);
    }
    Fill(*b, content, &out);
    return out;
  }

  const LedgerView chain_;
  std::shared_ptr<QContext> ctx_;
  std::shared_ptr<logs::Logger> log_;
};

// Forwards to the state and converts its failures, so that callers get an engine error, with
// kErrUnknown as the default.
class ContractReaderImpl final : public ContractReader {
 public:
  ContractReaderImpl(state::State* state, std::shared_ptr<QContext> ctx)
      : state_(state), ctx_(std::move(ctx)), log_(ctx_->GetLog()) {}

  Result<std::vector<std::string>> GetAccountByAK(const std::string& address) override {
    auto r = state_->QueryAccountContainAK(address);
    if (!r.ok()) return CastErrorDefault(r.status(), kErrUnknown);
    // Dereferencing the named result gives an lvalue, so without the move the whole vector would
    // be copied.
    return std::move(*r);
  }

  // One contract whose status can't be read fails the whole list; no shortened list is returned.
  Result<std::vector<protos::ContractStatus>> GetAccountContracts(
      const std::string& account) override {
    auto names = state_->GetAccountContracts(account);
    if (!names.ok()) return CastErrorDefault(names.status(), kErrUnknown);
    std::vector<protos::ContractStatus> out;
    for (const auto& name : *names) {
      auto st = state_->GetContractStatus(name);
      if (!st.ok()) {
        log_->Warn("get contract status error", "err", st.status().message());
        return CastErrorDefault(st.status(), kErrUnknown);
      }
      out.push_back(std::move(*st));
    }
    return out;
  }

  // Finds the accounts that contain the address, then lists each account's contracts. A failed
  // account search ends the call, but an account whose list fails is logged and left out. With
  // accounts A and B and an unreadable contract in B, the map holds A alone. An account without
  // contracts keeps its key, with an empty list.
  Result<std::map<std::string, std::vector<protos::ContractStatus>>> GetAddressContracts(
      const std::string& address, bool) override {
    QC_ASSIGN_OR_RETURN(auto accounts, GetAccountByAK(address));
    std::map<std::string, std::vector<protos::ContractStatus>> out;
    for (const auto& account : accounts) {
      auto list = GetAccountContracts(account);
      if (!list.ok()) {
        log_->Warn("get account contracts error", "err", list.status().message(), "account",
                   account);
        continue;
      }
      out[account] = std::move(*list);
    }
    return out;
  }

  // The empty name is refused before the state is asked. A failure of the state itself is returned
  // unconverted.
  Result<protos::WasmCodeDesc> GetContractDesc(const std::string& contract) override {
    if (contract.empty()) return Status::Error("contract name can not be empty");
    QC_ASSIGN_OR_RETURN(protos::WasmCodeDesc desc, state_->GetContractDesc(contract));
    // The state reads a name without a descriptor as an empty one: every deployment writes
    // a descriptor with its code's digest.
    if (desc.ByteSizeLong() == 0) {
      return Status::Coded(kErrContractNotExist, "contract " + contract + " not exist");
    }
    return desc;
  }

  // An account without an ACL is a success holding no value, so callers must test the optional as
  // well as the result.
  Result<std::optional<protos::Acl>> QueryAccountACL(const std::string& account) override {
    auto r = state_->QueryAccountACL(account);
    if (!r.ok()) return CastErrorDefault(r.status(), kErrUnknown);
    return std::move(*r);
  }

  Result<protos::GovernTokenBalance> QueryAccountGovernTokenBalance(
      const std::string& account) override {
    auto r = state_->QueryAccountGovernTokenBalance(account);
    if (!r.ok()) return CastErrorDefault(r.status(), kErrUnknown);
    return std::move(*r);
  }

  Result<std::optional<protos::Acl>> QueryContractMethodACL(const std::string& contract,
                                                            const std::string& method) override {
    auto r = state_->QueryContractMethodACL(contract, method);
    if (!r.ok()) return CastErrorDefault(r.status(), kErrUnknown);
    return std::move(*r);
  }

  Result<protos::ContractStatData> QueryContractStatData() override {
    auto r = state_->QueryContractStatData();
    if (!r.ok()) return CastErrorDefault(r.status(), kErrUnknown);
    return std::move(*r);
  }

 private:
  state::State* state_;
  std::shared_ptr<QContext> ctx_;
  std::shared_ptr<logs::Logger> log_;
};

}  // namespace

// Takes raw pointers without sharing ownership, so the view is valid only while the chain
// context's parts live. The network belongs to the engine context, which may be absent.
StatusView StatusViewOf(const common::ChainCtx& chain) {
  return {chain.ledger.get(), chain.state, chain.consensus.get(),
          chain.eng_ctx != nullptr ? chain.eng_ctx->net.get() : nullptr};
}

LedgerView LedgerViewOf(const common::ChainCtx& chain) { return {chain.ledger.get(), chain.state}; }

std::unique_ptr<ChainReader> NewChainReader(const StatusView& chain,
                                            std::shared_ptr<QContext> ctx) {
  // Must come before construction, as the constructor already dereferences ctx. Consensus and
  // network are not required: the methods that use them handle null.
  if (chain.ledger == nullptr || chain.state == nullptr || ctx == nullptr) return nullptr;
  return std::make_unique<ChainReaderImpl>(chain, std::move(ctx));
}

std::unique_ptr<LedgerReader> NewLedgerReader(const LedgerView& chain,
                                              std::shared_ptr<QContext> ctx) {
  if (chain.ledger == nullptr || chain.state == nullptr || ctx == nullptr) return nullptr;
  return std::make_unique<LedgerReaderImpl>(chain, std::move(ctx));
}

// Takes the state alone, since none of the contract queries reads the ledger.
std::unique_ptr<ContractReader> NewContractReader(state::State* state,
                                                  std::shared_ptr<QContext> ctx) {
  if (state == nullptr || ctx == nullptr) return nullptr;
  return std::make_unique<ContractReaderImpl>(state, std::move(ctx));
}

// Has no factory in front of it, so the caller must supply a non-null state and context; the
// context is dereferenced right here for its logger.
UtxoReader::UtxoReader(state::State* state, std::shared_ptr<QContext> ctx)
    : state_(state), ctx_(std::move(ctx)), log_(ctx_->GetLog()) {}

// Returns the amount as decimal text, which has no size limit. An address that owns nothing gives
// "0", not an error.
Result<std::string> UtxoReader::GetBalance(const std::string& address) {
  auto r = state_->GetBalance(address);
  if (!r.ok()) {
    log_->Warn("get balance error", "err", r.status().message());
    return CastErrorDefault(r.status(), kErrUnknown);
  }
  return r->ToDecimal();
}

Result<std::string> UtxoReader::GetFrozenBalance(const std::string& account) {
  auto r = state_->GetFrozenBalance(account);
  if (!r.ok()) {
    log_->Warn("get frozen balance error", "err", r.status().message());
    return CastErrorDefault(r.status(), kErrUnknown);
  }
  return r->ToDecimal();
}

Result<std::vector<qldgpb::BalanceDetailInfo>> UtxoReader::GetBalanceDetail(
    const std::string& account) {
  auto r = state_->GetBalanceDetail(account);
  if (!r.ok()) {
    log_->Warn("get balance detail error", "err", r.status().message());
    return CastErrorDefault(r.status(), kErrUnknown);
  }
  return std::move(*r);
}

// The display count is handed to the state unchanged; no range is checked here.
Result<qldgpb::UtxoRecordDetail> UtxoReader::QueryUtxoRecord(const std::string& account,
                                                             int64_t display_count) {
  auto r = state_->QueryUtxoRecord(account, display_count);
  if (!r.ok()) {
    log_->Warn("get utxo record error", "err", r.status().message());
    return CastErrorDefault(r.status(), kErrUnknown);
  }
  return std::move(*r);
}

namespace {

// Turns the chosen inputs into the reply's form. Each amount remains in the byte form the state
// uses, while the total becomes decimal text, so a consumer must decode the two differently.
qldgpb::UtxoOutput ToOutput(const state::Selection& sel, logs::Logger& log) {
  qldgpb::UtxoOutput out;
  for (const auto& in : sel.inputs) {
    qldgpb::Utxo* u = out.add_utxolist();
    u->set_reftxid(in.ref_txid());
    u->set_refoffset(in.ref_offset());
    u->set_amount(in.amount());
    // The address an input spends from is the one that received the output being spent, hence the
    // change from from_addr to toaddr.
    u->set_toaddr(in.from_addr());
    // The guard spares the hexadecimal and decimal conversions for every input when tracing is
    // off.
    if (log.Enabled(logs::Lvl::kTrace)) {
      log.Trace("Select utxo list", "refTxid", utils::HexEncode(in.ref_txid()), "refOffset",
                static_cast<int64_t>(in.ref_offset()), "amount",
                bigint::BigInt::FromBytes(in.amount()).ToDecimal());
    }
  }
  out.set_totalselected(sel.total.ToDecimal());
  return out;
}

}  // namespace

// Coins are selected whole, so the total may exceed the need: asking for 10 from an account with a
// single coin of 100000 returns that coin and a total of 100000. Asking for more than the account
// holds is an error.
Result<qldgpb::UtxoOutput> UtxoReader::SelectUTXO(const std::string& account,
                                                  const bigint::BigInt& need, bool is_lock,
                                                  bool is_exclude) {
  auto r = state_->SelectUtxos(account, need, is_lock, is_exclude);
  if (!r.ok()) {
    log_->Warn("failed to select utxo", "err", r.status().message());
    return CastErrorDefault(r.status(), kErrUnknown);
  }
  return ToOutput(*r, *log_);
}

// Takes no target amount, unlike SelectUTXO; the reply is built in the same way.
Result<qldgpb::UtxoOutput> UtxoReader::SelectUTXOBySize(const std::string& account, bool is_lock,
                                                        bool is_exclude) {
  auto r = state_->SelectUtxosBySize(account, is_lock, is_exclude);
  if (!r.ok()) {
    log_->Warn("failed to select utxo", "err", r.status().message());
    return CastErrorDefault(r.status(), kErrUnknown);
  }
  return ToOutput(*r, *log_);
}

}  // namespace qchain::qovaros::reader
