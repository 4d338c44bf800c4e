// Streaming decode over libbrotlidec with fixed 4096-byte input and output steps, so a
// request never holds more than the file itself and one step of scratch.
#include "dashboard/assets/brotli_stream.h"

#include <brotli/decode.h>

#include <memory>

namespace vesk::assets {
namespace {

constexpr size_t kStep = 4096;

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::vector<uint8_t>> brotli_decode(std::span<const uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> dec(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return std::nullopt;

  std::vector<uint8_t> out;
  out.reserve(stream.size());
  uint8_t step[kStep];
  size_t offset = 0;
  for (;;) {
    const size_t chunk = std::min(kStep, stream.size() - offset);
    size_t avail_in = chunk;
    const uint8_t* next_in = stream.data() + offset;
    BrotliDecoderResult r;
    do {
      size_t avail_out = kStep;
      uint8_t* next_out = step;
      r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      const size_t produced = kStep - avail_out;
      if (out.size() + produced > kMaxDecodedBytes) return std::nullopt;
      out.insert(out.end(), step, step + produced);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - avail_in;

    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not one stream.
      if (offset != stream.size()) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream that ends here is truncated.
    if (offset == stream.size()) return std::nullopt;
  }
}

}  // namespace vesk::assets
