// Four node processes on loopback, watched through the sync protocol by a probe: one mines and
// the others follow by pulling, a node started 200 blocks late catches up, and a partition with
// a miner on each side heals with the minority walking back to the fork point and no accepted
// transaction lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "lib/testing/testing.h"
#include "test/sync/cluster.h"

namespace qchain::synctest {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

using network::p2p::MessagePtr;
using protos::QovarMessage;
namespace p2p = network::p2p;

// Polls `cond` every 50 ms until it holds or `seconds` passed.
bool Within(int seconds, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

class Proc {
 public:
  explicit Proc(Node& n) : root_(n.dir->env().root_path) { Start(); }
  ~Proc() { Stop(); }
  void Start() {
    child_ =
        qchain::testing::Spawn({std::string(QCHAIN_BINARY_DIR) + "/test/sync/sync_node", root_});
    ASSERT_GT(child_.pid, 0);
    char line[512] = {0};
    ASSERT_NE(std::fgets(line, sizeof(line), child_.out), nullptr) << "node did not start";
    ASSERT_EQ(std::string(line), "ready\n");
  }
  int pid() const { return child_.pid; }
  void Stop() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGTERM);
    qchain::testing::Reap(child_, false);
    child_.pid = -1;
  }

 private:
  std::string root_;
  qchain::testing::Child child_;
};

// What the probe reads of a node.
class Watch {
 public:
  int64_t Height(Node& n) {
    auto r = One(n, QovarMessage::GET_BLOCKCHAINSTATUS, nullptr);
    protos::ChainStatus cs;
    if (!r || !p2p::Unmarshal(*r, &cs).ok()) return -1;
    return cs.ledger_meta().trunk_height();
  }
  // Headers of [from, from + 10), in height order.
  std::vector<qldgpb::InternalBlock> Headers(Node& n, int64_t from) {
    protos::GetBlockHeaderRequest req;
    req.set_height(from);
    req.set_size(10);
    auto r = One(n, QovarMessage::GET_BLOCK_HEADERS, &req);
    protos::GetBlockHeaderResponse resp;
    if (!r || r->data().msginfo().empty() || !p2p::Unmarshal(*r, &resp).ok()) return {};
    return {resp.blocks().begin(), resp.blocks().end()};
  }
  std::string BlockAt(Node& n, int64_t h) {
    auto hs = Headers(n, h);
    return hs.empty() ? std::string("none") : hs.front().blockid();
  }
  // Whether a trunk block of the node holds the transaction.
  bool HasTx(Node& n, const std::string& txid) {
    const int64_t tip = Height(n);
    for (int64_t h = 0; h <= tip; h += 10) {
      for (const auto& b : Headers(n, h)) {
        for (int i = 0; i < b.tx_count() && i < b.merkle_tree_size(); ++i) {
          if (b.merkle_tree(i) == txid) return true;
        }
      }
    }
    return false;
  }
  // Both nodes hold the same block at height h.
  bool Same(Node& a, Node& b, int64_t h) {
    const std::string x = BlockAt(a, h);
    return x != "none" && x == BlockAt(b, h);
  }
  void Post(Node& n, const qldgpb::Transaction& tx) {
    ASSERT_TRUE(probe_
                    .Send(n.HostPort(),
                          p2p::NewMessage(QovarMessage::POSTTX, &tx, {p2p::WithBCName("qovar")}))
                    .ok());
  }

 private:
  MessagePtr One(Node& n, QovarMessage::MessageType type, const google::protobuf::Message* body) {
    auto replies =
        probe_.Ask(n.HostPort(), p2p::NewMessage(type, body, {p2p::WithBCName("qovar")}));
    if (!replies.ok() || replies->empty()) return nullptr;
    return replies->front();
  }
  Probe probe_;
};

// The last lines of every node's warning log, for a failing run.
std::string Logs(Cluster& c) {
  std::string out;
  for (int i = 0; i < c.size(); ++i) {
    int rc = 0;
    out += "node " + std::to_string(i) + ":\n" +
           qchain::testing::Run(
               "tail -n 15 " +
                   qchain::testing::ShellQuote(c[i].dir->env().root_path + "/logs/qchain.log.wf"),
               &rc);
  }
  return out;
}

// A process's resident memory, now or at its peak ("VmHWM"), in bytes.
int64_t Resident(int pid, const char* key = "VmRSS") {
  int rc = 0;
  std::string out = qchain::testing::Run(
      "grep '^" + std::string(key) + ":' /proc/" + std::to_string(pid) + "/status", &rc);
  size_t at = out.find_first_of("0123456789");
  return at == std::string::npos ? -1 : std::stoll(out.substr(at)) * 1024;
}

// Announcements of unknown blocks naming a stalling address as their sender, and transactions
// whose bodies inflate a thousandfold, all sent to a follower process: it dials no address an
// envelope names, an honest transaction is still relayed to the miner and mined, and the
// follower's memory stays within a bound.
TEST(SyncNodesTest, PeerPortFloodsHoldUpNoRelayAndStayWithinMemory) {
  Cluster c(2, {0}, "", 50);
  for (int i = 0; i < 2; ++i) c[i].dir->Write("log.yaml", "level: error\nconsole: false\n");
  Watch w;
  Tarpit pit;
  Proc miner(c[0]);
  Proc follower(c[1]);
  ASSERT_TRUE(Within(30, [&] { return w.Height(c[0]) >= 1 && w.Height(c[1]) >= 1; }));
  const int64_t at_rest = Resident(follower.pid());

  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        qldgpb::InternalBlock only;
        only.set_blockid(std::string(31, static_cast<char>(t)) + static_cast<char>(i));
        MessagePtr m =
            p2p::NewMessage(QovarMessage::NEW_BLOCKID, &only, {p2p::WithBCName("qovar")});
        m->mutable_header()->set_from(pit.Multiaddr());
        SendRaw(c[1].HostPort(), m);
      }
    });
  }
  // 64 MiB of one letter compresses to about 3 MiB on the wire.
  for (int t = 0; t < 2; ++t) {
    flood.emplace_back([&] {
      qldgpb::Transaction big;
      big.set_txid("x");
      big.set_desc(std::string(64 << 20, 'a'));
      MessagePtr m = p2p::NewMessage(QovarMessage::POSTTX, &big, {p2p::WithBCName("qovar")});
      for (int i = 0; i < 6; ++i) {
        MessagePtr copy = std::make_shared<QovarMessage>(*m);
        copy->mutable_header()->set_logid("inflate" + std::to_string(i));
        copy->mutable_header()->set_from("/ip4/127.0.0.1/tcp/1");
        SendRaw(c[1].HostPort(), copy);
      }
    });
  }
  auto& dir = *c[0].dir;
  const std::string root = w.Headers(c[0], 0).front().merkle_tree(0);
  auto tx = dir.Transfer(dir.alice(), root, 0, kQuota,
                         {{dir.node().addr, 5}, {dir.alice().addr, kQuota - 5}}, "honest");
  const auto posted = std::chrono::steady_clock::now();
  w.Post(c[1], *tx);
  ASSERT_TRUE(Within(30, [&] { return w.HasTx(c[0], tx->txid()); })) << Logs(c);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - posted).count();
  for (auto& t : flood) t.join();
  const int64_t peak = Resident(follower.pid(), "VmHWM");
  // The inflation and queue budgets, and the node; ThreadSanitizer's shadow memory doubles it.
  const int64_t bound = (int64_t{768} << 20) * (kThreadSanitizer ? 2 : 1);
  std::printf(
      "honest transaction mined %.2f s after it was posted beside 200 stalling "
      "announcements and 12 bodies of 64 MiB; follower resident memory at rest %lld "
      "MiB, peak %lld MiB (bound: at rest + %lld MiB)\n",
      secs, static_cast<long long>(at_rest >> 20), static_cast<long long>(peak >> 20),
      static_cast<long long>(bound >> 20));
  EXPECT_LT(peak - at_rest, bound);
  EXPECT_EQ(pit.Dialled(), 0) << "an address written in an envelope was dialled";
}

TEST(SyncNodesTest, FourNodesFollowCatchUpLateAndHealAPartition) {
  Cluster c(4, {0}, "", 20);
  for (int i = 0; i < 4; ++i) c[i].dir->Write("log.yaml", "level: warn\nconsole: false\n");
  Watch w;
  auto n0 = std::make_unique<Proc>(c[0]);
  auto n1 = std::make_unique<Proc>(c[1]);
  auto n2 = std::make_unique<Proc>(c[2]);

  // Alice's quota split in two, so that each side of the partition can spend one half.
  auto& dir = *c[0].dir;
  ASSERT_TRUE(Within(30, [&] { return w.Height(c[0]) >= 1; }));
  const std::string root = w.Headers(c[0], 0).front().merkle_tree(0);
  const int64_t half = kQuota / 2;
  auto split = dir.Transfer(dir.alice(), root, 0, kQuota,
                            {{dir.alice().addr, half}, {dir.alice().addr, kQuota - half}}, "split");
  w.Post(c[0], *split);

  // The followers pull what the miner mines.
  ASSERT_TRUE(Within(30, [&] { return w.Height(c[0]) >= 10 && w.HasTx(c[0], split->txid()); }));
  const int64_t followed = w.Height(c[0]);
  ASSERT_TRUE(Within(30, [&] {
    return w.Same(c[1], c[0], followed) && w.Same(c[2], c[0], followed);
  })) << Logs(c);

  // A node started 200 blocks late catches up.
  const int64_t late = w.Height(c[0]) + 200;
  ASSERT_TRUE(Within(60, [&] { return w.Height(c[0]) >= late; }));
  auto n3 = std::make_unique<Proc>(c[3]);
  ASSERT_TRUE(Within(60, [&] { return w.Same(c[3], c[0], late); }));
  EXPECT_TRUE(w.HasTx(c[3], split->txid()));

  // Partition: {0, 1} and {2, 3}, node 2 mining with the miner's key.
  n3.reset();
  n2.reset();
  n1.reset();
  n0.reset();
  c.SetPeers(0, {1});
  c.SetPeers(1, {0});
  c.SetPeers(2, {3});
  c.SetPeers(3, {2});
  c[2].dir->WriteKeys(c[2].dir->NewWallet("node"));
  n0 = std::make_unique<Proc>(c[0]);
  n1 = std::make_unique<Proc>(c[1]);
  n2 = std::make_unique<Proc>(c[2]);
  n3 = std::make_unique<Proc>(c[3]);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Within(30, [&] { return w.Height(c[i]) >= 0; }));
  auto minority = dir.Transfer(dir.alice(), split->txid(), 0, half,
                               {{dir.node().addr, 3}, {dir.alice().addr, half - 3}}, "minority");
  auto majority =
      dir.Transfer(dir.alice(), split->txid(), 1, kQuota - half,
                   {{dir.node().addr, 4}, {dir.alice().addr, kQuota - half - 4}}, "majority");
  w.Post(c[2], *minority);
  w.Post(c[0], *majority);
  ASSERT_TRUE(Within(30, [&] { return w.HasTx(c[3], minority->txid()); })) << Logs(c);
  ASSERT_TRUE(Within(30, [&] { return w.HasTx(c[1], majority->txid()); }));
  const int64_t minority_height = w.Height(c[2]);
  n2.reset();
  ASSERT_TRUE(Within(30, [&] { return w.Height(c[0]) > minority_height + 10; }));
  EXPECT_FALSE(w.HasTx(c[0], minority->txid()));

  // Healed: node 2 a follower again, the minority knowing everybody.
  n3.reset();
  c[2].dir->WriteKeys(c[2].dir->NewWallet("peer2"));
  c.SetPeers(2, {0, 1, 3});
  c.SetPeers(3, {0, 1, 2});
  n2 = std::make_unique<Proc>(c[2]);
  n3 = std::make_unique<Proc>(c[3]);
  ASSERT_TRUE(Within(60, [&] {
    const int64_t h = minority_height + 5;
    return w.Same(c[2], c[0], h) && w.Same(c[3], c[0], h);
  })) << Logs(c);
  // Nothing accepted is lost: the minority's transaction is posted again and mined.
  ASSERT_TRUE(Within(30, [&] { return w.HasTx(c[0], minority->txid()); })) << Logs(c);
  for (int i : {1, 2, 3}) {
    ASSERT_TRUE(Within(
        30, [&] { return w.HasTx(c[i], minority->txid()) && w.HasTx(c[i], majority->txid()); }))
        << "node " << i;
  }
}

}  // namespace
}  // namespace qchain::synctest
