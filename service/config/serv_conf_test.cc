/*
 * Tests loading of the server settings from small files in a temporary directory. Successful loads
 * are compared field by field with the defaults plus the changes a case names; failed loads are
 * checked for the error code and the start of the message, which tells the stage that failed.
 */
#include "service/config/serv_conf.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/testing/testing.h"

namespace qchain::servconf {
namespace {

using qchain::testing::TempDir;
using qchain::testing::WriteFile;

// The values are spelled out instead of being taken from the struct, so an accidental change of a
// default shows up here.
TEST(ServConfTest, DefaultsMatchTheShippedValues) {
  ServConf c = GetDefServConf();
  EXPECT_EQ(c.rpc_port, 38101);
  EXPECT_EQ(c.gw_port, 38102);
  EXPECT_EQ(c.metric_port, 38100);
  EXPECT_TRUE(c.enable_metric);
  EXPECT_FALSE(c.enable_tls);
  EXPECT_FALSE(c.enable_endorser);
  EXPECT_TRUE(c.enable_event);
  EXPECT_TRUE(c.endorser_hosts.empty());
  EXPECT_EQ(c.endorser_module, "default");
  EXPECT_FALSE(c.adapter_allow_cros);
  // 128 << 20 is 134217728, that is 128 MiB.
  EXPECT_EQ(c.max_recv_msg_size, 128 << 20);
  EXPECT_EQ(c.read_buf_size, 32768);
  EXPECT_EQ(c.write_buf_size, 32768);
  EXPECT_EQ(c.init_window_size, 131072);
  EXPECT_EQ(c.init_conn_window_size, 65536);
  EXPECT_EQ(c.tls_server_name, "localhost");
  EXPECT_EQ(c.event_addr_max_conn, 5);
}

// Compares every field, so a row that should change one field shows any other that moved.
void ExpectSame(const ServConf& a, const ServConf& b) {
  // A field added to ServConf must be added here too, or a case that moves it by mistake goes
  // unnoticed.
  EXPECT_EQ(a.rpc_port, b.rpc_port);
  EXPECT_EQ(a.gw_port, b.gw_port);
  EXPECT_EQ(a.metric_port, b.metric_port);
  EXPECT_EQ(a.enable_metric, b.enable_metric);
  EXPECT_EQ(a.enable_tls, b.enable_tls);
  EXPECT_EQ(a.enable_endorser, b.enable_endorser);
  EXPECT_EQ(a.enable_event, b.enable_event);
  EXPECT_EQ(a.endorser_hosts, b.endorser_hosts);
  EXPECT_EQ(a.endorser_module, b.endorser_module);
  EXPECT_EQ(a.adapter_allow_cros, b.adapter_allow_cros);
  EXPECT_EQ(a.max_recv_msg_size, b.max_recv_msg_size);
  EXPECT_EQ(a.read_buf_size, b.read_buf_size);
  EXPECT_EQ(a.write_buf_size, b.write_buf_size);
  EXPECT_EQ(a.init_window_size, b.init_window_size);
  EXPECT_EQ(a.init_conn_window_size, b.init_conn_window_size);
  EXPECT_EQ(a.tls_server_name, b.tls_server_name);
  EXPECT_EQ(a.event_addr_max_conn, b.event_addr_max_conn);
}

TEST(ServConfTest, FileOverlaysOnlyTheKeysItHolds) {
  struct Case {
    const char* name;
    const char* yaml;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*want)(ServConf*);  // applied to the defaults
  } cases[] = {
      {"empty file", "", [](ServConf*) {}},
      {"comments only", "# nothing here\n", [](ServConf*) {}},
      {"only rpcPort", "rpcPort: 40001\n", [](ServConf* c) { c->rpc_port = 40001; }},
      {"keys in capitals", "RPCPORT: 1\nGWPORT: 2\n",
       [](ServConf* c) { c->rpc_port = 1, c->gw_port = 2; }},
      {"keys in lower case", "gwport: 3\nenabletls: true\n",
       [](ServConf* c) { c->gw_port = 3, c->enable_tls = true; }},
      {"texts convert leniently", "metricPort: \"39000\"\nenableMetric: \"false\"\n",
       [](ServConf* c) { c->metric_port = 39000, c->enable_metric = false; }},
      {"comma list", "endorserHosts: \"a:1,b:2\"\n",
       [](ServConf* c) {
         // The text is split at commas only, so the colon between host and port stays inside each
         // entry.
         c->endorser_hosts = {"a:1", "b:2"};
       }},
      {"yaml list", "endorserHosts: [x:9]\nendorserModule: proxy\n",
       [](ServConf* c) { c->endorser_hosts = {"x:9"}, c->endorser_module = "proxy"; }},
      {"no per-address limit", "eventAddrMaxConn: 0\n",
       [](ServConf* c) { c->event_addr_max_conn = 0; }},
      {"sizes and names",
       "maxRecvMsgSize: 1024\nreadBufSize: 1\nwriteBufSize: 2\ninitWindowSize: 70000\n"
       "initConnWindowSize: 80000\ntlsServerName: node1\nadapterAllowCROS: yes\n"
       "enableEvent: off\nenableEndorser: 1\n",
       [](ServConf* c) {
         c->max_recv_msg_size = 1024, c->read_buf_size = 1, c->write_buf_size = 2;
         c->init_window_size = 70000, c->init_conn_window_size = 80000;
         c->tls_server_name = "node1", c->adapter_allow_cros = true;
         // The file says "off" and 1 for these two, and "yes" for adapterAllowCROS: the loader
         // accepts several spellings of a boolean.
         c->enable_event = false, c->enable_endorser = true;
       }},
      {"unknown keys ignored", "fooBar: 1\n", [](ServConf*) {}},
  };
  TempDir dir;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The same path is written again for each case, so a setting remembered from an earlier load
    // would show up as a difference.
    std::string path = dir / "server.yaml";
    WriteFile(path, tc.yaml);
    Result<ServConf> got = LoadServConf(path);
    ASSERT_TRUE(got.ok()) << got.status().message();
    // The expected value starts from the defaults, and the case then changes what its file should
    // change; an empty function therefore means that the file has no effect.
    ServConf want = GetDefServConf();
    tc.want(&want);
    ExpectSame(*got, want);
  }
}

TEST(ServConfTest, ErrorsNameTheFileAndTheCause) {
  TempDir dir;
  // The content is valid, so the extension alone causes this failure.
  WriteFile(dir / "server.conf", "rpcPort: 1\n");
  // The list is never closed, so the text fails while being parsed, in the "read config" stage.
  // The next file is sound YAML whose value doesn't fit an integer field, which fails later, in
  // the "unmatshal" stage.
  WriteFile(dir / "bad.yaml", "rpcPort: [1\n");
  WriteFile(dir / "type.yaml", "rpcPort: abc\n");
  // 4294967296 is 2^32. Cut to 32 bits it would become 0 without notice, so it has to be refused.
  WriteFile(dir / "window.yaml", "initWindowSize: 4294967296\n");
  struct Case {
    std::string path;
    // What follows the prefix may be the parser's own wording, so the test doesn't depend on it.
    std::string prefix;  // the message starts with it
  } cases[] = {
      {"", "load server config failed.err:config file set error.path:"},
      {dir / "absent.yaml",
       "load server config failed.err:config file set error.path:" + dir / "absent.yaml"},
      {dir / "server.conf",
       "load server config failed.err:read config failed.path:" + dir / "server.conf" + ",err:"},
      {dir / "bad.yaml",
       "load server config failed.err:read config failed.path:" + dir / "bad.yaml" + ",err:"},
      {dir / "type.yaml",
       "load server config failed.err:unmatshal config failed.path:" + dir / "type.yaml" + ",err:"},
      // The window sizes are 32-bit.
      {dir / "window.yaml", "load server config failed.err:unmatshal config failed.path:"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    Result<ServConf> got = LoadServConf(tc.path);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.status().Is(kErrLoadServConf));
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // "starts with" test.
    EXPECT_EQ(got.status().message().rfind(tc.prefix, 0), 0u) << got.status().message();
  }
  // With an empty path nothing follows the colon, so the whole message is compared here.
  EXPECT_EQ(LoadServConf("").status().message(),
            "load server config failed.err:config file set error.path:");
}

}  // namespace
}  // namespace qchain::servconf
