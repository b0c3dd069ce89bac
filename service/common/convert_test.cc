/*
 * Tests the conversions between API and ledger records, and the id, digest and signature built on
 * them. FullTx supplies a hand-filled transaction that the round-trip, block, id, signing and
 * invoke request tests share as input. Round trips are compared with MessageDifferencer, while
 * hashes and signatures are checked against txhash called directly on the converted record. The
 * later tests cover the hand-written parts: lists, UTXO records, amounts and peer addresses.
 */
#include "service/common/convert.h"

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "lib/crypto/client/registry.h"
#include "lib/utils/hex.h"
#include "service/pb/testing.h"

namespace qchain::service {
namespace {

using google::protobuf::util::MessageDifferencer;

// A transaction with every field that a posted or stored one can carry.
pb::Transaction FullTx(int version) {
  // The values are picked to break a careless copy: embedded zero bytes, a negative height,
  // repeated fields with two entries and a number beyond 64 bits. Only the version varies, so
  // callers can compare encodings of otherwise equal transactions.
  pb::Transaction tx;
  tx.set_txid(std::string(32, '\x11'));
  tx.set_blockid(std::string(32, '\x22'));
  for (int i = 0; i < 2; ++i) {
    pb::TxInput* in = tx.add_tx_inputs();
    // The two inputs get different ids, 32 times 0x30 and 32 times 0x31, so swapped or repeated
    // inputs would show.
    in->set_ref_txid(std::string(32, static_cast<char>(0x30 + i)));
    in->set_ref_offset(i);
    in->set_from_addr("TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY");
    // The explicit length keeps the trailing zero byte. These two bytes are the amount 256;
    // without the length the string would end after 01 and mean 1.
    in->set_amount(std::string("\x01\x00", 2));
    in->set_frozen_height(-1);
  }
  pb::TxOutput* out = tx.add_tx_outputs();
  out->set_amount("\x0f");
  out->set_to_addr("$");
  tx.add_tx_outputs()->set_to_addr("SmJG3rH2ZzYQ9ojxhbRCPwFiE9y6pD1Co");  // amount zero
  tx.set_desc("{\"k\":1}");
  tx.set_nonce("n-1");
  tx.set_timestamp(1700000000123456789);
  tx.set_version(version);
  tx.set_autogen(true);
  pb::TxInputExt* ie = tx.add_tx_inputs_ext();
  ie->set_bucket("b");
  // The key begins with a zero byte, so without the length it would be an empty string.
  ie->set_key(std::string("\x00k", 2));
  ie->set_ref_txid(std::string(32, '\x44'));
  ie->set_ref_offset(3);
  pb::TxOutputExt* oe = tx.add_tx_outputs_ext();
  oe->set_bucket("b");
  oe->set_key("k");
  // A value of one zero byte is not the same as an empty value and must not collapse into it.
  oe->set_value(std::string(1, '\0'));
  // One argument below holds the bytes ff 00, which are not valid UTF-8. They pass because
  // argument values are bytes; a string field would make the decoding fail.
  pb::InvokeRequest* req = tx.add_contract_requests();
  req->set_module_name("wasm");
  req->set_contract_name("counter");
  req->set_method_name("inc");
  (*req->mutable_args())["key"] = std::string("\xff\x00", 2);
  (*req->mutable_args())["a"] = "1";
  pb::ResourceLimit* lim = req->add_resource_limits();
  lim->set_type(pb::QFEE);
  lim->set_limit(77);
  // This amount is decimal text, unlike the inputs' and outputs' amounts, which are big-endian
  // bytes.
  req->set_amount("100000000000000000000000");
  tx.set_initiator("TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY");
  tx.add_auth_require("QV1234567890123456@qchain/TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY");
  tx.add_initiator_signs()->set_publickey("{\"Curvname\":\"P-256\"}");
  tx.mutable_initiator_signs(0)->set_sign("sig-1");
  tx.add_auth_require_signs()->set_sign("sig-2");
  tx.set_received_timestamp(1700000000999);
  tx.mutable_qovar_sign()->add_public_keys("pk");
  tx.mutable_qovar_sign()->set_signature("agg");
  // The id test clears this whole block again to show that it does not enter the id.
  tx.mutable_modify_block()->set_marked(true);
  tx.mutable_modify_block()->set_effective_txid("ab");
  tx.mutable_modify_block()->set_effective_height(9);
  tx.mutable_modify_block()->set_public_key("{}");
  tx.mutable_modify_block()->set_sign("00");
  tx.mutable_hd_info()->set_hd_public_key("hd");
  tx.mutable_hd_info()->set_original_hash("oh");
  return tx;
}

TEST(Convert, FullTransactionRoundTripsThroughTheLedgerForm) {
  pb::Transaction tx = FullTx(3);
  std::optional<qldgpb::Transaction> ltx = TxToQledger(&tx);
  ASSERT_TRUE(ltx.has_value());
  // The ledger form holds the same values, field by field.
  EXPECT_EQ(ltx->tx_inputs(1).ref_txid(), tx.tx_inputs(1).ref_txid());
  EXPECT_EQ(ltx->tx_inputs(0).frozen_height(), -1);
  EXPECT_EQ(ltx->contract_requests(0).args().at("key"), std::string("\xff\x00", 2));
  EXPECT_EQ(ltx->contract_requests(0).resource_limits(0).type(), protos::QFEE);
  EXPECT_EQ(ltx->modify_block().effective_height(), 9);
  EXPECT_EQ(ltx->hd_info().original_hash(), "oh");
  // A round trip alone would not notice a field missing from the ledger schema, because it would
  // travel as an unknown field and come back intact. An empty unknown set shows that every field
  // set here was recognised.
  EXPECT_TRUE(ltx->GetReflection()->GetUnknownFields(*ltx).empty());

  std::optional<pb::Transaction> back = TxToQchain(&*ltx);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*back, tx)) << back->ShortDebugString();
}

TEST(Convert, EveryFieldOfATwinSurvivesBothWays) {
  pb::Transaction tx;
  // Filling the record with a helper keeps this check independent of the fields FullTx happens to
  // list.
  apipb::testing::FillEveryField(&tx);
  std::optional<qldgpb::Transaction> ltx = TxToQledger(&tx);
  ASSERT_TRUE(ltx.has_value());
  std::optional<pb::Transaction> back = TxToQchain(&*ltx);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*back, tx));

  pb::UtxoMeta meta;
  apipb::testing::FillEveryField(&meta);
  // UtxoMeta has a named conversion only towards the API, so the ledger form is made with the
  // template directly.
  qldgpb::UtxoMeta lmeta = *ConvertTwin<qldgpb::UtxoMeta>(&meta);
  EXPECT_TRUE(MessageDifferencer::Equals(*UtxoMetaToQchain(&lmeta), meta));
}

TEST(Convert, FullBlockWithLocalFieldsMapAndCertificate) {
  qldgpb::InternalBlock block;
  block.set_version(1);
  block.set_blockid(std::string(32, '\xb1'));
  block.set_pre_hash(std::string(32, '\xb0'));
  block.set_proposer("TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY");
  block.set_height(12);
  block.set_timestamp(1700000000000000000);
  // Two different versions let the check on transactions(1) below confirm that the order is kept.
  for (int v : {1, 3}) {
    pb::Transaction tx = FullTx(v);
    *block.add_transactions() = *TxToQledger(&tx);
  }
  block.set_tx_count(2);
  block.add_merkle_tree(std::string(32, '\x01'));
  block.add_merkle_tree(std::string(32, '\x02'));
  block.set_curterm(4);
  block.set_curblocknum(5);
  (*block.mutable_failed_txs())["aa"] = "out of gas";
  (*block.mutable_failed_txs())["bb"] = "bad";
  block.set_targetbits(0);
  block.mutable_justify()->set_proposalid(std::string(32, '\xb0'));
  block.mutable_justify()->set_type(qldgpb::NEW_VIEW);
  block.mutable_justify()->set_viewnumber(11);
  qldgpb::SignInfo* si = block.mutable_justify()->mutable_signinfos()->add_qcsigninfos();
  si->set_address("a");
  si->set_publickey("{}");
  si->set_sign("s");
  // The trunk flag and the next hash must cross like any other field, so the API sees the block's
  // place in the chain.
  block.set_in_trunk(true);
  block.set_next_hash(std::string(32, '\xb2'));

  std::optional<pb::InternalBlock> api = BlockToQchain(&block);
  ASSERT_TRUE(api.has_value());
  EXPECT_TRUE(api->in_trunk());
  EXPECT_EQ(api->next_hash(), block.next_hash());
  EXPECT_EQ(api->failed_txs().at("aa"), "out of gas");
  EXPECT_EQ(api->justify().signinfos().qcsigninfos(0).address(), "a");
  EXPECT_EQ(api->transactions(1).version(), 3);
  // The opposite direction has no named function for blocks; the template shows that nothing was
  // lost on the way.
  std::optional<qldgpb::InternalBlock> back = ConvertTwin<qldgpb::InternalBlock>(&*api);
  EXPECT_TRUE(MessageDifferencer::Equals(*back, block));

  // A block without a certificate stays without one.
  block.clear_justify();
  // An unset submessage writes no bytes, so presence survives: the API block has no certificate,
  // rather than one full of defaults.
  EXPECT_FALSE(BlockToQchain(&block)->has_justify());
}

TEST(Convert, FieldsUnknownToTheTargetTravelAlong) {
  qldgpb::Transaction ltx;
  ltx.set_nonce("x");
  // Field 1999 is expected to be undefined in the API record, so the decoder has to keep it as an
  // unknown field for the two checks below to hold.
  ltx.GetReflection()->MutableUnknownFields(&ltx)->AddVarint(1999, 42);
  std::optional<pb::Transaction> api = TxToQchain(&ltx);
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->GetReflection()->GetUnknownFields(*api).field_count(), 1);
  // Going back must give the same bytes, so a record with newer fields can pass through the API
  // form unharmed.
  EXPECT_EQ(TxToQledger(&*api)->SerializeAsString(), ltx.SerializeAsString());
}

TEST(Convert, AbsentInputsGiveNothing) {
  EXPECT_FALSE(TxToQledger(nullptr).has_value());
  EXPECT_FALSE(TxToQchain(nullptr).has_value());
  EXPECT_FALSE(BlockToQchain(nullptr).has_value());
  EXPECT_FALSE(ConvertInvokeResp(nullptr).has_value());
  EXPECT_FALSE(UtxoToQchain(nullptr).has_value());
  EXPECT_FALSE(AclToQchain(nullptr).has_value());
  EXPECT_FALSE(ContractStatusToQchain(nullptr).has_value());
  EXPECT_FALSE(BalanceDetailToQchain(nullptr).has_value());
  EXPECT_FALSE(LedgerMetaToQchain(nullptr).has_value());
  EXPECT_FALSE(UtxoMetaToQchain(nullptr).has_value());
  EXPECT_FALSE(UtxoRecordToQchain(nullptr).has_value());
  // An empty record is a record.
  qldgpb::LedgerMeta empty;
  // An empty record encodes to zero bytes, and zero bytes decode to an empty record. Only a null
  // pointer means absent.
  EXPECT_TRUE(LedgerMetaToQchain(&empty).has_value());
}

TEST(Convert, MakeTxIdIsTheLedgersIdForEveryEncoding) {
  // The version is hashed along with different encodings of the transaction, so agreement with
  // txhash is checked for each of the four values.
  for (int version : {0, 1, 2, 3}) {
    SCOPED_TRACE(version);
    pb::Transaction tx = FullTx(version);
    Result<std::string> id = MakeTxId(&tx);
    ASSERT_TRUE(id.ok()) << id.status().ToString();
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(*id, *txhash::MakeTransactionID(*TxToQledger(&tx)));
    EXPECT_EQ(*MakeTxDigestHash(&tx), *txhash::MakeTxDigestHash(*TxToQledger(&tx)));
    // Fields outside the id do not change it; the nonce does.
    pb::Transaction other = tx;
    // The three changes are applied together, so one equal id shows that none of these fields
    // takes part in it.
    other.set_blockid("x");
    other.set_received_timestamp(1);
    other.clear_modify_block();
    EXPECT_EQ(*MakeTxId(&other), *id);
    // This copy has just given the same id as the original, so the nonce alone accounts for the
    // difference.
    other.set_nonce("n-2");
    EXPECT_NE(*MakeTxId(&other), *id);
  }
  EXPECT_TRUE(MakeTxId(nullptr).status().Is(kErrTxConvertFail));
  EXPECT_TRUE(MakeTxDigestHash(nullptr).status().Is(kErrTxConvertFail));
}

TEST(Convert, ComputeTxSignSignsTheLedgersDigest) {
  auto crypto = *crypto::client::CreateCryptoClient(crypto::client::kKindDefault);
  // The key comes from a fixed seed instead of random data.
  auto key = *crypto->GenerateKeyBySeed(std::string(32, '\x07'));
  std::string sk_json = *crypto->GetEcdsaPrivateKeyJsonFormatStr(key);
  // The public key makes a trip through its JSON form, so the signature is verified with a key
  // that was read back from text.
  auto pub = *crypto->GetEcdsaPublicKeyFromJsonStr(*crypto->GetEcdsaPublicKeyJsonFormatStr(key));
  pb::Transaction tx = FullTx(3);

  Result<std::string> sig = ComputeTxSign(*crypto, &tx, sk_json);
  ASSERT_TRUE(sig.ok()) << sig.status().ToString();
  // The digest is taken from txhash rather than MakeTxDigestHash, so the signature is checked
  // against the ledger's own result.
  std::string digest = *txhash::MakeTxDigestHash(*TxToQledger(&tx));
  EXPECT_TRUE(*crypto->VerifyECDSA(pub, *sig, digest));
  // The signatures are not part of the digest: signing again after adding one verifies too.
  tx.add_initiator_signs()->set_sign(*sig);
  // The digest was computed before the signature was added. A new signature over the changed
  // transaction still verifies against it, which lets several parties sign one after another.
  EXPECT_TRUE(*crypto->VerifyECDSA(pub, *ComputeTxSign(*crypto, &tx, sk_json), digest));

  // The conversion runs before the key is read, so a null transaction gives the conversion error
  // even with a good key. A bad key gives the crypto error unchanged, so below only failure is
  // checked.
  EXPECT_TRUE(ComputeTxSign(*crypto, nullptr, sk_json).status().Is(kErrTxConvertFail));
  EXPECT_FALSE(ComputeTxSign(*crypto, &tx, "{not json").ok());
}

TEST(Convert, ListsConvertInOrderAndANullElementFailsTheList) {
  std::vector<qldgpb::Utxo> utxos(3);
  for (int i = 0; i < 3; ++i) {
    utxos[i].set_amount(std::string(1, static_cast<char>(i + 1)));
    utxos[i].set_reftxid(std::string(32, static_cast<char>(i)));
    // The offset doubles as the element's position, which the order check below reads back.
    utxos[i].set_refoffset(i);
  }
  Result<List<pb::Utxo>> got = UtxoListToQchain(utxos);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*got)[i].refoffset(), i);
  // An empty list is a success with no elements, not an error.
  EXPECT_TRUE(UtxoListToQchain(std::vector<qldgpb::Utxo>{})->empty());

  // A list of pointers takes the other AsPointer overload. The null sits behind a good element, so
  // the test also shows that one converted element does not rescue the list.
  std::vector<const qldgpb::Utxo*> with_null = {&utxos[0], nullptr, &utxos[2]};
  EXPECT_TRUE(UtxoListToQchain(with_null).status().Is(kErrConvertUtxo));
  std::vector<const protos::ContractStatus*> statuses = {nullptr};
  EXPECT_TRUE(ContractStatusListToQchain(statuses).status().Is(kErrConvertContractStatus));
  std::vector<const qldgpb::BalanceDetailInfo*> details = {nullptr};
  EXPECT_TRUE(BalanceDetailsToQchain(details).status().Is(kErrConvertBalanceDetail));

  // The two totals of a balance detail, frozen first, as the reader gives them.
  google::protobuf::RepeatedPtrField<qldgpb::BalanceDetailInfo> two;
  // This balance is 2 to the power of 128, plus 1. It stays decimal text throughout, so no integer
  // type limits it.
  two.Add()->set_balance("340282366920938463463374607431768211457");
  two.Mutable(0)->set_isfrozen(true);
  two.Add()->set_balance("0");
  Result<List<pb::TokenFrozenDetail>> tfd = BalanceDetailsToQchain(two);
  ASSERT_TRUE(tfd.ok());
  EXPECT_EQ((*tfd)[0].balance(), "340282366920938463463374607431768211457");
  EXPECT_TRUE((*tfd)[0].isfrozen());
  EXPECT_FALSE((*tfd)[1].isfrozen());
}

TEST(Convert, InvokeRequestsKeepArgsAndLimits) {
  pb::Transaction tx = FullTx(3);
  *tx.add_contract_requests() = pb::InvokeRequest();  // an empty request stays in the list
  // The list holds the request from FullTx followed by the empty one added above, hence the size
  // of two.
  Result<std::vector<protos::InvokeRequest>> reqs = ConvertInvokeReq(tx.contract_requests());
  ASSERT_TRUE(reqs.ok());
  ASSERT_EQ(reqs->size(), 2u);
  EXPECT_EQ((*reqs)[0].args().size(), 2u);
  EXPECT_EQ((*reqs)[0].resource_limits(0).limit(), 77);
  EXPECT_EQ((*reqs)[0].amount(), "100000000000000000000000");
  // A size of zero bytes means that no field is set, so the empty request gained nothing in the
  // conversion.
  EXPECT_EQ((*reqs)[1].ByteSizeLong(), 0u);

  protos::InvokeResponse resp;
  *resp.add_requests() = (*reqs)[0];
  resp.add_response("body");
  resp.set_gas_used(5);
  resp.add_utxoinputs()->set_amount("\x01");
  std::optional<pb::InvokeResponse> api = ConvertInvokeResp(&resp);
  ASSERT_TRUE(api.has_value());
  // This request went from API to shared form and back inside a response, and has to equal the one
  // it started from.
  EXPECT_TRUE(MessageDifferencer::Equals(api->requests(0), tx.contract_requests(0)));
  EXPECT_EQ(api->utxoinputs(0).amount(), "\x01");
}

TEST(Convert, UtxoRecordFieldByField) {
  qldgpb::UtxoRecord rec;
  rec.set_utxocount("2");
  rec.set_utxoamount("30");
  qldgpb::UtxoKey* k = rec.add_item();
  k->set_reftxid("ab01");
  k->set_offset("1");
  k->set_amount("10");
  // An item without any field still has to produce a key; skipping it would make the item list
  // shorter than the source's.
  rec.add_item();
  std::optional<pb::UtxoRecord> got = UtxoRecordToQchain(&rec);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->utxocount(), "2");
  EXPECT_EQ(got->utxoamount(), "30");
  ASSERT_EQ(got->item_size(), 2);
  EXPECT_EQ(got->item(0).reftxid(), "ab01");
  EXPECT_EQ(got->item(0).offset(), "1");
  EXPECT_EQ(got->item(0).amount(), "10");
  EXPECT_EQ(got->item(1).ByteSizeLong(), 0u);
}

TEST(Convert, AmountsAsBytesAndBack) {
  // Each row gives a decimal text and the hex of its amount bytes. In the row beyond 64 bits, 2 to
  // the power of 64 becomes 01 followed by eight zero bytes.
  struct Row {
    const char* decimal;
    const char* hex;  // nullptr: refused
  } rows[] = {
      {"0", ""},        // zero is empty bytes: the field is not even encoded
      {"000", ""},      // leading zeros are no value
      {"1", "01"},      //
      {"+255", "ff"},   //
      {"256", "0100"},  // no leading zero byte, big-endian
      {"18446744073709551616", "010000000000000000"},  // beyond 64 bits
      {"-1", nullptr},                                 // negative
      {"", nullptr},                                   // not a number
      {"1.5", nullptr},                                //
      {"0x10", nullptr},                               //
      {" 1", nullptr},                                 //
  };
  for (const Row& r : rows) {
    Result<std::string> got = AmountToBytes(r.decimal);
    if (r.hex == nullptr) {
      EXPECT_TRUE(got.status().Is(kErrBadAmount)) << r.decimal;
      // A refused row stops here, since a failed result has no value to read below.
      continue;
    }
    ASSERT_TRUE(got.ok()) << r.decimal;
    EXPECT_EQ(utils::HexEncode(*got), r.hex) << r.decimal;
    // The comparison is on bytes because the text is not unique: "000" returns as "0" and "+255"
    // as "255", yet both give the same bytes again.
    EXPECT_EQ(*AmountToBytes(AmountFromBytes(*got)), *got);
  }
  EXPECT_EQ(AmountFromBytes(""), "0");
  // Padded bytes are accepted when reading, although AmountToBytes does not produce them: 00 01 00
  // is 256.
  EXPECT_EQ(AmountFromBytes(std::string("\x00\x01\x00", 3)), "256");

  pb::TxDataAccount payee;
  payee.set_address("$");
  payee.set_amount("10");
  payee.set_frozen_height(-1);
  Result<pb::TxOutput> out = TxOutputFromAccount(payee);
  ASSERT_TRUE(out.ok());
  // The amount 10 is the single byte 0x0a, which the debug text prints as a newline escape.
  EXPECT_EQ(out->ShortDebugString(), R"(amount: "\n" to_addr: "$" frozen_height: -1)");
  payee.set_amount("-10");
  EXPECT_TRUE(TxOutputFromAccount(payee).status().Is(kErrBadAmount));
}

TEST(Convert, PeerInfoGivesTheNeighboursAddressesOnly) {
  protos::PeerInfo info;
  info.set_address("/ip4/127.0.0.1/tcp/1");
  info.add_peer()->set_address("/ip4/127.0.0.2/tcp/2");
  info.add_peer()->set_address("/ip4/127.0.0.3/tcp/3");
  // The node's own address, ending in tcp/1, must be missing from the result.
  EXPECT_EQ(PeerInfoToStrings(info),
            (std::vector<std::string>{"/ip4/127.0.0.2/tcp/2", "/ip4/127.0.0.3/tcp/3"}));
  EXPECT_TRUE(PeerInfoToStrings(protos::PeerInfo()).empty());
}

TEST(Convert, AclStatusIsNoTwin) {
  // The header shifts every field: the shared record reads other fields than were written.
  pb::AclStatus api;
  api.set_bcname("qchain");
  api.set_accountname("QV1234567890123456@qchain");
  // The conversion succeeds although the records do not match: the API's bcname has the field
  // number of the shared accountname, and both are text. No error reports such a mismatch, so only
  // true twins may go through ConvertTwin.
  protos::AclStatus core = *ConvertTwin<protos::AclStatus>(&api);
  EXPECT_NE(core.bcname(), "qchain");
  EXPECT_EQ(core.accountname(), "qchain");

  protos::Acl acl;
  acl.mutable_pm()->set_rule(protos::SIGN_THRESHOLD);
  acl.mutable_pm()->set_acceptvalue(1);
  (*acl.mutable_aksweight())["a"] = 0.5;
  std::optional<pb::Acl> got = AclToQchain(&acl);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->pm().rule(), pb::SIGN_THRESHOLD);
  // 0.5 is exact in binary, so comparing for equality is sound here.
  EXPECT_EQ(got->aksweight().at("a"), 0.5);
}

}  // namespace
}  // namespace qchain::service
