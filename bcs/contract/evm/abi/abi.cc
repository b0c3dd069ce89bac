/*
 * Converts between JSON values and the byte layout that EVM contracts use for calls, return data
 * and event logs. Type text from a JSON ABI is first parsed into a tree of types, and the encoder
 * and the decoder then both recurse over that tree, switching between single values and sequences.
 * A sequence is a head, holding static values or offsets, followed by a tail with the dynamic
 * data; the encoder and decoder agree on its size through one shared head-size rule. Errors come
 * back as statuses, and JSON is parsed in its non-throwing mode. Decoding also carries depth and
 * word counters down the recursion, so the input's length bounds the work.
 */
#include "bcs/contract/evm/abi/abi.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "bcs/contract/evm/vm/keccak.h"
#include "bcs/contract/evm/vm/uint256.h"
#include "lib/utils/hex.h"

namespace qchain::evm::abi {
namespace {

using nlohmann::json;

// Bounds tuple nesting and, separately, the number of array suffixes on one type. DecodeOne
// accepts twice this depth, since tuples and arrays both add levels there.
constexpr int kMaxTypeDepth = 32;
// 1048576 items. The number has seven digits, which is why ParseTypeAt refuses a longer length
// text before converting it.
constexpr uint64_t kMaxFixedArray = 1 << 20;

Status Bad(const ErrorCode& code, std::string_view detail) { return Status::Error(code, detail); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<Type> ParseTypeAt(std::string_view text, const json* components, int depth);

// Parses what stands before the first '['. `components` matters for "tuple" alone and may be null
// for the other types; a tuple without a JSON array of components is refused. The recursion
// through ParseTypeAt passes depth + 1, and this is the one place where the depth grows.
Result<Type> ParseBase(std::string_view base, const json* components, int depth) {
  Type t;
  if (base == "tuple") {
    if (!components || !components->is_array()) return Bad(kErrBadType, "tuple without components");
    t.kind = Type::kTuple;
    for (const auto& c : *components) {
      if (!c.is_object() || !c.contains("type") || !c["type"].is_string()) {
        return Bad(kErrBadAbi, "component without a type");
      }
      const json* sub = c.contains("components") ? &c["components"] : nullptr;
      Result<Type> ct = ParseTypeAt(c["type"].get<std::string>(), sub, depth + 1);
      if (!ct.ok()) return ct.status();
      t.components.push_back(std::move(*ct));
      // One name is pushed per component, empty when the ABI gives none, so names[i] belongs to
      // components[i]. Encoding and decoding of tuples index both vectors together.
      t.names.push_back(c.contains("name") && c["name"].is_string() ? c["name"].get<std::string>()
                                                                    : "");
    }
    return t;
  }
  // Reads the number after a prefix, or takes `def` when there is none: "uint" becomes 256 bits.
  // "uint12" passes the range 8 to 256 but fails the step, as 12 % 8 is 4.
  auto sized = [&](std::string_view prefix, Type::Kind kind, uint64_t def, uint64_t lo, uint64_t hi,
                   uint64_t step) -> Result<Type> {
    std::string_view rest = base.substr(prefix.size());
    uint64_t n = def;
    if (!rest.empty()) {
      // At most three digits reach stoull, so it cannot overflow or throw. A leading zero is
      // refused, which leaves one spelling for each size: "uint8" passes and "uint08" does not.
      if (!AllDigits(rest) || rest.size() > 3 || rest[0] == '0') return Bad(kErrBadType, base);
      n = std::stoull(std::string(rest));
    }
    if (n < lo || n > hi || n % step != 0) return Bad(kErrBadType, base);
    Type r;
    r.kind = kind;
    r.size = n;
    return r;
  };
  if (base == "address") {
    t.kind = Type::kAddress;
    return t;
  }
  if (base == "bool") {
    t.kind = Type::kBool;
    return t;
  }
  if (base == "string") {
    t.kind = Type::kString;
    return t;
  }
  if (base == "bytes") {
    t.kind = Type::kBytes;
    return t;
  }
  // An alias of bytes1; Canonical() later writes it as "bytes1", the form that signatures are
  // hashed from.
  if (base == "byte") {
    t.kind = Type::kFixedBytes;
    t.size = 1;
    return t;
  }
  if (base.starts_with("uint")) return sized("uint", Type::kUint, 256, 8, 256, 8);
  if (base.starts_with("int")) return sized("int", Type::kInt, 256, 8, 256, 8);
  if (base.starts_with("bytes")) {
    if (base.size() == 5) return Bad(kErrBadType, base);
    return sized("bytes", Type::kFixedBytes, 0, 1, 32, 1);
  }
  return Bad(kErrBadType, base);
}

// Parses a base type and then wraps it once per array suffix, from left to right, so the leftmost
// suffix is the innermost. "uint8[3][]" first becomes an array of 3 uint8 and then a dynamic array
// of those.
Result<Type> ParseTypeAt(std::string_view text, const json* components, int depth) {
  if (depth > kMaxTypeDepth) return Bad(kErrBadType, "nested too deeply");
  // Without a bracket `open` is npos; substr then takes the whole text and the base type is
  // returned as it is.
  size_t open = text.find('[');
  Result<Type> t = ParseBase(text.substr(0, open), components, depth);
  if (!t.ok() || open == std::string_view::npos) return t;
  Type cur = std::move(*t);
  std::string_view rest = text.substr(open);
  int dims = 0;
  while (!rest.empty()) {
    if (rest[0] != '[' || ++dims > kMaxTypeDepth) return Bad(kErrBadType, text);
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Bad(kErrBadType, text);
    std::string_view len = rest.substr(1, close - 1);
    Type arr;
    // `cur` is moved into the new element and replaced by the array below, so each round adds one
    // level. The element is shared and const: copies of a Type point to the same element.
    arr.elem = std::make_shared<const Type>(std::move(cur));
    if (len.empty()) {
      arr.kind = Type::kArray;
    } else {
      if (!AllDigits(len) || len.size() > 7) return Bad(kErrBadType, text);
      arr.kind = Type::kFixedArray;
      arr.size = std::stoull(std::string(len));
      if (arr.size == 0 || arr.size > kMaxFixedArray) return Bad(kErrBadType, text);
    }
    cur = std::move(arr);
    rest.remove_prefix(close + 1);
  }
  return cur;
}

// Bytes a static type takes in a head; dynamic types take one word. Saturates on overflow.
uint64_t HeadSize(const Type& t) {
  // The word is the offset to the data in the tail. This test has to come first, because a fixed
  // array or a tuple with a dynamic member is itself dynamic: string[2] takes 32 bytes here, while
  // uint256[2] takes 64.
  if (t.IsDynamic()) return 32;
  if (t.kind == Type::kFixedArray) {
    // Nested fixed arrays multiply, and a few dimensions of 2^20 items pass 64 bits. UINT64_MAX
    // then marks the size as unusable, and DecodeSeq tests for it.
    uint64_t e = HeadSize(*t.elem), r;
    return __builtin_mul_overflow(e, t.size, &r) ? UINT64_MAX : r;
  }
  if (t.kind == Type::kTuple) {
    uint64_t sum = 0;
    for (const auto& c : t.components) {
      if (__builtin_add_overflow(sum, HeadSize(c), &sum)) return UINT64_MAX;
    }
    return sum;
  }
  return 32;
}

std::string Word(const uint256& v) { return v.ToBytes32(); }

// Fills with zero bytes up to a multiple of 32: 33 bytes become 64, 32 stay 32, and empty input
// stays empty, so an empty string encodes as its length word alone.
std::string PadRight(std::string_view b) {
  std::string s(b);
  s.resize((b.size() + 31) / 32 * 32, '\0');
  return s;
}

Result<std::string> HexBytes(const json& v) {
  if (!v.is_string()) return Bad(kErrBadValue, "bytes must be hex text");
  std::string_view s = v.get_ref<const std::string&>();
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  Result<std::string> b = utils::HexDecode(s);
  if (!b.ok()) return Bad(kErrBadValue, "bytes must be hex text");
  return b;
}

// An integer value of a type with `bits` bits as a word (two's complement for signed ones).
Result<uint256> IntValue(const json& v, bool is_signed, uint64_t bits) {
  bool negative = false;
  uint256 mag;
  // The JSON library keeps integers it parses in 64 bits and turns larger ones into floating
  // point, which ends in the refusal below. Larger values therefore have to come as decimal or 0x
  // text.
  if (v.is_number_unsigned()) {
    mag = uint256(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    negative = i < 0;
    // The magnitude is taken in unsigned arithmetic because negating INT64_MIN as a signed number
    // would overflow; here it gives 2^63.
    mag = uint256(negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i)
                           : static_cast<uint64_t>(i));
  } else if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    // The sign is taken off before the base is chosen, so "-0x10" is read as -16.
    if (s.starts_with("-")) {
      negative = true;
      s.remove_prefix(1);
    }
    std::optional<uint256> parsed;
    if (s.starts_with("0x") || s.starts_with("0X")) {
      parsed = s.size() > 2 ? uint256::FromHex(s) : std::nullopt;
    } else {
      parsed = uint256::FromDecimal(s);
    }
    if (!parsed)
      return Bad(kErrBadValue, "not an integer: " + std::string(v.get_ref<const std::string&>()));
    mag = *parsed;
  } else {
    return Bad(kErrBadValue, "not an integer");
  }
  // "-0" counts as plain zero, so unsigned types accept it too.
  if (negative && mag.IsZero()) negative = false;
  if (!is_signed) {
    if (negative) return Bad(kErrBadValue, "negative value for an unsigned type");
    if (bits < 256 && mag.BitLength() > static_cast<int>(bits))
      return Bad(kErrBadValue, "value out of range");
    return mag;
  }
  // -2^(bits-1) <= value <= 2^(bits-1) - 1
  uint256 limit = Shl(uint256(1), bits - 1);
  // The negative side reaches one further than the positive one. For int8 the limit is 128: -128
  // passes since 128 > 128 is false, while +128 is refused by 128 >= 128. The negation then gives
  // the two's complement over all 256 bits, so -1 becomes a word of 32 bytes 0xff.
  if (negative ? mag > limit : mag >= limit) return Bad(kErrBadValue, "value out of range");
  return negative ? -mag : mag;
}

Result<std::string> EncodeOne(const Type& t, const json& v);

// Lays out a sequence as heads followed by tails. `types` and `values` must have the same length,
// which the callers ensure. For (uint256, string) with the values 5 and "abc" the heads take 64
// bytes: the word 5, then the offset 64. The tail holds the length word 3 and one padded word, 128
// bytes in total.
Result<std::string> EncodeSeq(const std::vector<const Type*>& types,
                              const std::vector<const json*>& values) {
  // The size of all heads must be known before the first offset is written, since offsets count
  // from the start of this sequence and the tails begin after the last head.
  uint64_t heads = 0;
  for (const Type* t : types) {
    if (__builtin_add_overflow(heads, HeadSize(*t), &heads)) return Bad(kErrBadValue, "too large");
  }
  std::string head, tail;
  for (size_t i = 0; i < types.size(); ++i) {
    Result<std::string> e = EncodeOne(*types[i], *values[i]);
    if (!e.ok()) return e;
    if (types[i]->IsDynamic()) {
      // The offset is taken before the tail grows, so it points to where this item's data is about
      // to start.
      head += Word(uint256(heads + tail.size()));
      tail += *e;
    } else {
      head += *e;
    }
  }
  return head + tail;
}

Result<std::string> EncodeOne(const Type& t, const json& v) {
  switch (t.kind) {
    case Type::kUint:
    case Type::kInt: {
      Result<uint256> w = IntValue(v, t.kind == Type::kInt, t.size);
      if (!w.ok()) return w.status();
      return Word(*w);
    }
    case Type::kAddress: {
      if (!v.is_string()) return Bad(kErrBadValue, "address must be hex text");
      std::string_view s = v.get_ref<const std::string&>();
      if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
      Result<std::string> b = utils::HexDecode(s);
      if (!b.ok() || b->size() != 20) return Bad(kErrBadValue, "address must be 20 bytes of hex");
      // Addresses are numbers in the layout and sit at the right end of the word, unlike fixed
      // bytes, which start at the left and are padded behind.
      return std::string(12, '\0') + *b;
    }
    case Type::kBool: {
      bool b;
      if (v.is_boolean()) {
        b = v.get<bool>();
      } else if (v.is_string() && (v == "true" || v == "false")) {
        b = v == "true";
      } else {
        return Bad(kErrBadValue, "bool must be true or false");
      }
      return Word(uint256(b ? 1 : 0));
    }
    case Type::kFixedBytes: {
      Result<std::string> b = HexBytes(v);
      if (!b.ok()) return b;
      // Shorter input is not filled up: bytes4 needs exactly 4 bytes, and the padding to a full
      // word is added only after this check.
      if (b->size() != t.size)
        return Bad(kErrBadValue, "bytes" + std::to_string(t.size) + " needs that many bytes");
      return PadRight(*b);
    }
    case Type::kBytes:
    case Type::kString: {
      std::string b;
      if (t.kind == Type::kString) {
        if (!v.is_string()) return Bad(kErrBadValue, "string must be JSON text");
        b = v.get<std::string>();
      } else {
        Result<std::string> h = HexBytes(v);
        if (!h.ok()) return h;
        b = std::move(*h);
      }
      return Word(uint256(b.size())) + PadRight(b);
    }
    case Type::kArray:
    case Type::kFixedArray: {
      if (!v.is_array()) return Bad(kErrBadValue, "array must be a JSON array");
      if (t.kind == Type::kFixedArray && v.size() != t.size) {
        return Bad(kErrBadValue, "array needs " + std::to_string(t.size) + " items");
      }
      std::vector<const Type*> types(v.size(), t.elem.get());
      std::vector<const json*> values;
      for (const auto& e : v) values.push_back(&e);
      Result<std::string> body = EncodeSeq(types, values);
      if (!body.ok()) return body;
      // The length word stands in front of the body, and offsets inside the body count from behind
      // it. DecodeOne mirrors this by moving its base 32 bytes on. A fixed array has no length
      // word, as its count is part of the type.
      return t.kind == Type::kArray ? Word(uint256(v.size())) + *body : *body;
    }
    case Type::kTuple: {
      std::vector<const Type*> types;
      std::vector<const json*> values;
      for (size_t i = 0; i < t.components.size(); ++i) {
        types.push_back(&t.components[i]);
        // Array values are matched by position and must have the exact count. Object values are
        // matched by component name, and members that no component names are ignored.
        if (v.is_array()) {
          if (v.size() != t.components.size()) return Bad(kErrBadValue, "tuple size differs");
          values.push_back(&v[i]);
        } else if (v.is_object()) {
          auto it = v.find(t.names[i]);
          if (it == v.end()) return Bad(kErrBadValue, "tuple member missing: " + t.names[i]);
          values.push_back(&*it);
        } else {
          return Bad(kErrBadValue, "tuple must be an object or an array");
        }
      }
      return EncodeSeq(types, values);
    }
  }
  return Bad(kErrBadType, "unknown");
}

// `budget` counts the words a decoding may still produce: a valid encoding gives every item a
// word of its own, so items that share their data (offsets pointing to one tail) run out of it
// instead of growing the output faster than the input.
Result<json> DecodeOne(const Type& t, std::string_view data, uint64_t at, int depth,
                       uint64_t* budget);

// A tuple of `types` whose head starts at `base` of `data`; offsets count from `base`.
Result<std::vector<json>> DecodeSeq(const std::vector<const Type*>& types, std::string_view data,
                                    uint64_t base, int depth, uint64_t* budget) {
  std::vector<json> out;
  uint64_t pos = base;
  for (const Type* t : types) {
    uint64_t hs = HeadSize(*t);
    // Testing `pos` against the size first keeps the unsigned subtraction from wrapping.
    if (hs == UINT64_MAX || pos > data.size() || data.size() - pos < hs)
      return Bad(kErrBadData, "data too short");
    if (t->IsDynamic()) {
      uint256 off = uint256::FromBigEndian(data.substr(pos, 32));
      uint64_t at;
      // The offset is a full 256-bit word from the input, so it must fit 64 bits, and adding the
      // base must not overflow. An offset equal to the data size passes here; reading the length
      // word there then fails as too short.
      if (!off.FitsU64() || __builtin_add_overflow(base, off.w[0], &at) || at > data.size()) {
        return Bad(kErrBadData, "offset out of range");
      }
      Result<json> v = DecodeOne(*t, data, at, depth + 1, budget);
      if (!v.ok()) return v.status();
      out.push_back(std::move(*v));
    } else {
      Result<json> v = DecodeOne(*t, data, pos, depth + 1, budget);
      if (!v.ok()) return v.status();
      out.push_back(std::move(*v));
    }
    // The head advances by the type's head size whether the value was read in place or through an
    // offset: 32 for a string, 96 for uint256[3].
    pos += hs;
  }
  return out;
}

std::string AddressText(std::string_view twenty) { return "0x" + utils::HexEncode(twenty); }

// Decodes the value that starts at `at`: the word itself for a static type, the start of the tail
// data for a dynamic one. Integers come out as decimal text, because JSON readers often hold
// numbers in a double and would lose digits of a 256-bit value.
Result<json> DecodeOne(const Type& t, std::string_view data, uint64_t at, int depth,
                       uint64_t* budget) {
  if (depth > 2 * kMaxTypeDepth) return Bad(kErrBadData, "nested too deeply");
  if (*budget == 0) return Bad(kErrBadData, "items share their data");
  --*budget;
  auto word_at = [&](uint64_t p, uint256* w) -> bool {
    if (p > data.size() || data.size() - p < 32) return false;
    *w = uint256::FromBigEndian(data.substr(p, 32));
    return true;
  };
  uint256 w;
  switch (t.kind) {
    case Type::kUint:
      if (!word_at(at, &w)) return Bad(kErrBadData, "data too short");
      if (t.size < 256 && w.BitLength() > static_cast<int>(t.size))
        return Bad(kErrBadData, "integer out of range");
      return json(w.ToDecimal());
    case Type::kInt: {
      if (!word_at(at, &w)) return Bad(kErrBadData, "data too short");
      // Extends the sign from the type's top byte and demands that nothing changes. For int8 the
      // index is 0: a word ending in 0x80 with zeros before it would extend to 0xff…80 and is
      // refused, while -128 properly encoded is already that word.
      uint256 ext = SignExtend(uint256(t.size / 8 - 1), w);
      if (ext != w) return Bad(kErrBadData, "integer out of range");
      return json(w.Negative() ? "-" + (-w).ToDecimal() : w.ToDecimal());
    }
    case Type::kAddress:
      if (!word_at(at, &w)) return Bad(kErrBadData, "data too short");
      if (w.BitLength() > 160) return Bad(kErrBadData, "address out of range");
      // word_at has proved that 32 bytes are there, so the last 20 of them can be cut out
      // directly.
      return json(AddressText(data.substr(at + 12, 20)));
    case Type::kBool:
      if (!word_at(at, &w)) return Bad(kErrBadData, "data too short");
      if (w > uint256(1)) return Bad(kErrBadData, "bool out of range");
      return json(!w.IsZero());
    case Type::kFixedBytes:
      if (!word_at(at, &w)) return Bad(kErrBadData, "data too short");
      return json(utils::HexEncode(data.substr(at, t.size)));
    case Type::kBytes:
    case Type::kString: {
      if (!word_at(at, &w)) return Bad(kErrBadData, "data too short");
      // The length word was just read, so `start` is at most the data size and the subtraction
      // below cannot wrap.
      uint64_t start = at + 32;
      if (!w.FitsU64() || w.w[0] > data.size() - start)
        return Bad(kErrBadData, "length out of range");
      std::string_view b = data.substr(start, w.w[0]);
      // The content is charged by its full words, on top of the one taken at entry: a string of 70
      // bytes costs 1 + 2. Without this, many offsets to one long string would multiply the output
      // at the price of one word each.
      if (b.size() / 32 > *budget) return Bad(kErrBadData, "items share their data");
      *budget -= b.size() / 32;
      if (t.kind == Type::kBytes) return json(utils::HexEncode(b));
      return json(std::string(b));
    }
    case Type::kArray:
    case Type::kFixedArray: {
      uint64_t n = t.size, base = at;
      if (t.kind == Type::kArray) {
        if (!word_at(at, &w)) return Bad(kErrBadData, "data too short");
        base = at + 32;
        // Every item takes at least one word of its own head: no count beyond what the data holds.
        if (!w.FitsU64() || w.w[0] > (data.size() - base) / 32)
          return Bad(kErrBadData, "length out of range");
        n = w.w[0];
      }
      std::vector<const Type*> types(n, t.elem.get());
      Result<std::vector<json>> items = DecodeSeq(types, data, base, depth, budget);
      if (!items.ok()) return items.status();
      return json(std::move(*items));
    }
    case Type::kTuple: {
      std::vector<const Type*> types;
      for (const auto& c : t.components) types.push_back(&c);
      Result<std::vector<json>> items = DecodeSeq(types, data, at, depth, budget);
      if (!items.ok()) return items.status();
      // An object needs a name for each component; with one missing the tuple becomes an array,
      // which keeps the order. A tuple without components counts as named and gives {}. EncodeOne
      // accepts both forms.
      bool named =
          std::all_of(t.names.begin(), t.names.end(), [](const auto& n) { return !n.empty(); });
      if (!named) return json(std::move(*items));
      json obj = json::object();
      for (size_t i = 0; i < items->size(); ++i) obj[t.names[i]] = std::move((*items)[i]);
      return obj;
    }
  }
  return Bad(kErrBadType, "unknown");
}

// Packs values for a list of types (the ABI's tuple encoding).
Result<std::string> EncodeTuple(const std::vector<Type>& types,
                                const std::vector<const json*>& values) {
  if (types.size() != values.size()) return Bad(kErrBadValue, "value count differs");
  std::vector<const Type*> ptrs;
  for (const auto& t : types) ptrs.push_back(&t);
  return EncodeSeq(ptrs, values);
}

// Unpacks a tuple of `types` from `data`.
Result<std::vector<json>> DecodeTuple(const std::vector<Type>& types, std::string_view data) {
  std::vector<const Type*> ptrs;
  for (const auto& t : types) ptrs.push_back(&t);
  // The 64 extra units cover items that have no word of their own. A uint256[2] in 64 bytes costs
  // 3, one for the array and two for its numbers, against 2 words of data.
  uint64_t budget = data.size() / 32 + 64;
  return DecodeSeq(ptrs, data, 0, 0, &budget);
}

// JSON text of a value; invalid UTF-8 in strings is replaced, never thrown.
std::string DumpJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::vector<Param>> ParseParams(const json& entry, const char* key, bool allow_indexed) {
  std::vector<Param> out;
  // A missing list means no parameters, as in an entry without "outputs". The test must come
  // before the lookup, because operator[] on a const JSON object requires the key to exist.
  if (!entry.contains(key)) return out;
  const json& list = entry[key];
  if (!list.is_array()) return Bad(kErrBadAbi, std::string(key) + " must be an array");
  for (const auto& p : list) {
    if (!p.is_object() || !p.contains("type") || !p["type"].is_string()) {
      return Bad(kErrBadAbi, "parameter without a type");
    }
    Param param;
    if (p.contains("name") && p["name"].is_string()) param.name = p["name"].get<std::string>();
    const json* comps = p.contains("components") ? &p["components"] : nullptr;
    Result<Type> t = ParseTypeAt(p["type"].get<std::string>(), comps, 0);
    if (!t.ok()) return t.status();
    param.type = std::move(*t);
    // Only event inputs may be indexed; for functions the flag stays false whatever the entry
    // says. A value that is not a JSON boolean counts as false.
    param.indexed = allow_indexed && p.contains("indexed") && p["indexed"].is_boolean() &&
                    p["indexed"].get<bool>();
    out.push_back(std::move(param));
  }
  return out;
}

// Builds the text that selectors and topics are hashed from, such as "transfer(address,uint256)":
// canonical types, no spaces and no parameter names. A change in this format would change the
// hashes.
std::string SignatureOf(const std::string& name, const std::vector<Param>& params) {
  std::string s = name + "(";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) s += ",";
    s += params[i].type.Canonical();
  }
  return s + ")";
}

}  // namespace

// Tells whether the encoded length depends on the value, and so whether a head holds an offset or
// the value. It must stay in step with HeadSize, EncodeSeq and DecodeSeq, which all branch on it.
bool Type::IsDynamic() const {
  switch (kind) {
    case kBytes:
    case kString:
    case kArray:
      return true;
    case kFixedArray:
      return elem->IsDynamic();
    case kTuple:
      return std::any_of(components.begin(), components.end(),
                         [](const Type& c) { return c.IsDynamic(); });
    default:
      return false;
  }
}

// Rebuilds the type text from the parsed form, so aliases disappear: "uint" gives "uint256". A
// tuple is written as its component types in parentheses, without the word "tuple", and array
// suffixes follow it as in "(uint256,bool)[]".
std::string Type::Canonical() const {
  switch (kind) {
    case kUint:
      return "uint" + std::to_string(size);
    case kInt:
      return "int" + std::to_string(size);
    case kAddress:
      return "address";
    case kBool:
      return "bool";
    case kFixedBytes:
      return "bytes" + std::to_string(size);
    case kBytes:
      return "bytes";
    case kString:
      return "string";
    case kArray:
      return elem->Canonical() + "[]";
    case kFixedArray:
      return elem->Canonical() + "[" + std::to_string(size) + "]";
    case kTuple: {
      std::string s = "(";
      for (size_t i = 0; i < components.size(); ++i) {
        if (i) s += ",";
        s += components[i].Canonical();
      }
      return s + ")";
    }
  }
  return {};
}

// No components can be given here, so "tuple" is refused; the overload below takes them as JSON
// text.
Result<Type> ParseType(std::string_view text) { return ParseTypeAt(text, nullptr, 0); }

Result<Type> ParseType(std::string_view text, std::string_view components) {
  json c = json::parse(components, nullptr, false);
  if (c.is_discarded()) return Bad(kErrBadAbi, "components are not JSON");
  return ParseTypeAt(text, &c, 0);
}

std::string Function::Signature() const { return SignatureOf(name, inputs); }
// The first 4 bytes of the hash, which Encode puts in front of a call's arguments. Topic() keeps
// the whole hash, as a log topic is a full word.
std::string Function::Selector() const { return Keccak256Bytes(Signature()).substr(0, 4); }
std::string Event::Signature() const { return SignatureOf(name, inputs); }
std::string Event::Topic() const { return Keccak256Bytes(Signature()); }

// Builds the ABI from a JSON array and stops at the first malformed entry, returning its error
// instead of a partial result. An entry without a "type" is taken as a function.
Result<ABI> ABI::New(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Bad(kErrBadAbi, "not JSON");
  if (!doc.is_array()) return Bad(kErrBadAbi, "not a JSON array");
  ABI abi;
  for (const auto& entry : doc) {
    if (!entry.is_object()) return Bad(kErrBadAbi, "entry is not an object");
    std::string type = entry.contains("type") && entry["type"].is_string()
                           ? entry["type"].get<std::string>()
                           : "function";
    std::string name =
        entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : "";
    if (type == "function" || type == "constructor") {
      Function f;
      f.name = name;
      Result<std::vector<Param>> in = ParseParams(entry, "inputs", false);
      if (!in.ok()) return in.status();
      Result<std::vector<Param>> out = ParseParams(entry, "outputs", false);
      if (!out.ok()) return out.status();
      f.inputs = std::move(*in);
      f.outputs = std::move(*out);
      if (type == "constructor") {
        // A constructor is reached through the empty method name in Encode, so its own name is
        // dropped. If the array holds several, the last one stays.
        f.name.clear();
        abi.constructor_ = std::move(f);
        abi.has_constructor_ = true;
      } else {
        abi.functions_.push_back(std::move(f));
      }
    } else if (type == "event") {
      Event e;
      e.name = name;
      Result<std::vector<Param>> in = ParseParams(entry, "inputs", true);
      if (!in.ok()) return in.status();
      e.inputs = std::move(*in);
      e.anonymous = entry.contains("anonymous") && entry["anonymous"].is_boolean() &&
                    entry["anonymous"].get<bool>();
      abi.events_.push_back(std::move(e));
    } else if (type == "error" || type == "fallback" || type == "receive") {
      continue;
    } else {
      return Bad(kErrBadAbi, "unknown entry type " + type);
    }
  }
  return abi;
}

// Compares the bare name without parameter types, so among overloads the first in the ABI is
// returned. The pointer refers to an element of this ABI and must not outlive it.
const Function* ABI::Method(std::string_view name) const {
  for (const auto& f : functions_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Event* ABI::EventByTopic(std::string_view topic) const {
  for (const auto& e : events_) {
    // Anonymous events put no signature hash in their topics and cannot be recognised this way.
    // The topic is hashed anew for each event compared.
    if (!e.anonymous && e.Topic() == topic) return &e;
  }
  return nullptr;
}

const Event* ABI::EventByName(std::string_view name) const {
  for (const auto& e : events_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Arguments are a JSON object keyed by parameter name, taken in the order of the ABI. Text that is
// not an object fails with the first parameter reported as not found; a method without inputs does
// not look at it and encodes to its selector alone.
Result<std::string> ABI::Encode(std::string_view method, std::string_view text) const {
  const json args = json::parse(text, nullptr, false);
  const Function* f;
  if (method.empty()) {
    f = Constructor();
    if (!f) return Status(kErrMissingConstructor);
  } else {
    f = Method(method);
    if (!f)
      return Status::Coded(kErrMethodNotFound, "method " + std::string(method) + " not found");
  }
  std::vector<Type> types;
  std::vector<const json*> values;
  for (const auto& in : f->inputs) {
    auto it = args.is_object() ? args.find(in.name) : args.end();
    if (it == args.end())
      return Status::Coded(kErrArgNotFound, "arg name " + in.name + " not found");
    types.push_back(in.type);
    // These pointers refer into `args`, which therefore has to live until EncodeTuple returns.
    values.push_back(&*it);
  }
  Result<std::string> packed = EncodeTuple(types, values);
  if (!packed.ok()) return packed;
  // Constructor arguments carry no selector, as they follow the contract's creation code instead
  // of choosing a method.
  return method.empty() ? *packed : f->Selector() + *packed;
}

Result<std::string> ABI::DecodeOutputs(std::string_view method, std::string_view data) const {
  const Function* f = Method(method);
  if (!f) return Status::Coded(kErrMethodNotFound, "method " + std::string(method) + " not found");
  std::vector<Type> types;
  for (const auto& o : f->outputs) types.push_back(o.type);
  Result<std::vector<json>> values = DecodeTuple(types, data);
  if (!values.ok()) return values.status();
  json out = json::array();
  for (size_t i = 0; i < values->size(); ++i) {
    // Each output is an object of its own, so order survives and unnamed or equally named outputs
    // do not overwrite each other. A uint256 output "balance" of 5 gives [{"balance":"5"}].
    out.push_back(json::object({{f->outputs[i].name, std::move((*values)[i])}}));
  }
  return DumpJson(out);
}

// Merges two sources into one array in the order of declaration: indexed inputs come from the
// topics, the others from `data`. For Transfer(address indexed, address indexed, uint256) the
// addresses are read from topics 1 and 2 and the amount from `data`. The caller picks the event;
// topic 0 is not compared with it.
Result<std::string> ABI::DecodeEvent(const Event& event, const std::vector<std::string>& topics,
                                     std::string_view data) const {
  // Topic 0 holds the signature hash, except for anonymous events, whose indexed inputs start
  // there.
  size_t topic = event.anonymous ? 0 : 1;
  // The inputs that are not indexed were encoded together as one tuple, so they must be decoded
  // together; `next` then hands them out one by one.
  std::vector<Type> plain;
  for (const auto& in : event.inputs) {
    if (!in.indexed) plain.push_back(in.type);
  }
  Result<std::vector<json>> values = DecodeTuple(plain, data);
  if (!values.ok()) return values.status();
  json out = json::array();
  size_t next = 0;
  for (const auto& in : event.inputs) {
    if (!in.indexed) {
      out.push_back(std::move((*values)[next++]));
      continue;
    }
    if (topic >= topics.size() || topics[topic].size() != 32)
      return Bad(kErrBadData, "missing topic");
    const std::string& t = topics[topic++];
    if (in.type.IsDynamic() || in.type.kind == Type::kTuple || in.type.kind == Type::kFixedArray) {
      out.push_back(utils::HexEncode(t));  // only its hash is logged
    } else {
      // What remains here are types of a single word, and DecodeOne takes exactly one unit for
      // such a value.
      uint64_t budget = 1;
      Result<json> v = DecodeOne(in.type, t, 0, 0, &budget);
      if (!v.ok()) return v.status();
      out.push_back(std::move(*v));
    }
  }
  return DumpJson(out);
}

// Values are matched to the types by position, and EncodeTuple refuses a different count. The
// pointers refer into `v`, which stays alive through the call.
Result<std::string> EncodeValues(const std::vector<Type>& types, std::string_view values) {
  const json v = json::parse(values, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return Bad(kErrBadValue, "values are not a JSON array");
  std::vector<const json*> ptrs;
  for (const auto& e : v) ptrs.push_back(&e);
  return EncodeTuple(types, ptrs);
}

Result<std::string> DecodeValues(const std::vector<Type>& types, std::string_view data) {
  QC_ASSIGN_OR_RETURN(std::vector<json> values, DecodeTuple(types, data));
  return DumpJson(json(std::move(values)));
}

}  // namespace qchain::evm::abi
