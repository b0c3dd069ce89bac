/*
 * Tests the proposal text and its digest, signing and verifying between two accounts, and
 * agreement with openssl and Python's cryptography package. The fixture gives each test a client
 * and the accounts alice and bob. The last test trades files and printed text with the external
 * tools in both directions, so it needs Python, that package and openssl on the machine.
 */
#include "kernel/consensus/base/driver/chained-bft/crypto/crypto.h"

#include <gtest/gtest.h>

#include "lib/crypto/client/registry.h"
#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::consensus::chainedbft {
namespace {

std::shared_ptr<qaddress::Address> Account(crypto::base::CryptoClient& c, const std::string& seed) {
  auto a = std::make_shared<qaddress::Address>();
  // The fixed tail lengthens the short names, so that alice becomes a seed of 37 bytes.
  a->private_key = *c.GenerateKeyBySeed(seed + std::string(32, 's'));
  a->public_key = a->private_key.pub;
  a->public_key_str = *c.GetEcdsaPublicKeyJsonFormatStr(a->private_key);
  // The address is derived from the same key whose JSON form is stored, which is the relation
  // VerifyVoteMsgSign tests.
  a->address = *c.GetAddressFromPublicKey(a->public_key);
  return a;
}

// The client is created in the initializer list because the constructor's body already needs it to
// make both accounts.
class CryptoTest : public ::testing::Test {
 protected:
  CryptoTest() : client_(*crypto::client::CreateCryptoClient("default")) {
    alice_ = Account(*client_, "alice");
    bob_ = Account(*client_, "bob");
  }
  std::shared_ptr<crypto::base::CryptoClient> client_;
  std::shared_ptr<qaddress::Address> alice_, bob_;
};

TEST(ProposalDigest, FourJsonLines) {
  chainedBftPb::ProposalMsg m;
  m.set_proposalview(12);
  m.set_proposalid(std::string("\x01\x02", 2));
  m.set_timestamp(5);
  m.set_justifyqc("{}");
  // The lines are the view, the id 01 02 as AQI=, the timestamp, and the justify {} as e30=. The
  // last line ends with a line feed too.
  EXPECT_EQ(EncodeProposalMsg(m), "12\n\"AQI=\"\n5\n\"e30=\"\n");
  // hashlib: sha256(sha256(b'12\n"AQI="\n5\n"e30="\n').digest()).hexdigest()
  EXPECT_EQ(utils::HexEncode(ProposalMsgDigest(m)),
            "dcca97a4d75c80fe45e9b3ecc8316deb904ee4b24fc8c0a5a187a832d5d8a94a");
  // Sign and MsgDigest are not covered.
  const std::string d = ProposalMsgDigest(m);
  // SignProposalMsg fills these two fields after the digest is made, so a digest that covered them
  // could not be computed again by a receiver.
  m.set_msgdigest("x");
  m.mutable_sign()->set_address("y");
  EXPECT_EQ(ProposalMsgDigest(m), d);
  // Empty byte fields are null.
  chainedBftPb::ProposalMsg empty;
  EXPECT_EQ(EncodeProposalMsg(empty), "0\nnull\n0\nnull\n");
}

TEST_F(CryptoTest, SignedProposalAndVoteVerify) {
  CBFTCrypto c(alice_, client_);
  chainedBftPb::ProposalMsg m;
  m.set_proposalview(3);
  m.set_proposalid("block-id");
  m.set_timestamp(99);
  ASSERT_TRUE(c.SignProposalMsg(&m).ok());
  EXPECT_EQ(m.msgdigest(), ProposalMsgDigest(m));
  EXPECT_EQ(m.sign().address(), alice_->address);
  // A proposal's signature has the same form as a vote's, so the vote check serves for it when
  // given the digest as the signed bytes.
  auto ok = c.VerifyVoteMsgSign(m.sign(), m.msgdigest());
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);

  auto vote = c.SignVoteMsg("block-id");
  ASSERT_TRUE(vote.ok());
  CBFTCrypto other(bob_, client_);
  // Bob's instance can check Alice's vote because the check uses the key inside the signature and
  // not the key of the instance.
  EXPECT_TRUE(*other.VerifyVoteMsgSign(*vote, "block-id"));
  // A well-formed signature over other bytes is false without error.
  auto wrong = other.VerifyVoteMsgSign(*vote, "block-iX");
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(*wrong);
}

TEST_F(CryptoTest, KeyOfAnotherAddressIsAnError) {
  CBFTCrypto c(alice_, client_);
  auto vote = *c.SignVoteMsg("id");
  // The signature and key stay Alice's and only the named address changes, so the check has to
  // fail before the signature is looked at.
  vote.set_address(bob_->address);
  auto r = c.VerifyVoteMsgSign(vote, "id");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrAddrNotMatchPk));
  // Expects Alice's address in the text, since that is what the key derives to, although the vote
  // names Bob.
  EXPECT_EQ(r.status().message(), "VerifyVoteMsgSign error, addr not match pk: " + alice_->address);
  // Now the key cannot be parsed, so the error comes a step earlier, before an address can be
  // derived.
  vote.set_publickey("not json");
  EXPECT_FALSE(c.VerifyVoteMsgSign(vote, "id").ok());
}

// Our vote signatures verify with openssl over the raw proposal id and with
// python3-cryptography over a prehashed digest, and theirs pass VerifyVoteMsgSign.
TEST_F(CryptoTest, SignaturesInteroperate) {
  qchain::testing::TempDir dir("cbft");
  CBFTCrypto c(alice_, client_);
  // Exactly 32 bytes, the length of a SHA-256 digest, which Prehashed requires of its input.
  const std::string digest(32, '\x5a');
  auto vote = *c.SignVoteMsg(digest);
  qchain::testing::WriteFile(dir / "d.bin", digest);
  qchain::testing::WriteFile(dir / "sig.der", vote.sign());
  qchain::testing::WriteFile(dir / "pub.json", vote.publickey());
  // The script rebuilds the public key from the X and Y of the JSON and writes it as PEM before
  // verifying. Its verify call raises an exception on a mismatch, so ok is printed only for a good
  // signature.
  const std::string py =
      std::string(qchain::testing::kPython) +
      " -c \"import json,sys;"
      "from cryptography.hazmat.primitives.asymmetric import ec, utils;"
      "from cryptography.hazmat.primitives import hashes, serialization as s;"
      "k=json.load(open(sys.argv[1]));"
      "p=ec.EllipticCurvePublicNumbers(int(k['X']),int(k['Y']),ec.SECP256R1()).public_key();"
      "open(sys.argv[2],'wb').write(p.public_bytes(s.Encoding.PEM,"
      "s.PublicFormat.SubjectPublicKeyInfo));"
      "d=open(sys.argv[3],'rb').read();"
      "p.verify(open(sys.argv[4],'rb').read(),d,ec.ECDSA(utils.Prehashed(hashes.SHA256())));"
      "print('ok')\" " +
      dir.path() + "/pub.json " + dir.path() + "/pub.pem " + dir.path() + "/d.bin " + dir.path() +
      "/sig.der";
  int rc = 0;
  EXPECT_EQ(qchain::testing::Run(py, &rc), "ok\n");
  EXPECT_EQ(rc, 0);
  // Runs after the script because it reads the pub.pem written there. pkeyutl takes the input as
  // an already computed digest, and with the output discarded the exit status alone tells the
  // result.
  const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + dir.path() +
                             "/pub.pem -in " + dir.path() + "/d.bin -sigfile " + dir.path() +
                             "/sig.der >/dev/null 2>&1";
  qchain::testing::Run(verify, &rc);
  EXPECT_EQ(rc, 0);

  // A signature python3-cryptography makes with a fresh key passes VerifyVoteMsgSign once the
  // key is given in the node's JSON form under its derived address.
  const std::string gen =
      std::string(qchain::testing::kPython) +
      " -c \"import json;"
      "from cryptography.hazmat.primitives.asymmetric import ec, utils;"
      "from cryptography.hazmat.primitives import hashes;"
      "k=ec.generate_private_key(ec.SECP256R1());n=k.public_key().public_numbers();"
      "s=k.sign(bytes([0x5a])*32,ec.ECDSA(utils.Prehashed(hashes.SHA256())));"
      "print(json.dumps({'Curvname':'P-256','X':n.x,'Y':n.y},separators=(',',':')));"
      "print(s.hex())\"";
  // The output has two lines, first the public key as JSON and then the signature in hex.
  std::string out = qchain::testing::Run(gen, &rc);
  ASSERT_EQ(rc, 0);
  // Splits the two lines. The JSON is printed without line feeds, so the first one found ends the
  // key.
  const size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  chainedBftPb::QuorumCertSign theirs;
  theirs.set_publickey(out.substr(0, nl));
  auto key = client_->GetEcdsaPublicKeyFromJsonStr(theirs.publickey());
  ASSERT_TRUE(key.ok()) << key.status().message();
  // The address must be derived from this fresh key, or the check would stop at the address
  // comparison and never reach the signature.
  theirs.set_address(*client_->GetAddressFromPublicKey(*key));
  // The line feed that print adds has to go before decoding, as it is not a hex digit.
  std::string sig_hex = out.substr(nl + 1);
  while (!sig_hex.empty() && sig_hex.back() == '\n') sig_hex.pop_back();
  theirs.set_sign(*utils::HexDecode(sig_hex));
  // Completes the other direction: the signature was made over the same 32 bytes of 5a that digest
  // holds, by a key this client did not create.
  auto ok = c.VerifyVoteMsgSign(theirs, digest);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_TRUE(*ok);
}

}  // namespace
}  // namespace qchain::consensus::chainedbft
