// Points of the Ed25519 curve -x^2 + y^2 = 1 + d x^2 y^2 in extended coordinates,
// with the fixed-base multiplication used for keys and signatures and the
// variable-time double multiplication used for verification. Private to core/crypto.
#pragma once

#include "core/crypto/fe25519.h"

namespace vesk::crypto {

// x = X/Z, y = Y/Z, x*y = T/Z.
struct ge_p3 {
  fe X, Y, Z, T;
};

// Projective: x = X/Z, y = Y/Z.
struct ge_p2 {
  fe X, Y, Z;
};

// The four factors of a sum before the last multiplications:
// X = e*f, Y = g*h, Z = f*g, T = e*h.
struct ge_p1p1 {
  fe e, f, g, h;
};

// An affine point ready for mixed addition: y+x, y-x, 2*d*x*y.
struct ge_precomp {
  fe yplusx, yminusx, xy2d;
};

// A projective point ready for addition: Y+X, Y-X, Z, 2*d*T.
struct ge_cached {
  fe YplusX, YminusX, Z, T2d;
};

// Decodes a point; false when the bytes are not a valid encoding of a curve point.
bool ge_frombytes(ge_p3& h, const uint8_t s[32]);
// True for the eight points whose order divides the cofactor 8 (the neutral point among
// them): keys and commitments that prove nothing.
bool ge_has_small_order(const ge_p3& p);
void ge_tobytes(uint8_t s[32], const ge_p2& h);
void ge_p3_tobytes(uint8_t s[32], const ge_p3& h);

// h = a * B for a 32-byte little-endian scalar with a[31] <= 127, in constant time.
void ge_scalarmult_base(ge_p3& h, const uint8_t a[32]);

// r = a * A + b * B, variable time (public inputs only).
void ge_double_scalarmult_vartime(ge_p2& r, const uint8_t a[32], const ge_p3& A,
                                  const uint8_t b[32]);

}  // namespace vesk::crypto
