// A state over a fresh database, a fake ledger and real keys of the genesis's crypto kind, for
// tests and benchmarks.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/state/context/fake_ledger.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "lib/crypto/client/registry.h"
#include "lib/testing/testing.h"

namespace qchain::state::testing {

// Every ACL is open: no account and no contract method has a record.
class OpenAcl : public acl::AclManager {
 public:
  Result<std::optional<protos::Acl>> GetAccountACL(std::string_view) override {
    return std::optional<protos::Acl>();
  }
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view) override {
    return std::vector<std::string>();
  }
  Result<std::optional<protos::Acl>> GetContractMethodACL(std::string_view,
                                                          std::string_view) override {
    return std::optional<protos::Acl>();
  }
};

// One signer: its key, the JSON of its public and private keys, and its address.
struct Wallet {
  crypto::base::PrivateKey key;
  std::string pub_json;
  std::string priv_json;
  std::string addr;
};

// The wallet of `crypt`'s kind whose key grows from `seed`.
inline Wallet NewWallet(crypto::base::CryptoClient& crypt, const std::string& seed) {
  Wallet w;
  w.key = *crypt.GenerateKeyBySeed(seed + std::string(32, 's'));
  w.pub_json = *crypt.GetEcdsaPublicKeyJsonFormatStr(w.key);
  w.priv_json = *crypt.GetEcdsaPrivateKeyJsonFormatStr(w.key);
  w.addr = *crypt.GetAddressFromPublicKey(w.key.pub);
  return w;
}

// Signs `tx` as its one initiator `w` and sets its id.
inline void SignAsInitiator(crypto::base::CryptoClient& crypt, const Wallet& w,
                            qldgpb::Transaction* tx) {
  tx->clear_initiator_signs();
  auto digest = *txhash::MakeTxDigestHash(*tx);
  auto* s = tx->add_initiator_signs();
  s->set_publickey(w.pub_json);
  s->set_sign(*crypt.SignECDSA(w.key, digest));
  tx->set_txid(*txhash::MakeTransactionID(*tx));
}

// Appends an input spending output `offset` of `txid`, held by `from` with `amount`.
inline protos::TxInput* AddInput(qldgpb::Transaction* tx, const std::string& txid,
                                 int32_t offset, const std::string& from,
                                 const bigint::BigInt& amount) {
  auto* in = tx->add_tx_inputs();
  in->set_ref_txid(txid);
  in->set_ref_offset(offset);
  in->set_from_addr(from);
  in->set_amount(amount.ToBytes());
  return in;
}

// Appends an output paying `amount` to `to`.
inline protos::TxOutput* AddOutput(qldgpb::Transaction* tx, const std::string& to,
                                   const bigint::BigInt& amount) {
  auto* o = tx->add_tx_outputs();
  o->set_to_addr(to);
  o->set_amount(amount.ToBytes());
  return o;
}

struct Coin {
  std::string txid;
  int32_t index = 0;
  int64_t amount = 0;
};

class StateHarness {
 public:
  // `genesis` configures the chain parameters; `wrap_db` may wrap the opened database.
  explicit StateHarness(const std::string& genesis = R"({"maxblocksize":"1"})",
                        std::function<std::unique_ptr<storage::kvdb::Database>(
                            std::unique_ptr<storage::kvdb::Database>)>
                            wrap_db = nullptr) {
    storage::leveldb::RegisterEngine();
    auto g = *ledger::GenesisBlock::New(genesis);
    // The genesis names the crypto kind, as on a node.
    crypt_ = *crypto::client::CreateCryptoClient(g->GetConfig().GetCryptoType());
    ledger_.SetGenesis(std::move(g));
    wrap_db_ = std::move(wrap_db);
    status_ = Open();
  }
  ~StateHarness() { state_.reset(); }

  Status Open() {
    state_.reset();
    StateConfig c;
    c.bc_name = "qovar";
    c.db_path = StateDBPath(dir_, "qovar");
    c.ledger = &ledger_;
    c.crypt = crypt_;
    c.wrap_db = wrap_db_;
    auto s = State::NewState(std::move(c));
    if (!s.ok()) return s.status();
    state_ = std::move(s).value();
    return Status::OK();
  }

  Wallet NewWallet(const std::string& seed) { return testing::NewWallet(*crypt_, seed); }

  // Confirms a block whose one coinbase transaction pays the amounts, and stores the outputs
  // as the play of that block would. The coins are returned in order.
  std::vector<Coin> Fund(const std::vector<std::pair<std::string, int64_t>>& outs) {
    qldgpb::Transaction cb = Paying("fund" + std::to_string(++funds_), outs);
    auto batch = state_->NewBatch();
    std::vector<Coin> coins;
    for (int i = 0; i < cb.tx_outputs_size(); ++i) {
      const auto& o = cb.tx_outputs(i);
      UtxoItem item{bigint::BigInt::FromBytes(o.amount()), 0};
      std::string key = MakeUtxoKeyText(o.to_addr(), cb.txid(), i);
      (void)batch->Put(key, item.Dumps());
      coins.push_back({cb.txid(), i, outs[i].second});
    }
    if (!batch->Write().ok()) coins.clear();
    for (int i = 0; i < cb.tx_outputs_size(); ++i) {
      const auto& o = cb.tx_outputs(i);
      state_->utxo()->AddBalance(o.to_addr(), bigint::BigInt::FromBytes(o.amount()));
    }
    qldgpb::InternalBlock blk;
    blk.set_blockid("block" + std::to_string(funds_));
    blk.set_height(funds_);
    *blk.add_transactions() = cb;
    ledger_.AddBlock(std::move(blk));
    return coins;
  }

  // A coinbase transaction paying the amounts.
  qldgpb::Transaction Coinbase(const std::vector<std::pair<std::string, int64_t>>& outs) {
    return Paying("cb" + std::to_string(++nonces_), outs);
  }

  // Adds to the ledger a block holding `txs` on top of `parent` (empty: the root block) and
  // returns its id. Its id is made from the parent and a counter; nothing is verified.
  std::string AddBlock(const std::string& parent, const std::vector<qldgpb::Transaction>& txs,
                       const std::string& proposer = "proposer") {
    qldgpb::InternalBlock blk;
    int64_t height = 0;
    if (!parent.empty()) height = (*ledger_.QueryBlock(parent))->height() + 1;
    blk.set_blockid("blk" + std::to_string(++blocks_) + "@" + std::to_string(height));
    blk.set_pre_hash(parent);
    blk.set_height(height);
    blk.set_proposer(proposer);
    for (const auto& tx : txs) *blk.add_transactions() = tx;
    blk.set_tx_count(blk.transactions_size());
    std::string id = blk.blockid();
    ledger_.AddBlock(std::move(blk));
    return id;
  }

  // Every stored key of the UTXO, version and meta families with its value.
  std::map<std::string, std::string> Dump() {
    std::map<std::string, std::string> out;
    for (const char* prefix : {"U", "Z", "M"}) {
      auto it = state_->GetLDB()->NewIteratorWithPrefix(prefix);
      while (it->Next()) out[std::string(it->Key())] = std::string(it->Value());
      it->Release();
    }
    return out;
  }

  // A signed transfer from `from` spending `coins` into `outs` (address, amount).
  std::shared_ptr<qldgpb::Transaction> Transfer(
      const Wallet& from, const std::vector<Coin>& coins,
      const std::vector<std::pair<std::string, int64_t>>& outs, const std::string& nonce = "") {
    auto tx = std::make_shared<qldgpb::Transaction>();
    tx->set_version(1);
    tx->set_nonce(nonce.empty() ? "n" + std::to_string(++nonces_) : nonce);
    tx->set_timestamp(1700000000000000000LL);
    tx->set_initiator(from.addr);
    for (const auto& c : coins) AddInput(tx.get(), c.txid, c.index, from.addr, c.amount);
    for (const auto& [addr, amount] : outs) AddOutput(tx.get(), addr, amount);
    Sign(from, tx.get());
    return tx;
  }

  // Signs as the initiator and sets the id.
  void Sign(const Wallet& w, qldgpb::Transaction* tx) { SignAsInitiator(*crypt_, w, tx); }

  // Balance from the stored outputs alone.
  bigint::BigInt StoredBalance(const std::string& addr) {
    return SumStored(AddressPrefix(addr));
  }
  // Sum of every stored unspent output.
  bigint::BigInt StoredSum() { return SumStored("U"); }
  // The fee outputs ("$") of the pooled transactions: they wait for their block, so the
  // stored outputs add up to the issued total minus these.
  bigint::BigInt PooledFees() {
    bigint::BigInt fees;
    for (const auto& tx : state_->GetUnconfirmedTx(false, 0)) {
      for (const auto& out : tx->tx_outputs()) {
        if (out.to_addr() == "$") fees += bigint::BigInt::FromBytes(out.amount());
      }
    }
    return fees;
  }
  // Ids in the unconfirmed table and in the pool.
  std::set<std::string> UnconfirmedTable() {
    std::set<std::string> ids;
    auto it = state_->GetLDB()->NewIteratorWithPrefix("N");
    while (it->Next()) ids.insert(std::string(it->Key().substr(1)));
    it->Release();
    return ids;
  }
  std::set<std::string> PooledIds() {
    std::set<std::string> ids;
    for (const auto& tx : state_->GetUnconfirmedTx(false, 0)) ids.insert(tx->txid());
    return ids;
  }
  bool HasStored(const std::string& key) {
    auto r = state_->GetLDB()->Get(key);
    return r.ok();
  }

  State& state() { return *state_; }
  FakeLedger& ledger() { return ledger_; }
  const std::shared_ptr<crypto::base::CryptoClient>& crypt() { return crypt_; }
  const std::string& dir() const { return dir_; }
  Status status() const { return status_; }

 private:
  // A coinbase transaction with `nonce` paying the amounts, its id set.
  static qldgpb::Transaction Paying(const std::string& nonce,
                                    const std::vector<std::pair<std::string, int64_t>>& outs) {
    qldgpb::Transaction cb;
    cb.set_coinbase(true);
    cb.set_version(1);
    cb.set_nonce(nonce);
    for (const auto& [addr, amount] : outs) AddOutput(&cb, addr, amount);
    cb.set_txid(*txhash::MakeTransactionID(cb));
    return cb;
  }
  // Sum of the stored outputs under `prefix`; -1 when one does not decode.
  bigint::BigInt SumStored(const std::string& prefix) {
    bigint::BigInt sum;
    auto it = state_->GetLDB()->NewIteratorWithPrefix(prefix);
    while (it->Next()) {
      UtxoItem item;
      if (!item.Loads(it->Value()).ok()) return bigint::BigInt(-1);
      sum += item.amount;
    }
    it->Release();
    return sum;
  }

  qchain::testing::TempDir tmp_{"qchain-stateeng"};
  std::string dir_ = tmp_.path();
  FakeLedger ledger_;
  std::shared_ptr<crypto::base::CryptoClient> crypt_;
  std::function<std::unique_ptr<storage::kvdb::Database>(std::unique_ptr<storage::kvdb::Database>)>
      wrap_db_;
  std::unique_ptr<State> state_;
  Status status_;
  int funds_ = 0;
  int blocks_ = 0;
  std::atomic<int> nonces_{0};
};

}  // namespace qchain::state::testing
