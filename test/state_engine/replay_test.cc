// Contract replay during verification through the chain's real contract manager: a kernel
// method pre-executed over the state's versioned model, its read and write sets declared in a
// signed transaction, then verified, posted, and refused once its read set is stale; and the
// timer transaction built through the same manager.
#include <gtest/gtest.h>

#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "bcs/ledger/qledger/state/qmodel/rwset.h"
#include "kernel/contract/manager/manager.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/runner/runner.h"
#include "kernel/ledger/testing.h"

namespace qchain::state {

namespace {

using testing::StateHarness;
using testing::Wallet;

// Each test gets a fresh state and a manager wired to each other: the manager reads the state's
// model, and the state replays contracts through the manager. PreExecuted and the state's
// verification therefore run the same registered methods.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.status().ok()) << h_.status().ToString();
    core_.owner_check = Status::Error("verify contract owner permission failed");
    cfg_ = contract::testing::KernelOnlyConfig();
    auto m = contract::testing::NewManager(h_.dir(), "qovar", &core_, h_.state().CreateQMReader(),
                                           &cfg_);
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    mgr_ = std::move(m).value();
    // Counts calls in one key.
    mgr_->GetKernRegistry().RegisterKernMethod(
        "$demo", "inc", [](contract::KContext& k) -> Result<contract::Response> {
          // A failed Get leaves n at 0, so the first call writes "1"; once that is posted, the
          // next reads "1" and writes "2". The Get also matters for what it records: it puts the
          // key's version in the read set, which is what lets a transaction go stale.
          int64_t n = 0;
          if (auto v = k.Get("counter", "k"); v.ok()) n = std::stoll(*v);
          QC_RETURN_IF_ERROR(k.Put("counter", "k", std::to_string(n + 1)));
          return contract::Response{200, "ok", ""};
        });
    h_.state().SetAclMG(&acl_);
    // The runner gets a bare pointer while the fixture keeps ownership, so mgr_ must stay in place
    // for as long as the state replays calls. Methods registered later, such as the timer one, are
    // reached through the same pointer.
    h_.state().SetContractMG(std::make_shared<contract::ManagerRunner>(mgr_.get()));
    alice_ = h_.NewWallet("alice");
  }

  // A call of $demo.inc pre-executed over the current state, signed by alice.
  std::shared_ptr<qldgpb::Transaction> PreExecuted(const std::string& nonce) {
    // The writes stay in this sandbox and reach the state only when the returned transaction is
    // posted. Two calls with no DoTx between them thus read the same version and declare the same
    // value.
    auto sb = mgr_->NewStateSandbox({h_.state().CreateQMReader(), nullptr});
    EXPECT_TRUE(sb.ok());
    contract::ContextConfig c;
    c.state = sb->get();
    c.module = "qkernel";
    c.contract_name = "$demo";
    c.resource_limits = contract::kMaxLimits;
    auto ctx = mgr_->NewContext(c);
    EXPECT_TRUE(ctx.ok()) << ctx.status().ToString();
    EXPECT_TRUE((*ctx)->Invoke("inc", {}).ok());
    EXPECT_TRUE((*ctx)->Release().ok());
    EXPECT_TRUE((*sb)->Flush().ok());
    // Taken only after Release and Flush, so the sets are those of a finished call.
    contract::RWSet rw = (*sb)->GetRWSet();
    auto tx = h_.Transfer(alice_, {}, {}, nonce);
    auto* r = tx->add_contract_requests();
    r->set_module_name("qkernel");
    r->set_contract_name("$demo");
    r->set_method_name("inc");
    for (auto& in : GetTxInputs(rw.rset)) *tx->add_tx_inputs_ext() = in;
    for (auto& out : GetTxOutputs(rw.wset)) *tx->add_tx_outputs_ext() = out;
    // Signed last, once the request and both sets are in place; a transaction changed after this
    // has to be signed again, as the forged copy below is.
    h_.Sign(alice_, tx.get());
    return tx;
  }

  StateHarness h_;
  contract::testing::OpenCore core_;  // owner checks fail
  testing::OpenAcl acl_;
  contract::ContractConfig cfg_;
  // Declared after core_ and cfg_, whose addresses it was given, so it is destroyed before them.
  std::unique_ptr<contract::Manager> mgr_;
  Wallet alice_;
};

TEST_F(ReplayTest, DeclaredSetsReplayPostAndGoStale) {
  auto first = PreExecuted("first");
  auto stale = PreExecuted("stale");  // reads the same version as first
  auto [ok, err] = h_.state().VerifyTx(*first);
  ASSERT_TRUE(ok) << err.ToString();

  // A declared write the replay does not produce.
  auto forged = std::make_shared<qldgpb::Transaction>(*first);
  for (auto& w : *forged->mutable_tx_outputs_ext()) {
    // Only the counter's declared write changes, from "1" to "100"; the read set stays valid, so
    // the refusal can come only from comparing writes.
    if (w.bucket() == "counter") w.set_value("100");
  }
  h_.Sign(alice_, forged.get());
  // The full verification reports one general message for a set mismatch; calling VerifyTxRWSets
  // directly shows which check failed.
  EXPECT_EQ(h_.state().ImmediateVerifyTx(*forged, false).second.message(),
            "RWSet of transaction invalid");
  EXPECT_EQ(h_.state().VerifyTxRWSets(*forged).message(), "write set not equal");

  ASSERT_TRUE(h_.state().DoTx(first).ok());
  auto v = h_.state().CreateQMReader()->Get("counter", "k");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(ledger::GetValue(v->pure_data.get()), "1");
  // A posted transaction is visible to readers before any block holds it, and its id becomes the
  // key's version.
  EXPECT_EQ(v->ref_txid, first->txid());

  // The other transaction read the version first replaced.
  EXPECT_EQ(h_.state().ImmediateVerifyTx(*stale, false).second.message(),
            "RWSet of transaction invalid");
  EXPECT_NE(h_.state().VerifyTxRWSets(*stale).message().find("inputs version is not valid"),
            std::string::npos);
  // Pre-executed after first was posted, so it reads first's version and declares "2", where stale
  // still declares "1" over the older one.
  auto next = PreExecuted("next");
  ASSERT_TRUE(h_.state().VerifyTx(*next).first);
  ASSERT_TRUE(h_.state().DoTx(next).ok());
  EXPECT_EQ(ledger::GetValue(h_.state().CreateQMReader()->Get("counter", "k")->pure_data.get()),
            "2");
}

// The timer transaction generated through the real manager: a "$timer_task"."Do" that copies
// the counter into a key of its height; a block's copy passes until the counter moves on.
TEST_F(ReplayTest, TimerTxRebuiltAndComparedThroughTheManager) {
  mgr_->GetKernRegistry().RegisterKernMethod(
      "$timer_task", "Do", [](contract::KContext& k) -> Result<contract::Response> {
        auto h = k.GetArgs().find("block_height");
        if (h == k.GetArgs().end()) return Status::Error("no height");
        // Pins down how the state makes the timer call: no initiator and the maximum cpu limit.
        // Otherwise nothing is written, and the check for exactly one output below fails.
        if (!k.Initiator().empty() || k.ResourceLimit().cpu != contract::kMaxLimits.cpu) {
          return contract::Response{500, "unexpected call", ""};
        }
        auto v = k.Get("counter", "k");
        QC_RETURN_IF_ERROR(k.Put("timer", "ran_" + h->second, v.ok() ? *v : "none"));
        return contract::Response{200, "success", ""};
      });
  h_.state().SetGovernTokenMG(std::make_shared<ledger::testing::NoGovManager>());
  h_.state().SetProposalMG(std::make_shared<ledger::testing::NoProposeManager>());
  h_.state().SetTimerTaskMG(std::make_shared<ledger::testing::NoTimerManager>());

  auto first = PreExecuted("first");
  ASSERT_TRUE(h_.state().VerifyTx(*first).first);
  ASSERT_TRUE(h_.state().DoTx(first).ok());

  auto gen = h_.state().GetTimerTx(5);
  ASSERT_TRUE(gen.ok()) << gen.status().ToString();
  ASSERT_NE(*gen, nullptr);
  const qldgpb::Transaction& tx = **gen;
  bool read_counter = false;
  for (const auto& in : tx.tx_inputs_ext()) {
    if (in.bucket() == "counter" && in.key() == "k") {
      read_counter = true;
      EXPECT_EQ(in.ref_txid(), first->txid());
    }
  }
  EXPECT_TRUE(read_counter);
  ASSERT_EQ(tx.tx_outputs_ext_size(), 1) << "an unflushed sandbox: no transient entries";
  EXPECT_EQ(tx.tx_outputs_ext(0).bucket(), "timer");
  EXPECT_EQ(tx.tx_outputs_ext(0).key(), "ran_5");
  EXPECT_EQ(tx.tx_outputs_ext(0).value(), "1");

  // A new nonce gives the copy another id than the generated transaction, so its passing shows
  // that the two need not be identical.
  qldgpb::Transaction in_block = tx;
  in_block.set_nonce("block-copy");
  in_block.set_txid(*txhash::MakeTransactionID(in_block));
  auto [ok, err] = h_.state().ImmediateVerifyAutoTx(5, in_block, false);
  EXPECT_TRUE(ok) << err.ToString();
  // Rebuilt for height 6, the call writes "ran_6", while the copy declares "ran_5".
  EXPECT_FALSE(h_.state().ImmediateVerifyAutoTx(6, in_block, false).first) << "another height";

  auto next = PreExecuted("next");
  ASSERT_TRUE(h_.state().VerifyTx(*next).first);
  ASSERT_TRUE(h_.state().DoTx(next).ok());
  // The height still matches, but the counter now has next's version and the value "2"; the copy
  // declares first's version and "1".
  std::tie(ok, err) = h_.state().ImmediateVerifyAutoTx(5, in_block, false);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.message(), "RWSet of transaction invalid");
}

}  // namespace
}  // namespace qchain::state
