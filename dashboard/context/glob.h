// Glob patterns over labels and URLs, compiled once: "*" matches any run of characters
// but "/", "**" any run at all, "?" one character but "/", "[...]" one of a set
// ("[!...]" one outside it); everything else matches itself.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::context {

class Glob {
 public:
  static std::expected<Glob, std::string> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  enum class Kind { Literal, AnyChar, Star, DoubleStar, Set };
  struct Token {
    Kind kind = Kind::Literal;
    char ch = 0;
    std::vector<std::pair<char, char>> ranges = {};  // Set: inclusive ranges
    bool negated = false;
  };
  bool accepts(const Token& t, char c) const;

  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace vesk::context
