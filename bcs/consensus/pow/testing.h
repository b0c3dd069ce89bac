// A chain in memory for the pow kind's tests and benchmarks: blocks by id, a trunk by height,
// wallets with real keys, and headers the kind can mine and check.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bcs/consensus/pow/pow.h"
#include "bcs/ledger/qledger/ledger/blockid.h"
#include "bcs/ledger/qledger/state/context/block_agent.h"
#include "lib/crypto/client/registry.h"
#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"

namespace qchain::consensus::pow::testing {

// Methods that touch the containers take mu_ themselves, so callers hold no lock. Blocks are never
// removed, and an id enters trunk_ only after its block is in blocks_, which is why the lookups by
// trunk id can use at(). Snapshot and configuration calls fail, so code that needs them cannot be
// tested on this ledger.
class MemLedger : public LedgerRely {
 public:
  Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view) override {
    return Status::Error("none");
  }
  Result<std::string> GetConsensusConf() override { return Status::Error("none"); }
  std::shared_ptr<BlockInterface> GetTipBlock() override { return QueryTipBlockHeader(); }
  Result<std::shared_ptr<ledger::QMReader>> GetTipSnapshot() override {
    return Status::Error("none");
  }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    return Status::Error("none");
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeader(std::string_view id) override {
    utils::MutexLock l(&mu_);
    auto it = blocks_.find(std::string(id));
    if (it == blocks_.end()) return Status::Error("block not found");
    return Agent(it->second);
  }
  Result<std::shared_ptr<BlockInterface>> QueryBlockHeaderByHeight(int64_t h) override {
    utils::MutexLock l(&mu_);
    // The sign is checked before the cast: as size_t, -1 would become a huge index.
    if (h < 0 || h >= static_cast<int64_t>(trunk_.size())) {
      return Status::Error("block not exist in this chain");
    }
    return Agent(blocks_.at(trunk_[static_cast<size_t>(h)]));
  }
  std::shared_ptr<BlockInterface> QueryTipBlockHeader() override {
    utils::MutexLock l(&mu_);
    if (trunk_.empty()) return nullptr;
    return Agent(blocks_.at(trunk_.back()));
  }

  // Stores a block; on the trunk when it extends the tip, unless `branch`.
  void Add(const qldgpb::InternalBlock& b, bool branch = false) {
    utils::MutexLock l(&mu_);
    blocks_[b.blockid()] = b;
    if (branch) return;
    // The first block is taken whatever its height, so it must have height 0 for trunk_[h] to be
    // the block at height h. With heights 0 to 4 stored, only height 5 over the last id extends
    // the trunk; another block is kept without an error and found by id alone.
    if (trunk_.empty() ||
        (b.pre_hash() == trunk_.back() && b.height() == static_cast<int64_t>(trunk_.size()))) {
      trunk_.push_back(b.blockid());
    }
  }
  int64_t TipHeight() {
    utils::MutexLock l(&mu_);
    return static_cast<int64_t>(trunk_.size()) - 1;
  }
  std::string TipId() {
    utils::MutexLock l(&mu_);
    // Needs a block on the trunk: back() of an empty vector is undefined.
    return trunk_.back();
  }

 private:
  // Copies the block, so an agent already handed out does not change when Add replaces the entry.
  // The argument refers into blocks_, so callers hold mu_ until the copy is made.
  static std::shared_ptr<BlockInterface> Agent(const qldgpb::InternalBlock& b) {
    return state::NewBlockAgent(std::make_shared<qldgpb::InternalBlock>(b));
  }
  utils::Mutex mu_;
  std::map<std::string, qldgpb::InternalBlock> blocks_ GUARDED_BY(mu_);
  std::vector<std::string> trunk_ GUARDED_BY(mu_);
};

struct Wallet {
  crypto::base::PrivateKey key;
  std::string pub_json, addr;
};

inline std::shared_ptr<crypto::base::CryptoClient> Crypto() {
  return *crypto::client::CreateCryptoClient("default");
}

inline Wallet NewWallet(crypto::base::CryptoClient& c, const std::string& seed) {
  Wallet w;
  // The suffix brings even an empty seed to 32 bytes, while different seeds still give different
  // input.
  w.key = *c.GenerateKeyBySeed(seed + std::string(32, 's'));
  w.pub_json = *c.GetEcdsaPublicKeyJsonFormatStr(w.key);
  w.addr = *c.GetAddressFromPublicKey(w.key.pub);
  return w;
}

inline ConsensusCtx Ctx(std::shared_ptr<crypto::base::CryptoClient> c, const Wallet& self,
                        std::shared_ptr<LedgerRely> ledger,
                        std::shared_ptr<logs::Logger> log = nullptr) {
  ConsensusCtx ctx(
      qcontext::BaseCtx(nullptr, log ? log : std::make_shared<logs::LogFitter>(), nullptr));
  auto a = std::make_shared<qaddress::Address>();
  a->address = self.addr;
  a->private_key = self.key;
  a->public_key_str = self.pub_json;
  ctx.address = a;
  ctx.crypto = std::move(c);
  ctx.ledger = std::move(ledger);
  return ctx;
}

// Numbers are written as JSON strings: a `def` of 10 gives "defaultTarget":"10".
inline std::string PowConfig(uint32_t def, int32_t gap, int32_t period, uint32_t max) {
  return R"({"defaultTarget":")" + std::to_string(def) + R"(","adjustHeightGap":")" +
         std::to_string(gap) + R"(","expectedPeriod":")" + std::to_string(period) +
         R"(","maxTarget":")" + std::to_string(max) + R"("})";
}

// A header at `height` over `pre`, proposed by `w`, not yet mined.
inline std::shared_ptr<qldgpb::InternalBlock> Header(const Wallet& w, int64_t height,
                                                     const std::string& pre, int64_t ts,
                                                     uint32_t bits) {
  auto b = std::make_shared<qldgpb::InternalBlock>();
  b->set_version(1);
  b->set_height(height);
  b->set_pre_hash(pre);
  b->set_timestamp(ts);
  // The cast keeps the 32-bit pattern, so bits from 0x80000000 up are passed on as a negative
  // number.
  b->set_targetbits(static_cast<int32_t>(bits));
  b->set_proposer(w.addr);
  b->set_pubkey(w.pub_json);
  // The root depends on the low seven bits of the height: heights 1 and 2 differ, 1 and 129 share
  // one.
  b->set_merkle_root(std::string(32, static_cast<char>(height & 0x7f)));
  b->set_tx_count(1);
  return b;
}

// A stored block with an id of its own and no proof: for chains whose target bits and times a
// test chooses freely.
inline qldgpb::InternalBlock Stored(const Wallet& w, int64_t height, const std::string& pre,
                                    int64_t ts, uint32_t bits) {
  auto b = Header(w, height, pre, ts, bits);
  // The id is made last, from the filled header; a field changed afterwards does not renew it.
  b->set_blockid(*ledger::MakeBlockID(*b));
  return *b;
}

}  // namespace qchain::consensus::pow::testing
