// Group operations on Ed25519 points: decoding and encoding, the signed radix-16
// fixed-base multiplication over a table of multiples of the base point (computed
// once, on first use), and a width-5/width-8 sliding-window double multiplication.
#include "core/crypto/ge25519.h"

#include <mutex>

namespace vesk::crypto {
namespace {

const fe kD = {{0x34dca135978a3ULL, 0x1a8283b156ebdULL, 0x5e7a26001c029ULL, 0x739c663a03cbbULL,
                0x52036cee2b6ffULL}};
const fe kD2 = {{0x69b9426b2f159ULL, 0x35050762add7aULL, 0x3cf44c0038052ULL, 0x6738cc7407977ULL,
                 0x2406d9dc56dffULL}};
const fe kSqrtM1 = {{0x61b274a0ea0b0ULL, 0x0d5a5fc8f189dULL, 0x7ef5e9cbd0c60ULL,
                     0x78595a6804c9eULL, 0x2b8324804fc1dULL}};
const fe kBaseX = {{0x62d608f25d51aULL, 0x412a4b4f6592aULL, 0x75b7171a4b31dULL,
                    0x1ff60527118feULL, 0x216936d3cd6e5ULL}};
const fe kBaseY = {{0x6666666666658ULL, 0x4ccccccccccccULL, 0x1999999999999ULL,
                    0x3333333333333ULL, 0x6666666666666ULL}};
const fe kBaseXY = {{0x68ab3a5b7dda3ULL, 0x00eea2a5eadbbULL, 0x2af8df483c27eULL,
                     0x332b375274732ULL, 0x67875f0fd78b7ULL}};

void ge_p3_0(ge_p3& h) {
  fe_0(h.X);
  fe_1(h.Y);
  fe_1(h.Z);
  fe_0(h.T);
}

void ge_p2_0(ge_p2& h) {
  fe_0(h.X);
  fe_1(h.Y);
  fe_1(h.Z);
}

void ge_precomp_0(ge_precomp& h) {
  fe_1(h.yplusx);
  fe_1(h.yminusx);
  fe_0(h.xy2d);
}

void ge_p3_to_p2(ge_p2& r, const ge_p3& p) {
  r.X = p.X;
  r.Y = p.Y;
  r.Z = p.Z;
}

void ge_p3_to_cached(ge_cached& r, const ge_p3& p) {
  fe_add(r.YplusX, p.Y, p.X);
  fe_sub(r.YminusX, p.Y, p.X);
  r.Z = p.Z;
  fe_mul(r.T2d, p.T, kD2);
}

void ge_p1p1_to_p2(ge_p2& r, const ge_p1p1& p) {
  fe_mul(r.X, p.e, p.f);
  fe_mul(r.Y, p.g, p.h);
  fe_mul(r.Z, p.f, p.g);
}

void ge_p1p1_to_p3(ge_p3& r, const ge_p1p1& p) {
  fe_mul(r.X, p.e, p.f);
  fe_mul(r.Y, p.g, p.h);
  fe_mul(r.Z, p.f, p.g);
  fe_mul(r.T, p.e, p.h);
}

void ge_p2_dbl(ge_p1p1& r, const ge_p2& p) {
  fe a, b, c, xy;
  fe_sq(a, p.X);
  fe_sq(b, p.Y);
  fe_sq(c, p.Z);
  fe_add(c, c, c);
  fe_add(xy, p.X, p.Y);
  fe_sq(xy, xy);
  fe_add(r.h, a, b);
  fe_sub(r.e, r.h, xy);
  fe_sub(r.g, a, b);
  fe_add(r.f, c, r.g);
}

void ge_p3_dbl(ge_p1p1& r, const ge_p3& p) {
  ge_p2 q;
  ge_p3_to_p2(q, p);
  ge_p2_dbl(r, q);
}

void ge_add(ge_p1p1& r, const ge_p3& p, const ge_cached& q) {
  fe a, b, c, d, t;
  fe_sub(t, p.Y, p.X);
  fe_mul(a, t, q.YminusX);
  fe_add(t, p.Y, p.X);
  fe_mul(b, t, q.YplusX);
  fe_mul(c, p.T, q.T2d);
  fe_mul(d, p.Z, q.Z);
  fe_add(d, d, d);
  fe_sub(r.e, b, a);
  fe_sub(r.f, d, c);
  fe_add(r.g, d, c);
  fe_add(r.h, b, a);
}

void ge_sub(ge_p1p1& r, const ge_p3& p, const ge_cached& q) {
  fe a, b, c, d, t;
  fe_sub(t, p.Y, p.X);
  fe_mul(a, t, q.YplusX);
  fe_add(t, p.Y, p.X);
  fe_mul(b, t, q.YminusX);
  fe_mul(c, p.T, q.T2d);
  fe_mul(d, p.Z, q.Z);
  fe_add(d, d, d);
  fe_sub(r.e, b, a);
  fe_add(r.f, d, c);
  fe_sub(r.g, d, c);
  fe_add(r.h, b, a);
}

void ge_madd(ge_p1p1& r, const ge_p3& p, const ge_precomp& q) {
  fe a, b, c, d, t;
  fe_sub(t, p.Y, p.X);
  fe_mul(a, t, q.yminusx);
  fe_add(t, p.Y, p.X);
  fe_mul(b, t, q.yplusx);
  fe_mul(c, p.T, q.xy2d);
  fe_add(d, p.Z, p.Z);
  fe_sub(r.e, b, a);
  fe_sub(r.f, d, c);
  fe_add(r.g, d, c);
  fe_add(r.h, b, a);
}

void ge_msub(ge_p1p1& r, const ge_p3& p, const ge_precomp& q) {
  fe a, b, c, d, t;
  fe_sub(t, p.Y, p.X);
  fe_mul(a, t, q.yplusx);
  fe_add(t, p.Y, p.X);
  fe_mul(b, t, q.yminusx);
  fe_mul(c, p.T, q.xy2d);
  fe_add(d, p.Z, p.Z);
  fe_sub(r.e, b, a);
  fe_add(r.f, d, c);
  fe_sub(r.g, d, c);
  fe_add(r.h, b, a);
}

void ge_to_precomp(ge_precomp& r, const ge_p3& p) {
  fe zinv, x, y;
  fe_invert(zinv, p.Z);
  fe_mul(x, p.X, zinv);
  fe_mul(y, p.Y, zinv);
  fe_add(r.yplusx, y, x);
  fe_carry(r.yplusx);
  fe_sub(r.yminusx, y, x);
  fe_mul(r.xy2d, x, y);
  fe_mul(r.xy2d, r.xy2d, kD2);
}

// base_table[i][j] = (j + 1) * 256^i * B; odd_base[k] = (2k + 1) * B.
struct BaseTables {
  ge_precomp base_table[32][8];
  ge_precomp odd_base[64];
};

const BaseTables& tables() {
  static BaseTables t;
  static std::once_flag once;
  std::call_once(once, [] {
    ge_p3 b;
    b.X = kBaseX;
    b.Y = kBaseY;
    fe_1(b.Z);
    b.T = kBaseXY;

    ge_p3 p = b;
    for (int i = 0; i < 32; i++) {
      ge_cached pc;
      ge_p3_to_cached(pc, p);
      ge_p3 q = p;
      for (int j = 0; j < 8; j++) {
        ge_to_precomp(t.base_table[i][j], q);
        ge_p1p1 s;
        ge_add(s, q, pc);
        ge_p1p1_to_p3(q, s);
      }
      for (int k = 0; k < 8; k++) {
        ge_p1p1 s;
        ge_p3_dbl(s, p);
        ge_p1p1_to_p3(p, s);
      }
    }

    ge_p1p1 s;
    ge_p3_dbl(s, b);
    ge_p3 b2;
    ge_p1p1_to_p3(b2, s);
    ge_cached b2c;
    ge_p3_to_cached(b2c, b2);
    ge_p3 q = b;
    for (int k = 0; k < 64; k++) {
      ge_to_precomp(t.odd_base[k], q);
      ge_add(s, q, b2c);
      ge_p1p1_to_p3(q, s);
    }
  });
  return t;
}

uint64_t ct_equal(int8_t b, int8_t c) {
  uint64_t x = static_cast<uint8_t>(b ^ c);
  return (x - 1) >> 63;
}

uint64_t ct_negative(int8_t b) {
  return static_cast<uint64_t>(static_cast<int64_t>(b)) >> 63;
}

void precomp_cmov(ge_precomp& t, const ge_precomp& u, uint64_t b) {
  fe_cmov(t.yplusx, u.yplusx, b);
  fe_cmov(t.yminusx, u.yminusx, b);
  fe_cmov(t.xy2d, u.xy2d, b);
}

// t = b * 256^pos * B for b in [-8, 8], reading every entry of the row.
void select_base(ge_precomp& t, const ge_precomp row[8], int8_t b) {
  const uint64_t neg = ct_negative(b);
  const int8_t babs = static_cast<int8_t>(b - ((-static_cast<int8_t>(neg) & b) << 1));
  ge_precomp_0(t);
  for (int j = 0; j < 8; j++) precomp_cmov(t, row[j], ct_equal(babs, static_cast<int8_t>(j + 1)));
  ge_precomp minus;
  minus.yplusx = t.yminusx;
  minus.yminusx = t.yplusx;
  fe_neg(minus.xy2d, t.xy2d);
  precomp_cmov(t, minus, neg);
}

// Signed digits of width w: every non-zero digit is odd, below 2^(w-1) in absolute
// value, and followed by at least w-1 zero digits.
void wnaf(int8_t out[257], const uint8_t s[32], int w) {
  uint64_t x[5] = {0};
  for (int i = 0; i < 4; i++) x[i] = load_le64(s + 8 * i);
  for (int i = 0; i < 257; i++) out[i] = 0;
  const uint64_t width = uint64_t{1} << w;
  int pos = 0;
  while (pos < 257) {
    const int limb = pos / 64, shift = pos % 64;
    if (((x[limb] >> shift) & 1) == 0) {
      pos++;
      continue;
    }
    uint64_t val = x[limb] >> shift;
    if (shift + w > 64 && limb + 1 < 5) val |= x[limb + 1] << (64 - shift);
    val &= width - 1;
    // Clear the window's bits.
    x[limb] &= ~((width - 1) << shift);
    if (shift + w > 64 && limb + 1 < 5) x[limb + 1] &= ~((width - 1) >> (64 - shift));
    if (val >= width / 2) {
      out[pos] = static_cast<int8_t>(static_cast<int>(val) - static_cast<int>(width));
      // Borrowed 2^w at pos: add it back above the window.
      uint64_t add = uint64_t{1} << ((pos + w) % 64);
      for (int l = (pos + w) / 64; l < 5; l++) {
        x[l] += add;
        if (x[l] >= add) break;
        add = 1;
      }
    } else {
      out[pos] = static_cast<int8_t>(val);
    }
    pos += w;
  }
}

}  // namespace

bool ge_frombytes(ge_p3& h, const uint8_t s[32]) {
  fe_frombytes(h.Y, s);
  uint8_t check[32];
  fe_tobytes(check, h.Y);
  uint8_t diff = static_cast<uint8_t>((check[31] ^ s[31]) & 0x7f);
  for (int i = 0; i < 31; i++) diff |= check[i] ^ s[i];
  if (diff != 0) return false;

  fe u, v, v3, vxx, t;
  fe_1(h.Z);
  fe_sq(u, h.Y);
  fe_mul(v, u, kD);
  fe_sub(u, u, h.Z);
  fe_add(v, v, h.Z);

  fe_sq(v3, v);
  fe_mul(v3, v3, v);
  fe_sq(h.X, v3);
  fe_mul(h.X, h.X, v);
  fe_mul(h.X, h.X, u);
  fe_pow22523(h.X, h.X);
  fe_mul(h.X, h.X, v3);
  fe_mul(h.X, h.X, u);

  fe_sq(vxx, h.X);
  fe_mul(vxx, vxx, v);
  fe_sub(t, vxx, u);
  if (!fe_iszero(t)) {
    fe_add(t, vxx, u);
    if (!fe_iszero(t)) return false;
    fe_mul(h.X, h.X, kSqrtM1);
  }
  const bool sign = s[31] >> 7;
  if (fe_iszero(h.X) && sign) return false;
  if (fe_isnegative(h.X) != sign) fe_neg(h.X, h.X);
  fe_mul(h.T, h.X, h.Y);
  return true;
}

bool ge_has_small_order(const ge_p3& p) {
  // The curve's cofactor is 8: a point of small order is the neutral point after three
  // doublings, and no other point is.
  ge_p2 q;
  ge_p3_to_p2(q, p);
  ge_p1p1 r;
  for (int i = 0; i < 3; i++) {
    ge_p2_dbl(r, q);
    ge_p1p1_to_p2(q, r);
  }
  fe y_minus_z;
  fe_sub(y_minus_z, q.Y, q.Z);
  return fe_iszero(q.X) && fe_iszero(y_minus_z);
}

void ge_tobytes(uint8_t s[32], const ge_p2& h) {
  fe recip, x, y;
  fe_invert(recip, h.Z);
  fe_mul(x, h.X, recip);
  fe_mul(y, h.Y, recip);
  fe_tobytes(s, y);
  s[31] ^= static_cast<uint8_t>(fe_isnegative(x) << 7);
}

void ge_p3_tobytes(uint8_t s[32], const ge_p3& h) {
  ge_p2 q;
  ge_p3_to_p2(q, h);
  ge_tobytes(s, q);
}

void ge_scalarmult_base(ge_p3& h, const uint8_t a[32]) {
  const BaseTables& tb = tables();
  int8_t e[64];
  for (int i = 0; i < 32; i++) {
    e[2 * i] = static_cast<int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>((a[i] >> 4) & 15);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; i++) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - (carry << 4));
  }
  e[63] = static_cast<int8_t>(e[63] + carry);

  ge_p1p1 r;
  ge_p2 s;
  ge_precomp t;
  ge_p3_0(h);
  for (int i = 1; i < 64; i += 2) {
    select_base(t, tb.base_table[i / 2], e[i]);
    ge_madd(r, h, t);
    ge_p1p1_to_p3(h, r);
  }
  ge_p3_dbl(r, h);
  ge_p1p1_to_p2(s, r);
  ge_p2_dbl(r, s);
  ge_p1p1_to_p2(s, r);
  ge_p2_dbl(r, s);
  ge_p1p1_to_p2(s, r);
  ge_p2_dbl(r, s);
  ge_p1p1_to_p3(h, r);
  for (int i = 0; i < 64; i += 2) {
    select_base(t, tb.base_table[i / 2], e[i]);
    ge_madd(r, h, t);
    ge_p1p1_to_p3(h, r);
  }
  for (int i = 0; i < 64; i++) e[i] = 0;
}

void ge_double_scalarmult_vartime(ge_p2& r, const uint8_t a[32], const ge_p3& A,
                                  const uint8_t b[32]) {
  const BaseTables& tb = tables();
  int8_t anaf[257], bnaf[257];
  wnaf(anaf, a, 5);
  wnaf(bnaf, b, 8);

  ge_cached ai[8];  // A, 3A, 5A, ..., 15A
  ge_p1p1 t;
  ge_p3 u, a2;
  ge_p3_to_cached(ai[0], A);
  ge_p3_dbl(t, A);
  ge_p1p1_to_p3(a2, t);
  for (int i = 0; i < 7; i++) {
    ge_add(t, a2, ai[i]);
    ge_p1p1_to_p3(u, t);
    ge_p3_to_cached(ai[i + 1], u);
  }

  ge_p2_0(r);
  int i = 256;
  while (i >= 0 && anaf[i] == 0 && bnaf[i] == 0) i--;
  for (; i >= 0; i--) {
    ge_p2_dbl(t, r);
    if (anaf[i] > 0) {
      ge_p1p1_to_p3(u, t);
      ge_add(t, u, ai[anaf[i] / 2]);
    } else if (anaf[i] < 0) {
      ge_p1p1_to_p3(u, t);
      ge_sub(t, u, ai[(-anaf[i]) / 2]);
    }
    if (bnaf[i] > 0) {
      ge_p1p1_to_p3(u, t);
      ge_madd(t, u, tb.odd_base[bnaf[i] / 2]);
    } else if (bnaf[i] < 0) {
      ge_p1p1_to_p3(u, t);
      ge_msub(t, u, tb.odd_base[(-bnaf[i]) / 2]);
    }
    ge_p1p1_to_p2(r, t);
  }
}

}  // namespace vesk::crypto
