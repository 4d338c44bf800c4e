// The signature table and the extension table. Signatures are binary magic numbers
// only: a text file is never typed by its content, so scripts and style sheets always
// take their type from their names.
#include "dashboard/assets/mime.h"

#include <algorithm>
#include <cstring>

namespace vesk::assets {
namespace {

// Chooses a content type in two stages: the content's bytes against the signature table, then the
// path's extension, with "text/html" when neither matches. content_type joins the stages, and each
// can also be called alone. The returned views refer to string literals, so they outlive the path
// and content passed in.
struct Signature {
  size_t offset;
  // Needs an explicit length because some signatures contain zero bytes: a view made from a plain
  // "\x00\x01\x00\x00\x00" would be empty instead of five bytes long.
  std::string_view magic;
  std::string_view type;
};

using namespace std::string_view_literals;

// Checked in order; the first whose bytes match at its offset wins.
constexpr Signature kSignatures[] = {
    {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    {0, "\xff\xd8\xff"sv, "image/jpeg"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {8, "WEBP"sv, "image/webp"},  // after "RIFF" and a length, checked below
    {0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    {0, "wOFF"sv, "application/font-woff"},
    {0, "wOF2"sv, "application/font-woff"},
    {0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    {0, "OTTO"sv, "font/otf"},
    {0, "\x00" "asm"sv, "application/wasm"},
    {0, "%PDF-"sv, "application/pdf"},
    {0, "\x1f\x8b"sv, "application/gzip"},
    {0, "PK\x03\x04"sv, "application/zip"},
    {4, "ftyp"sv, "video/mp4"},
    {0, "OggS"sv, "audio/ogg"},
};

bool matches(std::span<const uint8_t> content, const Signature& s) {
  // Keeps the comparison inside the content. For "WEBP" it demands 8 + 4 = 12 bytes, which also
  // covers the "RIFF" read below.
  if (content.size() < s.offset + s.magic.size()) return false;
  if (std::memcmp(content.data() + s.offset, s.magic.data(), s.magic.size()) != 0) return false;
  if (s.magic == "WEBP"sv) return std::memcmp(content.data(), "RIFF", 4) == 0;
  return true;
}

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr Extension kExtensions[] = {
    {"html", "text/html"},          {"js", "text/javascript"},     {"mjs", "text/javascript"},
    {"css", "text/css"},            {"less", "text/css"},          {"sass", "text/css"},
    {"styl", "text/css"},           {"json", "application/json"},  {"jsonld", "application/ld+json"},
    {"svg", "image/svg+xml"},       {"csv", "text/csv"},           {"ico", "image/vnd.microsoft.icon"},
    {"mp4", "video/mp4"},           {"rtf", "application/rtf"},    {"txt", "text/plain"},
    {"bin", "application/octet-stream"},
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters only, independent of the locale; other bytes must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<std::string_view> type_from_signature(std::span<const uint8_t> content) {
  for (const Signature& s : kSignatures)
    if (matches(content, s)) return s.type;
  return std::nullopt;
}

std::string_view type_from_extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  // Without a dot the whole path stands as the extension, so "css" gives "text/css". A dot in a
  // folder name counts too: "/a.b/c" yields "b/c", which matches nothing.
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const Extension& e : kExtensions)
    if (iequals(e.ext, ext)) return e.type;
  return "text/html";
}

std::string_view content_type(std::string_view path, std::span<const uint8_t> content) {
  // The size test comes first because size() - 4 would wrap around for shorter paths. Case is
  // ignored, so "/LOGO.SVG" skips the signatures as well.
  const bool svg = path.size() >= 4 && iequals(path.substr(path.size() - 4), ".svg");
  if (!svg)
    if (auto t = type_from_signature(content)) return *t;
  return type_from_extension(path);
}

}  // namespace vesk::assets
