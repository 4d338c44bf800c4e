// The request path to key rules and the fallback chain that gives every path without
// a file of its own the page. ".." and "." components, NUL bytes and absolute paths
// only make keys that the generator never emits, so they end in the page as well.
#include "dashboard/assets/serve.h"

#include "dashboard/assets/mime.h"

namespace vesk::assets {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return uint8_t(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++)
    if (i + k >= s.size() || b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Each maximal invalid part becomes one U+FFFD: a lead byte with the continuation
// bytes that were valid so far, or a lone byte.
std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = utf8_sequence(s, i)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    size_t skip = 1;
    const uint8_t c = uint8_t(s[i]);
    if (c >= 0xC2 && c <= 0xF4) {
      // Count the continuation bytes that still fit the lead's first-byte range.
      uint8_t lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + 1 < s.size() && uint8_t(s[i + 1]) >= lo && uint8_t(s[i + 1]) <= hi) {
        skip = 2;
        while (skip < want && i + skip < s.size() && (uint8_t(s[i + skip]) & 0xC0) == 0x80) skip++;
      }
    }
    out.append("\xEF\xBF\xBD");
    i += skip;
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      raw.push_back(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      raw.push_back(text[i]);
    }
  }
  return replace_invalid_utf8(raw);
}

std::string asset_key(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  std::string key;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part = std::string_view(path).substr(start, end - start);
    if (!part.empty() && part != ".") {
      key.push_back('/');
      key.append(part);
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path) {
  const std::string key = asset_key(request_path);
  const std::string tries[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& k : tries) {
    if (auto bytes = table.get(k)) {
      const std::string_view type = content_type(k, *bytes);
      return ServedAsset{k, std::move(*bytes), type};
    }
  }
  return std::unexpected("asset not found: " + key);
}

}  // namespace vesk::assets
