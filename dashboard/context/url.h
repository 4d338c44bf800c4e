// A parsed absolute URL of the web schemes, enough for the development server's
// address: scheme, host, port and path, with the default port left out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::context {

struct Url {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // lower case
  std::optional<uint16_t> port;  // absent when it is the scheme's default
  std::string path;    // at least "/"
  std::string query;   // after "?", without it
  std::string fragment;

  std::string text() const;
};

// scheme "://" host [":" port] [path] ["?" query] ["#" fragment], for http and https;
// a relative reference, another scheme, an empty host or a bad port is an error.
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace vesk::context
