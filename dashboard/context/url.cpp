// Parsing the web-scheme URLs that the configuration holds. Other schemes never occur
// there, so they are refused rather than half supported.
#include "dashboard/context/url.h"

#include <charconv>

namespace vesk::context {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::string Url::text() const {
  std::string s = scheme + "://" + host;
  if (port) s += ":" + std::to_string(*port);
  s += path;
  if (!query.empty()) s += "?" + query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  // The first colon ends the scheme, so "localhost:8080" fails as an unsupported scheme, not as a
  // relative URL.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected("relative URL without a base");
  Url u;
  u.scheme = lower(text.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https")
    return std::unexpected("unsupported URL scheme \"" + u.scheme + "\"");
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected("URL without a host");
  rest.remove_prefix(2);

  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The delimiter stays at the front of rest, because the later cuts search for it.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("URL with user information");
  if (const size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    const std::string_view port = authority.substr(pc + 1);
    authority = authority.substr(0, pc);
    if (!port.empty()) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
      // from_chars stops quietly at the first non-digit, so the end check is what refuses "80a";
      // the range check must precede the narrowing to uint16_t.
      if (ec != std::errc() || p != port.data() + port.size() || v > 65535) return std::unexpected("invalid port number");
      if (v != default_port(u.scheme)) u.port = uint16_t(v);
    }
  }
  if (authority.empty()) return std::unexpected("empty host");
  // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused as
  // control characters.
  for (char c : authority)
    if (c == ' ' || c == '<' || c == '>' || c == '\\' || c == '%' || uint8_t(c) < 0x20)
      return std::unexpected("invalid host");
  u.host = lower(authority);

  // The fragment is cut before the query because a "?" after "#" belongs to it: "/a#b?c" gives
  // path "/a", fragment "b?c" and no query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  u.path = rest.empty() ? "/" : std::string(rest);
  return u;
}

}  // namespace vesk::context
