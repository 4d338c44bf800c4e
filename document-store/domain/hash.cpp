// Hash values: SHA-256 through libcrypto, the hex display and the strict hex parser.
#include "document-store/domain/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace vesk {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HashParseError::message() const {
  if (kind == Kind::BadLength) return "hex string must be 64 chars, got " + std::to_string(length);
  return "invalid hex character";
}

std::string HashParseError::diagnostic() const {
  if (kind == Kind::BadLength) return "BadLength(" + std::to_string(length) + ")";
  return "InvalidHex";
}

std::optional<Hash> Hash::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != 32) return std::nullopt;
  Hash h;
  std::copy(b.begin(), b.end(), h.bytes.begin());
  return h;
}

std::expected<Hash, HashParseError> Hash::from_hex(std::string_view text) {
  if (text.size() != 64) return std::unexpected(HashParseError::bad_length(text.size()));
  Hash h;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(HashParseError::invalid_hex());
    h.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return h;
}

std::string Hash::hex() const {
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string Hash::diagnostic() const { return "Hash(" + hex() + ")"; }

Hash sha256(std::span<const uint8_t> data) {
  Hash h;
  // Fetched once: an explicit fetch spares every call the provider look-up.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Hashing memory fails only when libcrypto is broken or out of memory, not a
  // condition callers could handle.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), h.bytes.data(), nullptr, md, nullptr) != 1) std::abort();
  return h;
}

}  // namespace vesk
