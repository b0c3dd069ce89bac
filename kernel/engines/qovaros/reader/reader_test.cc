// The readers over a real chain on disk: a trunk of six blocks, a side branch, and a pool
// transaction. Transaction status and distance, block lookups by id and by height, the branch
// tips of the chain status, and the readers' plain answers for what does not exist.
#include "kernel/engines/qovaros/reader/reader.h"

#include <gtest/gtest.h>

#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/network/network.h"
#include "lib/logs/testing.h"
#include "lib/timer/timer.h"
#include "lib/utils/hex.h"
#include "test/state_engine/chain_fixture.h"

namespace qchain::qovaros::reader {
namespace {

using state::chaintest::ChainDir;
using state::chaintest::Coin;
using state::chaintest::Wallet;

// Holds a chain directory, the chain context the readers take their views from, and a request
// context. Consensus, network and engine context are left unset, so by default the tests run on a
// chain without a network.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = chain_.NewWallet("alice");
    bob_ = chain_.NewWallet("bob");
    miner_ = chain_.NewWallet("miner");
    // The genesis block gives alice a single coin of 100000, the amount the transfers and balance
    // checks below are worked out from.
    ASSERT_TRUE(chain_.Create(ChainDir::Genesis({{alice_.addr, 100000}}, 1000)).ok());
    ASSERT_TRUE(chain_.OpenChain().ok());
    cc_ = std::make_unique<common::ChainCtx>(nullptr, *logs::NewLogger("", "test"),
                                             timer::NewQTimer());
    cc_->bc_name = state::chaintest::kChain;
    // The ledger belongs to chain_, while the context wants a shared pointer. The empty deleter
    // keeps the context from destroying a ledger it does not own.
    cc_->ledger = std::shared_ptr<ledger::Ledger>(chain_.ledger(), [](ledger::Ledger*) {});
    cc_->state = &chain_.state();
    req_ = std::make_shared<qcontext::BaseCtx>(nullptr, *logs::NewLogger("", "test"),
                                               timer::NewQTimer());
  }

  // Trunk blocks 1..n on the tip, each with its award; block 1 also carries `first`.
  void GrowTrunk(int n, const qldgpb::Transaction* first) {
    // Returns void because ASSERT_TRUE can only be used in such a function.
    for (int i = 1; i <= n; ++i) {
      std::vector<qldgpb::Transaction> txs = {chain_.Award(miner_.addr, 1000)};
      if (i == 1 && first != nullptr) txs.push_back(*first);
      // The tip is read afresh on each turn, so every block is attached to the one added just
      // before.
      auto id = chain_.AddBlock(chain_.ledger()->GetMeta()->tip_blockid(), txs, miner_);
      ASSERT_TRUE(id.ok()) << id.status().ToString();
      // Adding a block changes the ledger only; this step brings the state up to it. Without it
      // the coins looked up later would still be those of the genesis block.
      ASSERT_TRUE(chain_.state().PlayAndRepost(*id, false, false).ok());
      trunk_.push_back(*id);
    }
  }

  // Each call builds a new view and reader, so a test can change cc_ between calls and see the
  // effect at once.
  std::unique_ptr<ChainReader> Chain() { return NewChainReader(StatusViewOf(*cc_), req_); }
  std::unique_ptr<LedgerReader> Ledger() { return NewLedgerReader(LedgerViewOf(*cc_), req_); }

  // Declared first and therefore destroyed last, after the context that borrows its ledger and
  // state.
  ChainDir chain_;
  Wallet alice_, bob_, miner_;
  std::unique_ptr<common::ChainCtx> cc_;
  std::shared_ptr<qcontext::QContext> req_;
  std::vector<std::string> trunk_;  // blocks 1..n
};

// Builds one transaction for each status QueryTx can return, then checks that the side block also
// appears among the chain's branch tips.
TEST_F(ReaderTest, TransactionStatusAndDistance) {
  auto coins = ChainDir::StoredCoins(chain_.state(), alice_.addr);
  ASSERT_EQ(coins.size(), 1u);
  // The outputs use up the coin exactly: 100 + 99900 = 100000. This leaves bob one coin of 100 and
  // alice one of 99900 for the steps below.
  auto t1 = chain_.Transfer(alice_, coins, {{bob_.addr, 100}, {alice_.addr, 99900}});
  GrowTrunk(6, t1.get());

  // A side block on block 5, beside the trunk's block 6, holding a transaction of its own.
  auto change = ChainDir::StoredCoins(chain_.state(), alice_.addr);
  ASSERT_EQ(change.size(), 1u);
  // Spends alice's change in full: 7 + 99893 = 99900.
  auto side_tx = *chain_.Transfer(alice_, change, {{bob_.addr, 7}, {alice_.addr, 99893}});
  // Index 4 is block 5, so the side block has height 6, level with the trunk's tip. It is never
  // played into the state, so its transaction exists in the ledger alone.
  auto side = chain_.AddBlock(trunk_[4], {chain_.Award(miner_.addr, 1000), side_tx}, miner_);
  ASSERT_TRUE(side.ok()) << side.status().ToString();
  ASSERT_EQ(chain_.ledger()->GetMeta()->tip_blockid(), trunk_[5]) << "the side block stays aside";

  // A transaction posted to the pool only.
  auto bob_coins = ChainDir::StoredCoins(chain_.state(), bob_.addr);
  ASSERT_EQ(bob_coins.size(), 1u);
  auto pending = chain_.Transfer(bob_, bob_coins, {{alice_.addr, 100}});
  // The transaction goes to the state without being put in a block, so the ledger does not know it
  // and QueryTx has to take its fallback path.
  Status posted = chain_.state().DoTx(pending);
  ASSERT_TRUE(posted.ok()) << posted.ToString();

  auto tip_block = *chain_.ledger()->QueryBlock(trunk_[5]);
  // GrowTrunk puts the award first in every block, so index 0 is the miner's award in block 6.
  const std::string tip_award = tip_block->transactions(0).txid();

  // One row for each place a transaction can be in. The branch and pool rows expect distance 0
  // because the reader leaves that field unset for them.
  struct Case {
    const char* what;
    std::string txid;
    qldgpb::TransactionStatus status;
    int64_t distance;
  };
  const Case cases[] = {
      {"in the tip block", tip_award, qldgpb::TX_CONFIRM, 0},
      {"five blocks below the tip", t1->txid(), qldgpb::TX_CONFIRM, 5},
      {"on a branch", side_tx.txid(), qldgpb::TX_FURCATION, 0},
      {"only in the pool", pending->txid(), qldgpb::TX_UNCONFIRM, 0},
  };
  for (const Case& c : cases) {
    auto info = Ledger()->QueryTx(c.txid);
    ASSERT_TRUE(info.ok()) << c.what << ": " << info.status().ToString();
    EXPECT_EQ(info->status(), c.status) << c.what;
    EXPECT_EQ(info->distance(), c.distance) << c.what;
    EXPECT_EQ(info->tx().txid(), c.txid) << c.what;
  }
  // An id of 32 bytes that belongs to no transaction, so both the ledger and the state lookup
  // miss.
  auto unknown = Ledger()->QueryTx(std::string(32, '\x5a'));
  EXPECT_TRUE(unknown.status().Is(common::kErrTxNotExist)) << unknown.status().ToString();

  // Both tips are listed, in hexadecimal.
  auto status = Chain()->GetChainStatus();
  ASSERT_TRUE(status.ok()) << status.status().ToString();
  // Compared as sets because the order of the tips is not part of what is checked.
  std::set<std::string> ids(status->branch_ids().begin(), status->branch_ids().end());
  EXPECT_EQ(ids, (std::set<std::string>{utils::HexEncode(trunk_[5]), utils::HexEncode(*side)}));
}

// Runs each lookup against a trunk block, a branch block or a height with no block, and checks the
// status, whether a block is attached and how many transactions it holds.
TEST_F(ReaderTest, BlockLookups) {
  GrowTrunk(3, nullptr);
  // Attached to block 1, so it has height 2, like trunk_[1]. The trunk is one block longer and
  // keeps the tip.
  auto side = chain_.AddBlock(trunk_[0], {chain_.Award(miner_.addr, 1000)}, miner_);
  ASSERT_TRUE(side.ok());

  // Each row carries its query as a function, so that lookups with different arguments share one
  // set of checks.
  struct Case {
    const char* what;
    std::function<Result<protos::BlockInfo>()> run;
    qldgpb::BlockStatus status;
    bool has_block;
    // A full block here holds its award and nothing else, hence 1; a header carries no
    // transactions, hence 0.
    int txs;  // transactions in the returned block
  };
  const Case cases[] = {
      {"by id with content", [&] { return Ledger()->QueryBlock(trunk_[1], true); },
       qldgpb::BLOCK_TRUNK, true, 1},
      {"by id, status only", [&] { return Ledger()->QueryBlock(trunk_[1], false); },
       qldgpb::BLOCK_TRUNK, false, 0},
      {"a branch block", [&] { return Ledger()->QueryBlock(*side, true); }, qldgpb::BLOCK_BRANCH,
       true, 1},
      {"header by id", [&] { return Ledger()->QueryBlockHeader(trunk_[2]); }, qldgpb::BLOCK_TRUNK,
       true, 0},
      {"by height", [&] { return Ledger()->QueryBlockByHeight(2, true); }, qldgpb::BLOCK_TRUNK,
       true, 1},
      {"by height, status only", [&] { return Ledger()->QueryBlockByHeight(2, false); },
       qldgpb::BLOCK_TRUNK, false, 0},
      {"header by height", [&] { return Ledger()->QueryBlockHeaderByHeight(3); },
       qldgpb::BLOCK_TRUNK, true, 0},
      {"above the tip: a status and no error",
       [&] { return Ledger()->QueryBlockByHeight(100, true); }, qldgpb::BLOCK_NOEXIST, false, 0},
      {"header above the tip", [&] { return Ledger()->QueryBlockHeaderByHeight(4); },
       qldgpb::BLOCK_NOEXIST, false, 0},
  };
  for (const Case& c : cases) {
    auto info = c.run();
    ASSERT_TRUE(info.ok()) << c.what << ": " << info.status().ToString();
    EXPECT_EQ(info->status(), c.status) << c.what;
    // Tells a header from a status-only answer, since both have zero transactions.
    EXPECT_EQ(info->has_block(), c.has_block) << c.what;
    // When no block is set, block() returns protobuf's default instance, so the count can be read
    // without a check and is 0.
    EXPECT_EQ(info->block().transactions_size(), c.txs) << c.what;
  }
  // Two blocks have height 2; the lookup by height must give the trunk's, not the side block.
  EXPECT_EQ(Ledger()->QueryBlockByHeight(2, true)->block().blockid(), trunk_[1]);
  // A missing id is an error.
  EXPECT_TRUE(Ledger()->QueryBlock("nope", true).status().Is(common::kErrBlockNotExist));
  EXPECT_TRUE(Ledger()->QueryBlockHeader("nope").status().Is(common::kErrBlockNotExist));

  // The trunk has three blocks, so index 2 is the tip and index 1 lies one below it.
  EXPECT_TRUE(Chain()->IsTrunkTipBlock(trunk_[2]));
  EXPECT_FALSE(Chain()->IsTrunkTipBlock(trunk_[1]));
  EXPECT_FALSE(Chain()->IsTrunkTipBlock(""));
}

// Reads the status before and after the trunk grows, then repeats the read through the system
// status.
TEST_F(ReaderTest, ChainStatusBranchIds) {
  // Only the genesis block: no tip above height 0.
  auto at_genesis = Chain()->GetChainStatus();
  ASSERT_TRUE(at_genesis.ok()) << at_genesis.status().ToString();
  EXPECT_EQ(at_genesis->branch_ids_size(), 0);
  EXPECT_EQ(at_genesis->ledger_meta().trunk_height(), 0);

  GrowTrunk(2, nullptr);
  auto status = Chain()->GetChainStatus();
  ASSERT_TRUE(status.ok());
  // Two blocks in a row form a single branch, so just the last one counts as a tip.
  ASSERT_EQ(status->branch_ids_size(), 1);
  EXPECT_EQ(status->branch_ids(0), utils::HexEncode(trunk_[1]));
  EXPECT_EQ(status->block().blockid(), trunk_[1]);
  EXPECT_EQ(status->ledger_meta().trunk_height(), 2);
  // Holds because GrowTrunk plays each block into the state; the ledger and the state then agree
  // on the latest block.
  EXPECT_EQ(status->utxo_meta().latest_blockid(), trunk_[1]);

  // Without a network the node has no address and no peers.
  EXPECT_EQ(Chain()->GetNetURL(), "");
  auto sys = Chain()->GetSystemStatus();
  ASSERT_TRUE(sys.ok());
  EXPECT_EQ(sys->peer_urls_size(), 0);
  EXPECT_EQ(sys->chain_status().branch_ids_size(), 1);
}

// A network that knows its own address and two peers; nothing else is called.
class TwoPeerNetwork : public network::Network {
 public:
  std::shared_ptr<network::NetCtx> Context() const override { return nullptr; }
  std::shared_ptr<network::p2p::Subscriber> NewSubscriber(
      network::p2p::MessageType, network::p2p::SubscriberValue,
      const std::vector<network::p2p::SubscriberOption>&) override {
    return nullptr;
  }
  // The node's own address is kept apart from the peers', so the test can tell whether the reader
  // mixes them up.
  protos::PeerInfo PeerInfo() override {
    protos::PeerInfo info;
    info.set_address("/ip4/127.0.0.1/tcp/1");
    info.add_peer()->set_address("/ip4/127.0.0.1/tcp/2");
    info.add_peer()->set_address("/ip4/127.0.0.1/tcp/3");
    return info;
  }
  Status Register(const std::shared_ptr<network::p2p::Subscriber>&) override { return {}; }
  Status SendMessage(const qcontext::QContext&, const network::p2p::MessagePtr&,
                     const std::vector<network::p2p::OptionFunc>&) override {
    return {};
  }
  Result<std::vector<network::p2p::MessagePtr>> SendMessageWithResponse(
      const qcontext::QContext&, const network::p2p::MessagePtr&,
      const std::vector<network::p2p::OptionFunc>&) override {
    return std::vector<network::p2p::MessagePtr>();
  }
  Status Start() override { return Status::OK(); }
  void Stop() override {}
  Status UnRegister(const std::shared_ptr<network::p2p::Subscriber>&) override { return {}; }
};

// Attaches an engine context with a network, which StatusViewOf then finds through eng_ctx.
TEST_F(ReaderTest, SystemStatusListsThePeers) {
  common::EngineCtx eng(nullptr, *logs::NewLogger("", "test"), timer::NewQTimer());
  eng.net = std::make_shared<TwoPeerNetwork>();
  // The chain context stores a plain pointer to a local object, so it has to be reset before this
  // test body ends.
  cc_->eng_ctx = &eng;
  EXPECT_EQ(Chain()->GetNetURL(), "/ip4/127.0.0.1/tcp/1");
  auto sys = Chain()->GetSystemStatus();
  // Reset before the first ASSERT, which may leave the function early while cc_ lives on in the
  // fixture. The status just read holds its own copies of the addresses and stays valid.
  cc_->eng_ctx = nullptr;
  ASSERT_TRUE(sys.ok()) << sys.status().ToString();
  // Two entries: the peers are listed and the node itself is not.
  ASSERT_EQ(sys->peer_urls_size(), 2);
  EXPECT_EQ(sys->peer_urls(0), "/ip4/127.0.0.1/tcp/2");
  EXPECT_EQ(sys->peer_urls(1), "/ip4/127.0.0.1/tcp/3");
}

// Separates the cases where absence is a normal answer, such as a zero balance or an empty ACL,
// from those where it is an error or a null reader.
TEST_F(ReaderTest, PlainAnswersForWhatDoesNotExist) {
  UtxoReader utxo(cc_->state, req_);
  EXPECT_EQ(*utxo.GetBalance("nobody"), "0");
  EXPECT_EQ(*utxo.GetBalance(alice_.addr), "100000");
  EXPECT_EQ(*utxo.GetFrozenBalance(alice_.addr), "0");

  auto contracts = NewContractReader(cc_->state, req_);
  auto desc = contracts->GetContractDesc("");
  // Compared by text because this error is made from a message alone, without a code to test for.
  EXPECT_EQ(desc.status().message(), "contract name can not be empty");
  EXPECT_TRUE(contracts->GetContractDesc("nosuchcontract").status().Is(kErrContractNotExist));
  auto acl = contracts->QueryAccountACL("XC1111111111111111@c1");
  ASSERT_TRUE(acl.ok()) << acl.status().ToString();
  // The call succeeded, so the missing ACL shows up as an empty optional.
  EXPECT_FALSE(acl->has_value());

  // Readers are not made without the parts they read or a request context.
  EXPECT_EQ(NewChainReader(StatusView{}, req_), nullptr);
  // The view is complete here, so the null result can only come from the missing request context.
  EXPECT_EQ(NewLedgerReader(LedgerViewOf(*cc_), nullptr), nullptr);
  EXPECT_EQ(NewContractReader(nullptr, nullptr), nullptr);
}

// Checks the selected coin against the trace line written for it, then checks the warning logged
// when the selection fails.
TEST_F(ReaderTest, SelectUtxoTracesEachChosenInput) {
  auto log = std::make_shared<logs::testing::RecordingLogger>();
  // Uses its own request context in place of the fixture's, because the reader takes its logger
  // from the context and the test has to read back what was logged.
  auto req = std::make_shared<qcontext::BaseCtx>(nullptr, log, timer::NewQTimer());
  UtxoReader utxo(cc_->state, req);
  auto coins = ChainDir::StoredCoins(chain_.state(), alice_.addr);
  ASSERT_EQ(coins.size(), 1u);
  // Needs 10, but alice's single coin is worth 100000 and can't be split, so one input and the
  // full total are expected.
  auto out = utxo.SelectUTXO(alice_.addr, bigint::BigInt(10), false, false);
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  ASSERT_EQ(out->utxolist_size(), 1);
  EXPECT_EQ(out->totalselected(), "100000");
  EXPECT_EQ(out->utxolist(0).toaddr(), alice_.addr);
  std::vector<logs::testing::RecordingLogger::Line> traced;
  // Keeps the lines with this message alone, so that anything else written to the same logger
  // doesn't affect the count.
  for (const auto& l : log->Records()) {
    if (l.msg == "Select utxo list") traced.push_back(l);
  }
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].level, logs::Lvl::kTrace);
  // The reply holds the raw id bytes and the log their hexadecimal form, so the expected value has
  // to be encoded first.
  EXPECT_EQ(traced[0].ValueOf("refTxid"), utils::HexEncode(out->utxolist(0).reftxid()));
  EXPECT_EQ(traced[0].ValueOf("refOffset"), std::to_string(out->utxolist(0).refoffset()));
  // The amount is logged as decimal text, though the reply keeps it as bytes.
  EXPECT_EQ(traced[0].ValueOf("amount"), "100000");

  // More than the account holds: the state's failure, logged.
  auto over = utxo.SelectUTXO(alice_.addr, bigint::BigInt(100001), false, false);
  // 100001 is one more than the 100000 alice owns, the smallest need that can't be met.
  EXPECT_FALSE(over.ok());
  bool warned = false;
  for (const auto& l : log->Records()) warned |= l.msg == "failed to select utxo";
  EXPECT_TRUE(warned);
}

class OneBalance final : public ledger::GovManager {
 public:
  Result<bool> DetermineGovTokenIfInitialized() override { return true; }
  Result<protos::GovernTokenBalance> GetGovTokenBalance(std::string_view account) override {
    if (account != "alice") return Status::Error("no sender found");
    protos::GovernTokenBalance b;
    b.set_total_balance("42");
    return b;
  }
};

// Follows one query through three setups: no manager, a manager that knows the account, and a
// manager that does not.
TEST_F(ReaderTest, GovernTokenBalanceComesFromTheAttachedManager) {
  auto contracts = NewContractReader(cc_->state, req_);
  chain_.state().SetGovernTokenMG(nullptr);
  EXPECT_FALSE(contracts->QueryAccountGovernTokenBalance("alice").ok());
  // The reader made above is used again: it holds a pointer to the state and asks it on each call,
  // so it sees the new manager.
  chain_.state().SetGovernTokenMG(std::make_shared<OneBalance>());
  auto b = contracts->QueryAccountGovernTokenBalance("alice");
  ASSERT_TRUE(b.ok()) << b.status().ToString();
  EXPECT_EQ(b->total_balance(), "42");
  auto none = contracts->QueryAccountGovernTokenBalance("bob");
  ASSERT_FALSE(none.ok());
  // Not an engine error: converted, with the manager's text kept.
  EXPECT_TRUE(none.status().Is(common::kErrUnknown));
  // Searches for the text instead of comparing the whole message, so the conversion may add words
  // around it.
  EXPECT_NE(none.status().message().find("no sender found"), std::string::npos)
      << none.status().message();
}

}  // namespace
}  // namespace qchain::qovaros::reader
