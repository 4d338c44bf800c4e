// Semantic versions (SemVer 2.0.0): parsing a version text, its precedence order and
// its text form. The program's version is parsed with it when the context is built.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vesk::context {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers after "-", or empty
  std::string build;  // after "+", or empty; plays no part in the order

  std::string text() const;
};

// MAJOR.MINOR.PATCH[-pre][+build]: numbers without leading zeros, identifiers of
// [0-9A-Za-z-], none empty, numeric pre-release identifiers without leading zeros.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: numbers numerically, a pre-release below its release, pre-release
// identifiers one by one (numeric below alphanumeric, numbers by value, text by bytes,
// a shorter list below a longer one that it begins).
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
inline bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

}  // namespace vesk::context
