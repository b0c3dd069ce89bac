/*
 * Drives the building of the timer transaction, and the check of a block's autogen transaction
 * against it, with a scripted contract manager in place of a real one. A test sets the read set,
 * write set or failure on the shared runner, calls the state, then compares the returned
 * transaction, what the runner recorded and the captured log lines. The state reads the runner
 * through a shared pointer, so a change to the runner takes effect on the next call. Clock, ledger
 * and log are shared by the states a test opens, which keeps timestamps fixed and lets a test look
 * for the absence of log lines.
 */
#include <gtest/gtest.h>

#include <map>

#include "bcs/ledger/qledger/state/context/fake_ledger.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "kernel/ledger/testing.h"
#include "lib/crypto/client/registry.h"
#include "lib/logs/testing.h"
#include "lib/testing/testing.h"

namespace qchain::state {

namespace {

// A contract manager whose timer run reads `rset` and writes `wset`, or fails where told, and
// that records what it was asked.
class TimerRunner : public ContractRunner {
 public:
  // Handed out as they stand, unsorted and unchecked, so order or content that differs in the
  // transaction comes from the code under test.
  std::vector<ledger::VersionedData> rset;
  std::vector<ledger::PureData> wset;
  // Each stops the run at one step: making the sandbox, opening the context, or the call itself.
  // Left at their default they let the step pass.
  Status sandbox_err, context_err, invoke_err;
  // Separate from invoke_err: the call can succeed and still report a failing status. GetTimerTx
  // rejects 400 and above, so the default passes.
  int64_t status = 200;
  std::string message = "success";

  // sandboxes counts requests, including those that fail, while contexts counts just those really
  // opened. That difference is what lets releases be compared with contexts.
  int sandboxes = 0, contexts = 0, releases = 0, flushes = 0;
  // The arguments last received, kept for comparing addresses. The sandbox belongs to the caller
  // and is gone once GetTimerTx returns, so context_sandbox must not be dereferenced afterwards.
  ledger::QMReader* reader = nullptr;
  UtxoReader* utxo = nullptr;
  ReplaySandbox* context_sandbox = nullptr;
  ReplayCall call;
  std::string method;
  std::map<std::string, std::string> args;

  // Holds no data of its own: the sets are copied from the runner when asked for, so the runner
  // has to outlive it.
  class Sandbox : public StateSandbox {
   public:
    explicit Sandbox(TimerRunner* r) : r_(r) {}
    // Succeeds silently, so an unwanted flush shows up in the counter alone.
    Status Flush() override {
      ++r_->flushes;
      return Status::OK();
    }
    std::vector<ledger::PureData> WriteSet() const override { return r_->wset; }
    SandboxRWSet RWSet() const override { return {r_->rset, r_->wset}; }

   private:
    TimerRunner* r_;
  };
  class Context : public ReplayContext {
   public:
    explicit Context(TimerRunner* r) : r_(r) {}
    // Records the method and arguments before any failure, so they can be examined after a failed
    // call too. The call error takes precedence over the response status.
    Result<ReplayResponse> Invoke(
        std::string_view method,
        const google::protobuf::Map<std::string, std::string>& args) override {
      r_->method = method;
      r_->args = std::map<std::string, std::string>(args.begin(), args.end());
      if (!r_->invoke_err.ok()) return r_->invoke_err;
      return ReplayResponse{r_->status, r_->message};
    }
    // Fails on purpose: if GetTimerTx passed this result on, the tests that expect a transaction
    // would break.
    Status Release() override {
      ++r_->releases;
      return Status::Error("release result is not looked at");
    }

   private:
    TimerRunner* r_;
  };

  // This and the query sandbox refuse, so a timer run that took either instead of the state
  // sandbox would end in an error.
  Result<std::unique_ptr<ReplaySandbox>> NewReplaySandbox(std::vector<ledger::VersionedData>,
                                                          std::vector<protos::TxInput>) override {
    return Status::Error("no replay here");
  }
  Result<std::unique_ptr<ReplaySandbox>> NewQuerySandbox(ledger::QMReader*) override {
    return Status::Error("no query here");
  }
  Result<std::unique_ptr<StateSandbox>> NewStateSandbox(ledger::QMReader* r,
                                                        UtxoReader* u) override {
    ++sandboxes;
    reader = r;
    utxo = u;
    if (!sandbox_err.ok()) return sandbox_err;
    return std::unique_ptr<StateSandbox>(std::make_unique<Sandbox>(this));
  }
  // The sandbox and call are noted even when the context is refused, but contexts grows only past
  // that check, since a refused context leaves nothing to release.
  Result<std::unique_ptr<ReplayContext>> NewContext(ReplaySandbox* sandbox,
                                                    const ReplayCall& c) override {
    context_sandbox = sandbox;
    call = c;
    if (!context_err.ok()) return context_err;
    ++contexts;
    return std::unique_ptr<ReplayContext>(std::make_unique<Context>(this));
  }
};

// A read of one key at version (txid, off). The value is filler: a transaction's read entry names
// the bucket, key and version.
ledger::VersionedData Read(std::string bucket, std::string key, std::string txid, int32_t off) {
  return {std::make_shared<const ledger::PureData>(
              ledger::PureData{std::move(bucket), std::move(key), "ignored"}),
          std::move(txid), off};
}

// Nanoseconds since the epoch. The uneven last digits would expose a timestamp cut to micro- or
// milliseconds on its way into the transaction.
constexpr int64_t kNowNs = 1700000000123456789LL;

class TimerTxTest : public ::testing::Test {
 protected:
  // The storage engine and the genesis are in place before the state is opened over them, as in
  // StateHarness. The managers can only be attached afterwards, since they are set on the open
  // state.
  void SetUp() override {
    storage::leveldb::RegisterEngine();
    ledger_.SetGenesis(*ledger::GenesisBlock::New(R"({"maxblocksize":"1"})"));
    state_ = Open(*crypto::client::CreateCryptoClient("default"), "chain");
    AttachAll(*state_);
  }
  // Opens a state in its own directory, so a second one can live beside state_ under another name.
  // `crypt` may be null. Returns null on failure, with the failure already recorded; callers that
  // go on must check it.
  std::unique_ptr<State> Open(std::shared_ptr<crypto::base::CryptoClient> crypt,
                              const std::string& name) {
    StateConfig c;
    c.bc_name = "qovar";
    c.db_path = StateDBPath(dir_.path(), name);
    c.ledger = &ledger_;
    c.crypt = std::move(crypt);
    c.log = log_;
    c.clock = clock_;
    auto s = State::NewState(std::move(c));
    EXPECT_TRUE(s.ok()) << s.status().ToString();
    return s.ok() ? std::move(s).value() : nullptr;
  }
  // Sets the five managers IsInit looks for; ledger and crypto client come from the config
  // instead. Calling it again restores whatever a test has unset.
  void AttachAll(State& s) {
    s.SetAclMG(&acl_);
    s.SetContractMG(runner_);
    s.SetGovernTokenMG(std::make_shared<ledger::testing::NoGovManager>());
    s.SetProposalMG(std::make_shared<ledger::testing::NoProposeManager>());
    s.SetTimerTaskMG(std::make_shared<ledger::testing::NoTimerManager>());
  }
  // A block's copy of `t` under another nonce, with its id.
  static qldgpb::Transaction Reissued(const qldgpb::Transaction& t,
                                      const std::function<void(qldgpb::Transaction*)>& edit) {
    qldgpb::Transaction c = t;
    c.set_nonce("block-copy");
    // The edit comes before the id is computed, so an altered copy still carries an id matching
    // its content and can be rejected only for what was altered.
    if (edit) edit(&c);
    c.set_txid(*txhash::MakeTransactionID(c));
    return c;
  }

  // Members are destroyed in reverse order, so state_ has to stay last: it holds plain pointers to
  // ledger_ and acl_, and its database lies inside dir_.
  qchain::testing::TempDir dir_{"qchain-timertx"};
  FakeLedger ledger_;
  std::shared_ptr<logs::testing::RecordingLogger> log_ =
      std::make_shared<logs::testing::RecordingLogger>();
  std::shared_ptr<logvane::ManualClock> clock_ = std::make_shared<logvane::ManualClock>(
      logvane::TimePoint(std::chrono::duration_cast<logvane::TimePoint::duration>(
          std::chrono::nanoseconds(kNowNs))));
  testing::OpenAcl acl_;
  std::shared_ptr<TimerRunner> runner_ = std::make_shared<TimerRunner>();
  std::unique_ptr<State> state_;
};

TEST_F(TimerTxTest, IncompleteContextGivesNoTransactionNoErrorAndNoLog) {
  struct Case {
    const char* missing;
    std::function<void(State&)> unset;
  };
  const Case cases[] = {
      {"acl manager", [](State& s) { s.SetAclMG(nullptr); }},
      {"contract manager", [](State& s) { s.SetContractMG(nullptr); }},
      {"governance-token manager", [](State& s) { s.SetGovernTokenMG(nullptr); }},
      {"proposal manager", [](State& s) { s.SetProposalMG(nullptr); }},
      {"timer-task manager", [](State& s) { s.SetTimerTaskMG(nullptr); }},
  };
  EXPECT_TRUE(state_->IsInit());
  // Attaching everything again at the start of a round leaves exactly one manager missing, not
  // those of earlier rounds as well.
  for (const auto& c : cases) {
    AttachAll(*state_);
    c.unset(*state_);
    log_->Clear();
    EXPECT_FALSE(state_->IsInit()) << c.missing;
    auto tx = state_->GetTimerTx(7);
    ASSERT_TRUE(tx.ok()) << c.missing << ": " << tx.status().ToString();
    EXPECT_EQ(*tx, nullptr) << c.missing;
    EXPECT_TRUE(log_->Lines().empty()) << c.missing;
  }
  // The crypto client is fixed by the config at opening, so its absence needs a second state. It
  // uses another directory because state_ still has its database open.
  auto no_crypt = Open(nullptr, "nocrypt");
  ASSERT_NE(no_crypt, nullptr);
  AttachAll(*no_crypt);
  log_->Clear();
  EXPECT_FALSE(no_crypt->IsInit());
  auto tx = no_crypt->GetTimerTx(7);
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(*tx, nullptr);
  EXPECT_TRUE(log_->Lines().empty());
  // Both states share the runner, so this zero covers the calls of the loop as well as the last
  // one.
  EXPECT_EQ(runner_->sandboxes, 0) << "nothing runs without a complete context";
}

TEST_F(TimerTxTest, RunsDoOverTheLiveStateAndCarriesTheSetsInOrder) {
  // Deliberately not in key order: the sandbox's order is kept.
  runner_->rset = {
      Read("timer", "t\x01z", "\xaa\x01", 3), Read("acct", "a", "", 0), {nullptr, "\xbb", 1}};
  // The length is given explicitly because a plain literal would end at the zero byte and yield an
  // empty value.
  runner_->wset = {{"timer", "t\x01z", std::string("\x00", 1)}, {"acct", "a", "42"}};
  auto got = state_->GetTimerTx(42);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  ASSERT_NE(*got, nullptr);
  const qldgpb::Transaction& tx = **got;

  // Equal addresses show that the run reads through the state's own readers and not through a
  // snapshot or copy.
  EXPECT_EQ(runner_->reader, state_->CreateQMReader());
  EXPECT_EQ(runner_->utxo, state_->CreateUtxoReader());
  EXPECT_NE(runner_->context_sandbox, nullptr);
  EXPECT_EQ(runner_->call.module, "qkernel");
  EXPECT_EQ(runner_->call.contract_name, "$timer_task");
  EXPECT_EQ(runner_->call.initiator, "");
  EXPECT_TRUE(runner_->call.auth_require.empty());
  EXPECT_EQ(runner_->call.transfer_amount, "");
  EXPECT_FALSE(runner_->call.tx_in_block);
  // Keyed by type, so the order of the limits does not matter. The expected value is spelled out,
  // 2^32 - 1, so that a changed constant is noticed here.
  std::map<int, int64_t> limits;
  for (const auto& l : runner_->call.resource_limits) limits[l.type()] = l.limit();
  EXPECT_EQ(limits, (std::map<int, int64_t>{{protos::CPU, 4294967295LL},
                                            {protos::MEMORY, 4294967295LL},
                                            {protos::DISK, 4294967295LL},
                                            {protos::QFEE, 4294967295LL}}));
  EXPECT_EQ(runner_->method, "Do");
  EXPECT_EQ(runner_->args, (std::map<std::string, std::string>{{"block_height", "42"}}));
  EXPECT_EQ(runner_->releases, 1);
  EXPECT_EQ(runner_->flushes, 0) << "the sandbox is never flushed";

  EXPECT_EQ(tx.version(), 1);
  EXPECT_TRUE(tx.autogen());
  EXPECT_FALSE(tx.coinbase());
  EXPECT_FALSE(tx.nonce().empty());
  EXPECT_EQ(tx.timestamp(), kNowNs);
  // Recomputed over the finished transaction: a field covered by the id and set after it would
  // make the two differ.
  EXPECT_EQ(tx.txid(), *txhash::MakeTransactionID(tx));
  EXPECT_EQ(tx.initiator(), "");
  EXPECT_EQ(tx.initiator_signs_size(), 0);
  EXPECT_EQ(tx.auth_require_size(), 0);
  EXPECT_EQ(tx.auth_require_signs_size(), 0);
  EXPECT_EQ(tx.tx_inputs_size(), 0);
  EXPECT_EQ(tx.tx_outputs_size(), 0);
  EXPECT_EQ(tx.contract_requests_size(), 0);

  ASSERT_EQ(tx.tx_inputs_ext_size(), 3);
  EXPECT_EQ(tx.tx_inputs_ext(0).bucket(), "timer");
  EXPECT_EQ(tx.tx_inputs_ext(0).key(), "t\x01z");
  EXPECT_EQ(tx.tx_inputs_ext(0).ref_txid(), "\xaa\x01");
  EXPECT_EQ(tx.tx_inputs_ext(0).ref_offset(), 3);
  EXPECT_EQ(tx.tx_inputs_ext(1).bucket(), "acct");
  EXPECT_EQ(tx.tx_inputs_ext(1).key(), "a");
  EXPECT_EQ(tx.tx_inputs_ext(1).ref_txid(), "");
  EXPECT_EQ(tx.tx_inputs_ext(2).bucket(), "") << "an absent record reads as empty";
  EXPECT_EQ(tx.tx_inputs_ext(2).ref_txid(), "\xbb");
  EXPECT_EQ(tx.tx_inputs_ext(2).ref_offset(), 1);
  ASSERT_EQ(tx.tx_outputs_ext_size(), 2);
  EXPECT_EQ(tx.tx_outputs_ext(0).bucket(), "timer");
  EXPECT_EQ(tx.tx_outputs_ext(0).key(), "t\x01z");
  EXPECT_EQ(tx.tx_outputs_ext(0).value(), std::string("\x00", 1));
  EXPECT_EQ(tx.tx_outputs_ext(1).bucket(), "acct");
  EXPECT_EQ(tx.tx_outputs_ext(1).value(), "42");

  auto info = log_->Find(logs::Lvl::kInfo, "GetTimerTx");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ValueOf("blockHeight"), "42");
  auto trace = log_->Find(logs::Lvl::kTrace, "GetTimerTx");
  ASSERT_TRUE(trace);
  // Ids are traced in hexadecimal, so the bytes aa 01 read "aa01". Buckets are written as they
  // are, which is why "acct" can be searched for directly.
  EXPECT_NE(trace->ValueOf("readSet").find("aa01"), std::string::npos) << trace->ValueOf("readSet");
  EXPECT_NE(trace->ValueOf("writeSet").find("acct"), std::string::npos)
      << trace->ValueOf("writeSet");

  // The same height again: equal sets, another nonce and id.
  auto again = state_->GetTimerTx(42);
  ASSERT_TRUE(again.ok() && *again);
  EXPECT_NE((*again)->nonce(), tx.nonce());
  EXPECT_NE((*again)->txid(), tx.txid());
  // Compared as copies without nonce and id, the two fields meant to differ. Timestamps agree
  // because the manual clock does not move between the calls.
  qldgpb::Transaction a = **again, b = tx;
  for (auto* t : {&a, &b}) {
    t->clear_nonce();
    t->clear_txid();
  }
  EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
}

// Empty sets still give a transaction, unlike an incomplete context, which gives a null pointer.
// Callers can tell "nothing due" from "cannot run".
TEST_F(TimerTxTest, NoDueTaskStillGivesAnEmptyAutogenTransaction) {
  auto got = state_->GetTimerTx(3);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_TRUE((*got)->autogen());
  EXPECT_EQ((*got)->tx_inputs_ext_size(), 0);
  EXPECT_EQ((*got)->tx_outputs_ext_size(), 0);
}

TEST_F(TimerTxTest, FailuresAreLoggedAndTheContextIsReleasedOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(TimerRunner&)> set;
    const char* error;    // null: a transaction
    const char* log_msg;  // the Error line; null for none
    const char* log_key;
    const char* log_value;
    int releases;
  };
  // 399 and 400 pin both sides of the status limit. The last two cases expect no release because
  // they fail before a context exists.
  const Case cases[] = {
      {"status 399 passes", [](TimerRunner& r) { r.status = 399; }, nullptr, nullptr, nullptr,
       nullptr, 1},
      {"status 400 fails with the message",
       [](TimerRunner& r) {
         r.status = 400;
         r.message = "task $x.y failed";
       },
       "task $x.y failed", "GetTimerTx Invoke error", "status", "400", 1},
      {"invoke error", [](TimerRunner& r) { r.invoke_err = Status::Error("resource exceeds"); },
       "resource exceeds", "GetTimerTx Invoke error", "error", "resource exceeds", 1},
      {"context not made",
       [](TimerRunner& r) { r.context_err = Status::Error("no kernel method"); },
       "no kernel method", "GetTimerTx NewContext error", "err", "no kernel method", 0},
      {"sandbox not made", [](TimerRunner& r) { r.sandbox_err = Status::Error("no sandbox"); },
       "no sandbox", "PreExec new state sandbox error", "error", "no sandbox", 0},
  };
  // The runner is reset by assignment, not replaced, because the state holds a pointer to this
  // very object. Counters, errors and sets of the previous case are thereby cleared.
  for (const auto& c : cases) {
    *runner_ = TimerRunner();
    // One write lets the passing case show that the sets really reached the transaction.
    runner_->wset = {{"b", "k", "v"}};
    c.set(*runner_);
    log_->Clear();
    auto got = state_->GetTimerTx(9);
    EXPECT_EQ(runner_->releases, c.releases) << c.name;
    EXPECT_EQ(runner_->releases, runner_->contexts) << c.name << ": every opened context";
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().ToString();
      ASSERT_NE(*got, nullptr) << c.name;
      EXPECT_EQ((*got)->tx_outputs_ext_size(), 1) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.status().message(), c.error) << c.name;
    auto line = log_->Find(logs::Lvl::kError, c.log_msg);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->ValueOf(c.log_key), c.log_value) << c.name;
    // The sandbox is made before the contract comes into play, and its error line carries no
    // contract name.
    if (std::string(c.log_msg) != "PreExec new state sandbox error") {
      EXPECT_EQ(line->ValueOf("contractName"), "$timer_task") << c.name;
    }
    // The sets are traced only after the transaction has been generated, so no failing path may
    // leave that line.
    EXPECT_FALSE(log_->Find(logs::Lvl::kTrace, "GetTimerTx")) << c.name;
  }
}

TEST_F(TimerTxTest, SetsThatAreNoValidUtf8NeitherThrowNorCollide) {
  // Buckets are bytes: a JSON library that refuses invalid UTF-8 would throw on the trace line
  // and on the comparison; replacing the bytes would make these two buckets equal.
  const std::string bucket("\xff\xfe", 2), other("\xff\xfd", 2);
  runner_->rset = {Read(bucket, "k", "\x01", 0)};
  runner_->wset = {{bucket, "k", "\xc3"}};
  auto generated = state_->GetTimerTx(5);
  ASSERT_TRUE(generated.ok() && *generated) << generated.status().ToString();
  EXPECT_TRUE(log_->Find(logs::Lvl::kTrace, "GetTimerTx"));
  struct Case {
    const char* name;
    std::function<void(qldgpb::Transaction*)> edit;
    bool ok;
  } cases[] = {
      {"the same bytes", nullptr, true},
      {"a read bucket differing in an invalid byte",
       [&](auto* t) { t->mutable_tx_inputs_ext(0)->set_bucket(other); }, false},
      {"a write bucket differing in an invalid byte",
       [&](auto* t) { t->mutable_tx_outputs_ext(0)->set_bucket(other); }, false},
  };
  // Each copy has its own nonce and a matching id, so the verdict rests on the sets, byte for
  // byte.
  for (const auto& c : cases) {
    auto [ok, err] = state_->ImmediateVerifyAutoTx(5, Reissued(**generated, c.edit), false);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << err.ToString();
  }
}

TEST_F(TimerTxTest, BlockAutogenTxMustEqualTheTimerTx) {
  // Two reads and two writes, so that the cases below can swap, drop or change one entry while
  // another stays intact.
  runner_->rset = {Read("timer", "due", "\x01\x02", 0), Read("acct", "a", "\x03", 2)};
  runner_->wset = {{"timer", "due", std::string("\x00", 1)}, {"acct", "a", "7"}};
  auto generated = state_->GetTimerTx(5);
  ASSERT_TRUE(generated.ok() && *generated);

  struct Case {
    const char* name;
    std::function<void(qldgpb::Transaction*)> edit;
    bool ok;
    const char* error;
  };
  // One change per case, covering value, count, version and order. Order counts: the same two
  // reads swapped are already a mismatch.
  const Case cases[] = {
      {"equal sets under another nonce", nullptr, true, ""},
      {"a written value differs", [](auto* t) { t->mutable_tx_outputs_ext(1)->set_value("8"); },
       false, "RWSet of transaction invalid"},
      {"a write missing", [](auto* t) { t->mutable_tx_outputs_ext()->RemoveLast(); }, false,
       "RWSet of transaction invalid"},
      {"a read version differs", [](auto* t) { t->mutable_tx_inputs_ext(0)->set_ref_offset(1); },
       false, "RWSet of transaction invalid"},
      {"reads in another order", [](auto* t) { t->mutable_tx_inputs_ext()->SwapElements(0, 1); },
       false, "RWSet of transaction invalid"},
  };
  for (const auto& c : cases) {
    qldgpb::Transaction blk_tx = Reissued(**generated, c.edit);
    auto [ok, err] = state_->ImmediateVerifyAutoTx(5, blk_tx, false);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << err.ToString();
    EXPECT_EQ(err.message(), c.error) << c.name;
  }
  EXPECT_EQ(runner_->args["block_height"], "5") << "rebuilt for the block's height";

  // No timer transaction can be made: not valid, without an error.
  qldgpb::Transaction blk_tx = Reissued(**generated, nullptr);
  // Without this manager GetTimerTx returns a null transaction and no error. The verdict is then
  // false with an OK status, so a caller must look at the flag and not at the status alone.
  state_->SetTimerTaskMG(nullptr);
  log_->Clear();
  auto [ok, err] = state_->ImmediateVerifyAutoTx(5, blk_tx, false);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(err.ok()) << err.ToString();
  EXPECT_TRUE(log_->Find(logs::Lvl::kWarn, "get timer tasks failed"));

  // Its generation fails: that error.
  AttachAll(*state_);
  // Set after the managers are back, so the run gets as far as the call and fails there. The
  // block's transaction is the unedited copy, so the failure cannot come from its sets.
  runner_->invoke_err = Status::Error("do timer tasks failed, blockHeightBuf is nil");
  std::tie(ok, err) = state_->ImmediateVerifyAutoTx(5, blk_tx, false);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.message(), "do timer tasks failed, blockHeightBuf is nil");
}

}  // namespace
}  // namespace qchain::state
