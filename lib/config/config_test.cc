/*
 * Tests of the YAML binder, driven mostly by tables of short documents. A test builds a record
 * with its defaults, overlays a document through LoadString, LoadFile or Decode, then checks the
 * fields or the exact error. Sample and Peer are the shared records; their Bind functions route
 * keys into the conversions under test. Each case starts from a new Sample, because decoding
 * overlays the values already there and leftovers from an earlier case would hide a failure.
 */
#include "lib/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include "lib/testing/testing.h"

namespace qchain::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An enum has no built-in scalar conversion and no Converter is specialised for it here, so Sample
// binds it through the three-argument Field.
enum class Mode { kFast, kSafe };

// Used both as a direct member and as a map value. A map entry starts from a fresh Peer, so a port
// missing from the document reads 47101.
struct Peer {
  std::string addr;
  int port = 47101;
  static void Bind(Binder<Peer>& b) {
    b.Field("address", &Peer::addr);
    b.Field("port", &Peer::port);
  }
};

struct Sample {
  std::string root_path = "/default";
  bool metric_switch = false;
  int32_t port = 38101;
  // Narrower than the uint64_t that ParseUint yields; the decoder passes 65535 as the maximum
  // before it casts, so 70000 is an error and does not wrap.
  uint16_t small = 7;
  uint64_t big = 0;
  double ratio = 0.5;
  nanoseconds timeout = seconds(10);
  // Coarser than the nanoseconds that ParseDuration yields, so this field goes through a
  // duration_cast that drops the remainder.
  milliseconds period = milliseconds(500);
  // Starts with one element so that tests can tell a replaced list from one that was left alone or
  // appended to.
  std::vector<std::string> boot_nodes = {"seed"};
  std::vector<int> ids;
  std::map<std::string, int64_t> fees;
  std::map<std::string, Peer> peers;
  Peer main;
  std::optional<int> limit;
  Mode mode = Mode::kFast;
  YAML::Node extra;

  static void Bind(Binder<Sample>& b) {
    b.Field("rootPath", &Sample::root_path);
    b.Field("metricSwitch", &Sample::metric_switch);
    b.Field("port", &Sample::port);
    b.Field("small", &Sample::small);
    b.Field("big", &Sample::big);
    b.Field("ratio", &Sample::ratio);
    b.Field("timeout", &Sample::timeout);
    b.Field("period", &Sample::period);
    b.Field("bootNodes", &Sample::boot_nodes);
    b.Field("ids", &Sample::ids);
    b.Field("fees", &Sample::fees);
    b.Field("peers", &Sample::peers);
    b.Field("main", &Sample::main);
    b.Field("limit", &Sample::limit);
    // Runs only when the key is present and holds a scalar. The error text returned here carries
    // no key, since the binder puts the source and key path in front of it.
    b.Field("mode", &Sample::mode, [](std::string_view t, Mode* m) -> Status {
      if (t == "fast")
        *m = Mode::kFast;
      else if (t == "safe")
        *m = Mode::kSafe;
      else
        return Status::Error("unknown mode \"" + std::string(t) + "\"");
      return Status::OK();
    });
    b.Field("extra", &Sample::extra);
  }
};

// The documents stop at different points. An empty or comment-only one is a null node, so Bind is
// not reached; "other: 1" reaches Bind but no lookup matches; a null rootPath is found, yet Decode
// returns before writing.
TEST(ConfigTest, AbsentKeysKeepDefaults) {
  const char* docs[] = {"", "# only a comment\n", "other: 1\n", "rootPath:\n", "rootPath: ~\n"};
  for (const char* d : docs) {
    Sample s;
    ASSERT_TRUE(LoadString(d, &s).ok()) << d;
    EXPECT_EQ(s.root_path, "/default") << d;
    EXPECT_EQ(s.port, 38101);
    EXPECT_EQ(s.timeout, seconds(10));
    EXPECT_EQ(s.boot_nodes, std::vector<std::string>{"seed"});
    EXPECT_EQ(s.main.port, 47101);
    EXPECT_FALSE(s.limit.has_value());
  }
}

TEST(ConfigTest, FillsEveryKindOfField) {
  Sample s;
  // The quoted port and ids are scalars like unquoted ones: "0x10" becomes 16, and "1,2,3" is
  // split at its commas into three elements. The numbers for small and big are the largest their
  // types hold.
  Status st = LoadString(R"(
rootPath: /srv/alpha
metricSwitch: "true"
port: "0x10"
small: 65535
big: 18446744073709551615
ratio: 1e-3
timeout: 1m30s
period: 2s
bootNodes: [a, b]
ids: "1,2,3"
fees: {Alice: 10, bob: 1_000}
peers:
  P1: {address: "/ip4/1.2.3.4", port: 1}
  p2: {ADDRESS: x}
main:
  Port: 9
limit: 3
mode: safe
extra: {any: [1, 2]}
)",
                         &s);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(s.root_path, "/srv/alpha");
  EXPECT_TRUE(s.metric_switch);
  EXPECT_EQ(s.port, 16);
  EXPECT_EQ(s.small, 65535);
  EXPECT_EQ(s.big, std::numeric_limits<uint64_t>::max());
  EXPECT_DOUBLE_EQ(s.ratio, 0.001);
  EXPECT_EQ(s.timeout, seconds(90));
  EXPECT_EQ(s.period, milliseconds(2000));
  EXPECT_EQ(s.boot_nodes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.ids, (std::vector<int>{1, 2, 3}));
  // map keys keep their case
  EXPECT_EQ(s.fees, (std::map<std::string, int64_t>{{"Alice", 10}, {"bob", 1000}}));
  // Checked before the lookups below, because operator[] on a map would insert a default Peer for
  // a missing name.
  ASSERT_EQ(s.peers.size(), 2u);
  EXPECT_EQ(s.peers["P1"].addr, "/ip4/1.2.3.4");
  EXPECT_EQ(s.peers["P1"].port, 1);
  // The record key ADDRESS matches "address" without regard to case, while the map key p2 is data
  // and must be looked up exactly as written.
  EXPECT_EQ(s.peers["p2"].addr, "x");
  EXPECT_EQ(s.peers["p2"].port, 47101);  // nested default
  EXPECT_EQ(s.main.port, 9);
  EXPECT_EQ(s.limit, 3);
  EXPECT_EQ(s.mode, Mode::kSafe);
  // The root parsed inside LoadString is gone by now; a YAML::Node shares ownership of its tree,
  // so the stored one stays readable.
  EXPECT_EQ(s.extra["any"].size(), 2u);
}

// Only letter case is folded, so the underscore in root_path makes it another key and the default
// stays.
TEST(ConfigTest, KeysMatchWithoutCase) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"rootPath: a", "a"},
      {"ROOTPATH: a", "a"},
      {"rootpath: a", "a"},
      {"RootPath: a\nrootPath: b", "b"},  // exact match preferred
      {"rootPath: b\nROOTPATH: a", "b"},  // exact match preferred, even earlier
      {"ROOTPATH: a\nrootpath: c", "c"},  // several folded matches: the last
      {"rootPath: \"\"", ""},             // an empty text empties the field
      {"root_path: a", "/default"},       // a different key
  };
  for (const auto& c : cases) {
    Sample s;
    ASSERT_TRUE(LoadString(c.doc, &s).ok()) << c.doc;
    EXPECT_EQ(s.root_path, c.want) << c.doc;
  }
}

TEST(ConfigTest, LenientScalars) {
  struct BoolCase {
    const char* text;
    bool want;
  } bools[] = {{"true", true}, {"True", true}, {"YES", true},    {"on", true},
               {"1", true},    {"t", true},    {"false", false}, {"No", false},
               {"off", false}, {"0", false},   {"\"\"", false},  {"'TRUE'", true}};
  for (const auto& c : bools) {
    Sample s;
    // Starts the field at the opposite value, so a conversion that reports success without writing
    // fails the check below.
    s.metric_switch = !c.want;
    ASSERT_TRUE(LoadString(std::string("metricSwitch: ") + c.text, &s).ok()) << c.text;
    EXPECT_EQ(s.metric_switch, c.want) << c.text;
  }
  // A leading 0 means octal, so 017 is 8 + 7 = 15. The quoted empty text is a present scalar, not
  // a null, and therefore writes 0 over the default 38101. The last two rows are the exact limits
  // of int32_t.
  struct IntCase {
    const char* text;
    int32_t want;
  } ints[] = {{"42", 42},
              {"\"42\"", 42},
              {"-7", -7},
              {"+7", 7},
              {"0x1f", 31},
              {"0o17", 15},
              {"017", 15},
              {"0b101", 5},
              {"1_000", 1000},
              {"1e3", 1000},
              {"10.0", 10},
              {"true", 1},
              {"\"\"", 0},
              {"2147483647", 2147483647},
              {"-2147483648", std::numeric_limits<int32_t>::min()}};
  for (const auto& c : ints) {
    Sample s;
    Status st = LoadString(std::string("port: ") + c.text, &s);
    ASSERT_TRUE(st.ok()) << c.text << ": " << st.ToString();
    EXPECT_EQ(s.port, c.want) << c.text;
  }
  // Units add up: 2h45m0.5s is 7200 + 2700 + 0.5 seconds. The bytes c2 b5 are the micro sign in
  // UTF-8; the escape ends at the "s" because that is not a hex digit, so a unit starting with a
  // to f would need a split literal.
  struct DurCase {
    const char* text;
    nanoseconds want;
  } durs[] = {
      {"10s", seconds(10)},
      {"1m30s", seconds(90)},
      {"500ms", milliseconds(500)},
      {"1.5h", seconds(5400)},
      {"2h45m0.5s", seconds(9900) + milliseconds(500)},
      {"1.000000001s", nanoseconds(1000000001)},
      {"10us", nanoseconds(10000)},
      {"10\xc2\xb5s", nanoseconds(10000)},
      {"3ns", nanoseconds(3)},
      {"-1.5s", milliseconds(-1500)},
      {".5s", milliseconds(500)},
      {"0", nanoseconds(0)},
      {"1500", nanoseconds(1500)},  // a plain number counts nanoseconds
      {"\"2000000000\"", seconds(2)},
  };
  for (const auto& c : durs) {
    Sample s;
    Status st = LoadString(std::string("timeout: ") + c.text, &s);
    ASSERT_TRUE(st.ok()) << c.text << ": " << st.ToString();
    EXPECT_EQ(s.timeout, c.want) << c.text;
  }
  // A duration field of coarser unit truncates.
  Sample s;
  // 1500us is 1,500,000 ns, and the cast to milliseconds keeps 1 and drops the other half.
  ASSERT_TRUE(LoadString("period: 1500us", &s).ok());
  EXPECT_EQ(s.period, milliseconds(1));
}

// An empty part between commas stays as an empty element, but a wholly empty text skips the
// splitting loop and gives no elements. A null inside a sequence keeps its place as a
// default-constructed element. In each row "seed" must be gone.
TEST(ConfigTest, ListsFromSequencesAndText) {
  struct Case {
    const char* doc;
    std::vector<std::string> want;
  } cases[] = {
      {"bootNodes: [x]", {"x"}},
      {"bootNodes:\n  - a\n  - b\n", {"a", "b"}},
      {"bootNodes: a,b,,c", {"a", "b", "", "c"}},
      {"bootNodes: single", {"single"}},
      {"bootNodes: \"\"", {}},
      {"bootNodes: []", {}},
      {"bootNodes: [1, true, ~]", {"1", "true", ""}},
  };
  for (const auto& c : cases) {
    Sample s;
    ASSERT_TRUE(LoadString(c.doc, &s).ok()) << c.doc;
    EXPECT_EQ(s.boot_nodes, c.want) << c.doc;
  }
}

// The path grows by one part per nesting level: a field's key, a map key, or a list index counted
// from 0, so the bad x in [1, x] is "ids.1". When the root itself has the wrong shape no key has
// been pushed, and the message has no key part. A null want marks a document that must load.
TEST(ConfigTest, ErrorsNameSourceAndKey) {
  struct Case {
    const char* doc;
    const char* want;  // the message after "config: cannot convert value: test.yaml: "
  } cases[] = {
      {"port: abc", "key \"port\": \"abc\" is not an integer"},
      {"port: 1.5", "key \"port\": \"1.5\" is not an integer"},
      {"port: 2147483648",
       "key \"port\": \"2147483648\" is out of range [-2147483648, 2147483647]"},
      {"small: -1", "key \"small\": \"-1\" is out of range [0, 65535]"},
      {"small: 70000", "key \"small\": \"70000\" is out of range [0, 65535]"},
      {"big: 18446744073709551616",
       "key \"big\": \"18446744073709551616\" is out of range [0, 18446744073709551615]"},
      {"metricSwitch: maybe", "key \"metricSwitch\": \"maybe\" is not a boolean"},
      {"timeout: 10", nullptr},  // fine: nanoseconds
      {"timeout: 1.5", "key \"timeout\": \"1.5\" is not a duration (missing unit)"},
      {"timeout: 5d", "key \"timeout\": \"5d\" is not a duration (unknown unit)"},
      {"timeout: 99999999999h", "key \"timeout\": \"99999999999h\" overflows"},
      {"ratio: x", "key \"ratio\": \"x\" is not a number"},
      {"port: [1]", "key \"port\": expected a single value, have a list"},
      {"ids: [1, x]", "key \"ids.1\": \"x\" is not an integer"},
      {"ids: {a: 1}", "key \"ids\": expected a list, have a mapping"},
      {"peers: {a: {port: no_port}}", "key \"peers.a.port\": \"no_port\" is not an integer"},
      {"peers: [1]", "key \"peers\": expected a mapping, have a list"},
      {"main: 5", "key \"main\": expected a mapping, have a single value"},
      {"fees: {a: x}", "key \"fees.a\": \"x\" is not an integer"},
      {"mode: slow", "key \"mode\": unknown mode \"slow\""},
      {"- a\n- b", "expected a mapping, have a list"},
      {"just text", "expected a mapping, have a single value"},
  };
  for (const auto& c : cases) {
    Sample s;
    Status st = LoadString(c.doc, &s, "test.yaml");
    if (!c.want) {
      EXPECT_TRUE(st.ok()) << c.doc << ": " << st.ToString();
      continue;
    }
    EXPECT_TRUE(st.Is(kErrConvert)) << c.doc;
    EXPECT_EQ(st.message(), std::string("config: cannot convert value: test.yaml: ") + c.want);
  }
}

// LoadString has to turn yaml-cpp's exceptions into a Status; one that escaped would fail the
// test. The last text names an anchor that was not defined.
TEST(ConfigTest, SyntaxErrorsAndFilesNeverThrow) {
  const char* bad[] = {"a: [1, 2", "a: b: c", "{", "a: \"unterminated", "\t- x: [}", "*undefined"};
  for (const char* d : bad) {
    Sample s;
    Status st = LoadString(d, &s, "bad.yaml");
    EXPECT_TRUE(st.Is(kErrSyntax)) << d << ": " << st.ToString();
    EXPECT_NE(st.message().find("bad.yaml"), std::string::npos);
  }

  qchain::testing::TempDir tmp("qchain-config");
  const std::string dir = tmp.path();
  // Nothing exists at this path until the first write below, so the missing-file case has to stay
  // ahead of it.
  std::string path = dir + "/env.yaml";
  {
    Sample s;
    Status st = LoadFile(path, &s);
    EXPECT_TRUE(st.Is(kErrRead));
    EXPECT_NE(st.message().find(path), std::string::npos);
  }
  {
    Sample s;  // a directory is not read as an empty file
    EXPECT_TRUE(LoadFile(dir, &s).Is(kErrRead));
    Status z = LoadFile("/dev/zero", &s);  // an endless source is cut off
    EXPECT_TRUE(z.Is(kErrRead));
    EXPECT_EQ(z.message(), "config: cannot read file: /dev/zero: larger than 64 MiB");
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded. The later write truncates, so the bad port line does not carry over.
  std::ofstream(path) << "rootPath: /from/file\nport: x\n";
  {
    Sample s;
    Status st = LoadFile(path, &s);
    EXPECT_EQ(st.message(),
              "config: cannot convert value: " + path + ": key \"port\": \"x\" is not an integer");
    // A failed conversion leaves its own field alone. rootPath is bound before port and has
    // already been overwritten by then, which is the partial fill that LoadString's contract
    // allows.
    EXPECT_EQ(s.port, 38101);
  }
  std::ofstream(path) << "rootPath: /from/file\n";
  {
    Sample s;
    EXPECT_TRUE(LoadFile(path, &s).ok());
    EXPECT_EQ(s.root_path, "/from/file");
  }
}

// Nine levels of aliases that each name the level below ten times: 10^9 strings once
// expanded, from under a kilobyte of text.
std::string Laughs() {
  std::string y = "a0: &a0 [\"lol\"]\n";
  // An anchor must appear before an alias to it, so levels are written from the bottom up. For i =
  // 1 the line is "a1: &a1 [*a0,*a0,...]" with ten aliases.
  for (int i = 1; i <= 9; ++i) {
    std::string p = "*a" + std::to_string(i - 1);
    y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) y += (j ? "," : "") + p;
    y += "]\n";
  }
  return y + "bootNodes: *a9\n";
}

TEST(ConfigTest, AliasesExpandWithinABound) {
  // Each line one level deeper than the one it names.
  std::string deep = "l0: &l0 [1]\n";
  // One alias per line adds a single list level instead of multiplying by ten as Laughs does; l599
  // ends up 600 lists deep.
  for (int i = 1; i < 600; ++i) {
    deep += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) +
            "]\n";
  }
  struct Case {
    const char* what;
    std::string text;
    const ErrorCode* want;  // null: loads
  } cases[] = {
      {"aliases used a few times", "base: &b [x, y]\nbootNodes: *b\nids: [1, 2]\n", nullptr},
      {"exponential aliases", Laughs(), &kErrTooLarge},
      {"one large scalar named many times",
       "big: &s \"" + std::string(1 << 20, 'x') + "\"\nbootNodes: [" +
           [] {
             // Ten aliases to a 1 MiB scalar stand for 10 MiB from little more than 1 MiB of text.
             // The 6 MiB document in the next case loads, so text length alone is not what is
             // refused.
             std::string l;
             for (int i = 0; i < 10; ++i) l += std::string(i ? "," : "") + "*s";
             return l;
           }() +
           "]\n",
       &kErrTooLarge},
      {"a large document without aliases",
       "bootNodes: [x, y]\nblob: \"" + std::string(6 << 20, 'x') + "\"\n", nullptr},
      {"aliases nesting past the depth bound", deep, &kErrTooLarge},
  };
  for (const auto& c : cases) {
    Sample s;
    Status st = LoadString(c.text, &s, "alias.yaml");
    if (c.want == nullptr) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.ToString();
      // Cases that load share this check, so a new one must also set bootNodes to x and y.
      EXPECT_EQ(s.boot_nodes, (std::vector<std::string>{"x", "y"})) << c.what;
    } else {
      EXPECT_TRUE(st.Is(*c.want)) << c.what << ": " << st.ToString();
      EXPECT_NE(st.message().find("alias.yaml"), std::string::npos) << c.what;
    }
  }
}

// Decode accepts a node from inside a larger tree, and error paths then start at that node.
// YAML::Load runs outside the library's guard and can throw, so the text here must be valid.
TEST(ConfigTest, DecodesASubtree) {
  YAML::Node root = YAML::Load("drivers: {wasm: {address: w, port: 3}}");
  Peer p;
  ASSERT_TRUE(Decode(root["drivers"]["wasm"], &p, "contract.yaml").ok());
  EXPECT_EQ(p.addr, "w");
  EXPECT_EQ(p.port, 3);
  // The target need not be a record: a bare map decodes at the top level, with the driver names as
  // its keys.
  std::map<std::string, Peer> all;
  ASSERT_TRUE(Decode(root["drivers"], &all).ok());
  EXPECT_EQ(all["wasm"].port, 3);
}

}  // namespace
}  // namespace qchain::config
