/*
 * Tests the ACL manager and its kernel methods through a contract manager that runs over a fake
 * model and a fake ledger. State is kept twice: kernel calls execute in sandboxes over the model,
 * while the ACL manager reads the ledger's confirmed map. Call runs one method and collects its
 * response, writes, reads and resource use without changing either store. Play then copies the
 * writes into both, so a test calls it only when later steps must see them.
 */
#include "kernel/permission/acl/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "kernel/contract/manager/manager.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "kernel/permission/acl/kern_method.h"
#include "kernel/permission/acl/rule/rule.h"
#include "lib/logs/logs.h"
#include "lib/testing/testing.h"

namespace qchain::acl {
namespace {

inline constexpr ErrorCode kErrReaderDown{"reader down"};

using KV = std::map<std::string, std::string>;  // bucket + "/" + key -> value

// Play splits this form at the first slash, so a bucket name must not contain one; a key may.
std::string K(std::string_view bucket, std::string_view key) {
  return std::string(bucket) + "/" + std::string(key);
}

using Model = contract::sandbox::FakeModel;

// Holds its own copy of the map, so a reader already handed out does not see later changes. An
// unknown key gives an empty string, not an error, as the SnapshotReader interface requires.
class MapSnapshot : public SnapshotReader {
 public:
  explicit MapSnapshot(KV kv) : kv_(std::move(kv)) {}
  Result<std::string> Get(std::string_view bucket, std::string_view key) override {
    auto it = kv_.find(K(bucket, key));
    return it == kv_.end() ? std::string() : it->second;
  }

 private:
  KV kv_;
};

// The error switches are read at the time of each call, so a test can turn on a failure after the
// fixture has been built.
class FakeLedger : public LedgerRely {
 public:
  Result<int64_t> GetNewAccountGas() override {
    if (!gas_error.ok()) return gas_error;
    return gas;
  }
  Result<std::shared_ptr<SnapshotReader>> GetTipQMSnapshotReader() override {
    if (reader_down) return kErrReaderDown;
    return std::shared_ptr<SnapshotReader>(std::make_shared<MapSnapshot>(confirmed));
  }
  // Gives a fee of 1000 for NewAccount and 1000 / 1000 = 1 for the two setters, the numbers the
  // tests expect.
  int64_t gas = 1000;
  Status gas_error;
  bool reader_down = false;
  KV confirmed;  // values written by transactions in played blocks
};

// The outcome of one kernel call: its response, the sandbox's sets and the resources used.
struct CallResult {
  // Starts as an error, so a result that was never filled in cannot pass for a successful call.
  Result<contract::Response> resp = Status::Error("not run");
  KV writes;  // without "$transient"
  std::set<std::string> reads;
  contract::Limits used;
};

// The local static makes this run once per process, although SetUp calls it for each test. The
// directory object is static too, so it lives until the process ends and not just until the lambda
// returns.
void InitLogsOnce() {
  static bool done = [] {
    static testing::TempDir tmp("acl_logs");
    const std::string made = tmp.path();
    std::ofstream(made + "/log.yaml") << "level: debug\nconsole: false\n";
    return logs::InitLog(made + "/log.yaml", made).ok();
  }();
  (void)done;
}

const std::string kNumber = "1111111111111111";
// The full name built from kNumber on the chain "qchain".
const std::string kAccount = "QV1111111111111111@qchain";
// Each name weighs 0.3 against a threshold of 0.6, so neither is enough alone.
const std::string kAB = R"({"pm":{"rule":1,"acceptValue":0.6},"aksWeight":{"A":0.3,"B":0.3}})";
// Shares only B with kAB, so changing from one to the other covers a removed, a kept and an added
// name.
const std::string kBC = R"({"pm":{"rule":1,"acceptValue":0.6},"aksWeight":{"B":0.3,"C":0.3}})";
// The value by which a deletion shows up in a write set. It is built with an explicit length
// because a plain "\0" literal would convert to an empty string.
const std::string kDel(1, '\0');

std::string AK(std::string_view name, std::string_view account) {
  return K(kAK2AccountBucket, MakeAK2AccountKey(name, account));
}

class AclManagerTest : public ::testing::Test {
 protected:
  // The order matters: logging must be ready before NewAclCtx asks for a logger, and the context
  // needs both the contract manager and the ledger. Each test builds a new contract manager, so
  // the kernel methods are registered once in each registry.
  void SetUp() override {
    InitLogsOnce();
    cfg_ = contract::testing::KernelOnlyConfig();
    auto cm = contract::testing::NewManager("/tmp/qchain-acl-test", "qchain", &core_, &model_,
                                            &cfg_);
    ASSERT_TRUE(cm.ok()) << cm.status().message();
    contract_ = std::move(*cm);
    ledger_ = std::make_shared<FakeLedger>();
    auto ctx = NewAclCtx("qchain", ledger_, contract_.get());
    ASSERT_TRUE(ctx.ok()) << ctx.status().message();
    auto mgr = NewACLManager(*ctx);
    ASSERT_TRUE(mgr.ok()) << mgr.status().message();
    mgr_ = *mgr;
  }

  // Runs `method` of "$acl" as a kernel call in a fresh sandbox over the current state.
  CallResult Call(const std::string& method, const contract::Args& args, int64_t qfee = 1000000) {
    // Setup failures are returned through resp as well, so a test sees them in the same place as
    // the method's own errors.
    CallResult out;
    auto sb = contract_->NewStateSandbox(contract::SandboxConfig{&model_, nullptr});
    if (!sb.ok()) {
      out.resp = sb.status();
      return out;
    }
    contract::ContextConfig cc;
    cc.state = sb->get();
    cc.initiator = "alice";
    cc.module = "qkernel";
    cc.contract_name = kAclContract;
    // The other limits are set high so that the fee is the one limit the tests vary.
    cc.resource_limits = contract::Limits{4294967295LL, 4294967295LL, 4294967295LL, qfee};
    cc.chain_name = "qchain";
    auto ctx = contract_->NewContext(cc);
    if (!ctx.ok()) {
      out.resp = ctx.status();
      return out;
    }
    // Resource use is read before the context is released; the read and write sets come from the
    // sandbox, which is held separately, and can be taken afterwards.
    out.resp = (*ctx)->Invoke(method, args);
    out.used = (*ctx)->ResourceUsed();
    (void)(*ctx)->Release();
    contract::RWSet rw = (*sb)->GetRWSet();
    for (const auto& w : rw.wset) {
      // With "$transient" left out, tests can compare the whole map with exactly the ACL entries
      // they expect.
      if (w.bucket != "$transient") out.writes[K(w.bucket, w.key)] = w.value;
    }
    for (const auto& r : rw.rset) {
      // Entries without pure_data have no bucket and key to record and are skipped.
      if (r.pure_data) out.reads.insert(K(r.pure_data->bucket, r.pure_data->key));
    }
    return out;
  }
  // Applies a call's writes as playing its transaction's block would.
  void Play(const CallResult& c) {
    // Each write gets its own transaction id from played_, which keeps counting over several plays
    // in a test, so an id is not reused.
    int32_t i = 0;
    for (const auto& [k, v] : c.writes) {
      // Cuts at the first slash only: "QVAccount/QV1111111111111111@qchain" gives the bucket
      // "QVAccount" and the rest as the key.
      size_t slash = k.find('/');
      model_.Set(k.substr(0, slash), k.substr(slash + 1), v, "tx" + std::to_string(++played_), i++);
      // Updating the ledger as well as the model is what makes the write visible to the manager's
      // reads, not just to later sandboxes.
      ledger_->confirmed[k] = v;
    }
  }

  // The contract manager receives pointers to the first three members, so they are declared before
  // it and destroyed after it. For the same reason mgr_, whose context points to the contract
  // manager, comes after contract_.
  contract::ContractConfig cfg_;
  Model model_;
  contract::testing::OpenCore core_;
  std::unique_ptr<contract::Manager> contract_;
  std::shared_ptr<FakeLedger> ledger_;
  std::shared_ptr<Manager> mgr_;
  int played_ = 0;
};

// Makes no kernel call, because building the manager in SetUp has already done the registration.
TEST_F(AclManagerTest, RegistersMethodsAndShortcuts) {
  contract::KernRegistry& r = contract_->GetKernRegistry();
  for (const char* m : {"NewAccount", "SetAccountAcl", "SetMethodAcl"}) {
    EXPECT_TRUE(r.GetKernMethod("$acl", m).ok()) << m;
    EXPECT_TRUE(r.GetKernMethod("", m).ok()) << m;  // the shortcut of the same name
  }
}

TEST_F(AclManagerTest, NewAccountWriteSet) {
  CallResult c = Call("NewAccount", {{"account_name", kNumber}, {"acl", kAB}});
  ASSERT_TRUE(c.resp.ok()) << c.resp.status().message();
  EXPECT_EQ(c.resp->status, 200);
  EXPECT_EQ(c.resp->message, "success");
  EXPECT_EQ(c.resp->body, kAB);
  // Compares the complete map, so an extra write would fail the test as surely as a missing one:
  // one index entry for each name plus the account's text.
  EXPECT_EQ(c.writes, (KV{{AK("A", kAccount), "true"},
                          {AK("B", kAccount), "true"},
                          {K("QVAccount", kAccount), kAB}}));
  EXPECT_EQ(c.used, (contract::Limits{0, 0, 0, 1000}));
  // Every written key was read first, so it is in the read set.
  for (const auto& [k, v] : c.writes) EXPECT_TRUE(c.reads.count(k)) << k;

  // Not visible to permission checks until its block is played.
  EXPECT_FALSE(mgr_->GetAccountACL(kAccount)->has_value());
  Play(c);
  auto acl = mgr_->GetAccountACL(kAccount);
  ASSERT_TRUE(acl.ok() && acl->has_value());
  EXPECT_DOUBLE_EQ((*acl)->aksweight().at("A"), 0.3);

  // Is refused only because the first call was played; each call starts from a fresh sandbox and
  // would not see unplayed writes.
  CallResult again = Call("NewAccount", {{"account_name", kNumber}, {"acl", kAB}});
  EXPECT_TRUE(again.resp.status().Is(kErrAccountExists));
  EXPECT_EQ(again.resp.status().message(), "account already exists: " + kNumber);
}

TEST_F(AclManagerTest, NewAccountRefusals) {
  // Names run from a0 to a1024, which makes 1025 entries, one more than the accepted maximum of
  // 1024.
  std::string weights_1025 = R"({"pm":{"rule":1,"acceptValue":1},"aksWeight":{)";
  for (int i = 0; i < 1025; ++i) {
    // The parentheses make the right side a std::string first, so the optional comma is joined to
    // a string and not added to a pointer.
    weights_1025 += (i ? "," : "") + ("\"a" + std::to_string(i) + "\":1");
  }
  weights_1025 += "}}";
  std::string weights_1024 = weights_1025;
  // Removes the last entry with its leading comma, exactly 10 characters, which leaves valid JSON
  // with 1024 weights.
  weights_1024.replace(weights_1024.find(",\"a1024\":1"), 10, "");
  struct Case {
    const char* what;
    contract::Args args;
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
  // Nothing is played between cases, so each starts without the account and the accepted ones can
  // all use kNumber.
  for (const auto& c : cases) {
    CallResult got = Call("NewAccount", c.args, c.qfee);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.resp.ok()) << c.what << ": " << got.resp.status().message();
      continue;
    }
    ASSERT_FALSE(got.resp.ok()) << c.what;
    // Looks for a part of the message, because the decoding errors go on with details from the
    // decoder.
    EXPECT_NE(got.resp.status().message().find(c.error), std::string::npos)
        << c.what << ": " << got.resp.status().message();
    // The checks come before the first put, so a refusal must leave the write set empty.
    EXPECT_TRUE(got.writes.empty()) << c.what;
  }
}

TEST_F(AclManagerTest, SetAccountAclMovesTheIndex) {
  CallResult made = Call("NewAccount", {{"account_name", kNumber}, {"acl", kAB}});
  ASSERT_TRUE(made.resp.ok());
  Play(made);
  // The limit of 1 is exactly the setter's fee, so this call also tests the boundary; the call
  // with 0 below falls short by one.
  CallResult c = Call("SetAccountAcl", {{"account_name", kAccount}, {"acl", kBC}}, 1);
  ASSERT_TRUE(c.resp.ok()) << c.resp.status().message();
  // B is deleted and then put within the same call, and only the final "true" remains in the write
  // set. A keeps its deletion marker.
  EXPECT_EQ(c.writes, (KV{{AK("A", kAccount), kDel},
                          {AK("B", kAccount), "true"},
                          {AK("C", kAccount), "true"},
                          {K("QVAccount", kAccount), kBC}}));
  EXPECT_EQ(c.used.qfee, 1);  // the new-account amount / 1000
  EXPECT_TRUE(Call("SetAccountAcl", {{"account_name", kAccount}, {"acl", kBC}}, 0)
                  .resp.status()
                  .Is(kErrGasNotEnough));

  // An account that does not exist: the sandbox's not-found error and nothing written.
  CallResult missing =
      Call("SetAccountAcl", {{"account_name", "QV2222222222222222@qchain"}, {"acl", kBC}});
  EXPECT_TRUE(missing.resp.status().Is(contract::sandbox::kErrNotFound))
      << missing.resp.status().message();
  EXPECT_TRUE(missing.writes.empty());
}

TEST_F(AclManagerTest, SetMethodAclWriteSet) {
  CallResult c =
      Call("SetMethodAcl", {{"contract_name", "token"}, {"method_name", "issue"}, {"acl", kAB}});
  ASSERT_TRUE(c.resp.ok()) << c.resp.status().message();
  // The key joins contract and method with the byte 1. The escape ends before "issue" because i is
  // not a hex digit; a method name starting with a to f would need a split literal.
  EXPECT_EQ(c.writes, (KV{{K("QVContract", std::string("token\x01issue")), kAB}}));
  EXPECT_EQ(c.used.qfee, 1);
  // Each argument set lacks one of the two names, and both must give the same error.
  for (const contract::Args& args : std::vector<contract::Args>{
           {{"method_name", "issue"}, {"acl", kAB}}, {{"contract_name", "token"}, {"acl", kAB}}}) {
    EXPECT_TRUE(Call("SetMethodAcl", args).resp.status().Is(kErrSetMethodAclParam));
  }
  EXPECT_TRUE(Call("SetMethodAcl",
                   {{"contract_name", "t"}, {"method_name", "m"}, {"acl", R"({"aksWeight":{}})"}})
                  .resp.status()
                  .Is(kErrValidAclNoPm));
  Play(c);
  auto acl = mgr_->GetContractMethodACL("token", "issue");
  ASSERT_TRUE(acl.ok() && acl->has_value());
  // A method without an ACL is a successful read with an empty optional, not an error.
  EXPECT_FALSE(mgr_->GetContractMethodACL("token", "other")->has_value());
}

TEST_F(AclManagerTest, ReadsAndAddresses) {
  // Written straight into the confirmed map because NewAccount would refuse the last two texts,
  // and the test needs stored values that cannot be used.
  ledger_->confirmed[K("QVAccount", kAccount)] = kAB;
  ledger_->confirmed[K("QVAccount", "QV2222222222222222@qchain")] =
      R"({"pm":{"rule":2},"akSets":{"sets":{"x":{"aks":["A","B"]},"y":{"aks":["A"]}}}})";
  ledger_->confirmed[K("QVAccount", "QV3333333333333333@qchain")] = "not json";
  ledger_->confirmed[K("QVAccount", "QV4444444444444444@qchain")] = R"({"pm":{"rule":4}})";

  auto a = mgr_->GetAccountAddresses(kAccount);
  ASSERT_TRUE(a.ok());
  // Sorted so that the comparison does not depend on the order in which names are listed.
  std::sort(a->begin(), a->end());
  EXPECT_EQ(*a, (std::vector<std::string>{"A", "B"}));
  auto b = mgr_->GetAccountAddresses("QV2222222222222222@qchain");
  ASSERT_TRUE(b.ok());
  std::sort(b->begin(), b->end());
  EXPECT_EQ(*b, (std::vector<std::string>{"A", "A", "B"}));  // a name in two sets twice
  // An account never written and one with an unhandled rule must be reported alike.
  EXPECT_TRUE(mgr_->GetAccountAddresses("QV9999999999999999@qchain").status().Is(kErrUnknownRule));
  EXPECT_TRUE(mgr_->GetAccountAddresses("QV4444444444444444@qchain").status().Is(kErrUnknownRule));

  auto bad = mgr_->GetAccountACL("QV3333333333333333@qchain");
  EXPECT_TRUE(bad.status().Is(kErrUnmarshalStoredAcl));
  // Checks the beginning only, since the decoder's own text follows "err:".
  EXPECT_EQ(bad.status().message().rfind("json unmarshal acl failed.acl:not json,err:", 0), 0u);

  // Set last, because from here on every snapshot read in this test fails.
  ledger_->reader_down = true;
  EXPECT_EQ(mgr_->GetAccountACL(kAccount).status().message(),
            "query account acl failed.err:reader down");
  EXPECT_EQ(mgr_->GetContractMethodACL("c", "m").status().message(),
            "query contract method acl failed.err:reader down");
}

// Accounts made by kernel calls and played decide the permission cases through the manager.
TEST_F(AclManagerTest, PermissionTreesOverPlayedAccounts) {
  const std::string sets = "QV3333333333333333@qchain";
  CallResult c = Call("NewAccount", {{"account_name", kNumber}, {"acl", kAB}});
  ASSERT_TRUE(c.resp.ok());
  Play(c);
  // Either s1 with both A and B or s2 with C alone satisfies this account. The set "none" lists
  // nobody, and the case without signers shows that it does not let the account pass.
  c = Call("NewAccount", {{"account_name", "3333333333333333"},
                          {"acl", R"({"pm":{"rule":2},"akSets":{"sets":{"s1":{"aks":["A","B"]},)"
                                  R"("s2":{"aks":["C"]},"none":{"aks":[]}}}})"}});
  ASSERT_TRUE(c.resp.ok());
  Play(c);
  // Signers are written as account/address. In the first case the sum meets the threshold exactly,
  // which shows that equality is enough.
  struct Case {
    const char* what;
    std::string account;
    std::vector<std::string> uris;
    bool want;
  } cases[] = {
      {"0.3 + 0.3 >= 0.6", kAccount, {kAccount + "/A", kAccount + "/B"}, true},
      {"0.3 < 0.6", kAccount, {kAccount + "/A"}, false},
      {"repeat counts once", kAccount, {kAccount + "/A", kAccount + "/A"}, false},
      {"a plain address is ignored", kAccount, {kAccount + "/A", "B"}, false},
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

TEST_F(AclManagerTest, ContextAndManagerParameterErrors) {
  auto ledger = std::make_shared<FakeLedger>();
  // Each of the three calls spoils one argument and keeps the others valid, so every condition of
  // the check is tested alone.
  EXPECT_TRUE(NewAclCtx("", ledger, contract_.get()).status().Is(kErrNewAclCtxParam));
  EXPECT_TRUE(NewAclCtx("c", nullptr, contract_.get()).status().Is(kErrNewAclCtxParam));
  EXPECT_TRUE(NewAclCtx("c", ledger, nullptr).status().Is(kErrNewAclCtxParam));
  EXPECT_TRUE(NewACLManager(nullptr).status().Is(kErrAclCtxSet));
  // The context can still be made, because NewAclCtx does not ask for the amount; the error
  // appears only when the manager is built.
  ledger->gas_error = Status::Error("no genesis");
  auto ctx = NewAclCtx("c", ledger, contract_.get());
  ASSERT_TRUE(ctx.ok());
  // Fails before registering anything (a second registration would stop the process).
  EXPECT_EQ(NewACLManager(*ctx).status().message(), "get create account gas failed.err:no genesis");
}

}  // namespace
}  // namespace qchain::acl
