// Decoding of one stored asset: a whole Brotli stream (RFC 7932) into its bytes. Every
// request decodes again; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesk::assets {

// No embedded file comes near this; a stream that claims more is treated as corrupt.
inline constexpr size_t kMaxDecodedBytes = 64u << 20;

// The decoded bytes, fed and collected 4096 bytes at a time into a buffer that starts
// at the stream's size. Nothing when the stream is corrupt, truncated, followed by
// further bytes, or decodes to more than kMaxDecodedBytes.
std::optional<std::vector<uint8_t>> brotli_decode(std::span<const uint8_t> stream);

}  // namespace vesk::assets
