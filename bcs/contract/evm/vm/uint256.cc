/*
 * Does the heavier arithmetic on 256-bit words: division, modular and signed operations, shifts,
 * powers, and conversion to and from bytes and text. DivMod, AddMod and MulMod meet in UDivRem, a
 * long division over limbs; the two modular operations first build a wider sum or product, so no
 * carry is lost before the reduction. Signed division strips the signs, divides unsigned and puts
 * the sign back. Zero divisors are answered before UDivRem is reached, because it needs a non-zero
 * top limb.
 */
#include "bcs/contract/evm/vm/uint256.h"

#include <algorithm>

namespace qchain::evm {
namespace {

using u128 = unsigned __int128;

// Drops zero limbs from the top, so the limb at n - 1 is non-zero unless the whole number is zero,
// which gives 0.
int SignificantLimbs(const uint64_t* x, int n) {
  while (n > 0 && x[n - 1] == 0) --n;
  return n;
}

// Long division of the m-limb u by the n-limb v (v's top limb non-zero, n <= m), little-endian
// limbs: q gets m - n + 1 limbs, r gets n limbs. Knuth's algorithm D with 64-bit digits.
void UDivRem(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* q, uint64_t* r) {
  // With one divisor limb each step is an exact 128-by-64 division whose remainder becomes the
  // high half of the next. For u = 2^64 + 5 and v = 10 the quotient is 1844674407370955162 and the
  // remainder 1. The general path reads v[n - 2], which does not exist here.
  if (n == 1) {
    u128 rem = 0;
    for (int i = m - 1; i >= 0; --i) {
      u128 cur = (rem << 64) | u[i];
      q[i] = static_cast<uint64_t>(cur / v[0]);
      rem = cur % v[0];
    }
    r[0] = static_cast<uint64_t>(rem);
    return;
  }
  // Shifts the divisor until its top bit is set, which keeps each quotient estimate close to the
  // true digit. The dividend shifts by the same amount, so the quotient stays the same. The tests
  // on s avoid a shift by 64, which is undefined.
  const int s = __builtin_clzll(v[n - 1]);
  uint64_t vn[8];
  uint64_t un[9];
  for (int i = n - 1; i > 0; --i) vn[i] = s ? (v[i] << s) | (v[i - 1] >> (64 - s)) : v[i];
  vn[0] = v[0] << s;
  un[m] = s ? u[m - 1] >> (64 - s) : 0;
  for (int i = m - 1; i > 0; --i) un[i] = s ? (u[i] << s) | (u[i - 1] >> (64 - s)) : u[i];
  un[0] = u[0] << s;

  for (int j = m - n; j >= 0; --j) {
    u128 num = (static_cast<u128>(un[j + n]) << 64) | un[j + n - 1];
    u128 qhat = num / vn[n - 1];
    u128 rhat = num % vn[n - 1];
    // Lowers the estimate while it exceeds 64 bits or the second divisor limb shows it is too
    // large. Once rhat passes 64 bits the estimate needs no more lowering, and rhat << 64 would
    // lose bits.
    while (qhat >> 64 || qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >> 64) break;
    }
    // un[j..j+n] -= qhat * vn
    __int128 borrow = 0;
    u128 carry = 0;
    for (int i = 0; i < n; ++i) {
      u128 p = qhat * vn[i] + carry;
      carry = p >> 64;
      __int128 t = static_cast<__int128>(un[i + j]) - static_cast<uint64_t>(p) + borrow;
      un[i + j] = static_cast<uint64_t>(t);
      borrow = t >> 64;  // 0 or -1
    }
    __int128 t = static_cast<__int128>(un[j + n]) - static_cast<uint64_t>(carry) + borrow;
    un[j + n] = static_cast<uint64_t>(t);
    // A negative result means the estimate was still one too high: one divisor is added back, and
    // its carry cancels the borrow in the top limb.
    if (t < 0) {
      --qhat;
      u128 c = 0;
      for (int i = 0; i < n; ++i) {
        c += static_cast<u128>(un[i + j]) + vn[i];
        un[i + j] = static_cast<uint64_t>(c);
        c >>= 64;
      }
      un[j + n] += static_cast<uint64_t>(c);
    }
    q[j] = static_cast<uint64_t>(qhat);
  }
  // un now holds the remainder times 2^s, so it is shifted back down.
  for (int i = 0; i < n - 1; ++i) r[i] = s ? (un[i] >> s) | (un[i + 1] << (64 - s)) : un[i];
  r[n - 1] = un[n - 1] >> s;
}

// a mod m for an `na`-limb a (na <= 8) and a non-zero m.
uint256 ModWide(const uint64_t* a, int na, const uint256& m) {
  int n = SignificantLimbs(m.w.data(), 4);
  int ma = SignificantLimbs(a, na);
  uint256 r;
  // Fewer limbs than m means a is already the remainder, and UDivRem must not be called with a
  // dividend shorter than its divisor.
  if (ma < n) {
    for (int i = 0; i < ma; ++i) r.w[i] = a[i];
    return r;
  }
  uint64_t q[8];
  UDivRem(a, ma, m.w.data(), n, q, r.w.data());
  return r;
}

}  // namespace

int uint256::BitLength() const {
  for (int i = 3; i >= 0; --i) {
    if (w[i]) return i * 64 + 64 - __builtin_clzll(w[i]);
  }
  return 0;
}

int uint256::ByteLength() const { return (BitLength() + 7) / 8; }

uint256 uint256::FromBigEndian(const uint8_t* p, size_t n) {
  if (n > 32) {
    p += n - 32;
    n = 32;
  }
  uint8_t padded[32];
  if (n < 32) {
    std::memset(padded, 0, 32 - n);
    std::memcpy(padded + 32 - n, p, n);
    p = padded;
  }
  uint256 r;
  for (int i = 0; i < 4; ++i) {
    uint64_t v;
    std::memcpy(&v, p + 8 * i, 8);
    r.w[3 - i] = __builtin_bswap64(v);  // x86-64 is little-endian
  }
  return r;
}

void uint256::ToBigEndian(uint8_t out[32]) const {
  for (int i = 0; i < 4; ++i) {
    uint64_t v = __builtin_bswap64(w[3 - i]);
    std::memcpy(out + 8 * i, &v, 8);
  }
}

std::string uint256::ToBytes32() const {
  std::string s(32, '\0');
  ToBigEndian(reinterpret_cast<uint8_t*>(s.data()));
  return s;
}

std::string uint256::ToHex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  int nibbles = (BitLength() + 3) / 4;
  if (nibbles == 0) return "0x0";
  s.reserve(nibbles + 2);
  s = "0x";
  for (int i = nibbles - 1; i >= 0; --i) s += kDigits[(w[i / 16] >> ((i % 16) * 4)) & 0xf];
  return s;
}

std::string uint256::ToDecimal() const {
  if (IsZero()) return "0";
  std::string s;
  uint256 v = *this;
  const uint256 ten19(10000000000000000000ULL);
  while (!v.IsZero()) {
    DivResult d = DivMod(v, ten19);
    uint64_t chunk = d.rem.w[0];
    v = d.quot;
    // A chunk yields 19 digits, lowest first, zeros included; only the last chunk stops early.
    // 2^64 gives 8446744073709551616 and then 1, which reverses to 18446744073709551616.
    for (int i = 0; i < 19; ++i) {
      s += static_cast<char>('0' + chunk % 10);
      chunk /= 10;
      if (v.IsZero() && chunk == 0) break;
    }
  }
  std::reverse(s.begin(), s.end());
  return s;
}

std::optional<uint256> uint256::FromHex(std::string_view hex) {
  if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  if (hex.empty()) return std::nullopt;
  size_t start = 0;
  while (start < hex.size() && hex[start] == '0') ++start;
  if (hex.size() - start > 64) return std::nullopt;
  uint256 r;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    r = Shl(r, 4) | uint256(static_cast<uint64_t>(d));
  }
  return r;
}

std::optional<uint256> uint256::FromDecimal(std::string_view dec) {
  if (dec.empty()) return std::nullopt;
  uint256 r;
  const uint256 ten(10);
  const uint256 limit = DivMod(Max(), ten).quot;  // the largest value that can take a digit
  for (char c : dec) {
    if (c < '0' || c > '9') return std::nullopt;
    if (r > limit) return std::nullopt;
    uint256 next = r * ten + uint256(static_cast<uint64_t>(c - '0'));
    // r may equal limit and still overflow on the digit. The maximum ends in 5, so a final 6 wraps
    // to zero, which is below r * ten.
    if (next < r * ten) return std::nullopt;
    r = next;
  }
  return r;
}

uint256 Shl(const uint256& a, uint64_t n) {
  if (n >= 256) return {};
  uint256 r;
  int limbs = static_cast<int>(n / 64);
  int bits = static_cast<int>(n % 64);
  for (int i = 3; i >= limbs; --i) {
    uint64_t v = a.w[i - limbs] << bits;
    // Bits crossing in from the limb below. With bits at 0 the shift would be by 64, which is
    // undefined.
    if (bits && i - limbs - 1 >= 0) v |= a.w[i - limbs - 1] >> (64 - bits);
    r.w[i] = v;
  }
  return r;
}

uint256 Shr(const uint256& a, uint64_t n) {
  if (n >= 256) return {};
  uint256 r;
  int limbs = static_cast<int>(n / 64);
  int bits = static_cast<int>(n % 64);
  for (int i = 0; i + limbs < 4; ++i) {
    uint64_t v = a.w[i + limbs] >> bits;
    if (bits && i + limbs + 1 < 4) v |= a.w[i + limbs + 1] << (64 - bits);
    r.w[i] = v;
  }
  return r;
}

uint256 Sar(const uint256& a, uint64_t n) {
  if (!a.Negative()) return Shr(a, n);
  if (n >= 256) return uint256::Max();
  // Complementing twice makes the vacated bits ones and rounds down: -5 shifted by 1 goes through
  // 4 and 2 to -3.
  return ~Shr(~a, n);
}

DivResult DivMod(const uint256& a, const uint256& b) {
  DivResult res;
  int n = SignificantLimbs(b.w.data(), 4);
  if (n == 0) return res;
  // Besides being quick, this leaves a with at least as many limbs as b, as UDivRem requires.
  if (a < b) {
    res.rem = a;
    return res;
  }
  int m = SignificantLimbs(a.w.data(), 4);
  if (m == 1) {
    res.quot = uint256(a.w[0] / b.w[0]);
    res.rem = uint256(a.w[0] % b.w[0]);
    return res;
  }
  UDivRem(a.w.data(), m, b.w.data(), n, res.quot.w.data(), res.rem.w.data());
  return res;
}

uint256 SDiv(const uint256& a, const uint256& b) {
  if (b.IsZero()) return {};
  bool na = a.Negative(), nb = b.Negative();
  // Dividing magnitudes truncates toward zero, so -7 / 2 is -3.
  uint256 q = DivMod(na ? -a : a, nb ? -b : b).quot;
  return na != nb ? -q : q;  // -2^255 / -1 wraps back to -2^255
}

uint256 SMod(const uint256& a, const uint256& b) {
  if (b.IsZero()) return {};
  bool na = a.Negative(), nb = b.Negative();
  uint256 r = DivMod(na ? -a : a, nb ? -b : b).rem;
  return na ? -r : r;  // the sign of the dividend
}

uint256 AddMod(const uint256& a, const uint256& b, const uint256& m) {
  if (m.IsZero()) return {};
  uint64_t sum[5];
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<u128>(a.w[i]) + b.w[i];
    sum[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  // The carry is kept as a fifth limb. Max() + 1 mod Max() is 1, while a wrapped sum would give 0.
  sum[4] = static_cast<uint64_t>(c);
  return ModWide(sum, 5, m);
}

uint256 MulMod(const uint256& a, const uint256& b, const uint256& m) {
  if (m.IsZero()) return {};
  uint64_t p[8] = {};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      // Product, old limb and carry together reach at most 2^128 - 1, so the sum never overflows.
      carry += static_cast<u128>(a.w[i]) * b.w[j] + p[i + j];
      p[i + j] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    p[i + 4] = static_cast<uint64_t>(carry);
  }
  return ModWide(p, 8, m);
}

uint256 Exp(const uint256& base, const uint256& exponent) {
  uint256 result(1);
  uint256 b = base;
  int bits = exponent.BitLength();
  for (int i = 0; i < bits; ++i) {
    if ((exponent.w[i / 64] >> (i % 64)) & 1) result = result * b;
    // The square after the last bit is not needed. For 3^5 the result goes 3, then 3 * 81 = 243; a
    // zero exponent leaves 1.
    if (i + 1 < bits) b = b * b;
  }
  return result;
}

uint256 SignExtend(const uint256& byte_index, const uint256& x) {
  if (!byte_index.FitsU64() || byte_index.w[0] >= 31) return x;
  uint64_t bit = byte_index.w[0] * 8 + 7;  // the sign bit
  // Covers the kept bytes, sign bit included. With index 0 and x = 0x80 the mask is 0xff and the
  // result is -128.
  uint256 mask = Shl(uint256(1), bit + 1) - uint256(1);
  bool negative = (x.w[bit / 64] >> (bit % 64)) & 1;
  return negative ? (x | ~mask) : (x & mask);
}

uint256 Byte(const uint256& index, const uint256& x) {
  if (!index.FitsU64() || index.w[0] >= 32) return {};
  uint64_t shift = (31 - index.w[0]) * 8;
  return uint256(Shr(x, shift).w[0] & 0xff);
}

bool SLt(const uint256& a, const uint256& b) {
  bool na = a.Negative(), nb = b.Negative();
  if (na != nb) return na;
  return a < b;
}

}  // namespace qchain::evm
