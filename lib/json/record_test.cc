/*
 * Checks the record codec from outside, through Marshal, Unmarshal and the text or fields they
 * produce. Two shared records, one nested in the other as a list element, an optional and a
 * pointer, carry the field options; tests about name matching declare small records of their own.
 * Writing is compared with exact text, reading with field values, status codes and the field path
 * that opens the error message. No state passes from one test to another.
 */
#include "lib/json/record.h"

#include <gtest/gtest.h>

namespace qchain::json {
namespace {

struct Inner {
  std::string name;
  int32_t n = 0;
  static void Json(Fields<Inner>& f) {
    f.Field("name", &Inner::name);
    f.Field("n", &Inner::n, kOmitEmpty);
  }
  bool operator==(const Inner&) const = default;
};

// The unique_ptr makes this record move-only, and a member-wise equality would compare that
// pointer by address, so the tests compare single members or the encoded text instead.
struct Outer {
  std::string curvname;
  std::string x;    // big integer text
  std::string sig;  // bytes
  std::vector<uint8_t> raw;
  bool flag = false;
  int64_t height = 0;
  uint64_t total = 0;
  double ratio = 0;
  std::vector<Inner> items;
  std::map<std::string, std::string> args;
  std::map<int64_t, bool> by_num;
  std::optional<Inner> maybe;
  std::unique_ptr<Inner> ptr;
  std::vector<std::string> tags;
  Value any;
  RawJson raw_json;

  static void Json(Fields<Outer>& f) {
    f.Field("Curvname", &Outer::curvname);
    f.Field("X", &Outer::x, kNumber);
    f.Field("Sig", &Outer::sig, kBytes);
    f.Field("Raw", &Outer::raw);
    f.Field("flag", &Outer::flag, kOmitEmpty);
    f.Field("height", &Outer::height);
    f.Field("total", &Outer::total);
    f.Field("ratio", &Outer::ratio, kOmitEmpty);
    f.Field("items", &Outer::items);
    f.Field("args", &Outer::args);
    f.Field("by_num", &Outer::by_num, kOmitEmpty);
    f.Field("maybe", &Outer::maybe);
    f.Field("ptr", &Outer::ptr, kOmitEmpty);
    f.Field("tags", &Outer::tags, kEmptyArray);
    f.Field("any", &Outer::any, kOmitEmpty);
    f.Field("raw_json", &Outer::raw_json, kOmitEmpty);
  }
};

TEST(JsonRecordTest, WritesDeclaredOrderGolden) {
  Outer o;
  // Shows which zero values survive: height and total lack kOmitEmpty and stay as 0, while flag,
  // ratio, by_num, ptr, any and raw_json disappear. With kEmptyArray tags gives [], where items
  // gives null.
  EXPECT_EQ(Marshal(o).value(),
            R"({"Curvname":"","X":null,"Sig":"","Raw":null,"height":0,"total":0,"items":null,)"
            R"("args":null,"maybe":null,"tags":[]})")
      << "empty record: X has no number text";
  o.curvname = "P-256<";
  o.x = "115792089237316195423570985008687907853269984665640564039457584007908834671663";
  // Bytes 01 02 ff regroup into the 6-bit values 0, 16, 11 and 63, hence "AQL/". The two bytes of
  // raw below leave a group short, hence the padded "AAE=".
  o.sig = std::string("\x01\x02\xff", 3);
  o.raw = {0, 1};
  o.flag = true;
  o.height = -5;
  // The largest uint64_t, which neither int64_t nor double can hold exactly.
  o.total = 18446744073709551615u;
  o.ratio = 1e21;
  // Inner's own options apply inside the list, so the zero n is left out of the first element and
  // the 2 is written in the second.
  o.items = {{"a", 0}, {"b", 2}};
  o.args = {{"b", "2"}, {"B", "1"}, {"a", "3"}};
  o.by_num = {{10, true}, {9, false}};  // names sorted as text: "10" before "9"
  o.maybe = Inner{"m", 1};
  o.ptr = std::make_unique<Inner>(Inner{"p", 0});
  o.tags = {"t"};
  o.any = Parse(R"({"z":1,"a":[true]})").value();
  o.raw_json.text = R"({"pre":1})";
  Result<std::string> s = Marshal(o);
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  EXPECT_EQ(
      *s, R"({"Curvname":"P-256\u003c","X":1157920892373161954235709850086879078532699846656)"
          R"(40564039457584007908834671663,"Sig":"AQL/","Raw":"AAE=","flag":true,"height":-5,)"
          R"("total":18446744073709551615,"ratio":1e+21,"items":[{"name":"a"},{"name":"b","n":2}],)"
          R"("args":{"B":"1","a":"3","b":"2"},"by_num":{"10":true,"9":false},)"
          R"("maybe":{"name":"m","n":1},"ptr":{"name":"p"},"tags":["t"],"any":{"z":1,"a":[true]},)"
          R"("raw_json":{"pre":1}})");

  // Reading it back gives the same record, written again byte for byte.
  Outer back;
  ASSERT_TRUE(Unmarshal(*s, &back).ok());
  // Equal text also requires x to keep all its digits and any to keep "z" ahead of "a", so neither
  // may be normalised on the way through.
  EXPECT_EQ(Marshal(back).value(), *s);
}

TEST(JsonRecordTest, BadNumberTextFailsTheWrite) {
  Outer o;
  // Empty text would be written as null, so the bad text must be non-empty to reach
  // Writer::Number. The writer holds the error until Marshal checks its status.
  o.x = "12a";
  EXPECT_TRUE(Marshal(o).status().Is(kErrNumber));
}

TEST(JsonRecordTest, LenientReading) {
  // Each case starts from curvname "keep" and height 99.
  struct Case {
    const char* in;
    std::string curvname;
    std::string x;
    int64_t height;
  } cases[] = {
      {R"({"curvname":"a","x":5,"HEIGHT":7})", "a", "5", 7},  // any letter case
      {R"({"Curvname":"a","curvname":"b"})", "b", "", 99},    // the last member wins
      {R"({"curvname":"b","Curvname":"a"})", "a", "", 99},
      {R"({"unknown":{"deep":[1]},"Curvname":"c"})", "c", "", 99},  // unknown ignored
      {R"({"Curvname":null,"height":null})", "keep", "", 99},       // null leaves the value
      {R"({"X":"77"})", "keep", "77", 99},                          // number text as a string
      {R"({"X":1e400})", "keep", "1e400", 99},                      // kept as written
      {R"({"\u212aurvname":"k"})", "keep", "", 99},                 // Kelvin sign is no "C"
      {R"({"\u017furvname":"s"})", "keep", "", 99},
      {R"({"Cur\u212a":1,"\u212aurvname":2,"Curvname":"z"})", "z", "", 99},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, preset to values that differ from the defaults, so that "left
    // unchanged" can be told from "reset".
    Outer o;
    o.curvname = "keep";
    o.height = 99;
    Status st = Unmarshal(c.in, &o);
    ASSERT_TRUE(st.ok()) << c.in << ": " << st.ToString();
    EXPECT_EQ(o.curvname, c.curvname) << c.in;
    // Compared as text because a kNumber field copies the number's characters: 1e400 is beyond
    // double's range and still reads without error.
    EXPECT_EQ(o.x, c.x) << c.in;
    EXPECT_EQ(o.height, c.height) << c.in;
  }
  // The positive side of the folding cases above: U+212A matches the "k" of "key", and U+017F
  // matches the capital "S" of "Sign".
  struct Key {
    std::string k, s;
    static void Json(Fields<Key>& f) {
      f.Field("key", &Key::k);
      f.Field("Sign", &Key::s);
    }
  } key;
  ASSERT_TRUE(Unmarshal(R"({"\u212aEY":"kelvin","\u017fign":"long s"})", &key).ok());
  EXPECT_EQ(key.k, "kelvin");
  EXPECT_EQ(key.s, "long s");
}

TEST(JsonRecordTest, ExactNamePreferredAmongFields) {
  struct Two {
    int a = 0, b = 0;
    static void Json(Fields<Two>& f) {
      f.Field("Key", &Two::a);
      f.Field("key", &Two::b);
    }
  };
  Two t;
  // Members are assigned in input order: "key" takes the second slot and "Key" the first, both
  // exactly. "KEY" has no exact match, folds to the first slot and replaces the 2 there with 3.
  ASSERT_TRUE(Unmarshal(R"({"key":1,"Key":2,"KEY":3})", &t).ok());
  EXPECT_EQ(t.a, 3);  // "KEY" folds to the first declared match
  EXPECT_EQ(t.b, 1);
}

TEST(JsonRecordTest, NullClearsListsMapsAndPointers) {
  // Everything is filled beforehand, otherwise a null that was merely ignored would pass too. Raw
  // takes a different route from the other lists: its null goes through Value::AsBytes, which must
  // yield no bytes rather than an error.
  Outer o;
  o.items = {{"a", 1}};
  o.args = {{"k", "v"}};
  o.maybe = Inner{};
  o.ptr = std::make_unique<Inner>();
  o.raw = {1};
  ASSERT_TRUE(
      Unmarshal(R"({"items":null,"args":null,"maybe":null,"ptr":null,"Raw":null})", &o).ok());
  EXPECT_TRUE(o.items.empty());
  EXPECT_TRUE(o.args.empty());
  EXPECT_FALSE(o.maybe.has_value());
  EXPECT_EQ(o.ptr, nullptr);
  EXPECT_TRUE(o.raw.empty());
}

TEST(JsonRecordTest, TypeErrorsNameTheField) {
  struct Case {
    const char* in;
    const ErrorCode* code;
    const char* field;
  } cases[] = {
      {R"({"Curvname":1})", &kErrType, "field \"Curvname\""},
      {R"({"height":"1"})", &kErrType, "field \"height\""},
      {R"({"height":1.5})", &kErrRange, "field \"height\""},
      {R"({"height":9223372036854775808})", &kErrRange, "field \"height\""},
      {R"({"total":-1})", &kErrRange, "field \"total\""},
      {R"({"flag":"true"})", &kErrType, "field \"flag\""},
      {R"({"Sig":"***"})", &kErrBase64, "field \"Sig\""},
      {R"({"Raw":5})", &kErrType, "field \"Raw\""},
      {R"({"items":[{"name":"a"},{"n":"x"}]})", &kErrType, "field \"items.1.n\""},
      {R"({"items":{}})", &kErrType, "field \"items\""},
      {R"({"args":{"k":1}})", &kErrType, "field \"args.k\""},
      {R"({"by_num":{"x":true}})", &kErrType, "field \"by_num.x\""},
      {R"({"maybe":[]})", &kErrType, "field \"maybe\""},
      {R"([])", &kErrType, ""},
      {R"({"height":)", &kErrSyntax, ""},
  };
  for (const auto& c : cases) {
    Outer o;
    Status st = Unmarshal(c.in, &o);
    EXPECT_TRUE(st.Is(*c.code)) << c.in << ": " << st.ToString();
    // Only the start of the message is compared, so the reason after the path may change freely.
    // List positions in a path count from zero, as in "items.1.n". An empty expected field matches
    // any message, which leaves just the code checked for the two inputs that fail before a field
    // is entered.
    EXPECT_EQ(st.message().substr(0, std::string(c.field).size()), c.field) << st.message();
  }
}

// Containers work without a surrounding record, but then no field options apply. The empty list
// under "a" is therefore written back as null, and this round trip changes the text.
TEST(JsonRecordTest, TopLevelContainers) {
  std::map<std::string, std::vector<int>> m;
  ASSERT_TRUE(Unmarshal(R"({"b":[1,2],"a":[]})", &m).ok());
  EXPECT_EQ(m["b"], (std::vector<int>{1, 2}));
  EXPECT_EQ(Marshal(m).value(), R"({"a":null,"b":[1,2]})");
  std::vector<std::string> v;
  ASSERT_TRUE(Unmarshal(R"(["\u003c",""])", &v).ok());
  EXPECT_EQ(Marshal(v).value(), R"(["\u003c",""])");
}

}  // namespace
}  // namespace qchain::json
