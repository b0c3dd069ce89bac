// The node program from outside: its command line, its gRPC server seen by an independent
// client (Debian's grpcio, schemas taken from the server's reflection service), the metrics
// endpoint checked by promtool, its access log, and its stop on signals. The servers run over
// a stand-in engine (fake_engine_node.cc) so no chain is needed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/testing.h"
#include "lib/utils/utils.h"

namespace qchain {
namespace {

using testing::ReadFile;
// A shorter name for the tests. `rc` has no default here; Node::Client hands in a local when its
// own caller has no use for the exit code.
std::string Sh(const std::string& cmd, int* rc) { return testing::Run(cmd, rc); }
using testing::ShellQuote;
using testing::TempDir;
using testing::WriteFile;

// The paths are fixed at compile time by the build's macros, so the tests run what this build tree
// made, not an installed copy. Node starts kFakeNode; the command-line tests run the real kQchain.
const std::string kQchain = std::string(QCHAIN_BINARY_DIR) + "/cmd/qchain/qchain";
const std::string kFakeNode = std::string(QCHAIN_BINARY_DIR) + "/test/node/qchain_fake_engine_node";
const std::string kClient = std::string(QCHAIN_SOURCE_DIR) + "/test/node/client.py";

using testing::FreePort;

// Tries one full TCP connect and closes it at once, so true means a listener was there at that
// moment. `ip` must be a dotted IPv4 address, since inet_pton resolves no names.
bool Accepts(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Newlines are dropped and a last line without one still counts: "a\n" and "a" both give one
// entry, and empty text gives none. TakenPortEndsTheStartNamingIt relies on this to count the
// lines on stderr.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One node over the stand-in engine in a fresh root directory.
class Node {
 public:
  // Lays out the directory but starts nothing. `server_yaml_extra` goes verbatim after the port
  // lines, so it must be whole top-level YAML lines, such as "enableMetric: false\n".
  explicit Node(const std::string& server_yaml_extra = "")
      : rpc_port_(FreePort()), metric_port_(FreePort()), gw_port_(FreePort()) {
    WriteFile(root_ / "env.yaml", "rootPath: " + root_.path() + "\n");
    std::system(("mkdir -p " + ShellQuote(root_ / "conf")).c_str());
    // Some tests match the whole of stderr or count its lines, so the log has to stay in its file
    // and off the console.
    WriteFile(root_ / "conf/log.yaml", "console: false\nlevel: debug\n");
    WriteFile(root_ / "conf/server.yaml", "rpcPort: " + std::to_string(rpc_port_) +
                                              "\nmetricPort: " + std::to_string(metric_port_) +
                                              "\ngwPort: " + std::to_string(gw_port_) +
                                              "\n" + server_yaml_extra);
  }
  // Ends a node that a failed ASSERT left running. pid_ is above 0 only while the child has not
  // been reaped, so a number the system may have given to another process is not signalled. The
  // waitpid makes sure the node is gone before root_ is destroyed.
  ~Node() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Start() {
    // The child redirects its own stdio before the exec, and the new program inherits the open
    // files. Start returns without waiting, so a test must follow with WaitServing, or with Wait
    // when the node is expected to fail.
    pid_ = fork();
    if (pid_ == 0) {
      freopen((root_ / "stderr.txt").c_str(), "w", stderr);
      freopen((root_ / "stdout.txt").c_str(), "w", stdout);
      execl(kFakeNode.c_str(), kFakeNode.c_str(), "startup", "--conf", (root_ / "env.yaml").c_str(),
            nullptr);
      // Reached only when execl failed. _exit skips the exit handlers and the buffered output
      // copied from the test process; Wait then reports 127.
      _exit(127);
    }
  }
  // Waits until the gRPC port accepts connections (or the node has ended).
  bool WaitServing() {
    // 400 rounds of 50 ms bound the wait to about 20 s, plus the time the connects take.
    for (int i = 0; i < 400; ++i) {
      if (Accepts("127.0.0.1", rpc_port_)) return true;
      int st = 0;
      // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That
      // call also reaps the child and the status can't be fetched again, so it is kept in
      // exit_status_ for a later Wait.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = st;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits for the node to end; gives its exit code, or -1 when it did not exit normally.
  int Wait() {
    // Starts from the status WaitServing may have stored; a child not yet reaped overwrites it
    // below. The waitpid has no time limit, so a node that never ends blocks the test.
    int st = exit_status_;
    if (pid_ > 0) {
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    // The raw wait status is decoded here: an exit with code 1 is stored as 256 and gives 1, while
    // a death by SIGKILL is no normal exit and gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Only for a node that was started and not yet reaped: kill takes a pid of -1 to mean every
  // process the caller may signal.
  void Signal(int signo) { kill(pid_, signo); }

  std::string Host() const { return "127.0.0.1:" + std::to_string(rpc_port_); }
  // `args` goes to the shell as it is, so callers quote whatever the shell would interpret, as the
  // JSON bodies are. The call blocks until the client ends.
  std::string Client(const std::string& args, int* rc = nullptr) const {
    int code = 0;
    std::string out = Sh(std::string(testing::kPython) + " " + kClient + " " + args, &code);
    if (rc) *rc = code;
    return out;
  }
  // The whole log: the files rotated away (suffix .YYYYmmddHHMM, so name order is time order),
  // then the current one. A test that runs across a rotation boundary still sees every line.
  std::string Log() const {
    std::vector<std::filesystem::path> rotated;
    // With an error code the iterator doesn't throw when the logs directory is missing, as it may
    // be after an early failure; the loop then just sees no entries.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "logs", ec)) {
      std::string name = e.path().filename().string();
      // Takes "qchain.log.YYYYmmddHHMM" but not "qchain.log.wf" or its dated files. The current
      // "qchain.log" lacks the final dot, so it isn't picked up here and is added once, at the
      // end.
      if (name.rfind("qchain.log.", 0) == 0 && name.rfind("qchain.log.wf", 0) != 0) {
        rotated.push_back(e.path());
      }
    }
    // Directory iteration has no defined order, and the log must read from oldest to newest.
    std::sort(rotated.begin(), rotated.end());
    std::string all;
    for (const auto& p : rotated) all += ReadFile(p);
    return all + ReadFile(root_ / "logs/qchain.log");
  }
  std::string Stderr() const { return ReadFile(root_ / "stderr.txt"); }

  // Waits until the log holds `text` (or the node has ended).
  bool WaitLog(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int rpc_port_, metric_port_, gw_port_;
  TempDir root_{"qchain-node"};
  // -1 means there is no child to signal or reap: before Start, and after WaitServing or Wait has
  // collected it.
  pid_t pid_ = -1;
  // The raw status from waitpid, not an exit code; WaitServing fills it when the node ends before
  // serving.
  int exit_status_ = 0;
};

// "qchain version" and "qchain --version" print the build's one line; the client and
// qchain-runinit print the same release, commit and build time.
TEST(QchainCommandTest, VersionPrintsOneLine) {
  // Used with regex_match, which must cover the whole output, so a second line or a missing
  // newline fails.
  const std::string line = R"(release-v5\.3-[0-9a-f]{7} \d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\n)";
  int rc = -1;
  const std::string out = Sh(kQchain + " version", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(std::regex_match(out, std::regex(line))) << out;
  const std::string bin = QCHAIN_BINARY_DIR;
  struct Case {
    std::string cmd, prefix;
  } cases[] = {
      {kQchain + " --version", ""},
      {bin + "/cmd/client/qchain-cli --version", "qchain-cli version "},
      {bin + "/cmd/runinit/qchain-runinit --version", "qchain-runinit version "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cmd);
    // Reset each round so that a 0 left by the previous command can't pass for this one's.
    rc = -1;
    // `out` still holds what "version" printed, newline included, so each program must print that
    // same text after its own prefix.
    EXPECT_EQ(Sh(tc.cmd, &rc), tc.prefix + out);
    EXPECT_EQ(rc, 0);
  }
}

TEST(QchainCommandTest, FailuresPrintOneDatedLineAndExitOne) {
  TempDir dir;
  struct Case {
    std::string args;
    std::string error;  // after "start service failed.err:"
  } cases[] = {
      {"startup", "load env config failed.err:config file set error.path:"},
      {"startup --conf " + dir / "none.yaml",
       "load env config failed.err:config file set error.path:" + dir / "none.yaml"},
      {"nosuch", "unknown command \"nosuch\" for \"qchain\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args);
    int rc = -1;
    // `/` binds tighter than `+`, so the path is built before it is joined to the command. Stderr
    // goes to a file, which leaves only stdout in `out`.
    std::string out = Sh(kQchain + " " + tc.args + " 2>" + dir / "err.txt", &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "");  // no usage text
    std::string err = ReadFile(dir / "err.txt");
    // The inner regex_replace puts a backslash before each regex metacharacter, so paths and
    // messages match literally: "none.yaml" becomes "none\.yaml". The whole of stderr must match,
    // which also rules out a second line.
    EXPECT_TRUE(std::regex_match(
        err,
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d start service failed\.err:)" +
                   std::regex_replace(tc.error, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)") +
                   "\n")))
        << err;
  }
  // A missing server configuration stops the start-up too.
  WriteFile(dir / "env.yaml", "rootPath: " + dir.path() + "\n");
  int rc = -1;
  // env.yaml is valid this time, so the start gets past it and fails on conf/server.yaml, which
  // this root directory doesn't have.
  Sh(kQchain + " startup -c " + dir / "env.yaml" + " 2>" + dir / "err.txt", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(ReadFile(dir / "err.txt")
                .find("load server config failed.err:config file set error.path:" +
                      dir / "conf/server.yaml"),
            std::string::npos);
}

TEST(NodeServerTest, ReflectionListsTheApiServices) {
  struct Case {
    const char* extra;
    bool endorser;
    bool metrics;  // something listens on the metrics port
  } cases[] = {
      {"", false, true},
      {"enableEndorser: true\nendorserModule: default\n", true, true},
      {"enableEndorser: true\nendorserModule: proxy\nenableMetric: false\n", true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.extra);
    Node node(tc.extra);
    node.Start();
    ASSERT_TRUE(node.WaitServing()) << node.Log();
    int rc = -1;
    std::string out = node.Client("list " + node.Host(), &rc);
    ASSERT_EQ(rc, 0) << out;
    // Compared for equality below, so a service too many fails the test just as a missing one
    // does. pb.qendorser is expected for both endorser modules and absent when the endorser is
    // off.
    std::string want = std::string("grpc.reflection.v1alpha.ServerReflection\npb.EventService\n") +
                       "pb.Qchain\n" + (tc.endorser ? "pb.qendorser\n" : "") +
                       "symbol pb.Transaction qchain.proto\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(Accepts("127.0.0.1", node.metric_port_), tc.metrics);
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Wait(), 0);
  }
}

// A gRPC server that cannot be built ends the start: no port stays open for a gateway to
// forward from, and the node exits 1 with the reason on one line.
TEST(NodeServerTest, UnknownEndorserModuleEndsTheStart) {
  Node node("enableEndorser: true\nendorserModule: other\n");
  node.Start();
  // No WaitServing first: the node has to end by itself, without a signal.
  EXPECT_EQ(node.Wait(), 1);
  EXPECT_FALSE(Accepts("127.0.0.1", node.rpc_port_));
  EXPECT_FALSE(Accepts("127.0.0.1", node.gw_port_));
  EXPECT_TRUE(std::regex_match(
      node.Stderr(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d start service failed\.err:)"
                                R"(failed to register endorser\n)")))
      << node.Stderr();
  EXPECT_NE(node.Log().find("msg=\"failed to register endorser\""), std::string::npos)
      << node.Log();
}

// A port held by another process, with or without SO_REUSEADDR, ends the start with one line
// naming it, logged as well.
TEST(NodeServerTest, TakenPortEndsTheStartNamingIt) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse);
    Node node;
    // The test itself holds the port the node is configured for, until after the node has ended.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(node.rpc_port_);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening matters for the reuse case: Linux lets two sockets that both set SO_REUSEADDR bind
    // one port as long as neither listens.
    ASSERT_EQ(listen(fd, 1), 0);
    const auto begin = std::chrono::steady_clock::now();
    node.Start();
    EXPECT_EQ(node.Wait(), 1);
    // Bounds the whole run from fork to exit, so a start that kept retrying the port or hung in
    // its shutdown would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    close(fd);
    EXPECT_EQ(Lines(node.Stderr()).size(), 1u) << node.Stderr();
    EXPECT_NE(node.Stderr().find("start service failed.err:failed to listen: gRPC port 0.0.0.0:" +
                                 std::to_string(node.rpc_port_) + ": Address already in use"),
              std::string::npos)
        << node.Stderr();
    EXPECT_FALSE(Accepts("127.0.0.1", node.gw_port_));
    std::string log = node.Log();
    EXPECT_NE(log.find("lvl=eror msg=\"failed to listen\""), std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"grpc server abnormal exit\""), std::string::npos) << log;
  }
}

TEST(NodeServerTest, StopSignalsEndTheNodeWithStatusZeroEvenWithOpenStreams) {
  for (int signo : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(signo);
    Node node;
    node.Start();
    ASSERT_TRUE(node.WaitServing());
    // A subscription that never ends by itself.
    testing::Child sub = testing::Spawn({testing::kPython, kClient, "subscribe", node.Host()});
    char line[64] = {0};
    // Blocks until the client reports the stream open. EndlessEvents sends its initial metadata at
    // once, so the client can tell without receiving an event, and the signal below is sure to
    // meet an open stream.
    ASSERT_NE(fgets(line, sizeof line, sub.out), nullptr);
    EXPECT_STREQ(line, "open\n");
    node.Signal(signo);
    // Subscribe returns only once its call is cancelled, so the node can end only by cutting the
    // stream when the 500 ms stop deadline set in fake_engine_node.cc runs out.
    EXPECT_EQ(node.Wait(), 0);
    ASSERT_NE(fgets(line, sizeof line, sub.out), nullptr);
    EXPECT_STRNE(line, "OK\n");  // the stream was cut, not completed
    testing::Reap(sub, false);
  }
}

// The fields of a logfmt line in order, keys only.
std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  // The quoted form is tried first and takes escaped quotes, so text inside a value isn't read as
  // a key: `lvl=eror msg="a b=c" x=1` gives lvl, msg, x.
  std::regex kv(R"re(([A-Za-z_]+)=("([^"\\]|\\.)*"|\S*))re");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), kv); it != std::sregex_iterator();
       ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

// Gives the first line that holds both texts, or "" when there is none. Callers end a log id with
// a space so that it can't match a longer id that begins the same way.
std::string LineWith(const std::string& log, const std::string& a, const std::string& b) {
  for (const std::string& l : Lines(log)) {
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return l;
  }
  return "";
}

TEST(NodeServerTest, InterceptorHeadersErrorsAndAccessLines) {
  Node node;
  node.Start();
  ASSERT_TRUE(node.WaitServing());
  std::string host = node.Host();
  struct Case {
    const char* name;
    std::string method, body;
    std::string code, details;  // details: exact, or a prefix when it ends in "*"
  } cases[] = {
      {"fresh log id", "pb.Qchain/GetBlockChains", "{}", "OK", ""},
      {"caller's log id", "pb.Qchain/GetBlockChains",
       R"({"header":{"logid":"case-log-id-7","from_node":"tester"}})", "OK", ""},
      {"engine error", "pb.Qchain/GetBlockChainStatus",
       R"({"header":{"logid":"case-chain-1"},"bcname":"nochain"})", "UNKNOWN",
       "Err:500-50205-chain not exist"},
      {"exception", "pb.Qchain/QueryTx", R"({"header":{"logid":"case-panic-1"}})", "UNKNOWN",
       "Err:500-50000-internal error log_id = case-panic-1"},
      {"request check", "pb.Qchain/PostTx", "{}", "UNKNOWN", "Err:400-40001-param error"},
  };
  // The id the server made up for the call that sent none; it is needed later to find that call's
  // access line.
  std::string fresh_id;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int rc = -1;
    std::string out =
        node.Client("call " + host + " " + tc.method + " " + ShellQuote(tc.body), &rc);
    // The client exits 0 even when the RPC fails and prints the RPC's status as JSON, so a
    // non-zero code means the client itself broke.
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("\"code\": \"" + tc.code + "\""), std::string::npos) << out;
    if (tc.details != "*") {
      EXPECT_NE(out.find("\"details\": \"" + tc.details + "\""), std::string::npos) << out;
    }
    if (tc.code == "OK") {
      // The reply header carries the request's log id (or a fresh one) and this host's name.
      std::smatch m;
      // The raw string needs the `re` delimiter because the pattern itself contains `)"`.
      ASSERT_TRUE(std::regex_search(out, m, std::regex(R"re("logid": "([^"]+)")re"))) << out;
      if (tc.body == "{}") {
        fresh_id = m[1];
        EXPECT_TRUE(std::regex_match(fresh_id, std::regex(R"(\d+_\d+)"))) << fresh_id;
      } else {
        EXPECT_EQ(m[1], "case-log-id-7");
      }
      // The reply names the server's host even where the request said "tester", so the caller's
      // header is not simply echoed.
      EXPECT_NE(out.find("\"from_node\": \"" + utils::GetHostName() + "\""), std::string::npos)
          << out;
      EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;  // SUCCESS
      EXPECT_NE(out.find("\"blockchains\": [\"qovar\"]"), std::string::npos) << out;
    }
  }
  // The server lived through the exception.
  EXPECT_NE(node.Client("call " + host + " pb.Qchain/GetBlockChains '{}'").find("\"OK\""),
            std::string::npos);
  // The node is stopped before its log is read, so no line is still on its way to the file.
  node.Signal(SIGTERM);
  ASSERT_EQ(node.Wait(), 0);

  std::string log = node.Log();
  const std::vector<std::string> kAccess = {"from",     "client_ip", "rpc_method", "status",
                                            "err_code", "err_msg",   "cost_time"};
  // Cuts off whatever comes before "from": the logger's own fields and those a handler added, such
  // as bc_name. A line without "from" gives an empty list, which fails the comparison.
  auto access_keys = [&](const std::string& line) {
    std::vector<std::string> keys = Keys(line);
    auto from = std::find(keys.begin(), keys.end(), "from");
    return std::vector<std::string>(from, keys.end());
  };
  // PostTx has no entry: its request carried no log id, and the test doesn't capture the one made
  // for it.
  struct Want {
    std::string log_id;
    std::vector<std::string> fields;  // in order, each "key=value"
    size_t pairs;                     // access pairs on the line
  } wants[] = {
      {fresh_id,
       {"from=", "client_ip=127.0.0.1", "rpc_method=/pb.Qchain/GetBlockChains", "status=200",
        "err_code=0", "err_msg=success", "cost_time=total:"},
       7},
      {"case-log-id-7", {"from=tester", "status=200"}, 7},
      {"case-chain-1",
       {"bc_name=nochain", "from=", "rpc_method=/pb.Qchain/GetBlockChainStatus", "status=500",
        "err_code=50205", "err_msg=\"chain not exist\""},
       7},
      {"case-panic-1", {"from=", "client_ip=127.0.0.1", "rpc_method=/pb.Qchain/QueryTx"}, 3},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.log_id);
    std::string line = LineWith(log, "msg=access", "log_id=" + w.log_id + " ");
    ASSERT_NE(line, "") << log;
    // Each search starts after the previous hit, so the fields must appear in the listed order.
    // The leading space ties a match to the start of a key, while the end stays open:
    // "cost_time=total:" accepts any duration.
    size_t at = 0;
    for (const std::string& f : w.fields) {
      size_t pos = line.find(" " + f, at);
      ASSERT_NE(pos, std::string::npos) << f << " in " << line;
      at = pos + 1;
    }
    std::vector<std::string> keys = access_keys(line);
    // The keys must be exactly the first `pairs` of kAccess. Normal calls have all 7; the call
    // that threw has 3, so its line stops after rpc_method and carries no status or cost.
    EXPECT_EQ(keys, std::vector<std::string>(kAccess.begin(), kAccess.begin() + w.pairs)) << line;
  }
  // The exception: one error line on the call's logger and one dated stack line on stderr.
  EXPECT_NE(LineWith(log, "msg=\"Rpc server happen panic\"", "log_id=case-panic-1 "), "");
  EXPECT_NE(LineWith(log, "lvl=eror", "error=\"injected failure\""), "") << log;
  EXPECT_TRUE(std::regex_search(
      node.Stderr(),
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d case-panic-1 Rpc server happen panic: \S)")))
      << node.Stderr();
}

// A non-loopback IPv4 address of this machine, or "" when it has none.
std::string OwnAddress() {
  int rc = -1;
  std::string out = Sh("hostname -I 2>/dev/null", &rc);
  std::istringstream in(out);
  // `hostname -I` prints addresses separated by blanks. A colon marks IPv6, which is skipped along
  // with 127.x; if the command fails, there are no words and the result is "".
  for (std::string a; in >> a;) {
    if (a.find(':') == std::string::npos && a.rfind("127.", 0) != 0) return a;
  }
  return "";
}

TEST(NodeServerTest, MetricsPassPromtoolAndDebugPagesAnswerOnlyLoopback) {
  Node node;
  node.Start();
  ASSERT_TRUE(node.WaitServing());
  // Exactly one call before the scrape: the counters below are compared with the value 1, so
  // another GetBlockChains here would break them.
  node.Client("call " + node.Host() + " pb.Qchain/GetBlockChains '{}'");
  std::string base = "http://127.0.0.1:" + std::to_string(node.metric_port_);
  int rc = -1;
  // -f makes curl exit non-zero on an HTTP error, so the exit code covers the HTTP status too.
  std::string metrics = Sh("curl -sf " + base + "/metrics", &rc);
  ASSERT_EQ(rc, 0);
  // The exit status of a pipeline is that of its last command, here promtool's verdict.
  Sh("curl -sf " + base + "/metrics | promtool check metrics", &rc);
  EXPECT_EQ(rc, 0);
  // The samples ending in 0 belong to methods nobody has called, so the counters must exist from
  // the start and not appear with the first call.
  for (
      const char* want : {
          R"(grpc_server_handled_total{grpc_code="OK",grpc_method="GetBlockChains",grpc_service="pb.Qchain",grpc_type="unary"} 1)",
          R"(grpc_server_started_total{grpc_method="PostTx",grpc_service="pb.Qchain",grpc_type="unary"} 0)",
          R"(grpc_server_msg_received_total{grpc_method="GetBlockChains",grpc_service="pb.Qchain",grpc_type="unary"} 1)",
          R"(grpc_server_msg_sent_total{grpc_method="GetBlockChains",grpc_service="pb.Qchain",grpc_type="unary"} 1)",
          R"(grpc_server_handling_seconds_count{grpc_method="GetBlockChains",grpc_service="pb.Qchain",grpc_type="unary"} 1)",
          R"(grpc_server_started_total{grpc_method="Subscribe",grpc_service="pb.EventService",grpc_type="server_stream"} 0)",
      }) {
    EXPECT_NE(metrics.find(want), std::string::npos) << want;
  }
  std::string code = Sh("curl -s -o /dev/null -w '%{http_code}' " + base + "/debug/vars", &rc);
  EXPECT_EQ(code, "200");
  EXPECT_NE(Sh("curl -s " + base + "/debug/vars", &rc).find("\"cmdline\":["), std::string::npos);
  // Connecting to the machine's own outside address makes the peer address non-loopback too, which
  // stands in for a remote caller without a second machine. Without such an address this part is
  // skipped.
  std::string own = OwnAddress();
  if (!own.empty()) {
    std::string far = "http://" + own + ":" + std::to_string(node.metric_port_);
    for (const char* page : {"/debug/vars", "/debug/pprof/", "/debug/pprof/cmdline",
                             "/debug/requests", "/debug/events"}) {
      SCOPED_TRACE(page);
      EXPECT_EQ(Sh("curl -s -o /dev/null -w '%{http_code}' " + far + page, &rc), "403");
    }
    // /metrics stays open to other hosts; only the debug pages are refused.
    EXPECT_EQ(Sh("curl -s -o /dev/null -w '%{http_code}' " + far + "/metrics", &rc), "200");
  }
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

}  // namespace
}  // namespace qchain
