// A block signed through the chain's crypto client verifies with the openssl command line:
// the signature is plain DER ECDSA over the 32-byte block id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bcs/ledger/qledger/ledger/client_crypto.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/ledger/testing.h"
#include "lib/crypto/client/registry.h"

namespace qchain::ledger {
namespace {

// The temporary stream is closed at the end of the statement, so the data is on file before the
// next shell command reads it. Binary mode keeps ids and signatures byte for byte.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(BlockSignatureTest, VerifiesWithOpensslOverTheBlockId) {
  testing::Chain c;
  auto client = crypto::client::CreateCryptoClient("default");
  ASSERT_TRUE(client.ok());
  auto account = (*client)->CreateNewAccountWithMnemonic(2, 1);
  ASSERT_TRUE(account.ok()) << account.status().message();

  LedgerCtx ctx = c.Ctx();
  // The factory must be replaced before the ledger is created from this context, so that signing
  // and verifying go through the client's crypto.
  ctx.crypto_factory = ClientCryptoFactory();
  auto l = Ledger::CreateLedger(ctx, testing::kGenesis);
  ASSERT_TRUE(l.ok()) << l.status().message();
  auto root_tx = txgen::GenerateRootTx(testing::kGenesis);
  auto root = (*l)->FormatRootBlock({*root_tx});
  ASSERT_TRUE((*l)->ConfirmBlock(&*root, true).succ);

  auto txs = c.Txs(2);
  auto block = (*l)->FormatBlock(txs, account->address, account->json_private_key, 77, 1, 2,
                                 root->blockid());
  ASSERT_TRUE(block.ok()) << block.status().message();
  EXPECT_EQ(block->pubkey(), account->json_public_key);
  ASSERT_TRUE((*l)->VerifyBlock(*block, "t"));

  const std::string dir = c.root;
  // The raw id is written, not its hexadecimal form, because pkeyutl takes its input as the
  // already hashed value.
  WriteFile(dir + "/id.bin", block->blockid());
  WriteFile(dir + "/sig.der", block->sign());
  WriteFile(dir + "/pub.json", block->pubkey());
  // The key's X and Y are read as decimal integers and turned into a PEM file, the form openssl
  // reads. The script sits in shell double quotes, so it uses only single quotes inside.
  const std::string to_pem =
      "python3 -c \"import json,sys;"
      "from cryptography.hazmat.primitives.asymmetric import ec;"
      "from cryptography.hazmat.primitives import serialization as s;"
      "k=json.load(open(sys.argv[1]));"
      "p=ec.EllipticCurvePublicNumbers(int(k['X']),int(k['Y']),ec.SECP256R1()).public_key();"
      "open(sys.argv[2],'wb').write(p.public_bytes(s.Encoding.PEM,"
      "s.PublicFormat.SubjectPublicKeyInfo))\" " +
      dir + "/pub.json " + dir + "/pub.pem";
  // Stops here on failure: without the PEM file the last check, which expects openssl to fail,
  // would pass for the wrong reason.
  ASSERT_EQ(std::system(to_pem.c_str()), 0);
  const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + dir + "/pub.pem -in " +
                             dir + "/id.bin -sigfile " + dir + "/sig.der >/dev/null 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  // A signature over another id does not verify.
  std::string other = block->blockid();
  // Flipping one bit keeps the length at 32 bytes, so only the content can cause the refusal. The
  // same command is run again and picks up the rewritten id.bin.
  other[0] ^= 1;
  WriteFile(dir + "/id.bin", other);
  EXPECT_NE(std::system(verify.c_str()), 0);
}

}  // namespace
}  // namespace qchain::ledger
