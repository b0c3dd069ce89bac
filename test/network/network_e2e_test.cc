// Node processes of the peer network on the loopback: boot and static mode, an independent
// client (grpc-js, envelopes built by Python), mutual TLS with certificates made by openssl,
// and a flood from one peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kernel/network/p2p/message.h"
#include "lib/testing/testing.h"
#include "protos/network.grpc.pb.h"

namespace qchain {
namespace {

namespace p2p = network::p2p;
using protos::QovarMessage;
using testing::ShellQuote;

const std::string kSrc = QCHAIN_SOURCE_DIR;

// A p2pnode child with its standard input and output as pipes.
class NodeProc {
 public:
  NodeProc(const std::string& root, bool corrupt)
      : NodeProc(corrupt ? std::vector<std::string>{QCHAIN_P2PNODE, root, "--corrupt-replies"}
                         : std::vector<std::string>{QCHAIN_P2PNODE, root}) {}
  explicit NodeProc(const std::vector<std::string>& args) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<const char*> argv;
      for (const std::string& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execv(argv[0], const_cast<char**>(argv.data()));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~NodeProc() {
    if (pid_ > 0) {
      (void)!write(in_, "quit\n", 5);
      close(in_);
      int status = 0;
      for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    close(out_);
  }
  pid_t pid() const { return pid_; }

  // One line of output; empty after 30 s without one or at the end of the output.
  std::string ReadLine() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return "";
      char tmp[4096];
      ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  std::string Cmd(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    return ReadLine();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

using qchain::testing::FreePort;

std::string YamlList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", \"" : "\"") + v[i] + "\"";
  return s + "]";
}

struct NodeSpec {
  std::string account;
  int port = 0;
  std::vector<std::string> boot;
  std::vector<std::string> statics;  // chain qovar
  bool tls = false;
  bool corrupt = false;
};

// A node's files under a folder of its own, and the running program.
class Node {
 public:
  Node(const testing::TempDir& dir, const NodeSpec& spec) : spec_(spec) {
    root_ = dir / spec.account;
    for (const char* sub : {"", "/conf", "/data", "/data/keys", "/data/netkeys", "/logs"}) {
      ::mkdir((root_ + sub).c_str(), 0755);
    }
    std::string yaml = "module: p2pv1\naddress: /ip4/127.0.0.1/tcp/" + std::to_string(spec.port) +
                       "\ntimeout: 5\n";
    if (!spec.boot.empty()) yaml += "bootNodes: " + YamlList(spec.boot) + "\n";
    if (!spec.statics.empty()) yaml += "staticNodes:\n  qovar: " + YamlList(spec.statics) + "\n";
    if (spec.tls) yaml += "isTls: true\nserviceName: localhost\n";
    testing::WriteFile(root_ + "/conf/network.yaml", yaml);
    testing::WriteFile(root_ + "/conf/log.yaml", "level: info\nconsole: false\n");
    testing::WriteFile(root_ + "/data/keys/address", spec.account);
  }
  std::string netkeys() const { return root_ + "/data/netkeys"; }
  void Run() {
    proc_ = std::make_unique<NodeProc>(root_, spec_.corrupt);
    std::string ready = proc_->ReadLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    host_port_ = ready.substr(6);
  }
  std::string Cmd(const std::string& c) { return proc_->Cmd(c); }
  // Asks `c` until `pred` holds on the reply (at most 10 s).
  std::string CmdUntil(const std::string& c, const std::function<bool(const std::string&)>& pred) {
    std::string r;
    for (int i = 0; i < 100; ++i) {
      r = Cmd(c);
      if (pred(r)) break;
      usleep(100000);
    }
    return r;
  }
  const std::string& host_port() const { return host_port_; }
  const std::string& account() const { return spec_.account; }
  pid_t pid() const { return proc_->pid(); }

 private:
  NodeSpec spec_;
  std::string root_;
  std::string host_port_;
  std::unique_ptr<NodeProc> proc_;
};

bool Has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

std::string CountIs(uint64_t n) { return "{\"posttx\":" + std::to_string(n) + "}"; }

TEST(NetworkProcesses, BootModeSendRepliesAndAccounts) {
  testing::TempDir dir("p2pe2e");
  Node n1(dir, {.account = "acc1"});
  n1.Run();
  Node n2(dir, {.account = "acc2", .boot = {n1.host_port()}});
  Node n3(dir, {.account = "acc3", .boot = {n1.host_port()}, .corrupt = true});
  n2.Run();
  n3.Run();

  // The boot node learns both accounts once it dialled each claimed address back.
  std::string info = n1.CmdUntil("info", [&](const std::string& r) {
    return Has(r, "\"acc2\":\"" + n2.host_port()) && Has(r, "\"acc3\":\"" + n3.host_port());
  });
  EXPECT_TRUE(Has(info, "\"acc2\":\"" + n2.host_port())) << info;
  EXPECT_TRUE(Has(info, "\"acc3\":\"" + n3.host_port())) << info;
  EXPECT_TRUE(Has(n2.Cmd("info"), "\"acc1\":\"" + n1.host_port()));

  // Default strategy from the boot node: its learnt nodes.
  EXPECT_EQ(n1.Cmd("send - -"), "{\"ok\":true}");
  EXPECT_EQ(n2.CmdUntil("count", [](auto& r) { return r == CountIs(1); }), CountIs(1));
  EXPECT_EQ(n3.CmdUntil("count", [](auto& r) { return r == CountIs(1); }), CountIs(1));
  // By account.
  EXPECT_EQ(n1.Cmd("send - acc3"), "{\"ok\":true}");
  EXPECT_EQ(n3.CmdUntil("count", [](auto& r) { return r == CountIs(2); }), CountIs(2));
  EXPECT_EQ(n2.Cmd("count"), CountIs(1));
  // n2 never heard of acc3: no peer to send to (no lookup outside static mode).
  EXPECT_TRUE(Has(n2.Cmd("send - acc3"), "empty peer"));

  // Replies: n3 answers with a bad checksum and is dropped; the dead address counts as asked.
  std::string r = n1.Cmd("sendres " + n2.host_port() + "," + n3.host_port() + ",127.0.0.1:1 -");
  EXPECT_TRUE(
      Has(r, "\"replies\":[{\"account\":\"acc2\",\"echo\":true,\"errorType\":0,\"from\":\"" +
                 n2.host_port() + "\"}]"))
      << r;
  EXPECT_TRUE(Has(n1.Cmd("sendres " + n3.host_port() + " -"), "\"replies\":[]"));
  EXPECT_TRUE(Has(n1.Cmd("sendres 127.0.0.1:1 -"), "no response"));
}

TEST(NetworkProcesses, StaticModeLooksAccountsUp) {
  testing::TempDir dir("p2pe2e");
  int p[3] = {FreePort(), FreePort(), FreePort()};
  auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  Node n1(dir, {.account = "acc1", .port = p[0], .statics = {addr(p[1]), addr(p[2])}});
  Node n2(dir, {.account = "acc2", .port = p[1], .statics = {addr(p[0]), addr(p[2])}});
  Node n3(dir, {.account = "acc3", .port = p[2], .statics = {addr(p[0]), addr(p[1])}});
  n1.Run();  // alone: its start-up exchange reaches nobody
  n2.Run();
  n3.Run();
  std::string info = n1.Cmd("info");
  EXPECT_FALSE(Has(info, "acc3")) << info;  // static mode records nothing from requests
  EXPECT_TRUE(Has(info, "\"dynamic\":[]")) << info;
  // An unknown account makes it ask the static nodes again.
  EXPECT_EQ(n1.Cmd("send - acc3"), "{\"ok\":true}");
  EXPECT_EQ(n3.CmdUntil("count", [](auto& r) { return r == CountIs(1); }), CountIs(1));
  EXPECT_TRUE(Has(n1.Cmd("info"), "\"acc3\":\"" + addr(p[2]))) << n1.Cmd("info");
  EXPECT_EQ(n2.Cmd("count"), CountIs(0));
  // Default strategy: every static node, and both answer.
  std::string r = n1.Cmd("sendres - -");
  EXPECT_TRUE(Has(r, "\"account\":\"acc2\"") && Has(r, "\"account\":\"acc3\"")) << r;
  EXPECT_EQ(n1.Cmd("send - -"), "{\"ok\":true}");
  EXPECT_EQ(n2.CmdUntil("count", [](auto& r) { return r == CountIs(1); }), CountIs(1));
}

std::string Sh(const std::string& cmd) {
  int rc = 0;
  std::string out = testing::Run(cmd + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

std::string NodeJs(const std::string& args) {
  int rc = 0;
  std::string out = testing::Run(std::string("NODE_PATH=") +
                                     ShellQuote(std::string(QCHAIN_NPM_DIR) + "/node_modules") +
                                     " node " + ShellQuote(kSrc + "/test/network/client.js") + " " +
                                     ShellQuote(kSrc + "/protos/network.proto") + " " + args,
                                 &rc);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

std::string Python(const std::string& args) {
  return Sh(std::string("PYTHONPATH=") + ShellQuote(QCHAIN_PYTHON_PROTO_DIR) + " " +
            testing::kPython + " " + ShellQuote(kSrc + "/test/network/envelope.py") + " " + args);
}

TEST(NetworkProcesses, IndependentClientIsAnsweredAndFlippedBitRefused) {
  testing::TempDir dir("p2pe2e");
  Node n1(dir, {.account = "acc1"});
  n1.Run();
  Python("build " + ShellQuote(dir / "good.bin") + " " + ShellQuote(dir / "bad.bin") + " py-ask");
  std::string good = NodeJs(n1.host_port() + " " + ShellQuote(dir / "good.bin"));
  std::string bad = NodeJs(n1.host_port() + " " + ShellQuote(dir / "bad.bin"));
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(bad.empty());
  // Both JSON lines start with the path; join them for the checker.
  testing::WriteFile(
      dir / "replies.json",
      "{\"path\":\"/protos.p2pService/SendP2pMessage\",\"good\":" + good + ",\"bad\":" + bad + "}");
  EXPECT_TRUE(Has(good, "\"path\":\"/protos.p2pService/SendP2pMessage\"")) << good;
  EXPECT_EQ(Python("check " + ShellQuote(dir / "replies.json") + " acc1 py-ask"), "OK\n")
      << good << "\n"
      << bad;
}

// A CA made by the openssl command line signs the nodes' and the good client's certificates;
// another CA signs the intruder's.
TEST(NetworkProcesses, MutualTls) {
  testing::TempDir dir("p2ptls");
  std::string q = ShellQuote(dir.path());
  auto make_cert = [&](const std::string& ca, const std::string& name) {
    Sh("cd " + q + " && openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
       ".csr -subj /CN=localhost -addext subjectAltName=DNS:localhost" +
       " && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
       ".key -CAcreateserial -out " + name + ".pem -days 2 -copy_extensions copy");
  };
  for (const char* ca : {"ca", "otherca"}) {
    Sh("cd " + q + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ca + ".key -out " +
       ca + ".pem -days 2 -subj /CN=" + ca);
  }
  for (const char* n : {"node1", "node2", "client"}) make_cert("ca", n);
  make_cert("otherca", "intruder");

  Node n1(dir, {.account = "acc1", .tls = true});
  auto install = [&](const Node& n, const std::string& name) {
    Sh("cp " + ShellQuote(dir / "ca.pem") + " " + ShellQuote(n.netkeys() + "/cacert.pem") +
       " && cp " + ShellQuote(dir / (name + ".pem")) + " " + ShellQuote(n.netkeys() + "/cert.pem") +
       " && cp " + ShellQuote(dir / (name + ".key")) + " " +
       ShellQuote(n.netkeys() + "/private.key"));
  };
  install(n1, "node1");
  n1.Run();
  Node n2(dir, {.account = "acc2", .boot = {n1.host_port()}, .tls = true});
  install(n2, "node2");
  n2.Run();
  // The two nodes talk over TLS: the claim was dialled back, the send arrives.
  EXPECT_TRUE(Has(n1.CmdUntil("info", [&](auto& r) { return Has(r, "acc2"); }),
                  "\"acc2\":\"" + n2.host_port()));
  EXPECT_EQ(n2.Cmd("send - acc1"), "{\"ok\":true}");
  EXPECT_EQ(n1.CmdUntil("count", [](auto& r) { return r == CountIs(1); }), CountIs(1));

  Python("build " + ShellQuote(dir / "good.bin") + " " + ShellQuote(dir / "bad.bin") + " tls-ask");
  auto client = [&](const std::string& who) {
    return NodeJs(n1.host_port() + " " + ShellQuote(dir / "good.bin") + " " +
                  ShellQuote(dir / "ca.pem") + " " + ShellQuote(dir / (who + ".key")) + " " +
                  ShellQuote(dir / (who + ".pem")));
  };
  std::string ok = client("client");
  EXPECT_TRUE(Has(ok, "\"replies\":[{") && !Has(ok, "\"error\"")) << ok;
  std::string refused = client("intruder");
  EXPECT_TRUE(Has(refused, "\"replies\":[]") && Has(refused, "\"error\"")) << refused;
  std::string plain = NodeJs(n1.host_port() + " " + ShellQuote(dir / "good.bin"));
  EXPECT_TRUE(Has(plain, "\"error\"")) << plain;
}

// Under ThreadSanitizer every byte the node touches carries four bytes of shadow that stay
// resident, so its memory moves about five times as far for the same work.
#if defined(__SANITIZE_THREAD__)
constexpr long kMemoryScale = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long kMemoryScale = 4;
#else
constexpr long kMemoryScale = 1;
#endif
#else
constexpr long kMemoryScale = 1;
#endif

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// 100,000 envelopes from one peer (one connection, many streams at once): the node's memory
// stays flat once warm, and a request from another peer is answered all along.
TEST(NetworkProcesses, FloodFromOnePeer) {
  testing::TempDir dir("p2pflood");
  Node n1(dir, {.account = "acc1"});
  n1.Run();
  constexpr int kTotal = 100000;
  constexpr int kWarm = 30000;
  constexpr int kSenders = 64;
  auto channel = grpc::CreateChannel(n1.host_port(), grpc::InsecureChannelCredentials());
  auto stub = protos::p2pService::NewStub(channel);
  std::atomic<int> next{0}, done{0}, write_failures{0};
  std::atomic<long> rss_warm{-1};
  std::atomic<bool> flooding{true};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int i = next++; i < kTotal; i = next++) {
        QovarMessage m = *p2p::NewMessage(QovarMessage::POSTTX, nullptr);
        grpc::ClientContext cctx;
        cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        auto stream = stub->SendP2pMessage(&cctx);
        if (!stream->Write(m)) ++write_failures;
        stream->WritesDone();
        QovarMessage r;
        while (stream->Read(&r)) {
        }
        (void)stream->Finish();
        if (++done == kWarm) rss_warm = RssKiB(n1.pid());
      }
    });
  }
  // Another peer asks all along.
  std::atomic<int> probes{0}, probe_failures{0};
  std::thread prober([&] {
    auto other = protos::p2pService::NewStub(
        grpc::CreateChannel(n1.host_port(), grpc::InsecureChannelCredentials()));
    while (flooding) {
      protos::PeerInfo ask;
      ask.set_id("probe");
      QovarMessage m = *p2p::NewMessage(QovarMessage::GET_BLOCK, &ask);
      grpc::ClientContext cctx;
      cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      auto stream = other->SendP2pMessage(&cctx);
      stream->Write(m);
      stream->WritesDone();
      QovarMessage r;
      bool answered = stream->Read(&r) && r.header().errortype() == QovarMessage::SUCCESS;
      cctx.TryCancel();
      (void)stream->Finish();
      ++probes;
      if (!answered) ++probe_failures;
      usleep(50000);
    }
  });
  for (auto& t : senders) t.join();
  long rss_end = RssKiB(n1.pid());
  flooding = false;
  prober.join();
  EXPECT_EQ(write_failures, 0);
  EXPECT_EQ(n1.CmdUntil("count", [](auto& r) { return r == CountIs(kTotal); }), CountIs(kTotal));
  EXPECT_GT(probes, 0);
  EXPECT_EQ(probe_failures, 0);
  ASSERT_GT(rss_warm, 0);
  // 70,000 envelopes after the warm point: far less than a kilobyte kept per envelope (a
  // kilobyte kept would be 68 MB, and five times that under ThreadSanitizer).
  EXPECT_LT(rss_end - rss_warm, kMemoryScale * 32 * 1024)
      << "warm " << rss_warm << " KiB, end " << rss_end << " KiB";
  std::cerr << "rss warm " << rss_warm << " KiB, end " << rss_end << " KiB, probes " << probes
            << "\n";
}

// The threads of a process now.
int Threads(pid_t pid) { return testing::ThreadCount(pid); }

// Peers served by grpcio in one Python process (test/network/peers.py).
class PythonPeers {
 public:
  explicit PythonPeers(int n)
      : proc_({"/usr/bin/env", "PYTHONPATH=" + std::string(QCHAIN_PYTHON_PROTO_DIR),
               testing::kPython, kSrc + "/test/network/peers.py", std::to_string(n)}) {
    std::istringstream in(proc_.ReadLine());
    for (int port; in >> port;) addresses_.push_back("127.0.0.1:" + std::to_string(port));
  }
  const std::vector<std::string>& addresses() const { return addresses_; }
  // POSTTX received, per peer.
  std::vector<int> Counts() {
    std::string line = proc_.Cmd("count");
    std::vector<int> out;
    for (const std::string& a : addresses_) {
      std::string key = "\"" + a.substr(a.find(':') + 1) + "\": ";
      size_t at = line.find(key);
      out.push_back(at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size()));
    }
    return out;
  }

 private:
  NodeProc proc_;
  std::vector<std::string> addresses_;
};

// A node's threads while it sends to 5 peers and while it sends to 50: every exchange runs on
// the transport's fixed peer executor and the callers, so the counts match and stay bounded.
TEST(NetworkProcesses, FiftyPeersAddNoThreads) {
  testing::TempDir dir("p2ppeers");
  constexpr int kSends = 200, kCallers = 4;
  int counted[2] = {0, 0};
  const int peer_counts[2] = {5, 50};
  for (int run = 0; run < 2; ++run) {
    PythonPeers peers(peer_counts[run]);
    ASSERT_EQ(peers.addresses().size(), static_cast<size_t>(peer_counts[run]));
    Node hub(dir, {.account = "hub" + std::to_string(run), .statics = peers.addresses()});
    hub.Run();
    std::atomic<bool> sending{true};
    std::atomic<int> most{0};
    std::thread sampler([&] {
      while (sending) {
        most = std::max(most.load(), Threads(hub.pid()));
        usleep(2000);
      }
    });
    EXPECT_EQ(hub.Cmd("sendmany " + std::to_string(kSends) + " " + std::to_string(kCallers)),
              "{\"failed\":0}");
    sending = false;
    sampler.join();
    counted[run] = most;
    // Every peer got every send.
    std::vector<int> got;
    for (int i = 0; i < 100; ++i) {
      got = peers.Counts();
      if (std::all_of(got.begin(), got.end(), [](int c) { return c == kSends; })) break;
      usleep(100000);
    }
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kSends) << peers.addresses()[i];
  }
  std::printf("p2pv1 node threads while sending: %d with 5 peers, %d with 50\n", counted[0],
              counted[1]);
  // A thread per peer per send would be 45 more at least; gRPC's own pollers vary by a few.
  EXPECT_LE(counted[1], counted[0] + 16);
  EXPECT_LE(counted[1], 96);
}

}  // namespace
}  // namespace qchain
