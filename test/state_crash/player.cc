// Confirms and plays blocks on one chain until it is killed, checking the state after each.
//
//   state_crash_player <dir> <seed> [<blocks> [fork]]
//
// Creates the chain under <dir> on the first run; on a later run walks the state to the
// ledger's tip when they differ. Prints "ready <height> <walked>" once open, then a line per
// step: "block <height> <miner|repost> <transactions> <pooled after>", with " conflict" added
// when the block displaced a pooled transaction, or "fork <height> <pooled after>" once a fork
// of two blocks took the trunk and the state walked onto it.
//
// Given <blocks>, it kills itself with SIGKILL right after the ledger confirmed that many
// blocks on the tip, before the state plays the last one; with "fork", the last is instead a
// fork taking the trunk, and the kill comes before the walk to it. On any error or broken
// invariant it prints "FAIL <reason>" and exits 1. It stops by itself after 30 s so a lost
// parent leaves nothing running.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test/state_crash/play_chain.h"

namespace qchain::state::crash {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Player {
 public:
  Player(PlayChain* chain, uint64_t seed, int64_t kill_after, bool kill_in_fork)
      : c_(chain), rng_(seed), seed_(seed), kill_after_(kill_after), kill_in_fork_(kill_in_fork) {}

  // Mostly one block on the tip; now and then a fork that takes the trunk.
  Status Step() {
    if (kill_in_fork_ && confirmed_ + 1 == kill_after_) return Fork();
    if (c_->ledger().GetMeta()->trunk_height() >= 3 && rng_() % 8 == 0) return Fork();
    return PlayBlock();
  }

 private:
  // One block: a miner's block packing the whole pool, or a received block holding a prefix
  // of the pool, fresh transfers and now and then a spend that conflicts with a pooled one.
  Status PlayBlock() {
    State& s = c_->state();
    const bool miner = rng_() % 2 == 0;
    conflict_ = false;
    std::vector<qldgpb::Transaction> txs;
    const auto meta = c_->ledger().GetMeta();
    const int64_t height = meta->trunk_height() + 1;
    const Wallet& proposer = c_->wallets()[0];
    QC_ASSIGN_OR_RETURN(qldgpb::Transaction award, Award(height));
    txs.push_back(std::move(award));

    if (miner) {
      const int n = 1 + static_cast<int>(rng_() % 3);
      for (int i = 0; i < n; ++i) Post();
      for (const auto& t : s.tx()->SortUnconfirmedTx(0).to_pack) txs.push_back(*t);
    } else {
      const auto pooled = s.tx()->SortUnconfirmedTx(0).to_pack;
      // A prefix of a dependency order holds the parents of all it holds.
      const size_t take = pooled.empty() ? 0 : rng_() % (pooled.size() + 1);
      for (size_t i = 0; i < take; ++i) txs.push_back(*pooled[i]);
      if (take < pooled.size() && rng_() % 3 == 0) {
        if (auto conflict = Conflicting(*pooled[take + rng_() % (pooled.size() - take)])) {
          txs.push_back(std::move(*conflict));
          conflict_ = true;
        }
      }
      std::vector<int> from = {0, 1, 2, 3};
      std::shuffle(from.begin(), from.end(), rng_);
      const int fresh = static_cast<int>(rng_() % 3);
      for (int i = 0; i < fresh; ++i) {
        // Confirmed outputs only: those of pooled transactions may be left out of the block.
        if (auto t = Transfer(c_->wallets()[from[i]], true); t.ok()) txs.push_back(std::move(*t));
      }
    }

    QC_ASSIGN_OR_RETURN(qldgpb::InternalBlock blk,
                        c_->ledger().FormatBlock(txs, proposer.addr, proposer.priv_json, NowNs(), 0,
                                                 0, meta->tip_blockid()));
    ledger::ConfirmStatus cs = c_->ledger().ConfirmBlock(&blk, false);
    if (!cs.succ || cs.split || cs.orphan) {
      return Status::Error("confirm block: " + cs.error.ToString());
    }
    if (++confirmed_ == kill_after_) raise(SIGKILL);
    Status played =
        miner ? s.PlayForMiner(blk.blockid()) : s.PlayAndRepost(blk.blockid(), false, false);
    QC_RETURN_IF_ERROR(played.Wrap(miner ? "PlayForMiner" : "PlayAndRepost"));
    s.WaitRecoveryTasks();

    if (rng_() % 2 == 0) {
      const int n = 1 + static_cast<int>(rng_() % 2);
      for (int i = 0; i < n; ++i) Post();
    }
    QC_RETURN_IF_ERROR(c_->CheckInvariants(true).Wrap("after block " + std::to_string(height)));
    std::printf("block %lld %s %d %lld%s\n", static_cast<long long>(height),
                miner ? "miner" : "repost", blk.transactions_size(),
                static_cast<long long>(s.mempool().GetTxCounnt()), conflict_ ? " conflict" : "");
    std::fflush(stdout);
    return Status::OK();
  }

  // Two blocks holding only their awards on the tip's parent: the second takes the trunk, and
  // the state walks to it, undoing the old tip (its transactions are lost) and taking back and
  // recovering the pool.
  Status Fork() {
    const auto meta = c_->ledger().GetMeta();
    QC_ASSIGN_OR_RETURN(BlockPtr tip, c_->ledger().QueryBlockHeader(meta->tip_blockid()));
    std::string pre = tip->pre_hash();
    const Wallet& proposer = c_->wallets()[0];
    for (int64_t h = tip->height(); h <= tip->height() + 1; ++h) {
      QC_ASSIGN_OR_RETURN(qldgpb::Transaction award, Award(h));
      QC_ASSIGN_OR_RETURN(
          qldgpb::InternalBlock blk,
          c_->ledger().FormatBlock({award}, proposer.addr, proposer.priv_json, NowNs(), 0, 0, pre));
      ledger::ConfirmStatus cs = c_->ledger().ConfirmBlock(&blk, false);
      const bool switched = h > tip->height();
      if (!cs.succ || !cs.split || cs.trunk_switch != switched) {
        return Status::Error("confirm fork block: " + cs.error.ToString());
      }
      pre = blk.blockid();
    }
    if (kill_in_fork_ && ++confirmed_ == kill_after_) raise(SIGKILL);
    State& s = c_->state();
    QC_RETURN_IF_ERROR(s.Walk(pre, false).Wrap("walk to the new trunk"));
    s.WaitRecoveryTasks();
    QC_RETURN_IF_ERROR(
        c_->CheckInvariants(true).Wrap("after fork at " + std::to_string(tip->height())));
    std::printf("fork %lld %lld\n", static_cast<long long>(tip->height() + 1),
                static_cast<long long>(s.mempool().GetTxCounnt()));
    std::fflush(stdout);
    return Status::OK();
  }

  Result<qldgpb::Transaction> Award(int64_t height) {
    return txgen::GenerateAwardTx(c_->wallets()[0].addr,
                                  c_->ledger().GetGenesisBlock()->CalcAward(height).ToDecimal(),
                                  "award", NowNs());
  }

  // Posts a transfer that may spend unconfirmed outputs; a refused one is passed over.
  void Post() {
    auto t = Transfer(c_->wallets()[rng_() % kWallets], false);
    if (!t.ok()) return;
    (void)c_->state().DoTx(std::make_shared<qldgpb::Transaction>(std::move(*t)));
  }

  qldgpb::Transaction NewTx(const Wallet& from) {
    qldgpb::Transaction tx;
    tx.set_version(1);
    tx.set_nonce(std::to_string(seed_) + "-" + std::to_string(++nonce_));
    tx.set_timestamp(NowNs());
    tx.set_initiator(from.addr);
    return tx;
  }
  static void AddOutput(qldgpb::Transaction* tx, const std::string& to,
                        const bigint::BigInt& amount) {
    auto* o = tx->add_tx_outputs();
    o->set_to_addr(to);
    o->set_amount(amount.ToBytes());
  }

  // `from` pays a small amount and a fee to "$" to another wallet, with change to itself.
  Result<qldgpb::Transaction> Transfer(const Wallet& from, bool confirmed_only) {
    const Wallet& to = c_->wallets()[rng_() % kWallets];
    const bigint::BigInt amount(1 + static_cast<int64_t>(rng_() % 500));
    const bigint::BigInt fee(1 + static_cast<int64_t>(rng_() % 3));
    QC_ASSIGN_OR_RETURN(Selection sel,
                        c_->state().SelectUtxos(from.addr, amount + fee, false, confirmed_only));
    qldgpb::Transaction tx = NewTx(from);
    for (const auto& in : sel.inputs) *tx.add_tx_inputs() = in;
    AddOutput(&tx, to.addr, amount);
    AddOutput(&tx, "$", fee);
    if (bigint::BigInt change = sel.total - amount - fee; !change.IsZero()) {
      AddOutput(&tx, from.addr, change);
    }
    QC_RETURN_IF_ERROR(Sign(c_->crypt(), from, &tx));
    return tx;
  }

  // A transaction spending the first input of a pooled one, when that input is a confirmed
  // output of one of the wallets.
  std::optional<qldgpb::Transaction> Conflicting(const qldgpb::Transaction& pooled) {
    if (pooled.tx_inputs_size() == 0) return std::nullopt;
    const protos::TxInput& in = pooled.tx_inputs(0);
    if (!c_->ledger().IsTxInTrunk(in.ref_txid())) return std::nullopt;
    const Wallet* from = nullptr;
    for (const auto& w : c_->wallets()) {
      if (w.addr == in.from_addr()) from = &w;
    }
    const bigint::BigInt amount = bigint::BigInt::FromBytes(in.amount());
    if (from == nullptr || amount < bigint::BigInt(2)) return std::nullopt;
    qldgpb::Transaction tx = NewTx(*from);
    *tx.add_tx_inputs() = in;
    AddOutput(&tx, c_->wallets()[rng_() % kWallets].addr, amount - bigint::BigInt(1));
    AddOutput(&tx, "$", bigint::BigInt(1));
    if (!Sign(c_->crypt(), *from, &tx).ok()) return std::nullopt;
    return tx;
  }

  PlayChain* c_;
  std::mt19937_64 rng_;
  uint64_t seed_;
  int64_t nonce_ = 0;
  const int64_t kill_after_;  // 0: never
  const bool kill_in_fork_;
  int64_t confirmed_ = 0;
  bool conflict_ = false;  // the current block spends an output a pooled transaction spends
};

int Fail(const Status& st) {
  std::printf("FAIL %s\n", st.ToString().c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace
}  // namespace qchain::state::crash

int main(int argc, char** argv) {
  namespace crash = qchain::state::crash;
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s <dir> <seed> [<blocks> [fork]]\n", argv[0]);
    return 2;
  }
  auto chain = crash::PlayChain::Open(argv[1], true, true);
  if (!chain.ok()) return crash::Fail(chain.status().Wrap("open"));
  (*chain)->state().WaitRecoveryTasks();
  if (qchain::Status st = (*chain)->CheckInvariants(true); !st.ok()) {
    return crash::Fail(st.Wrap("after open"));
  }
  std::printf("ready %lld %d\n",
              static_cast<long long>((*chain)->ledger().GetMeta()->trunk_height()),
              (*chain)->walked() ? 1 : 0);
  std::fflush(stdout);
  crash::Player player(chain->get(), std::strtoull(argv[2], nullptr, 10),
                       argc >= 4 ? std::strtoll(argv[3], nullptr, 10) : 0,
                       argc == 5 && std::string(argv[4]) == "fork");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (qchain::Status st = player.Step(); !st.ok()) return crash::Fail(st);
  }
  return 0;
}
