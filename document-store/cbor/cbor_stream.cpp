// Heads, float widths and the well-formedness scanner (cbor_stream.h).
#include "document-store/cbor/cbor_stream.h"

#include <bit>
#include <cstring>

namespace vesk::cbor_stream {

static uint64_t be_read(const uint8_t* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

HeadStatus read_head(const uint8_t* p, std::size_t n, Head& h) {
  if (n == 0) return HeadStatus::Truncated;
  h.major = p[0] >> 5;
  h.info = p[0] & 0x1f;
  h.indefinite = false;
  h.arg = 0;
  if (h.info < 24) {
    h.arg = h.info;
    h.size = 1;
    return HeadStatus::Ok;
  }
  if (h.info <= 27) {
    std::size_t len = std::size_t{1} << (h.info - 24);
    if (n < 1 + len) return HeadStatus::Truncated;
    h.arg = be_read(p + 1, len);
    h.size = static_cast<uint8_t>(1 + len);
    if (h.major == kSimple && h.info == 24 && h.arg < 32) return HeadStatus::Invalid;
    return HeadStatus::Ok;
  }
  if (h.info == 31) {
    h.size = 1;
    if (h.major == kUnsigned || h.major == kNegative || h.major == kTag) return HeadStatus::Invalid;
    if (h.major != kSimple) h.indefinite = true;
    return HeadStatus::Ok;
  }
  return HeadStatus::Invalid;
}

// A narrower format holds the double exactly when its exponent fits and the
// mantissa bits it drops are zero (subnormals of the narrow format included).
static bool narrow_exact(double d, int exp_bits, int mant_bits, uint64_t& out) {
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  const uint64_t sign = bits >> 63;
  const uint64_t exp = (bits >> 52) & 0x7ff;
  const uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  const int bias = (1 << (exp_bits - 1)) - 1;
  const int drop = 52 - mant_bits;
  const uint64_t sign_out = sign << (exp_bits + mant_bits);
  const uint64_t exp_max = (uint64_t{1} << exp_bits) - 1;
  if (exp == 0x7ff) {  // infinity or NaN: the payload must survive
    if (mant & ((uint64_t{1} << drop) - 1)) return false;
    out = sign_out | (exp_max << mant_bits) | (mant >> drop);
    return true;
  }
  if (exp == 0) {
    if (mant != 0) return false;  // double subnormals are far below both ranges
    out = sign_out;
    return true;
  }
  const int e = static_cast<int>(exp) - 1023;
  if (e > bias) return false;
  if (e >= 1 - bias) {
    if (mant & ((uint64_t{1} << drop) - 1)) return false;
    out = sign_out | (static_cast<uint64_t>(e + bias) << mant_bits) | (mant >> drop);
    return true;
  }
  // Subnormal in the narrow format: value = m * 2^(1 - bias - mant_bits).
  const int lowest = 1 - bias - mant_bits;
  if (e < lowest) return false;
  const int shift = 52 - (e - lowest);
  const uint64_t full = (uint64_t{1} << 52) | mant;
  if (full & ((uint64_t{1} << shift) - 1)) return false;
  out = sign_out | (full >> shift);
  return true;
}

bool double_to_half_exact(double d, uint16_t& half) {
  uint64_t v;
  if (!narrow_exact(d, 5, 10, v)) return false;
  half = static_cast<uint16_t>(v);
  return true;
}

bool double_to_single_exact(double d, uint32_t& single) {
  uint64_t v;
  if (!narrow_exact(d, 8, 23, v)) return false;
  single = static_cast<uint32_t>(v);
  return true;
}

double half_to_double(uint16_t h) {
  const uint64_t sign = static_cast<uint64_t>(h >> 15) << 63;
  const int exp = (h >> 10) & 0x1f;
  const uint64_t mant = h & 0x3ff;
  uint64_t bits;
  if (exp == 0x1f) {
    bits = sign | (uint64_t{0x7ff} << 52) | (mant << 42);
  } else if (exp == 0) {
    if (mant == 0) return std::bit_cast<double>(sign);
    // Normalise the subnormal: value = mant * 2^-24.
    int e = -14;
    uint64_t m = mant;
    while (!(m & 0x400)) {
      m <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint64_t>(e + 1023) << 52) | ((m & 0x3ff) << 42);
  } else {
    bits = sign | (static_cast<uint64_t>(exp - 15 + 1023) << 52) | (mant << 42);
  }
  return std::bit_cast<double>(bits);
}

double single_to_double(uint32_t s) {
  const uint64_t sign = static_cast<uint64_t>(s >> 31) << 63;
  const int exp = (s >> 23) & 0xff;
  const uint64_t mant = s & 0x7fffff;
  uint64_t bits;
  if (exp == 0xff) {
    bits = sign | (uint64_t{0x7ff} << 52) | (mant << 29);
  } else if (exp == 0) {
    if (mant == 0) return std::bit_cast<double>(sign);
    int e = -126;
    uint64_t m = mant;
    while (!(m & 0x800000)) {
      m <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint64_t>(e + 1023) << 52) | ((m & 0x7fffff) << 29);
  } else {
    bits = sign | (static_cast<uint64_t>(exp - 127 + 1023) << 52) | (mant << 29);
  }
  return std::bit_cast<double>(bits);
}

std::size_t put_float(uint8_t* out, double d) {
  const uint64_t b = std::bit_cast<uint64_t>(d);
  // Both narrower formats drop at least the low 29 bits of the mantissa, so a
  // double with any of them set (most fractions) is written whole at once.
  if ((b & ((uint64_t{1} << 29) - 1)) == 0) {
    uint16_t h;
    if (double_to_half_exact(d, h)) {
      out[0] = 0xf9;
      out[1] = static_cast<uint8_t>(h >> 8);
      out[2] = static_cast<uint8_t>(h);
      return 3;
    }
    uint32_t s;
    if (double_to_single_exact(d, s)) {
      out[0] = 0xfa;
      for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(s >> (8 * (3 - i)));
      return 5;
    }
  }
  out[0] = 0xfb;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(b >> (8 * (7 - i)));
  return 9;
}

namespace {

struct Scanner {
  const uint8_t* p;
  std::size_t n;
  std::size_t pos = 0;
  unsigned max_depth;
  ScanStatus status = ScanStatus::Ok;

  bool fail(ScanStatus s) {
    status = s;
    return false;
  }

  bool head(Head& h) {
    switch (read_head(p + pos, n - pos, h)) {
      case HeadStatus::Ok: pos += h.size; return true;
      case HeadStatus::Truncated: return fail(ScanStatus::Truncated);
      case HeadStatus::Invalid: return fail(ScanStatus::Invalid);
    }
    return false;
  }

  bool skip_bytes(uint64_t len) {
    if (len > n - pos) return fail(ScanStatus::Truncated);
    pos += static_cast<std::size_t>(len);
    return true;
  }

  // One item; depth counts the containers and tags around it.
  bool item(unsigned depth) {
    Head h;
    if (!head(h)) return false;
    switch (h.major) {
      case kUnsigned:
      case kNegative: return true;
      case kByteString:
      case kTextString:
        if (!h.indefinite) return skip_bytes(h.arg);
        for (;;) {  // chunks: definite strings of the same major type, then a break
          if (pos >= n) return fail(ScanStatus::Truncated);
          if (p[pos] == kBreak) {
            ++pos;
            return true;
          }
          Head c;
          if (!head(c)) return false;
          if (c.major != h.major || c.indefinite) return fail(ScanStatus::Invalid);
          if (!skip_bytes(c.arg)) return false;
        }
      case kArray:
      case kMap: {
        if (depth + 1 > max_depth) return fail(ScanStatus::TooDeep);
        if (h.indefinite) {
          for (uint64_t i = 0;; ++i) {
            if (pos >= n) return fail(ScanStatus::Truncated);
            if (p[pos] == kBreak) {
              if (h.major == kMap && (i & 1)) return fail(ScanStatus::Invalid);
              ++pos;
              return true;
            }
            if (!item(depth + 1)) return false;
          }
        }
        const uint64_t per = h.major == kMap ? 2 : 1;
        // Every item takes at least one byte: a count past the end is truncated.
        if (h.arg > (n - pos) / per) return fail(ScanStatus::Truncated);
        for (uint64_t i = 0; i < h.arg * per; ++i)
          if (!item(depth + 1)) return false;
        return true;
      }
      case kTag:
        if (depth + 1 > max_depth) return fail(ScanStatus::TooDeep);
        return item(depth + 1);
      default:  // simple values and floats
        if (h.info == 31) return fail(ScanStatus::Invalid);  // a break outside a container
        return true;
    }
  }
};

}  // namespace

std::size_t scan_item(const uint8_t* p, std::size_t n, unsigned max_depth, ScanStatus* status) {
  Scanner s{p, n, 0, max_depth};
  bool ok = p != nullptr && s.item(0);
  if (!ok && s.status == ScanStatus::Ok) s.status = ScanStatus::Truncated;
  if (status) *status = ok ? ScanStatus::Ok : s.status;
  return ok ? s.pos : 0;
}

const char* scan_status_text(ScanStatus s) {
  switch (s) {
    case ScanStatus::Ok: return "ok";
    case ScanStatus::Truncated: return "unexpected end of input";
    case ScanStatus::Invalid: return "malformed item";
    case ScanStatus::TooDeep: return "nesting too deep";
  }
  return "unknown";
}

std::size_t utf8_sequence(const uint8_t* s, std::size_t n) {
  if (n == 0) return 0;
  const uint8_t c = s[0];
  if (c < 0x80) return 1;
  std::size_t len;
  uint32_t cp;
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (s[k] & 0x3f);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

std::size_t utf8_prefix(const char* s, std::size_t n, std::size_t max) {
  if (n <= max) return n;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) cut--;
  return cut;
}

bool valid_utf8(const uint8_t* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = utf8_sequence(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace vesk::cbor_stream
