// Contract programs in containers, against a fake engine on a Unix socket that records each
// request and runs the container's command on the host.
#include "bcs/contract/native/docker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bcs/contract/native/native.h"
#include "bcs/contract/native/testing.h"
#include "lib/logs/testing.h"

extern char** environ;

namespace qchain::native {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The suite shares one fake engine process, while each test gets its own work directory, settings,
// log and ProcessManager. The shared part is static because SetUpTestSuite runs before there is a
// fixture object.
class DockerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qchain::testing::TempDir("native-docker");
    sock_ = *dir_ / "engine.sock";
    record_ = *dir_ / "requests.jsonl";
    std::string script = std::string(QCHAIN_NATIVE_TESTDATA) + "/fake_docker.py";
    std::vector<std::string> args = {"python3", script, sock_, record_};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&engine_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    // Waits at most 200 x 25 ms = 5 s for the socket to appear; a client that connects sooner
    // would find no engine.
    for (int i = 0; i < 200 && !std::filesystem::exists(sock_); ++i) {
      std::this_thread::sleep_for(milliseconds(25));
    }
    ASSERT_TRUE(std::filesystem::exists(sock_));
    // The engine client is made once per process, from these.
    setenv("DOCKER_HOST", ("unix://" + sock_).c_str(), 1);
    // Fixes the version that the tests expect at the start of the request paths, "/v1.41/".
    setenv("DOCKER_API_VERSION", "1.41", 1);
  }
  static void TearDownTestSuite() {
    // engine_ starts at -1, and kill(-1, ...) would signal every process this user may signal, so
    // that value must not reach the call.
    if (engine_ > 0) {
      kill(engine_, SIGTERM);
      int st;
      waitpid(engine_, &st, 0);
    }
    delete dir_;
  }
  void SetUp() override {
    // Emptying the record lets a test count and index its requests from zero, although the engine
    // keeps running between tests.
    std::ofstream(record_, std::ios::trunc).close();
    cfg_.docker.enable = true;
    cfg_.docker.image_name = "qchain/native:test";
    cfg_.docker.memory = "512m";
    cfg_.docker.cpus = 1.5f;
    log_ = std::make_shared<logs::testing::RecordingLogger>();
    mgr_ = std::make_unique<ProcessManager>(cfg_, work_ / "native", "tcp://localhost:9", log_);
  }
  // Reads the whole record again at each call, one JSON document per line, so the result holds
  // what the engine had written by then.
  static std::vector<json> Requests() {
    std::vector<json> out;
    std::ifstream f(record_);
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
    return out;
  }

  static inline qchain::testing::TempDir* dir_ = nullptr;
  static inline std::string sock_, record_;
  static inline pid_t engine_ = -1;
  // Members are destroyed in reverse order: mgr_ goes first, while the logger, the code and the
  // work directory it was given still exist.
  qchain::testing::TempDir work_{"native-docker-work"};
  contract::NativeConfig cfg_;
  testing::FakeCode code_;
  std::shared_ptr<logs::testing::RecordingLogger> log_;
  std::unique_ptr<ProcessManager> mgr_;
};

TEST_F(DockerTest, CreateStartStopWait) {
  const std::string prog = testing::TestProgram();
  code_.Set("counter", prog);
  auto l = mgr_->GetProcess("counter", code_);
  ASSERT_TRUE(l.ok()) << l.status().ToString();
  EXPECT_TRUE((*l)->RpcClient()->Ping({}, milliseconds(1000)).ok());
  // Read while the lease is held, since the port is needed below for the expected environment.
  const int port = (*l)->RpcPort();
  EXPECT_EQ((*l)->Pid(), -1);
  // The lease is given back before the manager that handed it out is destroyed.
  l->Reset();
  mgr_.reset();  // stops the container

  const std::string dir = work_ / "native/counter";
  const std::string bin = dir + "/" + NativeCodeFileName(testing::Desc(prog));
  auto reqs = Requests();
  // An ASSERT, because the lines below index all four requests: create, start, stop and wait.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1.41/containers/create");
  // The whole body is compared, so an extra field fails the test too. "512m" becomes 512 x 1024 x
  // 1024 = 536870912 bytes and 1.5 CPUs become 1500000000 billionths. The directory is bound at
  // its own host path, which keeps the path in Cmd valid inside the container.
  json want = {{"Image", "qchain/native:test"},
               {"Cmd", {bin}},
               {"Env",
                {"QCHAIN_PING_TIMEOUT=2", "QCHAIN_CODE_PORT=" + std::to_string(port),
                 "QCHAIN_CHAIN_ADDR=tcp://localhost:9"}},
               {"User", std::to_string(getuid()) + ":" + std::to_string(getgid())},
               {"WorkingDir", dir},
               {"Volumes", {{dir, json::object()}}},
               {"HostConfig",
                {{"NetworkMode", "host"},
                 {"AutoRemove", true},
                 {"Binds", {dir + ":" + dir}},
                 {"Memory", 536870912},
                 {"NanoCpus", 1500000000}}}};
  EXPECT_EQ(reqs[0]["body"], want) << reqs[0]["body"].dump(1);
  EXPECT_EQ(reqs[1]["path"], "/v1.41/containers/c0001/start");
  EXPECT_EQ(reqs[2]["path"], "/v1.41/containers/c0001/stop?t=1");
  EXPECT_EQ(reqs[3]["path"], "/v1.41/containers/c0001/wait");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(reqs[i]["method"], "POST");

  // Each entry joins the message with its container id, so the comparison checks the order of the
  // steps and that all four concern the same container.
  std::vector<std::string> lines;
  for (const auto& r : log_->Records()) {
    lines.push_back(r.msg + " " + r.ValueOf("id"));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "create container success c0001", "start container success c0001",
                       "stop container success c0001", "wait container success c0001"}));
}

TEST_F(DockerTest, EngineErrorsReachTheCaller) {
  cfg_.docker.image_name = "missing";
  // A new manager follows each change of cfg_, so the outcome does not depend on when a manager
  // reads its settings.
  mgr_ = std::make_unique<ProcessManager>(cfg_, work_ / "native", "tcp://localhost:9", log_);
  code_.Set("counter", testing::TestProgram());
  auto l = mgr_->GetProcess("counter", code_);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.status().Is(kErrDocker));
  EXPECT_NE(l.status().message().find("Error response from daemon: No such image: missing"),
            std::string::npos)
      << l.status().message();

  cfg_.docker.image_name = "qchain/native:test";
  cfg_.docker.memory = "512x";
  mgr_ = std::make_unique<ProcessManager>(cfg_, work_ / "native", "tcp://localhost:9", log_);
  l = mgr_->GetProcess("counter", code_);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.status().message(), "invalid size: '512x'");
  // The request counted is the create for the image "missing"; the bad memory size failed before
  // anything was sent.
  EXPECT_EQ(Requests().size(), 1u);  // only the refused create reached the engine
}

}  // namespace
}  // namespace qchain::native
