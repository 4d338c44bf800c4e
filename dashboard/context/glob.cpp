// Compiling a pattern into tokens and matching in one pass over the text, keeping the
// set of token positions reached (no backtracking, so a long text costs linear time).
#include "dashboard/context/glob.h"

namespace vesk::context {

// Turns patterns into token lists and decides whether a whole text fits one. Parsing and its
// errors belong to compile; matches then asks accepts, for each reached token, whether it takes
// the next character. Matching changes no member, so one compiled Glob serves many texts.
std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  Glob g;
  g.pattern_ = pattern;
  for (size_t i = 0; i < pattern.size(); i++) {
    const char c = pattern[i];
    if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        g.tokens_.push_back({Kind::DoubleStar});
        // The second star is consumed here, so "***" becomes DoubleStar followed by Star.
        i++;
      } else {
        g.tokens_.push_back({Kind::Star});
      }
    } else if (c == '?') {
      g.tokens_.push_back({Kind::AnyChar});
    } else if (c == '[') {
      Token t{Kind::Set};
      size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') {
        t.negated = true;
        j++;
      }
      const size_t first = j;
      // A "]" in first place is a member of the set, not its end: "[]]" matches "]", while "[]" is
      // reported as unclosed.
      while (j < pattern.size() && (pattern[j] != ']' || j == first)) {
        // A "-" makes a range only with a character on both sides: "[a-c]" is one range, "[a-]"
        // holds "a" and "-".
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          if (pattern[j] > pattern[j + 2])
            return std::unexpected("invalid range in pattern \"" + std::string(pattern) + "\"");
          t.ranges.push_back({pattern[j], pattern[j + 2]});
          j += 3;
        } else {
          t.ranges.push_back({pattern[j], pattern[j]});
          j++;
        }
      }
      if (j >= pattern.size()) return std::unexpected("unclosed character set in pattern \"" + std::string(pattern) + "\"");
      g.tokens_.push_back(std::move(t));
      i = j;
    } else {
      g.tokens_.push_back({Kind::Literal, c});
    }
  }
  return g;
}

bool Glob::accepts(const Token& t, char c) const {
  switch (t.kind) {
    case Kind::Literal: return c == t.ch;
    case Kind::AnyChar: return c != '/';
    case Kind::Star: return c != '/';
    case Kind::DoubleStar: return true;
    case Kind::Set: {
      bool in = false;
      for (auto [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
      // A negated set has no special rule for "/": "[!a]" takes it, though "?" does not.
      return in != t.negated;
    }
  }
  return false;
}

bool Glob::matches(std::string_view text) const {
  const size_t n = tokens_.size();
  // reached[k]: the text so far can be matched by the first k tokens.
  std::vector<char> reached(n + 1, 0), next(n + 1, 0);
  // One ascending pass is enough, since r[k + 1] is set before k + 1 is visited, so neighbouring
  // stars open in turn.
  auto close = [&](std::vector<char>& r) {  // stars may match nothing
    for (size_t k = 0; k < n; k++)
      if (r[k] && (tokens_[k].kind == Kind::Star || tokens_[k].kind == Kind::DoubleStar)) r[k + 1] = 1;
  };
  reached[0] = 1;
  close(reached);
  for (char c : text) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t k = 0; k < n; k++) {
      if (!reached[k] || !accepts(tokens_[k], c)) continue;
      const Kind kind = tokens_[k].kind;
      if (kind == Kind::Star || kind == Kind::DoubleStar) next[k] = 1;  // the star goes on
      else next[k + 1] = 1;
      any = true;
    }
    if (!any) return false;
    close(next);
    reached.swap(next);
  }
  // Only a match of the entire text counts. For "a*" and "abc", "a" reaches position 1 and close
  // adds 2; "b" and "c" keep both, so reached[2] is 1.
  return reached[n];
}

}  // namespace vesk::context
