/*
 * Runs whole Dht nodes against each other in one process and checks lookups, publishing, refused
 * records, deadlines and the caps of RecordStore. Net owns the nodes and one Link per node; a
 * node's request goes to its Link, which finds the target by id and calls that node's
 * HandleRequest on the requesting thread. Build has to run before a test uses nodes or ids. Tests
 * then cause failures through Net: Down makes a peer fail at once, while slow makes requests to it
 * wait out their deadline.
 */
#include "bcs/network/p2pv2/kad/dht.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "crypto/core/base58/base58.h"

namespace qchain::p2pv2::kad {
namespace {

// A 34-byte binary peer id: multihash code 0x12, digest length 0x20 (32), then 32 random bytes.
// IdKeyPeer refuses an id whose second byte plus 2 is not its size, so the length byte has to
// match.
std::string RandomId(std::mt19937_64& rng) {
  std::string id = "\x12\x20";
  for (int i = 0; i < 32; ++i) id.push_back(static_cast<char>(rng() & 0xFF));
  return id;
}

// Nodes that reach each other by calling HandleRequest directly, with the caller as the
// authenticated sender. Requests round-trip through the wire form.
class Net {
 public:
  class Link : public Transport {
   public:
    Link(Net* net, std::string self) : net_(net), self_(std::move(self)) {}
    Result<Message> Request(const std::string& peer, const Message& req,
                            Clock::time_point deadline) override {
      // A peer missing from this Net fails at once, before slow is looked at, so only registered
      // peers can hang.
      Dht* d = net_->Find(peer);
      if (d == nullptr) return Status::Error("connection refused");
      if (net_->slow.count(peer)) {
        std::this_thread::sleep_until(deadline);
        return Status(kErrDeadline);
      }
      Message wire;
      if (!wire.ParseFromString(req.SerializeAsString())) return Status::Error("decode");
      auto r = d->HandleRequest(self_, wire);
      if (!r.ok()) return r.status();
      if (!r->has_value()) return Status::Error("no answer");
      return **r;
    }
    std::vector<std::string> PeerAddrs(const std::string& peer) override {
      // Made up and not dialled: Link finds its target by id alone, which is also why AddPeerAddrs
      // can drop what it gets.
      return {"addr-of-" + peer};
    }
    void AddPeerAddrs(const std::string&, const std::vector<std::string>&) override {}

   private:
    Net* net_;
    std::string self_;
  };

  // The Link is made first because the Dht takes a raw pointer to it; unique_ptr keeps both at
  // fixed addresses when the vectors grow. The node is registered last, so Find returns only
  // finished nodes.
  Dht* Add(const std::string& id, DhtOptions opts = {}) {
    opts.refresh_loop = false;
    links_.push_back(std::make_unique<Link>(this, id));
    nodes_.push_back(std::make_unique<Dht>(id, links_.back().get(), opts));
    utils::MutexLock l(&mu_);
    by_id_[id] = nodes_.back().get();
    return nodes_.back().get();
  }
  // Only the lookup entry goes. The Dht stays alive in nodes_, so pointers held by a test or a
  // running request remain valid.
  void Down(const std::string& id) {
    utils::MutexLock l(&mu_);
    by_id_.erase(id);
  }
  Dht* Find(const std::string& id) {
    utils::MutexLock l(&mu_);
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }
  std::set<std::string> slow;

 private:
  utils::Mutex mu_;
  std::map<std::string, Dht*> by_id_ GUARDED_BY(mu_);
  // Declared before nodes_ and so destroyed after it: a Dht may use its Link until its destructor
  // returns.
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::unique_ptr<Dht>> nodes_;
};

std::string AddrOf(const std::string& id) {
  return "/ip4/127.0.0.1/tcp/47101/p2p/" + crypto::base58::Encode(id);
}

class DhtTest : public ::testing::Test {
 protected:
  // n nodes that all know only node 0, then refresh twice.
  void Build(size_t n) {
    std::mt19937_64 rng(5);
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(RandomId(rng));
      nodes.push_back(net.Add(ids.back(), {.timeout = std::chrono::milliseconds(2000)}));
    }
    // When node 1 refreshes in round one, node 0 has heard from nobody else and can name no
    // further peer; by round two the later nodes have called too. Adding node 0 again only moves
    // it to the back of its bucket.
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 1; i < n; ++i) {
        nodes[i]->table().TryAddPeer(ids[0]);
        nodes[i]->Refresh();
      }
    }
  }
  Net net;
  std::vector<std::string> ids;
  std::vector<Dht*> nodes;
};

TEST_F(DhtTest, TablesFillFromOneBootNodeAndRecordsTravel) {
  Build(12);
  // Eleven peers cannot overflow a bucket of 20, so each table must be complete. Build gives node
  // 0 no peers; it learns them from the requests it handles.
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i]->table().Size(), nodes.size() - 1) << i;
  }
  // Both record kinds, put by their subject on one node, read on every other.
  size_t stored = 0;
  ASSERT_TRUE(nodes[3]->PutValue(AccountKey("acct3"), AddrOf(ids[3]), &stored).ok());
  // With 12 nodes, the 20 nearest peers are simply the other 11, and all of them must take the
  // record.
  EXPECT_EQ(stored, nodes.size() - 1);
  ASSERT_TRUE(nodes[3]->PutValue(IdKey(crypto::base58::Encode(ids[3])), "acct3").ok());
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto v = nodes[i]->GetValue(AccountKey("acct3"));
    ASSERT_TRUE(v.ok()) << i << " " << v.status().ToString();
    EXPECT_EQ(*v, AddrOf(ids[3]));
    auto a = nodes[i]->GetValue(IdKey(crypto::base58::Encode(ids[3])));
    ASSERT_TRUE(a.ok()) << i;
    EXPECT_EQ(*a, "acct3");
  }
  // The peers answer but hold no value, which has to come out as not found, not as a deadline.
  EXPECT_TRUE(nodes[5]->GetValue(AccountKey("nobody")).status().Is(kErrNotFound));
}

TEST_F(DhtTest, RecordsBoundToTheirSubjectAreRefusedFromOthers) {
  Build(4);
  Dht* victim = nodes[1];
  struct Case {
    const char* what;
    std::string key, value;
    const ErrorCode* want;  // null: accepted
  };
  const std::string b58_2 = crypto::base58::Encode(ids[2]);
  const std::string b58_3 = crypto::base58::Encode(ids[3]);
  std::vector<Case> cases = {
      {"own account record", AccountKey("a2"), AddrOf(ids[2]), nullptr},
      {"account naming another peer", AccountKey("a3"), AddrOf(ids[3]), &kErrForeignRecord},
      {"account value not an address", AccountKey("a2"), "hello", &kErrInvalidRecordType},
      {"account address without peer", AccountKey("a2"), "/ip4/1.2.3.4/tcp/5",
       &kErrInvalidRecordType},
      {"own id record", IdKey(b58_2), "a2", nullptr},
      {"id record of another peer", IdKey(b58_3), "a2", &kErrForeignRecord},
      {"id key not an id", IdKey("xyz"), "a2", &kErrInvalidRecordType},
      {"other key of the namespace", "/qovar/other", "anything", nullptr},
      {"other namespace", "/pk/x", "v", &kErrInvalidRecordType},
      {"no namespace", "plain", "v", &kErrInvalidRecordType},
      {"value too large", "/qovar/big", std::string(kMaxValueSize + 1, 'x'), &kErrRecordTooLarge},
  };
  for (const auto& c : cases) {
    Message put;
    put.set_type(Message::PUT_VALUE);
    put.set_key(c.key);
    put.mutable_record()->set_key(c.key);
    put.mutable_record()->set_value(c.value);
    auto r = victim->HandleRequest(ids[2], put);  // the authenticated sender is node 2
    if (c.want == nullptr) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().ToString();
      ASSERT_TRUE(victim->store().Get(c.key)) << c.what;
    } else {
      EXPECT_TRUE(r.status().Is(*c.want)) << c.what << ": " << r.status().ToString();
      auto kept = victim->store().Get(c.key);
      // An earlier case may have filled the key: "hello" is sent for a2 after node 2's own address
      // was stored there. So the refused value must be absent, not the key.
      EXPECT_TRUE(!kept || kept->value != c.value) << c.what;
    }
  }
  // A PUT whose record names another key than the message.
  Message put;
  put.set_type(Message::PUT_VALUE);
  put.set_key("/qovar/one");
  put.mutable_record()->set_key("/qovar/two");
  put.mutable_record()->set_value("v");
  EXPECT_TRUE(victim->HandleRequest(ids[2], put).status().Is(kErrBadMessage));
  // This node refuses to publish what it would refuse from others.
  EXPECT_TRUE(nodes[0]->PutValue(AccountKey("x"), AddrOf(ids[2])).Is(kErrForeignRecord));
}

TEST_F(DhtTest, FailedPeersLeaveTheTableAndQueriesKeepTheirDeadline) {
  Build(8);
  net.Down(ids[4]);
  // Still listed, because the table learns that a peer is gone only when a request to it fails.
  ASSERT_TRUE(nodes[1]->table().Contains(ids[4]));
  auto closest = nodes[1]->GetClosestPeers(ids[4]);
  ASSERT_TRUE(closest.ok());
  EXPECT_FALSE(nodes[1]->table().Contains(ids[4]));
  for (const auto& p : *closest) EXPECT_NE(p, ids[4]);

  // Every peer hangs: the lookup ends at its deadline.
  for (size_t i = 0; i < ids.size(); ++i) net.slow.insert(ids[i]);
  Net other;
  std::mt19937_64 rng(99);
  Dht* lone = other.Add(RandomId(rng), {.timeout = std::chrono::milliseconds(300)});
  for (const auto& id : ids) lone->table().TryAddPeer(id);
  // `lone` reaches nobody in its own net: failures at once, table emptied.
  auto start = Clock::now();
  EXPECT_FALSE(lone->GetValue("/qovar/k").ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(lone->table().Size(), 0u);
  // Nobody to tell: kept here, and no peer counted as holding it.
  size_t stored = 1;
  EXPECT_TRUE(lone->PutValue("/qovar/k", "v", &stored).ok());
  EXPECT_EQ(stored, 0u);
  EXPECT_TRUE(lone->store().Get("/qovar/k"));
  start = Clock::now();
  auto r = nodes[2]->GetValue("/qovar/missing");
  EXPECT_TRUE(r.status().Is(kErrDeadline)) << r.status().ToString();
  // Build's 2000 ms timeout plus 1500 ms of slack. The deadline covers the whole query: with 2000
  // ms for each round of requests, a second round would end near 4000 ms and fail here.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000 + 1500));
}

TEST(RecordStoreTest, CapsTotalAndPerPublisher) {
  RecordStore s(4, 2);
  EXPECT_TRUE(s.Put("/qovar/a", "1", "p").ok());
  EXPECT_TRUE(s.Put("/qovar/b", "1", "p").ok());
  // The store holds 2 of 4 records, so it is p's own share that is full.
  EXPECT_TRUE(s.Put("/qovar/c", "1", "p").Is(kErrStoreFull));
  EXPECT_TRUE(s.Put("/qovar/a", "2", "p").ok()) << "own keys can be replaced";
  EXPECT_TRUE(s.Put("/qovar/c", "1", "q").ok());
  EXPECT_TRUE(s.Put("/qovar/d", "1", "q").ok());
  // r has published nothing; the refusal comes from the total, which two records each of p and q
  // have brought to 4.
  EXPECT_TRUE(s.Put("/qovar/e", "1", "r").Is(kErrStoreFull));
  EXPECT_EQ(s.Size(), 4u);
  EXPECT_EQ(s.Get("/qovar/a")->value, "2");
}

}  // namespace
}  // namespace qchain::p2pv2::kad
