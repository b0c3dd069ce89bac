#include "bcs/ledger/qledger/utils/create.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bcs/ledger/qledger/ledger/testing.h"
#include "lib/logs/logs.h"
#include "lib/testing/testing.h"

namespace qchain::ledger_utils {
namespace {
namespace fs = std::filesystem;

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::leveldb::RegisterEngine();
    env_.root_path = root_;
    fs::create_directories(root_ + "/conf");
    std::ofstream(root_ + "/conf/ledger.yaml") << "storageType: single\n";
    (void)LogFolder();
  }
  // The ledger context takes the node's module logger: one log set-up per process.
  static const std::string& LogFolder() {
    struct LogDir {
      qchain::testing::TempDir dir{"create_logs"};
      std::string d = dir.path();
      LogDir() {
        std::ofstream(d + "/log.yaml") << "level: debug\nconsole: false\n";
        EXPECT_TRUE(logs::InitLog(d + "/log.yaml", d).ok());
      }
    };
    static LogDir log_dir;
    return log_dir.d;
  }
  std::string ChainDir(const std::string& name) { return root_ + "/data/blockchain/" + name; }

  qchain::testing::TempDir tmp_{"create"};
  std::string root_ = tmp_.path();
  qconfig::EnvConf env_;
};

class RecordingPlayer : public RootStatePlayer {
 public:
  Status CreateState(ledger::Ledger* l, std::shared_ptr<crypto::base::CryptoClient>) override {
    tip = l->GetMeta()->tip_blockid();
    return create_result;
  }
  Status PlayRootAndClose(const std::string& root) override {
    played = root;
    return result;
  }
  std::string played, tip;
  Status create_result, result;
};

TEST_F(CreateTest, CreatesDirectoryGenesisFileAndRootBlock) {
  const std::string genesis = ledger::testing::kGenesis;
  std::ofstream(root_ + "/g.json") << genesis;
  RecordingPlayer player;
  ASSERT_TRUE(CreateLedger("c1", root_ + "/g.json", &env_, &player).ok());
  std::stringstream stored;
  stored << std::ifstream(ChainDir("c1") + "/c1.json").rdbuf();
  EXPECT_EQ(stored.str(), genesis);
  EXPECT_EQ(fs::status(ChainDir("c1")).permissions() & fs::perms::owner_all, fs::perms::owner_all);
  EXPECT_FALSE(player.played.empty());
  EXPECT_EQ(player.played, player.tip);
  auto ctx = ledger::NewLedgerCtx(&env_, "c1");
  ASSERT_TRUE(ctx.ok()) << ctx.status().message();
  auto l = ledger::Ledger::OpenLedger(*ctx);
  ASSERT_TRUE(l.ok()) << l.status().message();
  EXPECT_EQ((*l)->GetMeta()->root_blockid(), player.played);
  EXPECT_EQ((*l)->GetMeta()->trunk_height(), 0);
  l->reset();

  // A second creation leaves the existing chain alone.
  EXPECT_EQ(CreateLedgerWithData("c1", genesis, &env_, nullptr).message(), "blockchain exist");
  EXPECT_TRUE(fs::exists(ChainDir("c1") + "/c1.json"));
}

TEST_F(CreateTest, FailuresAndCleanUp) {
  struct Case {
    const char* name;
    std::optional<std::string> data;
    const char* want;  // fragment of the error
    bool dir_left;
  } cases[] = {
      {"badjson", std::string("{not json"), "json", false},
      {"empty", std::string(""), "genesis config is empty", false},
      {"absent", std::nullopt, "param set error", false},
      {"emptycrypto", std::string(R"({"crypto":"","predistribution":[]})"),
       "create blockchain error", false},
      {"negative", std::string(R"({"predistribution":[{"address":"a","quota":"-5"}]})"),
       "amount in transaction can not be negative number", false},
      {"badtype", std::string(R"({"maxblocksize":128})"), "maxblocksize", false},
  };
  for (const auto& c : cases) {
    Status s = c.data ? CreateLedgerWithData(c.name, std::string_view(*c.data), &env_, nullptr)
                      : CreateLedgerWithData(c.name, std::nullopt, &env_, nullptr);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.message().find(c.want), std::string::npos) << c.name << ": " << s.message();
    EXPECT_EQ(fs::exists(ChainDir(c.name)), c.dir_left) << c.name;
  }
  EXPECT_EQ(CreateLedgerWithData("", std::string_view("{}"), &env_, nullptr).message(),
            "param set error");
  EXPECT_EQ(CreateLedgerWithData("x", std::string_view("{}"), nullptr, nullptr).message(),
            "param set error");
  EXPECT_EQ(CreateLedger("x", "", &env_, nullptr).message(), "param set error");
  for (const char* bad : {".", "..", "../x", "a\\b"}) {
    Status s =
        CreateLedgerWithData(bad, std::string_view(ledger::testing::kGenesis), &env_, nullptr);
    EXPECT_TRUE(s.Is(ledger::kErrInvalidChainName)) << bad << ": " << s.message();
  }
  EXPECT_FALSE(fs::exists(root_ + "/data/x"));

  // A genesis without "crypto" makes a chain of the default kind.
  EXPECT_TRUE(CreateLedgerWithData("nocrypto", std::string_view(R"({"predistribution":[]})"), &env_,
                                   nullptr)
                  .ok());
  // A state that fails to play the root block leaves its ledger for inspection, outside the
  // chains' folder: the name stays free for another attempt.
  RecordingPlayer failing;
  failing.result = Status::Error("state failed");
  EXPECT_EQ(CreateLedgerWithData("stateless", std::string_view(ledger::testing::kGenesis), &env_,
                                 &failing)
                .message(),
            "state failed");
  EXPECT_FALSE(fs::exists(ChainDir("stateless")));
  EXPECT_TRUE(fs::exists(root_ + "/data/blockchain.creating/stateless." +
                         std::to_string(::getpid()) + "/stateless/ledger"));
  EXPECT_TRUE(
      CreateLedgerWithData("stateless", std::string_view(ledger::testing::kGenesis), &env_, nullptr)
          .ok());
  // A state that cannot be opened takes the chain with it.
  RecordingPlayer unopened;
  unopened.create_result = Status::Error("no state");
  EXPECT_EQ(CreateLedgerWithData("unopened", std::string_view(ledger::testing::kGenesis), &env_,
                                 &unopened)
                .message(),
            "no state");
  EXPECT_FALSE(fs::exists(ChainDir("unopened")));
  EXPECT_TRUE(unopened.played.empty());
}

// A player that kills its own process once the ledger holds the root block, removing the
// `leftovers` of the process first.
class DyingPlayer : public RootStatePlayer {
 public:
  Status CreateState(ledger::Ledger*, std::shared_ptr<crypto::base::CryptoClient>) override {
    for (const std::string& p : leftovers) fs::remove_all(p);
    ::raise(SIGKILL);
    return Status::OK();
  }
  Status PlayRootAndClose(const std::string&) override { return Status::OK(); }
  std::vector<std::string> leftovers;
};

TEST_F(CreateTest, KilledCreationLeavesNoChainFolder) {
  // The creation dies in a fresh process (this one runs the log flusher, and a forked copy of
  // a threaded process may not start threads under ThreadSanitizer). That process runs this
  // test again up to here and works in this process's folder, named by the environment; its
  // own folders go before it dies.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("QCHAIN_CREATE_TEST_ROOT", root_.c_str(), /*overwrite=*/0);
  EXPECT_EXIT(
      {
        const std::string root = std::getenv("QCHAIN_CREATE_TEST_ROOT");
        DyingPlayer dying;
        if (root != root_) {
          fs::remove_all(root_);
          dying.leftovers.push_back(LogFolder());
        }
        env_.root_path = root;
        (void)CreateLedgerWithData("c1", std::string_view(ledger::testing::kGenesis), &env_,
                                   &dying);
        ::_exit(0);  // not reached
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("QCHAIN_CREATE_TEST_ROOT");
  EXPECT_TRUE(fs::exists(root_ + "/data/blockchain.creating")) << "the creation ran here";
  // The name is free: nothing half-made sits where the chain would open from.
  EXPECT_FALSE(fs::exists(ChainDir("c1")));
  RecordingPlayer player;
  ASSERT_TRUE(
      CreateLedgerWithData("c1", std::string_view(ledger::testing::kGenesis), &env_, &player).ok());
  EXPECT_TRUE(fs::exists(ChainDir("c1") + "/ledger"));
  EXPECT_FALSE(player.played.empty());
  auto ctx = ledger::NewLedgerCtx(&env_, "c1");
  ASSERT_TRUE(ctx.ok());
  auto opened = ledger::Ledger::OpenLedger(std::move(*ctx));
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  EXPECT_EQ((*opened)->GetMeta()->tip_blockid(), player.played);
}

TEST(GetCryptoTypeTest, Cases) {
  EXPECT_EQ(*GetCryptoType(R"({"crypto":"gm"})"), "gm");
  EXPECT_EQ(*GetCryptoType(R"({"crypto":""})"), "");
  EXPECT_EQ(*GetCryptoType(R"({"crypto":null})"), "default");
  EXPECT_EQ(*GetCryptoType(R"({})"), "default");
  EXPECT_FALSE(GetCryptoType("[").ok());
}

}  // namespace
}  // namespace qchain::ledger_utils
