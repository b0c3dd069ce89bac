#include "bcs/contract/evm/vm/precompiles.h"

#include <gmp.h>

#include <algorithm>
#include <cstring>

#include "bcs/contract/evm/vm/uint256.h"
#include "crypto/core/hash/hash.h"

namespace qchain::evm {
namespace {

uint64_t Words(uint64_t n) { return n / 32 + (n % 32 != 0); }

// Bytes [off, off + len) of `in`, zero-padded past its end.
std::string Slice(std::string_view in, uint64_t off, uint64_t len) {
  std::string out(len, '\0');
  if (off < in.size()) {
    uint64_t n = std::min<uint64_t>(len, in.size() - off);
    std::memcpy(out.data(), in.data() + off, n);
  }
  return out;
}

// A 32-byte big-endian length field; saturated to UINT64_MAX above 64 bits.
uint64_t LengthAt(std::string_view in, uint64_t off) {
  uint256 v = uint256::FromBigEndian(Slice(in, off, 32));
  return v.FitsU64() ? v.w[0] : UINT64_MAX;
}

uint64_t SatMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t SatAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::string ModExp(std::string_view input) {
  uint64_t blen = LengthAt(input, 0), elen = LengthAt(input, 32), mlen = LengthAt(input, 64);
  // The gas rule has made these small enough to hold by now.
  std::string out(mlen, '\0');
  if (mlen == 0) return out;
  std::string b = Slice(input, 96, blen);
  // The exponent may be longer than the input: only the bytes present are read and the
  // zero bytes past the end become squarings, so nothing of its declared size is allocated.
  uint64_t e_off = 96 + blen;
  uint64_t e_present = e_off < input.size() ? std::min<uint64_t>(elen, input.size() - e_off) : 0;
  uint64_t e_missing = elen - e_present;
  std::string e = Slice(input, e_off, e_present);
  uint64_t m_off = SatAdd(e_off, elen);
  std::string m = m_off == UINT64_MAX ? std::string(mlen, '\0') : Slice(input, m_off, mlen);
  mpz_t zb, ze, zm, zr;
  mpz_inits(zb, ze, zm, zr, nullptr);
  mpz_import(zb, b.size(), 1, 1, 0, 0, b.data());
  mpz_import(ze, e.size(), 1, 1, 0, 0, e.data());
  mpz_import(zm, m.size(), 1, 1, 0, 0, m.data());
  if (mpz_sgn(zm) != 0) {
    mpz_powm(zr, zb, ze, zm);  // 0^0 mod m is 1 mod m, as the rule wants
    // b^(E * 2^(8k)) = (b^E)^(2^(8k)); a zero E leaves 1 mod m, and 0 and 1 square to themselves.
    if (mpz_sgn(ze) != 0) {
      for (uint64_t byte = 0; byte < e_missing && mpz_cmp_ui(zr, 1) > 0; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
          mpz_mul(zr, zr, zr);
          mpz_mod(zr, zr, zm);
        }
      }
    }
    size_t count = 0;
    size_t bytes = (mpz_sizeinbase(zr, 2) + 7) / 8;
    if (mpz_sgn(zr) != 0) mpz_export(out.data() + (mlen - bytes), &count, 1, 1, 0, 0, zr);
  }
  mpz_clears(zb, ze, zm, zr, nullptr);
  return out;
}

}  // namespace

int PrecompileOf(const uint8_t address[20]) {
  for (int i = 0; i < 19; ++i) {
    if (address[i] != 0) return 0;
  }
  return address[19] >= 2 && address[19] <= 5 ? address[19] : 0;
}

uint64_t ModExpGas(std::string_view input) {
  uint64_t blen = LengthAt(input, 0), elen = LengthAt(input, 32), mlen = LengthAt(input, 64);
  uint64_t max_len = std::max(blen, mlen);
  uint64_t words = SatAdd(max_len, 7) / 8;
  uint64_t complexity = SatMul(words, words);
  // The exponent's adjusted length: its bit length from the first 32 bytes, plus 8 bits for
  // every byte beyond them.
  uint64_t iterations;
  uint64_t head_len = std::min<uint64_t>(elen, 32);
  uint64_t exp_off = SatAdd(96, blen);
  uint256 head =
      exp_off == UINT64_MAX ? uint256() : uint256::FromBigEndian(Slice(input, exp_off, head_len));
  uint64_t head_bits = head.IsZero() ? 0 : static_cast<uint64_t>(head.BitLength() - 1);
  if (elen <= 32) {
    iterations = head_bits;
  } else {
    iterations = SatAdd(SatMul(8, elen - 32), head_bits);
  }
  iterations = std::max<uint64_t>(iterations, 1);
  uint64_t gas = SatMul(complexity, iterations);
  if (gas != UINT64_MAX) gas /= 3;
  return std::max<uint64_t>(gas, 200);
}

PrecompileResult RunPrecompile(int id, std::string_view input, uint64_t gas) {
  PrecompileResult r;
  uint64_t words = Words(input.size());
  switch (id) {
    case 2:
      r.gas_used = 60 + 12 * words;
      break;
    case 3:
      r.gas_used = 600 + 120 * words;
      break;
    case 4:
      r.gas_used = 15 + 3 * words;
      break;
    case 5:
      r.gas_used = ModExpGas(input);
      break;
    default:
      return r;
  }
  if (r.gas_used > gas) {
    r.gas_used = gas;
    return r;
  }
  r.ok = true;
  switch (id) {
    case 2:
      r.output = crypto::hash::HashUsingSha256(input);
      break;
    case 3:
      r.output = std::string(12, '\0') + crypto::hash::HashUsingRipemd160(input);
      break;
    case 4:
      r.output = std::string(input);
      break;
    case 5:
      r.output = ModExp(input);
      break;
  }
  return r;
}

}  // namespace qchain::evm
