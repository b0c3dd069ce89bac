/*
 * Runs instances built by NewSingleConsensus against a ledger that answers nothing and blocks
 * whose fields each test sets by hand. The fixture makes two wallets, one for the configured miner
 * and one for another node, and the tests combine them to put an instance on either side.
 * Configuration and construction come first, then status values, then the timing of CompeteMaster,
 * and last the checks on a received block. The timing tests use real sleeps and the steady clock,
 * so their upper bounds leave room for a slow machine.
 */
#include "bcs/consensus/single/single.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/crypto/client/registry.h"

namespace qchain::consensus::single {
namespace {

// Every lookup fails or yields null. Construction needs a ledger to be present but not to answer,
// and the tests pass with this one, so a new ledger call in the kind would show up here.
class NoLedger : public LedgerRely {
 public:
  Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view) override {
    return Status::Error("none");
  }
  Result<std::string> GetConsensusConf() override { return Status::Error("none"); }
  std::shared_ptr<BlockInterface> GetTipBlock() override { return nullptr; }
  Result<std::shared_ptr<ledger::QMReader>> GetTipSnapshot() override {
    return Status::Error("none");
  }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    return Status::Error("none");
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeader(std::string_view) override {
    return Status::Error("none");
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeaderByHeight(int64_t) override {
    return Status::Error("none");
  }
  std::shared_ptr<BlockInterface> QueryTipBlockHeader() override { return nullptr; }
};

// A block whose recomputed id is `made_id`.
class Block : public BlockInterface {
 public:
  std::string id, made_id, proposer, pubkey, sign;
  bool verified = false;  // as the ledger's check marks a block it passed
  bool Verified() const override { return verified; }
  std::string GetBlockid() const override { return id; }
  Result<std::string> GetConsensusStorage() const override { return std::string(); }
  int64_t GetHeight() const override { return 5; }
  bool GetInTrunk() const override { return true; }
  std::string GetNextHash() const override { return ""; }
  std::string GetPreHash() const override { return ""; }
  std::string GetProposer() const override { return proposer; }
  std::string GetPublicKey() const override { return pubkey; }
  std::string GetSign() const override { return sign; }
  int64_t GetTimestamp() const override { return 0; }
  std::vector<std::string> GetTxIDs() const override { return {}; }
  Result<std::string> MakeBlockId() override { return made_id; }
  Status SetItem(const std::string&, const std::any&) override { return Status::OK(); }
};

// A key pair in the forms a block needs: the private key for signing, the public key as the JSON
// text a block carries, and the address derived from that public key.
struct Wallet {
  crypto::base::PrivateKey key;
  std::string pub_json, addr;
};

class SingleTest : public ::testing::Test {
 protected:
  SingleTest() : crypt_(*crypto::client::CreateCryptoClient("default")) {
    miner_ = NewWallet("miner");
    other_ = NewWallet("other");
  }
  Wallet NewWallet(const std::string& seed) {
    Wallet w;
    // The name keeps the two seeds apart and the 32 added bytes lengthen them: "miner" gives a
    // seed of 37 bytes.
    w.key = *crypt_->GenerateKeyBySeed(seed + std::string(32, 's'));
    w.pub_json = *crypt_->GetEcdsaPublicKeyJsonFormatStr(w.key);
    w.addr = *crypt_->GetAddressFromPublicKey(w.key.pub);
    return w;
  }
  // The address is the only thing that varies, so two contexts differ just in which node they
  // stand for.
  ConsensusCtx Ctx(const std::string& self) {
    ConsensusCtx ctx(qcontext::BaseCtx(nullptr, std::make_shared<logs::LogFitter>(), nullptr));
    auto a = std::make_shared<qaddress::Address>();
    a->address = self;
    ctx.address = a;
    ctx.crypto = crypt_;
    ctx.ledger = std::make_shared<NoLedger>();
    return ctx;
  }
  // The node's own address and the miner in the configuration are given separately, so a test can
  // build a node that is not the miner. The index is fixed at 2, which StatusAndMining expects
  // back.
  std::shared_ptr<ConsensusImplInterface> Make(const std::string& self, const std::string& config,
                                               int64_t start = 1) {
    return NewSingleConsensus(Ctx(self), {"single", config, start, 2});
  }
  // Builds a block that passes every check; a test then breaks one field to see that one check
  // refuse it.
  std::shared_ptr<Block> Signed(const Wallet& w) {
    auto b = std::make_shared<Block>();
    b->id = b->made_id = std::string(32, '\x07');
    b->proposer = w.addr;
    b->pubkey = w.pub_json;
    // The signature covers the id as it stands here. Cases that need a wrong id therefore change
    // made_id, which leaves the signature good and only the id comparison to fail.
    b->sign = *crypt_->SignECDSA(w.key, b->id);
    return b;
  }

  std::shared_ptr<crypto::base::CryptoClient> crypt_;
  Wallet miner_, other_;
};

TEST_F(SingleTest, ConfigurationTexts) {
  struct Case {
    const char* text;
    const ErrorCode* err;
    int64_t period, version;
    const char* message;  // exact text when not null
  } cases[] = {
      {R"({"miner":"m","period":"3000","version":"2"})", nullptr, 3000, 2, nullptr},
      {R"({"miner":"m","period":3000})", &kErrUnmarshalConfig, 0, 0, nullptr},  // a number
      {R"({"miner":"m","x":{}})", &kErrUnmarshalConfig, 0, 0, nullptr},         // an object
      {"not json", &kErrUnmarshalConfig, 0, 0, nullptr},
      {"[]", &kErrUnmarshalConfig, 0, 0, nullptr},
      {R"({"miner":"m"})", nullptr, 0, 0, nullptr},               // absent: no wait
      {R"({"period":"","version":""})", nullptr, 0, 0, nullptr},  // empty: 0
      {R"({"version":"x"})", &kErrParseVersion, 0, 0,
       R"(parse version error: strconv.ParseInt: parsing "x": invalid syntax, x)"},
      {R"({"period":"1.5"})", &kErrParsePeriod, 0, 0,
       R"(parse period error: strconv.ParseInt: parsing "1.5": invalid syntax, 1.5)"},
      {R"({"MINER":"m"})", nullptr, 0, 0, nullptr},  // keys are exact: no miner
  };
  for (const auto& c : cases) {
    auto r = BuildConfigs(c.text);
    if (c.err) {
      // Compares the error's code, since most rows leave the message open; only the two number
      // errors fix the exact text.
      EXPECT_TRUE(r.status().Is(*c.err)) << c.text << ": " << r.status().ToString();
      if (c.message) {
        EXPECT_EQ(r.status().message(), c.message);
      }
      // The same text goes through the constructor as well, where a configuration error has to end
      // in a null instance.
      EXPECT_EQ(Make(miner_.addr, c.text), nullptr) << "no instance for " << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->period, c.period);
      EXPECT_EQ(r->version, c.version);
    }
  }
  // The table does not look at the miner, so the misspelt key is checked once more here: it parses
  // without error and leaves the miner empty.
  EXPECT_EQ(BuildConfigs(R"({"MINER":"m"})")->miner, "");
}

TEST_F(SingleTest, ConstructionRefusals) {
  // Each context lacks exactly one part. The configuration "{}" is acceptable by itself, as
  // StatusAndMining shows, so the refusal can only come from the missing part.
  ConsensusCtx no_log(qcontext::BaseCtx(nullptr, nullptr, nullptr));
  EXPECT_EQ(NewSingleConsensus(no_log, {"single", "{}", 1, 0}), nullptr);
  ConsensusCtx no_crypto = Ctx("a");
  no_crypto.crypto = nullptr;
  EXPECT_EQ(NewSingleConsensus(no_crypto, {"single", "{}", 1, 0}), nullptr);
  ConsensusCtx no_ledger = Ctx("a");
  no_ledger.ledger = nullptr;
  EXPECT_EQ(NewSingleConsensus(no_ledger, {"single", "{}", 1, 0}), nullptr);
  // This context is complete, which leaves the capital letter in the name as the one reason to
  // refuse.
  EXPECT_EQ(NewSingleConsensus(Ctx("a"), {"Single", "{}", 1, 0}), nullptr) << "name exact";
}

TEST_F(SingleTest, StatusAndMining) {
  auto k =
      Make(miner_.addr, R"({"miner":")" + miner_.addr + R"(","period":"30","version":"4"})", 100);
  ASSERT_NE(k, nullptr);
  auto st = *k->GetConsensusStatus();
  EXPECT_EQ(st->GetConsensusBeginInfo(), 100);
  // The term is one below the start height, 100 - 1 = 99; a start of 0 further down gives -1 and
  // is not raised to 0.
  EXPECT_EQ(st->GetCurrentTerm(), 99);
  EXPECT_EQ(st->GetStepConsensusIndex(), 2);
  EXPECT_EQ(st->GetVersion(), 4);
  EXPECT_EQ(st->GetConsensusName(), "single");
  EXPECT_EQ(st->GetCurrentValidatorsInfo(), R"({"validators":[")" + miner_.addr + R"("]})");
  EXPECT_EQ((*Make("", "{}", 0)->GetConsensusStatus())->GetCurrentTerm(), -1);
  EXPECT_EQ((*Make("", "{}")->GetConsensusStatus())->GetCurrentValidatorsInfo(),
            R"({"validators":[""]})");

  const auto t0 = std::chrono::steady_clock::now();
  auto turn = k->CompeteMaster(7);
  // This is the instance's first decision, so the whole 30 ms must pass.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30))
      << "waits one period";
  ASSERT_TRUE(turn.ok());
  EXPECT_TRUE(turn->is_miner);
  EXPECT_FALSE(turn->need_sync);
  // No period is configured here, so the call returns without a wait and only the address
  // comparison matters.
  auto other = Make(other_.addr, R"({"miner":")" + miner_.addr + R"("})");
  EXPECT_FALSE(other->CompeteMaster(7)->is_miner);
  // Two empty strings are equal byte for byte, so a node without an address is the miner of a
  // configuration without one.
  EXPECT_TRUE(Make("", "{}")->CompeteMaster(1)->is_miner) << "empty miner, empty address";

  auto before = *k->ProcessBeforeMiner(7, 1);
  EXPECT_TRUE(before.truncate_target.empty() && before.storage.empty());
}

// The period runs from one decision to the next: the time the miner spent on the block it
// decided to make counts in it, so a block takes a period, not a period plus its making.
TEST_F(SingleTest, DecisionsComeOnePeriodApart) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  auto k = Make(miner_.addr, R"({"miner":")" + miner_.addr + R"(","period":"600"})");
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->CompeteMaster(1).ok());
  // Taken after the first call returns, so that call's own 600 ms wait is not part of the
  // measurement.
  const auto first = Clock::now();
  std::this_thread::sleep_for(milliseconds(400));  // making the block
  const auto asked = Clock::now();
  ASSERT_TRUE(k->CompeteMaster(2).ok());
  EXPECT_GE(Clock::now() - first, milliseconds(600)) << "a period after the last decision";
  // With 400 ms already slept, about 200 ms of the period remain. A wait that started afresh would
  // take 600 ms and fail this bound.
  EXPECT_LT(Clock::now() - asked, milliseconds(600)) << "the making counted in the period";
  std::this_thread::sleep_for(milliseconds(700));  // longer than a period
  const auto late = Clock::now();
  ASSERT_TRUE(k->CompeteMaster(3).ok());
  // The 700 ms sleep outlasts the 600 ms period, so nothing is left to wait for; 300 ms is slack
  // for the scheduler.
  EXPECT_LT(Clock::now() - late, milliseconds(300)) << "no wait once the period is over";
}

TEST_F(SingleTest, StopEndsThePeriodsWaitAndStartRestoresIt) {
  // A period of an hour: a wait that Stop did not end would hang the test.
  auto k = Make(miner_.addr, R"({"miner":")" + miner_.addr + R"(","period":"3600000"})");
  ASSERT_NE(k, nullptr);
  // CompeteMaster blocks the test's thread, so Stop has to come from another one. The order does
  // not matter: if Stop runs first, the wait ends at once all the same.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)k->Stop();
  });
  auto turn = k->CompeteMaster(7);
  // Joined before any assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the program.
  stopper.join();
  ASSERT_TRUE(turn.ok());
  // A wait cut short still yields a normal decision, not an error.
  EXPECT_TRUE(turn->is_miner);
  EXPECT_TRUE(k->CompeteMaster(8).ok()) << "a stopped step does not wait";

  auto short_wait = Make(miner_.addr, R"({"miner":")" + miner_.addr + R"(","period":"30"})");
  ASSERT_NE(short_wait, nullptr);
  (void)short_wait->Stop();
  ASSERT_TRUE(short_wait->Start().ok());
  // Measured after Stop and Start, so a stop that was still in force would make the call return
  // early and fail the bound.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(short_wait->CompeteMaster(9).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30))
      << "waits one period again after Start";
}

TEST_F(SingleTest, ReceivedBlockChecks) {
  // The checking node runs under the other address, which shows that the result depends on the
  // configured miner and not on who checks.
  auto k = Make(other_.addr, R"({"miner":")" + miner_.addr + R"("})");
  qcontext::BaseCtx ctx(nullptr, std::make_shared<logs::LogFitter>(), nullptr);
  struct Case {
    const char* what;
    std::function<void(Block&)> change;
    // A refused block gives false with an ok status, while error marks a check that could not be
    // carried out, such as a key that does not parse.
    bool valid, error;
  } cases[] = {
      {"signed by the miner", [](Block&) {}, true, false},
      // A block the ledger verified is not checked again for id, key and signature (the
      // broken fields stand for checks skipped); its proposer always is.
      {"verified by the ledger",
       [](Block& b) {
         b.verified = true;
         b.made_id = "other";
         b.pubkey = "{}";
       },
       true, false},
      {"verified by the ledger, another proposer",
       [&](Block& b) {
         b.verified = true;
         b.proposer = other_.addr;
       },
       false, false},
      {"stored id differs from the recomputed one", [](Block& b) { b.made_id = "other"; }, false,
       false},
      {"another proposer", [&](Block& b) { b.proposer = other_.addr; }, false, false},
      {"key that is no key", [](Block& b) { b.pubkey = "{}"; }, false, true},
      {"the miner's address with another key", [&](Block& b) { b.pubkey = other_.pub_json; }, false,
       false},
      {"signature of other bytes",
       [&](Block& b) { b.sign = *crypt_->SignECDSA(miner_.key, std::string(32, '\x08')); }, false,
       false},
  };
  for (const auto& c : cases) {
    // A fresh block for each row, so that one row's damage does not reach the next.
    auto b = Signed(miner_);
    c.change(*b);
    auto r = k->CheckMinerMatch(ctx, b);
    EXPECT_EQ(!r.ok(), c.error) << c.what << ": " << r.status().ToString();
    // The ok test comes first because a failed result holds no value to read.
    EXPECT_EQ(r.ok() && *r, c.valid) << c.what;
  }
  // The signed block names a real address, which never equals the empty miner, so even a
  // well-formed block is refused.
  auto empty_miner = Make(other_.addr, "{}");
  EXPECT_FALSE(*empty_miner->CheckMinerMatch(ctx, Signed(miner_))) << "no miner configured";
}

}  // namespace
}  // namespace qchain::consensus::single
