/*
 * Decodes and encodes 7-bit groups, lowest first, where the top bit of a byte marks that more
 * follow. The readers lower n by 7 for each continuation byte, so n holds the bits still allowed
 * and bounds both the length and the last byte. The writers build the full encoding in a buffer
 * before passing it to the sink.
 */
#include "lorvic/wasm/leb128/leb128.h"

#include <cstdio>
#include <cstdlib>

namespace qchain::lorvic::wasm::leb128 {

using internal::readpos::ReadOneByte;

Result<uint64_t> ReadVarUint(Reader& r, unsigned n) {
  if (n > 64) {
    std::fputs("leb128: n must <= 64\n", stderr);
    std::abort();
  }
  uint64_t result = 0;
  unsigned shift = 0;
  for (;;) {
    QC_ASSIGN_OR_RETURN(uint8_t b, ReadOneByte(r));
    // With n 32, four continuation bytes leave n at 4, so a last byte of 0x0F passes and 0x10 is
    // refused, as is a fifth continuation byte. The n >= 64 test comes first because shifting by
    // 64 is undefined.
    if (b < 0x80 && (n >= 64 || uint64_t{b} <= (uint64_t{1} << n) - 1)) {
      return result | (uint64_t{b} << shift);
    }
    if (b >= 0x80 && n > 7) {
      result |= uint64_t{b & 0x7Fu} << shift;
      shift += 7;
      n -= 7;
      continue;
    }
    return kErrInvalidUint;
  }
}

Result<int64_t> ReadVarint(Reader& r, unsigned n) {
  if (n > 64) {
    std::fputs("leb128: n must <= 64\n", stderr);
    std::abort();
  }
  uint64_t result = 0;
  unsigned shift = 0;
  for (;;) {
    QC_ASSIGN_OR_RETURN(uint8_t b, ReadOneByte(r));
    // 2^(n-1), which is above every byte value once n > 8.
    uint64_t half = n - 1 >= 63 ? ~uint64_t{0} : uint64_t{1} << (n - 1);
    if (b < 0x40 && uint64_t{b} < half) {
      return static_cast<int64_t>(result + (uint64_t{b} << shift));
    }
    if (b >= 0x40 && b < 0x80 && (half >= 0x80 || uint64_t{b} + half >= 0x80)) {
      // A last byte with bit 0x40 set is negative: 0x7F becomes -1 and 0x78 becomes -8, which
      // shifted by 28 gives -2147483648. The arithmetic is unsigned, so it wraps without signed
      // overflow.
      uint64_t group = static_cast<uint64_t>(static_cast<int64_t>(b) - 0x80);
      return static_cast<int64_t>(result + (group << shift));
    }
    if (b >= 0x80 && n > 7) {
      result += uint64_t{b - 0x80u} << shift;
      shift += 7;
      n -= 7;
      continue;
    }
    return kErrInvalidInt;
  }
}

Result<uint32_t> ReadVarUint32(Reader& r) {
  QC_ASSIGN_OR_RETURN(uint64_t v, ReadVarUint(r, 32));
  return static_cast<uint32_t>(v);
}

Result<int32_t> ReadVarint32(Reader& r) {
  QC_ASSIGN_OR_RETURN(int64_t v, ReadVarint(r, 32));
  return static_cast<int32_t>(v);
}

Result<int64_t> ReadVarint64(Reader& r) { return ReadVarint(r, 64); }

void AppendUleb128(std::vector<uint8_t>& buf, uint64_t v) {
  for (;;) {
    uint8_t c = v & 0x7F;
    v >>= 7;
    if (v != 0) c |= 0x80;
    buf.push_back(c);
    if ((c & 0x80) == 0) return;
  }
}

void AppendSleb128(std::vector<uint8_t>& buf, int64_t v) {
  for (;;) {
    uint8_t c = v & 0x7F;
    bool s = (c & 0x40) != 0;
    v >>= 7;
    // Stops only when the rest is pure sign and bit 0x40 agrees with it. For 64 the first group is
    // 0x40, which alone would read as -64, so a 0x00 follows.
    if (!((v == 0 && !s) || (v == -1 && s))) c |= 0x80;
    buf.push_back(c);
    if ((c & 0x80) == 0) return;
  }
}

Result<size_t> WriteVarUint32(Writer& w, uint32_t v) {
  std::vector<uint8_t> buf;
  AppendUleb128(buf, v);
  Status err;
  size_t k = w.Write(buf.data(), buf.size(), &err);
  if (!err.ok()) return err;
  return k;
}

Result<size_t> WriteVarint64(Writer& w, int64_t v) {
  std::vector<uint8_t> buf;
  AppendSleb128(buf, v);
  Status err;
  size_t k = w.Write(buf.data(), buf.size(), &err);
  if (!err.ok()) return err;
  return k;
}

}  // namespace qchain::lorvic::wasm::leb128
