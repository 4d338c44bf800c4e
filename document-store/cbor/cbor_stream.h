// The byte-level layer of the CBOR codec: heads, float widths, a well-formedness
// scanner over a caller's buffer and the UTF-8 check of texts. No allocation. The value encoder and decoder
// (cbor.h) and the core's C-style layer (core/cbor/) are built on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::cbor_stream {

enum Major : uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kByteString = 2,
  kTextString = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

inline constexpr uint8_t kBreak = 0xff;

// A decoded initial byte and its argument.
struct Head {
  uint8_t major = 0;
  uint8_t info = 0;        // the low five bits of the initial byte
  uint64_t arg = 0;        // the argument (for floats: their raw bits)
  bool indefinite = false; // info 31 on majors 2..5
  uint8_t size = 0;        // bytes the head took
};

enum class HeadStatus { Ok, Truncated, Invalid };

// Reads one head at p. Invalid: reserved info 28..30, info 31 where no
// indefinite length exists (majors 0, 1, 6), a two-byte simple value below 32.
// A lone break (0xff) reads as Ok with major 7, info 31: callers decide.
HeadStatus read_head(const uint8_t* p, std::size_t n, Head& h);

// Writes the shortest head for (major, arg) into out (at least 9 bytes); returns
// its size.
inline std::size_t put_head(uint8_t* out, uint8_t major, uint64_t arg) {
  const uint8_t mt = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out[0] = mt | static_cast<uint8_t>(arg);
    return 1;
  }
  if (arg <= 0xff) {
    out[0] = mt | 24;
    out[1] = static_cast<uint8_t>(arg);
    return 2;
  }
  if (arg <= 0xffff) {
    out[0] = mt | 25;
    out[1] = static_cast<uint8_t>(arg >> 8);
    out[2] = static_cast<uint8_t>(arg);
    return 3;
  }
  if (arg <= 0xffffffffull) {
    out[0] = mt | 26;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(arg >> (8 * (3 - i)));
    return 5;
  }
  out[0] = mt | 27;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(arg >> (8 * (7 - i)));
  return 9;
}
inline std::size_t head_size(uint64_t arg) {
  return arg < 24 ? 1 : arg <= 0xff ? 2 : arg <= 0xffff ? 3 : arg <= 0xffffffffull ? 5 : 9;
}

// The shortest of half, single and double precision that gives back the same
// 64 bits; writes the initial byte and the bits into out (at least 9 bytes).
std::size_t put_float(uint8_t* out, double d);
bool double_to_half_exact(double d, uint16_t& half);
bool double_to_single_exact(double d, uint32_t& single);
double half_to_double(uint16_t half);
double single_to_double(uint32_t single);

// Why a scan failed.
enum class ScanStatus { Ok, Truncated, Invalid, TooDeep };

// Checks that p holds one complete, well-formed item starting at its first byte
// (nested containers, tags and string chunks included, nesting at most max_depth
// levels of arrays, maps and tags). Gives the item's length, or 0 with status.
std::size_t scan_item(const uint8_t* p, std::size_t n, unsigned max_depth, ScanStatus* status);

const char* scan_status_text(ScanStatus s);

// Whether s holds well-formed UTF-8: shortest forms only, no surrogates, nothing
// above U+10FFFF. Every text string a decoder hands out must pass.
bool valid_utf8(const uint8_t* s, std::size_t n);

// The length of the well-formed UTF-8 sequence s starts with (by the same rules), or 0
// when it does not start with one.
std::size_t utf8_sequence(const uint8_t* s, std::size_t n);

// The length of the longest prefix of the n bytes at s, at most max, that ends on a
// character boundary: text cut to a field stays UTF-8 when it was.
std::size_t utf8_prefix(const char* s, std::size_t n, std::size_t max);

}  // namespace vesk::cbor_stream
