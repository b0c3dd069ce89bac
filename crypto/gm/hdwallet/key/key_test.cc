/*
 * Exercises password-protected keys from creation through storage to reading back. Stored files
 * are decrypted with openssl as an independent check of the format, and file modes, error texts
 * and captured log output are examined too. The tests use temporary directories, so they leave no
 * key files in fixed places.
 */
#include "crypto/gm/hdwallet/key/key.h"

#include <gtest/gtest.h>

#include "crypto/core/common/errors.h"
#include "crypto/core/testdata/test_util.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/hdwallet/rand/mnemonic.h"
#include "lib/utils/base64.h"

namespace qchain::gm::key {
namespace {

namespace testing = crypto::testing;

// Runs a command that is expected to succeed; a failure is recorded with the command text, but the
// test goes on with whatever output came.
std::string Sh(const std::string& cmd) {
  int rc = 0;
  std::string out = testing::Run(cmd, &rc);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

// The stored file decrypts with the openssl command line: Base64, then AES-256-CBC under
// SM3(password) (from openssl too) with the key's first 16 bytes as the vector.
TEST(GmPasswordKeyTest, PrivateKeyFileDecryptsWithOpenssl) {
  testing::TempDir root("gm-key");
  std::string dir = root / "enc";
  // Fixed entropy of 15 + 1 = 16 bytes gives the same mnemonic on each run.
  std::string mnemonic =
      *rand::GenerateMnemonic(std::string(15, '\x42') + "\x20", rand::kSimplifiedChinese);
  ::testing::internal::CaptureStderr();
  auto info = CreateAndSaveSecretKeyWithMnemonic(dir, rand::kSimplifiedChinese, mnemonic, "s3cret");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  // Derives the account again without touching the disk, as the reference for the saved one.
  auto acc = account::GenerateAccountByMnemonic(mnemonic, rand::kSimplifiedChinese);
  EXPECT_EQ(info->address, acc->address);
  EXPECT_EQ(info->mnemonic, mnemonic);
  EXPECT_EQ(info->entropy_byte, acc->entropy_byte);
  EXPECT_EQ(testing::ModeOf(dir), 0700u);
  EXPECT_EQ(testing::ModeOf(dir + "/private.key"), 0600u);
  EXPECT_EQ(testing::ModeOf(dir + "/address"), 0u) << "only the private key is written";

  // printf %s adds no line break, so openssl hashes just the six password bytes.
  std::string k = Sh("printf %s s3cret | openssl dgst -sm3 -r | cut -c1-64");
  // Drops the line break that cut prints after the 64 digits.
  k.resize(64);
  EXPECT_EQ(testing::Hex(PasswordKey("s3cret")), k);
  // openssl takes key and vector in hex, so the vector's 16 bytes are the first 32 digits of k.
  EXPECT_EQ(Sh("base64 -d " + dir + "/private.key | openssl enc -d -aes-256-cbc -K " + k + " -iv " +
               k.substr(0, 32)),
            acc->json_private_key);

  // Read back with and without the trailing "/".
  for (const std::string& path : {dir, dir + "/"}) {
    auto key = GetEcdsaPrivateKeyFromFile(path, "s3cret");
    ASSERT_TRUE(key.ok()) << path << ": " << key.status().ToString();
    EXPECT_EQ(*account::GetEcdsaPrivateKeyJsonFormat(*key), acc->json_private_key);
    EXPECT_EQ(*GetBinaryEcdsaPrivateKeyFromFile(path, "s3cret"), acc->json_private_key);
  }
}

TEST(GmPasswordKeyTest, WrongPasswordsAndBrokenFilesFailWithoutSecrets) {
  testing::TempDir root("gm-key");
  auto info = CreateAndSaveSecretKey(root.path(), rand::kEnglish, 2, "right horse", 2);
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  size_t cut = 0;
  // Finds the third space, the end of the third word. The npos test matters because npos + 1 wraps
  // to 0 and would restart the search.
  for (int w = 0; w < 3 && cut != std::string::npos; ++w) cut = info->mnemonic.find(' ', cut + 1);
  const std::string first_words = info->mnemonic.substr(0, cut);
  for (int i = 0; i < 20; ++i) {
    std::string pw = "guess" + std::to_string(i);
    ::testing::internal::CaptureStderr();
    auto r = GetEcdsaPrivateKeyFromFile(root.path(), pw);
    std::string log = ::testing::internal::GetCapturedStderr();
    // The suite's padding check looks at the last byte only, so for a key text this long a
    // wrong password mostly decrypts to garbage that then fails as JSON.
    ASSERT_FALSE(r.ok());
    for (const std::string& text : {log, r.status().message()}) {
      EXPECT_EQ(text.find(pw), std::string::npos) << text;
      EXPECT_EQ(text.find("right horse"), std::string::npos) << text;
      // Its first three words: one word alone may be a word of the message ("private").
      EXPECT_EQ(text.find(first_words), std::string::npos) << text;
    }
  }

  // Replaces the good key file, so even the right password must now fail, at the Base64 step.
  testing::WriteFile(root / "private.key", "not base64!");
  EXPECT_FALSE(GetBinaryEcdsaPrivateKeyFromFile(root.path(), "right horse").ok());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(GetBinaryEcdsaPrivateKeyFromFile(root / "missing", "x").ok());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("does not exist"), std::string::npos);
  EXPECT_FALSE(CreateAndSaveSecretKey(root.path(), rand::kEnglish, 2, "pw", 1).ok());
  EXPECT_FALSE(CreateAndSaveSecretKeyWithMnemonic(root.path(), rand::kEnglish, "a b", "pw").ok());
}

TEST(GmPasswordKeyTest, CloudRecordsAndStrings) {
  account::ECDSAAccount empty;
  EXPECT_TRUE(EncryptAccount(empty, "pw").status().Is(crypto::kErrParam));
  auto acc = account::CreateNewAccountWithMnemonic(rand::kEnglish, 1, 2);
  ASSERT_TRUE(acc.ok());
  auto cloud = EncryptAccount(*acc, "pw");
  ASSERT_TRUE(cloud.ok());
  EXPECT_EQ(cloud->address, acc->address);
  EXPECT_EQ(*DecryptByKey(cloud->encrypted_mnemonic, "pw"), acc->mnemonic);
  EXPECT_EQ(*GetBinaryEcdsaPrivateKeyFromString(cloud->json_encrypted_private_key, "pw"),
            acc->json_private_key);
  auto key = GetEcdsaPrivateKeyFromString(cloud->json_encrypted_private_key, "pw");
  ASSERT_TRUE(key.ok());
  // Recomputing the address from the recovered key's public half ties that key to the account.
  EXPECT_EQ(*account::GetAddressFromPublicKey(key->pub), acc->address);
  // Works on a copy because acc is still compared with the saved files below.
  account::ECDSAAccount plain = *acc;
  plain.mnemonic.clear();
  EXPECT_TRUE(EncryptAccount(plain, "pw")->encrypted_mnemonic.empty());
  // The vector comes from the key and the key from the password, so equal inputs give equal cipher
  // texts.
  EXPECT_EQ(*EncryptByKey("text", "pw"), *EncryptByKey("text", "pw"));  // deterministic
  EXPECT_EQ(*DecryptByKey(*EncryptByKey("text", "pw"), "pw"), "text");
  // One block: a wrong password shows as "password is wrong" unless the last byte happens to
  // be below 16.
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    if (DecryptByKey(*EncryptByKey("text", "pw"), "pw" + std::to_string(i))
            .status()
            .Is(crypto::kErrPwWrong)) {
      ++refused;
    }
  }
  // About one wrong password in 16 passes the padding check, so some 1.25 of 20 are expected to
  // slip through; the bound leaves room for 6. Inputs are fixed, so the count does not vary
  // between runs.
  EXPECT_GE(refused, 14);

  testing::TempDir root("gm-key");
  // With mask 0 a default creation mode of 0666 would stay as it is, so seeing 0644 there shows
  // that the mode is chosen explicitly; 022 checks that a common mask gives the same modes.
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    std::string dir = root / ("cloud" + std::to_string(mask));
    // The mask belongs to the whole process, so it is restored before the ASSERT below can leave
    // the test.
    const mode_t old = ::umask(mask);
    Status st = SaveAccountFile(*cloud, dir);
    ::umask(old);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(*Base64Decode(testing::ReadAll(dir + "/address")), acc->address);
    EXPECT_EQ(testing::ModeOf(dir + "/address"), 0644u);
    EXPECT_EQ(testing::ModeOf(dir + "/private.key"), 0600u);
    EXPECT_EQ(testing::ModeOf(dir), 0700u);
    EXPECT_EQ(*GetBinaryEcdsaPrivateKeyFromFile(dir, "pw"), acc->json_private_key);
  }
}

}  // namespace
}  // namespace qchain::gm::key
