/*
 * Exercises context creation against a temporary node root: where the key directory ends up, and
 * which error comes back without an environment or without a configuration file. A bare LogFitter
 * stands in for the node's logger.
 */
#include "kernel/network/context/context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/testing/testing.h"

namespace qchain::network {
namespace {

TEST(NetCtx, KeyPathGoesBelowTheDataDirectory) {
  testing::TempDir root("netctx");
  auto env = std::make_shared<qconfig::EnvConf>();
  env->root_path = root.path();
  struct Case {
    const char* key_path;
    std::string want;
  };
  const Case cases[] = {
      {"netkeys", root.path() + "/data/netkeys"},
      {"/etc/keys", root.path() + "/data/etc/keys"},  // absolute stays inside the data dir
  };
  ::mkdir((root / "conf").c_str(), 0755);
  // Each round rewrites the same network.yaml and builds a new context, so the cases do not affect
  // one another.
  for (const Case& c : cases) {
    testing::WriteFile(root / "conf/network.yaml",
                       std::string("module: p2pv1\nkeyPath: ") + c.key_path + "\n");
    auto ctx = NewNetCtxWithLogger(env, std::make_shared<logs::LogFitter>());
    ASSERT_TRUE(ctx.ok()) << ctx.status().ToString();
    EXPECT_EQ((*ctx)->P2PConf().key_path, c.want);
    EXPECT_EQ((*ctx)->P2PConf().module, "p2pv1");
    // Compares addresses: the context must share the given environment, not copy it.
    EXPECT_EQ(&(*ctx)->EnvCfg(), env.get());
  }
}

TEST(NetCtx, Failures) {
  // The environment is checked before the logger is made, so this call needs no log set-up.
  auto none = NewNetCtx(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "create net context failed because env conf is nil");

  testing::TempDir root("netctx");
  auto env = std::make_shared<qconfig::EnvConf>();
  env->root_path = root.path();
  // The root has no conf/network.yaml, so the load fails. The prefix checked below shows the
  // configuration's own message nested inside the context's.
  auto missing = NewNetCtxWithLogger(env, std::make_shared<logs::LogFitter>());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().Is(kErrNewNetCtx));
  EXPECT_EQ(missing.status().message().rfind(
                "create net context failed because config load fail.err:load p2p config failed", 0),
            0u)
      << missing.status().message();
}

}  // namespace
}  // namespace qchain::network
