// Contract arguments as the contract commands send them: the JSON object a user types turned
// into the invoke request's map of bytes, the deployment's "init_args" and "contract_desc".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "lib/utils/status.h"

namespace qchain::client {

using ContractArgs = std::map<std::string, std::string>;

// One JSON object, or the JSON null (no object); anything else is the reader's error.
Result<std::optional<json::Value>> DecodeContractArgs(std::string_view text);

// Every value must be a JSON string, whose UTF-8 bytes become the argument; anything else fails
// with "bad key %s, expect string value, got %v". No object gives an empty map.
Result<ContractArgs> ConvertToQovar3Args(const std::optional<json::Value>& obj);

// {"input": the object as compact JSON with sorted keys and numbers through a double,
//  "jsonEncoded": "true"}, for the node's ABI encoder. No object gives the input "null".
Result<ContractArgs> ConvertToQovar3EvmArgs(const std::optional<json::Value>& obj);

// The argument map as a JSON object, keys sorted, values in standard padded Base64.
std::string EncodeInitArgs(const ContractArgs& args);

// The protobuf encoding of a code description holding only runtime and contract type.
std::string PrepareCodeDesc(const std::string& runtime, const std::string& contract_type);

}  // namespace qchain::client
