// Several engines in one process, each with its own gRPC stream transport on loopback, and
// probes of the test's own that ask them, feed them, or serve them: following a miner,
// the sync protocol's answers, plurality over verified headers only, forks walked back to the
// fork point but never below the irreversible height, and broadcasts relayed once and only
// after verification.
#include "kernel/engines/qovaros/miner/sync.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "kernel/engines/qovaros/chain.h"
#include "kernel/engines/qovaros/net/net_event.h"
#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "lib/utils/mutex.h"
#include "test/sync/cluster.h"

namespace qchain::synctest {
namespace {

using enginetest::Eventually;
using network::p2p::MessagePtr;
using protos::QovarMessage;
using qovaros::common::ChainCtx;
using qovaros::common::Engine;
namespace p2p = network::p2p;

struct Running {
  std::shared_ptr<Engine> engine;
  std::thread thread;
  void Stop() {
    if (!engine) return;
    engine->Exit();
    if (thread.joinable()) thread.join();
    engine.reset();
  }
  ~Running() { Stop(); }
  ChainCtx* Ctx() { return (*engine->Get("qovar"))->Context(); }
  int64_t Height() { return Ctx()->ledger->GetMeta()->trunk_height(); }
  std::string BlockAt(int64_t h) {
    auto b = Ctx()->ledger->QueryBlockHeaderByHeight(h);
    return b.ok() ? (*b)->blockid() : std::string();
  }
  bool InTrunk(const std::string& txid) { return Ctx()->ledger->IsTxInTrunk(txid); }
};

// The node's engine, running when `run` is set; otherwise only its network is started, so that
// it answers peers while the test drives its chain.
std::unique_ptr<Running> Start(Node& n, bool run = true) {
  auto r = std::make_unique<Running>();
  auto e = n.dir->NewEngine();
  EXPECT_TRUE(e.ok()) << e.status().ToString();
  if (!e.ok()) return r;
  r->engine = *e;
  if (run) {
    r->thread = std::thread([eng = r->engine] { (void)eng->Run(); });
  } else {
    EXPECT_TRUE(r->engine->Context()->net->Start().ok());
  }
  return r;
}

std::string RootTxid(Running& r) {
  return (*r.Ctx()->ledger->QueryBlockByHeight(0))->transactions(0).txid();
}

MessagePtr Msg(QovarMessage::MessageType type, const google::protobuf::Message* body,
               const std::string& bc = "qovar") {
  return p2p::NewMessage(type, body, {p2p::WithBCName(bc)});
}

// A reply's body; an empty record travels as no body bytes at all.
bool Decode(const MessagePtr& m, google::protobuf::Message* out) {
  if (m->data().msginfo().empty()) return true;
  return p2p::Unmarshal(*m, out).ok();
}

// The one reply of `peer` to `req`.
MessagePtr AskOne(Probe& probe, const std::string& peer, const MessagePtr& req) {
  auto replies = probe.Ask(peer, req);
  EXPECT_TRUE(replies.ok()) << replies.status().ToString();
  if (!replies.ok() || replies->size() != 1) return nullptr;
  return replies->front();
}

// Mines until a block holds a transfer, then stops: the serving node's chain stays put.
TEST(SyncTest, FollowersPullBlocksCompletingTransactionsFromPoolAndPeers) {
  Cluster c(3);
  auto a = Start(c[0]);
  auto b = Start(c[1]);
  auto d = Start(c[2]);
  Probe probe;
  ASSERT_TRUE(Eventually([&] { return a->Height() >= 2; }));

  const int64_t q = kQuota;
  auto& dir = *c[0].dir;
  // One transfer travels as POSTTX and reaches the followers' pools through relays; its child
  // is admitted by the miner alone, so the followers must download it by index.
  auto relayed = dir.Transfer(dir.alice(), RootTxid(*a), 0, q,
                              {{dir.node().addr, 10}, {dir.alice().addr, q - 10}}, "r");
  ASSERT_TRUE(probe.Send(c[0].HostPort(), Msg(QovarMessage::POSTTX, relayed.get())).ok());
  ASSERT_TRUE(Eventually([&] { return a->InTrunk(relayed->txid()); }));
  auto local = dir.Transfer(dir.alice(), relayed->txid(), 1, q - 10,
                            {{dir.node().addr, 20}, {dir.alice().addr, q - 30}}, "l");
  auto ctx = enginetest::Ctx();
  ASSERT_TRUE((*a->engine->Get("qovar"))->SubmitTx(ctx.get(), local).ok());

  for (Running* f : {b.get(), d.get()}) {
    ASSERT_TRUE(
        Eventually([&] { return f->InTrunk(relayed->txid()) && f->InTrunk(local->txid()); }));
  }
  // The miner may have added a block one follower has not pulled yet: compare at a height both
  // have reached.
  const int64_t h = b->Height();
  ASSERT_TRUE(Eventually([&] { return d->Height() >= h; }));
  EXPECT_EQ(b->BlockAt(h), a->BlockAt(h));
  EXPECT_EQ(d->BlockAt(h), a->BlockAt(h));
}

TEST(SyncTest, SyncProtocolAnswersWithBoundedSizesAndEchoedHeaders) {
  Cluster c(1);
  int64_t tip = 0;
  std::string tx_block;
  {
    auto a = Start(c[0]);
    auto& dir = *c[0].dir;
    auto tx = dir.Transfer(dir.alice(), RootTxid(*a), 0, kQuota, {{dir.node().addr, kQuota}}, "t");
    auto ctx = enginetest::Ctx();
    ASSERT_TRUE((*a->engine->Get("qovar"))->SubmitTx(ctx.get(), tx).ok());
    ASSERT_TRUE(Eventually([&] { return a->InTrunk(tx->txid()) && a->Height() >= 3; }));
    a->Stop();
  }
  auto a = Start(c[0], false);
  tip = a->Height();
  // The block with the transfer: two transactions, the award first.
  for (int64_t h = 1; h <= tip && tx_block.empty(); ++h) {
    auto blk = *a->Ctx()->ledger->QueryBlockByHeight(h);
    if (blk->tx_count() == 2) tx_block = blk->blockid();
  }
  ASSERT_FALSE(tx_block.empty());
  const std::string tip_id = a->BlockAt(tip);
  Probe probe;
  const std::string peer = c[0].HostPort();

  auto headers = [](int64_t height, int64_t size) {
    auto r = std::make_shared<protos::GetBlockHeaderRequest>();
    r->set_height(height);
    r->set_size(size);
    return r;
  };
  auto txs = [&](std::vector<int32_t> idx) {
    auto r = std::make_shared<protos::GetBlockTxsRequest>();
    r->set_blockid(tx_block);
    for (int32_t i : idx) r->add_txs(i);
    return r;
  };
  auto block_id = [](const std::string& id, bool content) {
    auto r = std::make_shared<protos::BlockID>();
    r->set_blockid(id);
    r->set_need_content(content);
    return r;
  };
  auto confirm = [](const std::string& id) {
    auto r = std::make_shared<qldgpb::InternalBlock>();
    r->set_blockid(id);
    return r;
  };
  auto count_blocks = [](size_t n) {
    return [n](const MessagePtr& m) {
      protos::GetBlockHeaderResponse r;
      return Decode(m, &r) && static_cast<size_t>(r.blocks_size()) == n;
    };
  };
  auto count_txs = [](size_t n) {
    return [n](const MessagePtr& m) {
      protos::GetBlockTxsResponse r;
      return Decode(m, &r) && static_cast<size_t>(r.txs_size()) == n;
    };
  };
  auto is_tip = [](bool want) {
    return [want](const MessagePtr& m) {
      protos::TipStatus r;
      return Decode(m, &r) && r.is_trunk_tip() == want;
    };
  };
  struct Case {
    const char* what;
    QovarMessage::MessageType type;
    std::shared_ptr<google::protobuf::Message> body;
    std::string bc;
    QovarMessage::ErrorType want;
    std::function<bool(const MessagePtr&)> check;
  };
  const Case cases[] = {
      {"headers above the tip", QovarMessage::GET_BLOCK_HEADERS, headers(tip + 1, 5), "qovar",
       QovarMessage::SUCCESS, count_blocks(0)},
      {"headers past the tip stop at it", QovarMessage::GET_BLOCK_HEADERS, headers(tip - 1, 5),
       "qovar", QovarMessage::SUCCESS, count_blocks(2)},
      {"size zero", QovarMessage::GET_BLOCK_HEADERS, headers(1, 0), "qovar", QovarMessage::SUCCESS,
       count_blocks(0)},
      {"negative size", QovarMessage::GET_BLOCK_HEADERS, headers(1, -7), "qovar",
       QovarMessage::SUCCESS, count_blocks(0)},
      {"huge size is at most ten and the tip", QovarMessage::GET_BLOCK_HEADERS,
       headers(0, int64_t{1} << 50), "qovar", QovarMessage::SUCCESS,
       count_blocks(static_cast<size_t>(std::min<int64_t>(10, tip + 1)))},
      {"negative height", QovarMessage::GET_BLOCK_HEADERS, headers(-1, 2), "qovar",
       QovarMessage::UNKNOW_ERROR, nullptr},
      {"headers of a chain not held", QovarMessage::GET_BLOCK_HEADERS, headers(0, 1), "nochain",
       QovarMessage::BLOCKCHAIN_NOTEXIST, nullptr},
      {"txs without indexes", QovarMessage::GET_BLOCK_TXS, txs({}), "qovar", QovarMessage::SUCCESS,
       count_txs(0)},
      {"more indexes than the block holds", QovarMessage::GET_BLOCK_TXS, txs({1, 0, 1}), "qovar",
       QovarMessage::UNKNOW_ERROR, nullptr},
      {"txs by index, in the order asked, as the ledger holds them", QovarMessage::GET_BLOCK_TXS,
       txs({1, 0}), "qovar", QovarMessage::SUCCESS,
       [&](const MessagePtr& m) {
         protos::GetBlockTxsResponse r;
         auto blk = a->Ctx()->ledger->QueryBlock(tx_block);
         return Decode(m, &r) && blk.ok() && r.txs_size() == 2 &&
                r.txs(0).SerializeAsString() == (*blk)->transactions(1).SerializeAsString() &&
                r.txs(1).SerializeAsString() == (*blk)->transactions(0).SerializeAsString();
       }},
      {"index equal to the count", QovarMessage::GET_BLOCK_TXS, txs({2}), "qovar",
       QovarMessage::UNKNOW_ERROR, nullptr},
      {"negative index", QovarMessage::GET_BLOCK_TXS, txs({-1}), "qovar",
       QovarMessage::UNKNOW_ERROR, nullptr},
      {"block with empty id", QovarMessage::GET_BLOCK, block_id("", true), "qovar",
       QovarMessage::SUCCESS, nullptr},
      {"unknown block", QovarMessage::GET_BLOCK, block_id(std::string(32, 'x'), true), "qovar",
       QovarMessage::GET_BLOCK_ERROR,
       [](const MessagePtr& m) {
         protos::BlockInfo r;
         return Decode(m, &r) && r.status() == qldgpb::BLOCK_NOEXIST;
       }},
      {"known block without content", QovarMessage::GET_BLOCK, block_id(tip_id, false), "qovar",
       QovarMessage::SUCCESS,
       [](const MessagePtr& m) {
         protos::BlockInfo r;
         return Decode(m, &r) && r.status() == qldgpb::BLOCK_TRUNK && !r.has_block();
       }},
      {"known block with content", QovarMessage::GET_BLOCK, block_id(tx_block, true), "qovar",
       QovarMessage::SUCCESS,
       [](const MessagePtr& m) {
         protos::BlockInfo r;
         return Decode(m, &r) && r.block().transactions_size() == 2;
       }},
      {"chain status", QovarMessage::GET_BLOCKCHAINSTATUS, nullptr, "qovar", QovarMessage::SUCCESS,
       [&](const MessagePtr& m) {
         protos::ChainStatus r;
         return Decode(m, &r) && r.ledger_meta().trunk_height() == tip &&
                r.block().blockid() == tip_id && r.branch_ids_size() == 1;
       }},
      {"status of a chain not held", QovarMessage::GET_BLOCKCHAINSTATUS, nullptr, "nochain",
       QovarMessage::BLOCKCHAIN_NOTEXIST, nullptr},
      {"the tip is the tip", QovarMessage::CONFIRM_BLOCKCHAINSTATUS, confirm(tip_id), "qovar",
       QovarMessage::SUCCESS, is_tip(true)},
      {"another block is not", QovarMessage::CONFIRM_BLOCKCHAINSTATUS, confirm(tx_block), "qovar",
       QovarMessage::SUCCESS, is_tip(tx_block == tip_id)},
  };
  for (const Case& k : cases) {
    auto req = Msg(k.type, k.body.get(), k.bc);
    MessagePtr r = AskOne(probe, peer, req);
    ASSERT_NE(r, nullptr) << k.what;
    EXPECT_EQ(r->header().type(), p2p::GetRespMessageType(k.type)) << k.what;
    EXPECT_EQ(r->header().errortype(), k.want) << k.what;
    EXPECT_EQ(r->header().logid(), req->header().logid()) << k.what;
    EXPECT_EQ(r->header().bcname(), k.bc) << k.what;
    if (k.check) {
      EXPECT_TRUE(k.check(r)) << k.what;
    }
  }

  // Each header carries its block's first transaction only.
  MessagePtr r = AskOne(probe, peer, Msg(QovarMessage::GET_BLOCK_HEADERS, headers(1, tip).get()));
  ASSERT_NE(r, nullptr);
  protos::GetBlockHeaderResponse hr;
  ASSERT_TRUE(p2p::Unmarshal(*r, &hr).ok());
  for (const auto& blk : hr.blocks()) {
    ASSERT_EQ(blk.transactions_size(), 1);
    EXPECT_EQ(blk.transactions(0).txid(), blk.merkle_tree(0));
  }
}

// A probe that answers header requests with the serving node's headers under changed ids.
std::unique_ptr<Probe> BadIdPeer(const std::string& honest) {
  auto p = std::make_unique<Probe>();
  Probe* self = p.get();
  p->Handle(QovarMessage::GET_BLOCK_HEADERS, [self, honest](const auto&, const MessagePtr& req) {
    protos::GetBlockHeaderResponse out;
    auto fwd = std::make_shared<QovarMessage>(*req);
    auto replies = self->Ask(honest, fwd);
    if (replies.ok() && !replies->empty()) (void)p2p::Unmarshal(*replies->front(), &out);
    for (auto& b : *out.mutable_blocks()) (*b.mutable_blockid())[0] ^= 1;
    return p2p::HandleResult{p2p::NewMessage(QovarMessage::GET_BLOCKS_HEADERS_RES, &out,
                                             {p2p::WithBCName(req->header().bcname()),
                                              p2p::WithErrorType(QovarMessage::SUCCESS),
                                              p2p::WithLogId(req->header().logid())}),
                             Status::OK()};
  });
  p->Start();
  return p;
}

qovaros::miner::Miner* MinerOf(Running& r) {
  auto chain = *r.engine->Get("qovar");
  return dynamic_cast<qovaros::ChainImpl*>(chain.get())->miner();
}

TEST(SyncTest, PeersServingBadBlockIdsAreOutvotedByNone) {
  Cluster c(2);
  auto a = Start(c[0]);
  ASSERT_TRUE(Eventually([&] { return a->Height() >= 4; }));
  // Two dishonest peers would outvote the honest one if their answers counted.
  auto bad1 = BadIdPeer(c[0].HostPort());
  auto bad2 = BadIdPeer(c[0].HostPort());
  auto f = Start(c[1], false);
  qovaros::miner::BlockSync sync(qovaros::miner::MinerViewOf(*f->Ctx()), MinerOf(*f)->StopToken());
  auto ctx = enginetest::Ctx();
  const qovaros::miner::Peers peers = {c[0].HostPort(), bad1->HostPort(), bad2->HostPort()};
  auto n = sync.SyncBlockWithHeight(*ctx, peers, 1, 10);
  ASSERT_TRUE(n.ok()) << n.status().ToString();
  EXPECT_GE(*n, 4);
  EXPECT_EQ(f->Height(), *n);
  EXPECT_EQ(f->BlockAt(f->Height()), a->BlockAt(f->Height()));

  // With only dishonest peers there is nothing to pull.
  auto none =
      sync.SyncBlockWithHeight(*ctx, {bad1->HostPort(), bad2->HostPort()}, f->Height() + 1, 2);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

// A probe that serves the honest node's headers and transactions, except the transactions of
// the block `withheld`, which it answers with an error.
std::unique_ptr<Probe> WithholdingPeer(const std::string& honest, const std::string& withheld) {
  auto p = std::make_unique<Probe>();
  Probe* self = p.get();
  auto forward = [self, honest](const auto&, const MessagePtr& req) {
    auto replies = self->Ask(honest, std::make_shared<QovarMessage>(*req));
    if (replies.ok() && !replies->empty()) return p2p::HandleResult{replies->front(), Status::OK()};
    return p2p::HandleResult{nullptr, Status::Error("honest node did not answer")};
  };
  p->Handle(QovarMessage::GET_BLOCK_HEADERS, forward);
  p->Handle(
      QovarMessage::GET_BLOCK_TXS, [forward, withheld](const auto& ctx, const MessagePtr& req) {
        protos::GetBlockTxsRequest in;
        if (p2p::Unmarshal(*req, &in).ok() && in.blockid() == withheld) {
          return p2p::HandleResult{p2p::NewMessage(QovarMessage::GET_BLOCKS_TXS_RES, nullptr,
                                                   {p2p::WithBCName(req->header().bcname()),
                                                    p2p::WithErrorType(QovarMessage::UNKNOW_ERROR),
                                                    p2p::WithLogId(req->header().logid())}),
                                   Status::OK()};
        }
        return forward(ctx, req);
      });
  p->Start();
  return p;
}

// The transactions of a pull's blocks download while the blocks before them are confirmed: a
// block whose transactions cannot be had ends the pull after the blocks below it, not before.
TEST(SyncTest, APullConfirmsTheBlocksBelowOneWhoseTransactionsAreWithheld) {
  Cluster c(2);
  // Nobody relays: the follower's pool stays empty and every transfer is downloaded by index.
  c.SetPeers(0, {});
  c.SetPeers(1, {});
  auto a = Start(c[0]);
  ASSERT_TRUE(Eventually([&] { return a->Height() >= 2; }));
  auto& dir = *c[0].dir;
  auto tx = dir.Transfer(dir.alice(), RootTxid(*a), 0, kQuota,
                         {{dir.node().addr, 5}, {dir.alice().addr, kQuota - 5}}, "withheld");
  auto ctx = enginetest::Ctx();
  ASSERT_TRUE((*a->engine->Get("qovar"))->SubmitTx(ctx.get(), tx).ok());
  ASSERT_TRUE(Eventually([&] { return a->InTrunk(tx->txid()); }));
  auto info = a->Ctx()->ledger->QueryTransaction(tx->txid());
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  auto held = a->Ctx()->ledger->QueryBlockHeader((*info)->blockid());
  ASSERT_TRUE(held.ok());
  const int64_t at = (*held)->height();
  ASSERT_TRUE(Eventually([&] { return a->Height() >= at + 2; }));

  auto peer = WithholdingPeer(c[0].HostPort(), (*held)->blockid());
  auto f = Start(c[1], false);
  qovaros::miner::BlockSync sync(qovaros::miner::MinerViewOf(*f->Ctx()), MinerOf(*f)->StopToken());
  auto n = sync.SyncBlockWithHeight(*ctx, {peer->HostPort()}, 1, at + 2);
  EXPECT_FALSE(n.ok());
  EXPECT_EQ(f->Height(), at - 1);
  EXPECT_EQ(f->BlockAt(at - 1), a->BlockAt(at - 1));
  EXPECT_FALSE(f->InTrunk(tx->txid()));
}

// Node 2 follows node 0, then mines a branch of its own with the miner's key while cut off, and
// is stopped with that branch `ahead` blocks past the fork point.
struct Partitioned {
  Cluster c;
  std::unique_ptr<Running> a, b;
  int64_t fork_height = 0;
  std::string minority_tx;
  int64_t minority_tip = 0;

  explicit Partitioned(const std::string& genesis_extra, int ahead) : c(3, {0}, genesis_extra) {
    // The majority never hears of node 2.
    c.SetPeers(0, {1});
    c.SetPeers(1, {0});
    a = Start(c[0]);
    b = Start(c[1]);
    {
      auto d = Start(c[2]);
      EXPECT_TRUE(Eventually([&] { return d->Height() >= 3; }));
      d->Stop();
    }
    // Cut off, with the miner's key.
    c[2].dir->WriteKeys(c[2].dir->NewWallet("node"));
    c.SetPeers(2, {});
    auto d = Start(c[2]);
    fork_height = d->Height();
    auto& dir = *c[2].dir;
    auto tx = dir.Transfer(dir.alice(), RootTxid(*d), 0, kQuota,
                           {{dir.node().addr, 7}, {dir.alice().addr, kQuota - 7}}, "minority");
    auto ctx = enginetest::Ctx();
    EXPECT_TRUE((*d->engine->Get("qovar"))->SubmitTx(ctx.get(), tx).ok());
    minority_tx = tx->txid();
    EXPECT_TRUE(
        Eventually([&] { return d->InTrunk(minority_tx) && d->Height() >= fork_height + ahead; }));
    d->Stop();
    auto reopened = Start(c[2], false);
    minority_tip = reopened->Height();
    reopened->Stop();
    // The majority grows past the minority.
    EXPECT_TRUE(Eventually([&] { return a->Height() > minority_tip + 3; }));
    // Healed: a follower again, knowing everybody.
    c[2].dir->WriteKeys(c[2].dir->NewWallet("peer2"));
    c.SetPeers(2, {0, 1});
  }
};

TEST(SyncTest, HealedMinorityWalksBackToTheForkPointAndKeepsItsTransactions) {
  Partitioned p("", 4);
  ASSERT_FALSE(p.a->InTrunk(p.minority_tx));
  auto d = Start(p.c[2]);
  // The minority's branch is cut back to the fork point and the majority's blocks pulled.
  ASSERT_TRUE(Eventually([&] {
    return d->Height() > p.minority_tip &&
           d->BlockAt(p.fork_height + 1) == p.a->BlockAt(p.fork_height + 1);
  }));
  EXPECT_EQ(d->BlockAt(p.fork_height), p.a->BlockAt(p.fork_height));
  // The transaction accepted on the minority's side is posted again and mined by the majority.
  ASSERT_TRUE(Eventually([&] { return p.a->InTrunk(p.minority_tx); }));
  ASSERT_TRUE(Eventually([&] { return d->InTrunk(p.minority_tx) && p.b->InTrunk(p.minority_tx); }));
}

TEST(SyncTest, AMinorityForkedRightAboveTheRootWalksBackToIt) {
  Cluster c(3, {0}, "");
  c.SetPeers(0, {1});
  c.SetPeers(1, {0});
  auto a = Start(c[0]);
  auto b = Start(c[1]);
  // Node 2 never follows: cut off from the start, it mines a branch of its own from the root
  // with the miner's key.
  c[2].dir->WriteKeys(c[2].dir->NewWallet("node"));
  c.SetPeers(2, {});
  int64_t minority_tip = 0;
  {
    auto d = Start(c[2]);
    EXPECT_TRUE(Eventually([&] { return d->Height() >= 2; }));
    d->Stop();
    auto reopened = Start(c[2], false);
    minority_tip = reopened->Height();
    reopened->Stop();
  }
  EXPECT_TRUE(Eventually([&] { return a->Height() > minority_tip + 2; }));
  c[2].dir->WriteKeys(c[2].dir->NewWallet("peer2"));
  c.SetPeers(2, {0, 1});
  auto d = Start(c[2]);
  ASSERT_TRUE(
      Eventually([&] { return d->Height() > minority_tip && d->BlockAt(1) == a->BlockAt(1); }));
  EXPECT_EQ(d->BlockAt(minority_tip), a->BlockAt(minority_tip));
}

TEST(SyncTest, AForkBelowTheIrreversibleHeightIsNotWalkedBack) {
  Partitioned p(R"(,"irreversibleslidewindow":"2")", 5);
  auto d = Start(p.c[2], false);
  const std::string tip = d->BlockAt(p.minority_tip);
  ASSERT_GE(d->Ctx()->state->GetMeta().irreversibleblockheight(), p.fork_height + 1);
  qovaros::miner::BlockSync sync(qovaros::miner::MinerViewOf(*d->Ctx()), MinerOf(*d)->StopToken());
  auto ctx = enginetest::Ctx();
  auto n = sync.SyncBlockWithHeight(*ctx, {p.c[0].HostPort()}, p.minority_tip + 1, 2);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.status().Is(qovaros::miner::kErrBelowIrreversible)) << n.status().ToString();
  EXPECT_EQ(d->Height(), p.minority_tip);
  EXPECT_EQ(d->BlockAt(p.minority_tip), tip);
}

// Broadcasts a probe receives, by type and sender.
class Observer {
 public:
  Observer() {
    for (auto type : {QovarMessage::POSTTX, QovarMessage::BATCHPOSTTX, QovarMessage::SENDBLOCK,
                      QovarMessage::NEW_BLOCKID}) {
      probe_.Handle(type, [this](const auto&, const MessagePtr& m) {
        utils::MutexLock l(&mu_);
        got_.push_back(m);
        return p2p::HandleResult{nullptr, Status::OK()};
      });
    }
    probe_.Start();
  }
  std::vector<MessagePtr> Got() {
    utils::MutexLock l(&mu_);
    return got_;
  }
  std::string HostPort() const { return probe_.HostPort(); }

 private:
  Probe probe_;
  utils::Mutex mu_;
  std::vector<MessagePtr> got_;
};

TEST(SyncTest, PushedBlocksAreRelayedOnceAndOnlyWhenTheyVerify) {
  Observer obs;
  Cluster c(2);
  c.SetPeers(1, {0}, {obs.HostPort()});
  auto a = Start(c[0]);
  auto b = Start(c[1]);
  ASSERT_TRUE(Eventually([&] { return b->Height() >= 3; }));
  auto genuine = *a->Ctx()->ledger->QueryBlockByHeight(1);
  auto sentinel = *a->Ctx()->ledger->QueryBlockByHeight(2);
  qldgpb::InternalBlock forged = *genuine;
  (*forged.mutable_sign())[4] ^= 1;
  qldgpb::InternalBlock no_id = *genuine;
  no_id.clear_blockid();

  Probe sender;
  const std::string to = c[1].HostPort();
  ASSERT_TRUE(sender.Send(to, Msg(QovarMessage::SENDBLOCK, &forged)).ok());
  ASSERT_TRUE(sender.Send(to, Msg(QovarMessage::SENDBLOCK, &no_id)).ok());
  ASSERT_TRUE(sender.Send(to, Msg(QovarMessage::SENDBLOCK, genuine.get())).ok());
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& m : obs.Got()) {
      qldgpb::InternalBlock blk;
      if (m->header().type() == QovarMessage::SENDBLOCK && p2p::Unmarshal(*m, &blk).ok()) {
        out.push_back(blk.blockid() + (blk.sign() == forged.sign() ? "!forged" : ""));
      }
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !ids().empty(); }));
  // Sent again: handled already. Then another block marks the end of what B relays.
  ASSERT_TRUE(sender.Send(to, Msg(QovarMessage::SENDBLOCK, genuine.get())).ok());
  ASSERT_TRUE(sender.Send(to, Msg(QovarMessage::SENDBLOCK, sentinel.get())).ok());
  ASSERT_TRUE(Eventually([&] { return ids().size() >= 2; }));
  EXPECT_EQ(ids(), (std::vector<std::string>{genuine->blockid(), sentinel->blockid()}));
}

TEST(SyncTest, PostedTransactionCrossesTheLineOncePerNode) {
  Observer obs;
  // Nobody mines: the transaction stays in the pools. A - B - C in a line, all watched.
  Cluster c(3, {});
  c.SetPeers(0, {1}, {obs.HostPort()});
  c.SetPeers(1, {0, 2}, {obs.HostPort()});
  c.SetPeers(2, {1}, {obs.HostPort()});
  auto a = Start(c[0]);
  auto b = Start(c[1]);
  auto d = Start(c[2]);
  auto& dir = *c[0].dir;
  auto root = RootTxid(*a);
  auto t1 = dir.Transfer(dir.alice(), root, 0, kQuota,
                         {{dir.node().addr, 5}, {dir.alice().addr, kQuota - 5}}, "one");
  auto t2 = dir.Transfer(dir.alice(), t1->txid(), 1, kQuota - 5,
                         {{dir.node().addr, 5}, {dir.alice().addr, kQuota - 10}}, "two");
  Probe sender;
  ASSERT_TRUE(sender.Send(c[0].HostPort(), Msg(QovarMessage::POSTTX, t1.get())).ok());
  ASSERT_TRUE(Eventually([&] { return d->Ctx()->state->HasTx(t1->txid()); }));
  ASSERT_TRUE(sender.Send(c[0].HostPort(), Msg(QovarMessage::POSTTX, t2.get())).ok());
  auto senders = [&](const std::string& txid) {
    std::map<std::string, int> n;
    for (const auto& m : obs.Got()) {
      qldgpb::Transaction tx;
      if (m->header().type() == QovarMessage::POSTTX && p2p::Unmarshal(*m, &tx).ok() &&
          tx.txid() == txid) {
        ++n[m->header().from()];
      }
    }
    return n;
  };
  // The second transaction went the same way after the first: once it reached everyone, any
  // echo of the first would have come in too.
  ASSERT_TRUE(Eventually([&] { return senders(t2->txid()).size() == 3; }));
  const auto got = senders(t1->txid());
  ASSERT_EQ(got.size(), 3u);
  for (const auto& [from, n] : got) EXPECT_EQ(n, 1) << from;
  for (Running* r : {a.get(), b.get(), d.get()}) {
    EXPECT_TRUE(r->Ctx()->state->HasTx(t1->txid()));
    EXPECT_TRUE(r->Ctx()->state->HasTx(t2->txid()));
  }
}

TEST(SyncTest, AnnouncedBlocksMustBeTheAnnouncedOnesAndGoOnAsIds) {
  Observer obs;
  // The announcer is one of B's peers, listening before B starts, so B asks it for what it
  // announces. It answers every request with `fetched`: right for its own id only.
  Probe announcer;
  utils::Mutex fetched_mu;
  std::shared_ptr<const qldgpb::InternalBlock> fetched;
  announcer.Handle(QovarMessage::GET_BLOCK, [&](const auto&, const MessagePtr& req) {
    protos::BlockInfo info;
    info.set_status(qldgpb::BLOCK_TRUNK);
    {
      utils::MutexLock l(&fetched_mu);
      if (fetched) *info.mutable_block() = *fetched;
    }
    return p2p::HandleResult{
        p2p::NewMessage(QovarMessage::GET_BLOCK_RES, &info,
                        {p2p::WithBCName("qovar"), p2p::WithErrorType(QovarMessage::SUCCESS),
                         p2p::WithLogId(req->header().logid())}),
        Status::OK()};
  });
  announcer.Start();
  Cluster c(2);
  c[1].dir->Write("engine.yaml", "blockBroadcastMode: 1\n");
  c.SetPeers(1, {0}, {obs.HostPort(), announcer.HostPort()});
  auto a = Start(c[0]);
  auto b = Start(c[1]);
  ASSERT_TRUE(Eventually([&] { return a->Height() >= 4; }));
  auto block = [&](int64_t h) { return *a->Ctx()->ledger->QueryBlockByHeight(h); };
  auto swapped = block(1), pushed = block(3);
  {
    utils::MutexLock l(&fetched_mu);
    fetched = block(2);
  }

  auto announce = [&](const std::string& id) {
    qldgpb::InternalBlock only;
    only.set_blockid(id);
    ASSERT_TRUE(announcer.Send(c[1].HostPort(), Msg(QovarMessage::NEW_BLOCKID, &only)).ok());
  };
  announce(swapped->blockid());
  announce(fetched->blockid());
  ASSERT_TRUE(announcer.Send(c[1].HostPort(), Msg(QovarMessage::SENDBLOCK, pushed.get())).ok());
  auto got = [&] {
    std::vector<std::string> out;
    for (const auto& m : obs.Got()) {
      qldgpb::InternalBlock blk;
      EXPECT_EQ(m->header().type(), QovarMessage::NEW_BLOCKID);
      if (p2p::Unmarshal(*m, &blk).ok()) {
        EXPECT_EQ(blk.transactions_size(), 0);
        out.push_back(blk.blockid());
      }
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return got().size() >= 2; }));
  std::vector<std::string> ids = got();
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = {fetched->blockid(), pushed->blockid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

TEST(SyncTest, ABatchGoesOnWithEveryTransactionItsReceiverAdmitted) {
  Observer obs;
  Cluster c(1, {});
  c.SetPeers(0, {}, {obs.HostPort()});
  auto a = Start(c[0]);
  auto& dir = *c[0].dir;
  const std::string root = RootTxid(*a);
  auto t1 = dir.Transfer(dir.alice(), root, 0, kQuota,
                         {{dir.node().addr, 1}, {dir.alice().addr, kQuota - 1}}, "b1");
  // Altered after signing: its id no longer matches, so verification refuses it.
  auto bad = dir.Transfer(dir.alice(), root, 0, kQuota, {{dir.node().addr, kQuota}}, "b2");
  bad->set_nonce("changed after signing");
  auto t3 = dir.Transfer(dir.alice(), t1->txid(), 1, kQuota - 1,
                         {{dir.node().addr, 1}, {dir.alice().addr, kQuota - 2}}, "b3");
  auto t4 = dir.Transfer(dir.alice(), t3->txid(), 1, kQuota - 2,
                         {{dir.node().addr, 1}, {dir.alice().addr, kQuota - 3}}, "b4");
  auto batches = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : obs.Got()) {
      protos::Transactions txs;
      if (m->header().type() != QovarMessage::BATCHPOSTTX || !p2p::Unmarshal(*m, &txs).ok()) {
        continue;
      }
      EXPECT_EQ(m->header().bcname(), "qovar");
      std::vector<std::string> ids;
      for (const auto& t : txs.txs()) ids.push_back(t.txid());
      out.push_back(ids);
    }
    return out;
  };
  Probe sender;
  // The refused one in the middle keeps neither of the others out; only the admitted go on.
  protos::Transactions first;
  *first.add_txs() = *t1;
  *first.add_txs() = *bad;
  *first.add_txs() = *t3;
  ASSERT_TRUE(sender.Send(c[0].HostPort(), Msg(QovarMessage::BATCHPOSTTX, &first)).ok());
  ASSERT_TRUE(Eventually([&] { return batches().size() == 1; }));
  EXPECT_TRUE(a->Ctx()->state->HasTx(t1->txid()));
  EXPECT_TRUE(a->Ctx()->state->HasTx(t3->txid()));
  EXPECT_FALSE(a->Ctx()->state->HasTx(bad->txid()));
  EXPECT_EQ(batches()[0], (std::vector<std::string>{t1->txid(), t3->txid()}));
  // A repeat is left out of what goes on; a batch of nothing but repeats goes nowhere.
  protos::Transactions second;
  *second.add_txs() = *t3;
  *second.add_txs() = *t4;
  ASSERT_TRUE(sender.Send(c[0].HostPort(), Msg(QovarMessage::BATCHPOSTTX, &second)).ok());
  ASSERT_TRUE(Eventually([&] { return batches().size() == 2; }));
  EXPECT_EQ(batches()[1], (std::vector<std::string>{t4->txid()}));
  EXPECT_TRUE(a->Ctx()->state->HasTx(t4->txid()));
  ASSERT_TRUE(sender.Send(c[0].HostPort(), Msg(QovarMessage::BATCHPOSTTX, &first)).ok());
  ASSERT_TRUE(sender.Send(c[0].HostPort(), Msg(QovarMessage::BATCHPOSTTX, &second)).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(batches().size(), 2u);
}

TEST(SyncTest, ALongBatchIsAdmittedInOrderAsItsTransactionsOneByOne) {
  Observer obs;
  Cluster c(1, {});
  c.SetPeers(0, {}, {obs.HostPort()});
  auto a = Start(c[0]);
  auto& dir = *c[0].dir;
  // A run of spends, each of the one before, many signature chunks long; among them, in
  // several chunks, transfers whose signature verifies over other data (their ids their own),
  // a spend of one of those, and repeats of transfers earlier in the batch.
  std::vector<std::shared_ptr<qldgpb::Transaction>> run;
  std::string prev = RootTxid(*a);
  int64_t left = kQuota;
  for (int i = 0; i < 100; ++i) {
    run.push_back(dir.Transfer(dir.alice(), prev, i == 0 ? 0 : 1, left,
                               {{dir.node().addr, 1}, {dir.alice().addr, left - 1}},
                               "long" + std::to_string(i)));
    prev = run.back()->txid();
    --left;
  }
  // The node spends its output of run[i] to alice, and the nonce changes after signing.
  auto spend = [&](int i, const std::string& nonce) {
    return dir.Transfer(dir.node(), run[i]->txid(), 0, 1, {{dir.alice().addr, 1}}, nonce);
  };
  auto forged = [&](int i, const std::string& nonce) {
    auto t = spend(i, nonce);
    t->set_nonce(nonce + " changed");
    t->set_txid(*txhash::MakeTransactionID(*t));
    return t;
  };
  auto bad1 = forged(3, "forged1");
  auto bad2 = forged(60, "forged2");
  auto orphan = dir.Transfer(dir.alice(), bad1->txid(), 0, 1, {{dir.node().addr, 1}}, "orphan");
  protos::Transactions batch;
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    *batch.add_txs() = *run[i];
    want.push_back(run[i]->txid());
    if (i == 5) *batch.add_txs() = *bad1;
    if (i == 20) *batch.add_txs() = *orphan;
    if (i == 40 || i == 90) *batch.add_txs() = *run[i - 30];
    if (i == 70) *batch.add_txs() = *bad2;
  }
  Probe sender;
  ASSERT_TRUE(sender.Send(c[0].HostPort(), Msg(QovarMessage::BATCHPOSTTX, &batch)).ok());
  auto relayed = [&] {
    std::vector<std::string> ids;
    for (const auto& m : obs.Got()) {
      protos::Transactions txs;
      if (m->header().type() != QovarMessage::BATCHPOSTTX || !p2p::Unmarshal(*m, &txs).ok()) {
        continue;
      }
      for (const auto& t : txs.txs()) ids.push_back(t.txid());
    }
    return ids;
  };
  ASSERT_TRUE(Eventually([&] { return !relayed().empty(); }));
  EXPECT_EQ(relayed(), want);
  for (const auto& t : run) EXPECT_TRUE(a->Ctx()->state->HasTx(t->txid()));
  for (const auto& t : {bad1, bad2, orphan}) EXPECT_FALSE(a->Ctx()->state->HasTx(t->txid()));
  // Their signatures alone kept the forged ones out: signed as they are, the spends go in.
  protos::Transactions genuine;
  *genuine.add_txs() = *spend(3, "forged1");
  *genuine.add_txs() = *spend(60, "forged2");
  ASSERT_TRUE(sender.Send(c[0].HostPort(), Msg(QovarMessage::BATCHPOSTTX, &genuine)).ok());
  ASSERT_TRUE(Eventually([&] { return relayed().size() == want.size() + 2; }));
}

TEST(SyncTest, IndependentTransfersOfABatchAreAdmittedAsInBatchOrder) {
  Observer obs;
  Cluster c(1, {});
  c.SetPeers(0, {}, {obs.HostPort()});
  auto a = Start(c[0]);
  auto& dir = *c[0].dir;
  constexpr int kOutputs = 40;
  std::vector<std::pair<std::string, int64_t>> outs(kOutputs - 1, {dir.alice().addr, 1});
  outs.emplace_back(dir.alice().addr, kQuota - (kOutputs - 1));
  auto fan = dir.Transfer(dir.alice(), RootTxid(*a), 0, kQuota, outs, "fan");
  auto spend = [&](int k, const std::string& nonce) {
    return dir.Transfer(dir.alice(), fan->txid(), k, 1, {{dir.node().addr, 1}}, nonce);
  };
  std::vector<std::shared_ptr<qldgpb::Transaction>> s;
  for (int k = 0; k < kOutputs - 1; ++k) s.push_back(spend(k, "s" + std::to_string(k)));
  auto child = [&](int k) {
    return dir.Transfer(dir.node(), s[k]->txid(), 0, 1, {{dir.alice().addr, 1}},
                        "child" + std::to_string(k));
  };
  auto forged = spend(20, "forged");
  forged->set_nonce("forged, changed after signing");
  forged->set_txid(*txhash::MakeTransactionID(*forged));
  // In batch order, what one-by-one admission decides: the first spend of an output wins, a
  // spend of a transfer that comes later in the batch is refused, a repeat counts once, and a
  // forged transfer that spends first is refused by its signature alone.
  protos::Transactions batch;
  std::vector<std::string> want;
  for (int k = 0; k < kOutputs - 1; ++k) {
    if (k == 10) *batch.add_txs() = *child(10);
    if (k == 20) *batch.add_txs() = *forged;
    *batch.add_txs() = *s[k];
    want.push_back(s[k]->txid());
    if (k == 7) *batch.add_txs() = *spend(7, "second spend of 7");
    if (k == 12) {
      auto c12 = child(12);
      *batch.add_txs() = *c12;
      want.push_back(c12->txid());
    }
    if (k == 30) *batch.add_txs() = *s[3];
  }
  auto relayed = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : obs.Got()) {
      protos::Transactions txs;
      if (m->header().type() != QovarMessage::BATCHPOSTTX || !p2p::Unmarshal(*m, &txs).ok()) {
        continue;
      }
      out.emplace_back();
      for (const auto& t : txs.txs()) out.back().push_back(t.txid());
    }
    return out;
  };
  Probe sender;
  // The spent outputs first: in the batch, every spend would share their transfer's group.
  protos::Transactions first;
  *first.add_txs() = *fan;
  ASSERT_TRUE(sender.Send(c[0].HostPort(), Msg(QovarMessage::BATCHPOSTTX, &first)).ok());
  ASSERT_TRUE(Eventually([&] { return relayed().size() == 1; }));
  ASSERT_TRUE(sender.Send(c[0].HostPort(), Msg(QovarMessage::BATCHPOSTTX, &batch)).ok());
  ASSERT_TRUE(Eventually([&] { return relayed().size() == 2; }));
  EXPECT_EQ(relayed()[1], want);
  for (const auto& id : want) EXPECT_TRUE(a->Ctx()->state->HasTx(id));
  EXPECT_FALSE(a->Ctx()->state->HasTx(forged->txid()));
  EXPECT_FALSE(a->Ctx()->state->HasTx(child(10)->txid()));
}

}  // namespace
}  // namespace qchain::synctest
