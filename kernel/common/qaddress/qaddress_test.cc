/*
 * Checks loading an account's address and keys from a directory, using files that the default
 * crypto client exports. One test loads a fresh account and compares it with what the client
 * derives from the same keys; the other leaves out or spoils one file at a time and checks which
 * step the error text names.
 */
#include "kernel/common/qaddress/qaddress.h"

#include <gtest/gtest.h>

#include "crypto/core/testdata/test_util.h"
#include "lib/crypto/client/registry.h"

namespace qchain::qaddress {
namespace {

using crypto::testing::TempDir;
using crypto::testing::WriteFile;

TEST(QAddressTest, LoadsAKeyDirectory) {
  auto client = *crypto::client::CreateCryptoClient("default");
  TempDir dir_tmp("qccrypto");
  // Nothing here creates this subdirectory, so the export has to.
  std::string dir = dir_tmp.path() + "/keys";
  ASSERT_TRUE(client->ExportNewAccount(dir).ok());
  auto a = LoadAddrInfo(dir, *client);
  ASSERT_TRUE(a.ok()) << a.status().ToString();
  EXPECT_EQ(*client->GetAddressFromPublicKey(a->public_key), a->address);
  // Dereferences both sides to compare the key numbers rather than the pointers.
  EXPECT_EQ(*a->private_key.d, *client->GetEcdsaPrivateKeyFromJsonStr(a->private_key_str)->d);
  // The address file is taken byte for byte.
  WriteFile(dir + "/address", a->address + "\n");
  EXPECT_EQ(*LoadAddress(dir), a->address + "\n");
  // Loading succeeds although the address no longer equals the one derived from the public key,
  // and a trailing slash on the directory is accepted.
  EXPECT_EQ(LoadAddrInfo(dir + "/", *client)->address, a->address + "\n");
}

TEST(QAddressTest, FailuresTable) {
  auto client = *crypto::client::CreateCryptoClient("default");
  TempDir good_tmp("qccrypto");
  std::string good = good_tmp.path();
  ASSERT_TRUE(client->ExportNewAccount(good).ok());
  std::string priv = crypto::testing::ReadAll(good + "/private.key");
  std::string pub = crypto::testing::ReadAll(good + "/public.key");
  struct Case {
    const char* name;
    const char* address;  // nullptr: file absent
    // An empty text, here or in public_key, means the file is not written.
    std::string private_key;
    std::string public_key;
    const char* error_prefix;
  } cases[] = {
      {"no address", nullptr, priv, pub, "read address error: "},
      {"no private key", "a", "", pub, "read private.key error: "},
      {"bad private key", "a", "{", pub, "decode private.key error: "},
      {"no public key", "a", priv, "", "read public.key error: "},
      {"sm2 public key", "a", priv, R"({"Curvname":"SM2-P-256","X":1,"Y":2})",
       "decode public.key error: curve [SM2-P-256] is not supported yet."},
  };
  for (const auto& c : cases) {
    TempDir dir_tmp("qccrypto");
    std::string dir = dir_tmp.path();
    if (c.address) WriteFile(dir + "/address", c.address);
    if (!c.private_key.empty()) WriteFile(dir + "/private.key", c.private_key);
    if (!c.public_key.empty()) WriteFile(dir + "/public.key", c.public_key);
    auto a = LoadAddrInfo(dir, *client);
    ASSERT_FALSE(a.ok()) << c.name;
    // With start position 0, rfind can match only at the very beginning, so 0 means the message
    // starts with the prefix.
    EXPECT_EQ(a.status().message().rfind(c.error_prefix, 0), 0u)
        << c.name << ": " << a.status().message();
  }
  TempDir only_tmp("qccrypto");
  std::string only = only_tmp.path();
  // LoadAddress works without any key files.
  WriteFile(only + "/address", "addr");
  EXPECT_EQ(*LoadAddress(only), "addr");
  TempDir empty("qccrypto");
  EXPECT_NE(LoadAddress(empty.path()).status().message().find("no such file or directory"),
            std::string::npos);
}

}  // namespace
}  // namespace qchain::qaddress
