// EncodeSortedDump against nlohmann::json's own dump() of the same text, byte for byte: chosen
// numbers and strings, random documents, and random doubles by their bits.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "lib/json/json.h"

namespace qchain::json {
namespace {

// What the library prints for `text` read by it.
std::string TheirDump(const std::string& text) { return nlohmann::json::parse(text).dump(); }

// A text we cannot read or print is recorded as a failure and comes back as "", which no library
// dump equals. EXPECT is used since ASSERT cannot return from a function with a result.
std::string OurDump(const std::string& text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v.ok()) return "";
  auto out = EncodeSortedDump(*v);
  EXPECT_TRUE(out.ok()) << text << ": " << out.status().ToString();
  return out.ok() ? *out : "";
}

TEST(EncodeSortedDumpTest, ChosenNumbersStringsAndObjects) {
  const char* cases[] = {
      // integers, at and past the ends of int64 and uint64
      "0",
      "-0",
      "7",
      "-7",
      "9223372036854775807",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      // doubles around each layout boundary
      "0.0",
      "-0.0",
      "1.0",
      "1.5",
      "-2.25",
      "100",
      "1e2",
      "1E2",
      "1e+2",
      "1e15",
      "1e16",
      "123456789012345.0",
      "1234567890123456.0",
      "12345678901234567.0",
      "0.1",
      "0.001",
      "0.0001",
      "0.00001",
      "0.000123",
      "1.5e-5",
      "1e-7",
      "1e21",
      "1e22",
      "1.7976931348623157e308",
      "5e-324",
      "2.2250738585072014e-308",
      "0.30000000000000004",
      "3.141592653589793",
      "-1e-300",
      "4.35",
      "1e300",
      "9007199254740993",
      "1.0e0",
      // strings: escapes, control characters, DEL, HTML characters and non-ASCII text
      R"("plain")",
      R"("q\"b\\s\/")",
      R"("\b\f\n\r\t")",
      R"("\u0000\u0001\u001f\u007f")",
      R"("<a href='x'>&amp;</a>")",
      R"("\u2028\u2029")",
      R"("é中文😀")",
      R"("\ud83d\ude00")",
      // containers: order, repeats, nesting, empties
      R"({"b":1,"a":2,"A":3,"":4,"ab":5,"a":6})",
      R"({"é":1,"e":2,"z":3,"\u0000":4})",
      R"([1,[2,[3,{}]],[],{"x":[null,true,false]}])",
      R"({"k":{"z":1,"y":{"b":2,"a":1}}})",
      R"({"block_height":120,"tx_index":2,"event_index":0})",
  };
  // The expected text is computed by the library at run time, so the table holds inputs only. For
  // example "-0" is an integer and prints as 0, while "-0.0" stays a double and keeps its sign.
  for (const char* text : cases) EXPECT_EQ(OurDump(text), TheirDump(text)) << text;
}

TEST(EncodeSortedDumpTest, RefusesWhatTheLibraryCannotPrint) {
  // Invalid UTF-8 in a string: the library's dump throws.
  for (const std::string& bad : {std::string("\xff"), std::string("a\xc3"),
                                 std::string("\xed\xa0\x80"), std::string("\xc0\xaf")}) {
    // Value::String does not check its bytes, so the bad ones reach the printer. The four inputs
    // are a byte that starts no sequence, a lead byte cut off by the end, an encoded surrogate and
    // an overlong '/'.
    EXPECT_TRUE(EncodeSortedDump(Value::String(bad)).status().Is(kErrType));
    EXPECT_THROW((void)nlohmann::json(bad).dump(), nlohmann::json::type_error);
    Value o = Value::Object();
    // The same bytes as a member name, since names must be refused just like string values.
    o.Append(bad, Value::Int(1));
    EXPECT_TRUE(EncodeSortedDump(o).status().Is(kErrType));
  }
  // A number past a double's range: the library refuses to read it.
  EXPECT_TRUE(EncodeSortedDump(Value::Number("1e400")).status().Is(kErrRange));
  // The throw comes from parse itself, before dump is reached.
  EXPECT_THROW(nlohmann::json::parse("1e400").dump(), nlohmann::json::out_of_range);
}

// Random documents: written by our writer in member order (repeats included), printed by both.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Past depth 3 only the four scalar cases can be drawn, which ends the recursion: containers
  // appear at depths 0 to 3 and scalars down to 4. Numbers hold two of the cases, so they come up
  // twice as often as strings.
  Value Doc(int depth) {
    switch (Pick(depth > 3 ? 4 : 6)) {
      case 0:
        return Value::Number(NumberText());
      case 1:
        return Value::String(Text());
      case 2:
        return Pick(3) == 0 ? Value() : Value::Bool(Pick(2) == 0);
      case 3:
        return Value::Number(NumberText());
      case 4: {
        Value a = Value::Array();
        for (int i = 0, n = Pick(5); i < n; ++i) a.Append(Doc(depth + 1));
        return a;
      }
      default: {
        Value o = Value::Object();
        // The order in which Key and Doc are evaluated is up to the compiler, so one seed may give
        // other documents elsewhere.
        for (int i = 0, n = Pick(6); i < n; ++i) o.Append(Key(), Doc(depth + 1));
        return o;
      }
    }
  }

 private:
  // Uniform over 0 to n - 1; n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // The pool is small so that names repeat within an object, which exercises the sort and the rule
  // that the last value wins. Pick(10) must match the length of the pool.
  std::string Key() {
    static const char* kKeys[] = {"a", "b", "A", "", "ab", "é", "z", "id", "a b", "\x01"};
    return Pick(3) == 0 ? Text() : kKeys[Pick(10)];
  }
  // Joins up to seven parts. Each part is a complete UTF-8 sequence, so the result is well formed
  // in any combination and the library's dump does not throw on it. Pick(20) must match the length
  // of the table.
  std::string Text() {
    static const char* kParts[] = {"x",  "\"",           "\\",   "/",    "\n", "\t", "\b", "\f",
                                   "\r", "\x01",         "\x1f", "\x7f", "<",  "&",  "é",  "中",
                                   "😀",  "\xe2\x80\xa8", " ",    "0"};
    std::string s;
    for (int i = 0, n = Pick(8); i < n; ++i) s += kParts[Pick(20)];
    return s;
  }
  std::string NumberText() {
    std::uniform_int_distribution<uint64_t> bits;
    char buf[64];
    switch (Pick(7)) {
      case 0:
        // The random shift spreads the values over all magnitudes; without it nearly all would
        // have 18 or 19 digits. The shift keeps the sign.
        return std::to_string(static_cast<int64_t>(bits(rng_)) >> Pick(64));
      case 1:
        return std::to_string(bits(rng_) >> Pick(64));
      case 2:
        return std::to_string(bits(rng_)) + std::to_string(Pick(1000));  // beyond uint64
      case 3: {
        double d = std::bit_cast<double>(bits(rng_));
        // Random bits can form an infinity or a NaN, which JSON cannot spell.
        if (!std::isfinite(d)) d = 1.5;
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        return std::string(buf, r.ptr);
      }
      case 4: {
        // Decimals of a few digits at any scale.
        std::string digits = std::to_string(Pick(100000));
        // The exponent runs from -30 to 29, so the values fall on both sides of the plain and
        // exponent layouts.
        return (Pick(2) ? "-" : "") + digits + "e" + std::to_string(Pick(60) - 30);
      }
      case 5: {
        const double d = std::ldexp(static_cast<double>(Pick(1 << 20)), Pick(100) - 50);
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        return std::string(buf, r.ptr) + ".0";
      }
      default:
        return std::to_string(Pick(100)) + "." + std::to_string(Pick(100000));
    }
  }

  std::mt19937 rng_;
};

TEST(EncodeSortedDumpTest, RandomDocumentsMatchByteForByte) {
  // The fixed seed makes a failing run repeatable with the same build.
  Gen gen(20261228);
  int mismatches = 0;
  // Stops after five mismatches so that one systematic difference does not flood the log.
  for (int i = 0; i < 20000 && mismatches < 5; ++i) {
    // Keeping member order and repeats leaves the sorting and the choice among repeats to the two
    // printers under comparison. With both escapes off, characters such as '<' and U+2028 reach
    // the parsers raw.
    const std::string text =
        Encode(gen.Doc(0), Writer::kKeepOrder,
               WriteOptions{.escape_html = false, .escape_line_separators = false});
    const std::string ours = OurDump(text);
    const std::string theirs = TheirDump(text);
    if (ours != theirs) {
      ++mismatches;
      ADD_FAILURE() << text << "\nours:   " << ours << "\ntheirs: " << theirs;
    }
  }
}

// Number texts of random doubles, in the shortest, fixed and long exponent forms: each is read
// to the same double and printed alike.
TEST(EncodeSortedDumpTest, RandomNumberTextsMatch) {
  std::mt19937_64 rng(42);
  int mismatches = 0;
  char buf[512];
  for (int i = 0; i < 200000 && mismatches < 5; ++i) {
    // On even rounds these raw bits are the double itself, so exponents of every size turn up.
    uint64_t b = rng();
    if (i % 2 == 1) {  // near the plain/exponent boundaries
      // Gives powers from 1e-8 to 1e17, each then multiplied by a factor from 1 up to just under
      // 2.
      const double scale = std::pow(10.0, static_cast<int>(rng() % 26) - 8);
      b = std::bit_cast<uint64_t>(scale * (1 + static_cast<double>(rng() % 1000000) / 1e6));
    }
    const double d = std::bit_cast<double>(b);
    // An exponent field of all ones is an infinity or a NaN and has no JSON text.
    if (!std::isfinite(d)) continue;
    std::to_chars_result r;
    // The remainder by 3 is independent of the one by 2 above, so both sources of doubles meet all
    // three layouts.
    switch (i % 3) {
      case 0:
        r = std::to_chars(buf, buf + sizeof buf, d);
        break;
      case 1:
        // This gives 26 significant digits where 17 identify a double, so the reader has to round
        // a long text correctly.
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 25);
        break;
      default:
        // The bounds keep the fixed text short. A value under about 1e-20 loses all its digits
        // here, but both sides still read the same text.
        r = std::fabs(d) < 1e30 && std::fabs(d) > 1e-30
                ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 20)
                : std::to_chars(buf, buf + sizeof buf, d);
    }
    const std::string text(buf, r.ptr);
    const std::string ours = OurDump(text);
    const std::string theirs = TheirDump(text);
    if (ours != theirs) {
      ++mismatches;
      ADD_FAILURE() << text << ": ours " << ours << ", theirs " << theirs;
    }
  }
  // NaN cannot arrive through JSON text, so the formatter is called directly.
  EXPECT_EQ(FormatDoubleDump(std::numeric_limits<double>::quiet_NaN()), "null");
}

}  // namespace
}  // namespace qchain::json
