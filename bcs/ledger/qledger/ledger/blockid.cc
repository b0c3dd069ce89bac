/*
 * Turns a block's header fields into a byte stream, hashes that stream into the block id, and
 * builds and checks the Merkle tree over the transaction ids. MakeBlockID encodes first and then
 * hashes through BlockIDOfStream, so a stream encoded once can also be hashed again on its own.
 * The two halves meet only in merkle_root: the stream copies the stored field and never builds the
 * tree, so the root must be set before the id is computed.
 */
#include "bcs/ledger/qledger/ledger/blockid.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"

namespace qchain::ledger {
namespace {

// Emits the lowest byte first and drops whatever lies above `width` bytes: 0x01020304 with width 4
// gives 04 03 02 01.
void PutLE(std::string* out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) {
    out->push_back(static_cast<char>(v & 0xff));
    v >>= 8;
  }
}

// Protobuf map iteration order is unspecified, so entries are sorted by key to give equal blocks
// equal bytes. Only the values enter the stream; the keys merely fix their order.
void EncodeFailedTxs(std::string* out, const qldgpb::InternalBlock& block) {
  std::vector<const google::protobuf::Map<std::string, std::string>::value_type*> entries;
  entries.reserve(block.failed_txs().size());
  for (const auto& kv : block.failed_txs()) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* kv : entries) out->append(kv->second);
}

void EncodeJustify(std::string* out, const qldgpb::InternalBlock& block) {
  if (!block.has_justify()) return;
  const auto& qc = block.justify();
  out->append(qc.proposalid());
  out->append(qc.proposalmsg());
  PutLE(out, static_cast<uint32_t>(static_cast<int32_t>(qc.type())), 4);
  PutLE(out, static_cast<uint64_t>(qc.viewnumber()), 8);
  // Without signature infos the justify part ends after the view number.
  if (!qc.has_signinfos()) return;
  for (const auto& si : qc.signinfos().qcsigninfos()) {
    out->append(si.address());
    out->append(si.publickey());
    out->append(si.sign());
  }
}

// SHA-256(SHA-256(left || right)) into a 32-byte slot. Not OpenSSL's one-shot SHA256(), which
// fetches the digest (under the provider store's lock) on every call: a tree of n leaves takes
// 2n of them.
void MerkleDoubleSha256(std::string_view left, std::string_view right, unsigned char* out) {
  unsigned char both[64];
  // Children are 32-byte slots.
  std::memcpy(both, left.data(), 32);
  std::memcpy(both + 32, right.data(), 32);
  txhash::DoubleSha256Into(std::string_view(reinterpret_cast<const char*>(both), sizeof both), out);
}

}  // namespace

int64_t GetLeafSize(int64_t n) {
  if (n <= 0) return 0;
  // Doubles until n fits: n = 5 goes 1, 2, 4, 8.
  int64_t l = 1;
  while (l < n) l <<= 1;
  return l;
}

Result<std::string> EncodeBlockIDStream(const qldgpb::InternalBlock& block) {
  std::string s;
  s.reserve(160 + block.proposer().size() + block.pubkey().size());
  // Field order and widths define the id, so changing either changes the id of every block.
  // Version and nonce must stay first for kBlockIDStreamNonceOffset to hold.
  PutLE(&s, static_cast<uint32_t>(block.version()), 4);
  PutLE(&s, static_cast<uint32_t>(block.nonce()), 4);
  PutLE(&s, static_cast<uint32_t>(block.tx_count()), 4);
  s.append(block.proposer());
  PutLE(&s, static_cast<uint64_t>(block.timestamp()), 8);
  s.append(block.pubkey());
  s.append(block.pre_hash());
  s.append(block.merkle_root());
  EncodeFailedTxs(&s, block);
  PutLE(&s, static_cast<uint64_t>(block.curterm()), 8);
  PutLE(&s, static_cast<uint64_t>(block.curblocknum()), 8);
  // Zero or negative target bits add no bytes at all, rather than four zero bytes.
  if (block.targetbits() > 0) PutLE(&s, static_cast<uint32_t>(block.targetbits()), 4);
  EncodeJustify(&s, block);
  return s;
}

void BlockIDOfStream(std::string_view stream, unsigned char* out) {
  txhash::DoubleSha256Into(stream, out);
}

Result<std::string> MakeBlockID(const qldgpb::InternalBlock& block) {
  QC_ASSIGN_OR_RETURN(std::string s, EncodeBlockIDStream(block));
  unsigned char id[kBlockIDSize];
  BlockIDOfStream(s, id);
  return std::string(reinterpret_cast<const char*>(id), sizeof id);
}

std::vector<std::string> MakeMerkleTree(
    const google::protobuf::RepeatedPtrField<qldgpb::Transaction>& txs) {
  const int64_t n = txs.size();
  if (n == 0) return {};
  const int64_t leaves = GetLeafSize(n);
  // Three transactions give 4 leaves and 7 entries: ids at 0 to 2, an empty one at 3, inner nodes
  // at 4 and 5, the root at 6. A single transaction gives one entry, its id slot being the root.
  std::vector<std::string> tree(static_cast<size_t>(2 * leaves - 1));
  for (int64_t i = 0; i < n; ++i) {
    // A leaf is a 32-byte slot: a shorter id is padded with zeros, a longer one cut.
    std::string leaf(32, '\0');
    const std::string& id = txs[static_cast<int>(i)].txid();
    std::memcpy(leaf.data(), id.data(), std::min<size_t>(32, id.size()));
    tree[i] = std::move(leaf);
  }
  unsigned char node[SHA256_DIGEST_LENGTH];
  int64_t p = leaves;
  // k counts sibling pairs while p is the parent's slot; children always sit below p, so they are
  // final when read.
  for (int64_t k = 0; k < leaves - 1; ++k, ++p) {
    const std::string& l = tree[2 * k];
    const std::string& r = tree[2 * k + 1];
    // Leaves fill from the left, so an empty left child implies an empty right one; the parent
    // stays empty too.
    if (l.empty()) continue;  // both children empty
    // A node lacking a right sibling is paired with itself: with three transactions, entry 5
    // hashes entry 2 twice.
    MerkleDoubleSha256(l, r.empty() ? l : r, node);
    tree[p].assign(reinterpret_cast<const char*>(node), sizeof node);
  }
  return tree;
}

Status VerifyMerkle(const qldgpb::InternalBlock& block) {
  return VerifyMerkleRoot(block, MakeMerkleTree(block.transactions()));
}

Status VerifyMerkleRoot(const qldgpb::InternalBlock& block, const std::vector<std::string>& tree) {
  // A block without transactions yields an empty tree and fails here, whatever its merkle_root
  // holds; this also keeps back() valid below.
  if (tree.empty()) {
    return Status::Error("can not make merkle tree , block id:" + def::Hex(block.blockid()));
  }
  if (tree.back() != block.merkle_root()) {
    return Status::Error("merkle root is wrong, block id:" + def::Hex(block.blockid()) +
                         ",block merkle root:" + def::Hex(block.merkle_root()) +
                         ", make merkle root:" + def::Hex(tree.back()));
  }
  return Status::OK();
}

}  // namespace qchain::ledger
