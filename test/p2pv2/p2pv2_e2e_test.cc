// Processes of the "p2pv2" network on the loopback: harness nodes (test/p2pv2/p2pv2node), the
// js libp2p peers of both generations with their Kademlia DHTs, Python-built envelopes, and
// nodes with mutual TLS over certificates made by openssl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "kernel/network/p2p/key.h"
#include "lib/testing/testing.h"

namespace qchain {
namespace {

using nlohmann::json;
using testing::ShellQuote;

const std::string kSrc = QCHAIN_SOURCE_DIR;
const std::string kNpm = QCHAIN_NPM_DIR;

// A child with its standard input and output as pipes.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::string& cwd = "",
       const std::vector<std::string>& env = {}) {
    signal(SIGPIPE, SIG_IGN);  // a child that ended fails the writes, not the test
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Proc() {
    if (pid_ > 0) {
      (void)!write(in_, "quit\n", 5);
      close(in_);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    close(out_);
  }
  pid_t pid() const { return pid_; }
  // One line; empty after `secs` without one or at the end of the output.
  std::string ReadLine(int secs = 60) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, secs * 1000) <= 0) return "";
      char tmp[4096];
      ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  json Cmd(const std::string& line, int secs = 60) {
    std::string l = line + "\n";
    EXPECT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    std::string got = ReadLine(secs);
    json j = json::parse(got, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line << " -> " << got;
    return j.is_discarded() ? json::object() : j;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

struct NodeOpts {
  std::string ip = "127.0.0.1";
  std::vector<std::string> boot;
  std::vector<std::string> statics;  // chain "qovar"
  bool hidden = false;
  int64_t ip_limit = 10;
  int32_t max_streams = 1024;
  std::string tls_dir;  // a folder with cacert.pem, cert.pem and private.key: isTls on
  bool plaintext = false;
  bool expect_failure = false;  // the node is not expected to start
  std::string account;          // "acct-<name>" when empty
  int64_t max_message_mib = 0;  // network.yaml maxMessageSize when above 0
};

std::string YamlList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", \"" : "\"") + v[i] + "\"";
  return s + "]";
}

// A harness node under a folder of its own.
class Node {
 public:
  Node(const testing::TempDir& dir, const std::string& name, const NodeOpts& o)
      : account_(o.account.empty() ? "acct-" + name : o.account) {
    root_ = dir / name;
    std::filesystem::create_directories(root_ + "/conf");
    std::filesystem::create_directories(root_ + "/data/keys");
    std::filesystem::create_directories(root_ + "/logs");
    int port = testing::FreePort();
    std::string yaml =
        "module: p2pv2\naddress: /ip4/" + o.ip + "/tcp/" + std::to_string(port) +
        "\ntimeout: 5\nisNat: false\nstreamIPLimitSize: " + std::to_string(o.ip_limit) +
        "\nmaxStreamLimits: " + std::to_string(o.max_streams) + "\n";
    if (!o.boot.empty()) yaml += "bootNodes: " + YamlList(o.boot) + "\n";
    if (!o.statics.empty()) yaml += "staticNodes:\n  qovar: " + YamlList(o.statics) + "\n";
    if (o.hidden) yaml += "isHidden: true\n";
    if (o.max_message_mib > 0) {
      yaml += "maxMessageSize: " + std::to_string(o.max_message_mib) + "\n";
    }
    std::string keys = root_ + "/data/netkeys";
    if (!o.tls_dir.empty()) {
      yaml += "isTls: true\nserviceName: localhost\n";
      std::filesystem::create_directories(keys);
      for (const char* f : {"cacert.pem", "cert.pem", "private.key"}) {
        std::filesystem::copy_file(o.tls_dir + "/" + f, keys + "/" + f);
      }
    } else {
      EXPECT_TRUE(network::p2p::GenerateKeyPairWithPath(keys).ok());
    }
    testing::WriteFile(root_ + "/conf/network.yaml", yaml);
    testing::WriteFile(root_ + "/conf/log.yaml", "level: debug\nconsole: false\n");
    testing::WriteFile(root_ + "/data/keys/address", account_);
    std::vector<std::string> argv = {QCHAIN_P2PV2NODE, root_, "--retry-ms", "200"};
    if (o.plaintext) argv.push_back("--plaintext");
    proc_ = std::make_unique<Proc>(argv);
    std::string ready = proc_->ReadLine();
    first_line_ = ready;
    if (!o.expect_failure) {
      EXPECT_EQ(ready.rfind("ready ", 0), 0u) << name << ": " << ready;
    }
    if (ready.rfind("ready ", 0) == 0) {
      std::string rest = ready.substr(6);
      addr_ = rest.substr(0, rest.find(' '));
      id_ = addr_.substr(addr_.rfind('/') + 1);
    }
  }
  json Cmd(const std::string& line, int secs = 60) { return proc_->Cmd(line, secs); }
  const std::string& addr() const { return addr_; }
  const std::string& id() const { return id_; }
  const std::string& account() const { return account_; }
  const std::string& root() const { return root_; }
  size_t TableSize() { return Cmd("info")["table"].size(); }
  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return proc_->pid(); }

 private:
  std::string root_, account_, addr_, id_, first_line_;
  std::unique_ptr<Proc> proc_;
};

// Polls `cond` once a second for up to `secs` seconds, four times as long in a sanitizer
// build: the bounds are for a loaded machine, a met condition returns at once.
template <class F>
bool Within(int secs, F cond) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  secs *= 4;
#endif
#endif
  for (int i = 0; i < secs; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return cond();
}

std::string Sh(const std::string& cmd) {
  int rc = 0;
  std::string out = testing::Run(cmd, &rc);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Envelope(const std::string& args) {
  return Sh("PYTHONPATH=" + ShellQuote(QCHAIN_PYTHON_PROTO_DIR) + " " + testing::kPython + " " +
            ShellQuote(kSrc + "/test/p2pv2/envelope.py") + " " + args);
}

// A js peer process and its first line ({"id", "addrs"}).
struct JsPeer {
  std::unique_ptr<Proc> proc;
  std::string id, addr;  // addr ends in /p2p/<id>
  std::string script;    // a copy beside the modules (ES modules resolve from their folder)
  ~JsPeer() {
    proc.reset();
    if (!script.empty()) std::filesystem::remove(script);
  }
  json Cmd(const std::string& line) { return proc->Cmd(line, 90); }
};

std::unique_ptr<JsPeer> StartJs(bool v3) {
  auto js = std::make_unique<JsPeer>();
  if (v3) {
    std::string d = kNpm + "/libp2p-v3";
    std::string tag = "qchain-" + std::to_string(getpid());
    std::filesystem::copy_file(kSrc + "/test/p2pv2/js/polyfill.mjs",
                               d + "/" + tag + "-polyfill.mjs",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(kSrc + "/test/p2pv2/js/kad_v3.mjs", d + "/" + tag + "-kad_v3.mjs",
                               std::filesystem::copy_options::overwrite_existing);
    js->script = d + "/" + tag + "-kad_v3.mjs";
    js->proc = std::make_unique<Proc>(
        std::vector<std::string>{"node", "--import", "./" + tag + "-polyfill.mjs",
                                 "./" + tag + "-kad_v3.mjs"},
        d);
  } else {
    js->proc = std::make_unique<Proc>(
        std::vector<std::string>{"node", kSrc + "/test/p2pv2/js/kad_v0.js"}, "",
        std::vector<std::string>{"NODE_PATH=" + kNpm + "/libp2p-v0/node_modules"});
  }
  json first = json::parse(js->proc->ReadLine(), nullptr, false);
  EXPECT_TRUE(!first.is_discarded() && first.contains("id")) << first.dump();
  if (first.is_discarded() || !first.contains("id")) return js;
  js->id = first["id"];
  js->addr = first["addrs"][0];
  if (js->addr.find("/p2p/") == std::string::npos) js->addr += "/p2p/" + js->id;
  return js;
}

bool HaveJs(bool v3) {
  return std::filesystem::exists(kNpm + (v3 ? "/libp2p-v3/node_modules/@libp2p/kad-dht"
                                            : "/libp2p-v0/node_modules/libp2p-kad-dht"));
}

TEST(P2PV2Nodes, SixNodesFillTheirTablesFromOneBootNode) {
  testing::TempDir dir("p2pv2six");
  std::vector<std::unique_ptr<Node>> nodes;
  NodeOpts first;
  first.plaintext = true;  // after secio, for the current js generation
  nodes.push_back(std::make_unique<Node>(dir, "n0", first));
  for (int i = 1; i < 6; ++i) {
    NodeOpts o;
    o.boot = {nodes[0]->addr()};
    o.plaintext = true;
    nodes.push_back(std::make_unique<Node>(dir, "n" + std::to_string(i), o));
  }
  for (auto& n : nodes) {
    EXPECT_TRUE(Within(40, [&] { return n->TableSize() == 5; }))
        << n->id() << " " << n->Cmd("info").dump();
  }
  // Both js generations join through the boot node alone and learn every node; every node
  // learns them; they find a node's account and the nodes find theirs.
  std::vector<std::unique_ptr<JsPeer>> js;
  for (bool v3 : {false, true}) {
    if (HaveJs(v3)) js.push_back(StartJs(v3));
  }
  for (auto& j : js) {
    ASSERT_FALSE(j->id.empty());
    EXPECT_EQ(j->Cmd("connect " + nodes[0]->addr())["ok"], true);
  }
  for (auto& j : js) {
    EXPECT_TRUE(Within(40, [&] { return j->Cmd("table")["table"].size() >= 6; }))
        << j->Cmd("table").dump();
    EXPECT_EQ(j->Cmd("put /qovar/account/acct-" + j->id + " " + j->addr)["ok"], true);
    EXPECT_EQ(j->Cmd("get /qovar/account/" + nodes[4]->account())["value"], nodes[4]->addr());
    EXPECT_EQ(nodes[5]->Cmd("account acct-" + j->id)["peer"], j->id);
  }
  for (auto& n : nodes) {
    EXPECT_TRUE(Within(40, [&] { return n->TableSize() == 5 + js.size(); }))
        << n->Cmd("info").dump();
  }
  js.clear();
  for (auto& n : nodes) {
    EXPECT_TRUE(Within(40, [&] { return n->TableSize() == 5; })) << "the js peers left";
  }
  // The account of node 2, as every other node finds it in the DHT.
  for (int i : {0, 3, 5}) {
    EXPECT_EQ(nodes[i]->Cmd("account " + nodes[2]->account())["peer"], nodes[2]->id()) << i;
  }
  json replies = nodes[4]->Cmd("sendres - " + nodes[1]->account());
  ASSERT_EQ(replies["replies"].size(), 1u) << replies.dump();
  EXPECT_EQ(replies["replies"][0]["from"], nodes[1]->id());
  EXPECT_EQ(replies["replies"][0]["account"], nodes[1]->account());
  EXPECT_TRUE(replies["replies"][0]["echo"].get<bool>());

  // The nearest-peer order of node 3, computed by Python from the ids alone.
  json info = nodes[3]->Cmd("info");
  std::string ids = nodes[3]->id();
  for (const auto& p : info["table"]) ids += " " + p.get<std::string>();
  testing::WriteFile(dir / "xor.py", R"(import hashlib, sys
A = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
def b58(s):
    n = 0
    for c in s: n = n * 58 + A.index(c)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return b"\0" * (len(s) - len(s.lstrip("1"))) + raw
key = lambda s: int.from_bytes(hashlib.sha256(b58(s)).digest(), "big")
me = key(sys.argv[1])
print(" ".join(sorted(sys.argv[2:], key=lambda s: key(s) ^ me)))
)");
  std::string want = Sh(std::string(testing::kPython) + " " + (dir / "xor.py") + " " + ids);
  std::string got;
  json nearest = nodes[3]->Cmd("nearest");
  for (const auto& p : nearest["peers"]) {
    got += (got.empty() ? "" : " ") + p.get<std::string>();
  }
  EXPECT_EQ(got, want);

  // PeerInfo: every peer of the table with the account its id record names.
  json pi = nodes[0]->Cmd("peerinfo");
  EXPECT_EQ(pi["id"], nodes[0]->id());
  EXPECT_EQ(pi["address"], nodes[0]->addr());
  EXPECT_EQ(pi["account"], nodes[0]->account());
  ASSERT_EQ(pi["peers"].size(), 5u) << pi.dump();
  std::map<std::string, std::string> account_of;
  for (auto& n : nodes) account_of[n->id()] = n->account();
  for (const auto& p : pi["peers"]) {
    EXPECT_EQ(p["account"], account_of[p["id"]]) << p.dump();
    EXPECT_NE(p["address"].get<std::string>().find("/p2p/" + p["id"].get<std::string>()),
              std::string::npos);
  }

  // Draw counts of the factor strategy over five peers: f = 0.5 gives two draws and the fifth.
  EXPECT_EQ(nodes[0]->Cmd("select - - BucketsWithFactorStrategy 0.5")["peers"].size(), 3u);
  EXPECT_EQ(nodes[0]->Cmd("select - - BucketsWithFactorStrategy 1")["peers"].size(), 5u);
  EXPECT_EQ(nodes[0]->Cmd("select - - BucketsWithFactorStrategy 0.1")["peers"].size(), 3u);
  EXPECT_EQ(nodes[0]->Cmd("select - - NearestBucketStrategy")["peers"].size(), 5u);
  json sent = nodes[0]->Cmd("send - -");
  EXPECT_TRUE(sent["ok"].get<bool>()) << sent.dump();
  for (int i = 1; i < 6; ++i) {
    EXPECT_TRUE(Within(20, [&] { return nodes[i]->Cmd("count")["posttx"] == 1; })) << i;
  }
}

// Each js generation dials us and we dial it; DHT records travel both ways; records a peer
// publishes about another node are refused.
void JsPeerRun(bool v3) {
  testing::TempDir dir(v3 ? "p2pv2js3" : "p2pv2js0");
  NodeOpts o;
  o.plaintext = v3;
  Node a(dir, "a", o);
  NodeOpts ob = o;
  ob.boot = {a.addr()};
  Node b(dir, "b", ob);
  auto js = StartJs(v3);
  ASSERT_FALSE(js->id.empty());
  EXPECT_EQ(js->Cmd("connect " + a.addr())["ok"], true);
  EXPECT_EQ(b.Cmd("connect " + js->addr)["connected"], 1);
  EXPECT_TRUE(Within(40, [&] {
    auto t = a.Cmd("info")["table"];
    return std::find(t.begin(), t.end(), js->id) != t.end();
  })) << a.Cmd("info").dump();
  EXPECT_TRUE(Within(40, [&] { return js->Cmd("table")["table"].size() >= 2; }))
      << js->Cmd("table").dump();

  // The js peer publishes its two records; our nodes read them.
  std::string js_acct = "acct-js";
  EXPECT_EQ(js->Cmd("put /qovar/id/" + js->id + " " + js_acct)["ok"], true);
  EXPECT_EQ(js->Cmd("put /qovar/account/" + js_acct + " " + js->addr)["ok"], true);
  EXPECT_EQ(b.Cmd("get /qovar/account/" + js_acct)["value"], js->addr);
  EXPECT_EQ(a.Cmd("get /qovar/id/" + js->id)["value"], js_acct);
  EXPECT_EQ(b.Cmd("account " + js_acct)["peer"], js->id);
  // Ours, published at start, read by the js peer.
  EXPECT_EQ(js->Cmd("get /qovar/account/" + a.account())["value"], a.addr());
  EXPECT_EQ(js->Cmd("get /qovar/id/" + b.id())["value"], b.account());

  // A record about another node is kept by nobody of ours.
  js->Cmd("put /qovar/account/stolen " + a.addr());
  js->Cmd("put /qovar/id/" + b.id() + " stolen");
  for (Node* n : {&a, &b}) {
    EXPECT_FALSE(n->Cmd("local /qovar/account/stolen").contains("value"));
    EXPECT_EQ(n->Cmd("local /qovar/id/" + b.id())["value"] == "stolen", false);
  }

  if (!v3) {
    // Python-built envelopes on /qovar/2.0.0: with the js peer's own id as sender it is served,
    // with another node's id it is dropped.
    std::string good = Envelope("build " + js->id + " 1700000000_7 py-ask");
    json r = js->Cmd("sendenv " + a.addr() + " " + good);
    ASSERT_TRUE(r.contains("reply")) << r.dump();
    json reply = json::parse(Envelope("read " + r["reply"].get<std::string>()));
    EXPECT_EQ(reply["from"], a.id());
    EXPECT_EQ(reply["account"], a.account());
    EXPECT_EQ(reply["id"], "py-ask");
    EXPECT_EQ(reply["logid"], "1700000000_7");
    std::string forged = Envelope("build " + b.id() + " 1700000000_8 py-forged");
    EXPECT_EQ(js->Cmd("sendenv " + a.addr() + " " + forged)["error"], "no reply");

    // With maxMessageSize 1 a frame of exactly 1 MiB is read and answered; one byte more resets
    // the stream unread.
    NodeOpts om;
    om.max_message_mib = 1;
    Node m(dir, "m", om);
    std::string exact = Envelope("build " + js->id + " 1700000000_9 py-big 1048576");
    json big = js->Cmd("sendenv " + m.addr() + " " + exact);
    ASSERT_TRUE(big.contains("reply")) << big.dump().substr(0, 200);
    EXPECT_EQ(json::parse(Envelope("read " + big["reply"].get<std::string>()))["id"], "py-big");
    std::string over = Envelope("build " + js->id + " 1700000001_9 py-over 1048577");
    json refused = js->Cmd("sendenv " + m.addr() + " " + over);
    EXPECT_FALSE(refused.contains("reply"));
    EXPECT_TRUE(refused["error"] == "stream reset" || refused["error"] == "no reply")
        << refused.dump();
  }
}

TEST(P2PV2Nodes, JsPeerOfTheOlderGeneration) {
  if (!HaveJs(false)) GTEST_SKIP() << "libp2p-kad-dht not installed (scripts/install-deps)";
  JsPeerRun(false);
}

TEST(P2PV2Nodes, JsPeerOfTheCurrentGeneration) {
  if (!HaveJs(true)) GTEST_SKIP() << "@libp2p/kad-dht not installed (scripts/install-deps)";
  JsPeerRun(true);
}

TEST(P2PV2Nodes, PerIpShareEvictionAndReplacementUncount) {
  testing::TempDir dir("p2pv2lim");
  NodeOpts lo;
  lo.ip_limit = 2;
  Node l(dir, "l", lo);
  std::vector<std::unique_ptr<Node>> peers;
  for (int i = 0; i < 4; ++i) {
    NodeOpts o;
    o.ip = i < 3 ? "127.0.0.2" : "127.0.0.3";
    peers.push_back(std::make_unique<Node>(dir, "p" + std::to_string(i), o));
    EXPECT_EQ(l.Cmd("connect " + peers.back()->addr())["connected"], 1);
  }
  std::string ids;
  for (auto& p : peers) ids += (ids.empty() ? "" : ",") + p->id();
  EXPECT_EQ(l.Cmd("send " + ids + " -")["ok"], true);
  int served = 0;
  for (int i = 0; i < 3; ++i) {
    Within(3, [&] { return peers[i]->Cmd("count")["posttx"] == 1; });
    served += peers[i]->Cmd("count")["posttx"].get<int>();
  }
  EXPECT_EQ(served, 2) << "two streams to 127.0.0.2, the third refused";
  EXPECT_TRUE(Within(20, [&] { return peers[3]->Cmd("count")["posttx"] == 1; }));
  json s = l.Cmd("streams");
  EXPECT_EQ(s["admitted"].size(), 3u) << s.dump();

  // A pool of two over four peers on four IPs: evicted streams are uncounted, so sending again
  // to every peer works and the pool never counts more than it holds.
  testing::TempDir dir2("p2pv2evict");
  NodeOpts eo;
  eo.max_streams = 2;
  Node e(dir2, "e", eo);
  std::vector<std::unique_ptr<Node>> more;
  for (int i = 0; i < 4; ++i) {
    NodeOpts o;
    o.ip = "127.0.1." + std::to_string(i + 1);
    more.push_back(std::make_unique<Node>(dir2, "q" + std::to_string(i), o));
    EXPECT_EQ(e.Cmd("connect " + more.back()->addr())["connected"], 1);
  }
  // One peer at a time: a send to several at once opens their streams side by side, and with
  // both pooled streams in use the pool has none to evict for a third.
  for (int round = 1; round <= 2; ++round) {
    for (auto& q : more) {
      EXPECT_EQ(e.Cmd("send " + q->id() + " -")["ok"], true);
      EXPECT_TRUE(Within(20, [&] { return q->Cmd("count")["posttx"] == round; })) << round;
    }
    json st = e.Cmd("streams");
    EXPECT_LE(st["pooled"].get<int>(), 2) << st.dump();
    EXPECT_TRUE(Within(20, [&] {
      st = e.Cmd("streams");
      return st["admitted"].size() == st["pooled"].get<size_t>();
    })) << st.dump();
  }
}

TEST(P2PV2Nodes, AFailedSendDropsTheAccountsBinding) {
  testing::TempDir dir("p2pv2acct");
  Node a(dir, "a", NodeOpts{});
  NodeOpts o;
  o.boot = {a.addr()};
  auto b = std::make_unique<Node>(dir, "b", o);
  Node c(dir, "c", o);
  ASSERT_TRUE(Within(30, [&] { return c.Cmd("account acct-b")["peer"] == b->id(); }));
  std::string old_id = b->id();
  b.reset();
  // The account's node comes back with another key.
  NodeOpts o2 = o;
  o2.account = "acct-b";
  Node b2(dir, "b2", o2);
  ASSERT_NE(b2.id(), old_id);
  EXPECT_EQ(c.Cmd("account acct-b")["peer"], old_id) << "still the cached binding";
  EXPECT_EQ(c.Cmd("send - acct-b")["ok"], true);  // to the old id: its stream fails
  // The lookup after the drop may still meet b's old record on a peer b2's has not reached
  // yet: each failed send drops that binding again, until the lookup finds b2.
  EXPECT_TRUE(Within(20, [&] {
    if (c.Cmd("account acct-b")["peer"] == b2.id()) return true;
    (void)c.Cmd("send - acct-b");
    return false;
  })) << "a: " << a.Cmd("local /qovar/account/acct-b").dump()
      << " c: " << c.Cmd("local /qovar/account/acct-b").dump()
      << " b2: " << b2.Cmd("local /qovar/account/acct-b").dump() << " old b: " << old_id
      << " b2: " << b2.id() << " a table: " << a.Cmd("info")["table"].dump()
      << " c table: " << c.Cmd("info")["table"].dump()
      << " b2 table: " << b2.Cmd("info")["table"].dump();
  EXPECT_EQ(c.Cmd("send - acct-b")["ok"], true);
  EXPECT_TRUE(Within(20, [&] { return b2.Cmd("count")["posttx"] >= 1; }));
}

TEST(P2PV2Nodes, BootAndStaticNodesAtStart) {
  testing::TempDir dir("p2pv2init");
  // An address of a peer id nobody runs, at a port nobody listens on.
  testing::TempDir ghost("p2pv2ghost");
  ASSERT_TRUE(network::p2p::GenerateKeyPairWithPath(ghost.path()).ok());
  std::string ghost_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(testing::FreePort()) + "/p2p/" +
                           *network::p2p::GetPeerIDFromPath(ghost.path());
  // One unreachable boot node: the network does not start (ten passes 200 ms apart here).
  NodeOpts bad;
  bad.boot = {ghost_addr};
  bad.expect_failure = true;
  auto start = std::chrono::steady_clock::now();
  Node b(dir, "boot", bad);
  EXPECT_NE(b.first_line().find("connect all boot and static peer error"), std::string::npos)
      << b.first_line();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
  // Only static nodes, one unreachable and one without a peer part: the node starts, and a send
  // of the chain goes to its valid static node alone, whatever else the options name.
  NodeOpts st;
  st.statics = {ghost_addr, "/ip4/127.0.0.1/tcp/1"};
  Node s(dir, "static", st);
  std::string ghost_id = ghost_addr.substr(ghost_addr.rfind('/') + 1);
  json sel = s.Cmd("select " + s.id() + " -");
  ASSERT_EQ(sel["peers"].size(), 1u) << sel.dump();
  EXPECT_EQ(sel["peers"][0], ghost_id);
  // A lonely hidden node: its PeerInfo names itself alone.
  NodeOpts h;
  h.hidden = true;
  Node lone(dir, "lone", h);
  json pi = lone.Cmd("peerinfo");
  EXPECT_EQ(pi["id"], lone.id());
  EXPECT_TRUE(pi["peers"].empty());
  EXPECT_EQ(lone.Cmd("send - -")["error"], "empty peer");
}

TEST(P2PV2Nodes, TlsNodesOfOneAuthority) {
  testing::TempDir dir("p2pv2tls");
  std::string script = R"(set -e
cd "$1"
ca() { openssl req -x509 -newkey rsa:2048 -nodes -keyout $1.key -out $1.pem -days 3 -subj /CN=$1 2>/dev/null; }
node() {
  mkdir -p $1
  openssl genrsa -traditional -out $1/private.key 2048 2>/dev/null
  openssl req -new -key $1/private.key -subj /CN=$1 -out $1/req.csr
  printf 'subjectAltName=DNS:localhost\n' > $1/ext
  openssl x509 -req -in $1/req.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days 3 -extfile $1/ext -out $1/cert.pem 2>/dev/null
  cp $2.pem $1/cacert.pem
}
ca ca1; ca ca2; node ta ca1; node tb ca1; node tc ca2; node py ca1; node pz ca2
mkdir -p pe && openssl ecparam -name prime256v1 -genkey -noout -out pe/private.key
openssl req -new -key pe/private.key -subj /CN=pe -out pe/req.csr
printf 'subjectAltName=DNS:localhost\n' > pe/ext
openssl x509 -req -in pe/req.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -days 3 -extfile pe/ext -out pe/cert.pem 2>/dev/null
cp ca1.pem pe/cacert.pem
)";
  testing::WriteFile(dir / "make.sh", script);
  Sh("sh " + (dir / "make.sh") + " " + dir.path());
  auto py_id = [&](const std::string& key) {
    return Sh(std::string(testing::kPython) + " -c " + ShellQuote(R"(import hashlib, sys
from cryptography.hazmat.primitives import serialization as s
k = s.load_pem_private_key(open(sys.argv[1], "rb").read(), None)
der = k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo)
n = len(der); v = b""
while n >= 0x80: v += bytes([(n & 0x7F) | 0x80]); n >>= 7
mh = b"\x12\x20" + hashlib.sha256(b"\x08\x00\x12" + v + bytes([n]) + der).digest()
A = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
x = int.from_bytes(mh, "big"); out = ""
while x: x, r = divmod(x, 58); out = A[r] + out
print(out)
)") + " " + key);
  };
  NodeOpts oa;
  oa.tls_dir = dir / "ta";
  Node a(dir, "a", oa);
  NodeOpts ob;
  ob.tls_dir = dir / "tb";
  ob.boot = {a.addr()};
  Node b(dir, "b", ob);
  EXPECT_EQ(a.id(), py_id(dir / "ta/private.key"));
  EXPECT_TRUE(Within(20, [&] {
    auto t = a.Cmd("info")["table"];
    return t.size() == 1 && t[0] == py_id(dir / "tb/private.key");
  })) << a.Cmd("info").dump();
  EXPECT_EQ(b.Cmd("account " + a.account())["peer"], a.id());

  // A node of another authority: refused when it dials and when it is dialled.
  NodeOpts oc;
  oc.tls_dir = dir / "tc";
  Node c(dir, "c", oc);
  EXPECT_EQ(c.Cmd("connect " + a.addr())["connected"], 0);
  EXPECT_EQ(a.Cmd("connect " + c.addr())["connected"], 0);
  EXPECT_EQ(a.Cmd("info")["table"].size(), 1u);

  // Python's ssl after a scripted multistream exchange: a certificate of the authority is taken
  // and the node's own certificate gives its id; an EC certificate completes TLS and is then
  // refused; a certificate of the other authority does not complete TLS.
  std::string port = a.addr().substr(a.addr().find("/tcp/") + 5);
  port = port.substr(0, port.find('/'));
  auto py_peer = [&](const char* keys) {
    return json::parse(Sh("PYTHONDONTWRITEBYTECODE=1 " + std::string(testing::kPython) + " " +
                          ShellQuote(kSrc + "/test/p2pv2/tls_peer.py") + " " + port + " " +
                          (dir / keys)));
  };
  json ok = py_peer("py");
  EXPECT_TRUE(ok["handshake"].get<bool>()) << ok.dump();
  EXPECT_EQ(ok["server_id"], a.id());
  EXPECT_FALSE(ok["closed"].get<bool>()) << ok.dump();
  json ec = py_peer("pe");
  EXPECT_TRUE(ec["handshake"].get<bool>()) << ec.dump();
  EXPECT_TRUE(ec["closed"].get<bool>()) << ec.dump();
  EXPECT_TRUE(Within(20, [&] {
    return Sh("grep -rl 'not actually an rsa public key' " + ShellQuote(a.root() + "/logs") +
              " || true") != "";
  }));
  json foreign = py_peer("pz");
  EXPECT_FALSE(foreign["handshake"].get<bool>()) << foreign.dump();

  // A cacert.pem without a certificate: the network does not start.
  std::filesystem::create_directories(dir / "empty");
  for (const char* f : {"cert.pem", "private.key"}) {
    std::filesystem::copy_file(dir / ("ta/" + std::string(f)), dir / ("empty/" + std::string(f)));
  }
  testing::WriteFile(dir / "empty/cacert.pem", "");
  NodeOpts oe;
  oe.tls_dir = dir / "empty";
  oe.expect_failure = true;
  Node e(dir, "e", oe);
  EXPECT_NE(e.first_line().find("create host error"), std::string::npos) << e.first_line();
}

// The threads of a process now.
int Threads(pid_t pid) { return testing::ThreadCount(pid); }

// A node's threads while it sends to 5 peers and while it sends to 50 (our own hosts in one
// process, test/p2pv2/p2pv2peers): the host reads every connection on its fixed loops and each
// stream's envelopes on its callbacks, so the counts match and stay bounded.
TEST(P2PV2Nodes, FiftyPeersAddNoThreads) {
  testing::TempDir dir("p2pv2fifty");
  constexpr int kSends = 200, kCallers = 4;
  int counted[2] = {0, 0};
  const int peer_counts[2] = {5, 50};
  for (int run = 0; run < 2; ++run) {
    Proc peers({QCHAIN_P2PV2PEERS, std::to_string(peer_counts[run])});
    std::istringstream in(peers.ReadLine());
    std::vector<std::string> addrs;
    for (std::string a; in >> a;) addrs.push_back(a);
    ASSERT_EQ(addrs.size(), static_cast<size_t>(peer_counts[run]));
    // Every peer is on 127.0.0.1: the per-IP share must admit them all.
    Node hub(dir, "hub" + std::to_string(run), {.statics = addrs, .ip_limit = 1000});
    std::atomic<bool> sending{true};
    std::atomic<int> most{0};
    std::thread sampler([&] {
      while (sending) {
        most = std::max(most.load(), Threads(hub.pid()));
        usleep(2000);
      }
    });
    json sent = hub.Cmd("sendmany " + std::to_string(kSends) + " " + std::to_string(kCallers));
    sending = false;
    sampler.join();
    EXPECT_EQ(sent, json::parse("{\"failed\":0}"));
    counted[run] = most;
    // Every peer got every send.
    std::vector<int> got;
    for (int i = 0; i < 100; ++i) {
      json c = peers.Cmd("count");
      got.clear();
      for (const auto& k : c) got.push_back(k.get<int>());
      if (got.size() == addrs.size() &&
          std::all_of(got.begin(), got.end(), [](int k) { return k == kSends; })) {
        break;
      }
      usleep(100000);
    }
    ASSERT_EQ(got.size(), addrs.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kSends) << addrs[i];
  }
  std::printf("p2pv2 node threads while sending: %d with 5 peers, %d with 50\n", counted[0],
              counted[1]);
  // A thread per connection or per stream would be 45 more at least.
  EXPECT_LE(counted[1], counted[0] + 16);
}

}  // namespace
}  // namespace qchain
