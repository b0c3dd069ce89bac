/*
 * Reads JSON into a document tree without losing digits of long numbers. A SAX handler builds the
 * tree as the parser reports events, storing each number as a binary value that holds its text;
 * JSON text has no binary type, so such a value cannot be mistaken for a string. Callers then look
 * members up by lower-case name and turn the stored text into an integer.
 */
#include "crypto/common/math/ecc/json_bigint.h"

#include <cctype>
#include <string>
#include <vector>

namespace qchain::crypto::ecc {
namespace {

using json = nlohmann::json;

inline constexpr ErrorCode kErrNotInteger{"json: value is not an integer number"};

std::string Lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Builds the document with lower-case member names and numbers kept as text.
class Builder : public nlohmann::json_sax<json> {
 public:
  bool null() override { return Put(json(nullptr)); }
  bool boolean(bool v) override { return Put(json(v)); }
  bool number_integer(number_integer_t v) override { return Number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(std::to_string(v)); }
  // The parser also reports integers too long for 64 bits here, so the source text s is kept and
  // the rounded double ignored. A value such as 1.5 is stored the same way and refused later by
  // JsonBigInt.
  bool number_float(number_float_t, const string_t& s) override { return Number(s); }
  bool string(string_t& v) override { return Put(json(v)); }
  bool binary(binary_t& v) override { return Put(json::binary(v)); }
  bool start_object(std::size_t) override {
    stack_.push_back(Put(json::object()) ? Last() : nullptr);
    return true;
  }
  bool key(string_t& k) override {
    // One key is enough even for nested objects: Put uses it to place the inner container before
    // any inner key replaces it.
    key_ = Lower(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(Put(json::array()) ? Last() : nullptr);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool Number(const std::string& text) {
    return Put(json::binary(std::vector<uint8_t>(text.begin(), text.end())));
  }
  bool Put(json v) {
    // With no container open, the value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
      return true;
    }
    // Pointers on the stack stay valid because a parent receives no new element while its child is
    // open; a push_back can move only children that are already closed.
    json* top = stack_.back();
    if (top->is_object()) {
      // A repeated name finds the same slot: {"X":1,"x":2} leaves one member x holding 2.
      json& slot = (*top)[key_];
      slot = std::move(v);
      last_ = &slot;
    } else {
      top->push_back(std::move(v));
      last_ = &top->back();
    }
    return true;
  }
  json* Last() { return last_; }

  json root_;
  json* last_ = nullptr;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<json> ParseLenientJson(std::string_view text) {
  Builder b;
  bool ok = json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  if (!ok) return Status::Error(b.error().empty() ? "json: parse error" : b.error());
  return std::move(b.root());
}

const json* Member(const json& obj, std::string_view lower_name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(lower_name));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<big_polynomial::BigInt> JsonBigInt(const json& v) {
  if (!v.is_binary()) return kErrNotInteger;
  const auto& digits = v.get_binary();
  std::string text(digits.begin(), digits.end());
  Result<big_polynomial::BigInt> r = big_polynomial::BigInt::FromDecimal(text);
  if (!r.ok()) return Status::Error(kErrNotInteger, text);
  return r;
}

}  // namespace qchain::crypto::ecc
