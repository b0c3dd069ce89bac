// The framework end to end: scripted contracts on a stand-in WebAssembly driver, kernel
// methods, deployment and upgrade, limits and nested calls, and verification over a read set.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bcs/ledger/qledger/state/context/fake_ledger.h"
#include "bcs/ledger/qledger/state/context/test_db.h"
#include "bcs/ledger/qledger/state/qmodel/qmodel.h"
#include "kernel/contract/bridge/bridge.h"
#include "kernel/contract/manager/manager.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/crypto/hash/hash.h"
#include "lib/testing/testing.h"
#include "lib/utils/base64.h"

namespace qchain::contract {
namespace {

using ledger::VersionedData;

// A chain core with fixed answers: owner permission depends on "owner" being in the auth list,
// contract permission is granted to everyone, and block and transaction queries fail. Tests switch
// between an owner and a stranger through the auth list alone.
class FakeCore : public ChainCore {
 public:
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view) override {
    return std::vector<std::string>{"addr1"};
  }
  Result<std::shared_ptr<BlockHandle>> QueryBlock(std::string_view) override {
    return Status::Error("no blocks");
  }
  Result<sdk::Transaction> QueryTransaction(std::string_view) override {
    return Status::Error("no txs");
  }
  Status VerifyContractOwnerPermission(std::string_view,
                                       const std::vector<std::string>& auth) override {
    for (const auto& a : auth) {
      if (a == "owner") return Status::OK();
    }
    return Status::Error("verify contract owner permission failed");
  }
  Result<bool> VerifyContractPermission(std::string_view, const std::vector<std::string>&,
                                        std::string_view, std::string_view) override {
    return true;
  }
};

// Pays from one input of 100 owned by the payer.
class FakeUtxo : public UtxoReader {
 public:
  // Offers the whole input whatever the amount, so a transfer of 5 selects 100 and leaves 95 to
  // come back as change. An amount above 100 fails. The two flags are ignored.
  Result<state::Selection> SelectUtxo(const std::string& from, const bigint::BigInt& amount, bool,
                                      bool) override {
    state::Selection s;
    protos::TxInput in;
    in.set_ref_txid("u1");
    in.set_from_addr(std::string(from));
    in.set_amount(bigint::BigInt(100).ToBytes());
    s.inputs.push_back(in);
    s.total = 100;
    if (amount > s.total) return Status::Error("not enough");
    return s;
  }
};

// A running contract's view: syscalls for its own context id.
struct Sys {
  bridge::SyscallService& s;
  bridge::Context& ctx;
  // Puts the context id into a request's header, which is how the syscall service knows the
  // contract that is calling. Each request of this struct passes through it.
  template <typename R>
  R H(R r) {
    r.mutable_header()->set_ctxid(ctx.id);
    return r;
  }
  // A failed syscall stays an error, so a script can either stop on it or choose a fallback with
  // value_or.
  Result<std::string> Get(const std::string& k) {
    sdk::GetRequest r;
    r.set_key(k);
    QC_ASSIGN_OR_RETURN(auto resp, s.GetObject(H(r)));
    return resp.value();
  }
  Status Put(const std::string& k, const std::string& v) {
    sdk::PutRequest r;
    r.set_key(k);
    r.set_value(v);
    return s.PutObject(H(r)).status();
  }
  Status Del(const std::string& k) {
    sdk::DeleteRequest r;
    r.set_key(k);
    return s.DeleteObject(H(r)).status();
  }
  Result<std::vector<std::string>> Range(const std::string& start, const std::string& limit,
                                         int cap) {
    // Flattens the items to "key=value" strings so that a script can compare a whole range in one
    // step.
    sdk::IteratorRequest r;
    r.set_start(start);
    r.set_limit(limit);
    r.set_cap(cap);
    QC_ASSIGN_OR_RETURN(auto resp, s.NewIterator(H(r)));
    std::vector<std::string> out;
    for (const auto& i : resp.items()) out.push_back(i.key() + "=" + i.value());
    return out;
  }
  Status Transfer(const std::string& to, const std::string& amount) {
    // The request names no payer; the execution test sees the change return to alpha, the contract
    // that made the call.
    sdk::TransferRequest r;
    r.set_to(to);
    r.set_amount(amount);
    return s.Transfer(H(r)).status();
  }
  Status Event(const std::string& name, const std::string& body) {
    sdk::EmitEventRequest r;
    r.set_name(name);
    r.set_body(body);
    return s.EmitEvent(H(r)).status();
  }
  Result<sdk::Response> Call(const std::string& module, const std::string& contract,
                             const std::string& method, const Args& args = {}) {
    // Error statuses of the syscall itself come back as a failed Result, while the called
    // contract's own status is inside the response.
    sdk::ContractCallRequest r;
    r.set_module(module);
    r.set_contract(contract);
    r.set_method(method);
    for (const auto& [k, v] : args) {
      auto* p = r.add_args();
      p->set_key(k);
      p->set_value(v);
    }
    QC_ASSIGN_OR_RETURN(auto resp, s.ContractCall(H(r)));
    return resp.response();
  }
  Status Output(int status, const std::string& msg, const std::string& body = "") {
    sdk::SetOutputRequest r;
    r.mutable_response()->set_status(status);
    r.mutable_response()->set_message(msg);
    r.mutable_response()->set_body(body);
    return s.SetOutput(H(r)).status();
  }
  // Gives the value of the first argument with this key. A failed fetch and a missing key both
  // give an empty string, so scripts cannot tell them apart.
  std::string Arg(const std::string& k) {
    auto a = s.GetCallArgs(H(sdk::GetCallArgsRequest()));
    if (!a.ok()) return "";
    for (const auto& p : a->args()) {
      if (p.key() == k) return p.value();
    }
    return "";
  }
};

using Script = std::function<Status(Sys&)>;

// Maps code text to the function that plays that code. The map is made on first use and never
// freed, so no order of static construction or destruction matters. It is shared by the tests of
// this program, and each SetUp assigns its entries again.
std::map<std::string, Script>& Scripts() {
  static auto* m = new std::map<std::string, Script>();
  return *m;
}
// Names passed to RemoveCache, collected across tests; a test that looks at the list has to clear
// it first.
std::vector<std::string>& RemovedCaches() {
  static auto* v = new std::vector<std::string>();
  return *v;
}

// Runs one script against the syscall service. The script's Status becomes the result of Exec,
// while its response travels through the SetOutput syscall; a script may therefore succeed without
// any output, as "script:silent" does.
class ScriptInstance : public bridge::Instance {
 public:
  ScriptInstance(bridge::Context* ctx, bridge::SyscallService* s, Script script)
      : ctx_(ctx), s_(s), script_(std::move(script)) {}
  void Abort(std::string_view) override {}
  Status Exec() override {
    Sys sys{*s_, *ctx_};
    return script_(sys);
  }
  void Release() override {}
  Limits ResourceUsed() const override { return Limits{}; }

 private:
  bridge::Context* ctx_;
  bridge::SyscallService* s_;
  Script script_;
};

// Stands in for the WebAssembly driver: the code names a script.
class ScriptCreator : public bridge::InstanceCreator {
 public:
  explicit ScriptCreator(bridge::SyscallService* s) : s_(s) {}
  Result<std::unique_ptr<bridge::Instance>> CreateInstance(
      bridge::Context* ctx, std::shared_ptr<bridge::ContractCodeProvider> p) override {
    // The context decides whether the code comes from the provider's cached read or its plain
    // read. The text found is then the key into Scripts(), so "no such code" fails here just as
    // code that a real driver cannot load.
    auto code = ctx->read_from_cache ? p->GetContractCodeFromCache(ctx->contract_name)
                                     : p->GetContractCode(ctx->contract_name);
    if (!code.ok()) return code.status();
    auto it = Scripts().find(*code);
    if (it == Scripts().end()) return Status::Error("cannot load code " + *code);
    return std::unique_ptr<bridge::Instance>(new ScriptInstance(ctx, s_, it->second));
  }
  void RemoveCache(std::string_view name) override { RemovedCaches().emplace_back(name); }

 private:
  bridge::SyscallService* s_;
};

// Registers the driver while the program's statics are initialized, before any test runs. The name
// "script" must match cfg_.wasm.driver in SetUp.
const bool kScriptDriver = [] {
  bridge::Register("wasm", "script", [](const bridge::InstanceCreatorConfig& c) {
    return Result<std::unique_ptr<bridge::InstanceCreator>>(
        std::unique_ptr<bridge::InstanceCreator>(new ScriptCreator(c.syscall_service)));
  });
  return true;
}();

// Needs pure_data on each entry, absent keys included; these carry their bucket and key with an
// empty version.
std::vector<std::string> ReadKeys(const RWSet& rw) {
  std::vector<std::string> out;
  for (const auto& v : rw.rset) out.push_back(v.pure_data->bucket + "/" + v.pure_data->key);
  return out;
}
std::vector<std::string> Writes(const RWSet& rw) {
  std::vector<std::string> out;
  for (const auto& p : rw.wset) {
    std::string v = p.value;
    // Encoded messages are shown by size only, which keeps the expected lists readable. Tests that
    // depend on their bytes compare the values directly.
    if (p.bucket == "$transient") v = "<" + std::to_string(v.size()) + " bytes>";
    out.push_back(p.bucket + "/" + p.key + "=" + v);
  }
  return out;
}
std::string Desc(const std::string& type) {
  protos::WasmCodeDesc d;
  d.set_contract_type(type);
  std::string b;
  d.SerializeToString(&b);
  // The length is passed because the second byte is a NUL, where a plain C string would end.
  return b.empty() ? std::string("\x2a\x00", 2) : b;  // a stored descriptor is never empty
}

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reading the flag ties the fixture to the registration above. Native and evm are then
    // switched off, since a type that is enabled without a registered driver makes the creation of
    // a manager fail, as ManagerArguments shows for native.
    ASSERT_TRUE(kScriptDriver);
    cfg_.wasm.driver = "script";
    cfg_.native.enable = false;
    cfg_.evm.enable = false;
    cfg_.log_driver = std::make_shared<logs::LogFitter>();
    mgr_ = MakeManager(cfg_);
    RegisterScripts();
  }

  // Builds a manager that reads code from whatever chain_ points to at this moment, so a test that
  // changes chain_ must do it first. The kernel methods live in the registry of one manager, which
  // is why they are registered again for each new one.
  std::unique_ptr<Manager> MakeManager(const ContractConfig& cfg) {
    auto m = testing::NewManager("/tmp/qchain-contract-test", "qc", &core_, chain_, &cfg);
    EXPECT_TRUE(m.ok()) << m.status().message();
    auto out = std::move(*m);
    KernRegistry& r = out->GetKernRegistry();
    // Stores the caller's name, so the write set shows which contract made the nested call: called
    // from alpha it writes demo/seen=alpha.
    r.RegisterKernMethod("$demo", "note", [](KContext& k) -> Result<Response> {
      QC_RETURN_IF_ERROR(k.Put("demo", "seen", k.Caller()));
      k.AddResourceUsed(Limits{0, 0, 0, 7});
      return Response{200, "noted", ""};
    });
    // Charges exactly the "fee" argument, which must be present and numeric, because at() and
    // stoll throw otherwise.
    r.RegisterKernMethod("$demo", "charge", [](KContext& k) -> Result<Response> {
      k.AddResourceUsed(Limits{0, 0, 0, std::stoll(k.GetArgs().at("fee"))});
      return Response{200, "", ""};
    });
    // Calls itself once; the "inner" argument ends the second call at once. The test below expects
    // this to succeed, while ordinary contracts that come back to themselves are refused.
    r.RegisterKernMethod("$timer_task", "Do", [](KContext& k) -> Result<Response> {
      if (k.GetArgs().count("inner")) return Response{200, "inner", ""};
      QC_ASSIGN_OR_RETURN(Response r, k.Call("qkernel", "$timer_task", "Do", {{"inner", "1"}}));
      return Response{200, "outer after " + r.message, ""};
    });
    return out;
  }

  void RegisterScripts() {
    // Goes through reads, a write, a deletion, a range, a transfer, an event and nested calls of
    // both kinds. The value of k2 is built from the k1 read before k1 is deleted, so a wrong read
    // shows up in the write set.
    Scripts()["script:alpha"] = [](Sys& s) -> Status {
      std::string k1 = s.Get("k1").value_or("");  // a failed read looks like no value here
      (void)s.Get("k0");
      QC_RETURN_IF_ERROR(s.Put("k2", "v2:" + k1));
      QC_RETURN_IF_ERROR(s.Del("k1"));
      // The state holds r1, r2 and r3, all inside the range, but the cap of 2 stops the result
      // after r2. Any other result ends the script with "bad range", which the verification tests
      // rely on.
      QC_ASSIGN_OR_RETURN(auto items, s.Range("r1", "r9", 2));
      if (items != std::vector<std::string>{"r1=a", "r2=b"}) return Status::Error("bad range");
      QC_RETURN_IF_ERROR(s.Transfer("bob", "5"));
      QC_RETURN_IF_ERROR(s.Event("ran", "x"));
      QC_ASSIGN_OR_RETURN(auto b, s.Call("wasm", "beta", "inc"));
      QC_ASSIGN_OR_RETURN(auto d, s.Call("qkernel", "$demo", "note"));
      // The body joins the messages of the two nested calls and becomes "inc,noted".
      return s.Output(200, "done", b.message() + "," + d.message());
    };
    // Counts up a number stored as text, starting from 0 when the read fails. With n at 1 in the
    // state it writes 2.
    Scripts()["script:beta"] = [](Sys& s) -> Status {
      std::string n = s.Get("n").value_or("0");
      QC_RETURN_IF_ERROR(s.Put("n", std::to_string(std::stoi(n) + 1)));
      return s.Output(200, "inc");
    };
    // Writes back its "start" argument, so a deployment shows that the init arguments were decoded
    // and reached the contract.
    Scripts()["script:counter"] = [](Sys& s) -> Status {
      QC_RETURN_IF_ERROR(s.Put("count", s.Arg("start")));
      return s.Output(200, "init");
    };
    Scripts()["script:counter2"] = [](Sys& s) -> Status { return s.Output(200, "v2"); };
    Scripts()["script:silent"] = [](Sys&) -> Status { return Status::OK(); };
    Scripts()["script:chain"] = [](Sys& s) -> Status {
      // The number follows the five letters of "chain": chain03 gives 3. Each contract calls the
      // next until the number equals "last", so "last" is also the number of nested contracts when
      // the calls start at chain01.
      int me = std::stoi(s.ctx.contract_name.substr(5));
      int last = std::stoi(s.Arg("last"));
      if (me < last) {
        char next[24];
        std::snprintf(next, sizeof next, "chain%02d", me + 1);
        QC_ASSIGN_OR_RETURN(auto r, s.Call("wasm", next, "run", {{"last", s.Arg("last")}}));
        (void)r;
      }
      return s.Output(200, "ok");
    };
    Scripts()["script:ping"] = [](Sys& s) -> Status {
      // Calls the contract named in "to" and always tells it to call "ping". Started in ping with
      // pong as the target, the calls go ping, pong, ping and reach ping while it is still
      // running.
      QC_ASSIGN_OR_RETURN(auto r, s.Call("wasm", s.Arg("to"), "run", {{"to", "ping"}}));
      return s.Output(200, r.message());
    };
  }

  void Deployed(const std::string& name, const std::string& code) {
    // Puts descriptor and code straight into the model, without the Deploy method, so no digest,
    // account link or initialize call is involved.
    model_.Set("contract", name + ".desc", Desc("wasm"));
    model_.Set("contract", name + ".code", code);
  }

  // Runs one call in `sb` and flushes it.
  Result<Response> Run(StateSandbox* sb, const std::string& module, const std::string& contract,
                       const std::string& method, const Args& args, Limits limits = kMaxLimits,
                       std::vector<std::string> auth = {"owner"}) {
    // Each call gets its own context, while the sandbox belongs to the caller, so several calls
    // can build up one read and write set. The context comes from the current mgr_, which some
    // tests replace.
    ContextConfig cc;
    cc.state = sb;
    cc.initiator = "alice";
    cc.auth_require = std::move(auth);
    cc.module = module;
    cc.contract_name = contract;
    cc.resource_limits = limits;
    QC_ASSIGN_OR_RETURN(auto ctx, mgr_->NewContext(cc));
    // The result is taken first and the context is released afterwards, on success and on failure
    // alike.
    auto r = ctx->Invoke(method, args);
    (void)ctx->Release();
    return r;
  }

  // Both readers are passed as plain pointers, so the caller has to keep them alive as long as the
  // sandbox. The read-set and UTXO readers of the verification steps are therefore local variables
  // declared before it.
  std::unique_ptr<StateSandbox> Sandbox(ledger::QMReader* reader, UtxoReader* utxo) {
    return std::move(*mgr_->NewStateSandbox(SandboxConfig{reader, utxo}));
  }

  // The versioned state: every value carries the transaction that wrote it.
  sandbox::FakeModel model_{"genesis", 0};
  ledger::QMReader* chain_ = &model_;  // the chain state the manager reads code from
  FakeCore core_;
  FakeUtxo utxo_;
  ContractConfig cfg_ = DefaultContractConfig();
  std::unique_ptr<Manager> mgr_;
};

TEST_F(FrameworkTest, ScriptedExecutionReadWriteSetsAndVerification) {
  Deployed("alpha", "script:alpha");
  Deployed("beta", "script:beta");
  model_.Set("alpha", "k1", "v1");
  // r3 lies beyond the cap of the script's range; it is here to see what a capped range leaves in
  // the read set.
  for (auto [k, v] : {std::pair{"r1", "a"}, {"r2", "b"}, {"r3", "c"}}) model_.Set("alpha", k, v);
  model_.Set("beta", "n", "1");

  auto pre = Sandbox(&model_, &utxo_);
  auto resp = Run(pre.get(), "wasm", "alpha", "run", {});
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "inc,noted");
  ASSERT_TRUE(pre->Flush().ok());
  RWSet rw = pre->GetRWSet();
  // Entries are ordered by bucket and key. Keys that are only written, k2 and demo/seen, are
  // listed too, since a write also needs the version it replaces. So is r3, although the script
  // gets just r1 and r2. The contracts' code entries are not in the set.
  EXPECT_EQ(ReadKeys(rw),
            (std::vector<std::string>{"alpha/k0", "alpha/k1", "alpha/k2", "alpha/r1", "alpha/r2",
                                      "alpha/r3", "beta/n", "contract/alpha.desc",
                                      "contract/beta.desc", "demo/seen"}));
  UTXORWSet utxo = pre->GetUTXORWSet();
  // The transfer of 5 uses the one input of 100 and has two outputs, one to bob and one with the
  // change.
  ASSERT_EQ(utxo.rset.size(), 1u);
  ASSERT_EQ(utxo.wset.size(), 2u);
  std::string ins = *sandbox::MarshalMessages(utxo.rset);
  std::string outs = *sandbox::MarshalMessages(utxo.wset);
  // The deletion of k1 is stored as a single NUL byte. The string needs its length of 10 for that:
  // eight characters of alpha/k1, the equals sign and the NUL.
  EXPECT_EQ(Writes(rw),
            (std::vector<std::string>{
                "$transient/ContractUtxo.Inputs=<" + std::to_string(ins.size()) + " bytes>",
                "$transient/ContractUtxo.Outputs=<" + std::to_string(outs.size()) + " bytes>",
                "$transient/contractEvent=<17 bytes>", std::string("alpha/k1=\0", 10),
                "alpha/k2=v2:v1", "beta/n=2", "demo/seen=alpha"}));
  EXPECT_EQ(rw.wset[0].value, ins);
  std::vector<protos::ContractEvent> events;
  // Index 2 holds the events because the order is by bytes, where the capital C of the two
  // ContractUtxo keys comes before the small c of contractEvent.
  ASSERT_TRUE(sandbox::UnmarshalMessages(rw.wset[2].value, &events).ok());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].contract(), "alpha");
  EXPECT_EQ(events[0].name(), "ran");
  EXPECT_EQ(utxo.wset[0].to_addr(), "bob");
  EXPECT_EQ(utxo.wset[1].to_addr(), "alpha");  // change
  EXPECT_EQ(rw.rset[0].ref_txid, "");          // absent: empty version
  EXPECT_EQ(rw.rset[1].ref_txid, "genesis");

  // Verification: the same calls over the declared read set give the same write set.
  auto reader = sandbox::QMReaderFromRWSet(rw);
  // Offers the inputs declared by the first run in place of the fixture's UTXO source, so the
  // transfer must come out the same from those alone.
  sandbox::UTXOReader declared(utxo.rset);
  auto again = Sandbox(reader.get(), &declared);
  ASSERT_TRUE(Run(again.get(), "wasm", "alpha", "run", {}).ok());
  ASSERT_TRUE(again->Flush().ok());
  EXPECT_EQ(Writes(again->GetRWSet()), Writes(rw));
  // Writes() shows transient values by size, so equal lists do not prove equal outputs; this
  // compares the bytes.
  EXPECT_EQ(again->GetRWSet().wset[1].value, rw.wset[1].value);

  // One read-set entry removed: the contract's read of k1 is refused, not taken as absent.
  RWSet cut = rw;
  cut.rset.erase(cut.rset.begin() + 1);  // alpha/k1
  auto cut_reader = sandbox::QMReaderFromRWSet(cut);
  sandbox::UTXOReader declared2(utxo.rset);
  auto tampered = Sandbox(cut_reader.get(), &declared2);
  (void)Run(tampered.get(), "wasm", "alpha", "run", {});
  // The result of Run is dropped because the script turns the failed read of k1 into an empty
  // value and goes on. The sandbox keeps the refusal, and Flush is where it comes out.
  Status st = tampered->Flush();
  EXPECT_TRUE(st.Is(sandbox::kErrNotInReadSet)) << st.message();
}

// The same execution over the state's own versioned model: its read and write sets form a
// transaction that the model accepts, and verification over them reproduces the writes.
TEST_F(FrameworkTest, ScriptedExecutionOverVersionedModel) {
  state::FakeLedger ledger;
  state::testing::TestDB tdb;
  state::QModel qm(&ledger, tdb.db());
  // The keys and the values below are parallel lists, and a key's position becomes the offset of
  // its output in the genesis transaction. alpha/k1 stands at index 4, hence the ref_offset of 4
  // expected later.
  std::vector<std::pair<std::string, std::string>> genesis_keys = {{"contract", "alpha.desc"},
                                                                   {"contract", "alpha.code"},
                                                                   {"contract", "beta.desc"},
                                                                   {"contract", "beta.code"},
                                                                   {"alpha", "k1"},
                                                                   {"alpha", "r1"},
                                                                   {"alpha", "r2"},
                                                                   {"alpha", "r3"},
                                                                   {"beta", "n"}};
  std::vector<std::string> values = {
      Desc("wasm"), "script:alpha", Desc("wasm"), "script:beta", "v1", "a", "b", "c", "1"};
  qldgpb::Transaction g;
  g.set_txid("genesis-tx");
  for (size_t i = 0; i < genesis_keys.size(); ++i) {
    // Each output is paired with an input for the same key that names no earlier transaction,
    // which marks the key as new.
    auto* in = g.add_tx_inputs_ext();
    in->set_bucket(genesis_keys[i].first);
    in->set_key(genesis_keys[i].second);
    auto* out = g.add_tx_outputs_ext();
    out->set_bucket(genesis_keys[i].first);
    out->set_key(genesis_keys[i].second);
    out->set_value(values[i]);
  }
  // Plays one transaction as a block of its own. It takes a copy, as the block id is set on it. A
  // transaction that the model refuses returns before the batch is written and before the block
  // joins the ledger, so neither changes.
  auto play = [&](qldgpb::Transaction tx, int64_t h) -> Status {
    qldgpb::InternalBlock blk;
    blk.set_blockid("blk" + std::to_string(h));
    blk.set_height(h);
    tx.set_blockid(blk.blockid());
    *blk.add_transactions() = tx;
    auto batch = tdb.db()->NewBatch();
    QC_RETURN_IF_ERROR(qm.DoTx(tx, batch.get()));
    QC_RETURN_IF_ERROR(batch->Write());
    ledger.AddBlock(std::move(blk));
    return Status::OK();
  };
  ASSERT_TRUE(play(g, 0).ok());
  // The manager receives its reader when it is made, so chain_ is switched first and the fixture's
  // manager is replaced afterwards.
  chain_ = &qm;
  mgr_ = MakeManager(cfg_);

  auto pre = Sandbox(&qm, &utxo_);
  auto resp = Run(pre.get(), "wasm", "alpha", "run", {});
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  ASSERT_TRUE(pre->Flush().ok());
  RWSet rw = pre->GetRWSet();
  EXPECT_EQ(ReadKeys(rw),
            (std::vector<std::string>{"alpha/k0", "alpha/k1", "alpha/k2", "alpha/r1", "alpha/r2",
                                      "alpha/r3", "beta/n", "contract/alpha.desc",
                                      "contract/beta.desc", "demo/seen"}));
  EXPECT_EQ(rw.rset[1].ref_txid, "genesis-tx");
  EXPECT_EQ(rw.rset[1].ref_offset, 4);
  EXPECT_EQ(rw.rset[0].ref_txid, "");
  std::vector<std::string> w = Writes(rw);
  ASSERT_EQ(w.size(), 7u);
  // The first three of the seven writes are the transient entries, shown by size; the comparison
  // starts at the contracts' own writes.
  EXPECT_EQ(std::vector<std::string>(w.begin() + 3, w.end()),
            (std::vector<std::string>{std::string("alpha/k1=\0", 10), "alpha/k2=v2:v1", "beta/n=2",
                                      "demo/seen=alpha"}));

  // The sets as a transaction: the model checks every version and every write against them.
  qldgpb::Transaction tx;
  tx.set_txid("exec-tx");
  // Inputs keep the exact version that was read. For alpha/k0, which does not exist, that is an
  // empty transaction id with offset 0.
  for (const auto& r : rw.rset) {
    auto* in = tx.add_tx_inputs_ext();
    in->set_bucket(r.pure_data->bucket);
    in->set_key(r.pure_data->key);
    in->set_ref_txid(r.ref_txid);
    in->set_ref_offset(r.ref_offset);
  }
  for (const auto& p : rw.wset) {
    auto* out = tx.add_tx_outputs_ext();
    out->set_bucket(p.bucket);
    out->set_key(p.key);
    out->set_value(p.value);
  }

  auto reader = sandbox::QMReaderFromRWSet(rw);
  sandbox::UTXOReader declared(pre->GetUTXORWSet().rset);
  auto again = Sandbox(reader.get(), &declared);
  ASSERT_TRUE(Run(again.get(), "wasm", "alpha", "run", {}).ok());
  ASSERT_TRUE(again->Flush().ok());
  EXPECT_EQ(Writes(again->GetRWSet()), w);

  // A point read left out of the read set is refused; a range read over a shortened read set
  // shows the contract another range, and this contract then fails.
  for (int drop : {1, 3}) {
    // Each round cuts a fresh copy. Index 1 is alpha/k1, whose refused read the script hides, so
    // the error appears at Flush. Index 3 is alpha/r1; without it the range no longer starts with
    // r1=a, and the script itself returns "bad range".
    RWSet cut = rw;
    cut.rset.erase(cut.rset.begin() + drop);
    auto cut_reader = sandbox::QMReaderFromRWSet(cut);
    sandbox::UTXOReader declared2(pre->GetUTXORWSet().rset);
    auto tampered = Sandbox(cut_reader.get(), &declared2);
    auto r = Run(tampered.get(), "wasm", "alpha", "run", {});
    if (drop == 1) {
      EXPECT_TRUE(tampered->Flush().Is(sandbox::kErrNotInReadSet));
    } else {
      EXPECT_EQ(r.status().message(), "bad range");
    }
  }

  ASSERT_TRUE(play(tx, 1).ok());
  auto k2 = qm.Get("alpha", "k2");
  ASSERT_TRUE(k2.ok());
  // The write is now in the state, and its version names the transaction that carried it.
  EXPECT_EQ(k2->pure_data->value, "v2:v1");
  EXPECT_EQ(k2->ref_txid, "exec-tx");
}

Args DeployArgs(const std::string& name, const std::string& code, const std::string& desc = "") {
  // init_args is a JSON object whose values are Base64. The text 5 is sent as NQ== and must reach
  // the contract as 5 again.
  Args a{{"account_name", "acct1"},
         {"contract_name", name},
         {"contract_code", code},
         {"init_args", "{\"start\":\"" + Base64Encode("5") + "\"}"}};
  // Without a description the key is left out of the arguments altogether.
  if (!desc.empty()) a["contract_desc"] = desc;
  return a;
}

TEST_F(FrameworkTest, DeployUpgrade) {
  // The account must exist before the deployment; DeployFailures shows the error for one that does
  // not.
  model_.Set("QVAccount", "acct1", "{}");
  auto sb = Sandbox(&model_, &utxo_);
  auto r = Run(sb.get(), "qkernel", "", "Deploy", DeployArgs("counter", "script:counter"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The message is the one set by the counter script, so the deployment has run the new contract's
  // initialize method and returned its response.
  EXPECT_EQ(r->message, "init");
  RWSet rw = sb->GetRWSet();
  auto w = Writes(rw);
  protos::WasmCodeDesc stored;
  ASSERT_TRUE(stored.ParseFromString(*sb->Get("contract", "counter.desc")));
  EXPECT_EQ(stored.digest(), hash::DoubleSha256("script:counter"));
  std::string desc_bytes;
  stored.SerializeToString(&desc_bytes);
  // The first literal is split after \x01 because the c of "counter" is itself a hex digit and
  // would be read as part of the escape. The last entry is the write of initialize, which shares a
  // write set with the deployment records.
  EXPECT_EQ(w, (std::vector<std::string>{
                   "QVAccount2Contract/acct1\x01"
                   "counter=true",
                   "QVContract2Account/counter=acct1", "contract/counter.code=script:counter",
                   "contract/counter.desc=" + desc_bytes, "counter/count=5"}));
  // Commits the writes to the model. The sandboxes made from here on see the contract as deployed,
  // while each keeps its own later writes to itself.
  model_.Apply(rw, "deploy-tx");

  // Deployed now: a second deployment of the name fails.
  auto sb2 = Sandbox(&model_, &utxo_);
  EXPECT_EQ(Run(sb2.get(), "qkernel", "$contract", "deployContract",
                DeployArgs("counter", "script:counter"))
                .status()
                .message(),
            "contract counter already exists");

  // The owner's upgrade replaces code and digest; no initialize runs.
  auto sb3 = Sandbox(&model_, &utxo_);
  auto up = Run(sb3.get(), "qkernel", "", "Upgrade",
                {{"contract_name", "counter"}, {"contract_code", "script:counter2"}});
  ASSERT_TRUE(up.ok()) << up.status().message();
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(up->body, "upgrade success");
  ASSERT_TRUE(stored.ParseFromString(*sb3->Get("contract", "counter.desc")));
  EXPECT_EQ(stored.digest(), hash::DoubleSha256("script:counter2"));
  EXPECT_EQ(*sb3->Get("contract", "counter.code"), "script:counter2");
  // Just the code and the descriptor are written; a run of initialize would have added a write of
  // counter/count.
  EXPECT_EQ(Writes(sb3->GetRWSet()).size(), 2u);

  auto sb4 = Sandbox(&model_, &utxo_);
  // This auth list lacks "owner", so FakeCore refuses the permission.
  EXPECT_EQ(Run(sb4.get(), "qkernel", "", "Upgrade",
                {{"contract_name", "counter"}, {"contract_code", "x"}}, kMaxLimits, {"stranger"})
                .status()
                .message(),
            "verify contract owner permission failed");

  ContractConfig off = cfg_;
  off.enable_upgrade = false;
  // A new manager is made to bring the changed setting into force.
  mgr_ = MakeManager(off);
  auto sb5 = Sandbox(&model_, &utxo_);
  EXPECT_EQ(Run(sb5.get(), "qkernel", "", "Upgrade",
                {{"contract_name", "counter"}, {"contract_code", "script:counter2"}})
                .status()
                .message(),
            "contract upgrade disabled");
  // Upgrades are still disabled here, yet the error is about the name, so the name is checked
  // first.
  EXPECT_EQ(Run(sb5.get(), "qkernel", "", "Upgrade", {{"contract_code", "y"}}).status().message(),
            "invoke Upgrade error, contract name is nil");
}

TEST_F(FrameworkTest, DeployFailures) {
  model_.Set("QVAccount", "acct1", "{}");
  RemovedCaches().clear();
  // Each row gives the arguments, the whole expected message and whether the contract's cached
  // code must be dropped. Most rows change one thing in a deployment that would succeed. The type
  // "abc" is unknown, while "evm" is a known type that SetUp switched off. The silent script
  // returns OK without setting an output, which counts as a response of status 500.
  struct Case {
    Args args;
    const char* want;
    bool removes_cache;
  } cases[] = {
      {{{"contract_name", "counter"}},
       "invoke DeployMethod error, account name or contract name is nil",
       false},
      {DeployArgs("1bad", "script:counter"),
       "deploy failed, contract `1bad` contains illegal character, error: contract name does not "
       "fit the rule of contract name",
       false},
      {[] {
         auto a = DeployArgs("counter", "script:counter");
         a["account_name"] = "nobody";
         return a;
       }(),
       "get account `nobody` error: Key not found", false},
      {[] {
         auto a = DeployArgs("counter", "script:counter");
         a.erase("init_args");
         return a;
       }(),
       "missing args field in args", false},
      {DeployArgs("counter", "script:counter", Desc("abc")), "unknown contract type:abc", false},
      {DeployArgs("counter", "script:counter", Desc("evm")), "contract type evm not found", false},
      {DeployArgs("counter", "no such code"), "cannot load code no such code", true},
      {DeployArgs("silent", "script:silent"), "contract error status:500 message:internal error",
       false},
  };
  for (const auto& c : cases) {
    // The list outlives each round, so it is cleared to keep one row's removal from counting for
    // the next.
    RemovedCaches().clear();
    // A new sandbox for each row keeps what a half-finished deployment wrote away from the
    // following one.
    auto sb = Sandbox(&model_, &utxo_);
    auto r = Run(sb.get(), "qkernel", "", "Deploy", c.args);
    EXPECT_EQ(r.status().message(), c.want);
    // Of these failures only code that cannot be loaded removes the cache entry; the earlier
    // argument checks and the status 500 do not.
    EXPECT_EQ(!RemovedCaches().empty(), c.removes_cache) << c.want;
  }
}

TEST_F(FrameworkTest, LimitsAndNestedCalls) {
  auto sb = Sandbox(&model_, &utxo_);
  Limits limit{100, 100, 100, 50};
  // The fee is compared with the last field of the limit: 50 against 50 passes, and 51 is refused.
  // Both calls share the sandbox, but each has its own usage, so the first 50 does not count
  // against the second call.
  EXPECT_TRUE(Run(sb.get(), "qkernel", "$demo", "charge", {{"fee", "50"}}, limit).ok());
  EXPECT_EQ(Run(sb.get(), "qkernel", "$demo", "charge", {{"fee", "51"}}, limit).status().message(),
            "resource exceeds");
  EXPECT_EQ(Run(sb.get(), "qkernel", "$nobody", "x", {}).status().message(),
            "kernel contract '$nobody' not found");
  EXPECT_EQ(Run(sb.get(), "wasm", "nothere", "x", {}).status().message(),
            "get contract desc for 'nothere' error:Key not found");

  // Deploys one contract more than the depth allows, so the failing call below stops at the depth
  // limit and not at a missing contract.
  for (int i = 1; i <= 11; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "chain%02d", i);
    Deployed(name, "script:chain");
  }
  // With "last" at 10, ten contracts run inside one another, and this still passes; the eleventh
  // is refused. The error travels back through each script, since each returns the failure of its
  // nested call.
  auto ok = Run(sb.get(), "wasm", "chain01", "run", {{"last", "10"}});
  EXPECT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(Run(sb.get(), "wasm", "chain01", "run", {{"last", "11"}}).status().message(),
            "max contract call depth exceeds");

  Deployed("ping", "script:ping");
  Deployed("pong", "script:ping");
  // The names differ between the first two calls, so the refusal comes at the third, when ping is
  // entered again.
  EXPECT_EQ(Run(sb.get(), "wasm", "ping", "run", {{"to", "pong"}}).status().message(),
            "recursive contract call not permitted");
  auto timer = Run(sb.get(), "qkernel", "$timer_task", "Do", {});
  ASSERT_TRUE(timer.ok()) << timer.status().message();
  EXPECT_EQ(timer->message, "outer after inner");
  // initialize is kept for deployment; a direct call is refused although the contract exists.
  EXPECT_EQ(Run(sb.get(), "wasm", "chain01", "initialize", {}).status().message(),
            "invalid contract method initialize");
}

TEST_F(FrameworkTest, ManagerArguments) {
  ContractConfig cfg = cfg_;
  struct Case {
    std::function<void(ManagerConfig&)> edit;
    const char* want;
  } cases[] = {
      {[](ManagerConfig& m) {
         // Two arguments are wrong at once, and the expected error names the directory, which
         // fixes the order of the checks. The next row has the empty name alone.
         m.basedir = "rel/dir";
         m.bcname = "";
       },
       "base dir of contract manager must be absolute"},
      {[](ManagerConfig& m) { m.bcname = ""; }, "empty chain name when init contract manager"},
      {[](ManagerConfig& m) { m.core = nullptr; }, "nil chain core when init contract manager"},
      {[](ManagerConfig& m) { m.qm_reader = nullptr; },
       "nil qmodel reader when init contract manager"},
      {[](ManagerConfig& m) { m.config = nullptr; },
       "nil contract config when init contract manager"},
  };
  for (const auto& c : cases) {
    // Starts from a valid configuration each time, so an edit affects its own row only. The null
    // environment makes the manager use cfg in place of a file.
    ManagerConfig mc{"/tmp/x", "qc", nullptr, &core_, &model_, &cfg};
    c.edit(mc);
    EXPECT_EQ(manager::CreateManager("default", mc).status().message(), c.want);
  }
  qconfig::EnvConf env;
  // With an environment given, the configuration file is required: a missing one is an error and
  // does not fall back to cfg. Only the prefix is compared, as the rest holds the path and the
  // system's message.
  env.root_path = "/nonexistent-qchain-root";
  ManagerConfig mc{"/tmp/x", "qc", &env, &core_, &model_, &cfg};
  auto m = manager::CreateManager("default", mc);
  EXPECT_EQ(
      m.status().message().rfind("error while load contract config:read config failed.path:", 0),
      0u)
      << m.status().message();

  // With a configuration directory the file decides every setting but the log driver.
  qchain::testing::TempDir root_dir("qchain-contract-env");
  const std::string root = root_dir.path();
  std::filesystem::create_directories(root + "/conf");
  // The unnamed stream closes at the end of the statement, so the file is complete before a
  // manager reads it.
  std::ofstream(root + "/conf/contract.yaml")
      << "wasm:\n  driver: script\nnative:\n  enable: false\nevm:\n  enable: false\n"
         "enableUpgrade: false\n";
  env.root_path = root;
  ContractConfig upgrades_on = cfg_;
  // Says the opposite of the file about upgrades, so the "contract upgrade disabled" below proves
  // that the file's setting is the one in force.
  upgrades_on.enable_upgrade = true;
  auto from_file = manager::CreateManager(
      "default", ManagerConfig{"/tmp/x", "qc", &env, &core_, &model_, &upgrades_on});
  ASSERT_TRUE(from_file.ok()) << from_file.status().message();
  model_.Set("contract", "counter.desc", Desc("wasm"));
  {
    auto sb = Sandbox(&model_, &utxo_);
    // The context is opened by hand because Run uses mgr_, while this call has to go through the
    // manager made from the file. The contract name stays empty, the form under which Upgrade is
    // called elsewhere in these tests.
    ContextConfig up;
    up.state = sb.get();
    up.module = "qkernel";
    up.auth_require = {"owner"};
    up.resource_limits = kMaxLimits;
    auto ctx = (*from_file)->NewContext(up);
    ASSERT_TRUE(ctx.ok()) << ctx.status().message();
    EXPECT_EQ((*ctx)
                  ->Invoke("Upgrade", {{"contract_name", "counter"}, {"contract_code", "c"}})
                  .status()
                  .message(),
              "contract upgrade disabled");
  }
  // A configuration that names a driver nobody registered fails, naming it (this program
  // registers no native driver).
  struct DriverCase {
    const char* yaml;
    const char* error;  // null: loads
  } driver_cases[] = {
      {"wasm:\n  driver: script\nnative:\n  enable: false\nevm:\n  enable: false\n", nullptr},
      {"wasm:\n  driver: absent\nevm:\n  enable: false\n", "driver absent not found"},
      {"wasm:\n  driver: script\nnative:\n  enable: true\nevm:\n  enable: false\n",
       "driver for contract type native not found"},
  };
  for (const DriverCase& dc : driver_cases) {
    SCOPED_TRACE(dc.yaml);
    // Replaces the file of the round before; the environment keeps pointing to the same directory.
    std::ofstream(root + "/conf/contract.yaml") << dc.yaml;
    auto made = manager::CreateManager(
        "default", ManagerConfig{"/tmp/x", "qc", &env, &core_, &model_, &upgrades_on});
    if (dc.error == nullptr) {
      EXPECT_TRUE(made.ok()) << made.status().message();
    } else {
      ASSERT_FALSE(made.ok());
      // Looks for the text anywhere in the message, so words added around the driver's own error
      // do not matter.
      EXPECT_NE(made.status().message().find(dc.error), std::string::npos)
          << made.status().message();
    }
  }
  std::filesystem::remove_all(root);

  // With the kernel module switched off the manager is still created and its registry still holds
  // Upgrade. What fails is opening a context for the module, since no vm stands behind it.
  cfg.qkernel.enable = false;
  auto noker = manager::CreateManager(
      "default", ManagerConfig{"/tmp/x", "qc", nullptr, &core_, &model_, &cfg});
  ASSERT_TRUE(noker.ok());
  EXPECT_TRUE((*noker)->GetKernRegistry().GetKernMethod("", "Upgrade").ok());
  ContextConfig cc;
  cc.module = "qkernel";
  cc.contract_name = "$contract";
  EXPECT_EQ((*noker)->NewContext(cc).status().message(),
            "vm for contract type qkernel not supported");
}

}  // namespace
}  // namespace qchain::contract
