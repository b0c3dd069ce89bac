/*
 * Pins the byte streams behind transaction ids and signing digests, then the signature made over
 * the digest. Binary expectations are written as hex in groups of 16 digits, eight bytes each, so
 * they read field by field; JSON expectations are literal text. Small transactions come from
 * shared builders by value, and a test edits its own copy. Hashes are checked against DoubleSha256
 * of the separately encoded streams, which tells a changed encoding from changed hashing.
 */
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypto/client/registry.h"
#include "lib/utils/hex.h"

namespace qchain::txhash {
namespace {

std::string Hex(const std::string& b) { return utils::HexEncode(b); }

// One group is a zero number, an empty list's count or an empty field's length.
std::string Zeros(int groups) { return std::string(16 * groups, '0'); }
std::string Int(int64_t v) {
  char buf[17];
  // Sixteen digits and the terminating NUL fill the 17 bytes exactly. The text matches an
  // eight-byte big-endian number: 3 gives fifteen zeros and a 3.
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The smallest version-3 transaction with content: one output of amount 0x01 to "A".
qldgpb::Transaction OneOutputV3() {
  qldgpb::Transaction tx;
  tx.set_version(3);
  auto* out = tx.add_tx_outputs();
  out->set_amount("\x01");
  out->set_to_addr("A");
  return tx;
}

TEST(TxHashBinaryTest, WorkedStreamOfOneOutput) {
  qldgpb::Transaction tx = OneOutputV3();
  const std::string head = Zeros(1)         // no inputs
                           + Int(1)         // one output
                           + Int(1) + "01"  // amount
                           + Int(1) + "41"  // to_addr
                           + Zeros(1)       // frozen_height
                           + Zeros(4)       // desc, coinbase, nonce, timestamp
                           + Int(3)         // version
                           + Zeros(6);      // autogen, 3 counts, initiator, auth_require
  // Two zero lengths are written although the HD record was never set; the JSON stream instead
  // writes nothing for version 1 and null for version 2.
  const std::string hd = Zeros(2);
  std::string digest_stream = EncodeTxBinary(tx, false);
  std::string id_stream = EncodeTxBinary(tx, true);
  // 18 groups of 8 bytes make 144, and the one-byte amount and address bring it to 146. Four empty
  // signature groups add 32 for the id: 178.
  EXPECT_EQ(digest_stream.size(), 146u);
  EXPECT_EQ(id_stream.size(), 178u);
  EXPECT_EQ(Hex(digest_stream), head + hd);
  // The signature groups sit before the HD fields, so the id's stream is not the digest's stream
  // with a tail added.
  EXPECT_EQ(Hex(id_stream), head + Zeros(4) + hd);  // two sign counts, key count, signature
  EXPECT_EQ(*MakeTxDigestHash(tx), DoubleSha256(digest_stream));
  EXPECT_EQ(*MakeTransactionID(tx), DoubleSha256(id_stream));
  EXPECT_EQ(TxDigestHashV2(tx, true), DoubleSha256(id_stream));
  EXPECT_NE(*MakeTransactionID(tx), *MakeTxDigestHash(tx));
}

TEST(TxHashBinaryTest, EmptyV3EncodesEveryCountAndLength) {
  qldgpb::Transaction tx;
  tx.set_version(3);
  // 2 counts, 6 fields, 3 counts, initiator, auth count, 2 HD fields = 15 groups.
  EXPECT_EQ(Hex(EncodeTxBinary(tx, false)),
            Zeros(2) + Zeros(4) + Int(3) + Zeros(1) + Zeros(5) + Zeros(2));
  // The four groups on top of the 15 are two signature list counts, the key count and one empty
  // signature's length: 152 bytes.
  EXPECT_EQ(EncodeTxBinary(tx, true).size(), 19u * 8);
}

TEST(TxHashBinaryTest, FieldEncodings) {
  qldgpb::Transaction tx;
  tx.set_version(4);
  auto* in = tx.add_tx_inputs();
  in->set_ref_txid("\xaa");
  in->set_ref_offset(-1);  // sign-extended: eight 0xFF bytes
  in->set_frozen_height(-2);
  auto* req = tx.add_contract_requests();
  // Only the module name is set, so two zero lengths follow it for the other names. The arguments
  // go in as b, then a, but must come out sorted: a protobuf map has no fixed iteration order, and
  // unsorted output could give two nodes different ids.
  req->set_module_name("m");
  (*req->mutable_args())["b"] = "2";
  (*req->mutable_args())["a"] = "1";
  auto* lim = req->add_resource_limits();
  lim->set_type(protos::DISK);
  lim->set_limit(9);
  req->set_amount("5");
  const std::string s = Hex(EncodeTxBinary(tx, false));
  const std::string input =
      Int(1) + Int(1) + "aa" + "ffffffffffffffff" + Zeros(2) + "fffffffffffffffe";
  EXPECT_EQ(s.substr(0, input.size()), input);
  const std::string request = Int(1) + Int(1) + "6d" + Zeros(2)  // names
                              + Int(2) + Int(1) + "61" + Int(1) + "31" + Int(1) + "62" + Int(1) +
                              "32"                        // args, "a" first
                              + Int(1) + Int(2) + Int(9)  // limits
                              + Int(1) + "35";            // amount
  EXPECT_NE(s.find(request), std::string::npos) << s;
}

TEST(TxHashBinaryTest, SignaturesOnlyInId) {
  qldgpb::Transaction tx = OneOutputV3();
  tx.set_initiator("alice");
  std::string digest = *MakeTxDigestHash(tx);
  auto* s = tx.add_initiator_signs();
  s->set_publickey("{\"k\":1}");
  s->set_sign("sig");
  tx.mutable_qovar_sign()->add_public_keys("pk");
  EXPECT_EQ(*MakeTxDigestHash(tx), digest);
  std::string id = Hex(EncodeTxBinary(tx, true));
  // In order: one initiator signature with a 7-byte key and a 3-byte sign, no auth_require
  // signatures, one 2-byte public key, an empty signature. The two zero groups searched for behind
  // them are the HD fields.
  const std::string signs = Int(1) + Int(7) + Hex("{\"k\":1}") + Int(3) + Hex("sig") + Zeros(1) +
                            Int(1) + Int(2) + Hex("pk") + Zeros(1);
  EXPECT_NE(id.find(signs + Zeros(2)), std::string::npos);
}

// A version-1 transaction whose JSON stream is written out item by item.
qldgpb::Transaction SmallV1() {
  qldgpb::Transaction tx;
  tx.set_version(1);
  tx.set_nonce("n<");
  tx.set_timestamp(5);
  auto* in = tx.add_tx_inputs();
  in->set_ref_txid("\x01");
  in->set_from_addr("A");
  in->set_amount("\x02");
  auto* out = tx.add_tx_outputs();
  out->set_amount("\x64");
  out->set_to_addr("B");
  tx.set_initiator("I");
  return tx;
}

TEST(TxHashJsonTest, GoldenStream) {
  const std::string body =
      "\"AQ==\"\n0\n\"QQ==\"\n\"Ag==\"\n0\n"            // the input, item by item
      "[{\"amount\":\"ZA==\",\"to_addr\":\"Qg==\"}]\n"  // outputs, zero frozen_height left out
      "\"n\\u003c\"\n5\n1\n"                            // nonce, timestamp, version
      "null\n"                                          // no contract requests
      "\"I\"\nnull\n";                                  // initiator, no auth_require
  // The last two items are coinbase and autogen. With signatures, a null for each empty signature
  // list comes before them, while the unset qovar_sign adds no item at all.
  EXPECT_EQ(*EncodeTxData(SmallV1(), false), body + "false\nfalse\n");
  EXPECT_EQ(*EncodeTxData(SmallV1(), true), body + "null\nnull\nfalse\nfalse\n");
  EXPECT_EQ(*MakeTransactionID(SmallV1()), DoubleSha256(body + "null\nnull\nfalse\nfalse\n"));
  EXPECT_EQ(*MakeTxDigestHash(SmallV1()), DoubleSha256(body + "false\nfalse\n"));
}

TEST(TxHashJsonTest, RecordsAndOptionalItems) {
  // `want` takes in neighbouring items to fix the position: in the first case the null must follow
  // coinbase and autogen, which tells it from an empty list's null.
  struct Case {
    const char* name;
    void (*edit)(qldgpb::Transaction*);
    bool signs;
    const char* want;  // a fragment the stream must hold
  } cases[] = {
      {"v2 absent HD is null", [](qldgpb::Transaction* t) { t->set_version(2); }, false,
       "false\nfalse\nnull\n"},
      {"v2 HD object",
       [](qldgpb::Transaction* t) {
         t->set_version(2);
         t->mutable_hd_info()->set_original_hash("h");
       },
       false, "false\nfalse\n{\"original_hash\":\"aA==\"}\n"},
      {"args sorted, limits, amount",
       [](qldgpb::Transaction* t) {
         auto* r = t->add_contract_requests();
         r->set_contract_name("c");
         (*r->mutable_args())["b"] = "y";
         (*r->mutable_args())["a"] = "x";
         r->add_resource_limits()->set_limit(3);
         r->set_amount("7");
       },
       false,
       "[{\"contract_name\":\"c\",\"args\":{\"a\":\"eA==\",\"b\":\"eQ==\"},"
       "\"resource_limits\":[{\"limit\":3}],\"amount\":\"7\"}]\n"},
      {"qovar_sign present",
       [](qldgpb::Transaction* t) {
         t->mutable_qovar_sign()->add_public_keys("k");
         t->mutable_qovar_sign()->set_signature("s");
       },
       true, "null\nnull\n{\"public_keys\":[\"aw==\"],\"signature\":\"cw==\"}\nfalse\n"},
      {"signature infos",
       [](qldgpb::Transaction* t) {
         auto* s = t->add_auth_require_signs();
         s->set_publickey("p&");
         s->set_sign("z");
       },
       true, "null\n[{\"PublicKey\":\"p\\u0026\",\"Sign\":\"eg==\"}]\nfalse\n"},
      {"read and write sets",
       [](qldgpb::Transaction* t) {
         // The leading 1 in the expected text is the version and the closing null means no
         // contract requests, so the read set and then the write set must lie between them.
         // Buckets are plain text, the key is base64.
         auto* i = t->add_tx_inputs_ext();
         i->set_bucket("b");
         i->set_ref_offset(2);
         auto* o = t->add_tx_outputs_ext();
         o->set_bucket("c");
         o->set_key("k");
       },
       false, "1\n\"b\"\n2\n\"c\"\n\"aw==\"\nnull\n"},
      {"desc with html and U+2028",
       [](qldgpb::Transaction* t) { t->set_initiator("<a>\xe2\x80\xa8\xff"); }, false,
       "\"\\u003ca\\u003e\\u2028\\ufffd\"\n"},
      {"coinbase and autogen",
       [](qldgpb::Transaction* t) {
         t->set_coinbase(true);
         t->set_autogen(true);
       },
       false, "null\ntrue\ntrue\n"},
  };
  for (const auto& c : cases) {
    qldgpb::Transaction tx = SmallV1();
    c.edit(&tx);
    std::string s = *EncodeTxData(tx, c.signs);
    EXPECT_NE(s.find(c.want), std::string::npos) << c.name << "\n" << s;
  }
  // A version-1 transaction carries no HD item even when the record is set.
  qldgpb::Transaction v1 = SmallV1();
  // The same record gives a version-2 transaction an item, so here the version decides, not the
  // record's presence.
  v1.mutable_hd_info()->set_original_hash("h");
  EXPECT_EQ(*EncodeTxData(v1, false), *EncodeTxData(SmallV1(), false));
}

TEST(TxHashTest, FieldsOutsideTheStreams) {
  for (int version : {1, 3}) {
    qldgpb::Transaction tx = SmallV1();
    tx.set_version(version);
    std::string id = *MakeTransactionID(tx), digest = *MakeTxDigestHash(tx);
    tx.set_txid("x");
    tx.set_blockid("y");
    tx.set_received_timestamp(99);
    tx.mutable_modify_block()->set_marked(true);
    EXPECT_EQ(*MakeTransactionID(tx), id) << version;
    EXPECT_EQ(*MakeTxDigestHash(tx), digest) << version;
    // The counterpart to the equalities above: moving the timestamp from 5 to 6 must change the
    // id, so an id that ignored its input would fail.
    tx.set_timestamp(6);
    EXPECT_NE(*MakeTransactionID(tx), id) << version;
  }
}

// The id and digest made together equal the ones made apart, for every stream format and with
// or without signature items, and the JSON ones the hashes of the streams encoded on their own,
// also right after a transaction too large for a thread to keep its stream's buffer.
TEST(TxHashTest, IdAndDigestTogetherMatchApart) {
  auto signed_v1 = [] {
    qldgpb::Transaction tx = SmallV1();
    auto* s = tx.add_initiator_signs();
    s->set_publickey("{\"pk\":1}");
    s->set_sign("\x30\x01");
    tx.add_auth_require_signs()->set_sign("z");
    tx.mutable_qovar_sign()->add_public_keys("k");
    return tx;
  };
  std::vector<qldgpb::Transaction> cases = {SmallV1(), signed_v1(), OneOutputV3()};
  qldgpb::Transaction v2 = signed_v1();
  v2.set_version(2);
  v2.mutable_hd_info()->set_hd_public_key("hd");
  cases.push_back(v2);
  qldgpb::Transaction v3 = signed_v1();
  v3.set_version(3);
  cases.push_back(v3);
  qldgpb::Transaction large = signed_v1();
  large.set_desc(std::string(100000, 'd'));
  // Placed second so that the signed version-1 case runs right after it on the same thread, where
  // bytes left over from the large stream would show.
  cases.insert(cases.begin() + 1, large);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto both = MakeTransactionIDAndDigest(cases[i]);
    ASSERT_TRUE(both.ok()) << i;
    EXPECT_EQ(both->id, *MakeTransactionID(cases[i])) << i;
    EXPECT_EQ(both->digest, *MakeTxDigestHash(cases[i])) << i;
    if (cases[i].version() <= 2) {
      EXPECT_EQ(both->id, DoubleSha256(*EncodeTxData(cases[i], true))) << i;
      EXPECT_EQ(both->digest, DoubleSha256(*EncodeTxData(cases[i], false))) << i;
    }
  }
}

TEST(ProcessSignTxTest, SignsTheDigestAndPassesKeyErrorsOn) {
  auto crypto = *crypto::client::CreateCryptoClient("default");
  auto priv = crypto->GenerateKeyBySeed(std::string(32, '\x07'));
  ASSERT_TRUE(priv.ok());
  auto sk = *crypto->GetEcdsaPrivateKeyJsonFormatStr(*priv);
  qldgpb::Transaction tx;
  tx.set_version(3);
  tx.set_desc("signed");
  tx.set_nonce("n1");
  // The signature is verified against MakeTxDigestHash, which ties ProcessSignTx to the digest and
  // not to the id.
  auto sig = ProcessSignTx(*crypto, tx, sk);
  ASSERT_TRUE(sig.ok()) << sig.status().message();
  auto ok = crypto->VerifyECDSA(priv->pub, *sig, *MakeTxDigestHash(tx));
  // This says that the verification ran; the value tested next says whether the signature matched.
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  // Signatures are over the digest, which leaves signatures out: adding one changes nothing.
  tx.add_initiator_signs()->set_sign(*sig);
  EXPECT_TRUE(*crypto->VerifyECDSA(priv->pub, *sig, *MakeTxDigestHash(tx)));
  EXPECT_FALSE(ProcessSignTx(*crypto, tx, "{not a key").ok());
}

}  // namespace
}  // namespace qchain::txhash
