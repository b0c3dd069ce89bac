// The Solidity contract ABI: reading an ABI JSON specification, packing arguments given as JSON
// text and unpacking return data and events to JSON text (compact, invalid UTF-8 in strings
// replaced). Shared by the node's EVM driver and the client.
//
// One text form per type, both ways (inputs also accept the alternatives in brackets):
//   uint<N>, int<N>   decimal text, "-" for negatives ["0x" hex text; JSON integers]
//   address           "0x" and 40 lower-case hex digits [upper case, no "0x"]
//   bool              JSON true or false ["true" or "false"]
//   bytes, bytes<N>   lower-case hex without "0x", exactly N bytes for bytes<N> ["0x" prefix]
//   string            JSON string
//   T[], T[k]         JSON array (of k items for T[k])
//   tuple             JSON object by component name; an array in order when a component has
//                     no name [either form as input]
// An indexed event argument of a dynamic type is its topic: the 32-byte hash as bytes32 text.
//
// Every operation returns errors; nothing throws, and decoding never allocates more than the
// data it reads could describe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::evm::abi {

inline constexpr ErrorCode kErrBadAbi{"invalid abi"};
inline constexpr ErrorCode kErrBadType{"unsupported abi type"};
inline constexpr ErrorCode kErrBadValue{"invalid abi value"};
inline constexpr ErrorCode kErrBadData{"invalid abi data"};
inline constexpr ErrorCode kErrMethodNotFound{"method not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrMissingConstructor{"missing method mane"};
inline constexpr ErrorCode kErrArgNotFound{"arg name not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrEventNotFound{"The Event By ID Not Found "};

struct Type {
  enum Kind {
    kUint,
    kInt,
    kAddress,
    kBool,
    kFixedBytes,
    kBytes,
    kString,
    kArray,
    kFixedArray,
    kTuple
  };
  Kind kind = kUint;
  uint64_t size = 0;                 // bits of an integer, bytes of bytes<N>, length of T[k]
  std::shared_ptr<const Type> elem;  // of an array
  std::vector<Type> components;      // of a tuple
  std::vector<std::string> names;    // of a tuple's components

  bool IsDynamic() const;
  // The canonical form in signatures: "uint256", "(address,bytes)[2]".
  std::string Canonical() const;
};

// Parses a type text such as "uint8[2][]".
Result<Type> ParseType(std::string_view text);
// The same for a tuple type, whose members `components` lists as ABI JSON does: an array of
// {"name", "type", "components"}.
Result<Type> ParseType(std::string_view text, std::string_view components);

struct Param {
  std::string name;
  Type type;
  bool indexed = false;
};

struct Function {
  std::string name;
  std::vector<Param> inputs;
  std::vector<Param> outputs;
  std::string Signature() const;  // "transfer(address,uint256)"
  std::string Selector() const;   // its first 4 Keccak-256 bytes
};

struct Event {
  std::string name;
  std::vector<Param> inputs;
  bool anonymous = false;
  std::string Signature() const;
  std::string Topic() const;  // 32 bytes
};

// One parsed specification.
class ABI {
 public:
  // ABI JSON: an array of entries of type "function", "constructor", "event", "error",
  // "fallback" or "receive". Functions are found by name; of overloaded names the first
  // declared wins.
  static Result<ABI> New(std::string_view json);

  const Function* Method(std::string_view name) const;
  const Function* Constructor() const { return has_constructor_ ? &constructor_ : nullptr; }
  const Event* EventByTopic(std::string_view topic) const;
  const Event* EventByName(std::string_view name) const;

  // The call data of `method` (the constructor's packed arguments for an empty name) with the
  // values of `args`, a JSON object, taken by input name; names that are not inputs are
  // ignored (text that is not an object has none of them).
  Result<std::string> Encode(std::string_view method, std::string_view args) const;
  // Return data of `method` as a JSON array of one-member objects {name: value}.
  Result<std::string> DecodeOutputs(std::string_view method, std::string_view data) const;
  // An event's values, as a JSON array in input order, from its topics (the first one its
  // identifier unless anonymous) and data.
  Result<std::string> DecodeEvent(const Event& event, const std::vector<std::string>& topics,
                                  std::string_view data) const;

 private:
  std::vector<Function> functions_;
  Function constructor_;
  bool has_constructor_ = false;
  std::vector<Event> events_;
};

// Packs values for a list of types (the ABI's tuple encoding): `values` is a JSON array of one
// value per type.
Result<std::string> EncodeValues(const std::vector<Type>& types, std::string_view values);
// Unpacks a tuple of `types` from `data`: a JSON array of one value per type.
Result<std::string> DecodeValues(const std::vector<Type>& types, std::string_view data);

}  // namespace qchain::evm::abi
