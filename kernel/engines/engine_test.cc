/*
 * Tests registration and creation with a fake engine whose Init either succeeds or fails on
 * demand. The suite registers its two kinds once, and the tests then tell from the returned status
 * and a shared counter of Init calls how far CreateBCEngine got.
 */
#include "kernel/engines/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "lib/testing/testing.h"

namespace qchain::engines {
namespace {

// Grows over the whole process, so a test compares it with the value it read at its own start.
std::atomic<int> g_inits{0};

class FakeEngine : public BCEngine {
 public:
  void Exit() override {}
  Status Init(const qconfig::EnvConf&) override {
    ++g_inits;
    return fail_ ? Status::Error("Err:500-50100-create engine context failed") : Status::OK();
  }
  Status Run() override { return Status::OK(); }
  bool fail_ = false;
};

class RegistryTest : public ::testing::Test {
 protected:
  // Runs once for the suite, not once per test; a second registration of the same names would
  // abort the process.
  static void SetUpTestSuite() {
    static qchain::testing::TempDir* dir = new qchain::testing::TempDir();
    env_ = new qconfig::EnvConf();
    env_->root_path = dir->path();
    std::filesystem::create_directories(dir->path() + "/conf");
    // CreateBCEngine initialises logging before it looks up the kind, so even the unknown-kind
    // test needs this environment.
    qchain::testing::WriteFile(dir->path() + "/conf/log.yaml", "level: warn\nconsole: false\n");
    Register("fake-ok", [] { return std::make_shared<FakeEngine>(); });
    Register("fake-fail", [] {
      auto e = std::make_shared<FakeEngine>();
      e->fail_ = true;
      return e;
    });
  }
  static qconfig::EnvConf* env_;
};
qconfig::EnvConf* RegistryTest::env_ = nullptr;

TEST_F(RegistryTest, CreatesAndInitialisesARegisteredKind) {
  int before = g_inits;
  auto e = CreateBCEngine("fake-ok", env_);
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  EXPECT_EQ(g_inits, before + 1);
}

TEST_F(RegistryTest, RefusesMissingArgumentsAndUnknownKinds) {
  int before = g_inits;
  auto r = CreateBCEngine("", env_);
  EXPECT_EQ(r.status().message(), "create bc engine failed because some param unset");
  r = CreateBCEngine("fake-ok", nullptr);
  EXPECT_TRUE(r.status().Is(kErrCreateParam));
  r = CreateBCEngine("nope", env_);
  EXPECT_EQ(r.status().message(), "create bc engine failed because engine not exist. name:nope");
  // An unchanged counter shows that none of the three refusals got as far as Init.
  EXPECT_EQ(g_inits, before);
}

TEST_F(RegistryTest, WrapsTheEngineInitError) {
  auto r = CreateBCEngine("fake-fail", env_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "init engine error: Err:500-50100-create engine context failed");
}

TEST(RegistryDeathTest, SecondRegistrationStopsTheProcess) {
  // The statement runs in a child process, so the abort and the kind "twice" do not reach the
  // other tests.
  EXPECT_DEATH(
      {
        Register("twice", [] { return std::make_shared<FakeEngine>(); });
        Register("twice", [] { return std::make_shared<FakeEngine>(); });
      },
      "Register called twice for func twice");
}

}  // namespace
}  // namespace qchain::engines
