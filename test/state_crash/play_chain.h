// One chain directory with a real ledger and a state over it, shared by the block player that
// the crash test kills and by the test that reopens the chain after each kill.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/ledger/client_crypto.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/state/context/ledger_adapter.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bcs/ledger/qledger/state/utxo/utxo_item.h"
#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "lib/bigint/bigint.h"
#include "lib/crypto/client/registry.h"
#include "lib/storage/storage.h"

namespace qchain::state::crash {

inline constexpr char kChainName[] = "c1";
inline constexpr int kWallets = 4;
inline constexpr int64_t kPredistribution = 1000000;
inline constexpr int64_t kSlideWindow = 8;  // irreversible slide window of the chain

using testing::Wallet;

// The same keys in every process: wallet i is made from a fixed seed. Wallet 0 proposes.
inline Result<std::vector<Wallet>> MakeWallets(crypto::base::CryptoClient& c) {
  std::vector<Wallet> out;
  for (int i = 0; i < kWallets; ++i) {
    Wallet w;
    QC_ASSIGN_OR_RETURN(w.key, c.GenerateKeyBySeed("crash-play-wallet-" + std::to_string(i) +
                                                   std::string(32, 's')));
    QC_ASSIGN_OR_RETURN(w.priv_json, c.GetEcdsaPrivateKeyJsonFormatStr(w.key));
    QC_ASSIGN_OR_RETURN(w.pub_json, c.GetEcdsaPublicKeyJsonFormatStr(w.key));
    QC_ASSIGN_OR_RETURN(w.addr, c.GetAddressFromPublicKey(w.key.pub));
    out.push_back(std::move(w));
  }
  return out;
}

inline std::string GenesisJson(const std::vector<Wallet>& wallets) {
  std::string pre;
  for (const auto& w : wallets) {
    if (!pre.empty()) pre += ",";
    pre +=
        R"({"address":")" + w.addr + R"(","quota":")" + std::to_string(kPredistribution) + R"("})";
  }
  return R"({"version":"1","crypto":"default","maxblocksize":"128","award":"1000",)"
         R"("irreversibleslidewindow":")" +
         std::to_string(kSlideWindow) +
         R"(","award_decay":{"height_gap":0,"ratio":1},"predistribution":[)" + pre +
         R"(],"genesis_consensus":{"name":"single","config":{}}})";
}

// Signs as the initiator and sets the id.
inline Status Sign(crypto::base::CryptoClient& c, const Wallet& w, qldgpb::Transaction* tx) {
  tx->clear_initiator_signs();
  QC_ASSIGN_OR_RETURN(std::string digest, txhash::MakeTxDigestHash(*tx));
  auto* s = tx->add_initiator_signs();
  s->set_publickey(w.pub_json);
  QC_ASSIGN_OR_RETURN(std::string sig, c.SignECDSA(w.key, digest));
  s->set_sign(std::move(sig));
  QC_ASSIGN_OR_RETURN(std::string id, txhash::MakeTransactionID(*tx));
  tx->set_txid(std::move(id));
  return Status::OK();
}

// The ledger and the state of the chain under `dir`/chains. Closing the state waits for its
// recovery tasks; the ledger is closed after it.
class PlayChain {
 public:
  ~PlayChain() {
    if (state_) state_->Close();
    state_.reset();
    adapter_.reset();
    if (ledger_) ledger_->Close();
  }

  // Opens the chain, creating it first when `create` is set and it does not exist. With
  // `walk`, a state whose tip differs from the ledger's is walked to it, as the chain engine
  // does when it starts.
  static Result<std::unique_ptr<PlayChain>> Open(const std::string& dir, bool create, bool walk) {
    storage::leveldb::RegisterEngine();
    std::unique_ptr<PlayChain> c(new PlayChain(dir));
    QC_ASSIGN_OR_RETURN(c->crypt_, crypto::client::CreateCryptoClient("default"));
    QC_ASSIGN_OR_RETURN(c->wallets_, MakeWallets(*c->crypt_));
    {
      std::ofstream conf(c->conf_);
      conf << "storageType: single\nblockCacheSize: 16\n";
    }
    std::error_code ec;
    if (!std::filesystem::exists(c->chains_ + "/" + kChainName, ec)) {
      if (!create) return Status::Error("no chain under " + dir);
      QC_RETURN_IF_ERROR(c->CreateChain());
    }
    QC_ASSIGN_OR_RETURN(
        ledger::LedgerCtx ctx,
        ledger::NewLedgerCtx(c->chains_, c->conf_, kChainName, ledger::ClientCryptoFactory()));
    QC_ASSIGN_OR_RETURN(c->ledger_, ledger::Ledger::OpenLedger(std::move(ctx)));
    c->adapter_ = std::make_unique<LedgerAdapter>(c->ledger_.get());
    QC_ASSIGN_OR_RETURN(c->state_, OpenState(c->chains_, c->adapter_.get(), c->crypt_));
    if (walk) {
      const std::string tip = c->ledger_->GetMeta()->tip_blockid();
      if (c->state_->GetLatestBlockid() != tip) {
        c->walked_ = true;
        QC_RETURN_IF_ERROR(c->state_->Walk(tip, false).Wrap("walk to the ledger tip"));
      }
    }
    return c;
  }

  // Checks what must hold at any block boundary:
  //  - the stored tip "Mpointer" is the state's tip and names a block of the ledger, the
  //    ledger's tip itself when `same_tip`; a state left behind by a kill may be on the
  //    ledger tip's parent or, after a fork took the trunk, anywhere between the old tip and
  //    the new one;
  //  - the irreversible height trails the tip by the slide window;
  //  - the stored unspent outputs add up to "Mqtotal" less the fee outputs of the pooled
  //    transactions ("N"), which become outputs only when their block is played;
  //  - each wallet's balance is the sum of its stored outputs;
  //  - each "N" entry is in the pool, and once the tips agree none is on the trunk.
  // Recovery tasks must have ended.
  Status CheckInvariants(bool same_tip) {
    storage::kvdb::Database* db = state_->GetLDB();
    const std::string tip = state_->GetLatestBlockid();
    auto stored_tip = db->Get("Mpointer");
    if (!stored_tip.ok()) return Status::Error("no stored tip: " + stored_tip.status().ToString());
    if (*stored_tip != tip) {
      return Status::Error("stored tip " + def::Hex(*stored_tip) + " is not the state's " +
                           def::Hex(tip));
    }
    auto header = ledger_->QueryBlockHeader(tip);
    if (!header.ok()) {
      return Status::Error("state tip " + def::Hex(tip) +
                           " is not a ledger block: " + header.status().ToString());
    }
    const std::string ledger_tip = ledger_->GetMeta()->tip_blockid();
    if (same_tip && tip != ledger_tip) {
      return Status::Error("state tip " + def::Hex(tip) + " at height " +
                           std::to_string((*header)->height()) + ", ledger tip " +
                           def::Hex(ledger_tip));
    }
    const int64_t height = (*header)->height();
    const int64_t irreversible = state_->meta()->GetIrreversibleBlockHeight();
    // A walk's undo leaves it one above the usual place for as long as the walk lasts.
    if (height > kSlideWindow &&
        (irreversible < height - kSlideWindow || irreversible > height - kSlideWindow + 1)) {
      return Status::Error("irreversible height " + std::to_string(irreversible) + " at tip " +
                           std::to_string(height));
    }

    bigint::BigInt sum;
    std::map<std::string, bigint::BigInt> by_addr;
    {
      auto it = db->NewIteratorWithPrefix("U");
      while (it->Next()) {
        std::string key(it->Key());
        UtxoItem item;
        if (Status st = item.Loads(it->Value()); !st.ok()) {
          return Status::Error("bad output " + key + ": " + st.ToString());
        }
        sum += item.amount;
        by_addr[key.substr(1, key.find('_') - 1)] += item.amount;
      }
      QC_RETURN_IF_ERROR(it->Error());
    }
    bigint::BigInt total;
    if (auto t = db->Get("Mqtotal"); t.ok()) total = bigint::BigInt::FromBytes(*t);
    if (!(state_->GetTotal() == total)) {
      return Status::Error("total in memory " + state_->GetTotal().ToDecimal() + ", stored " +
                           total.ToDecimal());
    }
    bigint::BigInt pooled_fees;
    {
      auto it = db->NewIteratorWithPrefix("N");
      while (it->Next()) {
        const std::string txid(it->Key().substr(1));
        qldgpb::Transaction tx;
        if (!tx.ParseFromString(std::string(it->Value()))) {
          return Status::Error("bad unconfirmed entry " + def::Hex(txid));
        }
        for (const auto& o : tx.tx_outputs()) {
          if (o.to_addr() == "$") pooled_fees += bigint::BigInt::FromBytes(o.amount());
        }
        if (!state_->HasTx(txid))
          return Status::Error("unconfirmed " + def::Hex(txid) + " not pooled");
        if (tip == ledger_tip && ledger_->IsTxInTrunk(txid)) {
          return Status::Error("unconfirmed " + def::Hex(txid) + " is on the trunk");
        }
      }
      QC_RETURN_IF_ERROR(it->Error());
    }
    if (!(sum + pooled_fees == total)) {
      return Status::Error("outputs " + sum.ToDecimal() + " + pooled fees " +
                           pooled_fees.ToDecimal() + " != total " + total.ToDecimal());
    }
    for (const auto& w : wallets_) {
      QC_ASSIGN_OR_RETURN(bigint::BigInt bal, state_->GetBalance(w.addr));
      if (!(bal == by_addr[w.addr])) {
        return Status::Error("balance of " + w.addr + " is " + bal.ToDecimal() + ", stored " +
                             by_addr[w.addr].ToDecimal());
      }
    }
    return Status::OK();
  }

  ledger::Ledger& ledger() { return *ledger_; }
  State& state() { return *state_; }
  crypto::base::CryptoClient& crypt() { return *crypt_; }
  const std::vector<Wallet>& wallets() const { return wallets_; }
  bool walked() const { return walked_; }

 private:
  explicit PlayChain(const std::string& dir)
      : chains_(dir + "/chains"), staging_(dir + "/staging"), conf_(dir + "/ledger.yaml") {}

  static Result<std::unique_ptr<State>> OpenState(
      const std::string& chains, LedgerReader* ledger,
      std::shared_ptr<crypto::base::CryptoClient> crypt) {
    StateConfig sc;
    sc.bc_name = kChainName;
    sc.db_path = StateDBPath(chains, kChainName);
    sc.ledger = ledger;
    sc.crypt = std::move(crypt);
    return State::NewState(std::move(sc));
  }

  // Chain creation is not what is under test: the chain is made aside and moved into place,
  // so a kill during creation leaves only the staging folder, made again on the next run.
  Status CreateChain() {
    std::error_code ec;
    std::filesystem::remove_all(staging_, ec);
    std::filesystem::create_directories(staging_ + "/" + kChainName, ec);
    if (ec) return Status::Error("mkdir " + staging_ + ": " + ec.message());
    const std::string genesis = GenesisJson(wallets_);
    {
      QC_ASSIGN_OR_RETURN(
          ledger::LedgerCtx ctx,
          ledger::NewLedgerCtx(staging_, conf_, kChainName, ledger::ClientCryptoFactory()));
      QC_ASSIGN_OR_RETURN(auto l, ledger::Ledger::CreateLedger(std::move(ctx), genesis));
      QC_ASSIGN_OR_RETURN(qldgpb::Transaction root_tx, txgen::GenerateRootTx(genesis));
      QC_ASSIGN_OR_RETURN(qldgpb::InternalBlock root, l->FormatRootBlock({root_tx}));
      ledger::ConfirmStatus cs = l->ConfirmBlock(&root, true);
      if (!cs.succ) return Status::Error("confirm root: " + cs.error.ToString());
      LedgerAdapter adapter(l.get());
      QC_ASSIGN_OR_RETURN(auto s, OpenState(staging_, &adapter, crypt_));
      QC_RETURN_IF_ERROR(s->Play(root.blockid()).Wrap("play root"));
      s->Close();
      s.reset();
      l->Close();
    }
    std::filesystem::create_directories(chains_, ec);
    std::filesystem::rename(staging_ + "/" + kChainName, chains_ + "/" + kChainName, ec);
    if (ec) return Status::Error("move chain into place: " + ec.message());
    return Status::OK();
  }

  std::string chains_, staging_, conf_;
  std::shared_ptr<crypto::base::CryptoClient> crypt_;
  std::vector<Wallet> wallets_;
  std::unique_ptr<ledger::Ledger> ledger_;
  std::unique_ptr<LedgerAdapter> adapter_;
  std::unique_ptr<State> state_;
  bool walked_ = false;
};

}  // namespace qchain::state::crash
