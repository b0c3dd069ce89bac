/*
 * Drives the context factory through its failures in the order it checks for them, then through a
 * success, and follows IsInit as the managers are attached. The fixture supplies a temporary root
 * with a ledger configuration, a real ledger and a crypto client.
 */
#include "bcs/ledger/qledger/state/context/state_ctx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bcs/ledger/qledger/ledger/testing.h"
#include "kernel/ledger/testing.h"
#include "lib/crypto/client/registry.h"
#include "lib/testing/testing.h"

namespace qchain::state {

// The header only declares these two classes, and make_shared needs complete types. They stand
// outside the unnamed namespace because there they would be different types from the ones the
// setters take.
class AclManager {};
class ContractManager {};

namespace {

namespace fs = std::filesystem;

class StateCtxTest : public ::testing::Test {
 protected:
  StateCtxTest() {
    fs::create_directories(root_ + "/conf");
    env_.root_path = root_;
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test loads it.
    std::ofstream(root_ + "/conf/ledger.yaml") << "kvEngineType: leveldb\nstorageType: single\n";
  }

  // Members are built in this order: root_ needs tmp_, and ledger_ needs chain_. Destruction runs
  // in reverse, so the ledger goes before the chain that created it.
  qchain::testing::TempDir tmp_{"statectx"};
  std::string root_ = tmp_.path();
  qconfig::EnvConf env_;
  ledger::testing::Chain chain_;
  std::unique_ptr<ledger::Ledger> ledger_ = chain_.Create();
  std::shared_ptr<crypto::base::CryptoClient> crypt_ =
      *crypto::client::CreateCryptoClient("default");
};

TEST_F(StateCtxTest, RefusesMissingPartsThenLogs) {
  struct Case {
    const char* name;
    const qconfig::EnvConf* env;
    std::string bc;
    bool ledger, crypt;
  } cases[] = {
      {"no env", nullptr, "c1", true, true},
      {"no chain name", &env_, "", true, true},
      {"no ledger", &env_, "c1", false, true},
      {"no crypto", &env_, "c1", true, false},
  };
  // Each case lacks exactly one part, so no other missing argument can account for the error.
  for (const auto& c : cases) {
    auto r = StateCtx::NewStateCtx(c.env, c.bc, c.ledger ? ledger_.get() : nullptr,
                                   c.crypt ? crypt_ : nullptr);
    EXPECT_TRUE(r.status().Is(kErrStateCtxNilConf)) << c.name;
  }
  // The log is not set up yet here either, so getting the configuration error also shows that the
  // configuration is loaded before the logger is made.
  qconfig::EnvConf bad = env_;
  bad.ledger_conf = "nosuch.yaml";
  auto nc = StateCtx::NewStateCtx(&bad, "c1", ledger_.get(), crypt_);
  EXPECT_TRUE(nc.status().Is(kErrStateCtxLoadConf)) << nc.status().ToString();

  // Before the node log is set up the logger cannot be made.
  auto nolog = StateCtx::NewStateCtx(&env_, "c1", ledger_.get(), crypt_);
  // Holds only while InitLog has not run in this process, so this check has to stay ahead of the
  // InitLog call below.
  ASSERT_TRUE(nolog.status().Is(kErrStateCtxNewLogger)) << nolog.status().ToString();
  EXPECT_EQ(nolog.status().message(),
            "create state context failed because new logger error. err:log not init");

  std::ofstream(root_ + "/log.yaml") << "level: debug\nconsole: false\n";
  ASSERT_TRUE(logs::InitLog(root_ + "/log.yaml", root_).ok());
  auto ctx = StateCtx::NewStateCtx(&env_, "c1", ledger_.get(), crypt_);
  ASSERT_TRUE(ctx.ok()) << ctx.status().ToString();
  EXPECT_EQ((*ctx)->bc_name, "c1");
  EXPECT_EQ((*ctx)->ledger_cfg.storage_type, "single");
  EXPECT_NE((*ctx)->GetLog(), nullptr);
  // The ledger and crypto client are already present; only the managers are missing.
  EXPECT_FALSE((*ctx)->IsInit());
  (*ctx)->SetAclMG(std::make_shared<AclManager>());
  (*ctx)->SetContractMG(std::make_shared<ContractManager>());
  (*ctx)->SetGovernTokenMG(std::make_shared<ledger::testing::NoGovManager>());
  (*ctx)->SetProposalMG(std::make_shared<ledger::testing::NoProposeManager>());
  // Four of the five managers are not enough; the timer manager completes the set.
  EXPECT_FALSE((*ctx)->IsInit());
  (*ctx)->SetTimerTaskMG(std::make_shared<ledger::testing::NoTimerManager>());
  EXPECT_TRUE((*ctx)->IsInit());
}

}  // namespace
}  // namespace qchain::state
