// The label rules for ids and peer keys.
#include "sdk/peer_label.h"

#include <vector>

namespace vesk::sdk {

namespace {

// Returns -1 for a character that is no hex digit, which callers test as a negative value; 'c'
// gives 'c' - 'a' + 10 = 12.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4a" gives 4 << 4 | 10 = 74.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::string peer_label(std::string_view text, const NameResolver& names) {
  // Texts of up to 8 characters return before the resolver is asked, so a short id is shown
  // without a name.
  if (text.size() <= 8) return std::string(text);
  for (char c : text)
    if (hex_digit(c) < 0) return std::string(text);
  std::string label(text.substr(0, 8));
  if (names && *names) {
    // An odd number of digits passes the digit test above but does not decode; such a text is cut
    // to 8 digits and gets no name.
    if (auto bytes = decode_hex(text)) {
      if (auto name = (*names)(*bytes)) label += "(" + *name + ")";
    }
  }
  return label;
}

std::string peer_label_with_suffix(std::string_view text, const NameResolver& names) {
  // The mark comes off first because it is no hex digit, and peer_label would return the whole
  // piece uncut. "0123456789>" becomes "01234567>".
  if (!text.empty() && (text.back() == '>' || text.back() == '@'))
    return peer_label(text.substr(0, text.size() - 1), names) + text.back();
  return peer_label(text, names);
}

std::string peer_label_from_hex(std::string_view text, const NameResolver& names) {
  if (auto bytes = decode_hex(text)) {
    // Bytes outside printable ASCII (invalid UTF-8 among them) leave the hex form.
    size_t end = bytes->size();
    while (end > 0 && (*bytes)[end - 1] == 0) end--;
    // Empty input or nothing but NULs leaves end at 0 and falls back to peer_label.
    // "6e6f7465730000" loses two NULs and shows as "notes"; a NUL between letters fails the range
    // test.
    bool printable = end > 0;
    for (size_t i = 0; i < end && printable; i++) printable = (*bytes)[i] >= 0x20 && (*bytes)[i] <= 0x7E;
    if (printable) return std::string(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(end));
  }
  return peer_label(text, names);
}

std::string peer_key_label(std::string_view key, const NameResolver& names) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return peer_label(key, names);
  const std::string_view head = key.substr(0, slash), rest = key.substr(slash + 1);
  std::string label;
  size_t start = 0;
  // Each piece keeps its closing mark: "aa>bb@cc" is labelled as "aa>", "bb@" and, after the loop,
  // "cc".
  for (size_t i = 0; i < head.size(); i++) {
    if (head[i] != '>' && head[i] != '@') continue;
    label += peer_label_with_suffix(head.substr(start, i + 1 - start), names);
    start = i + 1;
  }
  if (start < head.size()) label += peer_label_with_suffix(head.substr(start), names);
  // Only the second slash splits the rest, so further slashes stay part of the protocol.
  const size_t second = rest.find('/');
  if (second == std::string_view::npos) return label + "/" + peer_label_from_hex(rest, names);
  return label + "/" + peer_label_from_hex(rest.substr(0, second), names) + "/" + std::string(rest.substr(second + 1));
}

}  // namespace vesk::sdk
