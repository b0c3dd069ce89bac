// Block id and Merkle tree.
//
// The block id is the double SHA-256 of a fixed concatenation of header fields in
// little-endian binary without length prefixes; it does not cover blockid, sign, height,
// transactions, merkle_tree, in_trunk or next_hash. The Merkle tree holds 2L - 1 entries for
// n transactions (L the smallest power of two not below n): the leaves (transaction ids),
// L - n empty entries, then the inner levels bottom up; the last entry is the root.
// Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/utils/status.h"

namespace qchain::ledger {

// The id's byte stream (exposed for tools and checks).
Result<std::string> EncodeBlockIDStream(const qldgpb::InternalBlock& block);

// The nonce's four little-endian bytes sit here in the stream, after the version's four: a
// nonce search rewrites only them.
inline constexpr size_t kBlockIDStreamNonceOffset = 4;
inline constexpr size_t kBlockIDSize = 32;

// The id of a byte stream, kBlockIDSize bytes into `out`: what MakeBlockID gives.
void BlockIDOfStream(std::string_view stream, unsigned char* out);

// 32-byte block id.
Result<std::string> MakeBlockID(const qldgpb::InternalBlock& block);

// The tree over the transactions' ids; empty for no transactions.
std::vector<std::string> MakeMerkleTree(
    const google::protobuf::RepeatedPtrField<qldgpb::Transaction>& txs);

// Recomputes the root from the block's transactions and compares it with merkle_root.
Status VerifyMerkle(const qldgpb::InternalBlock& block);
// The same check on `tree`, made by MakeMerkleTree from the block's transactions already.
Status VerifyMerkleRoot(const qldgpb::InternalBlock& block, const std::vector<std::string>& tree);

// n when n is a power of two (or 0), else the next power of two.
int64_t GetLeafSize(int64_t n);

}  // namespace qchain::ledger
