/*
 * Checks how the environment configuration is assembled, how it fails and how paths are built from
 * it. The fixture gives each test an empty root variable and a temporary folder, into which the
 * tests write small YAML files for LoadEnvConf. The last test calls ResolveOwnRoot directly on
 * hand-made records and changes the working directory, which it puts back at the end.
 */
#include "kernel/common/qconfig/qconfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "kernel/common/qutils/qutils.h"
#include "lib/utils/utils.h"
#include "lib/testing/testing.h"

namespace qchain::qconfig {
namespace {

class EnvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root variable inherited from the shell would override the roots written in the test files.
    unsetenv(qutils::kRootPathEnv);
    tmp_ = std::make_unique<testing::TempDir>("qchain-qconfig");
    dir_ = tmp_->path();
  }
  void TearDown() override {
    // The variable belongs to the whole process, so a value set by one test would reach the next.
    unsetenv(qutils::kRootPathEnv);
    tmp_.reset();
  }
  // The unnamed stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before the path is returned. A second call in the same test replaces the first
  // file.
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/env.yaml";
    std::ofstream(path) << text;
    return path;
  }
  std::unique_ptr<testing::TempDir> tmp_;
  std::string dir_;
};

TEST_F(EnvConfTest, Defaults) {
  EnvConf d = GetDefEnvConf();
  // Compared with the helper's result because the root depends on where the test binary lies.
  EXPECT_EQ(d.root_path, qutils::GetCurRootDir());
  EXPECT_EQ(d.conf_dir, "conf");
  EXPECT_EQ(d.data_dir, "data");
  EXPECT_EQ(d.log_dir, "logs");
  EXPECT_EQ(d.tls_dir, "tls");
  EXPECT_EQ(d.key_dir, "keys");
  EXPECT_EQ(d.chain_dir, "blockchain");
  EXPECT_EQ(d.engine_conf, "engine.yaml");
  EXPECT_EQ(d.log_conf, "log.yaml");
  EXPECT_EQ(d.serv_conf, "server.yaml");
  EXPECT_EQ(d.net_conf, "network.yaml");
  EXPECT_EQ(d.ledger_conf, "ledger.yaml");
  EXPECT_FALSE(d.metric_switch);
}

TEST_F(EnvConfTest, FileOverlaysDefaultsAndEnvironmentWins) {
  // Each row gives the file text, the variable and the root that must result. The key is matched
  // without regard to case, and an explicit empty rootPath replaces the default root instead of
  // being skipped.
  struct Case {
    std::string yaml;
    const char* env;  // Q_ROOT_PATH, nullptr for unset
    std::string want_root;
  } cases[] = {
      {"rootPath: /srv/alpha\n", nullptr, "/srv/alpha"},
      {"ROOTPATH: /srv/alpha\n", nullptr, "/srv/alpha"},
      {"rootpath: /srv/alpha\n", nullptr, "/srv/alpha"},
      {"rootPath: /srv/alpha\n", "DIR", "DIR"},                       // existing: wins
      {"rootPath: /srv/alpha\n", "/nonexistent/beta", "/srv/alpha"},  // missing: ignored
      {"rootPath: \"\"\n", nullptr, ""},
  };
  for (const auto& c : cases) {
    if (c.env) {
      // "DIR" stands for the temporary folder, which is known only at run time and does exist, as
      // the variable needs in order to win.
      setenv(qutils::kRootPathEnv, std::string(c.env) == "DIR" ? dir_.c_str() : c.env, 1);
    } else {
      unsetenv(qutils::kRootPathEnv);
    }
    Result<EnvConf> r = LoadEnvConf(Write(c.yaml));
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    EXPECT_EQ(r->root_path, c.want_root == "DIR" ? dir_ : c.want_root) << c.yaml;
    // Keys the file leaves out keep their defaults.
    EXPECT_EQ(r->data_dir, "data");
    EXPECT_EQ(r->ledger_conf, "ledger.yaml");
  }
}

// Every value differs from its default, so a key bound to the wrong field shows up. The quoted
// "true" must still fill a boolean, and the unknown key must not make the load fail.
TEST_F(EnvConfTest, EveryKeyAndLenientValues) {
  Result<EnvConf> r = LoadEnvConf(Write(R"(
rootPath: /r
confDir: c
dataDir: d
logDir: l
tlsDir: t
keyDir: k
chainDir: ch
engineConf: e.yaml
logConf: lg.yaml
servConf: s.yaml
netConf: n.yaml
ledgerConf: le.yaml
metricSwitch: "true"
unknownKey: 1
)"));
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->conf_dir, "c");
  EXPECT_EQ(r->data_dir, "d");
  EXPECT_EQ(r->log_dir, "l");
  EXPECT_EQ(r->tls_dir, "t");
  EXPECT_EQ(r->key_dir, "k");
  EXPECT_EQ(r->chain_dir, "ch");
  EXPECT_EQ(r->engine_conf, "e.yaml");
  EXPECT_EQ(r->log_conf, "lg.yaml");
  EXPECT_EQ(r->serv_conf, "s.yaml");
  EXPECT_EQ(r->net_conf, "n.yaml");
  EXPECT_EQ(r->ledger_conf, "le.yaml");
  EXPECT_TRUE(r->metric_switch);

  // a number fills a string
  Result<EnvConf> n = LoadEnvConf(Write("keyDir: 123\n"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->key_dir, "123");
}

TEST_F(EnvConfTest, Failures) {
  // The words MISSING, DIR, SYNTAX and BADVAL in either column are marks, replaced by real paths
  // before use.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "load env config failed.err:config file set error.path:"},
      {"MISSING", "load env config failed.err:config file set error.path:MISSING"},
      {"DIR",
       "load env config failed.err:read config failed.path:DIR,err:config: cannot read "
       "file: DIR: "},  // a directory cannot be read as a file
      {"SYNTAX",
       "load env config failed.err:read config failed.path:SYNTAX,err:config: invalid "
       "YAML: SYNTAX"},
      {"BADVAL",
       "load env config failed.err:unmatshal config failed.path:BADVAL,err:config: "
       "cannot convert value: BADVAL: key \"metricSwitch\": \"maybe\" is not a boolean"},
  };
  std::string syntax = dir_ + "/syntax.yaml", badval = dir_ + "/badval.yaml";
  std::ofstream(syntax) << "rootPath: [unclosed\n";
  std::ofstream(badval) << "metricSwitch: maybe\n";
  // Replaces every mark in a text. The search restarts from the beginning after each replacement,
  // so it ends only if no path contains its own mark.
  auto subst = [&](std::string s) {
    for (auto [k, v] : {std::pair<std::string, std::string>{"MISSING", dir_ + "/none.yaml"},
                        {"SYNTAX", syntax},
                        {"BADVAL", badval},
                        {"DIR", dir_}}) {
      for (size_t p; (p = s.find(k)) != std::string::npos;) s.replace(p, k.size(), v);
    }
    return s;
  };
  for (const auto& c : cases) {
    Result<EnvConf> r = LoadEnvConf(subst(c.path));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(r.status().Is(kErrLoadEnvConf));
    std::string want = subst(c.want);
    // Only the start of the message is compared, so whatever follows the expected text, such as
    // the reason a directory cannot be read, is left open.
    EXPECT_EQ(r.status().message().substr(0, want.size()), want) << r.status().message();
  }
}

TEST_F(EnvConfTest, PathBuilders) {
  EnvConf c;
  c.root_path = "/r";
  // The leading "./" and the trailing slash must vanish from the built paths: "/r", "./data/" and
  // "keys" give "/r/data/keys".
  c.data_dir = "./data/";
  struct Case {
    std::string got, want;
  } cases[] = {
      {c.GenDataAbsPath("keys"), "/r/data/keys"},
      {c.GenConfFilePath(""), "/r/conf"},
      {c.GenConfFilePath("log.yaml"), "/r/conf/log.yaml"},
      {c.GenDirAbsPath("logs"), "/r/logs"},
      {c.GenDirAbsPath("/abs"), "/r/abs"},  // an absolute name stays under the root
      {c.GenDataAbsPath("a/../b"), "/r/data/b"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
  // An empty root must not turn into a leading slash, which would point at the top of the file
  // system.
  c.root_path = "";
  EXPECT_EQ(c.GenDataAbsPath("keys"), "data/keys");  // relative to the working directory
  EXPECT_EQ(c.GenConfFilePath("x"), "conf/x");
}

// A node runs only on the folder its configuration lies in: a relative root is taken from the
// working directory, and a root naming another folder (a copied run folder still naming its
// origin) is refused.
TEST_F(EnvConfTest, ResolveOwnRootTakesOnlyTheNodesOwnFolder) {
  // run2 has the same layout as run, so it is refused for being another folder and not for lacking
  // a conf directory.
  std::system(("mkdir -p " + testing::ShellQuote(dir_ + "/run/conf") + " " +
               testing::ShellQuote(dir_ + "/run2/conf"))
                  .c_str());
  const std::string cfg = dir_ + "/run/conf/env.yaml";
  // The text does not matter to ResolveOwnRoot, which looks only at where the file lies; the roots
  // under test are set on the record below.
  std::ofstream(cfg) << "rootPath: .\n";
  char cwd[4096];
  // The working directory is shared by the whole process, so it is saved here and restored after
  // the loop.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // In the second row "." is taken from dir_, so the file would have to lie in dir_ or dir_/conf,
  // but it lies in dir_/run/conf and the root is refused.
  struct Case {
    const char* name;
    std::string root, chdir_to;
    bool ok;
  } cases[] = {
      {"relative, started from its folder", ".", dir_ + "/run", true},
      {"relative, started from elsewhere", ".", dir_, false},
      {"absolute, its own folder", dir_ + "/run", dir_, true},
      {"absolute, with a trailing slash", dir_ + "/run/", dir_, true},
      {"absolute, the folder it was copied from", dir_ + "/run2", dir_, false},
      {"a folder whose name begins the same", dir_ + "/ru", dir_, false},
      {"a folder above it", dir_, dir_ + "/run", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(chdir(tc.chdir_to.c_str()), 0);
    EnvConf c;
    c.root_path = tc.root;
    Status st = ResolveOwnRoot(cfg, &c);
    EXPECT_EQ(st.ok(), tc.ok) << st.ToString();
    if (tc.ok) {
      // The result is a canonical path, so this needs dir_ to contain no symbolic links.
      EXPECT_EQ(c.root_path, dir_ + "/run");
    } else {
      EXPECT_EQ(st.code(), &kErrRootNotOwn);
      EXPECT_NE(st.message().find(cfg), std::string::npos) << st.message();
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
}  // namespace qchain::qconfig
