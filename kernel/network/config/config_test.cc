/*
 * Runs LoadP2PConf on small YAML texts written to a temporary directory. The cases cover defaults
 * that survive a partial file, the loose forms accepted for lists and scalars, and the error text
 * of the different failures.
 */
#include "kernel/network/config/config.h"

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace qchain::network {
namespace {

// The directory is static, so calls share one network.yaml and each overwrites the last. The
// result holds its own values and stays valid after the next call.
Result<NetConf> LoadText(const std::string& text) {
  static testing::TempDir dir("netconf");
  std::string path = dir / "network.yaml";
  testing::WriteFile(path, text);
  return LoadP2PConf(path);
}

TEST(NetConf, OnlyModuleKeepsEveryOtherDefault) {
  // Three spellings of one key must set the same field. The expected defaults are written out as
  // literals, so changing a default in NetConf means changing this test as well.
  for (const char* text : {"module: p2pv1\n", "MODULE: p2pv1\n", "Module: p2pv1\n"}) {
    Result<NetConf> c = LoadText(text);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    NetConf want = GetDefP2PConf();
    EXPECT_EQ(c->module, "p2pv1") << text;
    EXPECT_EQ(c->port, want.port);
    EXPECT_EQ(c->address, "/ip4/127.0.0.1/tcp/47101");
    EXPECT_EQ(c->key_path, "netkeys");
    EXPECT_TRUE(c->is_nat);
    EXPECT_FALSE(c->is_hidden);
    EXPECT_TRUE(c->boot_nodes.empty());
    EXPECT_TRUE(c->static_nodes.empty());
    EXPECT_TRUE(c->is_broad_cast);
    EXPECT_EQ(c->max_stream_limits, 1024);
    EXPECT_EQ(c->max_message_size, 128);
    // 128 MiB is 128 * 1048576 bytes.
    EXPECT_EQ(c->MaxMessageBytes(), 134217728u);
    EXPECT_EQ(c->timeout, 30);
    EXPECT_EQ(c->stream_ip_limit_size, 10);
    EXPECT_EQ(c->max_broadcast_peers, 20);
    EXPECT_FALSE(c->is_tls);
    EXPECT_EQ(c->service_name, "localhost");
  }
  EXPECT_EQ(GetDefP2PConf().module, "p2pv2");
}

// A comma-separated string fills a list, a lone string makes a list of one, and quoted text
// converts to a number or a bool.
TEST(NetConf, ListsTablesAndLenientScalars) {
  Result<NetConf> c = LoadText(
      "bootNodes: 127.0.0.1:1,127.0.0.1:2\n"
      "staticNodes:\n  Qovar: [a:1, b:2]\n  qovar: [c:3]\n  Other: d:4\n"
      "timeout: \"7\"\nisTls: \"true\"\n");
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->boot_nodes, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
  // Three chain keys go in and two come out, since "Qovar" and "qovar" fold together.
  ASSERT_EQ(c->static_nodes.size(), 2u);
  EXPECT_EQ(c->static_nodes["qovar"].size(), 3u);  // both spellings of one chain
  EXPECT_EQ(c->static_nodes["other"], (std::vector<std::string>{"d:4"}));
  EXPECT_EQ(c->timeout, 7);
  EXPECT_TRUE(c->is_tls);
}

TEST(NetConf, Failures) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    std::string want_prefix;
  };
  // A negative limit shares its prefix with a failed conversion, whereas YAML that cannot be
  // parsed counts as a read failure.
  const Case cases[] = {
      {"empty path", "", "load p2p config failed.err:config file set error.path:"},
      {"not a number", "timeout: soon\n",
       "load p2p config failed.err:unmatshal config failed.path:"},
      {"negative limit", "maxMessageSize: -1\n",
       "load p2p config failed.err:unmatshal config failed.path:"},
      {"broken yaml", "module: [p2pv1\n", "load p2p config failed.err:read config failed.path:"},
  };
  for (const Case& c : cases) {
    Result<NetConf> r = c.text.empty() ? LoadP2PConf("") : LoadText(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.status().Is(kErrLoadP2PConf)) << c.name;
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // message holds the temporary path.
    EXPECT_EQ(r.status().message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << r.status().message();
  }
  // With an empty path nothing follows the last colon, so the whole message can be compared.
  EXPECT_EQ(LoadP2PConf("").status().message(),
            "load p2p config failed.err:config file set error.path:");
}

}  // namespace
}  // namespace qchain::network
