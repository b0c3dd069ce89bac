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
  std::fputs("bad level\n", stderr);
  std::abort();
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
  void operator()(const std::shared_ptr<const Stringer>& s) const {
    out->append(s ? s->String() : "<nil>");
  }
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
