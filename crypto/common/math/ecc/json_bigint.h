// Lenient reading of the library's JSON records, whose big integers are bare JSON numbers of
// any length.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/common/math/big_polynomial/bigint.h"
#include "lib/utils/status.h"

namespace qchain::crypto::ecc {

// Parses JSON text: object member names are folded to lower case (the last of repeated names
// wins) and every number is kept as its exact text (a binary value holding the digits). An
// error carries the parser's message.
Result<nlohmann::json> ParseLenientJson(std::string_view text);

// The member `lower_name` of an object, or nullptr when it is absent or null.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view lower_name);

// A number kept by ParseLenientJson as an integer; an error for any other value or for a
// number with a fraction or exponent.
Result<big_polynomial::BigInt> JsonBigInt(const nlohmann::json& v);

}  // namespace qchain::crypto::ecc
