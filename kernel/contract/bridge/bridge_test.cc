/*
 * Tests the bridge end to end with a probe driver whose instances run C++ functions that the tests
 * choose per contract name. The fixture fills a fake model with descriptors and code, builds a
 * bridge over it, and opens contexts that share one sandbox. Invoke on a context reaches the probe
 * instance, whose body calls back into the syscall service using the context's id. Other tests
 * skip the body and call the service directly with the id of a context they hold open. Ids are
 * counted per bridge, so the literal ids in the tests depend on the order of openings.
 */
#include "kernel/contract/bridge/bridge.h"

#include <gtest/gtest.h>

#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/contract/sandbox/sandbox.h"

namespace qchain::contract::bridge {
namespace {

using ledger::VersionedData;

// What the probe driver's instances run, by contract name.
using Body = std::function<Status(Context&, SyscallService&)>;
// The map is allocated once and never freed, so no destructor runs at exit. It is shared by the
// whole process and nothing clears it: a body set in one test stays until another assignment
// replaces it, so each test sets the bodies it invokes.
std::map<std::string, Body>& Bodies() {
  static auto* m = new std::map<std::string, Body>();
  return *m;
}

// The body is looked up at Exec time, not at creation, so it may be set after the context is
// opened. A contract with no body makes at() throw. The context record owns its instance, which is
// why a raw pointer back to it is enough.
class ProbeInstance : public Instance {
 public:
  ProbeInstance(Context* c, SyscallService* s) : c_(c), s_(s) {}
  void Abort(std::string_view) override {}
  Status Exec() override { return Bodies().at(c_->contract_name)(*c_, *s_); }
  void Release() override {}
  Limits ResourceUsed() const override { return used; }
  // Public so that a body or a test can set what the driver reports as used; the value is reported
  // as it stands and does not add up across calls.
  Limits used;

 private:
  Context* c_;
  SyscallService* s_;
};

class ProbeCreator : public InstanceCreator {
 public:
  explicit ProbeCreator(SyscallService* s) : s_(s) {}
  // Code is read through the provider, so absent code fails the opening with the provider's own
  // status. The code text "broken" stands for a module the driver cannot load, which gives tests a
  // failure after the descriptor and code were found.
  Result<std::unique_ptr<Instance>> CreateInstance(
      Context* c, std::shared_ptr<ContractCodeProvider> p) override {
    auto code = p->GetContractCode(c->contract_name);
    if (!code.ok()) return code.status();
    if (*code == "broken") return Status::Error("cannot load");
    return std::unique_ptr<Instance>(new ProbeInstance(c, s_));
  }
  void RemoveCache(std::string_view) override {}

 private:
  SyscallService* s_;
};

// Registers during static initialization, before any test runs, and once only, since a second
// driver of the same type and name stops the process.
const bool kProbe = [] {
  Register("wasm", "probe", [](const InstanceCreatorConfig& c) {
    return Result<std::unique_ptr<InstanceCreator>>(
        std::unique_ptr<InstanceCreator>(new ProbeCreator(c.syscall_service)));
  });
  return true;
}();

using Model = sandbox::FakeModel;

// Chain stub with fixed answers. Block and transaction queries fail with their own messages, so a
// test seeing one knows that the request passed the service's checks and reached the chain.
class Core : public ChainCore {
 public:
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view a) override {
    if (a == "none") return Status::Error("no acl");
    return std::vector<std::string>{"x", "y"};
  }
  Result<std::shared_ptr<BlockHandle>> QueryBlock(std::string_view) override {
    return Status::Error("block not found");
  }
  Result<sdk::Transaction> QueryTransaction(std::string_view) override {
    return Status::Error("tx not found");
  }
  Status VerifyContractOwnerPermission(std::string_view, const std::vector<std::string>&) override {
    return Status::OK();
  }
  Result<bool> VerifyContractPermission(std::string_view, const std::vector<std::string>&,
                                        std::string_view c, std::string_view) override {
    // A refusal is a successful result holding false, not an error status; the caller has to turn
    // it into its own permission error.
    return c != "forbidden";
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kProbe);
    wasm_.driver = "probe";
    QBridgeConfig bc;
    bc.basedir = "/tmp/probe";
    bc.vm_configs = {{kTypeWasm, &wasm_}};
    bc.qmodel = &model_;
    bc.log_driver = std::make_shared<logs::LogFitter>();
    bc.core = &core_;
    bridge_ = std::move(*QBridge::New(std::move(bc)));
    for (auto name : {"callee", "other", "broken", "forbidden"}) {
      // The explicit length 6 covers the two escaped bytes and the four letters. The second escape
      // ends before w because w is not a hex digit; a type such as evm written the same way would
      // lose its e to the escape.
      model_.Set("contract", std::string(name) + ".desc", std::string("\x2a\x04wasm", 6));
      // Each contract's code is its own name, so the contract named broken is the one the probe
      // driver refuses to load.
      model_.Set("contract", std::string(name) + ".code", name);
    }
  }
  Result<std::unique_ptr<contract::Context>> Open(const std::string& name,
                                                  Limits limits = kMaxLimits) {
    ContextConfig cc;
    cc.state = &sb_;
    cc.contract_name = name;
    cc.resource_limits = limits;
    cc.initiator = "alice";
    return bridge_->NewContext(cc);
  }
  // Returns the request with the call id in its header. Being static, it can be used inside
  // bodies, which are lambdas without captures.
  template <typename R>
  static R H(R r, int64_t id) {
    r.mutable_header()->set_ctxid(id);
    return r;
  }

  // Order matters: the sandbox takes the model's address when built, and the bridge holds pointers
  // to the model, core and VM config. Declared last, the bridge is destroyed first, while those
  // still exist.
  Model model_;
  Core core_;
  WasmConfig wasm_;
  sandbox::QMCache sb_{SandboxConfig{&model_, nullptr}};
  std::unique_ptr<QBridge> bridge_;
};

TEST_F(BridgeTest, IdsAndRelease) {
  auto a = Open("callee");
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(Open("broken").status().message(), "cannot load");
  auto c = Open("other");
  ASSERT_TRUE(c.ok());
  auto& cm = bridge_->context_manager();
  EXPECT_TRUE(cm.GetContext(1) != nullptr);
  EXPECT_TRUE(cm.GetContext(2) == nullptr);  // taken by the failed opening, never reused
  EXPECT_TRUE(cm.GetContext(3) != nullptr);
  ASSERT_TRUE((*a)->Release().ok());
  EXPECT_TRUE(cm.GetContext(1) == nullptr);
  EXPECT_EQ(
      bridge_->syscall_service().GetCallArgs(H(sdk::GetCallArgsRequest(), 1)).status().message(),
      "bad ctx id:1");
  EXPECT_EQ(Open("nothing").status().message(),
            "get contract desc for 'nothing' error:Key not found");
}

TEST_F(BridgeTest, ResourcesAndOutput) {
  Bodies()["callee"] = [](Context& c, SyscallService& s) -> Status {
    sdk::EmitEventRequest e;
    e.set_name("evt");
    e.set_body("0123456789");
    QC_RETURN_IF_ERROR(s.EmitEvent(H(e, c.id)).status());  // "callee" 6 + 3 + 10 bytes
    sdk::PutRequest p;
    p.set_key("k");
    p.set_value("vv");
    QC_RETURN_IF_ERROR(s.PutObject(H(p, c.id)).status());  // "k" + "vv" = 3 bytes of disk
    auto* inst = static_cast<ProbeInstance*>(c.instance.get());
    // The driver's cpu figure comes from the arguments, so one body can land on either side of the
    // limit of 10.
    inst->used.cpu = std::stoll(c.args["cpu"]);
    if (c.args.count("silent")) return Status::OK();
    sdk::SetOutputRequest o;
    o.mutable_response()->set_status(1);
    QC_RETURN_IF_ERROR(s.SetOutput(H(o, c.id)).status());
    o.mutable_response()->set_status(500);  // the last output wins
    o.mutable_response()->set_message("late");
    return s.SetOutput(H(o, c.id)).status();
  };
  auto ctx = *Open("callee", Limits{10, 10, 1000, 10});
  auto r = ctx->Invoke("run", {{"cpu", "10"}});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->message, "late");
  // Disk is the event's 19 bytes plus the 3 written to the sandbox, 22 in all, well under the
  // limit of 1000.
  EXPECT_EQ(ctx->ResourceUsed(), (Limits{10, 0, 19 + 3, 0}));
  // The limit itself is allowed: 10 of 10 passed above, 11 does not.
  EXPECT_EQ(ctx->Invoke("run", {{"cpu", "11"}}).status().message(), "resource exceeds");
  // The earlier calls on this context did set an output, so this error also shows that an old
  // output is not carried into the next call.
  EXPECT_EQ(ctx->Invoke("run", {{"cpu", "1"}, {"silent", ""}}).status().message(),
            "contract error status:500 message:internal error");
  // The method is refused before the body runs; otherwise the missing cpu argument would make
  // stoll throw on an empty string.
  EXPECT_EQ(ctx->Invoke("initialize", {}).status().message(), "invalid contract method initialize");
  // A second call on the same sandbox sees the whole sandbox's write set as its disk use.
  Bodies()["other"] = [](Context& c, SyscallService& s) -> Status {
    sdk::SetOutputRequest o;
    o.mutable_response()->set_status(200);
    return s.SetOutput(H(o, c.id)).status();
  };
  auto other = *Open("other");
  ASSERT_TRUE(other->Invoke("x", {}).ok());
  // The 3 bytes were written by callee. Its 19 event bytes are absent because events belong to the
  // call record, while writes belong to the shared sandbox.
  EXPECT_EQ(other->ResourceUsed().disk, 3);
}

TEST_F(BridgeTest, Syscalls) {
  SyscallService& s = bridge_->syscall_service();
  Bodies()["callee"] = [](Context&, SyscallService&) { return Status::OK(); };
  auto ctx = *Open("callee");
  // The first context of a fresh bridge gets id 1. The variable ctx must stay alive, since
  // releasing the context would make the id unknown.
  const int64_t id = 1;
  // More keys than the default cap of 1000, so the cap and not the data ends an open range.
  for (int i = 0; i < 1500; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%04d", i);
    model_.Set("callee", k, "v");
  }
  // A cap of zero or less means the default. The limit key is excluded: k0000 to k0010 holds 10
  // keys, so a cap of 20 returns 10.
  struct IterCase {
    int cap;
    std::string start, limit;
    size_t want;
  } iters[] = {{0, "", "", 1000},
               {-3, "", "", 1000},
               {5, "k0000", "k0010", 5},
               {20, "k0000", "k0010", 10},
               {5, "zz", "", 0}};
  for (const auto& c : iters) {
    sdk::IteratorRequest r;
    r.set_cap(c.cap);
    r.set_start(c.start);
    r.set_limit(c.limit);
    auto resp = s.NewIterator(H(r, id));
    ASSERT_TRUE(resp.ok()) << resp.status().message();
    EXPECT_EQ(static_cast<size_t>(resp->items_size()), c.want) << c.cap;
    if (c.want == 5) {
      EXPECT_EQ(resp->items(4).key(), "k0004");
    }
  }
  // A range whose items pass the reply's byte bound fails whole; a smaller cap fits.
  const std::string mib(1 << 20, 'v');
  for (int i = 0; i < 5; ++i) model_.Set("callee", "m" + std::to_string(i), mib);
  // The bound is 4 MiB over keys and values. Four items hold 4 MiB of values plus 8 bytes of keys,
  // just past it; three fit. Cap 0 takes the default and so meets all five.
  struct BigCase {
    int cap;
    bool fits;
  } bigs[] = {{0, false}, {4, false}, {3, true}, {1, true}};
  for (const auto& c : bigs) {
    sdk::IteratorRequest r;
    r.set_cap(c.cap);
    r.set_start("m");
    r.set_limit("n");
    auto resp = s.NewIterator(H(r, id));
    if (c.fits) {
      ASSERT_TRUE(resp.ok()) << resp.status().message();
      EXPECT_EQ(resp->items_size(), c.cap);
    } else {
      EXPECT_TRUE(resp.status().Is(kErrIteratorReplyTooLarge)) << c.cap;
    }
  }

  // The first row has both an unknown id and a bad amount, which fixes the order: the id is
  // checked first. Zero passes the service's own sign check and is refused further down.
  struct TransferCase {
    int64_t id;
    const char* amount;
    const char* to;
    const char* want;
  } transfers[] = {
      {99, "abc", "bob", "bad ctx id:99"},
      {id, "-1", "bob", "amount should not be negative"},
      {id, "1.5", "bob", "parse amount error"},
      {id, "", "bob", "parse amount error"},
      {id, "3", "", "empty to address"},
      {id, "0", "bob", "should  be large than zero"},  // the sandbox refuses zero
  };
  for (const auto& c : transfers) {
    sdk::TransferRequest r;
    r.set_amount(c.amount);
    r.set_to(c.to);
    r.set_from("ignored");
    EXPECT_EQ(s.Transfer(H(r, c.id)).status().message(), c.want) << c.amount;
  }

  EXPECT_TRUE(s.Ping(sdk::PingRequest()).ok());
  EXPECT_EQ(s.CrossContractQuery(sdk::CrossContractQueryRequest()).status().message(),
            "not implementation");
  sdk::PutRequest put;
  put.set_key("k");
  EXPECT_EQ(s.PutObject(H(put, id)).status().message(), "put nil value");
  // No header means id 0, which is never live because ids start at 1. The value is missing here
  // too, so the id check must come before the value check.
  EXPECT_EQ(s.PutObject(put).status().message(), "bad ctx id:0");
  sdk::QueryBlockRequest qb;
  qb.set_blockid("abc");
  // Three digits fail in hex decoding; four decode and reach the chain stub, whose message comes
  // back.
  EXPECT_EQ(s.QueryBlock(H(qb, id)).status().message(), "encoding/hex: odd length hex string");
  qb.set_blockid("abcd");
  EXPECT_EQ(s.QueryBlock(H(qb, id)).status().message(), "block not found");
  sdk::GetAccountAddressesRequest ga;
  ga.set_account("acct");
  EXPECT_EQ(s.GetAccountAddresses(H(ga, id))->addresses_size(), 2);
  ga.set_account("none");
  EXPECT_EQ(s.GetAccountAddresses(H(ga, id)).status().message(), "no acl");

  // Echoes what the callee was given, so the caller can check argument order, identities and
  // limits from the response alone.
  Bodies()["other"] = [](Context& c, SyscallService& s) -> Status {
    auto a = *s.GetCallArgs(H(sdk::GetCallArgsRequest(), c.id));
    std::string order;
    for (const auto& p : a.args()) order += p.key();
    sdk::SetOutputRequest o;
    o.mutable_response()->set_status(500);
    o.mutable_response()->set_message(order + "|" + a.caller() + "|" + a.initiator());
    o.mutable_response()->set_body(std::to_string(c.resource_limits.cpu) + "," +
                                   std::to_string(c.resource_limits.memory) + "," +
                                   std::to_string(c.resource_limits.disk) + "," +
                                   std::to_string(c.resource_limits.qfee));
    return s.SetOutput(H(o, c.id)).status();
  };
  auto caller = *Open("callee", Limits{1000, 1000, 500, 100});
  // The raw pointer stays valid because the context manager keeps the record while caller is open.
  Context* cc = bridge_->context_manager().GetContext(2).get();
  ASSERT_NE(cc, nullptr);
  // Pretends the caller has already used resources, as no Invoke has run on it.
  static_cast<ProbeInstance*>(cc->instance.get())->used = Limits{300, 200, 0, 10};
  sdk::ContractCallRequest call;
  call.set_module("wasm");
  call.set_contract("other");
  call.set_method("m");
  for (auto k : {"b", "a", "B"}) {
    auto* p = call.add_args();
    p->set_key(k);
    p->set_value("1");
  }
  auto cr = s.ContractCall(H(call, 2));
  ASSERT_TRUE(cr.ok()) << cr.status().message();
  EXPECT_EQ(cr->response().status(), 500);  // an answer, not an error
  // Arguments sent as b, a, B arrive in byte order, capitals first. The caller is the calling
  // contract, while the initiator stays the one who began the chain.
  EXPECT_EQ(cr->response().message(), "Bab|callee|alice");
  // The callee gets what the caller has left: 1000-300, 1000-200, 500-0 and 100-10.
  EXPECT_EQ(cr->response().body(), "700,800,500,90");
  EXPECT_EQ(cc->contract_set->size(), 1u);  // the callee left the chain of calls

  // This contract has a descriptor and code like the others, so only the permission answer can
  // stop it.
  call.set_contract("forbidden");
  EXPECT_EQ(s.ContractCall(H(call, 2)).status().message(), "verify contract permission failed");
  call.set_contract("ghost");
  EXPECT_EQ(s.ContractCall(H(call, 2)).status().message(),
            "get contract desc for 'ghost' error:Key not found");
  // The same request now gets another answer: the failed opening left ghost in the chain of calls,
  // so these two checks depend on their order.
  EXPECT_EQ(s.ContractCall(H(call, 2)).status().message(), "recursive contract call not permitted");
  call.set_contract("other");
  call.set_method("initialize");
  // The earlier successful call to other took it out of the chain again, so this gets past the
  // recursion check and fails on the method name.
  EXPECT_EQ(s.ContractCall(H(call, 2)).status().message(), "invalid contract method initialize");
}

// The bridge itself is built without a log driver; the lack shows only when a context is opened.
// This relies on no earlier test in the process having started logging.
TEST_F(BridgeTest, NoLogDriverBeforeLoggingStarts) {
  QBridgeConfig bc;
  bc.basedir = "/tmp/probe";
  bc.vm_configs = {{kTypeWasm, &wasm_}};
  bc.qmodel = &model_;
  bc.core = &core_;
  auto b = QBridge::New(std::move(bc));
  ASSERT_TRUE(b.ok());
  ContextConfig cc;
  cc.state = &sb_;
  cc.contract_name = "callee";
  EXPECT_EQ((*b)->NewContext(cc).status().message(), "log not init");
  EXPECT_TRUE((*b)->context_manager().GetContext(1) == nullptr);  // removed again
}

TEST(DriverRegistryTest, Open) {
  ASSERT_TRUE(kProbe);
  // Outside the fixture, Open is the registry function and not the fixture's helper. The type is
  // looked up before the name, and neither failure reaches a factory, so an empty config will do.
  EXPECT_EQ(Open("nokind", "x", {}).status().message(),
            "driver for contract type nokind not found");
  EXPECT_EQ(Open("wasm", "nodriver", {}).status().message(), "driver nodriver not found");
  // The death check runs the statement in a child process, so the registry of this one is
  // unchanged. The null factory is never called.
  EXPECT_DEATH(Register("wasm", "probe", nullptr), "driver probe for wasm exists");
}

}  // namespace
}  // namespace qchain::contract::bridge
