#include "lib/json/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include "lib/testing/testing.h"

namespace qchain::json {
namespace {

std::string Quote(std::string_view s, WriteOptions o = {}) {
  std::string out;
  AppendQuoted(&out, s, o);
  return out;
}

TEST(JsonWriteTest, StringEscapesGolden) {
  WriteOptions plain;
  plain.escape_html = false;
  plain.escape_line_separators = false;
  struct Case {
    std::string in;
    std::string want;
    WriteOptions opts;
  } cases[] = {
      {"", R"("")", {}},
      {"abc", R"("abc")", {}},
      {"a\"b\\c", R"("a\"b\\c")", {}},
      {"\n\r\t", R"("\n\r\t")", {}},
      // other controls as \u00XX, lower-case hex; backspace and form feed included
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")", {}},
      {"/\x7f", "\"/\x7f\"", {}},  // slash and DEL as they are
      {"<a>&", R"("\u003ca\u003e\u0026")", {}},
      {"<a>&", R"("<a>&")", plain},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", {}},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\"", plain},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\"", {}},  // U+202A is not a separator
      // valid multi-byte sequences pass through
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"", {}},
      // each byte outside a valid sequence becomes one \ufffd
      {"a\xffz", R"("a\ufffdz")", {}},
      {"\xe4\xb8", R"("\ufffd\ufffd")", {}},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")", {}},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", {}},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", {}},  // above U+10FFFF
      {"\x80\xc3\xa9", "\"\\ufffd\xc3\xa9\"", {}},                // stray continuation byte
      // plain runs between escapes, at both ends
      {"{\"k\":\"a<b\xc3\xa9\x01" "c\"}", R"("{\"k\":\"a\u003cb)" "\xc3\xa9" R"(\u0001c\"}")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in, c.opts), c.want) << c.want;
}

TEST(JsonWriteTest, RecordsInDeclaredOrderWithoutWhiteSpace) {
  Writer w;
  w.BeginObject();
  w.Key("z").Int(-1);
  w.Key("a").BeginArray().Uint(18446744073709551615u).Bool(true).Null().EndArray();
  w.Key("amount").Number("1234567890123456789012345678901234567890");
  w.Key("sign").Bytes(std::string("\x00\xff\x10", 3));
  w.Key("empty").BeginObject().EndObject();
  w.Key("list").BeginArray().BeginObject().Key("k").String("v").EndObject().EndArray();
  w.Key("raw").Raw(R"({"x":1})");
  w.EndObject();
  ASSERT_TRUE(w.status().ok());
  EXPECT_EQ(w.str(),
            R"({"z":-1,"a":[18446744073709551615,true,null],)"
            R"("amount":1234567890123456789012345678901234567890,"sign":"AP8Q","empty":{},)"
            R"("list":[{"k":"v"}],"raw":{"x":1}})");
}

TEST(JsonWriteTest, RefusesWhatIsNotANumber) {
  const char* bad[] = {"", "01", "+1", "1.", ".5", "1e", "0x10", "NaN", "1 "};
  for (const char* t : bad) {
    Writer w;
    w.Number(t);
    EXPECT_TRUE(w.status().Is(kErrNumber)) << t;
  }
  Writer w;
  w.BeginArray().Double(std::numeric_limits<double>::quiet_NaN()).EndArray();
  EXPECT_TRUE(w.status().Is(kErrNumber));
}

// A cleared writer writes as a new one: no output, open container, pending key or error of
// what it wrote before.
TEST(JsonWriteTest, ClearedWriterStartsAfresh) {
  Writer w;
  w.BeginArray().Number("bad").BeginObject().Key("k");
  ASSERT_FALSE(w.status().ok());
  w.Clear();
  EXPECT_TRUE(w.status().ok());
  EXPECT_EQ(w.str(), "");
  w.BeginObject().Key("a").Int(1).Key("b").BeginArray().Null().EndArray().EndObject();
  ASSERT_TRUE(w.status().ok());
  EXPECT_EQ(w.str(), R"({"a":1,"b":[null]})");
}

TEST(JsonWriteTest, DoublesInShortestForm) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {3, "3"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {9007199254740993.0, "9007199254740992"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Result<std::string> s = FormatDouble(c.d);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.want);
  }
}

TEST(JsonWriteTest, SortedValuesGolden) {
  struct Case {
    const char* in;
    const char* want;
    bool as_double;
  } cases[] = {
      // byte order: upper case before lower case, "10" before "2"
      {R"({"b":1,"a":{"y":[{"d":1,"c":2}],"x":2},"B":0})",
       R"({"B":0,"a":{"x":2,"y":[{"c":2,"d":1}]},"b":1})", false},
      {R"({"2":"x","10":"y","1":"z"})", R"({"1":"z","10":"y","2":"x"})", false},
      // a repeated name keeps its last value
      {R"({"a":1,"a":2})", R"({"a":2})", false},
      // numbers kept as written, or passed through a double
      {R"({"n":[3,1e21,12345678901234567890,1.50]})", R"({"n":[3,1e21,12345678901234567890,1.50]})",
       false},
      {R"({"n":[3,1e21,12345678901234567890,1.50,3.0]})",
       R"({"n":[3,1e+21,12345678901234567000,1.5,3]})", true},
      {R"( { "s" : "\u003c\/" } )", R"({"s":"\u003c/"})", false},
  };
  for (const auto& c : cases) {
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.status().ToString();
    WriteOptions o;
    o.numbers_as_double = c.as_double;
    EXPECT_EQ(Encode(*v, Writer::kSortKeys, o), c.want) << c.in;
  }
}

TEST(JsonParseTest, KeepsNumbersExactAndDecodesStrings) {
  Result<Value> v = Parse(
      R"({"big":123456789012345678901234567890,"neg":-9223372036854775808,)"
      R"("u":18446744073709551615,"f":-1.5e3,"s":"\u00e9\ud83d\ude00\ud800x\udc00\"\\\/\b\f\n\r\t",)"
      R"("raw":"a)"
      "\xff"
      R"(b","t":true,"n":null,"arr":[1,[],{}]})");
  ASSERT_TRUE(v.ok()) << v.status().ToString();
  EXPECT_EQ((*v)["big"].text(), "123456789012345678901234567890");
  EXPECT_TRUE((*v)["big"].AsInt64().status().Is(kErrRange));
  EXPECT_EQ((*v)["neg"].AsInt64().value(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE((*v)["neg"].AsUint64().status().Is(kErrRange));
  EXPECT_EQ((*v)["u"].AsUint64().value(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE((*v)["u"].AsInt64().status().Is(kErrRange));
  EXPECT_TRUE((*v)["f"].AsInt64().status().Is(kErrRange));
  EXPECT_EQ((*v)["f"].AsDouble().value(), -1500);
  // a lone surrogate escape becomes U+FFFD, a pair one character
  EXPECT_EQ((*v)["s"].AsString().value(),
            "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx\xef\xbf\xbd\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)["raw"].AsString().value(),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_TRUE((*v)["t"].AsBool().value());
  EXPECT_TRUE((*v)["n"].is_null());
  EXPECT_TRUE((*v)["missing"].is_null());
  EXPECT_EQ((*v)["arr"].elements().size(), 3u);
  EXPECT_TRUE((*v)["t"].AsString().status().Is(kErrType));
  EXPECT_TRUE((*v)["s"].AsInt64().status().Is(kErrType));
}

TEST(JsonParseTest, LenientMemberLookup) {
  Result<Value> v = Parse(R"({"curvname":"a","X":"1","x":"2","Y":"3","y":"4","Y":"5"})");
  ASSERT_TRUE(v.ok());
  struct Case {
    const char* name;
    const char* want;  // nullptr: no member
  } cases[] = {
      {"Curvname", "a"},              // only a case-folded match
      {"CURVNAME", "a"}, {"X", "2"},  // the last member of any case wins
      {"x", "2"},        {"Y", "5"},  // a repeated member's last value wins
      {"D", nullptr},
  };
  for (const auto& c : cases) {
    const Value* m = v->FindFold(c.name);
    if (!c.want) {
      EXPECT_EQ(m, nullptr) << c.name;
    } else {
      ASSERT_NE(m, nullptr) << c.name;
      EXPECT_EQ(m->text(), c.want) << c.name;
    }
  }
  EXPECT_EQ(v->Find("Curvname"), nullptr);
  EXPECT_EQ(v->Find("X")->text(), "1");
  // Non-ASCII letters that fold onto ASCII ones, and nothing else.
  Result<Value> w = Parse(
      "{\"\xe2\x84\xaa"
      "ey\":1,\"\xc5\xbfign\":2,\"\xc3\xa9\":3}");
  ASSERT_TRUE(w.ok());
  EXPECT_NE(w->FindFold("KEY"), nullptr);
  EXPECT_NE(w->FindFold("sign"), nullptr);
  EXPECT_EQ(w->FindFold("E"), nullptr);
}

TEST(JsonParseTest, RejectsMalformedInput) {
  const char* bad[] = {
      "",             // nothing
      "   ",          // only space
      "{",            // unterminated object
      "[1,]",         // trailing comma
      "{\"a\":1,}",   // trailing comma in object
      "{a:1}",        // unquoted name
      "{\"a\" 1}",    // missing colon
      "[1 2]",        // missing comma
      "01",           // leading zero
      "-",            // sign alone
      "1.",           // fraction without digits
      "1e+",          // exponent without digits
      "+1",           // plus sign
      ".5",           // no integer part
      "NaN",          // not JSON
      "tru",          // short literal
      "nul",          // short literal
      "\"abc",        // unterminated string
      "\"a\nb\"",     // raw control character
      "\"\\x\"",      // unknown escape
      "\"\\u12G4\"",  // bad hex
      "\"\\u12\"",    // short escape
      "1 2",          // two values
      "{} x",         // data after the value
      "'a'",          // single quotes
  };
  for (const char* t : bad) {
    Result<Value> v = Parse(t);
    EXPECT_TRUE(v.status().Is(kErrSyntax)) << "[" << t << "] " << v.status().ToString();
  }
}

TEST(JsonParseTest, DepthIsLimited) {
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  EXPECT_TRUE(Parse(deep).status().Is(kErrTooDeep));
  ParseOptions o;
  o.max_depth = 3000;
  EXPECT_TRUE(Parse(deep, o).ok());
  EXPECT_TRUE(Parse("[[[1]]]", ParseOptions{3}).ok());
  EXPECT_TRUE(Parse("[[[[1]]]]", ParseOptions{3}).status().Is(kErrTooDeep));
}

TEST(JsonParseTest, BytesFromBase64) {
  struct Case {
    const char* in;
    bool ok;
    std::string want;
  } cases[] = {
      {R"("AP8Q")", true, std::string("\x00\xff\x10", 3)},
      {R"("")", true, ""},
      {"null", true, ""},
      {R"("AP8")", false, ""},  // no padding
      {"12", false, ""},
  };
  for (const auto& c : cases) {
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok());
    Result<std::string> b = v->AsBytes();
    EXPECT_EQ(b.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*b, c.want);
    }
  }
}

// Python's json module reads back what the writer produces, strings and big integers intact.
TEST(JsonWriteTest, IndependentReaderAgrees) {
  Writer w;
  w.BeginObject();
  w.Key("s").String("<tag> & \"q\" \\ \x01 \xe2\x80\xa8 \xc3\xa9 \xf0\x9f\x98\x80");
  w.Key("bad").String("x\xffy");
  w.Key("big").Number("340282366920938463463374607431768211457");
  w.Key("d").Double(1e-7);
  w.EndObject();
  qchain::testing::TempDir tmp("qchain-json");
  const std::string dir = tmp.path();
  std::string path = dir + "/out.json";
  std::ofstream(path) << w.str();
  std::string script =
      "import json,sys\n"
      "v=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "ok = v=={'s':'<tag> & \"q\" \\\\ \\x01 \\u2028 \\u00e9 \\U0001F600','bad':'x\\ufffdy',"
      "'big':340282366920938463463374607431768211457,'d':1e-7}\n"
      "sys.exit(0 if ok else 1)\n";
  std::string spath = dir + "/check.py";
  std::ofstream(spath) << script;
  int rc = std::system(("python3 " + spath + " " + path).c_str());
  EXPECT_EQ(rc, 0) << w.str();
}

}  // namespace
}  // namespace qchain::json
