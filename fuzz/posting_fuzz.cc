// Posting driven by structured transactions that one key signs: any initiator, inputs, outputs,
// auth_require paths, contract calls and writes the fuzzer picks, every signature made with the
// one key it holds. Whatever it builds and posts, nothing that key does not own may be spent or
// written: the victim's output, the vault account's output (its ACL names the victim) and the
// vault's ACL record stay as they are. A contract call's replay writes what it declares, so a
// write that passes the permission checks is applied.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/state/engine/acl_testing.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "fuzz/fuzz_common.h"

using namespace qchain;
using state::testing::Coin;
using state::testing::MapAcl;
using state::testing::StateHarness;
using state::testing::Wallet;

namespace {

constexpr char kVault[] = "QV1111111111111111@qovar";
constexpr char kOther[] = "QV2222222222222222@qovar";

// Replays every call by writing exactly what the transaction declares.
class EchoRunner : public state::ContractRunner {
 public:
  // Borrowed from the entry point, which sets it just before VerifyTx and clears it after DoTx.
  // While it is null, Declared returns no writes.
  const qldgpb::Transaction* tx = nullptr;
  // Holds its own copy of the writes, so it no longer depends on tx once built. WriteSet and RWSet
  // report the same list, and Flush stores nothing.
  class Sandbox : public state::StateSandbox {
   public:
    explicit Sandbox(std::vector<ledger::PureData> w) : w_(std::move(w)) {}
    Status Flush() override { return Status::OK(); }
    std::vector<ledger::PureData> WriteSet() const override { return w_; }
    state::SandboxRWSet RWSet() const override { return {{}, w_}; }

   private:
    std::vector<ledger::PureData> w_;
  };
  class Context : public state::ReplayContext {
   public:
    Result<state::ReplayResponse> Invoke(
        std::string_view, const google::protobuf::Map<std::string, std::string>&) override {
      // Every call succeeds whatever its method and arguments, so a contract's own failure never
      // hides what the permission checks decide.
      return state::ReplayResponse{200, "ok"};
    }
    Status Release() override { return Status::OK(); }
  };
  std::vector<ledger::PureData> Declared() const {
    std::vector<ledger::PureData> w;
    if (tx == nullptr) return w;
    for (const auto& o : tx->tx_outputs_ext()) w.push_back({o.bucket(), o.key(), o.value()});
    return w;
  }
  // The arguments are ignored: all three factories build the sandbox from the transaction that is
  // current at the time of the call.
  Result<std::unique_ptr<state::ReplaySandbox>> NewReplaySandbox(
      std::vector<ledger::VersionedData>, std::vector<protos::TxInput>) override {
    return std::unique_ptr<state::ReplaySandbox>(std::make_unique<Sandbox>(Declared()));
  }
  Result<std::unique_ptr<state::ReplaySandbox>> NewQuerySandbox(ledger::QMReader*) override {
    return std::unique_ptr<state::ReplaySandbox>(std::make_unique<Sandbox>(Declared()));
  }
  Result<std::unique_ptr<state::StateSandbox>> NewStateSandbox(ledger::QMReader*,
                                                               state::UtxoReader*) override {
    return std::unique_ptr<state::StateSandbox>(std::make_unique<Sandbox>(Declared()));
  }
  Result<std::unique_ptr<state::ReplayContext>> NewContext(state::ReplaySandbox*,
                                                           const state::ReplayCall&) override {
    return std::unique_ptr<state::ReplayContext>(std::make_unique<Context>());
  }
};

// The single weight of 1 meets the accept value of 1, so name alone suffices; no other name has a
// weight to add.
protos::Acl OnlyBy(const std::string& name) {
  protos::Acl a;
  a.mutable_pm()->set_rule(protos::SIGN_THRESHOLD);
  a.mutable_pm()->set_acceptvalue(1);
  (*a.mutable_aksweight())[name] = 1;
  return a;
}

struct World {
  std::unique_ptr<StateHarness> h;
  MapAcl acl;
  std::shared_ptr<EchoRunner> runner = std::make_shared<EchoRunner>();
  Wallet owner, victim;
  std::vector<Coin> owner_coins;
  Coin victim_coin, vault_coin;
  std::string vault_acl;  // the stored record before any post
  int posts = 0;

  void Reset() {
    h = std::make_unique<StateHarness>();
    if (!h->status().ok()) std::abort();
    owner = h->NewWallet("owner");
    victim = h->NewWallet("victim");
    acl.accounts[kVault] = OnlyBy(victim.addr);
    acl.accounts[kOther] = OnlyBy(owner.addr);  // the key's own account
    // The method's ACL names the vault account, whose own ACL names the victim, so the chain of
    // permission ends at a key that signs nothing here.
    acl.methods["vault.drain"] = OnlyBy(kVault);
    h->state().SetAclMG(&acl);
    h->state().SetContractMG(runner);
    auto coins = h->Fund({{owner.addr, 100},
                          {owner.addr, 50},
                          {victim.addr, 70},
                          {kVault, 90},
                          {kOther, 40},
                          {owner.addr, 7}});
    // The coins the key may spend: three of its own and, at position 2, the 40 held by kOther. The
    // entry point relies on that position when it works out the true owner of an input.
    owner_coins = {coins[0], coins[1], coins[4], coins[5]};
    victim_coin = coins[2];
    vault_coin = coins[3];
    vault_acl = Stored("QVAccount", kVault);
    posts = 0;
  }
  // A failed read, a missing record and an empty value all give "". Even if vault_acl is "", a
  // non-empty record written later shows as a change.
  std::string Stored(const std::string& bucket, const std::string& key) {
    auto v = h->state().qmodel()->Get(bucket, key);
    if (!v.ok() || !v->pure_data) return "";
    return v->pure_data->value;
  }
  std::string KeyOf(const Coin& c, const std::string& owner_name) {
    return state::MakeUtxoKeyText(owner_name, c.txid, c.index);
  }
};

std::string PickName(FuzzedDataProvider& in, const World& w) {
  const std::string names[] = {w.owner.addr, w.victim.addr, kVault, kOther, "", "$"};
  return names[in.ConsumeIntegralInRange<size_t>(0, std::size(names) - 1)];
}

// Half the time raw bytes, up to nine, one more than fits in 64 bits; otherwise a number up to
// 300, more than the 197 that all owner_coins hold together.
std::string Amount(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 9));
  return bigint::BigInt(in.ConsumeIntegralInRange<int64_t>(0, 300)).ToBytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = fuzz::TheWorld<World>();
  // The harness is shared, so a coin spent by one input stays spent for the next, and an outcome
  // can depend on the inputs before it until the rebuild.
  if (++w.posts > 300) w.Reset();  // keeps the pool and the database small
  FuzzedDataProvider in(data, size);

  auto tx = std::make_shared<qldgpb::Transaction>();
  tx->set_version(1);
  // The post count varies the nonce, so the same input run again on this harness builds a
  // different transaction.
  tx->set_nonce("n" + std::to_string(w.posts) + in.ConsumeBytesAsString(4));
  tx->set_timestamp(1700000000000000000LL);
  tx->set_initiator(in.ConsumeBool() ? w.owner.addr : PickName(in, w));
  const int inputs = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < inputs; ++i) {
    const int pick = in.ConsumeIntegralInRange(0, 5);
    // 0 to 3 index owner_coins, 4 is the victim's coin and 5 the vault's.
    Coin c = pick < 4 ? w.owner_coins[static_cast<size_t>(pick)]
                      : (pick == 4 ? w.victim_coin : w.vault_coin);
    const std::string from = pick == 2   ? kOther
                             : pick < 4  ? w.owner.addr
                             : pick == 4 ? w.victim.addr
                                         : std::string(kVault);
    auto* ti = tx->add_tx_inputs();
    ti->set_ref_txid(c.txid);
    ti->set_ref_offset(c.index);
    ti->set_from_addr(in.ConsumeBool() ? from : PickName(in, w));
    ti->set_amount(in.ConsumeBool() ? bigint::BigInt(c.amount).ToBytes() : Amount(in));
  }
  const int outputs = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < outputs; ++i) {
    auto* o = tx->add_tx_outputs();
    o->set_to_addr(PickName(in, w));
    o->set_amount(Amount(in));
  }
  const int auths = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < auths; ++i) {
    // Joins one to three names, such as kVault, "/" and the owner's address, so a path may claim
    // an account through a key that its ACL does not list.
    std::string path = PickName(in, w);
    const int more = in.ConsumeIntegralInRange(0, 2);
    for (int k = 0; k < more; ++k) path += "/" + PickName(in, w);
    tx->add_auth_require(path);
  }
  const int calls = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < calls; ++i) {
    auto* r = tx->add_contract_requests();
    r->set_module_name("test");
    // vault.drain is the only method given an ACL; vault.open and the other names have no entry in
    // acl.methods.
    r->set_contract_name(in.ConsumeBool() ? "vault" : PickName(in, w));
    r->set_method_name(in.ConsumeBool() ? "drain" : "open");
    if (in.ConsumeBool()) r->set_amount(std::to_string(in.ConsumeIntegral<int16_t>()));
  }
  const int writes = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < writes; ++i) {
    const char* buckets[] = {"QVAccount", "QVContract", "QVContract2Account", "data"};
    auto* o = tx->add_tx_outputs_ext();
    o->set_bucket(buckets[in.ConsumeIntegralInRange<size_t>(0, 3)]);
    std::string key = PickName(in, w);
    // The literal is split because a hex escape takes every hex digit that follows: "\x01drain"
    // would read the d as part of it and give byte 0x1d followed by "rain".
    if (in.ConsumeBool()) key += std::string("\x01") + "drain";
    o->set_key(key);
    o->set_value(in.ConsumeBytesAsString(8));
  }
  // Every signature comes from the one key.
  auto digest = txhash::MakeTxDigestHash(*tx);
  if (!digest.ok()) return 0;
  // Signs the digest taken above, so the signed fields must not change after it. The owner's
  // public key is presented each time, even for a path that ends in the victim's address.
  auto sign = [&](protos::SignatureInfo* s) {
    s->set_publickey(w.owner.pub_json);
    s->set_sign(*w.h->crypt()->SignECDSA(w.owner.key, *digest));
  };
  sign(tx->add_initiator_signs());
  for (int i = 0; i < tx->auth_require_size(); ++i) sign(tx->add_auth_require_signs());
  auto id = txhash::MakeTransactionID(*tx);
  if (!id.ok()) return 0;
  tx->set_txid(*id);

  // Has to come before VerifyTx, or the replay would find no declared writes.
  w.runner->tx = tx.get();
  auto [ok, err] = w.h->state().VerifyTx(*tx);
  if (ok) (void)w.h->state().DoTx(tx);
  // The transaction may be freed on return, so the runner must not keep the raw pointer into the
  // next input.
  w.runner->tx = nullptr;

  // These checks run after refused transactions too, and on state that builds up over many inputs.
  if (!w.h->HasStored(w.KeyOf(w.victim_coin, w.victim.addr))) std::abort();  // victim's coin
  if (!w.h->HasStored(w.KeyOf(w.vault_coin, kVault))) std::abort();          // vault's coin
  if (w.Stored("QVAccount", kVault) != w.vault_acl) std::abort();            // vault's ACL
  return 0;
}
