// LEB128 integers with the bit-width bounds of the WebAssembly binary format.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/utils/status.h"
#include "lorvic/wasm/internal/readpos/readpos.h"

namespace qchain::lorvic::wasm::leb128 {

using internal::readpos::Reader;
using internal::readpos::Writer;

inline constexpr ErrorCode kErrInvalidUint{"leb128: invalid uint"};
inline constexpr ErrorCode kErrInvalidInt{"leb128: invalid int"};

// General readers of a value of at most `n` bits (n <= 64), one byte per read request.
Result<uint64_t> ReadVarUint(Reader& r, unsigned n);
Result<int64_t> ReadVarint(Reader& r, unsigned n);

Result<uint32_t> ReadVarUint32(Reader& r);
Result<int32_t> ReadVarint32(Reader& r);
Result<int64_t> ReadVarint64(Reader& r);

// Minimal encodings appended to `buf`.
void AppendUleb128(std::vector<uint8_t>& buf, uint64_t v);
void AppendSleb128(std::vector<uint8_t>& buf, int64_t v);

// The whole encoding handed to the sink in one write; returns the count written.
Result<size_t> WriteVarUint32(Writer& w, uint32_t v);
Result<size_t> WriteVarint64(Writer& w, int64_t v);

}  // namespace qchain::lorvic::wasm::leb128
