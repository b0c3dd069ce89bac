// Hashing to G1 by the suite BLS12381G1_XMD:SHA-256_SSWU_RO_: expand_message_xmd over SHA-256,
// two field elements, the simplified SWU map onto a curve E' 11-isogenous to E, the isogeny
// E' -> E and clearing of the cofactor by h_eff = 1 - x.
//
// The isogeny is derived once on first use from its definition: the kernel is the one
// Fp-rational subgroup of order 11 of E', Velu's formulas give the normalised isogeny onto
// y^2 = x^3 + 4·11^6, and (x, y) -> (x / 11^2, y / 11^3) lands on E.
#pragma once

#include <string>
#include <string_view>

#include "crypto/common/math/bls12381/curve.h"

namespace qchain::crypto::bls12381 {

// expand_message_xmd with SHA-256; len at most 255·32 bytes.
std::string ExpandMessageXmd(std::string_view msg, std::string_view dst, size_t len);

// hash_to_field for Fp with count 2 (L = 64).
std::pair<Fp, Fp> HashToFieldFp(std::string_view msg, std::string_view dst);

// map_to_curve: simplified SWU on E' followed by the isogeny (no cofactor clearing).
G1 MapToCurveG1(const Fp& u);

// hash_to_curve: the point of G1 for msg under dst.
G1 HashToG1(std::string_view msg, std::string_view dst);

}  // namespace qchain::crypto::bls12381
