/*
 * Tests the digest functions against known values, and Base58 against fixed pairs and a slow
 * second implementation. ReferenceEncode does the conversion digit by digit, and the library's
 * encoder has to agree with it on random and patterned inputs. Decoding is checked mostly as the
 * inverse of encoding, with a few direct cases for odd or unusable texts.
 */
#include "crypto/core/hash/hash.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/core/base58/base58.h"
#include "crypto/core/testdata/test_util.h"

namespace qchain::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

TEST(HashTest, KnownDigests) {
  EXPECT_EQ(Hex(hash::HashUsingSha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No fixed value here: the double hash only has to equal two nested single ones.
  EXPECT_EQ(hash::DoubleSha256(""), hash::HashUsingSha256(hash::HashUsingSha256("")));
  EXPECT_EQ(Hex(hash::HashUsingRipemd160("abc")), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  EXPECT_EQ(Hex(hash::HashUsingRipemd160("")), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
  // HMAC-SHA512 of the well-known "Jefe" case.
  EXPECT_EQ(Hex(hash::HashUsingHmac512("what do ya want for nothing?", "Jefe")),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  // Takes the path in Hmac that replaces the key pointer of an empty key.
  EXPECT_EQ(hash::HashUsingHmac512("data", "").size(), 64u);
}

// Each leading zero byte becomes one '1', and the rest is a base-58 number. Bytes 00 00 01 give
// "11" and then digit 1, written '2'. For ff, 255 = 4 * 58 + 23, and digits 4 and 23 are '5' and
// 'Q'.
TEST(Base58Test, EncodeDecodeTable) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {std::string("\0\0\x01", 3), "112"},
      {std::string("\0", 1), "1"},
      {std::string("\0\0\0", 3), "111"},
      {"Hello World!", "2NEpo7TZRRrLZSi2U"},
      {Unhex("00eb15231dfceb60925886b67d065299925915aeb172c06647"),
       "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {std::string(1, '\xff'), "5Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58::Encode(c.bytes), c.text) << Hex(c.bytes);
    EXPECT_EQ(base58::Decode(c.text), c.bytes) << c.text;
  }
}

// The conversion one digit at a time, as the reference for the limb-wise one.
std::string ReferenceEncode(std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Least significant digit first, so a growing number only appends at the end; the output loop
  // runs backwards for that reason.
  std::vector<uint8_t> digits;
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = static_cast<uint8_t>(bytes[i]);
    for (auto& d : digits) {
      // Multiplies the number so far by 256 and adds the new byte. For bytes 01 00, the digits are
      // {1} after the first byte; then 256 = 4 * 58 + 24 leaves {24, 4}, written "5R".
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    for (; carry > 0; carry /= 58) digits.push_back(static_cast<uint8_t>(carry % 58));
  }
  // Leading zero bytes add nothing to the number, so they are counted beforehand and written
  // separately.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += base58::kAlphabet[*it];
  return out;
}

// Every length from 0 to 80 bytes, with runs of zero and 0xff bytes in front, inside and at the
// end, encodes as the reference does and decodes back; a text with non-minimal zero digits
// after the leading ones decodes to the same bytes.
TEST(Base58Test, AgreesWithTheDigitWiseConversion) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(58);
  for (size_t len = 0; len <= 80; ++len) {
    for (int variant = 0; variant < 6; ++variant) {
      std::string b(len, '\0');
      for (auto& c : b) c = static_cast<char>(rng());
      // Three zeros go in whatever was removed, so for lengths 1 and 2 the string grows to three
      // bytes. Variant 0 matches none of these lines and stays random.
      if (variant == 1 && len > 0) b.replace(0, std::min<size_t>(len, 3), 3, '\0');
      if (variant == 2) b.assign(len, '\0');
      if (variant == 3) b.assign(len, '\xff');
      if (variant == 4 && len > 4) b.replace(len / 2, 4, 4, '\0');
      if (variant == 5 && len > 0) b.back() = '\0';
      const std::string text = base58::Encode(b);
      ASSERT_EQ(text, ReferenceEncode(b)) << Hex(b);
      ASSERT_EQ(base58::Decode(text), b) << text;
    }
  }
  EXPECT_EQ(base58::Decode("1112"), std::string("\0\0\0\x01", 4));
  // 'z' is the last letter of the alphabet, digit 57 or 0x39.
  EXPECT_EQ(base58::Decode("z"), std::string("\x39", 1));
  // Goes from text to bytes and back, with the largest number that forty digits can hold.
  EXPECT_EQ(base58::Encode(base58::Decode(std::string(40, 'z'))), std::string(40, 'z'));
}

TEST(Base58Test, ForeignCharactersDecodeToEmpty) {
  for (const char* bad : {"0", "O", "I", "l", "11l", "2NEpo7TZ RRrLZSi2U", "abc+", "\xc3\xa9"}) {
    EXPECT_EQ(base58::Decode(bad), "") << bad;
  }
}

}  // namespace
}  // namespace qchain::crypto
