#include "kernel/consensus/pluggable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "kernel/consensus/testing.h"
#include "kernel/contract/manager/manager.h"
#include "lib/json/json.h"
#include "lib/logs/testing.h"

namespace qchain::consensus {
namespace {

// A kind whose instances count their starts and stops. Configuration "refuse" builds none.
struct FakeKind : ConsensusImplInterface, ConsensusStatus {
  FakeKind(std::string name, ConsensusConfig cfg) : name_(std::move(name)), cfg_(std::move(cfg)) {}
  Status CalculateBlock(const std::shared_ptr<BlockInterface>&) override { return Status::OK(); }
  Result<bool> CheckMinerMatch(const qcontext::QContext&,
                               const std::shared_ptr<BlockInterface>&) override {
    return true;
  }
  // "Mines" exactly when it is the step with index 1, so tests see which step answered.
  Result<MasterResult> CompeteMaster(int64_t) override { return MasterResult{cfg_.index == 1}; }
  Result<std::shared_ptr<ConsensusStatus>> GetConsensusStatus() override {
    // Shares ownership with the instance while pointing at its ConsensusStatus base, so a status
    // keeps its step alive even after the list is rebuilt. This needs self_ to be set, which
    // FakeCtor does right after construction.
    return std::shared_ptr<ConsensusStatus>(self_.lock(), this);
  }
  Result<std::any> ParseConsensusStorage(const std::shared_ptr<BlockInterface>&) override {
    return std::any();
  }
  Result<BeforeMinerResult> ProcessBeforeMiner(int64_t, int64_t) override {
    return BeforeMinerResult{};
  }
  Status ProcessConfirmBlock(const std::shared_ptr<BlockInterface>&) override {
    return Status::OK();
  }
  Status Start() override {
    ++starts;
    return Status::OK();
  }
  Status Stop() override {
    ++stops;
    return Status::OK();
  }
  // Comes straight from the configuration, so the heights written into a test's history decide
  // what CurrentItem and Switch do.
  int64_t GetConsensusBeginInfo() const override { return cfg_.start_height; }
  std::string GetConsensusName() const override { return name_; }
  int64_t GetCurrentTerm() const override { return 0; }
  std::string GetCurrentValidatorsInfo() const override { return R"({"validators":[]})"; }
  int64_t GetStepConsensusIndex() const override { return cfg_.index; }
  int64_t GetVersion() const override { return 0; }

  std::string name_;
  ConsensusConfig cfg_;
  std::weak_ptr<FakeKind> self_;
  // Counted per instance. A rebuilt step is a new object and starts again from zero.
  std::atomic<int> starts{0}, stops{0};
};

NewStepConsensus FakeCtor(std::string name) {
  // The name is captured by value because the constructor function stays registered long after
  // this call returns.
  return [name](ConsensusCtx, ConsensusConfig cfg) -> std::shared_ptr<ConsensusImplInterface> {
    // Returning null instead of an instance models a kind that rejects its configuration. A plain
    // text search is enough, so the word may stand anywhere in the configuration.
    if (cfg.config.find("refuse") != std::string::npos) return nullptr;
    auto k = std::make_shared<FakeKind>(name, cfg);
    k->self_ = k;
    return k;
  };
}

void RegisterFakes() {
  // SetUp runs before each test, but registering a name twice ends the process, as
  // KindChecksAndDoubleRegistration shows. The static initialiser makes the registration happen
  // once per process.
  static bool done = [] {
    Register("fake", FakeCtor("fake"));
    Register("pow", FakeCtor("pow"));
    return true;
  }();
  (void)done;
}

class Block : public BlockInterface {
 public:
  explicit Block(int64_t h) : h_(h) {}
  std::string GetBlockid() const override { return "id"; }
  Result<std::string> GetConsensusStorage() const override { return std::string(); }
  int64_t GetHeight() const override { return h_; }
  bool GetInTrunk() const override { return true; }
  std::string GetNextHash() const override { return ""; }
  std::string GetPreHash() const override { return ""; }
  std::string GetProposer() const override { return ""; }
  std::string GetPublicKey() const override { return ""; }
  std::string GetSign() const override { return ""; }
  int64_t GetTimestamp() const override { return 0; }
  std::vector<std::string> GetTxIDs() const override { return {}; }
  Result<std::string> MakeBlockId() override { return std::string("id"); }
  Status SetItem(const std::string&, const std::any&) override { return Status::OK(); }

 private:
  int64_t h_;
};

// The chain as the consensus reads it: a tip height and the stored history.
class FakeLedger : public LedgerRely {
 public:
  // The inner configuration is JSON held in a string, hence the escaped quotes. Its version "1" is
  // what the upgrades in these tests have to exceed, and it gives no height, so the start of 1
  // comes from GenesisStep.
  std::string genesis = R"({"name":"fake","config":"{\"version\":\"1\"}"})";
  std::string history;  // "" for none stored
  int64_t tip = 0;

  class Reader : public ledger::QMSnapshotReader {
   public:
    explicit Reader(std::string v) : v_(std::move(v)) {}
    // Answers with the history whatever bucket and key are asked for. With nothing stored it
    // succeeds with an empty text, which Init and Sync take to mean the genesis consensus alone.
    Result<std::string> Get(std::string_view, std::string_view) override { return v_; }
    std::string v_;
  };
  Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view) override {
    return Status::Error("none");
  }
  Result<std::string> GetConsensusConf() override { return genesis; }
  std::shared_ptr<BlockInterface> GetTipBlock() override { return std::make_shared<Block>(tip); }
  Result<std::shared_ptr<ledger::QMReader>> GetTipSnapshot() override {
    return Status::Error("none");
  }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    // The reader copies the history when it is made, so a later change by the test is seen through
    // the next reader, not this one.
    return std::shared_ptr<ledger::QMSnapshotReader>(std::make_shared<Reader>(history));
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeader(std::string_view) override {
    return Status::Error("none");
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeaderByHeight(int64_t h) override {
    return std::shared_ptr<BlockInterface>(std::make_shared<Block>(h));
  }
  std::shared_ptr<BlockInterface> QueryTipBlockHeader() override { return GetTipBlock(); }
};

class FakeManager : public contract::Manager {
 public:
  contract::KernRegistry& GetKernRegistry() override { return registry; }
  Result<std::unique_ptr<contract::Context>> NewContext(const contract::ContextConfig&) override {
    return Status::Error("none");
  }
  Result<std::unique_ptr<contract::StateSandbox>> NewStateSandbox(
      const contract::SandboxConfig&) override {
    return Status::Error("none");
  }
  // Each manager has its own registry. A test that builds a second instance gives it another
  // manager, so the two registrations of the same method stay apart.
  contract::manager::RegistryImpl registry;
};

// A kernel call as the governance trigger makes it; a key never written reads as empty.
struct FakeKContext : testing::FakeKContext {
  FakeKContext() {
    // UpdateConsensus accepts this caller. A test of the refusal has to overwrite it.
    caller = kGovernTrigger;
    initiator.clear();
    missing_empty = true;
  }
  std::string History() const {
    // Written values are found under bucket, slash, key. An empty result means that the call
    // stored no history.
    auto it = stored.find(std::string(kConsensusBucket) + "/" + kConsensusKey);
    return it == stored.end() ? "" : it->second;
  }
};

// Builds one history member as JSON text. Within this unnamed namespace the function's name hides
// the struct of the same name.
std::string Step(const std::string& name, const std::string& config, int64_t height,
                 int64_t index) {
  return MarshalConsensusConfig({name, config, height, index});
}

class PluggableTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterFakes(); }

  Result<std::shared_ptr<PluggableConsensusInterface>> Make() {
    ConsensusCtx ctx(qcontext::BaseCtx(nullptr, log_, nullptr));
    ctx.bc_name = "c1";
    ctx.contract = &mgr_;
    // The ledger is shared, not copied: what a test later assigns to ledger_->history or
    // ledger_->tip is what the instance reads.
    ctx.ledger = ledger_;
    return NewPluggableConsensus(std::move(ctx));
  }
  // The reference is good as long as the caller's pointer keeps the instance alive. A pointer to
  // another type would make the cast null.
  PluggableConsensus& P(const std::shared_ptr<PluggableConsensusInterface>& pc) {
    return *std::dynamic_pointer_cast<PluggableConsensus>(pc);
  }
  static FakeKind& Kind(const std::shared_ptr<ConsensusImplInterface>& k) {
    return *std::dynamic_pointer_cast<FakeKind>(k);
  }

  std::shared_ptr<logs::Logger> log_ = std::make_shared<logs::LogFitter>();
  FakeManager mgr_;
  std::shared_ptr<FakeLedger> ledger_ = std::make_shared<FakeLedger>();
};

TEST_F(PluggableTest, GenesisAndStoredHistories) {
  auto pc = Make();
  ASSERT_TRUE(pc.ok()) << pc.status().ToString();
  auto& p = P(*pc);
  ASSERT_EQ(p.steps().len(), 1u);
  EXPECT_EQ(p.steps().configs()[0].start_height, 1) << "genesis starts at 1 whatever it says";
  EXPECT_EQ(Kind(p.steps().tail()).starts, 1);
  EXPECT_TRUE(mgr_.registry.GetKernMethod(kConsensusContract, kUpdateMethod).ok());

  // A second manager, because the fixture's registry already holds the method registered for the
  // first instance.
  FakeManager other;
  // Three steps at 1, 21 and 41 with indexes 0 to 2. The instance built from them should start the
  // step at 41 and leave the earlier ones unstarted.
  ledger_->history = "{" + std::string(R"("0":)") + Step("fake", "{}", 1, 0) + R"(,"1":)" +
                     Step("fake", "{}", 21, 1) + R"(,"2":)" + Step("fake", "{}", 41, 2) + "}";
  ConsensusCtx ctx(qcontext::BaseCtx(nullptr, log_, nullptr));
  ctx.contract = &other;
  ctx.ledger = ledger_;
  auto three = NewPluggableConsensus(ctx);
  ASSERT_TRUE(three.ok());
  auto cfgs = P(*three).steps().configs();
  ASSERT_EQ(cfgs.size(), 3u);
  EXPECT_EQ(cfgs[2].start_height, 41);
  EXPECT_EQ(Kind(P(*three).steps().tail()).starts, 1) << "only the newest is started";
  EXPECT_EQ(Kind(P(*three).steps().preTail()).starts, 0);

  FakeManager third;
  ctx.contract = &third;
  // Valid JSON but not an object, so UnmarshalHistory refuses it and Init fails rather than
  // falling back to genesis.
  ledger_->history = "[1,2]";
  EXPECT_FALSE(NewPluggableConsensus(ctx).ok()) << "a history that is not an object";
  // The bad history is still in place, yet the missing manager is what gets reported, because it
  // is checked before the ledger is read.
  ctx.contract = nullptr;
  EXPECT_TRUE(NewPluggableConsensus(ctx).status().Is(kContractMngErr));
}

TEST_F(PluggableTest, KindChecksAndDoubleRegistration) {
  ConsensusCtx ctx(qcontext::BaseCtx(nullptr, log_, nullptr));
  struct Case {
    ConsensusConfig cfg;
    // The cases mark the edge of the height check: -1 is refused, while 0 is still accepted.
    const ErrorCode* err;  // null: built
  } cases[] = {
      {{"", "{}", 1, 0}, &kEmptyConsensusName},
      {{"fake", "{}", -1, 0}, &kBeginBlockIdErr},
      {{"nosuchkind", "{}", 1, 0}, &kConsensusNotRegister},
      {{"fake", "{}", 0, 0}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = NewPluginConsensus(ctx, c.cfg);
    if (c.err) {
      EXPECT_TRUE(r.status().Is(*c.err)) << c.cfg.consensus_name << ": " << r.status().ToString();
    } else {
      EXPECT_TRUE(r.ok() && *r != nullptr);
    }
  }
  // SetUp has already registered "fake", so one more registration is the duplicate. The death test
  // runs it in a child process, which leaves this one running.
  EXPECT_DEATH(Register("fake", FakeCtor("fake")),
               "Pluggable Consensus::Register::called twice for func fake");
}

TEST_F(PluggableTest, DispatchByTailAndPreTail) {
  ledger_->history = "{" + std::string(R"("0":)") + Step("fake", "{}", 1, 0) + R"(,"1":)" +
                     Step("fake", "{}", 31, 1) + "}";
  auto pc = Make();
  ASSERT_TRUE(pc.ok());
  struct Case {
    int64_t height;
    // The fake with index 1 reports itself as miner, so is_miner tells which step answered. Height
    // 30 is below 31 and goes to the first step; 31 goes to the second.
    bool second;  // served by the step starting at 31
  } cases[] = {{-5, false}, {1, false}, {30, false}, {31, true}, {1000, true}};
  for (const auto& c : cases) {
    auto r = (*pc)->CompeteMaster(c.height);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->is_miner, c.second) << c.height;
  }
  // The status is asked for the height after the tip. Tip 29 means height 30, still the step from
  // 1; tip 30 means height 31, the step from 31.
  ledger_->tip = 29;
  EXPECT_EQ((*(*pc)->GetConsensusStatus())->GetConsensusBeginInfo(), 1);
  ledger_->tip = 30;
  EXPECT_EQ((*(*pc)->GetConsensusStatus())->GetConsensusBeginInfo(), 31);

  ledger_->history.clear();
  FakeManager other;
  ConsensusCtx ctx(qcontext::BaseCtx(nullptr, log_, nullptr));
  ctx.contract = &other;
  // A fresh ledger with no history gives a list holding just the genesis step, which begins at 1.
  // Height 0 is below that and there is no earlier step, so both calls must fail.
  ctx.ledger = std::make_shared<FakeLedger>();
  auto one = NewPluggableConsensus(ctx);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE((*one)->CompeteMaster(0).status().Is(kEmptyConsensusListErr)) << "no pre-tail";
  EXPECT_TRUE(
      (*one)
          ->CheckMinerMatch(qcontext::BaseCtx(nullptr, log_, nullptr), std::make_shared<Block>(0))
          .status()
          .Is(kEmptyConsensusListErr));
}

TEST_F(PluggableTest, PlayedHistoryIsTakenUpAndDivergentHistoryRebuilds) {
  auto pc = Make();
  ASSERT_TRUE(pc.ok());
  auto& p = P(*pc);
  // Held here so that its stop count can be read after the switch.
  auto genesis = p.steps().tail();

  // Block 20 stored a step starting at 21.
  FakeKContext k;
  k.args = {{"height", "20"}, {"args", R"({"name":"fake","config":{"version":"2"}})"}};
  auto resp = p.UpdateConsensus(k);
  ASSERT_TRUE(resp.ok()) << resp.status().ToString();
  EXPECT_EQ(p.steps().len(), 1u) << "the call alone changes nothing live";
  // Stands for playing block 20: the text written by the call becomes the history at the tip.
  // Until then the live list has one step.
  ledger_->history = k.History();
  ledger_->tip = 20;
  // Sync appends the step from 21, sets the flag and switches at once, stopping genesis and
  // starting the new tail. The Switch that follows finds the flag cleared and returns OK.
  ASSERT_TRUE((*pc)->SwitchConsensus(20).ok());
  ASSERT_EQ(p.steps().len(), 2u);
  EXPECT_FALSE(p.steps().getSwitch());
  EXPECT_EQ(Kind(genesis).stops, 1);
  EXPECT_EQ(Kind(p.steps().tail()).starts, 1);
  ASSERT_TRUE((*pc)->SwitchConsensus(21).ok());
  EXPECT_EQ(Kind(p.steps().tail()).starts, 1) << "later calls do nothing";

  // The chain went back below block 20: the genesis step alone again.
  ledger_->history.clear();
  ledger_->tip = 19;
  ASSERT_TRUE((*pc)->CompeteMaster(20).ok());
  ASSERT_EQ(p.steps().len(), 1u);
  EXPECT_EQ(Kind(p.steps().tail()).starts, 1);

  // Another branch stored another step: rebuilt from it.
  FakeKContext k2;
  k2.args = {{"height", "25"}, {"args", R"({"name":"fake","config":{"version":"7"}})"}};
  ASSERT_TRUE(p.UpdateConsensus(k2).ok());
  ledger_->history = k2.History();
  // The live list is the genesis step alone at this point, so the stored history extends it and
  // Sync appends the step. Stored at height 25, it starts at 26.
  ASSERT_TRUE((*pc)->SwitchConsensus(25).ok());
  ASSERT_EQ(p.steps().len(), 2u);
  EXPECT_EQ(p.steps().configs()[1].start_height, 26);
}

TEST_F(PluggableTest, UpdateConsensusArguments) {
  auto pc = Make();
  ASSERT_TRUE(pc.ok());
  auto& p = P(*pc);
  const std::string ok_args = R"({"name":"fake","config":{"version":"2"}})";
  struct Case {
    const char* what;
    contract::Args args;
    // Except for the missing "args" case, the exact message is compared, so these texts are part
    // of what callers can rely on.
    std::string error;  // text of the error; empty: success
  } cases[] = {
      {"no height", {{"args", ok_args}}, kUpdateTriggerError.text},
      {"height not decimal",
       {{"height", "12a"}, {"args", ok_args}},
       R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
      {"args missing", {{"height", "20"}}, ""},
      {"no name", {{"height", "20"}, {"args", R"({"config":{}})"}}, kEmptyConsensusName.text},
      {"no config", {{"height", "20"}, {"args", R"({"name":"fake"})"}}, kConsensusNotRegister.text},
      {"name a number",
       {{"height", "20"}, {"args", R"({"name":3,"config":{}})"}},
       kEmptyConsensusName.text},
      {"name unknown",
       {{"height", "20"}, {"args", R"({"name":"nosuch","config":{}})"}},
       kConsensusNotRegister.text},
      {"config a string",
       {{"height", "20"}, {"args", R"({"name":"fake","config":"x"})"}},
       kEmptyConfig.text},
      {"target pow",
       {{"height", "20"}, {"args", R"({"name":"pow","config":{"version":"2"}})"}},
       kErrTargetPow.text},
      {"start 20 is 19 after 1", {{"height", "19"}, {"args", ok_args}}, kErrCheckHeight.text},
      {"version not above",
       {{"height", "20"}, {"args", R"({"name":"fake","config":{"version":"1"}})"}},
       kErrInvalidVersion.text},
      {"version a number",
       {{"height", "20"}, {"args", R"({"name":"fake","config":{"version":2}})"}},
       kErrWrongConfig.text},
      {"no version",
       {{"height", "20"}, {"args", R"({"name":"fake","config":{}})"}},
       kErrWrongVersion.text},
      {"kind refuses",
       {{"height", "20"}, {"args", R"({"name":"fake","config":{"refuse":"1","version":"2"}})"}},
       kBuildConsensusError.text},
  };
  for (const auto& c : cases) {
    // A new context for each case, so that one case's writes cannot reach the next. The last check
    // also proves that a failed upgrade stores nothing.
    FakeKContext k;
    k.args = c.args;
    auto r = p.UpdateConsensus(k);
    if (c.error.empty()) {
      EXPECT_FALSE(r.ok()) << c.what;  // an absent "args" is no JSON object
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.status().message(), c.error) << c.what;
    }
    EXPECT_EQ(k.History(), "") << c.what << ": nothing written";
  }

  FakeKContext stranger;
  stranger.caller = "";
  stranger.args = {{"height", "20"}, {"args", ok_args}};
  auto refused = p.UpdateConsensus(stranger);
  // A wrong caller gets an OK result carrying status 500, unlike bad arguments, which give an
  // error status. Code that tests ok() alone would miss the refusal.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->message, kErrUpdateCaller.text);
  EXPECT_EQ(stranger.reads, 0) << "refused before reading anything";

  FakeKContext good;
  good.args = {{"height", "20"}, {"args", ok_args}};
  auto r = p.UpdateConsensus(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->message, "success");
  EXPECT_EQ(r->body, "ok");
  // With no history stored, the call writes the genesis step as member 0 beside the new one.
  // Height 20 plus one gives the start 21, just 20 above the first start and so the smallest
  // distance allowed. An index of 0 is left out of the text, and the configuration object is kept
  // as a string.
  EXPECT_EQ(good.History(),
            R"({"0":{"name":"fake","config":"{\"version\":\"1\"}","height":1},)"
            R"("1":{"name":"fake","config":"{\"version\":\"2\"}","height":21,"index":1}})");
}

TEST_F(PluggableTest, ElevenUpgradesListMembersInByteOrderAndPowIsFinal) {
  auto pc = Make();
  ASSERT_TRUE(pc.ok());
  auto& p = P(*pc);
  // One context serves all rounds, so each upgrade builds on the history the last one wrote.
  FakeKContext k;
  for (int i = 1; i <= 11; ++i) {
    k.args = {
        {"height", std::to_string(20 * i)},
        {"args", R"({"name":"fake","config":{"version":")" + std::to_string(i + 1) + R"("}})"}};
    auto r = p.UpdateConsensus(k);
    ASSERT_TRUE(r.ok()) << i << ": " << r.status().ToString();
  }
  auto v = json::Parse(k.History());
  ASSERT_TRUE(v.ok());
  std::vector<std::string> names;
  for (const auto& m : v->members()) names.push_back(m.first);
  // Eleven upgrades and genesis make twelve members, enough for two-digit names to show that the
  // order is by bytes and not by number.
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7",
                                             "8", "9"}));
  // The ledger's history was left alone, so none of the eleven upgrades reached the live list.
  EXPECT_EQ(p.steps().len(), 1u);

  // A history whose newest step is pow refuses every upgrade.
  FakeKContext from_pow;
  from_pow.stored[std::string(kConsensusBucket) + "/" + kConsensusKey] =
      "{" + std::string(R"("0":)") + Step("pow", "{}", 1, 0) + "}";
  // The target is not pow, and the start 101 is far beyond the minimum distance from 1, so the
  // kind of the newest stored step is left as the reason for the refusal.
  from_pow.args = {{"height", "100"}, {"args", R"({"name":"fake","config":{"version":"5"}})"}};
  EXPECT_EQ(p.UpdateConsensus(from_pow).status().message(), kErrFromPow.text);
}

TEST_F(PluggableTest, NoLogLineCarriesThePrivateKey) {
  auto log = std::make_shared<logs::testing::RecordingLogger>();
  auto addr = std::make_shared<qaddress::Address>();
  addr->address = "node-address";
  // The marker text appears nowhere else in the test's input, so finding it in the log could only
  // mean that the key was written out.
  addr->private_key_str = R"({"Curvname":"P-256","D":"SECRET-D-VALUE"})";
  ConsensusCtx ctx(qcontext::BaseCtx(nullptr, log, nullptr));
  ctx.address = addr;
  ctx.contract = &mgr_;
  ctx.ledger = ledger_;
  auto pc = NewPluggableConsensus(ctx);
  ASSERT_TRUE(pc.ok());
  auto& p = P(*pc);
  // One good upgrade and two bad ones, so that both the success and the error paths write to the
  // log.
  for (const char* args : {R"({"name":"fake","config":{"version":"2"}})", "{bad", "{}"}) {
    FakeKContext k;
    k.args = {{"height", "20"}, {"args", args}};
    (void)p.UpdateConsensus(k);
    // The two bad calls write nothing, so the history from the good one stays. The SwitchConsensus
    // below then logs a real switch.
    ledger_->history = k.History().empty() ? ledger_->history : k.History();
  }
  (void)(*pc)->SwitchConsensus(20);
  (void)(*pc)->CompeteMaster(21);
  (void)(*pc)->GetConsensusStatus();
  const std::string text = log->Text();
  // Without this check the search below would also pass if nothing had been logged.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("SECRET-D-VALUE"), std::string::npos) << text;
}

}  // namespace
}  // namespace qchain::consensus
