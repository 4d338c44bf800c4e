// Fuzzes the reading of a peer's envelope list: the bytes are a discover or pull reply's
// data. Whatever the reader accepts must survive the writer and be read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sdk/sync/envelope/envelope.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto value = decode_cbor(std::span<const uint8_t>(data, size));
  if (!value) return 0;
  auto list = sync::decode_envelopes(*value);
  if (!list) {
    if (list.error().empty()) std::abort();
    return 0;
  }
  auto again = sync::decode_envelopes(sync::encode_envelopes(*list));
  if (!again || again->size() != list->size()) std::abort();
  for (size_t i = 0; i < list->size(); i++) {
    const auto& a = (*list)[i];
    const auto& b = (*again)[i];
    if (a.hash != b.hash || a.data != b.data || a.time != b.time || a.receivedAt != b.receivedAt ||
        a.signed_ != b.signed_)
      std::abort();
  }
  return 0;
}
