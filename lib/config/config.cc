/*
 * Turns configuration text into typed values and reports failures as a Status whose message names
 * the text, file or key. ReadFile fetches the bytes, ParseYaml builds the tree and bounds its
 * expanded size, Lookup finds a key's node, and the Parse functions convert scalar text. The
 * integer, float and boolean parsers lean on one another, so a change to the words ParseBool
 * accepts also changes what ParseInt and ParseDouble accept. Context keeps the path of the key
 * being read and the first failure, and LoadFailure picks the final wording by error code.
 */
#include "lib/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "lib/utils/utils.h"

namespace qchain::config {
namespace {

using u128 = unsigned __int128;
using i128 = __int128;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Quoted(std::string_view text) {
  std::string s = "\"";
  s.append(text.substr(0, 80));
  if (text.size() > 80) s += "...";
  s += "\"";
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Magnitude of an integer text without sign; false when it is not one.
bool ParseMagnitude(std::string_view t, u128* out) {
  int base = 10;
  if (t.size() > 1 && t[0] == '0') {
    char p = Lower(t[1]);
    if (p == 'x') {
      base = 16;
      t.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      t.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      t.remove_prefix(2);
    } else {
      // A leading zero alone also means octal, so 010 is 8; a lone 0 skips this block through the
      // size test.
      base = 8;
      t.remove_prefix(1);
    }
  }
  if (t.empty() || t.front() == '_' || t.back() == '_') return false;
  u128 v = 0;
  // The cap leaves room for one more step: 2^100 * 16 + 15 is well below 2^128.
  constexpr u128 kCap = u128(1) << 100;
  for (char c : t) {
    if (c == '_') continue;
    int d;
    char l = Lower(c);
    if (l >= '0' && l <= '9') {
      d = l - '0';
    } else if (l >= 'a' && l <= 'f') {
      d = l - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    v = v * unsigned(base) + unsigned(d);
    if (v > kCap) v = kCap;  // far beyond any 64-bit range; keeps the product from wrapping
  }
  *out = v;
  return true;
}

// Integer value of `text`: integer syntax, or a float with an integral value, or a boolean.
// Sets *neg and the magnitude.
Status IntegerValue(std::string_view text, bool* neg, u128* mag) {
  std::string_view t = Trim(text);
  *neg = false;
  if (t.empty()) {
    *mag = 0;
    return Status::OK();
  }
  bool b;
  // Boolean words count as 1 and 0, so yes gives 1. Text starting with a digit, sign or point
  // skips this test and is read as a number. The cast matters because isdigit is undefined for
  // negative char values.
  if (!std::isdigit(static_cast<unsigned char>(t[0])) && t[0] != '-' && t[0] != '+' &&
      t[0] != '.' && ParseBool(t, &b).ok()) {
    *mag = b ? 1 : 0;
    return Status::OK();
  }
  std::string_view body = t;
  if (body[0] == '+' || body[0] == '-') {
    *neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ParseMagnitude(body, mag)) return Status::OK();
  double d;
  // Float syntax is the last resort: 1e3 gives 1000, 2.5 fails because trunc changes it, and
  // infinities and NaN fail isfinite. The signed text is parsed again, so the sign is taken anew
  // from d and -0.0 ends up non-negative.
  if (ParseDouble(t, &d).ok() && std::isfinite(d) && std::trunc(d) == d) {
    *neg = d < 0;
    // Converting a double too large for u128 is undefined, so values from 2^100 up become the same
    // cap that ParseMagnitude uses.
    double a = std::fabs(d);
    *mag = a >= 1.2676506002282294e30 ? (u128(1) << 100) : static_cast<u128>(a);
    return Status::OK();
  }
  return Status::Error(Quoted(text) + " is not an integer");
}

}  // namespace

Status ParseBool(std::string_view text, bool* out) {
  std::string l;
  for (char c : Trim(text)) l += Lower(c);
  if (l == "true" || l == "yes" || l == "on" || l == "t" || l == "y" || l == "1") {
    *out = true;
  } else if (l == "false" || l == "no" || l == "off" || l == "f" || l == "n" || l == "0" ||
             l.empty()) {
    *out = false;
  } else {
    return Status::Error(Quoted(text) + " is not a boolean");
  }
  return Status::OK();
}

// Joining sign and magnitude in 128 bits lets INT64_MIN through, whose magnitude 2^63 does not fit
// int64_t. The magnitude is at most 2^100, so negating it cannot overflow, and a capped value
// still falls outside min and max.
Status ParseInt(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  bool neg;
  u128 mag;
  QC_RETURN_IF_ERROR(IntegerValue(text, &neg, &mag));
  i128 v = neg ? -static_cast<i128>(mag) : static_cast<i128>(mag);
  if (v < min || v > max) {
    return Status::Error(Quoted(text) + " is out of range [" + std::to_string(min) + ", " +
                         std::to_string(max) + "]");
  }
  *out = static_cast<int64_t>(v);
  return Status::OK();
}

Status ParseUint(std::string_view text, uint64_t max, uint64_t* out) {
  bool neg;
  u128 mag;
  QC_RETURN_IF_ERROR(IntegerValue(text, &neg, &mag));
  if ((neg && mag != 0) || mag > max) {
    return Status::Error(Quoted(text) + " is out of range [0, " + std::to_string(max) + "]");
  }
  *out = static_cast<uint64_t>(mag);
  return Status::OK();
}

Status ParseDouble(std::string_view text, double* out) {
  std::string_view t = Trim(text);
  if (t.empty()) {
    *out = 0;
    return Status::OK();
  }
  bool b;
  if (std::isalpha(static_cast<unsigned char>(t[0])) && ParseBool(t, &b).ok()) {
    *out = b ? 1 : 0;
    return Status::OK();
  }
  std::string s;
  for (char c : t) {
    if (c != '_') s += c;
  }
  // YAML spellings of the special values.
  std::string l;
  for (char c : s) l += Lower(c);
  if (l == ".inf" || l == "+.inf") {
    *out = std::numeric_limits<double>::infinity();
    return Status::OK();
  }
  if (l == "-.inf") {
    *out = -std::numeric_limits<double>::infinity();
    return Status::OK();
  }
  if (l == ".nan") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return Status::OK();
  }
  const char* begin = s.data();
  // from_chars does not accept a leading plus, so it is stepped over.
  if (!s.empty() && s[0] == '+') ++begin;
  double v = 0;
  auto r = std::from_chars(begin, s.data() + s.size(), v);
  // The whole text must be used up, so 1.5x fails; a value beyond the range of double, such as
  // 1e999, fails through ec.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Status::Error(Quoted(text) + " is not a number");
  }
  *out = v;
  return Status::OK();
}

// Reads either a bare integer or a run of number and unit groups under one leading sign, such as
// -1h30m. Empty text is zero, and out is written only on success.
Status ParseDuration(std::string_view text, std::chrono::nanoseconds* out) {
  std::string_view t = Trim(text);
  auto bad = [&] { return Status::Error(Quoted(text) + " is not a duration"); };
  if (t.empty()) {
    *out = std::chrono::nanoseconds(0);
    return Status::OK();
  }
  // A plain integer counts nanoseconds.
  int64_t plain;
  if (t.find_first_not_of("+-0123456789") == std::string_view::npos) {
    Status st = ParseInt(t, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), &plain);
    if (!st.ok()) return bad();
    *out = std::chrono::nanoseconds(plain);
    return Status::OK();
  }
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t == "0") {
    *out = std::chrono::nanoseconds(0);
    return Status::OK();
  }
  if (t.empty()) return bad();
  // Sum of number+unit groups in nanoseconds, computed exactly: whole part times the unit plus
  // the fraction's digits times the unit divided by their scale.
  constexpr u128 kMax = u128(std::numeric_limits<int64_t>::max()) + 1;
  u128 total = 0;
  while (!t.empty()) {
    u128 whole = 0, frac = 0, frac_scale = 1;
    bool digits = false;
    size_t i = 0;
    for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) {
      digits = true;
      whole = whole * 10 + unsigned(t[i] - '0');
      // Stopping at 2^63 also keeps the later product with the hour scale, which is below 2^42,
      // inside 128 bits.
      if (whole > kMax) return Status::Error(Quoted(text) + " overflows");
    }
    if (i < t.size() && t[i] == '.') {
      for (++i; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) {
        digits = true;
        if (frac_scale < 1000000000000000000ull) {  // digits past 1e-18 cannot matter
          frac = frac * 10 + unsigned(t[i] - '0');
          frac_scale *= 10;
        }
      }
    }
    if (!digits) return bad();
    t.remove_prefix(i);
    size_t u = 0;
    while (u < t.size() && !std::isdigit(static_cast<unsigned char>(t[u])) && t[u] != '.') ++u;
    // The unit runs up to the next digit or point, so ms is not taken for m, and 1h 30m fails
    // because its first unit includes the space.
    std::string_view unit = t.substr(0, u);
    t.remove_prefix(u);
    uint64_t scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      scale = 1000;
    } else if (unit == "ms") {
      scale = 1000000;
    } else if (unit == "s") {
      scale = 1000000000;
    } else if (unit == "m") {
      scale = 60000000000;
    } else if (unit == "h") {
      scale = 3600000000000;
    } else {
      return unit.empty() ? Status::Error(Quoted(text) + " is not a duration (missing unit)")
                          : Status::Error(Quoted(text) + " is not a duration (unknown unit)");
    }
    // For 1.5h this adds 1 * 3600000000000 and 5 * 3600000000000 / 10, together 5400000000000 ns.
    // The division truncates, so 0.5ns adds 0.
    total += whole * scale + frac * scale / frac_scale;
    if (total > kMax) return Status::Error(Quoted(text) + " overflows");
  }
  // kMax is 2^63, a magnitude only a negative int64_t can hold, so the loop lets it pass and the
  // positive case is refused here.
  if (!neg && total == kMax) return Status::Error(Quoted(text) + " overflows");
  int64_t ns = neg ? static_cast<int64_t>(-static_cast<i128>(total)) : static_cast<int64_t>(total);
  *out = std::chrono::nanoseconds(ns);
  return Status::OK();
}

namespace internal {

// The first failure wins and later calls change nothing. The path is joined with dots, so the keys
// db and port are reported as db.port after the source.
void Context::Fail(std::string_view reason) {
  if (!status_.ok()) return;
  std::string key;
  for (const auto& p : path_) {
    if (!key.empty()) key += '.';
    key += p;
  }
  std::string detail = source_;
  if (!key.empty()) detail += ": key \"" + key + "\"";
  detail += ": ";
  detail += reason;
  status_ = Status::Error(kErrConvert, detail);
}

// Push and Pop must pair up: Fail reports the path as it stands, and Pop on an empty path is
// undefined.
void Context::Push(std::string_view key) { path_.emplace_back(key); }
void Context::Pop() { path_.pop_back(); }

std::string KeyText(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : "?"; }

// An exact match beats one that differs only in ASCII case, wherever each stands in the map, so
// the scan does not stop at a case-insensitive hit. A node that is no map, or lacks the key, gives
// an undefined node, which IsAbsent reports as absent.
YAML::Node Lookup(const YAML::Node& map, std::string_view key) {
  std::optional<YAML::Node> exact, folded;
  if (map.IsMap()) {
    for (const auto& kv : map) {
      if (!kv.first.IsScalar()) continue;
      const std::string& k = kv.first.Scalar();
      if (k == key) {
        exact = kv.second;
      } else if (EqualFold(k, key)) {
        folded = kv.second;
      }
    }
  }
  if (exact) return *exact;
  if (folded) return *folded;
  return YAML::Node(YAML::NodeType::Undefined);
}

std::string ScalarText(const YAML::Node& node) { return node.Scalar(); }

// A key written with no value is null and counts as missing. IsDefined goes first because yaml-cpp
// throws when asked for the type of an invalid node.
bool IsAbsent(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

// An alias is read once for every place that names it, so a few lines of aliases to aliases
// expand exponentially: the expanded document is measured (every node 1, every scalar its
// length besides) and refused past twice its text plus a margin far above any real
// configuration, and the walk stops there, so its cost is bounded too. Without aliases a
// document never measures more than its text.
constexpr size_t kExpansionMargin = size_t(4) << 20;
constexpr int kMaxDepth = 512;

// Walks the tree depth first, drawing on one budget shared through the pointer, so siblings and
// repeated aliases add up. The scalar abc costs 4. The depth limit also bounds the stack the
// recursion uses.
bool WithinBound(const YAML::Node& node, size_t* budget, int depth) {
  if (depth > kMaxDepth) return false;
  const size_t cost = 1 + (node.IsScalar() ? node.Scalar().size() : 0);
  // Compared before subtracting, because the unsigned budget would otherwise wrap to a huge value
  // and let the walk go on.
  if (cost > *budget) return false;
  *budget -= cost;
  if (node.IsSequence()) {
    for (const auto& child : node) {
      if (!WithinBound(child, budget, depth + 1)) return false;
    }
  } else if (node.IsMap()) {
    for (const auto& kv : node) {
      if (!WithinBound(kv.first, budget, depth + 1)) return false;
      if (!WithinBound(kv.second, budget, depth + 1)) return false;
    }
  }
  return true;
}

Result<YAML::Node> ParseYaml(std::string_view text, std::string_view source) {
  try {
    YAML::Node node = YAML::Load(std::string(text));
    // A text of 1000 bytes may measure up to 4194304 + 2000 = 4196304.
    const size_t bound = kExpansionMargin + 2 * text.size();
    size_t budget = bound;
    if (!WithinBound(node, &budget, 0)) {
      return Status::Error(kErrTooLarge, std::string(source) + ": aliases expand it past " +
                                             std::to_string(bound) + " bytes or " +
                                             std::to_string(kMaxDepth) + " levels");
    }
    return node;
  } catch (const YAML::Exception& e) {
    std::string where = std::string(source);
    // yaml-cpp counts lines and columns from 0, so 1 is added to give the positions editors show.
    if (!e.mark.is_null()) {
      where += ":" + std::to_string(e.mark.line + 1) + ":" + std::to_string(e.mark.column + 1);
    }
    return Status::Error(kErrSyntax, where + ": " + e.msg);
  } catch (const std::exception& e) {
    return Status::Error(kErrSyntax, std::string(source) + ": " + e.what());
  }
}

// Far above any real configuration; stops endless sources such as /dev/zero.
constexpr size_t kMaxFileBytes = size_t(64) << 20;

Result<std::string> ReadFile(const std::string& path) {
  // POSIX reads, so that a directory or an I/O error is reported instead of read as empty.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error(kErrRead, path + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Status::Error(kErrRead, path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return Status::Error(kErrRead,
                           path + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
    }
  }
  ::close(fd);
  return text;
}

// Lets the wrapped code throw, as yaml-cpp does on a failed conversion: the exception becomes a
// kErrConvert status. Exceptions not derived from std::exception pass through.
Status Guard(const std::function<Status()>& fn, std::string_view source) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Status::Error(kErrConvert, std::string(source) + ": " + e.what());
  }
}

}  // namespace internal

Status CheckFileSet(const std::string& path) {
  if (path.empty() || !utils::FileIsExist(path)) {
    return Status::Error("config file set error.path:" + path);
  }
  return Status::OK();
}

// Fail and Guard mark their errors with kErrConvert, so those get the first wording; a failed
// read, bad syntax or an oversized expansion gets the second.
Status LoadFailure(const std::string& path, const Status& st) {
  if (st.Is(kErrConvert)) {
    return Status::Error("unmatshal config failed.path:" + path + ",err:" + st.message());
  }
  return Status::Error("read config failed.path:" + path + ",err:" + st.message());
}

}  // namespace qchain::config
