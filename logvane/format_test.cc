/*
 * Checks both record formats against exact expected text, then has outside parsers read the same
 * lines back. The table tests cover single values, durations and whole lines, including quoting,
 * invalid UTF-8, number limits and bad keys. MakeRecord builds their input, with a fixed time so
 * that output is repeatable. The read-back tests write AwkwardRecords to a temporary file, run a
 * Node or Python script over it and compare what the script prints, so they need those programs
 * installed.
 */
#include "logvane/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "logvane/internal/test_util.h"

// Local time is UTC+08:00 here (see test_util.h).
namespace qchain::logvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The expected strings spell out this instant in local time, so they hold only in the +08:00 zone.
const TimePoint kT0 = TimePoint(seconds(1608431405));  // 2020-12-20T10:30:05+0800

// A minimal Stringer. The value table uses it both as a real object and as a null pointer, which
// must print as nil rather than be called.
class Named : public Stringer {
 public:
  explicit Named(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

// Leaves the key names at the record's defaults, which the expected lines show as t, lvl and msg.
Record MakeRecord(std::string msg, ValueList ctx, TimePoint t = kT0, Lvl lvl = Lvl::kInfo) {
  Record r;
  r.time = t;
  r.lvl = lvl;
  r.msg = std::move(msg);
  r.ctx = std::move(ctx);
  return r;
}

// Covers each branch of the value printer. The two "bad\xff" rows belong together: alone the byte
// is copied untouched, but with a space the text is rewritten in quotes and the byte becomes
// U+FFFD. The time row adds 900 ms to show that logfmt cuts to whole seconds instead of rounding
// up.
TEST(LogfmtTest, ValuesPrintAsTheFormatSays) {
  struct Case {
    const char* name;
    Value v;
    std::string want;
  } cases[] = {
      {"plain text", "plain", "plain"},
      {"space needs quotes", "two words", "\"two words\""},
      {"equals needs quotes", "a=b", "\"a=b\""},
      {"quotes are escaped", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash alone: escaped, unquoted", "C:\\dir", "C:\\\\dir"},
      {"empty", "", ""},
      {"line feed", "line\nbreak", "\"line\\nbreak\""},
      {"carriage return and tab", "a\rb\tc", "\"a\\rb\\tc\""},
      {"control byte is quoted, kept", "x\x01y", "\"x\x01y\""},
      {"unicode unchanged", "h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"invalid utf-8 alone unchanged", "bad\xff", "bad\xff"},
      {"invalid utf-8 rewritten when quoting", "bad\xff x", "\"bad\xef\xbf\xbd x\""},
      {"float 2", 2.0, "2.000"},
      {"float32 0.1", 0.1f, "0.100"},
      {"float rounds to three", 1.23456, "1.235"},
      {"NaN", std::nan(""), "NaN"},
      {"infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"negative int", -7, "-7"},
      {"int8", static_cast<int8_t>(-3), "-3"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"bool", true, "true"},
      {"nil", Value(), "nil"},
      {"error prints its text", Status::Error("disk full"), "\"disk full\""},
      {"no error is nil", Status(), "nil"},
      {"null stringer is nil", std::shared_ptr<Named>(), "nil"},
      {"stringer", std::make_shared<Named>("peer-1"), "peer-1"},
      {"level", Lvl::kWarn, "warn"},
      {"time, unquoted", kT0 + milliseconds(900), "2020-12-20T10:30:05+0800"},
      {"record with field names", Object{{{"A", 1}, {"B", "x"}}}, "\"{A:1 B:x}\""},
      {"list", ValueList{1, "two"}, "\"[1 two]\""},
      {"duration", std::chrono::milliseconds(1500), "1.5s"},
  };
  // The row name is added to the failure message, since the loop reports the same source line for
  // every row.
  for (const auto& c : cases) EXPECT_EQ(LogfmtValue(c.v), c.want) << c.name;
}

// Below one second a single unit with a fraction is used, as in 1.234567ms; from one minute up,
// the smaller units stay even when zero, as in 2m0s. The last row is the lowest 64-bit count,
// whose magnitude does not fit in a signed 64-bit integer, so plain negation would overflow.
TEST(LogfmtTest, DurationsPrintAsText) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(42), "42ns"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {microseconds(250), "250\xc2\xb5s"},
      {nanoseconds(1234567), "1.234567ms"},
      {seconds(1), "1s"},
      {milliseconds(3500), "3.5s"},
      {minutes(2), "2m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(100), "100h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

// Pairs must appear in the order given, unlike in JSON, and only the message needs quotes because
// only it contains spaces.
TEST(LogfmtTest, LineHasFixedFieldsThenPairs) {
  Record r =
      MakeRecord("confirm block finish",
                 {"module", "qchain", "log_id", "1608431405_2815412345678", "s_mod", "qchain",
                  "call", "miner.cc:380", "pid", 4242, "height", 35, "txCount", 1});
  EXPECT_EQ(LogfmtFormat()->FormatRecord(r),
            "t=2020-12-20T10:30:05+0800 lvl=info msg=\"confirm block finish\" module=qchain "
            "log_id=1608431405_2815412345678 s_mod=qchain call=miner.cc:380 pid=4242 height=35 "
            "txCount=1\n");
}

// An empty message leaves nothing after msg=, not even quotes. In the row with key 5, the value
// "v" disappears and the next pair, k=1, still prints normally, so one bad key does not shift the
// pairs after it.
TEST(LogfmtTest, EdgeLines) {
  struct Case {
    const char* name;
    Record r;
    std::string want;
  } cases[] = {
      {"empty message", MakeRecord("", {}), "t=2020-12-20T10:30:05+0800 lvl=info msg=\n"},
      {"key that is not text", MakeRecord("m", {5, "v", "k", 1}, kT0, Lvl::kCrit),
       "t=2020-12-20T10:30:05+0800 lvl=crit msg=m LOGVANE_ERROR=5 k=1\n"},
      {"keys are not escaped", MakeRecord("m", {"a b", 1}, kT0, Lvl::kDebug),
       "t=2020-12-20T10:30:05+0800 lvl=dbug msg=m a b=1\n"},
      {"backslash message", MakeRecord("a\\b", {}, kT0, Lvl::kTrace),
       "t=2020-12-20T10:30:05+0800 lvl=trce msg=a\\\\b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogfmtFormat()->FormatRecord(c.r), c.want) << c.name;
}

// The first row shows both time styles side by side: the record's own time keeps its milliseconds
// and a colon in the offset, while the "when" pair is local text in whole seconds. It also shows a
// nil value as the text <nil> with its brackets escaped. The numbers row checks that 64-bit limits
// keep every digit and that the nested object keeps Z before A although the outer keys are sorted.
TEST(JsonFormatTest, ObjectsAsTheEncoderWritesThem) {
  auto fmt = JsonFormatEx(false, true);
  struct Case {
    const char* name;
    Record r;
    std::string want;
  } cases[] = {
      {"keys sorted, html escaped, times",
       MakeRecord("a<b>&c", {"zeta", 1, "alpha", "x", "nil", Value(), "f", 1.5, "when", kT0},
                  kT0 + milliseconds(123)),
       "{\"alpha\":\"x\",\"f\":1.5,\"lvl\":\"info\",\"msg\":\"a\\u003cb\\u003e\\u0026c\","
       "\"nil\":\"\\u003cnil\\u003e\",\"t\":\"2020-12-20T10:30:05.123+08:00\","
       "\"when\":\"2020-12-20T10:30:05+0800\",\"zeta\":1}\n"},
      {"a pair replaces the record time", MakeRecord("m", {"t", 5}),
       "{\"lvl\":\"info\",\"msg\":\"m\",\"t\":5}\n"},
      {"later pair wins", MakeRecord("m", {"k", 1, "k", 2}),
       "{\"k\":2,\"lvl\":\"info\",\"msg\":\"m\",\"t\":\"2020-12-20T10:30:05+08:00\"}\n"},
      {"NaN becomes the error object", MakeRecord("m", {"x", std::nan("")}),
       "{\"LOGVANE_ERROR\":\"json: unsupported value: NaN\"}\n"},
      {"key that is not text", MakeRecord("m", {7, "v"}),
       "{\"\":\"v\",\"LOGVANE_ERROR\":\"7 is not a string key\",\"lvl\":\"info\",\"msg\":\"m\","
       "\"t\":\"2020-12-20T10:30:05+08:00\"}\n"},
      {"numbers exact, records in field order, errors and levels as text",
       MakeRecord("m", {"big", std::numeric_limits<uint64_t>::max(), "neg",
                        std::numeric_limits<int64_t>::min(), "obj",
                        Object{{{"Z", true}, {"A", ValueList{1, "x"}}}}, "err",
                        Status::Error("boom"), "lvl2", Lvl::kWarn, "tiny", 1e-7, "f32", 0.1f}),
       "{\"big\":18446744073709551615,\"err\":\"boom\",\"f32\":0.1,\"lvl\":\"info\","
       "\"lvl2\":\"warn\",\"msg\":\"m\",\"neg\":-9223372036854775808,"
       "\"obj\":{\"Z\":true,\"A\":[1,\"x\"]},\"t\":\"2020-12-20T10:30:05+08:00\","
       "\"tiny\":1e-7}\n"},
      {"line separators and invalid utf-8",
       MakeRecord("a\xe2\x80\xa8"
                  "b\xff\n",
                  {}),
       "{\"lvl\":\"info\",\"msg\":\"a\\u2028b\\ufffd\\n\",\"t\":\"2020-12-20T10:30:05+08:00\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt->FormatRecord(c.r), c.want) << c.name;
}

// An empty list must stay on one line as [] while a filled one is indented by its depth.
TEST(JsonFormatTest, PrettyAndUnseparated) {
  Record r = MakeRecord("m", {"list", ValueList{1, 2}, "empty", ValueList{}});
  EXPECT_EQ(JsonFormatEx(true, false)->FormatRecord(r),
            "{\n    \"empty\": [],\n    \"list\": [\n        1,\n        2\n    ],\n"
            "    \"lvl\": \"info\",\n    \"msg\": \"m\",\n"
            "    \"t\": \"2020-12-20T10:30:05+08:00\"\n}");
  // The error object follows the line_separated setting too, so no line feed is expected here.
  EXPECT_EQ(JsonFormatEx(false, false)->FormatRecord(MakeRecord("m", {"x", std::nan("")})),
            "{\"LOGVANE_ERROR\":\"json: unsupported value: NaN\"}");
}

// Records with awkward texts, printed by both formats and read back by outside parsers.
std::vector<Record> AwkwardRecords() {
  // The texts mix quotes, equals signs, backslashes, non-ASCII letters, markup characters and an
  // empty value, which are the places where a writer and a parser are most likely to disagree.
  return {
      MakeRecord("confirm block finish", {"module", "qchain", "height", 35, "ok", true}),
      MakeRecord("say \"hi\" = x", {"path", "C:\\dir\\f", "eq", "a=b", "uni", "h\xc3\xa9llo"}),
      MakeRecord("tags <b> & co", {"empty", "", "when", kT0, "f", 2.0}, kT0, Lvl::kError),
  };
}

// Logfmt carries no types, so the parser returns 35 and 2.000 as strings, turns ok=true into a
// boolean and reads the empty value as null.
TEST(FormatReadBackTest, LogfmtLinesParseWithTheLogfmtPackage) {
  testing::TempDir dir;
  std::string lines;
  for (const auto& r : AwkwardRecords()) lines += LogfmtFormat()->FormatRecord(r);
  testing::WriteFile(dir / "lines.log", lines);
  int status = 0;
  // The single quotes keep a path containing spaces together as one argument.
  std::string out = testing::Run(
      std::string("NODE_PATH='") + QCHAIN_NPM_DIR + "/node_modules' node '" + QCHAIN_SOURCE_DIR +
          "/logvane/testdata/read_logfmt.js' '" + (dir / "lines.log") + "'",
      &status);
  // Stops the test when the script fails, because its output would then be an error text; that
  // text is shown in the message.
  ASSERT_EQ(status, 0) << out;
  // The expected text for "uni" is split into three literals because a raw string would not turn
  // \xc3\xa9 into bytes.
  EXPECT_EQ(
      testing::SplitLines(out),
      (std::vector<std::string>{
          R"([["t","2020-12-20T10:30:05+0800"],["lvl","info"],["msg","confirm block finish"],)"
          R"(["module","qchain"],["height","35"],["ok",true]])",
          R"([["t","2020-12-20T10:30:05+0800"],["lvl","info"],["msg","say \"hi\" = x"],)"
          R"(["path","C:\\dir\\f"],["eq","a=b"],["uni","h)"
          "\xc3\xa9"
          R"(llo"]])",
          R"([["t","2020-12-20T10:30:05+0800"],["lvl","eror"],["msg","tags <b> & co"],)"
          R"(["empty",null],["when","2020-12-20T10:30:05+0800"],["f","2.000"]])",
      }));
}

// The parsed pairs come back in key order. The number 2.0 is expected as 2, since the encoder
// writes it without a fraction, whereas logfmt gives 2.000. The escaped < and & in the third
// message must come back as the plain characters.
TEST(FormatReadBackTest, JsonLinesParseWithPython) {
  testing::TempDir dir;
  std::string lines;
  auto fmt = JsonFormatEx(false, true);
  for (const auto& r : AwkwardRecords()) lines += fmt->FormatRecord(r);
  testing::WriteFile(dir / "lines.json", lines);
  int status = 0;
  std::string out =
      testing::Run(std::string("python3 '") + QCHAIN_SOURCE_DIR +
                       "/logvane/testdata/read_json.py' '" + (dir / "lines.json") + "'",
                   &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(testing::SplitLines(out),
            (std::vector<std::string>{
                R"([["height", 35], ["lvl", "info"], ["module", "qchain"], )"
                R"(["msg", "confirm block finish"], ["ok", true], )"
                R"(["t", "2020-12-20T10:30:05+08:00"]])",
                R"([["eq", "a=b"], ["lvl", "info"], ["msg", "say \"hi\" = x"], )"
                R"(["path", "C:\\dir\\f"], ["t", "2020-12-20T10:30:05+08:00"], )"
                R"(["uni", "h\u00e9llo"]])",
                R"([["empty", ""], ["f", 2], ["lvl", "eror"], ["msg", "tags <b> & co"], )"
                R"(["t", "2020-12-20T10:30:05+08:00"], ["when", "2020-12-20T10:30:05+0800"]])",
            }));
}

}  // namespace
}  // namespace qchain::logvane
