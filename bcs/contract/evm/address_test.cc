/*
 * Takes chain names to 20-byte addresses and back and compares bytes, text and kind label.
 * Contract names and contract accounts are checked against fixed bytes, while plain addresses are
 * built here from a known hash so that version and checksum can be varied. The last cases go
 * through the two functions that choose the kind, DetermineEVMAddress by the leading bytes and
 * DetermineQchainAddress by the form of the name.
 */
#include "bcs/contract/evm/address.h"

#include <gtest/gtest.h>

#include "crypto/core/base58/base58.h"
#include "crypto/core/hash/hash.h"
#include "lib/utils/hex.h"

namespace qchain::evm {
namespace {

// The checksum is the first 4 bytes of the double SHA-256 over version and hash, 25 bytes in all
// before encoding.
std::string Base58Address(uint8_t version, const std::string& hash20) {
  std::string payload = std::string(1, static_cast<char>(version)) + hash20;
  return crypto::base58::Encode(payload + crypto::hash::DoubleSha256(payload).substr(0, 4));
}

TEST(Address, ContractNames) {
  struct Case {
    std::string name;
    std::string hex;  // "" for an error
  };
  // The prefix, dashes and name must fill 20 bytes: "counter" has 7 characters, so 4 + 9 + 7.
  const Case cases[] = {
      // nine dashes between 1111 and the name
      {"counter", "313131312D2D2D2D2D2D2D2D2D636F756E746572"},
      {"abcd", "313131312D2D2D2D2D2D2D2D2D2D2D2D61626364"},
      // sixteen characters: no dash
      {"sixteen_chars_ok", "313131317369787465656E5F63686172735F6F6B"},
      {"seventeen_chars_x", ""},
  };
  for (const auto& c : cases) {
    Result<Address> a = ContractNameToEVMAddress(c.name);
    if (c.hex.empty()) {
      // Seventeen characters and the prefix make 21 bytes. The message shows those bytes in
      // upper-case hex, hence the conversion of the expected text.
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(
          a.status().message(), "slice passed as address '" +
                                    [](std::string h) {
                                      for (auto& ch : h) ch = static_cast<char>(std::toupper(ch));
                                      return h;
                                    }(utils::HexEncode("1111" + c.name)) +
                                    "' has 21 bytes but should have 20 bytes");
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.name;
    auto q = DetermineQchainAddress(c.name);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->first, c.hex);
    EXPECT_EQ(q->second, "contract-name");
    EXPECT_EQ(EVMAddressToContractName(*a), c.name);
    auto back = DetermineEVMAddress(*a);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->first, c.name);
    EXPECT_EQ(back->second, "contract-name");
  }
}

TEST(Address, ContractAccounts) {
  const std::string account = "QV1234567890123456@chainA";
  ASSERT_TRUE(DetermineContractAccount(account));
  EXPECT_FALSE(DetermineContractAccount("QV1234567890123456"));  // needs "@"
  // Has the prefix and the "@" but 5 digits in place of 16.
  EXPECT_FALSE(DetermineContractAccount("QV12345@x"));
  Result<Address> a = ContractAccountToEVMAddress(account);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::string(AsText(*a)), "11121234567890123456");
  auto back = DetermineEVMAddress(*a);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first, "1234567890123456");  // digits only, chain name gone
  EXPECT_EQ(back->second, "contract-account");
  auto q = DetermineQchainAddress(account);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->second, "contract-account");
  // ASCII codes in hex: 31313132 is "1112", then 31 to 39 and 30 to 36 are the digits.
  EXPECT_EQ(q->first, "3131313231323334353637383930313233343536");
  EXPECT_FALSE(ContractAccountToEVMAddress("not an account").ok());
}

TEST(Address, PlainAddresses) {
  std::string hash(20, '\0');
  // The bytes run from 0x90 to 0xA3, outside ASCII, so this hash can't be mistaken for a contract
  // address.
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<char>(0x90 + i);
  const std::string v1 = Base58Address(1, hash);
  Result<Address> a = QchainToEVMAddress(v1);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::string(AsText(*a)), hash);
  EXPECT_EQ(EVMAddressToQchain(*a), v1);  // version 1 comes back unchanged
  auto kind = DetermineEVMAddress(*a);
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(kind->second, "qchain");
  // Another version byte comes back as version 1 with a new checksum.
  const std::string v2 = Base58Address(2, hash);
  Result<Address> b = QchainToEVMAddress(v2);
  ASSERT_TRUE(b.ok());
  // Equal to v1 and not v2, because the 20 bytes carry no version.
  EXPECT_EQ(EVMAddressToQchain(*b), v1);
  // Too short, or outside the alphabet ("l" and "0" are not in it).
  for (const std::string& bad :
       {std::string("abc"), std::string("alice"), std::string("0OIl"), std::string()}) {
    Result<Address> r = QchainToEVMAddress(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().message(), bad + " is not a valid address");
  }
  // Bytes that begin with the ASCII of 1112 or 1111 are taken as contract addresses.
  Address looks = AddressFromBytes("1111" + std::string(16, '-').substr(0, 12) + "abcd");
  // The prefix, twelve dashes and "abcd" make exactly 20 bytes, the same as the address of
  // contract "abcd".
  EXPECT_EQ(DetermineEVMAddress(looks)->second, "contract-name");
  EXPECT_EQ(*DetermineContractNameFromEVM(looks), "abcd");
  EXPECT_FALSE(DetermineContractNameFromEVM(*a).ok());
  // An invalid contract name is read as a plain address.
  auto q = DetermineQchainAddress(v1);
  // v1 is longer than the 16 characters a contract name may have, so it can't be one.
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->second, "qchain");
}

}  // namespace
}  // namespace qchain::evm
