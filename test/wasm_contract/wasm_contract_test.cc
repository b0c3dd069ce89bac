// C contracts end to end on a chain with its real ledger and state: deployed by a transaction
// calling "$contract", called by transactions whose read and write sets come from pre-execution,
// verified by the state's replay through the same contract manager, and stored.
#include <gtest/gtest.h>

#include "bcs/contract/qvm/testing.h"
#include "bcs/ledger/qledger/state/qmodel/rwset.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/runner/runner.h"
#include "kernel/permission/acl/context/context.h"
#include "kernel/permission/acl/manager.h"
#include "test/state_engine/chain_fixture.h"

namespace qchain::state::chaintest {
namespace {

using contract::Limits;

// The state's replay seam over the contract manager, recording what each replayed call used
// (failed calls included).
class RecordingRunner : public contract::ManagerRunner {
 public:
  using contract::ManagerRunner::ManagerRunner;

  // Gets one entry per Invoke made on a replay context, in call order. A call one contract makes
  // to another adds no entry of its own, which is why CrossContractCall expects a single one.
  std::vector<Limits> replayed;

 protected:
  // Each wrapped context keeps a bare pointer to `replayed`, so the runner has to outlive the
  // contexts it hands out.
  std::unique_ptr<ReplayContext> WrapContext(std::unique_ptr<contract::Context> c) override {
    return std::make_unique<Recording>(std::move(c), &replayed);
  }

 private:
  class Recording : public Context {
   public:
    Recording(std::unique_ptr<contract::Context> c, std::vector<Limits>* used)
        : Context(std::move(c)), used_(used) {}
    Result<ReplayResponse> Invoke(
        std::string_view method,
        const google::protobuf::Map<std::string, std::string>& args) override {
      contract::Args a(args.begin(), args.end());
      auto r = call().Invoke(method, a);
      // The use is read before the status is checked; after the early return below, a failed call
      // would go unrecorded.
      used_->push_back(call().ResourceUsed());
      QC_RETURN_IF_ERROR(r.status());
      return ReplayResponse{r->status, r->message};
    }

   private:
    std::vector<Limits>* used_;
  };
};

// Supplies the ACL context with what it would otherwise ask of a ledger: opening an account costs
// no extra gas, and asking for a snapshot reader is an error.
class NoLedgerRely : public acl::LedgerRely {
 public:
  Result<int64_t> GetNewAccountGas() override { return int64_t{0}; }
  Result<std::shared_ptr<acl::SnapshotReader>> GetTipQMSnapshotReader() override {
    return Status::Error("no snapshots here");
  }
};

// One call as pre-execution ran it.
struct Call {
  // Kept as it was pre-executed, without resource limits; Tx copies it and fills the limits in
  // from `used`.
  protos::InvokeRequest req;
  Limits used;
  contract::Response resp;
};

// The account that owns the deployed contracts. MakeAccount passes just the sixteen digits, so the
// two literals have to change together.
constexpr char kAccount[] = "QV1234567890123456@c1";

class WasmChainTest : public ::testing::Test {
 protected:
  // The order matters: alice's address goes into the genesis text, the chain must be open before
  // OpenManager can take a reader of its state, and the tip is read last as the parent of the
  // first block that Commit adds.
  void SetUp() override {
    alice_ = d_.NewWallet("alice");
    // The block award is zero, so the predistributed quota is the money the tests work with. All
    // of it starts as alice's, and she pays every fee from it.
    const std::string genesis =
        R"({"version":"1","crypto":"default","maxblocksize":"128","award":"0",)"
        R"("award_decay":{"height_gap":0,"ratio":1},)"
        R"("gas_price":{"cpu_rate":1,"mem_rate":1000000,"disk_rate":1,"qfee_rate":1},)"
        R"("predistribution":[{"address":")" +
        alice_.addr +
        R"(","quota":"100000000"}],"genesis_consensus":{"name":"single","config":{}}})";
    ASSERT_TRUE(d_.Create(genesis).ok());
    ASSERT_TRUE(d_.OpenChain().ok());
    cfg_ = qvm::testing::InterpConfig();
    OpenManager();
    tip_ = d_.ledger()->GetMeta()->tip_blockid();
  }

  // Builds the contract manager over the chain's state, then the ACL manager on top of it, and
  // finally gives the state a runner over that same manager. Pre-execution and replay therefore
  // run the same contract code under the same configuration, which is what makes their resource
  // use comparable.
  void OpenManager() {
    auto m = contract::testing::NewManager(dir_.path(), kChain, &core_,
                                           d_.state().CreateQMReader(), &cfg_);
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    mgr_ = std::move(*m);
    auto actx = acl::NewAclCtx(kChain, std::make_shared<NoLedgerRely>(), mgr_.get());
    ASSERT_TRUE(actx.ok()) << actx.status().ToString();
    auto am = acl::NewACLManager(*actx);
    ASSERT_TRUE(am.ok()) << am.status().ToString();
    acl_mgr_ = *am;
    runner_ = std::make_shared<RecordingRunner>(mgr_.get());
    d_.state().SetContractMG(runner_);
  }

  static protos::InvokeRequest Req(const std::string& module, const std::string& contract,
                                   const std::string& method, const contract::Args& args) {
    protos::InvokeRequest r;
    r.set_module_name(module);
    r.set_contract_name(contract);
    r.set_method_name(method);
    for (const auto& [k, v] : args) (*r.mutable_args())[k] = v;
    return r;
  }

  // Pre-executes the requests in one sandbox over the state, as a node does before it signs.
  Result<std::vector<Call>> PreExec(std::vector<protos::InvokeRequest> reqs, contract::RWSet* rw,
                                    contract::UTXORWSet* utxo,
                                    Limits limits = contract::kMaxLimits) {
    // A single sandbox serves all the requests, so the read and write sets taken at the end cover
    // the calls together and belong in one transaction.
    QC_ASSIGN_OR_RETURN(auto sb, mgr_->NewStateSandbox(
                                     {d_.state().CreateQMReader(), d_.state().CreateUtxoReader()}));
    std::vector<Call> calls;
    for (auto& req : reqs) {
      contract::ContextConfig c;
      c.state = sb.get();
      c.initiator = alice_.addr;
      c.module = req.module_name();
      c.contract_name = req.contract_name();
      // The limits apply to each call separately; they are not a budget shared by the whole list.
      c.resource_limits = limits;
      c.chain_name = kChain;
      QC_ASSIGN_OR_RETURN(auto ctx, mgr_->NewContext(c));
      contract::Args a(req.args().begin(), req.args().end());
      auto r = ctx->Invoke(req.method_name(), a);
      // Use is read while the context still exists, and the context is released before the status
      // check so that a failed call gives it up too.
      Limits used = ctx->ResourceUsed();
      (void)ctx->Release();
      // Only an engine failure ends the run here. A contract that answers with status 500 has
      // still run, so its response is kept and the next request follows.
      QC_RETURN_IF_ERROR(r.status());
      calls.push_back(Call{req, used, *r});
    }
    // The output sets are assigned only after every call and the flush have succeeded; on any
    // earlier return the caller's `rw` and `utxo` stay as they were.
    QC_RETURN_IF_ERROR(sb->Flush());
    *rw = sb->GetRWSet();
    *utxo = sb->GetUTXORWSet();
    return calls;
  }

  // One call pre-executed on its own; its response (status 0 when the call failed).
  contract::Response PreExecOne(protos::InvokeRequest req) {
    // The sets are dropped on return, so the call leaves no trace in the state.
    contract::RWSet rw;
    contract::UTXORWSet utxo;
    auto r = PreExec({std::move(req)}, &rw, &utxo);
    // Status 0 marks a call the engine or the sandbox failed, and so keeps it apart from a
    // contract's own error answer such as 500.
    if (!r.ok()) return contract::Response{0, r.status().message(), ""};
    return (*r)[0].resp;
  }

  // A transaction of alice carrying the calls with exactly the resources they used, paying
  // their gas as its fee.
  std::shared_ptr<qldgpb::Transaction> Tx(const std::vector<Call>& calls, const contract::RWSet& rw,
                                          const contract::UTXORWSet& utxo, int64_t cpu_cut = 0) {
    auto tx = std::make_shared<qldgpb::Transaction>();
    tx->set_version(1);
    // The counter makes nonce and timestamp differ each time, so two transactions with the same
    // calls do not end up with the same id.
    tx->set_nonce("n" + std::to_string(++nonce_));
    tx->set_timestamp(1700000000000000000LL + nonce_);
    tx->set_initiator(alice_.addr);
    int64_t gas = 0;
    const protos::GasPrice price = d_.state().meta()->GetGasPrice();
    for (const Call& c : calls) {
      protos::InvokeRequest r = c.req;
      Limits l = c.used;
      // The cut comes before both the declared limits and the gas sum, so the fee still matches
      // what is declared. A refused transaction is then refused for its limit and not for an
      // underpaid fee.
      l.cpu -= cpu_cut;
      for (const auto& pl : contract::ToPbLimits(l)) *r.add_resource_limits() = pl;
      auto g = l.TotalGas(&price);
      EXPECT_TRUE(g.ok());
      gas += g.value_or(0);
      *tx->add_contract_requests() = r;
    }
    // A transaction without calls has zero gas; it still pays 1, so the fee output is never zero.
    int64_t fee = std::max<int64_t>(gas, 1);
    auto coins = ChainDir::StoredCoins(d_.state(), alice_.addr);
    EXPECT_FALSE(coins.empty());
    // The block fees come back to alice as the proposer: spend the largest coin.
    const Coin& coin =
        *std::max_element(coins.begin(), coins.end(),
                          [](const Coin& a, const Coin& b) { return a.amount < b.amount; });
    // This is the only coin of alice's that is spent, so it alone has to cover the fee and the
    // extra payments.
    auto* in = tx->add_tx_inputs();
    in->set_ref_txid(coin.txid);
    in->set_ref_offset(coin.index);
    in->set_from_addr(alice_.addr);
    in->set_amount(coin.amount.ToBytes());
    auto* change = tx->add_tx_outputs();
    change->set_to_addr(alice_.addr);
    change->set_amount((coin.amount - bigint::BigInt(fee)).ToBytes());
    auto* f = tx->add_tx_outputs();
    f->set_to_addr("$");
    f->set_amount(bigint::BigInt(fee).ToBytes());
    for (const auto& extra : extra_outputs_) *tx->add_tx_outputs() = extra;
    // Replaces the amount set above, now that the extra payments count too. For a coin of C, a fee
    // of 1 and 1000 in extras the change is C - 1001, so inputs and outputs balance. The
    // contract's inputs and outputs added next balance among themselves: 1000 in, 300 and 700 out.
    change->set_amount((coin.amount - bigint::BigInt(fee) - extra_sum_).ToBytes());
    // What the contracts spent and paid: inputs of theirs and outputs of the transaction.
    for (const auto& i : utxo.rset) *tx->add_tx_inputs() = i;
    for (const auto& o : utxo.wset) *tx->add_tx_outputs() = o;
    // The key reads and writes go in as the extended inputs and outputs, the record against which
    // the state's replay is checked.
    for (auto& i : GetTxInputs(rw.rset)) *tx->add_tx_inputs_ext() = i;
    for (auto& o : GetTxOutputs(rw.wset)) *tx->add_tx_outputs_ext() = o;
    // The digest is taken once all inputs and outputs are in place, and the id is computed after
    // the signature is attached. A field added later would not be covered by them.
    auto digest = *txhash::MakeTxDigestHash(*tx);
    auto* s = tx->add_initiator_signs();
    s->set_publickey(alice_.pub_json);
    s->set_sign(*d_.crypt()->SignECDSA(alice_.key, digest));
    tx->set_txid(*txhash::MakeTransactionID(*tx));
    return tx;
  }

  // Verifies, posts and confirms `tx` in a block of its own, then plays the block.
  Status Commit(const std::shared_ptr<qldgpb::Transaction>& tx) {
    auto [ok, err] = d_.state().VerifyTx(*tx);
    // A refusal may come with an ok error status; returning that as it is would make the refused
    // transaction look committed.
    if (!ok) return err.ok() ? Status::Error("verify refused") : err;
    QC_RETURN_IF_ERROR(d_.state().DoTx(tx));
    // The new block becomes the parent for the next Commit, so the blocks of a test form one chain
    // in the order they are committed.
    QC_ASSIGN_OR_RETURN(tip_, d_.AddBlock(tip_, {*tx}, alice_));
    return d_.state().Play(tip_);
  }

  // Pre-executes, then commits the calls as one transaction. The replay's use is compared.
  Result<std::vector<Call>> Run(std::vector<protos::InvokeRequest> reqs) {
    contract::RWSet rw;
    contract::UTXORWSet utxo;
    QC_ASSIGN_OR_RETURN(auto calls, PreExec(std::move(reqs), &rw, &utxo));
    // Drops entries of earlier transactions, so that afterwards the list holds just this
    // transaction's replays, counted over verify, post and play together.
    runner_->replayed.clear();
    auto tx = Tx(calls, rw, utxo);
    QC_RETURN_IF_ERROR(Commit(tx));
    // Reached only after a successful commit. A failed Run leaves the previous `last_rw_` and
    // `last_tx_` in place and the extra payments still queued.
    last_rw_ = rw;
    last_tx_ = tx;
    extra_outputs_.clear();
    extra_sum_ = bigint::BigInt();
    return calls;
  }

  std::string Stored(const std::string& bucket, const std::string& key) {
    auto v = d_.state().CreateQMReader()->Get(bucket, key);
    if (!v.ok() || !v->pure_data) return "<none>";
    return v->pure_data->value;
  }

  // Needs MakeAccount to have run, since kAccount is named as the owner. It goes through Run and
  // so also replaces `last_rw_`, `last_tx_` and the recorded replays.
  Status Deploy(const std::string& name, const std::string& code,
                const std::map<std::string, std::string>& init = {}) {
    return Run({Req("qkernel", "$contract", "deployContract",
                    qvm::testing::DeployArgs(kAccount, name, code, init))})
        .status();
  }

  // Alice is the only key, and her weight of 1 meets the accept value of 1, so her signature alone
  // is enough to act for the account.
  void MakeAccount() {
    const std::string acl =
        R"({"pm":{"rule":1,"acceptValue":1},"aksWeight":{")" + alice_.addr + R"(":1}})";
    auto r = Run({Req("qkernel", "$acl", "NewAccount",
                      {{"account_name", "1234567890123456"}, {"acl", acl}})});
    ASSERT_TRUE(r.ok()) << r.status().ToString();
  }

  qchain::testing::TempDir dir_{"wasm-chain"};
  ChainDir d_;
  Wallet alice_;
  // The manager is given the addresses of `cfg_` and `core_`, so both are declared before `mgr_`
  // and are destroyed after it.
  contract::ContractConfig cfg_;
  qvm::testing::OpenCore core_;
  std::unique_ptr<contract::Manager> mgr_;
  std::shared_ptr<acl::Manager> acl_mgr_;
  std::shared_ptr<RecordingRunner> runner_;
  std::string tip_;
  contract::RWSet last_rw_;
  std::shared_ptr<qldgpb::Transaction> last_tx_;
  // Plain payments the next transaction adds beside its calls.
  std::vector<protos::TxOutput> extra_outputs_;
  // Must equal the total of `extra_outputs_`. Tx does not add them up itself, and a mismatch would
  // leave the transaction's inputs and outputs unequal.
  bigint::BigInt extra_sum_;
  int nonce_ = 0;
};

// Keeps the order of the read set, so the expected lists in the tests check order as well as
// content.
std::vector<std::string> Reads(const contract::RWSet& rw) {
  std::vector<std::string> out;
  for (const auto& v : rw.rset) out.push_back(v.pure_data->bucket + "/" + v.pure_data->key);
  return out;
}
std::vector<std::string> Writes(const contract::RWSet& rw) {
  std::vector<std::string> out;
  for (const auto& w : rw.wset) out.push_back(w.bucket + "/" + w.key + "=" + w.value);
  return out;
}

TEST_F(WasmChainTest, CounterDeployedAndCalledByTransactions) {
  MakeAccount();
  ASSERT_TRUE(
      Deploy("counter", qvm::testing::ContractCode("counter"), {{"creator", "alice"}}).ok());
  EXPECT_EQ(Stored("counter", "creator"), "alice");
  EXPECT_EQ(Stored("QVContract2Account", "counter"), kAccount);

  auto calls = Run({Req("wasm", "counter", "increase", {{"key", "k"}})});
  ASSERT_TRUE(calls.ok()) << calls.status().ToString();
  const Call& c = (*calls)[0];
  EXPECT_EQ(c.resp.status, 200);
  EXPECT_EQ(c.resp.body, "1");
  // Loading the contract is part of the call, so its descriptor appears in the read set beside the
  // counter's own key.
  EXPECT_EQ(Reads(last_rw_), (std::vector<std::string>{"contract/counter.desc", "counter/k"}));
  EXPECT_EQ(Writes(last_rw_), (std::vector<std::string>{"counter/k=1"}));
  EXPECT_GT(c.used.cpu, 0);
  // WebAssembly memory is counted in pages of 65536 bytes; 17 pages make 1114112 bytes.
  EXPECT_EQ(c.used.memory, 17 * 65536);
  EXPECT_EQ(c.used.disk, 2);  // the key "k" and the value "1" written
  ASSERT_EQ(runner_->replayed.size(), 1u);
  EXPECT_EQ(runner_->replayed[0], c.used) << "the state's replay used other resources";
  EXPECT_EQ(Stored("counter", "k"), "1");

  // The same request again: it answers 2 only if the first transaction's write reached the state
  // that pre-execution reads.
  calls = Run({Req("wasm", "counter", "increase", {{"key", "k"}})});
  ASSERT_TRUE(calls.ok()) << calls.status().ToString();
  EXPECT_EQ((*calls)[0].resp.body, "2");
  EXPECT_EQ(Stored("counter", "k"), "2");
}

// A call that runs out of gas fails in pre-execution with the engine's error; a transaction that
// declares one unit of gas less than its call uses is refused by the state, and nothing changes.
TEST_F(WasmChainTest, OutOfGasChangesNothing) {
  MakeAccount();
  ASSERT_TRUE(
      Deploy("counter", qvm::testing::ContractCode("counter"), {{"creator", "alice"}}).ok());
  contract::RWSet rw;
  contract::UTXORWSet utxo;
  Limits low = contract::kMaxLimits;
  // Only the cpu limit is lowered, so no other resource can be the one that runs out.
  low.cpu = 50;
  auto failed = PreExec({Req("wasm", "counter", "increase", {{"key", "k"}})}, &rw, &utxo, low);
  EXPECT_EQ(failed.status().message(), "exec: out of gas");

  auto calls = PreExec({Req("wasm", "counter", "increase", {{"key", "k"}})}, &rw, &utxo);
  ASSERT_TRUE(calls.ok()) << calls.status().ToString();
  // Taken after pre-execution and before verification, so the comparison below shows that the
  // refused transaction left nothing behind.
  const auto before = ChainDir::Dump(d_.state());
  auto short_tx = Tx(*calls, rw, utxo, /*cpu_cut=*/1);
  auto [ok, err] = d_.state().VerifyTx(*short_tx);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.message(), "RWSet of transaction invalid");
  ASSERT_FALSE(runner_->replayed.empty());
  EXPECT_EQ(Stored("counter", "k"), "");
  EXPECT_EQ(ChainDir::Dump(d_.state()), before);

  // The exact amount passes.
  ASSERT_TRUE(Commit(Tx(*calls, rw, utxo)).ok());
  EXPECT_EQ(Stored("counter", "k"), "1");
}

TEST_F(WasmChainTest, KeyValueRangeAndDelete) {
  MakeAccount();
  ASSERT_TRUE(Deploy("kvstore", qvm::testing::ContractCode("kvstore")).ok());
  std::vector<protos::InvokeRequest> puts;
  for (auto [k, v] : {std::pair{"a1", "x"}, {"a2", "y"}, {"a3", "z"}, {"b1", "w"}}) {
    puts.push_back(Req("wasm", "kvstore", "put", {{"key", k}, {"value", v}}));
  }
  // All four puts travel in one transaction, each request with its own limits.
  ASSERT_TRUE(Run(puts).ok());
  struct Case {
    const char* start;
    const char* limit;
    const char* cap;
    const char* want;
  } cases[] = {
      {"a", "b", "0", "a1=x;a2=y;a3=z;"},    // a prefix range, default cap
      {"a", "b", "2", "a1=x;a2=y;"},         // capped
      {"a2", "b2", "0", "a2=y;a3=z;b1=w;"},  // across prefixes, end exclusive
      {"c", "d", "0", ""},                   // nothing there
  };
  for (const auto& c : cases) {
    // Each range is committed and not just pre-executed, so the replay has to reproduce the scan's
    // reads as well.
    auto r = Run({Req("wasm", "kvstore", "range",
                      {{"start", c.start}, {"limit", c.limit}, {"cap", c.cap}})});
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    EXPECT_EQ((*r)[0].resp.body, c.want) << c.start << ".." << c.limit;
  }
  auto del = Run({Req("wasm", "kvstore", "del", {{"key", "a2"}})});
  ASSERT_TRUE(del.ok()) << del.status().ToString();
  EXPECT_EQ((*del)[0].resp.body, "deleted");
  // A delete is stored as a one-byte zero value; the key is not removed. The range below must skip
  // that marker, which leaves a1 and a3.
  EXPECT_EQ(Stored("kvstore", "a2"), std::string(1, '\0'));
  auto after = Run({Req("wasm", "kvstore", "range", {{"start", "a"}, {"limit", "b"}})});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)[0].resp.body, "a1=x;a3=z;");
  auto get = PreExecOne(Req("wasm", "kvstore", "get", {{"key", "a2"}}));
  // The contract ran and reported the missing key itself; an engine failure would have given 0.
  EXPECT_EQ(get.status, 500);
}

// A contract calling another: the callee's writes and answer come back through the caller,
// and the replay of the transaction reproduces both calls' resources.
TEST_F(WasmChainTest, CrossContractCall) {
  MakeAccount();
  ASSERT_TRUE(
      Deploy("counter", qvm::testing::ContractCode("counter"), {{"creator", "alice"}}).ok());
  ASSERT_TRUE(Deploy("caller", qvm::testing::ContractCode("caller")).ok());
  auto r = Run({Req("wasm", "caller", "relay",
                    {{"contract", "counter"}, {"method", "increase"}, {"key", "hits"}})});
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ((*r)[0].resp.status, 200);
  EXPECT_EQ((*r)[0].resp.body, "callee:1");
  EXPECT_EQ(Stored("counter", "hits"), "1");
  // Caller and callee share one sandbox, so both descriptors and the callee's key land in the same
  // read set.
  EXPECT_EQ(Reads(last_rw_), (std::vector<std::string>{"contract/caller.desc",
                                                       "contract/counter.desc", "counter/hits"}));
  ASSERT_EQ(runner_->replayed.size(), 1u);
  EXPECT_EQ(runner_->replayed[0], (*r)[0].used);
  EXPECT_GT((*r)[0].used.cpu, 0);
}

TEST_F(WasmChainTest, EventReachesTheTransaction) {
  MakeAccount();
  ASSERT_TRUE(Deploy("events", qvm::testing::ContractCode("events")).ok());
  ASSERT_TRUE(Run({Req("wasm", "events", "emit", {{"name", "paid"}, {"body", "42 coins"}})}).ok());
  // Read back from the ledger by id, so the event is checked as it was stored and not as the test
  // built it.
  auto stored = d_.ledger()->QueryTransaction(last_tx_->txid());
  ASSERT_TRUE(stored.ok()) << stored.status().ToString();
  std::vector<protos::ContractEvent> events;
  for (const auto& out : (*stored)->tx_outputs_ext()) {
    if (out.bucket() == contract::sandbox::kTransientBucket &&
        out.key() == contract::sandbox::kContractEventKey) {
      ASSERT_TRUE(contract::sandbox::UnmarshalMessages(out.value(), &events).ok());
    }
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].contract(), "events");
  EXPECT_EQ(events[0].name(), "paid");
  EXPECT_EQ(events[0].body(), "42 coins");
}

TEST_F(WasmChainTest, TransferFromTheContractAccountMovesCoins) {
  MakeAccount();
  ASSERT_TRUE(Deploy("transfer", qvm::testing::ContractCode("transfer")).ok());
  // Alice pays the contract's account 1000 in a transaction of its own.
  protos::TxOutput fund;
  // The contract's coins are held under its plain name, not under the account that deployed it.
  fund.set_to_addr("transfer");
  fund.set_amount(bigint::BigInt(1000).ToBytes());
  extra_outputs_ = {fund};
  extra_sum_ = bigint::BigInt(1000);
  contract::RWSet rw;
  contract::UTXORWSet utxo;
  // With no calls and empty sets the fee is the minimum of 1, and alice's change falls by 1001.
  ASSERT_TRUE(Commit(Tx({}, rw, utxo)).ok());
  // Commit was called directly, so the clearing that Run does has to be done by hand. Otherwise
  // the next transaction would pay the contract another 1000 and the balance of 700 below would
  // not hold.
  extra_outputs_.clear();
  extra_sum_ = bigint::BigInt();
  EXPECT_EQ(ChainDir::Sum(ChainDir::StoredCoins(d_.state(), "transfer")), bigint::BigInt(1000));

  Wallet bob = d_.NewWallet("bob");
  auto r = Run({Req("wasm", "transfer", "pay", {{"to", bob.addr}, {"amount", "300"}})});
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ((*r)[0].resp.body, "300");
  EXPECT_EQ(ChainDir::Sum(ChainDir::StoredCoins(d_.state(), bob.addr)), bigint::BigInt(300));
  // The contract's coin of 1000 is spent whole: 300 go to bob and 700 come back to the contract.
  EXPECT_EQ(ChainDir::Sum(ChainDir::StoredCoins(d_.state(), "transfer")), bigint::BigInt(700));

  // More than the account holds: the contract sees the error and the call fails.
  auto too_much = PreExecOne(Req("wasm", "transfer", "pay", {{"to", bob.addr}, {"amount", "701"}}));
  // 701 is one more than the 700 left. The status is the contract's own answer, and since this was
  // only pre-executed no coins move.
  EXPECT_EQ(too_much.status, 500);
}

}  // namespace
}  // namespace qchain::state::chaintest
