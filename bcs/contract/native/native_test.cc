// The driver's small rules: memory sizes, process keys and file names, start commands, the
// environment of a host program, and the container engine's settings.
#include "bcs/contract/native/native.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "bcs/contract/native/docker.h"
#include "bcs/contract/native/testing.h"

namespace qchain::native {
namespace {

// Runs accepted and refused spellings through one table, with the limits of the grammar and of
// int64_t among them.
TEST(ParseMemorySize, Table) {
  struct Case {
    const char* text;
    // A parsed size is never negative, so -1 is free to mark a refusal.
    int64_t bytes;  // -1: refused
  } cases[] = {
      {"512m", 536870912},
      {"1.5g", 1610612736},
      {"2 KiB", 2048},
      {"", 0},  // no limit
      {"512x", -1},
      {"100", 100},
      {"1kb", 1024},
      {"1K", 1024},
      {"3Ti", int64_t{3} << 40},
      {"2p", int64_t{2} << 50},
      {"0.5k", 512},
      {"1.0009765625k", 1025},  // the fraction in bytes, truncated
      {"1.7b", 1},              // "b" alone is bytes
      {"7.99", 7},
      {"8191p", int64_t{8191} << 50},
      {"8192p", -1},  // 2^63: does not fit
      {"99999999999999999999999", -1},
      {"m", -1},
      {".5m", -1},
      {"1.m", -1},
      {"1.2.3", -1},
      {"1  m", -1},  // one space at most
      {" 1m", -1},
      {"1mm", -1},
      {"-1m", -1},
  };
  for (const auto& c : cases) {
    auto r = ParseMemorySize(c.text);
    if (c.bytes < 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_TRUE(r.status().Is(kErrInvalidSize));
      // The message must quote the whole input, not just the part where parsing stopped.
      EXPECT_EQ(r.status().message(), "invalid size: '" + std::string(c.text) + "'");
    } else {
      // ASSERT rather than EXPECT, since the next line reads the value, which exists only on
      // success.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().ToString();
      EXPECT_EQ(*r, c.bytes) << c.text;
    }
  }
}

// Takes one descriptor through three runtimes; the digest stays the same, so differences in file
// name and command come from the runtime alone.
TEST(NativeNames, KeysFilesAndCommands) {
  protos::WasmCodeDesc d;
  // The explicit length takes exactly three bytes, and 29 more make a 32-byte digest. The file
  // name shows only the first three, while the key shows all of them: 0a1b2c and then 29 * 2 = 58
  // letters f.
  d.set_digest(std::string("\x0a\x1b\x2c", 3) + std::string(29, '\xff'));
  d.set_runtime("java");
  EXPECT_EQ(NativeCodeFileName(d), "nativecode-0a1b2c.jar");
  EXPECT_EQ(NativeCodeHash("counter", d), "counter0a1b2c" + std::string(58, 'f'));
  auto cmd = MakeStartCommand(d, "/b/counter/nativecode-0a1b2c.jar");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(*cmd, (std::vector<std::string>{"java", "-jar", "/b/counter/nativecode-0a1b2c.jar"}));

  // Without the Java runtime the ".jar" suffix goes, and the command is the file alone with no
  // launcher before it.
  d.set_runtime("go");
  EXPECT_EQ(NativeCodeFileName(d), "nativecode-0a1b2c");
  cmd = MakeStartCommand(d, "/b/counter/nativecode-0a1b2c");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(*cmd, (std::vector<std::string>{"/b/counter/nativecode-0a1b2c"}));

  d.set_runtime("c");
  cmd = MakeStartCommand(d, "x");
  ASSERT_FALSE(cmd.ok());
  EXPECT_TRUE(cmd.status().Is(kErrUnsupportedRuntime));
  EXPECT_EQ(cmd.status().message(), "unsupported native contract runtime c");
}

// Compares whole vectors, so an extra variable or a changed order fails as surely as a missing
// one.
TEST(HostEnvironment, OnlyTheAllowedVariablesThenTheContractOnes) {
  // Mixes passed variables with ones that must be dropped. HOMEX checks that names match in full,
  // and QCHAIN_CODE_PORT=1 that the node's own value does not reach the program: only the
  // contract's 4000 may appear.
  const char* node[] = {"SECRET_KEY=hunter2",
                        "PATH=/opt/bin:/usr/bin",
                        "QCHAIN_CODE_PORT=1",
                        "HOME=/home/node",
                        "LD_PRELOAD=/evil.so",
                        "LANG=C.UTF-8",
                        "JAVA_HOME=/usr/lib/jvm",
                        "HOMEX=1",
                        "JDK_JAVA_OPTIONS=-Xshare:auto",
                        nullptr};
  std::vector<std::string> vars = {"QCHAIN_PING_TIMEOUT=2", "QCHAIN_CODE_PORT=4000",
                                   "QCHAIN_CHAIN_ADDR=tcp://localhost:5000"};
  EXPECT_EQ(HostEnvironment(node, vars),
            (std::vector<std::string>{"PATH=/opt/bin:/usr/bin", "HOME=/home/node", "LANG=C.UTF-8",
                                      "JAVA_HOME=/usr/lib/jvm", "JDK_JAVA_OPTIONS=-Xshare:auto",
                                      "QCHAIN_PING_TIMEOUT=2",
                                      "QCHAIN_CODE_PORT=4000",
                                      "QCHAIN_CHAIN_ADDR=tcp://localhost:5000"}));
  // With no PATH in the node's list the fallback is added, while the other absent names add
  // nothing.
  const char* bare[] = {"SECRET=1", nullptr};
  EXPECT_EQ(HostEnvironment(bare, {}),
            (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"}));
}

// Feeds DockerEndpointFromEnv a lookup function over a map, so the result does not depend on the
// environment the test runs in. The cases cover the default socket, a unix path, and tcp with and
// without TLS, where the CA file comes from DOCKER_CERT_PATH or else from .docker under HOME.
// Another scheme, a path after the port, a version holding slashes and an empty socket path are
// refused.
TEST(DockerEndpoint, FromEnvironment) {
  using Env = std::map<std::string, std::string>;
  // Static, so that the lambda below can use it without a capture.
  static Env env;
  auto get = [](const char* n) -> const char* {
    auto it = env.find(n);
    // An unset variable reads as null, as with getenv. The pointer returned for a set one belongs
    // to the map and lasts until env is next assigned.
    return it == env.end() ? nullptr : it->second.c_str();
  };
  struct Case {
    Env env;
    bool ok;
    std::string socket, url, ca, version;
  } cases[] = {
      {{}, true, "/var/run/docker.sock", "http://localhost", "", ""},
      {{{"DOCKER_HOST", "unix:///tmp/d.sock"}, {"DOCKER_API_VERSION", "1.41"}},
       true,
       "/tmp/d.sock",
       "http://localhost",
       "",
       "1.41"},
      {{{"DOCKER_HOST", "tcp://127.0.0.1:2375"}}, true, "", "http://127.0.0.1:2375", "", ""},
      {{{"DOCKER_HOST", "tcp://127.0.0.1:2376"},
        {"DOCKER_TLS_VERIFY", "1"},
        {"DOCKER_CERT_PATH", "/certs"}},
       true,
       "",
       "https://127.0.0.1:2376",
       "/certs/ca.pem",
       ""},
      {{{"DOCKER_HOST", "tcp://h:1"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/n"}},
       true,
       "",
       "https://h:1",
       "/home/n/.docker/ca.pem",
       ""},
      {{{"DOCKER_HOST", "ssh://h"}}, false, "", "", "", ""},
      {{{"DOCKER_HOST", "tcp://h:1/../x"}}, false, "", "", "", ""},
      {{{"DOCKER_API_VERSION", "1.41/../../x"}}, false, "", "", "", ""},
      {{{"DOCKER_HOST", "unix://"}}, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so no variable of an earlier case is left for this one.
    env = c.env;
    auto ep = DockerEndpointFromEnv(get);
    // A failure prints the value of the case's first variable by name; the first case has none,
    // hence the check for an empty map.
    ASSERT_EQ(ep.ok(), c.ok) << (c.env.empty() ? "" : c.env.begin()->second);
    // A refused case has no endpoint to compare.
    if (!c.ok) continue;
    EXPECT_EQ(ep->unix_socket, c.socket);
    EXPECT_EQ(ep->base_url, c.url);
    EXPECT_EQ(ep->ca_file, c.ca);
    EXPECT_EQ(ep->api_version, c.version);
  }
}

// Checks the request body twice, first as parsed JSON and then as exact text, and after that the
// settings that must be refused.
TEST(DockerCreateBody, ExactRequest) {
  ProgramSpec spec{
      "/data/native/counter",
      {"/data/native/counter/nativecode-0a1b2c"},
      {"QCHAIN_PING_TIMEOUT=2", "QCHAIN_CODE_PORT=4000", "QCHAIN_CHAIN_ADDR=tcp://localhost:5000"}};
  contract::NativeDockerConfig cfg;
  cfg.enable = true;
  cfg.image_name = "qchain/native:1";
  // 1.5 is exact in a float, so the expected NanoCpus is precisely 1.5 * 10^9 = 1500000000.
  cfg.cpus = 1.5f;
  // Expected in the body as bytes: 512 * 1024 * 1024 = 536870912.
  cfg.memory = "512m";
  // The user and group ids differ, so swapping them would show in "User".
  auto body = DockerProcess::CreateBody(spec, cfg, 1000, 1001);
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  // Parsed values compare equal whatever the spacing or member order, so a mismatch here is one of
  // content, not of formatting.
  EXPECT_EQ(nlohmann::json::parse(*body), nlohmann::json::parse(R"({
    "Image": "qchain/native:1",
    "Cmd": ["/data/native/counter/nativecode-0a1b2c"],
    "Env": ["QCHAIN_PING_TIMEOUT=2", "QCHAIN_CODE_PORT=4000",
            "QCHAIN_CHAIN_ADDR=tcp://localhost:5000"],
    "User": "1000:1001",
    "WorkingDir": "/data/native/counter",
    "Volumes": {"/data/native/counter": {}},
    "HostConfig": {"NetworkMode": "host", "AutoRemove": true,
                   "Binds": ["/data/native/counter:/data/native/counter"],
                   "Memory": 536870912, "NanoCpus": 1500000000}})"));
  // The text sent: compact, members in ascending order.
  EXPECT_EQ(*body,
            R"({"Cmd":["/data/native/counter/nativecode-0a1b2c"],"Env":["QCHAIN_PING_TIMEOUT=2",)"
            R"("QCHAIN_CODE_PORT=4000","QCHAIN_CHAIN_ADDR=tcp://localhost:5000"],"HostConfig":)"
            R"({"AutoRemove":true,"Binds":["/data/native/counter:/data/native/counter"],)"
            R"("Memory":536870912,"NanoCpus":1500000000,"NetworkMode":"host"},)"
            R"("Image":"qchain/native:1","User":"1000:1001","Volumes":{"/data/native/counter":{}},)"
            R"("WorkingDir":"/data/native/counter"})");

  // The size parser's own message must come through CreateBody unchanged.
  cfg.memory = "512x";
  body = DockerProcess::CreateBody(spec, cfg, 0, 0);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.status().message(), "invalid size: '512x'");
  // Empty text is a valid size meaning no limit, so the refusal below can come only from the
  // negative cpus.
  cfg.memory = "";
  cfg.cpus = -1;
  EXPECT_FALSE(DockerProcess::CreateBody(spec, cfg, 0, 0).ok());
}

}  // namespace
}  // namespace qchain::native
