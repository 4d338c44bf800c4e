// Fuzz target: the input is a request path from the web view. Its key always starts
// with "/" and holds no empty or "." component and only valid UTF-8, and a table that
// holds only the page answers every request with the page.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dashboard/assets/serve.h"

namespace {

using namespace vesk::assets;

// The page as an empty file: one entry, one pair, so every key lands on it.
const uint8_t kEmptyStream[] = {0x06};
const AssetEntry kEntries[] = {{"/index.html", kEmptyStream}};
const Displacement kPairs[] = {{0, 0}};

// Well-formed UTF-8: no stray continuation, overlong form, surrogate or cut sequence.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
    const uint8_t d = n > 1 ? uint8_t(s[i + 1]) : 0;
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const std::string key = asset_key(request);
  if (key.empty() || key[0] != '/') __builtin_trap();
  if (key.size() > 1 && (key.find("//") != std::string::npos || key.find("/./") != std::string::npos ||
                         key.ends_with("/.") || key.back() == '/'))
    __builtin_trap();
  if (!valid_utf8(key)) __builtin_trap();

  AssetTable table;
  table.entries = kEntries;
  table.hash_key = 1;
  table.displacements = kPairs;
  auto served = serve_asset(table, request);
  if (!served || served->key != "/index.html" || !served->bytes.empty()) __builtin_trap();
  return 0;
}
