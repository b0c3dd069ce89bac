/* The engine's numeric rules on raw bit patterns, where they are more than one C operator: NaN
 * propagation, min and max, rounding, float-to-integer truncation, demotion and promotion. One
 * source for the interpreter (C++) and for the C the translator writes, which embeds this file:
 * plain C99, no undefined behaviour for any input. */
#ifndef LORVIC_EXEC_NUMERIC_RULES_H_
#define LORVIC_EXEC_NUMERIC_RULES_H_

#include <math.h>
#include <stdint.h>
#include <string.h>

#define LV_F32_SIGN 0x80000000u
#define LV_F32_QUIET 0x00400000u
#define LV_F32_DEFAULT_NAN 0xFFC00000u
#define LV_F32_MINMAX_NAN 0x7FC00000u
#define LV_F64_SIGN 0x8000000000000000ull
#define LV_F64_QUIET 0x0008000000000000ull
#define LV_F64_DEFAULT_NAN 0xFFF8000000000000ull
#define LV_F64_MINMAX_NAN 0x7FF8000000000001ull

static inline float lv_f32(uint32_t b) {
  float f;
  memcpy(&f, &b, 4);
  return f;
}
static inline double lv_f64(uint64_t b) {
  double d;
  memcpy(&d, &b, 8);
  return d;
}
static inline uint32_t lv_b32(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}
static inline uint64_t lv_b64(double d) {
  uint64_t b;
  memcpy(&b, &d, 8);
  return b;
}
static inline int lv_nan32(uint32_t b) { return (b & 0x7FFFFFFFu) > 0x7F800000u; }
static inline int lv_nan64(uint64_t b) { return (b & ~LV_F64_SIGN) > 0x7FF0000000000000ull; }

/* Arithmetic: one NaN operand comes out quieted; with two, `b_first` picks b; an invalid
 * operation gives the default NaN. op: 0 add, 1 sub, 2 mul, 3 div. */
static inline uint32_t lv_arith32(int op, uint32_t a, uint32_t b) {
  int na = lv_nan32(a), nb = lv_nan32(b);
  int b_first = op == 0 || op == 2;
  if (na && nb) return (b_first ? b : a) | LV_F32_QUIET;
  if (na) return a | LV_F32_QUIET;
  if (nb) return b | LV_F32_QUIET;
  float x = lv_f32(a), y = lv_f32(b), z;
  switch (op) {
    case 0: z = x + y; break;
    case 1: z = x - y; break;
    case 2: z = x * y; break;
    default: z = x / y; break;
  }
  uint32_t r = lv_b32(z);
  return lv_nan32(r) ? LV_F32_DEFAULT_NAN : r;
}
static inline uint64_t lv_arith64(int op, uint64_t a, uint64_t b) {
  int na = lv_nan64(a), nb = lv_nan64(b);
  int b_first = op == 0 || op == 2;
  if (na && nb) return (b_first ? b : a) | LV_F64_QUIET;
  if (na) return a | LV_F64_QUIET;
  if (nb) return b | LV_F64_QUIET;
  double x = lv_f64(a), y = lv_f64(b), z;
  switch (op) {
    case 0: z = x + y; break;
    case 1: z = x - y; break;
    case 2: z = x * y; break;
    default: z = x / y; break;
  }
  uint64_t r = lv_b64(z);
  return lv_nan64(r) ? LV_F64_DEFAULT_NAN : r;
}

/* Rounding computed in double precision; a NaN comes out quieted. op: 0 ceil, 1 floor,
 * 2 trunc. */
static inline double lv_round(int op, double x) {
  switch (op) {
    case 0: return ceil(x);
    case 1: return floor(x);
    default: return trunc(x);
  }
}
static inline uint32_t lv_round32(int op, uint32_t a) {
  if (lv_nan32(a)) return a | LV_F32_QUIET;
  return lv_b32((float)lv_round(op, (double)lv_f32(a)));
}
static inline uint64_t lv_round64(int op, uint64_t a) {
  if (lv_nan64(a)) return a | LV_F64_QUIET;
  return lv_b64(lv_round(op, lv_f64(a)));
}

static inline uint32_t lv_sqrt32(uint32_t a) {
  if (lv_nan32(a)) return a | LV_F32_QUIET;
  if ((a & LV_F32_SIGN) && (a & 0x7FFFFFFFu) != 0) return LV_F32_DEFAULT_NAN;
  return lv_b32((float)sqrt((double)lv_f32(a)));
}
static inline uint64_t lv_sqrt64(uint64_t a) {
  if (lv_nan64(a)) return a | LV_F64_QUIET;
  if ((a & LV_F64_SIGN) && (a & ~LV_F64_SIGN) != 0) return LV_F64_DEFAULT_NAN;
  return lv_b64(sqrt(lv_f64(a)));
}

/* min and max: an infinity of the right sign wins over NaN; else any NaN gives the min/max NaN;
 * zeros of both signs order -0 below +0. */
static inline uint32_t lv_minmax32(uint32_t a, uint32_t b, int is_min) {
  if (is_min && (a == 0xFF800000u || b == 0xFF800000u)) return 0xFF800000u;
  if (!is_min && (a == 0x7F800000u || b == 0x7F800000u)) return 0x7F800000u;
  if (lv_nan32(a) || lv_nan32(b)) return LV_F32_MINMAX_NAN;
  int za = (a & ~LV_F32_SIGN) == 0, zb = (b & ~LV_F32_SIGN) == 0;
  if (za && zb) {
    if (is_min) return ((a | b) & LV_F32_SIGN) ? LV_F32_SIGN : 0;
    return ((a & b) & LV_F32_SIGN) ? LV_F32_SIGN : 0;
  }
  float fa = lv_f32(a), fb = lv_f32(b);
  if (is_min) return fa < fb ? a : b;
  return fa > fb ? a : b;
}
static inline uint64_t lv_minmax64(uint64_t a, uint64_t b, int is_min) {
  if (is_min && (a == 0xFFF0000000000000ull || b == 0xFFF0000000000000ull)) {
    return 0xFFF0000000000000ull;
  }
  if (!is_min && (a == 0x7FF0000000000000ull || b == 0x7FF0000000000000ull)) {
    return 0x7FF0000000000000ull;
  }
  if (lv_nan64(a) || lv_nan64(b)) return LV_F64_MINMAX_NAN;
  int za = (a & ~LV_F64_SIGN) == 0, zb = (b & ~LV_F64_SIGN) == 0;
  if (za && zb) {
    if (is_min) return ((a | b) & LV_F64_SIGN) ? LV_F64_SIGN : 0;
    return ((a & b) & LV_F64_SIGN) ? LV_F64_SIGN : 0;
  }
  double fa = lv_f64(a), fb = lv_f64(b);
  if (is_min) return fa < fb ? a : b;
  return fa > fb ? a : b;
}

/* nearest: x + 0.5 (sign of x) truncated to an integer; out of the integer's range the
 * integer's minimum. */
static inline uint32_t lv_nearest32(uint32_t a) {
  float h = (a & LV_F32_SIGN) ? -0.5f : 0.5f;
  float y = lv_f32(a) + h;
  int32_t n;
  double t = trunc((double)y);
  if (isnan(y) || isinf(y) || t < -2147483648.0 || t > 2147483647.0) {
    n = INT32_MIN;
  } else {
    n = (int32_t)t;
  }
  return lv_b32((float)n);
}
static inline uint64_t lv_nearest64(uint64_t a) {
  double h = (a & LV_F64_SIGN) ? -0.5 : 0.5;
  double y = lv_f64(a) + h;
  int64_t n;
  double t = trunc(y);
  if (isnan(y) || isinf(y) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
    n = INT64_MIN;
  } else {
    n = (int64_t)t;
  }
  return lv_b64((double)n);
}

/* Truncation to integers never traps: NaN and values out of range give fixed answers. */
static inline int32_t lv_trunc_s32(double d) {
  if (isnan(d)) return INT32_MIN;
  double t = trunc(d);
  if (t >= -2147483648.0 && t <= 2147483647.0) return (int32_t)t;
  return INT32_MIN;
}
static inline uint32_t lv_trunc_u32(double d) {
  if (isnan(d)) return 0;
  double t = trunc(d);
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
    return (uint32_t)(uint64_t)(int64_t)t;
  }
  return 0;
}
static inline int64_t lv_trunc_s64(double d) {
  if (isnan(d)) return INT64_MIN;
  double t = trunc(d);
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return (int64_t)t;
  return INT64_MIN;
}
static inline uint64_t lv_trunc_u64(double d) {
  if (isnan(d)) return (uint64_t)1 << 63;
  double t = trunc(d);
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return (uint64_t)(int64_t)t;
  if (t >= 9223372036854775808.0 && t < 18446744073709551616.0) return (uint64_t)t;
  return (uint64_t)1 << 63;
}

/* f64 to f32 and back; NaN payloads move with the sign and the top payload bits. */
static inline uint32_t lv_demote(uint64_t a) {
  if (lv_nan64(a)) {
    return (uint32_t)((a >> 32) & LV_F32_SIGN) | 0x7FC00000u | (uint32_t)((a >> 29) & 0x3FFFFFu);
  }
  return lv_b32((float)lv_f64(a));
}
static inline uint64_t lv_promote(uint32_t a) {
  if (lv_nan32(a)) {
    return ((uint64_t)(a & LV_F32_SIGN) << 32) | 0x7FF8000000000000ull |
           ((uint64_t)(a & 0x3FFFFFu) << 29);
  }
  return lv_b64((double)lv_f32(a));
}

static inline uint32_t lv_f32_abs(uint32_t a) {
  return lv_nan32(a) ? ((a | LV_F32_QUIET) & ~LV_F32_SIGN) : (a & ~LV_F32_SIGN);
}
static inline uint32_t lv_f32_copysign(uint32_t a, uint32_t b) {
  uint32_t mag = lv_nan32(b) ? (b | LV_F32_QUIET) : b;
  return (mag & ~LV_F32_SIGN) | (a & LV_F32_SIGN);
}

#endif /* LORVIC_EXEC_NUMERIC_RULES_H_ */
