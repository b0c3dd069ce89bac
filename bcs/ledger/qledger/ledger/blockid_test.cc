/*
 * These tests pin the exact bytes behind block identity: the layout and hashes of the Merkle tree,
 * the messages from checking its root, and the stream that is hashed into a block id. Small
 * helpers build transactions and a base block from repeated characters, so expected bytes can be
 * written out by hand. The tree tests recompute parent nodes from their children, while the id
 * tests edit a fresh base block and compare the resulting stream or hash. A changed width, field
 * order or padding rule shows up here as a mismatch.
 */
#include "bcs/ledger/qledger/ledger/blockid.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"

namespace qchain::ledger {
namespace {

using def::Hex;

std::string Id(char c) { return std::string(32, c); }

// A parent is the hash of the raw child bytes, left then right, so swapping the arguments gives
// another node.
std::string H(const std::string& l, const std::string& r) { return txhash::DoubleSha256(l + r); }

// Ids run from 'a' upward: Txs(3) holds 32 bytes each of 'a', 'b' and 'c'. No other field is set.
google::protobuf::RepeatedPtrField<qldgpb::Transaction> Txs(int n) {
  google::protobuf::RepeatedPtrField<qldgpb::Transaction> txs;
  for (int i = 0; i < n; ++i) txs.Add()->set_txid(Id(static_cast<char>('a' + i)));
  return txs;
}

TEST(MerkleTreeTest, Shapes) {
  EXPECT_TRUE(MakeMerkleTree(Txs(0)).empty());

  auto one = MakeMerkleTree(Txs(1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], Id('a'));  // a single leaf is its own root, unhashed

  auto three = MakeMerkleTree(Txs(3));
  // Three leaves round up to four, giving 2 * 4 - 1 = 7 nodes: leaves at 0-3, their parents at
  // 4-5, the root at 6.
  ASSERT_EQ(three.size(), 7u);
  EXPECT_TRUE(three[3].empty());
  EXPECT_EQ(three[4], H(Id('a'), Id('b')));
  EXPECT_EQ(three[5], H(Id('c'), Id('c')));  // left child hashed with itself
  EXPECT_EQ(three[6], H(three[4], three[5]));
  // The same nodes as fixed bytes (double SHA-256 computed apart from this code), so that the
  // tree's hash and the helper above cannot drift together.
  EXPECT_EQ(Hex(three[4]), "afcd0070a6794341c3929f4de0be2f4cb25e409bc4dc7b356d602a6ae03b101c");
  EXPECT_EQ(Hex(three[6]), "fc00bacde2043f126d4fb270c6e7fd04cf5cffe87a452abf9d55d72c383ffaed");

  auto five = MakeMerkleTree(Txs(5));
  // Five leaves round up to eight: leaves at 0-7, then levels at 8-11 and 12-13, and the root at
  // 14.
  ASSERT_EQ(five.size(), 15u);
  for (int i = 5; i < 8; ++i) EXPECT_TRUE(five[i].empty()) << i;
  EXPECT_EQ(five[10], H(Id('e'), Id('e')));
  EXPECT_TRUE(five[11].empty());  // both children empty
  // Node 11 is empty, so the rule for a missing right child applies above the leaves too: node 10
  // is paired with itself.
  EXPECT_EQ(five[13], H(five[10], five[10]));
  EXPECT_EQ(five[14], H(five[12], five[13]));

  // Ids are 32-byte slots: shorter ones are zero-padded.
  google::protobuf::RepeatedPtrField<qldgpb::Transaction> short_id;
  short_id.Add()->set_txid("ab");
  EXPECT_EQ(MakeMerkleTree(short_id)[0], std::string("ab") + std::string(30, '\0'));

  struct {
    int64_t n, l;
  } sizes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {1000, 1024}, {1024, 1024}};
  // Leaf counts round up to a power of two; exact powers and zero stay as they are.
  for (const auto& s : sizes) EXPECT_EQ(GetLeafSize(s.n), s.l) << s.n;
}

TEST(MerkleTreeTest, Verify) {
  qldgpb::InternalBlock b;
  b.set_blockid("\x01\x02");
  // With no transactions the tree is empty, which is reported as its own error before any root is
  // compared.
  Status empty = VerifyMerkle(b);
  EXPECT_EQ(empty.message(), "can not make merkle tree , block id:0102");
  *b.mutable_transactions() = Txs(2);
  b.set_merkle_root(H(Id('a'), Id('b')));
  EXPECT_TRUE(VerifyMerkle(b).ok());
  b.set_merkle_root("\xff");
  EXPECT_EQ(VerifyMerkle(b).message(),
            "merkle root is wrong, block id:0102,block merkle root:ff, make merkle root:" +
                Hex(H(Id('a'), Id('b'))));
}

qldgpb::InternalBlock Header() {
  qldgpb::InternalBlock b;
  b.set_version(1);
  b.set_tx_count(1);
  // Eight distinct bytes make the byte order visible in the encoded stream.
  b.set_timestamp(0x0102030405060708);
  b.set_pre_hash(Id('p'));
  b.set_merkle_root(Id('m'));
  return b;
}

TEST(BlockIdTest, WorkedStreamOf100Bytes) {
  qldgpb::InternalBlock b = Header();
  b.set_curterm(2);
  // A negative number shows the signed 64-bit encoding: -1 becomes eight ff bytes.
  b.set_curblocknum(-1);
  std::string s = *EncodeBlockIDStream(b);
  // The widths add up as 4 + 4 + 4 + 8 + 32 + 32 + 8 + 8 = 100.
  ASSERT_EQ(s.size(), 100u);
  EXPECT_EQ(Hex(s),
            "01000000"
            "00000000"
            "01000000"
            "0807060504030201" +
                Hex(Id('p')) + Hex(Id('m')) +
                "0200000000000000"
                "ffffffffffffffff");
  EXPECT_EQ(*MakeBlockID(b), txhash::DoubleSha256(s));
}

TEST(BlockIdTest, CoveredAndUncoveredFields) {
  const std::string base = *MakeBlockID(Header());
  struct Case {
    const char* name;
    void (*edit)(qldgpb::InternalBlock*);
    // Whether the edit must give a different id; an empty Justify does, so its mere presence
    // counts.
    bool changes;
  } cases[] = {
      {"height", [](qldgpb::InternalBlock* b) { b->set_height(9); }, false},
      {"sign", [](qldgpb::InternalBlock* b) { b->set_sign("s"); }, false},
      {"next_hash", [](qldgpb::InternalBlock* b) { b->set_next_hash("n"); }, false},
      {"in_trunk", [](qldgpb::InternalBlock* b) { b->set_in_trunk(true); }, false},
      {"blockid", [](qldgpb::InternalBlock* b) { b->set_blockid("x"); }, false},
      {"merkle_tree", [](qldgpb::InternalBlock* b) { b->add_merkle_tree("t"); }, false},
      {"transactions", [](qldgpb::InternalBlock* b) { b->add_transactions()->set_txid("t"); },
       false},
      {"negative targetBits", [](qldgpb::InternalBlock* b) { b->set_targetbits(-3); }, false},
      {"targetBits", [](qldgpb::InternalBlock* b) { b->set_targetbits(1); }, true},
      {"nonce", [](qldgpb::InternalBlock* b) { b->set_nonce(1); }, true},
      {"proposer", [](qldgpb::InternalBlock* b) { b->set_proposer("p"); }, true},
      {"pubkey", [](qldgpb::InternalBlock* b) { b->set_pubkey("k"); }, true},
      {"empty Justify", [](qldgpb::InternalBlock* b) { b->mutable_justify(); }, true},
  };
  for (const auto& c : cases) {
    // Each case starts from a new header, so edits never add up.
    qldgpb::InternalBlock b = Header();
    c.edit(&b);
    EXPECT_EQ(*MakeBlockID(b) != base, c.changes) << c.name;
  }
  qldgpb::InternalBlock tb = Header();
  tb.set_targetbits(1);
  // The fixed part takes 100 bytes, or 200 hex digits, even with the term and block number unset;
  // a positive targetBits follows as four little-endian bytes.
  EXPECT_EQ(Hex(*EncodeBlockIDStream(tb)).substr(200), "01000000");
}

TEST(BlockIdTest, FailedTxsByKeyOrderAndJustify) {
  // The two maps differ in keys and insertion order, yet sorting by key puts "first" before
  // "second" in both.
  qldgpb::InternalBlock a = Header(), b = Header();
  (*a.mutable_failed_txs())["t2"] = "second";
  (*a.mutable_failed_txs())["t1"] = "first";
  (*b.mutable_failed_txs())["x1"] = "first";
  (*b.mutable_failed_txs())["x2"] = "second";
  EXPECT_EQ(*MakeBlockID(a), *MakeBlockID(b));  // keys count only through their order
  EXPECT_NE(Hex(*EncodeBlockIDStream(a)).find(Hex("firstsecond")), std::string::npos);

  qldgpb::InternalBlock j = Header();
  auto* qc = j.mutable_justify();
  qc->set_proposalid("P");
  qc->set_proposalmsg("M");
  qc->set_type(qldgpb::COMMIT);
  qc->set_viewnumber(5);
  auto* si = qc->mutable_signinfos()->add_qcsigninfos();
  si->set_address("a");
  si->set_publickey("k");
  si->set_sign("s");
  std::string s = *EncodeBlockIDStream(j);
  // Past the fixed 100 bytes, strings are joined without lengths or separators, the type takes
  // four bytes and the view number eight, and the signature entry comes last as address, key,
  // sign.
  EXPECT_EQ(Hex(s.substr(100)), Hex("PM") +
                                    "03000000"
                                    "0500000000000000" +
                                    Hex("aks"));
}

}  // namespace
}  // namespace qchain::ledger
