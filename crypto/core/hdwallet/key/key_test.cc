#include "crypto/core/hdwallet/key/key.h"

#include <gtest/gtest.h>

#include "crypto/core/account/account.h"
#include "crypto/core/aes/aes.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/testdata/test_util.h"
#include "lib/utils/base64.h"

namespace qchain::crypto::key {
namespace {

using testing::Hex;

TEST(AesTest, CbcWithKeyPrefixVector) {
  struct Case {
    size_t data_len;
    size_t cipher_len;
  } cases[] = {{0, 16}, {15, 16}, {16, 32}, {33, 48}};
  std::string k = PasswordKey("pw");
  for (const auto& c : cases) {
    std::string data(c.data_len, 'x');
    auto ct = aes::Encrypt(data, k);
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(ct->size(), c.cipher_len);
    EXPECT_EQ(*aes::Encrypt(data, k), *ct);  // deterministic
    EXPECT_EQ(*aes::Decrypt(*ct, k), data);
  }
  for (size_t n : {16u, 24u, 32u}) EXPECT_TRUE(aes::Encrypt("d", std::string(n, 'k')).ok());
  EXPECT_TRUE(aes::Encrypt("d", "0123456789").status().Is(kErrAesKeySize));
  EXPECT_TRUE(aes::Decrypt("", k).status().Is(kErrCipherTextLength));
  EXPECT_TRUE(aes::Decrypt(std::string(17, 'c'), k).status().Is(kErrCipherTextLength));
  // A last plain byte above the length is a wrong password.
  std::string high(16, '\x20');
  auto high_ct = aes::Encrypt(high, k);
  EXPECT_TRUE(aes::Decrypt(high_ct->substr(0, 16), k).status().Is(kErrPwWrong));
  // Padding Encrypt never writes (a last byte of 0, bytes that differ) is a wrong password,
  // not garbage handed back as the text; a whole block of padding is the empty text.
  for (const std::string& block :
       {std::string(16, '\0'), std::string(13, 'x') + "\x03\x02\x03"}) {
    auto raw = aes::Encrypt(block, k);  // 32 bytes: the block, then a padding block
    EXPECT_TRUE(aes::Decrypt(raw->substr(0, 16), k).status().Is(kErrPwWrong));
  }
  auto pad_only = aes::Encrypt(std::string(16, '\x10'), k);
  EXPECT_EQ(*aes::Decrypt(pad_only->substr(0, 16), k), "");
}

// The stored file decrypts with the openssl command line: Base64, then AES-256-CBC under
// DoubleSha256(password) with the key's first 16 bytes as the vector.
TEST(PasswordKeyTest, PrivateKeyFileDecryptsWithOpenssl) {
  testing::TempDir dir_tmp("qccrypto");
  std::string dir = dir_tmp.path() + "/enc";
  std::string mnemonic =
      *rand::GenerateMnemonic(std::string(15, '\x42') + "\x10", rand::kSimplifiedChinese);
  auto info = CreateAndSaveSecretKeyWithMnemonic(dir, rand::kSimplifiedChinese, mnemonic, "s3cret");
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  auto acc = account::GenerateAccountByMnemonic(mnemonic, rand::kSimplifiedChinese);
  EXPECT_EQ(info->address, acc->address);
  EXPECT_EQ(testing::ModeOf(dir + "/private.key"), 0600u);
  EXPECT_EQ(testing::ModeOf(dir), 0700u);

  std::string k = hash::DoubleSha256("s3cret");
  int rc = 0;
  std::string out =
      testing::Run("base64 -d " + dir + "/private.key | openssl enc -d -aes-256-cbc -K " + Hex(k) +
                       " -iv " + Hex(k.substr(0, 16)),
                   &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, acc->json_private_key);

  // Read back with and without the trailing "/"; a wrong password fails.
  for (const std::string& path : {dir, dir + "/"}) {
    auto key = GetEcdsaPrivateKeyFromFile(path, "s3cret");
    ASSERT_TRUE(key.ok()) << path << ": " << key.status().ToString();
    EXPECT_EQ(*account::GetEcdsaPrivateKeyJsonFormat(*key), acc->json_private_key);
  }
  auto wrong = GetEcdsaPrivateKeyFromFile(dir, "wrong");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().message().find("s3cret"), std::string::npos);
}

TEST(PasswordKeyTest, AccountEncryptionAndStrings) {
  account::ECDSAAccount empty;
  EXPECT_TRUE(EncryptAccount(empty, "pw").status().Is(kErrParam));
  auto acc = account::CreateNewAccountWithMnemonic(rand::kEnglish, 1, 1);
  ASSERT_TRUE(acc.ok());
  auto cloud = EncryptAccount(*acc, "pw");
  ASSERT_TRUE(cloud.ok());
  EXPECT_EQ(cloud->address, acc->address);
  EXPECT_EQ(*DecryptByKey(cloud->encrypted_mnemonic, "pw"), acc->mnemonic);
  auto key = GetEcdsaPrivateKeyFromString(cloud->json_encrypted_private_key, "pw");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*account::GetAddressFromPublicKey(key->pub), acc->address);
  account::ECDSAAccount plain = *acc;
  plain.mnemonic.clear();
  EXPECT_TRUE(EncryptAccount(plain, "pw")->encrypted_mnemonic.empty());

  testing::TempDir dir_tmp("qccrypto");
  std::string dir = dir_tmp.path();
  ASSERT_TRUE(SaveAccountFile(*cloud, dir).ok());
  EXPECT_EQ(*Base64Decode(testing::ReadAll(dir + "/address")), acc->address);
  EXPECT_EQ(*GetBinaryEcdsaPrivateKeyFromFile(dir, "pw"), acc->json_private_key);
}

}  // namespace
}  // namespace qchain::crypto::key
