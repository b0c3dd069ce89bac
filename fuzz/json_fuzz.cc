// The JSON reader on outside text. None may crash; what parses writes out in one canonical
// form that parses back to itself; any bytes quoted by the writer parse back, valid UTF-8
// unchanged; Base64 that decodes encodes back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "lib/json/record.h"
#include "lib/utils/base64.h"

using namespace qchain;

namespace {

struct Rec {
  std::string name, num, bytes;
  int64_t i = 0;
  uint32_t u = 0;
  double d = 0;
  bool b = false;
  std::vector<Rec> kids;
  std::map<std::string, int64_t> m;
  std::optional<std::vector<uint8_t>> raw;
  static void Json(json::Fields<Rec>& f) {
    f.Field("name", &Rec::name);
    f.Field("num", &Rec::num, json::kNumber);
    f.Field("bytes", &Rec::bytes, json::kBytes);
    f.Field("i", &Rec::i);
    f.Field("u", &Rec::u);
    f.Field("d", &Rec::d);
    f.Field("b", &Rec::b);
    f.Field("kids", &Rec::kids);
    f.Field("m", &Rec::m);
    f.Field("raw", &Rec::raw);
  }
};

void CheckFixedPoint(const json::Value& v, json::Writer::SortMode mode) {
  std::string once = json::Encode(v, mode);
  auto again = json::Parse(once);
  if (!again.ok() || json::Encode(*again, mode) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto v = json::Parse(in); v.ok()) {
    CheckFixedPoint(*v, json::Writer::kKeepOrder);
    CheckFixedPoint(*v, json::Writer::kSortKeys);
    Rec r;
    if (json::FromValue(*v, &r).ok()) {
      // A record that read must write, unless it holds number text it cannot vouch for.
      auto text = json::Marshal(r);
      if (text.ok() && !json::Parse(*text).ok()) std::abort();
    }
  }

  std::string quoted;
  json::AppendQuoted(&quoted, in);
  auto s = json::Parse(quoted);
  if (!s.ok() || !s->is_string()) std::abort();
  // Its text is valid UTF-8 now, which goes through writer and reader unchanged.
  std::string requoted;
  json::AppendQuoted(&requoted, s->text());
  auto t = json::Parse(requoted);
  if (!t.ok() || t->text() != s->text()) std::abort();

  if (auto b = Base64Decode(in); b.has_value() && Base64Encode(*b) != in) std::abort();
  return 0;
}
