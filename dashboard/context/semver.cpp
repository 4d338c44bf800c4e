// The version grammar and precedence of Semantic Versioning 2.0.0.
#include "dashboard/context/semver.h"

#include <charconv>
#include <vector>

namespace vesk::context {
namespace {

// Parses a version text by taking it apart from the right: the build metadata goes at the first
// "+", the pre-release at the first "-" of what is left, and the rest must be three dotted
// numbers. The pieces are checked as views into the text, and the result keeps its own copies. The
// comparison splits the stored pre-release again and relies on what the parser checked, namely
// that numeric identifiers have no leading zeros, so a SemVer filled in by hand must keep that
// rule too.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Empty input fails, which is how "a..b" is refused: split() hands over an empty middle piece.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

std::expected<uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return std::unexpected("invalid " + std::string(what) + " number \"" + std::string(s) + "\"");
  // A lone "0" is a valid number; only a zero with digits after it is refused.
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected("invalid leading zero in " + std::string(what) + " number \"" + std::string(s) + "\"");
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The text is known to be all digits here, so the failure left is a value above the uint64_t
  // range, such as 99999999999999999999. It becomes an error and does not wrap.
  if (ec != std::errc() || end != s.data() + s.size())
    return std::unexpected(std::string(what) + " number \"" + std::string(s) + "\" is too large");
  return v;
}

// The pieces point into s, so its text must outlive them. There is one piece more than separators:
// "1.2" gives two, and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::string SemVer::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part goes first because it may contain "-": in "1.0.0+a-b" the dash belongs to the
  // metadata and must not start a pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    const std::string_view build = core.substr(plus + 1);
    for (std::string_view id : split(build, '.'))
      if (!is_identifier(id)) return std::unexpected("invalid build metadata \"" + std::string(build) + "\"");
    v.build = build;
    core = core.substr(0, plus);
  }
  // Only the first dash cuts, so "1.0.0-x-y-z.--" has the pre-release "x-y-z.--".
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = core.substr(dash + 1);
    for (std::string_view id : split(pre, '.')) {
      if (!is_identifier(id)) return std::unexpected("invalid pre-release \"" + std::string(pre) + "\"");
      // The zero rule holds for all-digit identifiers only: "01" fails, while "0" and "01a" pass.
      if (is_digits(id) && id.size() > 1 && id[0] == '0')
        return std::unexpected("invalid leading zero in pre-release \"" + std::string(pre) + "\"");
    }
    v.pre = pre;
    core = core.substr(0, dash);
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3)
    return std::unexpected("version \"" + std::string(text) + "\" needs major, minor and patch numbers");
  auto major = number(parts[0], "major"), minor = number(parts[1], "minor"), patch = number(parts[2], "patch");
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // True ranks above false, so 1.0.0 is greater than 1.0.0-rc.1, and two plain releases come out
  // equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();  // release above its pre-releases
  const auto x = split(a.pre, '.'), y = split(b.pre, '.');
  for (size_t i = 0; i < x.size() && i < y.size(); i++) {
    const bool xn = is_digits(x[i]), yn = is_digits(y[i]);
    // Comparing digits as text avoids a conversion, so identifiers too long for uint64_t still
    // order correctly: "2" is below "11" by length, "11" below "12" by its bytes.
    if (xn && yn) {
      if (auto c = x[i].size() <=> y[i].size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x[i] <=> y[i]; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x[i] <=> y[i]; c != 0) {
      return c;
    }
  }
  return x.size() <=> y.size();
}

}  // namespace vesk::context
