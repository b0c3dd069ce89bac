// The parallel-chain contract over the real contract manager and an in-memory versioned state
// (a call commits only when it succeeds, as its transaction would), and its task handlers over
// a recording chain manager with real chain creation in a temporary node directory.
#include "kernel/engines/qovaros/parachain/parachain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "bcs/ledger/qledger/ledger/testing.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/logs/logs.h"
#include "lib/testing/testing.h"

namespace qchain::parachain {
namespace {

namespace fs = std::filesystem;
using contract::Args;
using contract::Limits;
using contract::Response;
using qovaros::common::TaskContext;
using qovaros::common::TaskHandler;

// kRoot names the root chain; the three addresses serve as initiators, group members and node
// addresses.
constexpr char kRoot[] = "qovar";
constexpr char kA[] = "addrA";
constexpr char kB[] = "addrB";
constexpr char kC[] = "addrC";

// The static initialiser runs once per process however many tests call this. The directory is
// static too, so it outlasts the single test that happens to create it and the logs keep their
// place.
void InitLogsOnce() {
  static const bool done = [] {
    static qchain::testing::TempDir dir;
    std::ofstream(dir.path() + "/log.yaml") << "level: warn\nconsole: false\n";
    return logs::InitLog(dir.path() + "/log.yaml", dir.path()).ok();
  }();
  (void)done;
}

// Records the loads and stops asked of it; a loaded chain is only a name here.
class FakeChains : public qovaros::common::ChainManager {
 public:
  // A loaded chain yields a null pointer inside an ok result. That suffices because the handlers
  // look at ok() alone; code that used the chain itself would fail here.
  Result<std::shared_ptr<qovaros::common::Chain>> Get(std::string_view name) override {
    if (loaded.count(std::string(name)) == 0)
      return Status::Error("target chainName doesn't exist");
    return std::shared_ptr<qovaros::common::Chain>();
  }
  std::vector<std::string> GetChains() override { return {loaded.begin(), loaded.end()}; }
  Status LoadChain(std::string_view name) override {
    // The call is recorded in order with its name, so a test can tell "not asked" from "asked
    // again" even where the loaded set looks the same.
    calls.push_back("load " + std::string(name));
    loaded.insert(std::string(name));
    return Status::OK();
  }
  Status Stop(std::string_view name) override {
    calls.push_back("stop " + std::string(name));
    // Erasing the name makes a later Get fail, so a following create task takes the path that
    // creates or loads.
    loaded.erase(std::string(name));
    return Status::OK();
  }
  std::set<std::string> loaded;
  std::vector<std::string> calls;
};

class FakeWorker : public qovaros::common::AsyncworkerAgent {
 public:
  void RegisterHandler(std::string_view contract, std::string_view event,
                       TaskHandler handler) override {
    // Keyed as contract, slash, event. A second registration replaces the first, so making two
    // managers still leaves three entries.
    handlers[std::string(contract) + "/" + std::string(event)] = std::move(handler);
  }
  std::map<std::string, TaskHandler> handlers;
};

// Parses its body afresh on each ParseArgs, as the handlers get their arguments from JSON text and
// not from the method's own objects.
class Task : public TaskContext {
 public:
  explicit Task(std::string body) : body_(std::move(body)) {}
  Status ParseArgs(json::Value* out) override {
    auto v = json::Parse(body_);
    if (!v.ok()) return Status::Error("bad json");
    *out = std::move(v).value();
    return Status::OK();
  }
  int RetryTimes() override { return 0; }

 private:
  std::string body_;
};

struct Outcome {
  // Starts as an error, so an early return from Run reads as a failed call.
  Result<Response> resp = Status::Error("not run");
  Limits used;
  std::vector<protos::ContractEvent> events;
  // For an ok result this is the response's message, which is where the 403 answer of getGroup
  // puts its text.
  std::string error() const { return resp.ok() ? resp->message : resp.status().message(); }
};

class ParaChain : public ::testing::Test {
 protected:
  // The handlers create real ledgers, so the storage engine, the chain directory and ledger.yaml
  // must exist first. The closing Engine call gives each test the default settings, and tests that
  // need others call it again.
  void SetUp() override {
    InitLogsOnce();
    storage::leveldb::RegisterEngine();
    fs::create_directories(root_ + "/conf");
    fs::create_directories(root_ + "/data/blockchain");
    std::ofstream(root_ + "/conf/ledger.yaml") << "storageType: single\n";
    env_.root_path = root_;
    Engine("");
  }

  // A fresh engine and root chain context whose engine.yaml holds `yaml`; `node` is this
  // node's address, `bc` the chain the manager is made on.
  void Engine(const std::string& yaml, const std::string& node = kA,
              const std::string& bc = kRoot) {
    // Rewrites the file, which NewParaChainManager reads later; so the order is Engine, then Make,
    // then Run or Handle.
    std::ofstream(root_ + "/conf/engine.yaml") << "rootChain: qovar\n" << yaml;
    // Fresh state: records from before this call are gone. chains_ is not reset, so loaded chains
    // and recorded calls carry over from one simulated node to the next.
    model_ = std::make_unique<contract::sandbox::FakeModel>();
    cfg_ = contract::testing::KernelOnlyConfig();
    // The counter gives each manager a directory of its own (contract1, contract2, ...), so a
    // second Engine call in one test does not reopen the first one's data.
    auto m = contract::testing::NewManager(root_ + "/contract" + std::to_string(++managers_), bc,
                                           &core_, model_.get(), &cfg_);
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    auto log = *logs::NewLogger("", "test");
    eng_ = std::make_unique<qovaros::common::EngineCtx>(nullptr, log, nullptr);
    eng_->env_cfg = std::make_shared<const qconfig::EnvConf>(env_);
    auto ec = std::make_shared<qovaros::config::EngineConf>();
    eng_->eng_cfg = ec;
    eng_->chain_m = &chains_;
    chain_ = std::make_unique<qovaros::common::ChainCtx>(nullptr, log, nullptr);
    chain_->eng_ctx = eng_.get();
    chain_->bc_name = bc;
    chain_->contract = std::move(*m);
    auto addr = std::make_shared<qaddress::Address>();
    addr->address = node;
    chain_->address = addr;
    chain_->asyncworker = &worker_;
    // Removes handlers bound to the former context, so a test that forgets Make fails at the
    // lookup in Handle instead of running a stale one.
    worker_.handlers.clear();
  }

  // Both set-up steps in their required order; a failure of either comes back as the result, which
  // the tests of bad amounts rely on.
  Result<std::shared_ptr<Manager>> Make() {
    QC_ASSIGN_OR_RETURN(auto ctx, NewParaChainCtx(chain_->bc_name, chain_.get()));
    return NewParaChainManager(ctx);
  }

  // Plays one transaction: a new sandbox over the model, one invocation, then the events taken
  // from the write set and the writes applied if the call succeeded. State passes from one Run to
  // the next through model_ alone.
  Outcome Run(const std::string& method, const Args& args, const std::string& initiator = kA) {
    Outcome o;
    auto sb = chain_->contract->NewStateSandbox({model_.get(), nullptr});
    if (!sb.ok()) return o;
    contract::ContextConfig cc;
    cc.state = sb->get();
    cc.initiator = initiator;
    cc.module = "qkernel";
    cc.contract_name = kContract;
    // The largest limits, so that no call in these tests fails for want of resources and the fee
    // can be read from what was used.
    cc.resource_limits = contract::kMaxLimits;
    auto ctx = chain_->contract->NewContext(cc);
    if (!ctx.ok()) {
      o.resp = ctx.status();
      return o;
    }
    o.resp = (*ctx)->Invoke(method, args);
    // Read before Release, while the context is still in use.
    o.used = (*ctx)->ResourceUsed();
    (void)(*ctx)->Release();
    if (!(*sb)->Flush().ok()) return o;
    auto rw = (*sb)->GetRWSet();
    for (const auto& w : rw.wset) {
      // Events travel in the write set under a reserved bucket and key, so they are picked out
      // there and not asked of the context.
      if (w.bucket == contract::sandbox::kTransientBucket &&
          w.key == contract::sandbox::kContractEventKey) {
        EXPECT_TRUE(contract::sandbox::UnmarshalMessages(w.value, &o.events).ok());
      }
    }
    // A refused call must leave the model as it was. The test on the status keeps a 403 response
    // out as well, although its result is ok.
    if (o.resp.ok() && o.resp->status < 400) model_->Apply(rw, "tx" + std::to_string(++tx_));
    return o;
  }

  Outcome Create(const std::string& name, const std::string& group = "",
                 const std::string& initiator = kA) {
    Args args{{"name", name}, {"data", ledger::testing::kGenesis}};
    // The argument is left out when empty, so that createChain takes its default group; an empty
    // text would fail to decode.
    if (!group.empty()) args["group"] = group;
    return Run("createChain", args, initiator);
  }

  // Reads the committed model, not a sandbox, so it shows just what a successful Run has applied.
  std::string Stored(const std::string& key) { return model_->Value(kContract, key); }

  // Runs the handler of `task` with the event body of `o`'s only event.
  Status Handle(const Outcome& o) {
    // More than one event would make the choice ambiguous; callers with an edit's outcome drop the
    // group event first.
    EXPECT_EQ(o.events.size(), 1u);
    if (o.events.empty()) return Status::Error("no event");
    const auto& ev = o.events.back();
    EXPECT_EQ(ev.contract(), kContract);
    Task t(ev.body());
    // The event's name picks the handler, which checks that the emitted and the registered task
    // names agree. at() throws when none is registered.
    return worker_.handlers.at(std::string(kContract) + "/" + ev.name())(t);
  }

  // Every file below the node directory but the test's own logs and contract data.
  std::set<std::string> Files() {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_ + "/data");
         it != fs::recursive_directory_iterator(); ++it) {
      out.insert(it->path().string());
    }
    return out;
  }

  // Must stay ahead of root_, which is initialised from it, and of the members that work inside
  // the directory: being declared first, it is destroyed last.
  qchain::testing::TempDir tmp_{"parachain"};
  std::string root_ = tmp_.path();
  // Filled in SetUp and copied into each engine context, so the path of the node directory is the
  // same for every simulated node.
  qconfig::EnvConf env_;
  contract::testing::OpenCore core_;
  contract::ContractConfig cfg_;
  std::unique_ptr<contract::sandbox::FakeModel> model_;
  FakeChains chains_;
  FakeWorker worker_;
  std::unique_ptr<qovaros::common::EngineCtx> eng_;
  std::unique_ptr<qovaros::common::ChainCtx> chain_;
  int tx_ = 0;
  int managers_ = 0;
};

// Follows one createChain through its effects: response, fee, the two records and the task. The
// task body is read with a separate JSON library, so an error in the project's own writer would
// not be hidden by its own parser.
TEST_F(ParaChain, CreateStoresTheGroupAndGenesisChargesTheFeeAndEmitsTheTask) {
  ASSERT_TRUE(Make().ok());
  Outcome o = Create("para1");
  ASSERT_TRUE(o.resp.ok()) << o.error();
  EXPECT_EQ(o.resp->status, 200);
  EXPECT_EQ(o.resp->body, "CreateBlockChain success");
  EXPECT_EQ(o.used.qfee, 100);  // the default MinNewChainAmount
  // No group given: the initiator administers it, and no "status" key is written.
  EXPECT_EQ(Stored("para1"), R"({"name":"para1","admin":["addrA"]})");
  EXPECT_EQ(Stored("$G_para1"), ledger::testing::kGenesis);
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0].name(), kTaskCreate);
  auto body = nlohmann::json::parse(o.events[0].body());
  EXPECT_EQ(body["name"], "para1");
  EXPECT_EQ(body["genesis_config"], ledger::testing::kGenesis);
  EXPECT_EQ(body["group"]["admin"][0], kA);

  // A given group is stored as given, its status included.
  Outcome g =
      Create("para2", R"({"name":"para2","admin":["addrB"],"identities":["addrC"],"status":1})");
  // The second call shows that the given administrators replace the default: addrA sent it, yet
  // just addrB appears in the record.
  ASSERT_TRUE(g.resp.ok()) << g.error();
  EXPECT_EQ(Stored("para2"),
            R"({"name":"para2","admin":["addrB"],"identities":["addrC"],"status":1})");
}

// The white list holds for the whole test, so addrA can reach the later checks while addrB (false)
// and addrC (absent) stop at the first. Cases with the data "{}" are refused before the genesis
// text is decoded, which pins the order of the checks.
TEST_F(ParaChain, CreateRefusals) {
  Engine("newChainWhiteList:\n  addrA: true\n  addrB: false\n");
  ASSERT_TRUE(Make().ok());
  ASSERT_TRUE(Create("taken").resp.ok());
  // One more than kMaxChainName, the shortest length that must fail.
  const std::string long_name(65, 'x');
  struct Case {
    const char* what;
    Args args;
    std::string initiator;
    std::string error;
  } cases[] = {
      {"the root chain's name", {{"name", kRoot}, {"data", "{}"}}, kA, "blockchain exist"},
      {"a name taken before",
       {{"name", "taken"}, {"data", ledger::testing::kGenesis}},
       kA,
       "blockchain exist"},
      {"white-listed as false",
       {{"name", "x"}, {"data", "{}"}},
       kB,
       "no permission to create chain"},
      {"not in the white list",
       {{"name", "x"}, {"data", "{}"}},
       kC,
       "no permission to create chain"},
      {"no name", {{"data", "{}"}}, kA, "block chain name is empty"},
      {"no data", {{"name", "x"}}, kA, "first block data is empty"},
      {"empty data", {{"name", "x"}, {"data", ""}}, kA, "first block data is empty"},
      {"a group of another name",
       {{"name", "x"},
        {"data", ledger::testing::kGenesis},
        {"group", R"({"name":"y","admin":["a"]})"}},
       kA,
       "group name should be same with the parachain name"},
      {"a group without administrators",
       {{"name", "x"},
        {"data", ledger::testing::kGenesis},
        {"group", R"({"name":"x","admin":[]})"}},
       kA,
       "no administrator"},
      // Names become directories on every member node.
      {"a parent step",
       {{"name", "../x"}, {"data", ledger::testing::kGenesis}},
       kA,
       kErrChainName.text},
      {"a path", {{"name", "a/b"}, {"data", ledger::testing::kGenesis}}, kA, kErrChainName.text},
      {"a hidden name",
       {{"name", ".x"}, {"data", ledger::testing::kGenesis}},
       kA,
       kErrChainName.text},
      {"an empty name",
       {{"name", ""}, {"data", ledger::testing::kGenesis}},
       kA,
       "block chain name is empty"},
      {"a space", {{"name", "a b"}, {"data", ledger::testing::kGenesis}}, kA, kErrChainName.text},
      {"65 characters",
       {{"name", long_name}, {"data", ledger::testing::kGenesis}},
       kA,
       kErrChainName.text},
  };
  for (const auto& c : cases) {
    // Compared with the value afterwards rather than with empty text, because the record of
    // "taken" exists and must survive the refused second creation.
    const std::string before = Stored(c.args.count("name") ? c.args.at("name") : "");
    Outcome o = Run("createChain", c.args, c.initiator);
    ASSERT_FALSE(o.resp.ok()) << c.what;
    EXPECT_EQ(o.resp.status().message(), c.error) << c.what;
    // Fees are charged at the end of the method, so a refusal has to show 0.
    EXPECT_EQ(o.used.qfee, 0) << c.what;
    EXPECT_EQ(Stored(c.args.count("name") ? c.args.at("name") : ""), before) << c.what;
  }
  // Genesis text and group text that do not decode carry the decoder's reason.
  Outcome bad = Run("createChain", {{"name", "x"}, {"data", "{"}});
  // Just the prefix is compared; the rest is the decoder's own wording, which may change without
  // harm to the contract.
  EXPECT_TRUE(bad.error().starts_with("first block data error.err:")) << bad.error();
  bad = Run("createChain", {{"name", "x"}, {"data", ledger::testing::kGenesis}, {"group", "[1"}});
  EXPECT_TRUE(bad.error().starts_with("group data error.err:")) << bad.error();
}

// The manager is made on the chain "other" while the root chain keeps its name. Both calls are
// refused before their arguments are looked at, so it does not matter that "para1" was not
// created.
TEST_F(ParaChain, OnlyTheRootChainCreatesAndStops) {
  Engine("", kA, "other");
  ASSERT_TRUE(Make().ok());
  EXPECT_EQ(Create("para1").error(), "unAuthorized");
  EXPECT_EQ(Run("stopChain", {{"name", "para1"}}).error(), "unAuthorized");
}

// One chain goes through reading, editing, stopping and editing again. Later steps build on the
// records left by earlier ones, so their order matters.
TEST_F(ParaChain, EditGroupGetGroupAndStop) {
  ASSERT_TRUE(Make().ok());
  ASSERT_TRUE(Create("p", R"({"name":"p","admin":["addrA"],"identities":["addrB"]})").resp.ok());

  // Reading: members and administrators see the stored bytes; an outsider a 403 response.
  Outcome got = Run("getGroup", {{"name", "p"}}, kB);
  ASSERT_TRUE(got.resp.ok());
  EXPECT_EQ(got.resp->status, 200);
  // Equal bytes, not just equal content: getGroup returns the stored text without encoding it
  // again.
  EXPECT_EQ(got.resp->body, Stored("p"));
  Outcome outsider = Run("getGroup", {{"name", "p"}}, kC);
  ASSERT_TRUE(outsider.resp.ok()) << outsider.error();
  EXPECT_EQ(outsider.resp->status, 403);
  EXPECT_EQ(outsider.resp->message, "unAuthorized");
  // addrA may read the group, so the failure comes from "admin" being undecodable JSON, which the
  // shared argument loading refuses before any lookup.
  EXPECT_TRUE(Run("getGroup", {{"name", "p"}, {"admin", "{"}}, kA).error().size() > 0);

  // Only administrators edit and stop.
  EXPECT_EQ(Run("editGroup", {{"name", "p"}, {"identities", R"(["addrC"])"}}, kB).error(),
            "unAuthorized");
  EXPECT_EQ(Run("stopChain", {{"name", "p"}}, kB).error(), "unAuthorized");
  // The sandbox's own message passes through, since editGroup returns a failed read as it is.
  EXPECT_EQ(Run("editGroup", {{"name", "never"}}, kA).error(), "Key not found");
  EXPECT_EQ(Run("stopChain", {{"name", ""}}, kA).error(), "block chain name is empty");
  EXPECT_EQ(Run("editGroup", {{"name", "p"}, {"admin", "[]"}}, kA).error(), "no administrator");

  // Identities alone keep the administrators and replace the members.
  Outcome e = Run("editGroup", {{"name", "p"}, {"identities", R"(["addrC"])"}}, kA);
  ASSERT_TRUE(e.resp.ok()) << e.error();
  EXPECT_EQ(e.resp->body, "Edit Group success");
  EXPECT_EQ(e.used.qfee, 100);
  EXPECT_EQ(Stored("p"), R"({"name":"p","admin":["addrA"],"identities":["addrC"]})");
  // The order is fixed by editGroup: the group event is added before the refresh task is emitted.
  ASSERT_EQ(e.events.size(), 2u);
  EXPECT_EQ(e.events[0].name(), kEventEditGroups);
  // editGroup fills in just a name and a body, unlike the task event, whose contract Handle
  // compares with kContract.
  EXPECT_EQ(e.events[0].contract(), "");
  EXPECT_EQ(e.events[0].body(), Stored("p"));
  EXPECT_EQ(e.events[1].name(), kTaskRefresh);
  EXPECT_EQ(nlohmann::json::parse(e.events[1].body())["genesis_config"], ledger::testing::kGenesis);

  Outcome s = Run("stopChain", {{"name", "p"}}, kA);
  ASSERT_TRUE(s.resp.ok()) << s.error();
  EXPECT_EQ(s.resp->body, "StopBlockChain success");
  EXPECT_EQ(s.used.qfee, 100);
  EXPECT_EQ(Stored("p"), R"({"name":"p","admin":["addrA"],"identities":["addrC"],"status":1})");
  ASSERT_EQ(s.events.size(), 1u);
  // The stop task has no group or genesis text, as a node needs just the name to stop a chain.
  EXPECT_EQ(s.events[0].body(), R"({"name":"p"})");

  // Editing a stopped chain makes it active again; administrators given replace the old ones.
  ASSERT_TRUE(Run("editGroup", {{"name", "p"}, {"admin", R"(["addrB"])"}}, kA).resp.ok());
  // Three things change at once: addrB replaces addrA, the identities vanish because none were
  // given, and the status key disappears because active is 0 and zero is left out.
  EXPECT_EQ(Stored("p"), R"({"name":"p","admin":["addrB"]})");
}

// Amounts come through YAML as text: a bare 7 and a quoted "0" both work, and the lower-case key
// is still matched. 99999999999999999999 exceeds 9223372036854775807, the largest signed 64-bit
// value, and 1.5 is not made of digits alone.
TEST_F(ParaChain, ConfigDecidesTheFeeAndRefusesBadAmounts) {
  struct Case {
    const char* yaml;
    bool ok;
    int64_t fee;
  } cases[] = {
      {"MinNewChainAmount: 7\n", true, 7},
      {"minnewchainamount: \"0\"\n", true, 0},
      {"MinNewChainAmount: abc\n", false, 0},
      {"MinNewChainAmount: \"-5\"\n", false, 0},
      {"MinNewChainAmount: 99999999999999999999\n", false, 0},
      {"MinNewChainAmount: 1.5\n", false, 0},
  };
  for (const auto& c : cases) {
    Engine(c.yaml);
    auto m = Make();
    ASSERT_EQ(m.ok(), c.ok) << c.yaml;
    if (!c.ok) {
      EXPECT_TRUE(m.status().Is(kErrMinAmount)) << m.status().message();
      // The amount is parsed before anything is registered, so a refused configuration leaves no
      // handler behind.
      EXPECT_TRUE(worker_.handlers.empty());
      continue;
    }
    // The rows with fees 7 and 0 differ from the default 100, so the charge must have come from
    // the file.
    EXPECT_EQ(Create("p").used.qfee, c.fee) << c.yaml;
  }
  // A second manager on the same registry keeps the methods registered once.
  Engine("");
  ASSERT_TRUE(Make().ok());
  ASSERT_TRUE(Make().ok());
  // One handler each for create, stop and refresh; the second manager replaced them instead of
  // adding more.
  EXPECT_EQ(worker_.handlers.size(), 3u);
}

// The task is emitted once and then handled as different nodes. Outcome keeps its own copy of the
// events, so it stays usable after Engine has replaced the contract manager and the state.
TEST_F(ParaChain, CreateTaskMakesTheChainOnMembersOnly) {
  ASSERT_TRUE(Make().ok());
  Outcome o = Create("para1", R"({"name":"para1","admin":["addrA"],"identities":["addrB"]})");
  ASSERT_TRUE(o.resp.ok()) << o.error();
  const std::string dir = root_ + "/data/blockchain/para1";

  // An outsider's node does nothing.
  Engine("", kC);
  ASSERT_TRUE(Make().ok());
  // Taken after Make, so files written during set-up do not count as the handler's work.
  const auto before = Files();
  ASSERT_TRUE(Handle(o).ok());
  EXPECT_TRUE(chains_.calls.empty());
  EXPECT_EQ(Files(), before);

  // A member creates the directory with the genesis file and loads the chain.
  Engine("", kB);
  ASSERT_TRUE(Make().ok());
  Status st = Handle(o);
  ASSERT_TRUE(st.ok()) << st.message();
  std::ifstream in(dir + "/para1.json");
  std::stringstream text;
  text << in.rdbuf();
  // The genesis text has come from the argument through the task's JSON to disk, and must arrive
  // unchanged.
  EXPECT_EQ(text.str(), ledger::testing::kGenesis);
  EXPECT_EQ(chains_.calls, std::vector<std::string>{"load para1"});

  // Running already: nothing; stopped with its directory kept: loaded again.
  ASSERT_TRUE(Handle(o).ok());
  EXPECT_EQ(chains_.calls.size(), 1u);
  // Plays a chain that is no longer loaded while its directory remains. Creating the ledger then
  // reports that it exists, and the handler loads it all the same, hence the second "load para1".
  chains_.loaded.clear();
  ASSERT_TRUE(Handle(o).ok());
  EXPECT_EQ(chains_.calls, (std::vector<std::string>{"load para1", "load para1"}));
}

// The stop comes before the edit, so the refresh task carries an active group again, now with
// addrC in place of addrB. Both outcomes are then replayed on nodes inside and outside that group.
TEST_F(ParaChain, StopAndRefreshTasks) {
  ASSERT_TRUE(Make().ok());
  ASSERT_TRUE(Create("p", R"({"name":"p","admin":["addrA"],"identities":["addrB"]})").resp.ok());
  Outcome stop = Run("stopChain", {{"name", "p"}});
  Outcome reactivate = Run("editGroup", {{"name", "p"}, {"identities", R"(["addrC"])"}});
  ASSERT_TRUE(stop.resp.ok() && reactivate.resp.ok());
  reactivate.events.erase(reactivate.events.begin());  // the group event runs nothing

  // The stop task stops a loaded chain on any node, member or not; else nothing.
  Engine("", kC);
  ASSERT_TRUE(Make().ok());
  ASSERT_TRUE(Handle(stop).ok());
  // "p" is not loaded on this node yet, so the handler succeeds without asking for a stop.
  EXPECT_TRUE(chains_.calls.empty());
  // Set by hand, as if the chain had been loaded before; addrC was in no group at the time of the
  // stop, which shows that the handler does not look at membership.
  chains_.loaded = {"p"};
  ASSERT_TRUE(Handle(stop).ok());
  EXPECT_EQ(chains_.calls, std::vector<std::string>{"stop p"});

  // The refresh stops the chain on a node that left the group and makes it on one that joined.
  Engine("", kB);
  ASSERT_TRUE(Make().ok());
  chains_.calls.clear();
  chains_.loaded = {"p"};
  ASSERT_TRUE(Handle(reactivate).ok());
  // addrB was an identity before the edit and is missing from the new group, so the refresh ends
  // in the stop branch.
  EXPECT_EQ(chains_.calls, std::vector<std::string>{"stop p"});
  Engine("", kC);
  ASSERT_TRUE(Make().ok());
  chains_.calls.clear();
  Status st = Handle(reactivate);
  ASSERT_TRUE(st.ok()) << st.message();
  // Stopping on the previous node erased "p" from the shared fake, so this node starts without the
  // chain and has to create and load it.
  EXPECT_EQ(chains_.calls, std::vector<std::string>{"load p"});
  EXPECT_TRUE(fs::exists(root_ + "/data/blockchain/p/p.json"));
}

// The bodies are written by hand, as createChain would refuse these names. "qovar" has a valid
// form and fails for being the root chain; the others fail on their characters or on being empty.
TEST_F(ParaChain, HandlersRefuseNamesThatAreNoPlainComponent) {
  Engine("", kA);
  ASSERT_TRUE(Make().ok());
  const auto before = Files();
  for (const char* name : {"../x", "a/b", ".x", "", "a b", "qovar"}) {
    // addrA is both this node's address and the administrator, so the create and refresh handlers
    // get past the membership test and reach the name check.
    nlohmann::json body = {{"name", name},
                           {"genesis_config", ledger::testing::kGenesis},
                           {"group", {{"name", name}, {"admin", {kA}}}}};
    for (const char* task : {kTaskCreate, kTaskRefresh, kTaskStop}) {
      Task t(body.dump());
      EXPECT_FALSE(worker_.handlers.at(std::string(kContract) + "/" + task)(t).ok())
          << task << " " << name;
    }
  }
  EXPECT_TRUE(chains_.calls.empty());
  EXPECT_EQ(Files(), before);
  // Where "../x" would end up when joined to data/blockchain.
  EXPECT_FALSE(fs::exists(root_ + "/data/x"));
}

TEST(ParaChainGroup, EncodesAndDecodes) {
  // A default group has nothing to write, yet still encodes to a valid object that decodes again.
  EXPECT_EQ(EncodeGroup({}), "{}");
  EXPECT_EQ(EncodeGroup({"c", {"a"}, {"x", "y"}, 1}),
            R"({"name":"c","admin":["a"],"identities":["x","y"],"status":1})");
  auto g = DecodeGroup(R"({"NAME":"c","Admin":["a"],"identities":null,"status":0})");
  ASSERT_TRUE(g.ok());
  // Upper-case keys match, null identities become an empty list, and an explicit status 0 equals
  // an absent one.
  EXPECT_EQ(*g, (Group{"c", {"a"}, {}, 0}));
  for (const char* bad :
       {"", "[]", R"({"admin":"a"})", R"({"status":"on"})", R"({"identities":[1]})"}) {
    // Empty text is no JSON, "[]" is no object, and the remaining three give a member the wrong
    // type; the last shows that a single number spoils a list.
    EXPECT_FALSE(DecodeGroup(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qchain::parachain
