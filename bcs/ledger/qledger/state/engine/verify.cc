// Verification of transactions: the entry checks, marked transactions and block groups.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "kernel/permission/acl/utils/sign.h"
#include "lib/crypto/client/registry.h"
#include "lib/metrics/metrics.h"
#include "lib/utils/hex.h"
#include "lib/workpool/workpool.h"

namespace qchain::state {
namespace {

// Every output amount is minimal: empty for zero, otherwise without a leading zero byte.
bool OutputsMinimal(const qldgpb::Transaction& tx) {
  for (const auto& out : tx.tx_outputs()) {
    // The bytes 00 05 and 05 name the same amount; refusing the first leaves one encoding for each
    // value.
    if (!out.amount().empty() && out.amount()[0] == '\0') return false;
  }
  return true;
}

// The digest made already for position `i`, or null where none was.
const std::string* DigestAt(const std::vector<std::string>* digests, size_t i) {
  return digests != nullptr && i < digests->size() && !(*digests)[i].empty() ? &(*digests)[i]
                                                                             : nullptr;
}

}  // namespace

// Wraps the inner check with a counter and a timing, recorded for failures as well as passes. A
// result counts as OK only when both the bool and the status say so.
std::pair<bool, Status> State::ImmediateVerifyTx(const qldgpb::Transaction& tx, bool is_root_tx,
                                                 const txhash::IdAndDigest* made) {
  const auto start = std::chrono::steady_clock::now();
  auto res = ImmediateVerifyTxInner(tx, is_root_tx, made);
  const char* code = res.first && res.second.ok() ? "OK" : "InvalidTx";
  StepCounter("ImmediateVerifyTx", code).Increment();
  ObserveStep("ImmediateVerifyTx", start);
  return res;
}

// Runs the checks that need neither signatures nor contract state, the cheap ones before the
// hashing. `whole` is set only once version, amounts and size have passed; when it comes back true
// the caller accepts the transaction without going further, and `digest` has not been filled.
Status State::VerifyTxEnvelope(const qldgpb::Transaction& tx, bool is_root_tx, bool refuse_autogen,
                               bool* whole, std::string* digest, const txhash::IdAndDigest* made) {
  // The cast turns a negative version into a huge one, so -1 becomes 4294967295 and is refused by
  // the same comparison as 4. Version 0 passes only for the root transaction.
  if ((tx.version() == 0 && !is_root_tx) || static_cast<uint32_t>(tx.version()) > 3) {
    return kErrVersionInvalid;
  }
  if (refuse_autogen && tx.autogen()) return kErrInvalidAutogenTx;
  if (!OutputsMinimal(tx)) return kErrAmountNotMinimal;
  const int64_t size = static_cast<int64_t>(tx.ByteSizeLong());
  if (size > meta_->MaxTxSizePerBlock()) {
    log_->Warn("tx size is too large", "size", size);
    return kErrTxTooLarge;
  }
  // Version 0 (the root transaction) carries nothing more to check.
  *whole = tx.version() == 0;
  if (*whole) return Status::OK();
  // With `digest` wanted, the id and the digest come from one encoding of their streams (the
  // digest's is a part of the id's, so it cannot fail where the id did not).
  Result<std::string> txid = std::string();
  // Nothing is hashed on this path: `made` is taken as given, so the caller must have derived its
  // digest from this very transaction.
  if (made != nullptr) {
    txid = made->id;
    if (digest != nullptr) *digest = made->digest;
  } else if (digest != nullptr) {
    auto both = txhash::MakeTransactionIDAndDigest(tx);
    if (both.ok()) {
      txid = std::move(both->id);
      *digest = std::move(both->digest);
    } else {
      txid = both.status();
    }
  } else {
    txid = txhash::MakeTransactionID(tx);
  }
  if (!txid.ok()) {
    log_->Warn("ImmediateVerifyTx: call MakeTransactionID failed", "error",
               txid.status().ToString());
    return txid.status();
  }
  if (*txid != tx.txid()) {
    log_->Warn("ImmediateVerifyTx: txid not match", "tx.Txid", def::Hex(tx.txid()), "txid",
               def::Hex(*txid));
    return kErrTxidVerify;
  }
  return Status::OK();
}

// The order matters: the envelope yields the digest, the signature check consumes it, and its
// result is handed on to the write permission check. The read and write sets come last, after
// every check on who signed and what may be written.
std::pair<bool, Status> State::ImmediateVerifyTxInner(const qldgpb::Transaction& tx,
                                                      bool is_root_tx,
                                                      const txhash::IdAndDigest* made) {
  auto fail = [](Status s) { return std::pair<bool, Status>{false, std::move(s)}; };
  bool whole = false;
  std::string digest;
  if (Status st = VerifyTxEnvelope(tx, is_root_tx, true, &whole, &digest, made); !st.ok()) {
    return fail(st);
  }
  // The root transaction stops here, before the signature check, since its digest is still empty.
  if (whole) return {true, Status::OK()};

  auto verified = perm_->CheckSignersAndPermissions(tx, digest);
  if (!verified.ok()) return fail(verified.status());
  Status st = VerifyContractTxAmount(tx);
  if (!st.ok()) {
    log_->Warn("ImmediateVerifyTx: verifyContractTxAmount failed", "error", st.ToString());
    return fail(kErrContractTxAmout);
  }
  st = perm_->CheckWritePermission(tx, &*verified);
  if (!st.ok()) return fail(st);
  st = VerifyTxRWSets(tx);
  if (!st.ok()) {
    log_->Warn("ImmediateVerifyTx: verifyTxRWSets failed", "error", st.ToString());
    // The failure is told apart by the start of its message: one that begins with the gas error's
    // text is returned as kErrGasNotEnough, and any other becomes kErrRWSetInvalid. Rewording that
    // message in VerifyTxRWSets would change the error callers receive.
    const std::string_view gas = kErrGasNotEnough.text;
    return fail(st.message().compare(0, gas.size(), gas) == 0 ? kErrGasNotEnough
                                                              : kErrRWSetInvalid);
  }
  return {true, Status::OK()};
}

// Runs the timer tasks for this height again and compares the outcome with what the block's
// transaction claims. No signatures are checked, so the envelope is asked for no digest, and it is
// told to let autogen transactions through.
std::pair<bool, Status> State::ImmediateVerifyAutoTx(int64_t block_height,
                                                     const qldgpb::Transaction& tx,
                                                     bool is_root_tx) {
  auto fail = [](Status s) { return std::pair<bool, Status>{false, std::move(s)}; };
  auto g = GetTimerTx(block_height);
  if (!g.ok()) {
    log_->Warn("get timer tasks failed", "err", g.status().ToString());
    return fail(g.status());
  }
  const TxPtr generated = *g;
  if (!generated) {
    log_->Warn("get timer tasks failed", "err", "no timer tx");
    // GetTimerTx gives a null transaction without an error when the state is not fully
    // initialised. The status here is therefore OK although the check failed, and callers must
    // test the bool.
    return {false, Status::OK()};
  }
  bool whole = false;
  if (Status st = VerifyTxEnvelope(tx, is_root_tx, false, &whole); !st.ok()) return fail(st);
  if (whole) return {true, Status::OK()};
  // The generated transaction has its own nonce and timestamp, so it is handed over for its read
  // and write sets and not matched by id.
  Status st = VerifyAutoTxRWSets(tx, *generated);
  if (!st.ok()) {
    log_->Warn("ImmediateVerifyTx: verifyTxRWSets failed", "error", st.ToString());
    const std::string_view gas = kErrGasNotEnough.text;
    return fail(st.message().compare(0, gas.size(), gas) == 0 ? kErrGasNotEnough
                                                              : kErrRWSetInvalid);
  }
  return {true, Status::OK()};
}

// A transaction that carries a mark itself is judged by its signature alone. Any other is judged
// by the transactions its inputs refer to.
MarkedJudgement State::VerifyMarked(const qldgpb::Transaction& tx) {
  if (tx.has_modify_block() && tx.modify_block().marked()) {
    Status st = VerifyMarkedTx(tx);
    if (!st.ok()) return {false, true, st};
    return {true, true, Status::OK()};
  }
  return VerifyRelyOnMarkedTxs(tx);
}

// Checks that the record in modify_block was signed by the holder of the configured address.
// Failures to parse the key, to decode the signature and to compute the digest each return their
// own error.
Status State::VerifyMarkedTx(const qldgpb::Transaction& tx) {
  const std::string& pk = tx.modify_block().public_key();
  auto client = crypto::client::CreateCryptoClientFromJSONPublicKey(pk);
  if (!client.ok()) return client.status();
  auto key = (*client)->GetEcdsaPublicKeyFromJsonStr(pk);
  if (!key.ok()) return key.status();
  // The public key comes from the transaction itself, so a valid signature proves nothing until
  // the key is tied to ModifyBlockAddr. Without this step any key pair could sign a mark.
  if (!(*client)->VerifyAddressUsingPublicKey(utxo_->ModifyBlockAddr(), *key).ok) {
    return kErrAddressKeyNotMatch;
  }
  auto sign = utils::HexDecode(tx.modify_block().sign());
  if (!sign.ok()) return kErrBadSignHex;
  // The digest stream never covers modify_block, so it is the digest of the transaction with
  // an empty record, computed without touching the shared transaction.
  auto digest = txhash::MakeTxDigestHash(tx);
  if (!digest.ok()) {
    log_->Warn("verifyMarkedTx call MakeTxDigestHash failed", "error", digest.status().ToString());
    return digest.status();
  }
  auto valid = (*client)->VerifyECDSA(*key, *sign, *digest);
  if (valid.ok() && *valid) return Status::OK();
  log_->Warn("verifyMarkedTx validateUpdateBlockChainData verifySignatures failed");
  // A signature that was checked and found wrong gets a fresh error, while a check that could not
  // be carried out keeps its own status.
  return valid.ok() ? Status::Error("verify marked tx signature failed") : valid.status();
}

bool State::PassesMarkedCheck(const qldgpb::Transaction& tx) { return VerifyMarkedTx(tx).ok(); }

// Walks the plain inputs and then the extended ones, stopping at the first reference that is
// refused or cannot be judged. References that pass leave no trace, so the final answer reports no
// reliance.
MarkedJudgement State::VerifyRelyOnMarkedTxs(const qldgpb::Transaction& tx) {
  auto check = [&](const std::string& ref) -> std::optional<MarkedJudgement> {
    if (ref.empty()) return std::nullopt;
    MarkedJudgement j = CheckRelyOnMarkedTxid(ref, tx.blockid());
    if (!j.ok || !j.err.ok()) return j;
    return std::nullopt;
  };
  for (const auto& in : tx.tx_inputs()) {
    if (auto j = check(in.ref_txid())) return *j;
  }
  for (const auto& in : tx.tx_inputs_ext()) {
    if (auto j = check(in.ref_txid())) return *j;
  }
  return {true, false, Status::OK()};
}

// A reference the ledger cannot find or read, one without a mark, and one whose mark fails its
// signature check all count as no reliance. For a properly marked reference the verdict depends on
// the height of the block holding the transaction that refers to it.
MarkedJudgement State::CheckRelyOnMarkedTxid(std::string_view reftxid, std::string_view blockid) {
  auto ref = sctx_.ledger->QueryTransaction(reftxid);
  if (!ref.ok() || !*ref) return {true, false, Status::OK()};
  const qldgpb::Transaction& rt = **ref;
  if (!rt.has_modify_block() || !rt.modify_block().marked()) return {true, false, Status::OK()};
  // A mark counts only when the modifying authority signed it.
  if (!VerifyMarkedTx(rt).ok()) return {true, false, Status::OK()};
  // Without a block id there is no height to compare, so the reliance is refused.
  if (blockid.empty()) return {false, true, Status::OK()};
  auto blk = sctx_.ledger->QueryBlock(blockid);
  if (!blk.ok()) return {false, true, blk.status()};
  // With effective height 100, a reference from block 100 is still allowed and one from block 101
  // is refused.
  if ((*blk)->height() > rt.modify_block().effective_height()) {
    return {false, true, Status::OK()};
  }
  return {true, true, Status::OK()};
}

// VerifyDAGTxs passes over coinbases, so VerifyBlockTxs relies on this check for them and makes it
// before any group starts. A block without a predecessor is exempt.
Status State::VerifySpecialTxs(const qldgpb::InternalBlock& block) {
  if (block.pre_hash().empty()) return Status::OK();
  int coinbases = 0;
  for (const auto& tx : block.transactions()) {
    if (!tx.coinbase() && !tx.autogen()) continue;
    // Neither kind may have plain inputs or contract requests. A coinbase may have plain outputs
    // but no extended inputs or outputs; an autogen transaction is the reverse, with extended sets
    // but no plain outputs.
    const bool spends =
        tx.tx_inputs_size() > 0 || tx.contract_requests_size() > 0 ||
        (tx.coinbase() && (tx.tx_inputs_ext_size() > 0 || tx.tx_outputs_ext_size() > 0)) ||
        (tx.autogen() && tx.tx_outputs_size() > 0);
    if (spends) {
      log_->Warn("block carries a coinbase or autogen transaction that spends or writes", "txid",
                 def::Hex(tx.txid()));
      return kErrSpecialTxSpends;
    }
    if (!tx.coinbase()) continue;
    if (!OutputsMinimal(tx)) return kErrAmountNotMinimal;
    if (++coinbases > 1) return kErrCoinbaseCount;
    std::shared_ptr<const ledger::GenesisBlock> genesis = sctx_.ledger->GetGenesisBlock();
    if (genesis == nullptr) return kErrCoinbaseAward;
    bigint::BigInt sum;
    for (const auto& out : tx.tx_outputs()) sum += bigint::BigInt::FromBytes(out.amount());
    // The outputs together must equal the award for this height exactly: an award of 100 may be
    // split as 60 and 40, but a total of 99 fails just as 101 does.
    if (sum != genesis->CalcAward(block.height())) {
      log_->Warn("block carries a coinbase that is not the award", "txid", def::Hex(tx.txid()),
                 "height", block.height());
      return kErrCoinbaseAward;
    }
  }
  return Status::OK();
}

// Checks signatures ahead of the real verification and reports nothing back. The calling thread
// waits until every chunk is done, so the references the tasks capture remain valid.
void State::PreverifyBlockSignatures(const qldgpb::InternalBlock& block,
                                     const std::vector<std::string>* digests) {
  const size_t n = static_cast<size_t>(block.transactions_size());
  constexpr size_t kChunk = 16;
  // Work ahead of need: the shared workers take the plays' and confirmations' tasks first.
  workpool::ParallelJob job((n + kChunk - 1) / kChunk,
                            [&](size_t c) {
                              // For 33 transactions there are (33 + 15) / 16 = 3 chunks, and the
                              // minimum with n cuts the last one down to position 32 alone.
                              for (size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
                                PreverifyTxSignatures(block.transactions(static_cast<int>(i)),
                                                      DigestAt(digests, i));
                              }
                            },
                            SIZE_MAX, workpool::ParallelJob::Lane::kBehind);
  job.Wait();
}

void State::PreverifyTxSignatures(const qldgpb::Transaction& tx, const std::string* digest) {
  // Those whose signatures ImmediateVerifyTx does not verify.
  if (tx.coinbase() || tx.autogen() || tx.version() == 0) return;
  if (digest != nullptr) {
    PermissionVerifier::PreverifySignatures(tx, *digest);
    return;
  }
  // A digest that cannot be computed is skipped silently; ImmediateVerifyTx makes it again and
  // returns the error there.
  auto made = txhash::MakeTxDigestHash(tx);
  if (made.ok()) PermissionVerifier::PreverifySignatures(tx, *made);
}

// Works from the back of the block, so that it can run ahead of a caller going from the front. It
// returns without waiting: `block`, `stop` and `digests` must outlive the job, and callers must
// expect null.
std::unique_ptr<workpool::ParallelJob> State::PreverifyFromEnd(
    const qldgpb::InternalBlock& block, const std::atomic<bool>& stop,
    const std::vector<std::string>* digests) {
  // With every signature verified again, a pass found ahead would be verified twice.
  if (!acl::ReusesPassedSignatures()) return nullptr;
  const size_t n = static_cast<size_t>(block.transactions_size());
  constexpr size_t kChunk = 4;
  return std::make_unique<workpool::ParallelJob>(
      (n + kChunk - 1) / kChunk, [&block, &stop, digests, n](size_t c) {
        // Chunk c holds positions [n - (c + 1) * kChunk, n - c * kChunk), the last first.
        for (size_t k = c * kChunk; k < std::min(n, (c + 1) * kChunk); ++k) {
          // Tested before each transaction, so one already begun is finished after a stop. The
          // flag passes no other data between threads, which is why relaxed order is enough.
          if (stop.load(std::memory_order_relaxed)) return;
          // With ten transactions, chunk 0 takes positions 9, 8, 7 and 6, and chunk 2 takes the
          // remaining 1 and 0.
          const size_t i = n - 1 - k;
          PreverifyTxSignatures(block.transactions(static_cast<int>(i)), DigestAt(digests, i));
        }
      });
}

// Verifies the block's groups in parallel. `made` saves splitting the block again and must hold
// pointers to transactions that live through the call; `digests` is matched to the transactions by
// position, and empty or missing entries are hashed later as usual.
Status State::VerifyBlockTxs(const qldgpb::InternalBlock& block, bool is_root_tx,
                             const std::unordered_map<std::string, bool>& unconfirm_to_confirm,
                             const std::function<void()>& meanwhile,
                             const std::vector<std::vector<const qldgpb::Transaction*>>* made,
                             const std::vector<std::string>* digests) {
  QC_RETURN_IF_ERROR(VerifySpecialTxs(block));
  std::vector<std::vector<const qldgpb::Transaction*>> split;
  if (made == nullptr) split = tx::SplitToDags(block);
  const auto& groups = made != nullptr ? *made : split;
  MadeDigests by_tx;
  if (digests != nullptr) {
    const size_t n = std::min(digests->size(), static_cast<size_t>(block.transactions_size()));
    by_tx.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (!(*digests)[i].empty()) {
        // The key is the transaction's address inside `block`, so a group that points at a copy
        // finds no digest and has it computed.
        by_tx.emplace(&block.transactions(static_cast<int>(i)), &(*digests)[i]);
      }
    }
  }
  const MadeDigests* known = by_tx.empty() ? nullptr : &by_tx;
  // Every group runs to its end on the shared workers; the first failure in block order is
  // the block's.
  std::vector<Status> results(groups.size());
  {
    // Each task writes only its own element of `results`, so no lock is needed, and the vector is
    // read only after Wait.
    workpool::ParallelJob job(groups.size(), [&](size_t i) {
      results[i] = VerifyDAGTxs(block.height(), groups[i], is_root_tx, unconfirm_to_confirm, known);
    });
    // Runs on the calling thread, before it waits for the groups. Its work goes ahead whether or
    // not a group fails.
    if (meanwhile) meanwhile();
    job.Wait();
  }
  for (Status& st : results) {
    if (!st.ok()) return std::move(st);
  }
  return Status::OK();
}

// Checks one group in order and stops at its first failure. Several groups run this at once, so
// the shared arguments are only read.
Status State::VerifyDAGTxs(int64_t block_height, const std::vector<const qldgpb::Transaction*>& txs,
                           bool is_root_tx,
                           const std::unordered_map<std::string, bool>& unconfirm_to_confirm,
                           const MadeDigests* digests) {
  for (const qldgpb::Transaction* tx : txs) {
    if (tx == nullptr) return kErrTxNil;
    auto it = unconfirm_to_confirm.find(tx->txid());
    // Only an entry whose value is true skips verification; a transaction listed with false is
    // checked like one that is not listed.
    if (it != unconfirm_to_confirm.end() && it->second) continue;
    if (tx->autogen() && (tx->tx_inputs_ext_size() > 0 || tx->tx_outputs_ext_size() > 0)) {
      auto [ok, err] = ImmediateVerifyAutoTx(block_height, *tx, is_root_tx);
      if (!ok) {
        log_->Warn("dotx failed to ImmediateVerifyAutoTx", "txid", def::Hex(tx->txid()), "err",
                   err.ToString());
        return kErrDagAutoVerify;
      }
    }
    if (!tx->autogen() && !tx->coinbase()) {
      std::optional<txhash::IdAndDigest> made;
      if (digests != nullptr) {
        if (auto d = digests->find(tx); d != digests->end()) {
          // The id is the one the transaction states, so the envelope's comparison holds by
          // construction and only the digest brings something new.
          made = txhash::IdAndDigest{tx->txid(), *d->second};
        }
      }
      auto [ok, err] = ImmediateVerifyTx(*tx, is_root_tx, made ? &*made : nullptr);
      if (!ok) {
        log_->Warn("dotx failed to ImmediateVerifyTx", "txid", def::Hex(tx->txid()), "err",
                   err.ToString());
        // A failed verification is not yet final. A transaction whose own mark has a valid
        // signature is accepted all the same, and one that is not tied to a mark keeps the plain
        // failure.
        MarkedJudgement j = VerifyMarked(*tx);
        if (!j.relies) return kErrDagVerify;
        if (!j.ok || !j.err.ok()) {
          log_->Warn("tx verification failed because it is blocked tx", "err", j.err.ToString());
          // A refusal may carry an OK status, as when the effective height has passed; returning
          // it unchanged would report the group as verified.
          return j.err.ok() ? Status(kErrDagVerify) : j.err;
        }
        log_->Trace("blocked tx verification succeed");
      }
    }
  }
  return Status::OK();
}

}  // namespace qchain::state
