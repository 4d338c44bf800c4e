// Indefinite-length containers around the codec's definite encodings of scalars.
#include "core/config/core_cbor_form.h"

#include "document-store/cbor/cbor_stream.h"

namespace vesk::core_form {

void encode_indefinite(const CborValue& value, Bytes& out) {
  if (const auto* arr = value.as_array()) {
    out.push_back(0x9f);
    for (const auto& e : *arr) encode_indefinite(e, out);
    out.push_back(0xff);
  } else if (const auto* map = value.as_map()) {
    out.push_back(0xbf);
    for (const auto& [k, v] : *map) {
      encode_indefinite(k, out);
      encode_indefinite(v, out);
    }
    out.push_back(0xff);
  } else {
    encode_value_into(value, out);
  }
}

std::string storable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    size_t len = cbor_stream::utf8_sequence(s + i, text.size() - i);
    if (len == 0) {
      out += '?';
      i++;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace vesk::core_form
