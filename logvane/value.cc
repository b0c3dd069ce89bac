/*
 * Turns levels, durations and log values into text. Durations are written backwards, smallest unit
 * first, by two digit helpers and reversed at the end. Values go through a visitor that appends to
 * one output string and calls back into AppendVerbose for the elements of lists, objects and maps,
 * which handles nesting. Strings are copied as they are, without quotes or escapes.
 */
#include "logvane/value.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "logvane/internal/text.h"

namespace qchain::logvane {

std::string_view LvlString(Lvl lvl) {
  switch (lvl) {
    case Lvl::kCrit:
      return "crit";
    case Lvl::kError:
      return "eror";
    case Lvl::kWarn:
      return "warn";
    case Lvl::kInfo:
      return "info";
    case Lvl::kTrace:
      return "trce";
    case Lvl::kDebug:
      return "dbug";
  }
  // Reached when an integer outside the enumerators was cast to Lvl.
  std::fputs("bad level\n", stderr);
  std::abort();
}

namespace {

// Appends the fraction of v / 10^prec without trailing zeros (nothing when it is zero), and
// returns v / 10^prec.
uint64_t AppendFrac(std::string* rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Once a nonzero digit is seen, later zeros count: 1050 with prec 3 skips 0, stores 5, 0 and
    // the point, and returns 1, which reads back as 1.05.
    print = print || digit != 0;
    if (print) rev->push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev->push_back('.');
  return v;
}

void AppendIntRev(std::string* rev, uint64_t v) {
  // The body runs before the test, so zero still yields one digit.
  do {
    rev->push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude does not fit
  // in int64_t.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string rev;  // built backwards
  if (u < 1000000000ull) {
    int prec;
    if (u < 1000ull) {
      rev = "sn";
      prec = 0;
    } else if (u < 1000000ull) {
      rev = "s\xb5\xc2";  // "µs" backwards
      prec = 3;
    } else {
      rev = "sm";
      prec = 6;
    }
    u = AppendFrac(&rev, u, prec);
    AppendIntRev(&rev, u);
  } else {
    rev = "s";
    // For 3723.5 s this stores the .5 and leaves 3723: 3 seconds and 62 minutes, then 2 minutes
    // and 1 hour, giving "1h2m3.5s". Hours are not split further, so 26 hours print as "26h0m0s".
    u = AppendFrac(&rev, u, 9);
    AppendIntRev(&rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendIntRev(&rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendIntRev(&rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string Lazy::Verbose() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{Fn:%p}", addr_);
  return buf;
}

namespace {

void AppendVerbose(const Value& v, std::string* out);

struct VerboseVisitor {
  std::string* out;
  void operator()(std::monostate) const { out->append("<nil>"); }
  void operator()(bool b) const { out->append(b ? "true" : "false"); }
  void operator()(int64_t i) const { out->append(std::to_string(i)); }
  void operator()(uint64_t u) const { out->append(std::to_string(u)); }
  void operator()(double d) const { internal::AppendShortestFloat(d, false, out); }
  void operator()(float f) const { internal::AppendShortestFloat(f, true, out); }
  void operator()(const std::string& s) const { out->append(s); }
  void operator()(TimePoint t) const { internal::AppendLocalTime(t, out); }
  void operator()(Lvl l) const { out->append(LvlString(l)); }
  void operator()(const Status& s) const { out->append(s.ok() ? "<nil>" : s.message()); }
  // A null Stringer can get here, since Value takes the caller's pointer; the list, object and map
  // pointers below come from make_shared in Value's constructors.
  void operator()(const std::shared_ptr<const Stringer>& s) const {
    out->append(s ? s->String() : "<nil>");
  }
  // Prints the stored address without running the function.
  void operator()(const Lazy& l) const { out->append(l.Verbose()); }
  void operator()(const std::shared_ptr<const ValueList>& l) const {
    out->push_back('[');
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) out->push_back(' ');
      AppendVerbose((*l)[i], out);
    }
    out->push_back(']');
  }
  void operator()(const std::shared_ptr<const Object>& o) const {
    out->push_back('{');
    for (size_t i = 0; i < o->fields.size(); ++i) {
      if (i) out->push_back(' ');
      out->append(o->fields[i].first);
      out->push_back(':');
      AppendVerbose(o->fields[i].second, out);
    }
    out->push_back('}');
  }
  void operator()(const std::shared_ptr<const Ctx>& c) const {
    out->append("map[");
    bool first = true;
    // std::map iterates in key order, so the pairs come out sorted whatever the insertion order.
    for (const auto& [k, v] : *c) {
      if (!first) out->push_back(' ');
      first = false;
      out->append(k);
      out->push_back(':');
      AppendVerbose(v, out);
    }
    out->push_back(']');
  }
};

void AppendVerbose(const Value& v, std::string* out) { std::visit(VerboseVisitor{out}, v.rep()); }

}  // namespace

std::string Value::Verbose() const {
  std::string out;
  AppendVerbose(*this, &out);
  return out;
}

}  // namespace qchain::logvane
