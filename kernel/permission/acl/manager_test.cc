#include "kernel/permission/acl/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "kernel/permission/acl/kern_method.h"
#include "kernel/permission/acl/rule/rule.h"
#include "lib/logs/logs.h"

namespace qchain::acl {
namespace {

inline constexpr ErrorCode kErrKeyNotFound{"Key not found"};
inline constexpr ErrorCode kErrMarkedDel{"Key has been mark as del"};
inline constexpr ErrorCode kErrReaderDown{"reader down"};

using KV = std::map<std::string, std::string>;  // bucket + "/" + key -> value

std::string K(std::string_view bucket, std::string_view key) {
  return std::string(bucket) + "/" + std::string(key);
}

// A contract execution over committed values: writes are buffered (last one wins), a write
// of the byte 0x00 deletes, and the write set comes out in key order.
class FakeKernContext : public KernContext {
 public:
  FakeKernContext(const KV* state, std::map<std::string, std::string> args, int64_t qfee)
      : state_(state), args_(std::move(args)) {
    limit_.qfee = qfee;
  }
  const std::map<std::string, std::string>& GetArgs() const override { return args_; }
  KernLimits ResourceLimit() const override { return limit_; }
  void AddResourceUsed(const KernLimits& d) override {
    used.cpu += d.cpu;
    used.memory += d.memory;
    used.disk += d.disk;
    used.qfee += d.qfee;
  }
  Result<std::string> Get(std::string_view bucket, std::string_view key) override {
    const std::string k = K(bucket, key);
    reads.insert(k);
    auto w = writes.find(k);
    const std::string* v = nullptr;
    if (w != writes.end()) {
      v = &w->second;
    } else if (auto s = state_->find(k); s != state_->end()) {
      v = &s->second;
    }
    if (v == nullptr) return kErrKeyNotFound;
    if (*v == std::string(1, '\0')) return kErrMarkedDel;
    return *v;
  }
  Status Put(std::string_view bucket, std::string_view key, std::string_view value) override {
    (void)Get(bucket, key);
    writes[K(bucket, key)] = std::string(value);
    return Status::OK();
  }
  Status Del(std::string_view bucket, std::string_view key) override {
    return Put(bucket, key, std::string(1, '\0'));
  }
  bool IsNotFound(const Status& s) const override { return s.Is(kErrKeyNotFound); }

  KV writes;
  std::set<std::string> reads;
  KernLimits used;

 private:
  const KV* state_;
  std::map<std::string, std::string> args_;
  KernLimits limit_;
};

class MapSnapshot : public ledger::QMSnapshotReader {
 public:
  explicit MapSnapshot(KV kv) : kv_(std::move(kv)) {}
  Result<std::string> Get(std::string_view bucket, std::string_view key) override {
    auto it = kv_.find(K(bucket, key));
    return it == kv_.end() ? std::string() : it->second;
  }

 private:
  KV kv_;
};

class FakeLedger : public LedgerRely {
 public:
  Result<int64_t> GetNewAccountGas() override {
    if (!gas_error.ok()) return gas_error;
    return gas;
  }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    if (reader_down) return kErrReaderDown;
    return std::shared_ptr<ledger::QMSnapshotReader>(std::make_shared<MapSnapshot>(confirmed));
  }
  int64_t gas = 1000;
  Status gas_error;
  bool reader_down = false;
  KV confirmed;  // values written by transactions in played blocks
};

class FakeRegistry : public KernRegistrar, public ContractRely {
 public:
  void RegisterKernMethod(std::string_view contract, std::string_view method,
                          KernMethodFn fn) override {
    order.push_back(std::string(contract) + "." + std::string(method));
    methods[std::string(contract) + "." + std::string(method)] = std::move(fn);
  }
  void RegisterShortcut(std::string_view short_method, std::string_view contract,
                        std::string_view method) override {
    order.push_back(std::string(short_method) + "->" + std::string(contract) + "." +
                    std::string(method));
  }
  KernRegistrar* GetKernRegistry() override { return this; }

  std::map<std::string, KernMethodFn> methods;
  std::vector<std::string> order;
};

void InitLogsOnce() {
  static bool done = [] {
    std::string dir = std::filesystem::temp_directory_path() / "acl_logs_XXXXXX";
    std::string made = mkdtemp(dir.data());
    std::ofstream(made + "/log.yaml") << "level: debug\nconsole: false\n";
    logs::InitLog(made + "/log.yaml", made);
    return true;
  }();
  (void)done;
}

const std::string kNumber = "1111111111111111";
const std::string kAccount = "QV1111111111111111@qchain";
const std::string kAB = R"({"pm":{"rule":1,"acceptValue":0.6},"aksWeight":{"A":0.3,"B":0.3}})";
const std::string kBC = R"({"pm":{"rule":1,"acceptValue":0.6},"aksWeight":{"B":0.3,"C":0.3}})";
const std::string kDel(1, '\0');

std::string AK(std::string_view name, std::string_view account) {
  return K(kAK2AccountBucket, MakeAK2AccountKey(name, account));
}

class AclManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitLogsOnce();
    ledger_ = std::make_shared<FakeLedger>();
    registry_ = std::make_shared<FakeRegistry>();
    auto ctx = NewAclCtx("qchain", ledger_, registry_);
    ASSERT_TRUE(ctx.ok()) << ctx.status().message();
    auto mgr = NewACLManager(*ctx);
    ASSERT_TRUE(mgr.ok()) << mgr.status().message();
    mgr_ = *mgr;
  }

  // Runs a registered "$acl" method over the confirmed values.
  Result<KernResponse> Call(const std::string& method, std::map<std::string, std::string> args,
                            FakeKernContext** out = nullptr, int64_t qfee = 1000000) {
    ctxs_.push_back(std::make_unique<FakeKernContext>(&ledger_->confirmed, std::move(args), qfee));
    if (out) *out = ctxs_.back().get();
    return registry_->methods.at(std::string(kAclContract) + "." + method)(*ctxs_.back());
  }
  // Applies a finished call's writes as a played block would.
  void Play(const FakeKernContext* c) {
    for (const auto& [k, v] : c->writes) ledger_->confirmed[k] = v;
  }

  std::shared_ptr<FakeLedger> ledger_;
  std::shared_ptr<FakeRegistry> registry_;
  std::shared_ptr<Manager> mgr_;
  std::vector<std::unique_ptr<FakeKernContext>> ctxs_;
};

TEST_F(AclManagerTest, RegistersMethodsThenShortcuts) {
  EXPECT_EQ(
      registry_->order,
      (std::vector<std::string>{"$acl.NewAccount", "$acl.SetAccountAcl", "$acl.SetMethodAcl",
                                "NewAccount->$acl.NewAccount", "SetAccountAcl->$acl.SetAccountAcl",
                                "SetMethodAcl->$acl.SetMethodAcl"}));
}

TEST_F(AclManagerTest, NewAccountWriteSet) {
  FakeKernContext* c;
  auto resp = Call("NewAccount", {{"account_name", kNumber}, {"acl", kAB}}, &c);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->message, "success");
  EXPECT_EQ(resp->body, kAB);
  EXPECT_EQ(c->writes, (KV{{AK("A", kAccount), "true"},
                           {AK("B", kAccount), "true"},
                           {K("QVAccount", kAccount), kAB}}));
  EXPECT_EQ(c->used, (KernLimits{0, 0, 0, 1000}));
  // Every written key was read first, so it enters the read set.
  for (const auto& [k, v] : c->writes) EXPECT_TRUE(c->reads.count(k)) << k;

  // Not visible to permission checks until its block is played.
  EXPECT_FALSE(mgr_->GetAccountACL(kAccount)->has_value());
  Play(c);
  auto acl = mgr_->GetAccountACL(kAccount);
  ASSERT_TRUE(acl.ok() && acl->has_value());
  EXPECT_DOUBLE_EQ((*acl)->aksweight().at("A"), 0.3);

  auto again = Call("NewAccount", {{"account_name", kNumber}, {"acl", kAB}});
  EXPECT_TRUE(again.status().Is(kErrAccountExists));
  EXPECT_EQ(again.status().message(), "account already exists: " + kNumber);
}

TEST_F(AclManagerTest, NewAccountRefusals) {
  std::string weights_1025 = R"({"pm":{"rule":1,"acceptValue":1},"aksWeight":{)";
  for (int i = 0; i < 1025; ++i) {
    weights_1025 += (i ? "," : "") + ("\"a" + std::to_string(i) + "\":1");
  }
  weights_1025 += "}}";
  std::string weights_1024 = weights_1025;
  weights_1024.replace(weights_1024.find(",\"a1024\":1"), 10, "");
  struct Case {
    const char* what;
    std::map<std::string, std::string> args;
    int64_t qfee;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"fee exactly", {{"account_name", kNumber}, {"acl", kAB}}, 1000, nullptr},
      {"fee one short",
       {{"account_name", kNumber}, {"acl", kAB}},
       999,
       "gas not enough, expect no less than 1000"},
      {"15 digits",
       {{"account_name", "111111111111111"}, {"acl", kAB}},
       1000,
       "invoke NewAccount failed, account name length expect 16, actual: 15"},
      {"a letter",
       {{"account_name", "11111111111111x1"}, {"acl", kAB}},
       1000,
       "invoke NewAccount failed, account name expect continuous 16 number"},
      {"empty number",
       {{"account_name", ""}, {"acl", kAB}},
       1000,
       "invoke NewAccount failed, account name is empty"},
      {"no number", {{"acl", kAB}}, 1000, "Invoke NewAccount failed, warn: account name is empty"},
      {"no acl", {{"account_name", kNumber}}, 1000, "unmarshal args acl error: "},
      {"acl not JSON",
       {{"account_name", kNumber}, {"acl", "{"}},
       1000,
       "unmarshal args acl error: "},
      {"no pm",
       {{"account_name", kNumber}, {"acl", R"({"aksWeight":{"A":1}})"}},
       1000,
       "valid acl failed, lack of argument of permission model"},
      {"no model",
       {{"account_name", kNumber}, {"acl", R"({"pm":{"rule":1}})"}},
       1000,
       "invoke NewAccount failed, permission model is not valid"},
      {"empty weights",
       {{"account_name", kNumber}, {"acl", R"({"pm":{"rule":1},"aksWeight":{}})"}},
       1000,
       nullptr},
      {"rule 1 with sets only",
       {{"account_name", kNumber}, {"acl", R"({"pm":{"rule":1},"akSets":{"sets":{}}})"}},
       1000,
       "valid acl failed, aksWeight is nil or size of aksWeight is very big"},
      {"1024 weights", {{"account_name", kNumber}, {"acl", weights_1024}}, 1000, nullptr},
      {"1025 weights",
       {{"account_name", kNumber}, {"acl", weights_1025}},
       1000,
       "valid acl failed, aksWeight is nil or size of aksWeight is very big"},
      {"rule 2 without sets",
       {{"account_name", kNumber}, {"acl", R"({"pm":{"rule":2},"akSets":{}})"}},
       1000,
       "valid acl failed, Sets is nil or size of Sets is very big"},
      {"rule 2 with weights only",
       {{"account_name", kNumber}, {"acl", R"({"pm":{"rule":2},"aksWeight":{}})"}},
       1000,
       "valid acl failed, akSets is nil"},
      {"rule 3",
       {{"account_name", kNumber}, {"acl", R"({"pm":{"rule":3},"aksWeight":{}})"}},
       1000,
       "valid acl failed, permission model is not found"},
  };
  for (const auto& c : cases) {
    FakeKernContext* ctx;
    auto got = Call("NewAccount", c.args, &ctx, c.qfee);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.status().message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.status().message().rfind(c.error, 0), 0u)
        << c.what << ": " << got.status().message();
    EXPECT_TRUE(ctx->writes.empty()) << c.what;
    EXPECT_EQ(ctx->used, KernLimits{}) << c.what;
  }
}

TEST_F(AclManagerTest, SetAccountAclMovesTheIndex) {
  FakeKernContext* c;
  ASSERT_TRUE(Call("NewAccount", {{"account_name", kNumber}, {"acl", kAB}}, &c).ok());
  Play(c);
  auto resp = Call("SetAccountAcl", {{"account_name", kAccount}, {"acl", kBC}}, &c, 1);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(c->writes, (KV{{AK("A", kAccount), kDel},
                           {AK("B", kAccount), "true"},
                           {AK("C", kAccount), "true"},
                           {K("QVAccount", kAccount), kBC}}));
  EXPECT_EQ(c->used.qfee, 1);  // the new-account amount / 1000
  EXPECT_TRUE(Call("SetAccountAcl", {{"account_name", kAccount}, {"acl", kBC}}, nullptr, 0)
                  .status()
                  .Is(kErrGasNotEnough));

  // An account that does not exist: the sandbox's not-found error and nothing written.
  auto missing =
      Call("SetAccountAcl", {{"account_name", "QV2222222222222222@qchain"}, {"acl", kBC}}, &c);
  EXPECT_TRUE(missing.status().Is(kErrKeyNotFound));
  EXPECT_TRUE(c->writes.empty());
}

TEST_F(AclManagerTest, SetMethodAclWriteSet) {
  FakeKernContext* c;
  auto resp = Call("SetMethodAcl",
                   {{"contract_name", "token"}, {"method_name", "issue"}, {"acl", kAB}}, &c);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(c->writes, (KV{{K("QVContract", std::string("token\x01issue")), kAB}}));
  EXPECT_EQ(c->used.qfee, 1);
  for (auto args : std::vector<std::map<std::string, std::string>>{
           {{"method_name", "issue"}, {"acl", kAB}}, {{"contract_name", "token"}, {"acl", kAB}}}) {
    EXPECT_TRUE(Call("SetMethodAcl", args).status().Is(kErrSetMethodAclParam));
  }
  EXPECT_TRUE(Call("SetMethodAcl",
                   {{"contract_name", "t"}, {"method_name", "m"}, {"acl", R"({"aksWeight":{}})"}})
                  .status()
                  .Is(kErrValidAclNoPm));
  Play(c);
  auto acl = mgr_->GetContractMethodACL("token", "issue");
  ASSERT_TRUE(acl.ok() && acl->has_value());
  EXPECT_FALSE(mgr_->GetContractMethodACL("token", "other")->has_value());
}

TEST_F(AclManagerTest, ReadsAndAddresses) {
  ledger_->confirmed[K("QVAccount", kAccount)] = kAB;
  ledger_->confirmed[K("QVAccount", "QV2222222222222222@qchain")] =
      R"({"pm":{"rule":2},"akSets":{"sets":{"x":{"aks":["A","B"]},"y":{"aks":["A"]}}}})";
  ledger_->confirmed[K("QVAccount", "QV3333333333333333@qchain")] = "not json";
  ledger_->confirmed[K("QVAccount", "QV4444444444444444@qchain")] = R"({"pm":{"rule":4}})";

  auto a = mgr_->GetAccountAddresses(kAccount);
  ASSERT_TRUE(a.ok());
  std::sort(a->begin(), a->end());
  EXPECT_EQ(*a, (std::vector<std::string>{"A", "B"}));
  auto b = mgr_->GetAccountAddresses("QV2222222222222222@qchain");
  ASSERT_TRUE(b.ok());
  std::sort(b->begin(), b->end());
  EXPECT_EQ(*b, (std::vector<std::string>{"A", "A", "B"}));  // a name in two sets twice
  EXPECT_TRUE(mgr_->GetAccountAddresses("QV9999999999999999@qchain").status().Is(kErrUnknownRule));
  EXPECT_TRUE(mgr_->GetAccountAddresses("QV4444444444444444@qchain").status().Is(kErrUnknownRule));

  auto bad = mgr_->GetAccountACL("QV3333333333333333@qchain");
  EXPECT_TRUE(bad.status().Is(kErrUnmarshalStoredAcl));
  EXPECT_EQ(bad.status().message().rfind("json unmarshal acl failed.acl:not json,err:", 0), 0u);

  ledger_->reader_down = true;
  EXPECT_EQ(mgr_->GetAccountACL(kAccount).status().message(),
            "query account acl failed.err:reader down");
  EXPECT_EQ(mgr_->GetContractMethodACL("c", "m").status().message(),
            "query contract method acl failed.err:reader down");
}

// Accounts made by kernel calls and played decide the permission cases through the manager.
TEST_F(AclManagerTest, PermissionTreesOverPlayedAccounts) {
  const std::string sets = "QV3333333333333333@qchain";
  FakeKernContext* c;
  ASSERT_TRUE(Call("NewAccount", {{"account_name", kNumber}, {"acl", kAB}}, &c).ok());
  Play(c);
  ASSERT_TRUE(Call("NewAccount",
                   {{"account_name", "3333333333333333"},
                    {"acl", R"({"pm":{"rule":2},"akSets":{"sets":{"s1":{"aks":["A","B"]},)"
                            R"("s2":{"aks":["C"]},"none":{"aks":[]}}}})"}},
                   &c)
                  .ok());
  Play(c);
  struct Case {
    const char* what;
    std::string account;
    std::vector<std::string> uris;
    bool want;
  } cases[] = {
      {"0.3 + 0.3 >= 0.6", kAccount, {kAccount + "/A", kAccount + "/B"}, true},
      {"0.3 < 0.6", kAccount, {kAccount + "/A"}, false},
      {"repeat counts once", kAccount, {kAccount + "/A", kAccount + "/A"}, false},
      {"set s1 half signed", sets, {sets + "/A"}, false},
      {"set s1 fully signed", sets, {sets + "/B", sets + "/A"}, true},
      {"set s2 signed", sets, {sets + "/C"}, true},
      {"no signer", sets, {}, false},
  };
  for (const auto& cs : cases) {
    auto got = IdentifyAccount(mgr_.get(), cs.account, cs.uris);
    ASSERT_TRUE(got.ok()) << cs.what << ": " << got.status().message();
    EXPECT_EQ(*got, cs.want) << cs.what;
  }
}

TEST(AclCtxTest, ParameterErrors) {
  InitLogsOnce();
  auto ledger = std::make_shared<FakeLedger>();
  auto registry = std::make_shared<FakeRegistry>();
  EXPECT_TRUE(NewAclCtx("", ledger, registry).status().Is(kErrNewAclCtxParam));
  EXPECT_TRUE(NewAclCtx("c", nullptr, registry).status().Is(kErrNewAclCtxParam));
  EXPECT_TRUE(NewAclCtx("c", ledger, nullptr).status().Is(kErrNewAclCtxParam));
  EXPECT_TRUE(NewACLManager(nullptr).status().Is(kErrAclCtxSet));
  ledger->gas_error = Status::Error("no genesis");
  auto ctx = NewAclCtx("c", ledger, registry);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(NewACLManager(*ctx).status().message(), "get create account gas failed.err:no genesis");
  EXPECT_TRUE(registry->order.empty());
}

}  // namespace
}  // namespace qchain::acl
