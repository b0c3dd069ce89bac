// The three governance contracts over the real contract manager and an in-memory versioned
// state: calls commit their writes only when they succeed, as a transaction would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kernel/contract/manager/manager.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/proposal/govern_token/govern_token.h"
#include "kernel/contract/proposal/managers.h"
#include "kernel/contract/proposal/propose/propose.h"
#include "kernel/contract/proposal/timer/timer.h"
#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/logs/logs.h"
#include "lib/testing/testing.h"

namespace qchain::proposal {
namespace {

using contract::Args;
using contract::KContext;
using contract::Limits;
using contract::Response;
using ledger::VersionedData;

// The static initializer runs once per process, however many fixtures call this. The directory is
// static too, so that the log files keep their place until the process exits.
void InitLogsOnce() {
  static const bool done = [] {
    static qchain::testing::TempDir dir;
    std::ofstream(dir.path() + "/log.yaml") << "level: warn\nconsole: false\n";
    return logs::InitLog(dir.path() + "/log.yaml", dir.path()).ok();
  }();
  (void)done;
}

// The committed state: a missing key reads as an empty version; each applied write set is the
// next transaction's.
class Model : public contract::sandbox::FakeModel {
 public:
  // Numbers the transactions itself, so callers pass only the write set: the first one applied
  // becomes "tx1", the next "tx2".
  void Apply(const contract::RWSet& rw) { FakeModel::Apply(rw, "tx" + std::to_string(++tx_)); }
  // While set, reading the proposal counter fails as a broken store would.
  bool fail_counter = false;
  // Returns an error where an absent key would give an empty version, so a test can tell "no
  // counter yet" from "counter unreadable". Every other key still reads normally.
  Result<VersionedData> Get(std::string_view b, std::string_view k) override {
    if (fail_counter && b == "proposal" && k == "id") return Status::Error("injected read failure");
    return FakeModel::Get(b, k);
  }

 private:
  int tx_ = 0;
};

// Reads the live model rather than a frozen copy: writes applied after the reader was made are
// visible through it. The model is borrowed and must outlive the reader.
class TipReader : public ledger::QMSnapshotReader {
 public:
  explicit TipReader(Model* m) : m_(m) {}
  Result<std::string> Get(std::string_view b, std::string_view k) override {
    return m_->Value(b, k);
  }

 private:
  Model* m_;
};

// Stands in for the ledger towards the three governance managers. The pre-distribution and the
// new-account amount are fixed per chain by the test, and tip reads go to the same model that Run
// commits to, so the read side sees each committed call.
class Rely : public LedgerRely {
 public:
  Rely(Model* m, std::vector<Predistribution> pre, int64_t gas)
      : m_(m), pre_(std::move(pre)), gas_(gas) {}
  std::vector<Predistribution> GetGenesisPreDistribution() override { return pre_; }
  int64_t GetNewGovGas() override { return gas_; }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    return std::shared_ptr<ledger::QMSnapshotReader>(std::make_shared<TipReader>(m_));
  }

 private:
  Model* m_;
  std::vector<Predistribution> pre_;
  int64_t gas_;
};

// What one call left behind, kept for failed calls too, so that a test can inspect the fee used
// and the writes of a call that was never committed.
struct Outcome {
  // Remains in place when Run cannot even create a sandbox.
  Result<Response> resp = Status::Error("not run");
  Limits used;
  contract::RWSet rw;
  // Stricter than the test Run uses for committing: a response with status 500 counts as a failure
  // here, yet its writes are applied because the result itself holds a response.
  bool ok() const { return resp.ok() && resp->status < 400; }
  // A call can fail with a status or with a response that carries an error code; either way this
  // gives the text to compare.
  std::string error() const { return resp.ok() ? resp->message : resp.status().message(); }
};

// "relay" under a contract name: calls "to_contract" "to_method" with the other arguments, so
// a test can make a call whose caller is that contract.
Result<Response> Relay(KContext& k) {
  // Works on a copy of the arguments. The two routing names are read out before they are erased,
  // so the target receives only the arguments meant for it.
  Args args = k.GetArgs();
  const std::string c = args["to_contract"], m = args["to_method"];
  args.erase("to_contract");
  args.erase("to_method");
  return k.Call("qkernel", c, m, args);
}

constexpr char kAlice[] = "alice";
constexpr char kBob[] = "bob";
constexpr char kCarol[] = "carol";

// Builds a complete governance chain with Make and drives it through Run, one call per sandbox.
// State passes from call to call only through the model, and the helpers below differ just in who
// appears as caller and initiator.
class Governance : public ::testing::Test {
 protected:
  // May be called repeatedly within one test: each call starts from an empty model and a new
  // manager, so the cases of a table do not affect each other. The default amount of 1000 gives a
  // transfer fee of 1.
  void Make(std::vector<Predistribution> pre, int64_t gas = 1000) {
    InitLogsOnce();
    model_ = std::make_unique<Model>();
    cfg_ = contract::testing::KernelOnlyConfig();
    auto m = contract::testing::NewManager(dir_.path(), "gov", &core_, model_.get(), &cfg_);
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    mgr_ = std::move(*m);
    // One shared object serves all three managers, so they agree on the amount, the
    // pre-distribution and the tip.
    auto rely = std::make_shared<Rely>(model_.get(), std::move(pre), gas);
    auto g = NewGovCtx("gov", rely, mgr_.get());
    ASSERT_TRUE(g.ok());
    auto gm = NewGovManager(*g);
    ASSERT_TRUE(gm.ok()) << gm.status().ToString();
    gov_ = *gm;
    auto p = NewProposeCtx("gov", rely, mgr_.get());
    ASSERT_TRUE(p.ok());
    auto pm = NewProposeManager(*p);
    ASSERT_TRUE(pm.ok());
    prop_ = *pm;
    auto t = NewTimerTaskCtx("gov", rely, mgr_.get());
    ASSERT_TRUE(t.ok());
    // Only the success of this step matters here, as the tests reach the timer through
    // "$timer_task" calls and keep no handle to it.
    ASSERT_TRUE(NewTimerTaskManager(*t).ok());

    auto& r = mgr_->GetKernRegistry();
    // The three names cover the different rights: "$vdpos" may lock tokens but not add timer
    // tasks, "$proposal" may do both, "$other" neither.
    for (const char* c : {"$vdpos", "$proposal", "$other"}) r.RegisterKernMethod(c, "relay", Relay);
    // "$mark" "hit" appends the task's "n" to a log; "fail" fails after a write.
    r.RegisterKernMethod("$mark", "hit", [](KContext& k) -> Result<Response> {
      // A scheduled task hands its arguments over as one JSON text under "args", not as separate
      // entries, so "n" has to be parsed out of it.
      auto args = json::Parse(k.GetArgs().at("args"));
      // A failed read means that the log is still empty; the first entry then goes in without a
      // leading comma.
      auto log = k.Get("marks", "log");
      std::string n = args.ok() ? (*args)["n"].text() : "?";
      QC_RETURN_IF_ERROR(k.Put("marks", "log", log.ok() ? *log + "," + n : n));
      return Response{200, "ok", ""};
    });
    r.RegisterKernMethod("$mark", "fail", [](KContext& k) -> Result<Response> {
      // The write comes before the error on purpose of the check in the timer test, which looks at
      // whether a failed target's writes survive.
      QC_RETURN_IF_ERROR(k.Put("marks", "failed", "wrote"));
      return Status::Error("target failed");
    });
  }

  // Runs one call as a transaction would: a fresh sandbox over the model, a context on it, the
  // invocation, then the commit. Without a sandbox or a context it returns early and the model is
  // untouched.
  Outcome Run(const std::string& contract, const std::string& method, const Args& args,
              const std::string& initiator = kAlice, Limits limits = contract::kMaxLimits) {
    Outcome o;
    auto sb = mgr_->NewStateSandbox({model_.get(), nullptr});
    if (!sb.ok()) return o;
    contract::ContextConfig cc;
    cc.state = sb->get();
    cc.initiator = initiator;
    cc.module = "qkernel";
    cc.contract_name = contract;
    cc.resource_limits = limits;
    auto ctx = mgr_->NewContext(cc);
    if (!ctx.ok()) {
      o.resp = ctx.status();
      return o;
    }
    o.resp = (*ctx)->Invoke(method, args);
    // Read before the context is released, and recorded for failed calls as well.
    o.used = (*ctx)->ResourceUsed();
    (void)(*ctx)->Release();
    // Taken whatever the result, so that tests can assert that a refused call wrote nothing.
    o.rw = (*sb)->GetRWSet();
    // The commit point. On an error the sandbox is simply dropped, which is what undoes the
    // partial writes of a method that fails midway.
    if (o.resp.ok()) model_->Apply(o.rw);
    return o;
  }

  // A call made by `via` on behalf of `initiator`.
  Outcome RunVia(const std::string& via, const std::string& contract, const std::string& method,
                 Args args, const std::string& initiator = kAlice) {
    // `args` is a by-value copy, so adding the routing names leaves the caller's map as it was.
    args["to_contract"] = contract;
    args["to_method"] = method;
    // Enters at the "relay" method of `via`; the target then sees `via` as its caller while the
    // initiator stays the same.
    return Run(via, "relay", args, initiator);
  }

  // Goes through "$vdpos" because a direct call has no authority to lock. The initiator is alice
  // whichever account `from` names, since the contract checks the caller alone.
  Outcome Lock(const std::string& from, const std::string& amount, const std::string& type) {
    return RunVia("$vdpos", "$govern_token", "Lock",
                  {{"from", from}, {"amount", amount}, {"lock_type", type}});
  }
  // Takes the same route as Lock, so both succeed or fail on their arguments and not on authority.
  Outcome UnLock(const std::string& from, const std::string& amount, const std::string& type) {
    return RunVia("$vdpos", "$govern_token", "UnLock",
                  {{"from", from}, {"amount", amount}, {"lock_type", type}});
  }
  // The stored balance record of an account ("" when none).
  std::string Balance(const std::string& who) {
    return model_->Value("governToken", std::string("balanceOf_") + who);
  }
  // Has neither an initiator nor a calling contract, the one combination that the timer accepts
  // for "Do"; TimerCallerChecks covers the others.
  Outcome Do(const std::string& height) {
    return Run("$timer_task", "Do", {{"block_height", height}}, "");
  }

  // The manager borrows the core, the configuration and the model. Members are destroyed in
  // reverse order, so `mgr_` has to stay declared after these three.
  qchain::testing::TempDir dir_;
  contract::testing::OpenCore core_;
  contract::ContractConfig cfg_;
  std::unique_ptr<Model> model_;
  std::unique_ptr<contract::Manager> mgr_;
  std::shared_ptr<state::GovManager> gov_;
  std::shared_ptr<state::ProposeManager> prop_;
};

// Builds the exact stored text, without spaces and with "ordinary" before "vdpos", since tests
// compare records as strings. Rec(100, 30, 50) is a total of 100 with 30 and 50 locked.
std::string Rec(int total, int ordinary, int vdpos) {
  return R"({"total_balance":)" + std::to_string(total) + R"(,"locked_balances":{"ordinary":)" +
         std::to_string(ordinary) + R"(,"vdpos":)" + std::to_string(vdpos) + "}}";
}

// Runs the whole life of Init per case: not initialized, first call, answers from the stored
// records, and a second call that must be refused.
TEST_F(Governance, InitWritesThePredistributionOnce) {
  struct Case {
    const char* what;
    std::vector<Predistribution> pre;
    std::string error;  // "" when Init succeeds
    std::string supply;
    std::map<std::string, std::string> records;
  } cases[] = {
      {"two accounts",
       {{kAlice, "700"}, {kBob, "300"}},
       "",
       "1000",
       {{kAlice, Rec(700, 0, 0)}, {kBob, Rec(300, 0, 0)}}},
      {"one address twice: the later quota, both counted",
       {{kAlice, "10"}, {kAlice, "5"}},
       "",
       "15",
       {{kAlice, Rec(5, 0, 0)}}},
      {"empty list", {}, "", "0", {}},
      {"a negative quota",
       {{kAlice, "10"}, {kBob, "-1"}},
       "init gov tokens failed, parse genesis account error, negative amount",
       "",
       {}},
      {"a quota that is not a plain decimal",
       {{kAlice, "1e3"}},
       "init gov tokens failed, parse genesis account error, invalid amount",
       "",
       {}},
  };
  for (const auto& c : cases) {
    // With an amount of 4000, the check on the fee below shows that Init charges the full amount,
    // where a transfer would cost 4000 / 1000 = 4.
    Make(c.pre, 4000);
    auto before = gov_->DetermineGovTokenIfInitialized();
    ASSERT_TRUE(before.ok());
    EXPECT_FALSE(*before) << c.what;
    Outcome init = Run("$govern_token", "Init", {});
    if (!c.error.empty()) {
      EXPECT_EQ(init.error(), c.error) << c.what;
      // In the negative case alice's valid quota comes first and her record is already written
      // when bob's "-1" fails, so an empty balance proves that the write was dropped.
      EXPECT_EQ(Balance(kAlice), "") << c.what << ": nothing committed";
      continue;
    }
    ASSERT_TRUE(init.ok()) << c.what << ": " << init.error();
    EXPECT_EQ(init.used.qfee, 4000) << c.what;
    EXPECT_TRUE(*gov_->DetermineGovTokenIfInitialized()) << c.what;
    EXPECT_EQ(Run("$govern_token", "TotalSupply", {}).resp->body, c.supply) << c.what;
    // The stored record and the answer of "Query" must be the same text.
    for (const auto& [who, rec] : c.records) {
      EXPECT_EQ(Balance(who), rec) << c.what;
      EXPECT_EQ(Run("$govern_token", "Query", {{"account", who}}).resp->body, rec) << c.what;
    }
    Outcome again = Run("$govern_token", "Init", {});
    EXPECT_EQ(again.error(), "Govern tokens has been initialized.") << c.what;
    // The refusal comes before any write, not merely before the commit.
    EXPECT_TRUE(again.rw.wset.empty()) << c.what;
  }
}

// Compares the manager's read side, which goes through the tip reader, with the contract's own
// queries, before and after Init.
TEST_F(Governance, ReadSideAnswersFromTheTip) {
  Make({{kAlice, "700"}});
  // The manager can be asked before Init; it reports a missing record as an error, not as a zero
  // balance.
  auto missing = gov_->GetGovTokenBalance(kAlice);
  EXPECT_EQ(missing.status().message(), "no sender found");
  EXPECT_EQ(Run("$govern_token", "TotalSupply", {}).ok(), false) << "before Init";
  ASSERT_TRUE(Run("$govern_token", "Init", {}).ok());
  auto b = gov_->GetGovTokenBalance(kAlice);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->total_balance(), "700");
  // An account without locks shows empty text in this field, not "0".
  EXPECT_EQ(b->locked_balance_for_proposal(), "");
  EXPECT_EQ(Run("$govern_token", "Query", {{"account", kBob}}).error(),
            "query account gov tokens balance failed, query account balance error:no sender found");
}

TEST_F(Governance, TransfersWithLocks) {
  // alice: 100 with 30 "ordinary" and 50 "vdpos" locked; carol: 40 with 10 "ordinary".
  struct Case {
    // The last three fields have defaults, so most cases state only the receiver, the amount and
    // the records. An empty `error` means that the call must succeed and `fee` is checked;
    // otherwise `fee` is ignored.
    const char* what;
    std::string to;
    // Optional, because a missing argument and an empty one are refused with different messages.
    std::optional<std::string> amount;
    std::string error;
    std::string alice, receiver;  // records after the call
    int64_t gas = 1000;
    int64_t qfee_limit = contract::kMaxLimits.qfee;
    int64_t fee = 1;
  } cases[] = {
      {"all that both locks leave", kBob, "50", "", Rec(50, 30, 50), Rec(50, 0, 0)},
      {"one more than the vdpos lock leaves", kBob, "51",
       "transfer gov tokens failed, sender's insufficient balance", Rec(100, 30, 50), ""},
      {"zero", kBob, "0", "", Rec(100, 30, 50), Rec(0, 0, 0)},
      {"to oneself", kAlice, "50", "", Rec(100, 30, 50), Rec(100, 30, 50)},
      {"to oneself, more than available", kAlice, "51",
       "transfer gov tokens failed, sender's insufficient balance", Rec(100, 30, 50),
       Rec(100, 30, 50)},
      {"to an account holding locks", kCarol, "20", "", Rec(80, 30, 50), Rec(60, 10, 0)},
      {"negative", kBob, "-1", "transfer gov tokens failed, parse amount error", Rec(100, 30, 50),
       ""},
      {"with a sign", kBob, "+5", "transfer gov tokens failed, parse amount error",
       Rec(100, 30, 50), ""},
      {"a fraction", kBob, "1.5", "transfer gov tokens failed, parse amount error",
       Rec(100, 30, 50), ""},
      {"empty", kBob, "", "transfer gov tokens failed, parse amount error", Rec(100, 30, 50), ""},
      {"no amount", kBob, std::nullopt, "transfer gov tokens failed, to is nil or amount is nil",
       Rec(100, 30, 50), ""},
      {"fee 0 under 1000: a zero limit passes", kBob, "1", "", Rec(99, 30, 50), Rec(1, 0, 0), 999,
       0, 0},
      {"fee 1 at 1000: a zero limit is refused", kBob, "1", "gas not enough, expect no less than 1",
       Rec(100, 30, 50), "", 1000, 0},
      {"fee amount / 1000, truncated", kBob, "1", "", Rec(99, 30, 50), Rec(1, 0, 0), 5999,
       contract::kMaxLimits.qfee, 5},
  };
  // Each case gets a new chain, so the amounts in the table start from the same balances. With
  // alice's 100 and a largest lock of 50, she can send at most 50.
  for (const auto& c : cases) {
    Make({{kAlice, "100"}, {kCarol, "40"}}, c.gas);
    ASSERT_TRUE(Run("$govern_token", "Init", {}).ok());
    // The locks are placed with the case's own amount, 999 included: locking compares no fee with
    // the limit, so these steps succeed in every case.
    ASSERT_TRUE(Lock(kAlice, "30", "ordinary").ok());
    ASSERT_TRUE(Lock(kAlice, "50", "vdpos").ok());
    ASSERT_TRUE(Lock(kCarol, "10", "ordinary").ok());
    Args args{{"to", c.to}};
    if (c.amount) args["amount"] = *c.amount;
    Limits limits = contract::kMaxLimits;
    // Only the fee limit varies; the other limits stay at their maximum so that they cannot cause
    // the refusal.
    limits.qfee = c.qfee_limit;
    Outcome t = Run("$govern_token", "Transfer", args, kAlice, limits);
    if (c.error.empty()) {
      EXPECT_TRUE(t.ok()) << c.what << ": " << t.error();
      EXPECT_EQ(t.used.qfee, c.fee) << c.what;
    } else {
      EXPECT_EQ(t.error(), c.error) << c.what;
    }
    // Checked after refusals too, where the record must still be the one from before the call.
    EXPECT_EQ(Balance(kAlice), c.alice) << c.what;
    // For a transfer to oneself the receiver's record is alice's, which was just compared.
    if (c.to != kAlice) {
      EXPECT_EQ(Balance(c.to), c.receiver) << c.what;
    }
  }
  Make({{kAlice, "100"}});
  ASSERT_TRUE(Run("$govern_token", "Init", {}).ok());
  // Bob has no record at all, so the sender lookup fails before any amount is compared.
  EXPECT_EQ(Run("$govern_token", "Transfer", {{"to", kAlice}, {"amount", "1"}}, kBob).error(),
            "transfer gov tokens failed, query sender balance error");
}

// Checks who may lock, which amounts and types are accepted, and that the two lock types are
// limited separately from each other.
TEST_F(Governance, LocksAndUnlocks) {
  // One call within a case. Steps share a chain, so a later step sees the locks that earlier ones
  // placed.
  struct Step {
    const char* via;  // "" for a direct call by the transaction
    const char* method;
    std::string from, amount, type;
    std::string error;  // "" when it succeeds
  };
  // Sixty ordinary and seventy vdpos both fit on a total of 100, as each type is held against the
  // total alone. A second ordinary lock of 41 after 60 fails, because only 40 remain for that
  // type.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string alice;  // alice's record afterwards
  } cases[] = {
      {"direct lock",
       {{"", "Lock", kAlice, "1", "ordinary", "caller  no authority to LockGovernTokens"}},
       Rec(100, 0, 0)},
      {"direct unlock",
       {{"", "UnLock", kAlice, "1", "ordinary", "caller  no authority to UnLockGovernTokens"}},
       Rec(100, 0, 0)},
      {"another contract",
       {{"$other", "Lock", kAlice, "1", "ordinary",
         "caller $other no authority to LockGovernTokens"}},
       Rec(100, 0, 0)},
      {"unknown lock type",
       {{"$vdpos", "Lock", kAlice, "1", "stake",
         "lock gov tokens failed, lock_type invalid: stake"}},
       Rec(100, 0, 0)},
      {"independent holds",
       {{"$vdpos", "Lock", kAlice, "60", "ordinary", ""},
        {"$proposal", "Lock", kAlice, "70", "vdpos", ""}},
       Rec(100, 60, 70)},
      {"more than available",
       {{"$vdpos", "Lock", kAlice, "60", "ordinary", ""},
        {"$vdpos", "Lock", kAlice, "41", "ordinary",
         "lock gov tokens failed, account available balance insufficient"}},
       Rec(100, 60, 0)},
      {"negative lock",
       {{"$vdpos", "Lock", kAlice, "-5", "ordinary", "lock gov tokens failed, amount invalid: -5"}},
       Rec(100, 0, 0)},
      {"signed lock",
       {{"$vdpos", "Lock", kAlice, "+5", "ordinary", "lock gov tokens failed, amount invalid: +5"}},
       Rec(100, 0, 0)},
      {"exponent lock",
       {{"$vdpos", "Lock", kAlice, "1e2", "ordinary",
         "lock gov tokens failed, amount invalid: 1e2"}},
       Rec(100, 0, 0)},
      {"empty lock",
       {{"$vdpos", "Lock", kAlice, "", "ordinary", "lock gov tokens failed, amount invalid: "}},
       Rec(100, 0, 0)},
      {"negative unlock would raise the balance",
       {{"$vdpos", "Lock", kAlice, "30", "ordinary", ""},
        {"$vdpos", "UnLock", kAlice, "-70", "ordinary",
         "unlock gov tokens failed, amount invalid: -70"}},
       Rec(100, 30, 0)},
      {"unlock more than the lock",
       {{"$vdpos", "Lock", kAlice, "30", "ordinary", ""},
        {"$vdpos", "UnLock", kAlice, "31", "ordinary",
         "unlock gov tokens failed, amount exceeds the locked balance"}},
       Rec(100, 30, 0)},
      {"unlock all of it",
       {{"$vdpos", "Lock", kAlice, "30", "vdpos", ""},
        {"$vdpos", "UnLock", kAlice, "30", "vdpos", ""}},
       Rec(100, 0, 0)},
      {"unlock of an account without record",
       {{"$vdpos", "UnLock", kBob, "1", "nothing",
         "unlock gov tokens failed, query account balance error"}},
       Rec(100, 0, 0)},
  };
  for (const auto& c : cases) {
    Make({{kAlice, "100"}});
    ASSERT_TRUE(Run("$govern_token", "Init", {}).ok());
    for (const auto& s : c.steps) {
      Args args{{"from", s.from}, {"amount", s.amount}, {"lock_type", s.type}};
      // An empty `via` makes a direct call, whose caller is the empty string; this is why the
      // expected messages have two spaces after "caller".
      Outcome o = *s.via ? RunVia(s.via, "$govern_token", s.method, args)
                         : Run("$govern_token", s.method, args);
      if (s.error.empty()) {
        EXPECT_TRUE(o.ok()) << c.what << ": " << o.error();
      } else {
        // The last case also fixes the order of checks in an unlock: bob has no record and the
        // type "nothing" is invalid, and the balance error is the one reported.
        EXPECT_EQ(o.error(), s.error) << c.what;
      }
    }
    // Compared once after all steps, so a refused last step must leave the result of the earlier
    // ones intact.
    EXPECT_EQ(Balance(kAlice), c.alice) << c.what;
  }
}

// Crosses callers with initiators: "Do" needs both to be empty, while "Add" looks for the calling
// contract "$proposal".
TEST_F(Governance, TimerCallerChecks) {
  const std::string trigger = R"({"module":"qkernel","contract":"$mark","method":"hit","args":{}})";
  struct Case {
    const char* what;
    const char* via;  // "" for a direct call
    const char* method;
    std::string initiator;
    std::string error;
  } cases[] = {
      {"Do as the state's own invocation", "", "Do", "", ""},
      {"Do from a transaction", "", "Do", kAlice, timer::kErrDoCaller.text},
      {"Do from a contract, no initiator", "$proposal", "Do", "", timer::kErrDoCaller.text},
      {"Do from a contract in a transaction", "$proposal", "Do", kAlice, timer::kErrDoCaller.text},
      {"Add from a transaction", "", "Add", kAlice, timer::kErrAddCaller.text},
      {"Add without initiator or caller", "", "Add", "", timer::kErrAddCaller.text},
      {"Add from the proposal contract", "$proposal", "Add", kAlice, ""},
      {"Add from another contract", "$other", "Add", kAlice, timer::kErrAddCaller.text},
      {"Add from a consensus contract", "$vdpos", "Add", kAlice, timer::kErrAddCaller.text},
  };
  for (const auto& c : cases) {
    // No accounts and no Init, since scheduling does not depend on the token.
    Make({});
    // Both methods get the same arguments, so a case differs only in who calls.
    Args args{{"block_height", "1"}, {"trigger", trigger}};
    Outcome o = *c.via ? RunVia(c.via, "$timer_task", c.method, args, c.initiator)
                       : Run("$timer_task", c.method, args, c.initiator);
    if (c.error.empty()) {
      EXPECT_TRUE(o.ok()) << c.what << ": " << o.error();
    } else {
      EXPECT_EQ(o.error(), c.error) << c.what;
      // The id counter is still absent, so a refused call did not use up a task id.
      EXPECT_EQ(model_->Value("timer", "id"), "") << c.what;
    }
  }
}

// Task keys join the height and a running id, and the id counter is shared by all heights. The
// test relies on this to get ids of one and two digits under height 7.
TEST_F(Governance, DoRunsTheTasksOfItsHeightInKeyOrder) {
  Make({});
  // The assertion leaves only the lambda, not the test, when adding fails.
  auto add = [&](const std::string& height, const std::string& trigger) {
    Outcome o =
        RunVia("$proposal", "$timer_task", "Add", {{"block_height", height}, {"trigger", trigger}});
    ASSERT_TRUE(o.ok()) << o.error();
  };
  auto hit = [](int n) {
    return R"({"height":0,"module":"qkernel","contract":"$mark","method":"hit","args":{"n":)" +
           std::to_string(n) + "}}";
  };
  // These take ids 1 to 8 under height 12, so the tasks for height 7 begin at id 9 and the one for
  // height 1 gets id 14.
  for (int i = 1; i <= 8; ++i) add("12", hit(i));
  EXPECT_EQ(model_->Value("timer", "id"), "8");
  add("7", hit(9));
  add("7", hit(10));
  // Adding does not validate the trigger text; the bad task matters only when its height is run,
  // where it must not stop the ones after it.
  add("7", "not json");
  add("7", R"({"module":"qkernel","contract":"$mark","method":"fail","args":{}})");
  add("7", hit(13));
  // Height 1 is a text prefix of height 12, so a scan that left out the separator would also run
  // the eight tasks above.
  add("1", hit(14));
  EXPECT_EQ(model_->Value("timer", "7_11"), "not json") << "stored as given";

  Outcome none = Do("99");
  EXPECT_TRUE(none.ok());
  // A height without tasks is a success that writes nothing.
  EXPECT_TRUE(none.rw.wset.empty());

  Outcome one = Do("1");
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(model_->Value("marks", "log"), "14") << "not the tasks of height 12";

  Outcome seven = Do("7");
  // One task of this height is unreadable and another fails, yet the call as a whole succeeds.
  ASSERT_TRUE(seven.ok()) << seven.error();
  EXPECT_EQ(seven.resp->status, 200);
  // Keys 7_10, 7_11 (skipped), 7_12 (fails, its write kept), 7_13, 7_9.
  EXPECT_EQ(model_->Value("marks", "log"), "14,10,13,9");
  EXPECT_EQ(model_->Value("marks", "failed"), "wrote");
  // The repeated run appends 10, 13 and 9 again, so running a height twice repeats its effects.
  EXPECT_EQ(Do("7").ok(), true) << "tasks are never deleted";
  EXPECT_EQ(model_->Value("marks", "log"), "14,10,13,9,10,13,9");
}

// The parts are inserted as raw JSON and callers bring their own quotes. This lets a test pass the
// number 51 in place of the text "51", or null for the trigger.
std::string ProposalJson(const std::string& percent, const std::string& stop,
                         const std::string& trigger) {
  return R"({"args":{"min_vote_percent":)" + percent + R"(,"stop_vote_height":)" + stop +
         R"(},"trigger":)" + trigger + "}";
}
// A trigger aimed at the "$mark" contract, whose log or failure shows whether it ran. Its "n" is a
// number, so a hit is logged as 1.
std::string MarkTrigger(int64_t height, const std::string& method = "hit") {
  return R"({"height":)" + std::to_string(height) +
         R"(,"module":"qkernel","contract":"$mark","method":")" + method + R"(","args":{"n":1}})";
}

// Each case breaks one rule of an otherwise valid proposal: a percent from 51 to 100 given as
// text, a plain decimal stop height, and a trigger height above it.
TEST_F(Governance, ProposeRefusesBadArguments) {
  struct Case {
    const char* what;
    std::string proposal;
    std::string error;
  } cases[] = {
      {"percent below 51", ProposalJson(R"("50")", R"("10")", MarkTrigger(20)),
       "min_vote_percent err, 50"},
      {"percent above 100", ProposalJson(R"("101")", R"("10")", MarkTrigger(20)),
       "min_vote_percent err, 101"},
      {"percent with a fraction", ProposalJson(R"("51.5")", R"("10")", MarkTrigger(20)),
       "min_vote_percent parse, 51.5"},
      {"percent as a number", ProposalJson("51", R"("10")", MarkTrigger(20)),
       "no min_vote_percent or stop_vote_height found"},
      {"empty stop height", ProposalJson(R"("51")", R"("")", MarkTrigger(20)),
       "no min_vote_percent or stop_vote_height found"},
      {"stop height with a leading zero", ProposalJson(R"("51")", R"("0120")", MarkTrigger(200)),
       "vote_stop_height err, 0120"},
      {"stop height with a sign", ProposalJson(R"("51")", R"("+10")", MarkTrigger(20)),
       "vote_stop_height err, +10"},
      {"negative stop height", ProposalJson(R"("51")", R"("-10")", MarkTrigger(20)),
       "vote_stop_height err, -10"},
      {"stop height with a fraction", ProposalJson(R"("51")", R"("10.0")", MarkTrigger(20)),
       "vote_stop_height err, 10.0"},
      {"trigger at the stop height", ProposalJson(R"("51")", R"("10")", MarkTrigger(10)),
       "trigger_height must be bigger than stop_vote_height"},
      {"no trigger", ProposalJson(R"("51")", R"("10")", "null"), "no trigger found"},
  };
  for (const auto& c : cases) {
    // Alice holds 5000, well over the deposit of 1000, so the refusal comes from the argument and
    // not from her balance.
    Make({{kAlice, "5000"}});
    ASSERT_TRUE(Run("$govern_token", "Init", {}).ok());
    EXPECT_EQ(Run("$proposal", "Propose", {{"proposal", c.proposal}}).error(), c.error) << c.what;
    // Neither the proposal counter nor the timer counter exists afterwards, so a refused proposal
    // takes no id and schedules no count.
    EXPECT_EQ(model_->Value("proposal", "id"), "") << c.what;
    EXPECT_EQ(model_->Value("timer", "id"), "") << c.what;
  }
  // A proposer without the deposit's 1000 available tokens.
  Make({{kAlice, "999"}});
  ASSERT_TRUE(Run("$govern_token", "Init", {}).ok());
  // The arguments are valid here, so the call gets as far as the deposit, and the lock error of
  // the token contract reaches the proposer unchanged.
  EXPECT_EQ(Run("$proposal", "Propose",
                {{"proposal", ProposalJson(R"("51")", R"("10")", MarkTrigger(20))}})
                .error(),
            "lock gov tokens failed, account available balance insufficient");
  EXPECT_EQ(Balance(kAlice), Rec(999, 0, 0));
}

// Guards against treating an unreadable counter as an absent one: numbering would then restart at
// 1 and the second proposal would replace the first.
TEST_F(Governance, ACounterThatCannotBeReadStartsNoNewSeries) {
  Make({{kAlice, "5000"}});
  ASSERT_TRUE(Run("$govern_token", "Init", {}).ok());
  const std::string proposal = ProposalJson(R"("51")", R"("10")", MarkTrigger(20));
  Outcome first = Run("$proposal", "Propose", {{"proposal", proposal}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.resp->body, "1");  // absent counter: the first id
  // Kept to show later that the failed attempt left the first proposal as it was.
  const std::string stored = model_->Value("proposal", "1");
  // Set for just one call, so that the next one reads the real counter again.
  model_->fail_counter = true;
  Outcome failed = Run("$proposal", "Propose", {{"proposal", proposal}});
  model_->fail_counter = false;
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "next proposal id failed, read id error: injected read failure");
  EXPECT_EQ(model_->Value("proposal", "1"), stored);  // proposal 1 not written over
  // The same proposal gets id 2 once the counter can be read, so the failed attempt did not
  // consume an id.
  Outcome next = Run("$proposal", "Propose", {{"proposal", proposal}});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next.resp->body, "2");
}

// Follows four proposals on one chain through passing, cancelling, a failing target and rejection.
// The supply is 5000, so at 51 percent the threshold is 5000 * 51 / 100 = 2550 votes.
TEST_F(Governance, ProposalVotesThawAndTheScheduledCalls) {
  Make({{kAlice, "4000"}, {kBob, "1000"}});
  ASSERT_TRUE(Run("$govern_token", "Init", {}).ok());
  // Returns the new id, or an empty string on failure, so the equality checks at the call sites
  // stop the test.
  auto propose = [&](const std::string& stop, const std::string& trigger) {
    Outcome o = Run("$proposal", "Propose",
                    {{"proposal", ProposalJson(R"("51")", "\"" + stop + "\"", trigger)}});
    EXPECT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o.used.qfee, 100);
    return o.ok() ? o.resp->body : "";
  };
  // Returns the whole outcome because some votes below are expected to be refused.
  auto vote = [&](const std::string& id, const std::string& amount, const std::string& who) {
    return Run("$proposal", "Vote", {{"proposal_id", id}, {"amount", amount}}, who);
  };
  // Reads the stored JSON directly, so the test sees the contract's own status words and not the
  // read side's enum.
  auto status = [&](const std::string& id) {
    auto p = json::Parse(model_->Value("proposal", id));
    return p.ok() ? (*p)["status"].text() : "?";
  };

  // 1: passes with a trigger height of 0: counted at 5, locks released then.
  ASSERT_EQ(propose("5", MarkTrigger(0)), "1");
  // The deposit is booked as alice's lock on this proposal, under a key made of the proposal id
  // and the account.
  EXPECT_EQ(model_->Value("proposal", "lock_1_alice"), "1000");
  EXPECT_EQ(
      model_->Value("timer", "5_1"),
      R"({"height":0,"module":"qkernel","contract":"$proposal","method":"CheckVoteResult","args":{"proposal_id":"MQ=="}})");
  // Two votes by one account add up in a single lock entry: 5 + 7 = 12.
  ASSERT_TRUE(vote("1", "5", kBob).ok());
  ASSERT_TRUE(vote("1", "7", kBob).ok());
  EXPECT_EQ(model_->Value("proposal", "lock_1_bob"), "12");
  ASSERT_TRUE(vote("1", "2600", kAlice).ok());
  // The deposit of 1000 and the 2600 votes are held under the same lock type, giving 3600.
  EXPECT_EQ(Balance(kAlice), Rec(4000, 3600, 0)) << "deposit and votes";
  EXPECT_EQ(vote("1", "-1", kBob).error(), "vote failed, amount is not valid: -1");
  // Only the proposer may thaw. The next check shows that even she cannot once votes are in: 12
  // from bob and 2600 from alice make 2612.
  EXPECT_EQ(Run("$proposal", "Thaw", {{"proposal_id", "1"}}, kBob).error(),
            "no authority to thaw: bob");
  EXPECT_EQ(Run("$proposal", "Thaw", {{"proposal_id", "1"}}).error(),
            "some one has voted 2612 tickets, can not thaw now");

  // Direct calls of the scheduled methods carry an empty caller.
  const std::string task_args = R"({"proposal_id":"MQ=="})";
  // Tried with an initiator and then without one: neither makes up for the missing calling
  // contract.
  EXPECT_EQ(Run("$proposal", "CheckVoteResult", {{"args", task_args}}).error(),
            "caller  no authority to CheckVoteResult");
  EXPECT_EQ(Run("$proposal", "Trigger", {{"args", task_args}}, "").error(),
            "caller  no authority to Trigger");

  // Height 5 runs the count that Propose scheduled: 2612 votes reach 2550.
  ASSERT_TRUE(Do("5").ok());
  EXPECT_EQ(status("1"), "passed");
  EXPECT_EQ(Balance(kAlice), Rec(4000, 0, 0)) << "trigger height 0: released at the count";
  EXPECT_EQ(Balance(kBob), Rec(1000, 0, 0));
  EXPECT_EQ(vote("1", "1", kBob).error(), "proposal status is passed,can not vote now");

  // 2: cancelled before any vote; its count later answers 500 and changes nothing.
  ASSERT_EQ(propose("6", MarkTrigger(9)), "2");
  // A zero vote is accepted and leaves the vote total at 0, so the proposal can still be thawed in
  // the next step.
  ASSERT_TRUE(vote("2", "0", kBob).ok()) << "a vote of 0";
  ASSERT_TRUE(Run("$proposal", "Thaw", {{"proposal_id", "2"}}).ok());
  EXPECT_EQ(status("2"), "cancelled");
  EXPECT_EQ(Balance(kAlice), Rec(4000, 0, 0));
  // Thawing does not remove the scheduled count. It still runs at height 6, and the timer call
  // succeeds although the proposal is no longer open.
  Outcome stale = Do("6");
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(status("2"), "cancelled");
  // No target has been called so far: the first proposal had trigger height 0 and the second was
  // cancelled.
  EXPECT_EQ(model_->Value("marks", "log"), "");

  // 3: passes, its target fails at the trigger height: completed_failure, locks released.
  ASSERT_EQ(propose("7", MarkTrigger(8, "fail")), "3");
  // On their own these 2600 votes pass the threshold of 2550.
  ASSERT_TRUE(vote("3", "2600", kAlice).ok());
  ASSERT_TRUE(Do("7").ok());
  EXPECT_EQ(status("3"), "passed");
  EXPECT_EQ(Balance(kAlice), Rec(4000, 3600, 0)) << "kept until the trigger";
  // The target returns an error, but the timer call must still be committed, or the new status and
  // the released locks would be lost.
  ASSERT_TRUE(Do("8").ok());
  EXPECT_EQ(status("3"), "completed_failure");
  EXPECT_EQ(Balance(kAlice), Rec(4000, 0, 0));

  // 4: rejected: locks released at the count.
  ASSERT_EQ(propose("10", MarkTrigger(11)), "4");
  // A hundred votes are far below 2550.
  ASSERT_TRUE(vote("4", "100", kBob).ok());
  ASSERT_TRUE(Do("10").ok());
  EXPECT_EQ(status("4"), "rejected");
  EXPECT_EQ(Balance(kAlice), Rec(4000, 0, 0));
  EXPECT_EQ(Balance(kBob), Rec(1000, 0, 0));

  // The stored JSON is read back through the manager, which turns the status word into an enum and
  // the nested trigger into a message.
  auto read = prop_->GetProposalByID("3");
  ASSERT_TRUE(read.ok()) << read.status().ToString();
  EXPECT_EQ(read->status(), protos::FAILURE);
  EXPECT_EQ(read->vote_amount(), "2600");
  EXPECT_EQ(read->trigger().height(), 8);
  EXPECT_EQ(read->args().at("min_vote_percent"), "51");
  EXPECT_EQ(read->trigger().args().at("n"), "1");
  // Only the start of the message is compared, because the rest comes from the JSON parser. A
  // missing proposal fails here as text that does not parse.
  EXPECT_EQ(prop_->GetProposalByID("99").status().message().rfind("json unmarshal proposal", 0),
            0u);
}

}  // namespace
}  // namespace qchain::proposal

namespace qchain::proposal {
namespace {

// The count against the stored supply: threshold = supply * percent / 100, rounded down.
TEST_F(Governance, VoteCountThreshold) {
  // At 51 percent, 7 * 51 / 100 = 3.57 rounds down to 3, so 3 votes pass and 2 do not. For 1000
  // the threshold is exactly 510, and reaching it is enough.
  struct Case {
    std::string supply, percent, votes, status;
  } cases[] = {
      {"7", "51", "3", "passed"},         {"7", "51", "2", "rejected"},
      {"1000", "51", "509", "rejected"},  {"1000", "51", "510", "passed"},
      {"1000", "100", "999", "rejected"}, {"1000", "100", "1000", "passed"},
  };
  for (const auto& c : cases) {
    // The balance has to cover the deposit of 1000 plus up to 1000 votes, whatever supply the case
    // names.
    Make({{kAlice, "5000"}});
    ASSERT_TRUE(Run("$govern_token", "Init", {}).ok());
    const std::string proposal = ProposalJson("\"" + c.percent + "\"", R"("5")", MarkTrigger(0));
    ASSERT_TRUE(Run("$proposal", "Propose", {{"proposal", proposal}}).ok());
    ASSERT_TRUE(Run("$proposal", "Vote", {{"proposal_id", "1"}, {"amount", c.votes}}).ok());
    // Replaces the stored supply directly after the vote, without touching balances. A supply as
    // small as 7 could not arise from Init here, since the proposer alone needs 1000 tokens for
    // the deposit.
    contract::RWSet supply;
    supply.wset.push_back({"governToken", "totalSupply", c.supply});
    model_->Apply(supply);
    // The count reads the replaced supply, as it looks at the state of its own height and not at
    // that of the proposal.
    ASSERT_TRUE(Do("5").ok());
    auto p = json::Parse(model_->Value("proposal", "1"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)["status"].text(), c.status)
        << c.votes << " of " << c.supply << " at " << c.percent << "%";
    EXPECT_EQ(Balance(kAlice), Rec(5000, 0, 0)) << "released either way (trigger height 0)";
  }
}

}  // namespace
}  // namespace qchain::proposal
