// The JSON form of values and hexadecimal text. nlohmann-json reads and writes
// the text; its objects (std::map) already hold members in bytewise name order.
// Text is read through a SAX handler so nesting is bounded while reading and a
// "-0" literal, which the reader hands over as the integer 0, can become -0.0.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "document-store/cbor/cbor.h"
#include "document-store/cbor/cbor_stream.h"

namespace vesk {

using json = nlohmann::json;


static constexpr char kHexDigits[] = "0123456789abcdef";

// Gives two lowercase digits per byte, high nibble first: 0x3c becomes "3c". The string gets its
// full length up front, so the loop only overwrites characters, and an empty span gives an empty
// string.
std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xf];
  }
  return out;
}

// Takes both letter cases, so 'b' and 'B' both give 11. A non-digit gives -1, which callers detect
// by testing for a negative value before they combine two nibbles.
static int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as a single-quoted character: printable ASCII as itself,
// the rest escaped.
static std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  if (c >= 0xa0) {  // U+00A0..U+00FF: printable, shown as its UTF-8 bytes
    std::string s = "'";
    // Two-byte UTF-8 built by hand: for c = 0xe9, c >> 6 is 3, giving 0xc3, and the low six bits
    // 0x29 give 0xa9.
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
    return s + "'";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\u{%x}'", c);
  return buf;
}

// Decodes buffer-object hex; the error text is the one InvalidBufHex carries.
static std::expected<Bytes, std::string> decode_buf_hex(std::string_view s) {
  // The parity test comes first because the loop reads s[i + 1] without a bounds check of its own.
  // It also means that an odd-length string reports its length even when it contains a bad
  // character.
  if (s.size() % 2) return std::unexpected("odd length: " + std::to_string(s.size()));
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    // The high digit is checked before the low one is looked at, so the error names the first bad
    // character in reading order. Work is by bytes: a multi-byte UTF-8 character is reported by
    // its first byte alone.
    int hi = hex_value(static_cast<unsigned char>(s[i]));
    if (hi < 0) return std::unexpected("invalid char " + quoted_char(static_cast<unsigned char>(s[i])));
    int lo = hex_value(static_cast<unsigned char>(s[i + 1]));
    if (lo < 0) return std::unexpected("invalid char " + quoted_char(static_cast<unsigned char>(s[i + 1])));
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Same rules as buffer objects, with the error text dropped: either letter case is accepted, and
// an empty string gives empty Bytes rather than nullopt.
std::optional<Bytes> from_hex(std::string_view text) {
  auto r = decode_buf_hex(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Applies the tests of buffer_hex() and decode_buf_hex() without building the bytes:
// {"__buf":"0aFF"} gives 2 and an empty string gives 0. A malformed buffer object gives nullopt
// here, where from_json() reports InvalidBufHex.
std::optional<std::size_t> json_buffer_len(const json& j) {
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  auto it = j.find("__buf");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  if (s.size() % 2) return std::nullopt;
  for (unsigned char c : s)
    if (hex_value(c) < 0) return std::nullopt;
  return s.size() / 2;
}

// ---------------------------------------------------------------------------
// CBOR to JSON.

static std::optional<JsonConvertError> to_json(const CborValue& v, json& out) {
  switch (v.kind()) {
    case CborKind::Integer: {
      // The three branches keep integers exact as long as a JSON integer type can hold them. Below
      // INT64_MIN only a double is left, so precision may go: -2^63 - 1 comes out as -2^63.
      // JsonWriter::integer() has to switch at the same bound for both routes to give the same
      // text.
      __int128 n = *v.as_integer();
      if (n >= 0)
        out = static_cast<uint64_t>(n);
      else if (n >= INT64_MIN)
        out = static_cast<int64_t>(n);
      else
        out = static_cast<double>(n);
      return std::nullopt;
    }
    case CborKind::Bytes: out = json::object({{"__buf", to_hex(*v.as_bytes())}}); return std::nullopt;
    case CborKind::Float: {
      double d = *v.as_float();
      // JSON has no literal for NaN or the infinities, so they become null and do not return as
      // floats when the JSON is read back.
      if (std::isfinite(d))
        out = d;
      else
        out = nullptr;
      return std::nullopt;
    }
    case CborKind::Text: out = *v.as_text(); return std::nullopt;
    case CborKind::Bool: out = *v.as_bool(); return std::nullopt;
    case CborKind::Null: out = nullptr; return std::nullopt;
    case CborKind::Tag:
      return JsonConvertError(JsonConvertError::Kind::Unsupported, "tag " + std::to_string(v.as_tag()->number));
    case CborKind::Array: {
      out = json::array();
      auto& arr = out.get_ref<json::array_t&>();
      arr.reserve(v.as_array()->size());
      for (const auto& e : *v.as_array()) {
        // The element is created first and then filled in place, which avoids a move per element.
        // The reference stays valid because the recursive call grows only the element's own
        // containers, not `arr`.
        arr.emplace_back();
        if (auto err = to_json(e, arr.back())) return err;
      }
      return std::nullopt;
    }
    case CborKind::Map: {
      out = json::object();
      auto& obj = out.get_ref<json::object_t&>();
      for (const auto& [k, e] : *v.as_map()) {
        const std::string* key = k.as_text();
        if (!key) return JsonConvertError(JsonConvertError::Kind::NonTextKey, cbor_diagnostic(k));
        // Converted before it is stored, so a tag or non-text key inside a repeated member is
        // still refused even if a later member would replace it. The assignment then lets the last
        // of equal names win.
        json member;
        if (auto err = to_json(e, member)) return err;
        obj[*key] = std::move(member);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::expected<json, JsonConvertError> cbor_to_json_value(const CborValue& value) {
  json out;
  if (auto err = to_json(value, out)) return std::unexpected(std::move(*err));
  return out;
}

namespace {

// The text nlohmann-json's dump() gives for the value, written straight from it: members
// in bytewise name order (of a repeated name the last), strings escaped as dump()
// escapes them, floats in dump()'s own form. false when the value holds what the
// conversion refuses (a tag, a key that is not text, text that is not UTF-8): the
// conversion through nlohmann-json then gives its error.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  // Appends to out_ as it goes, so after false the string ends in the middle of a value and the
  // caller must throw it away. False carries no reason; the slower conversion is run to find one.
  bool value(const CborValue& v) {
    switch (v.kind()) {
      case CborKind::Integer: integer(*v.as_integer()); return true;
      case CborKind::Bytes:
        out_ += "{\"__buf\":\"";
        out_ += to_hex(*v.as_bytes());
        out_ += "\"}";
        return true;
      case CborKind::Float: floating(*v.as_float()); return true;
      case CborKind::Text: return text(*v.as_text());
      case CborKind::Bool: out_ += *v.as_bool() ? "true" : "false"; return true;
      case CborKind::Null: out_ += "null"; return true;
      case CborKind::Tag: return false;
      case CborKind::Array: {
        out_ += '[';
        bool first = true;
        for (const CborValue& e : *v.as_array()) {
          if (!first) out_ += ',';
          first = false;
          if (!value(e)) return false;
        }
        out_ += ']';
        return true;
      }
      case CborKind::Map: return map(*v.as_map());
    }
    return false;
  }

 private:
  void integer(__int128 n) {
    // to_json() turns these into doubles, so they take the floating form here too and not their
    // exact digits.
    if (n < INT64_MIN) {
      floating(static_cast<double>(n));
      return;
    }
    out_ += int128_to_string(n);
  }

  void floating(double d) {
    if (!std::isfinite(d)) {
      out_ += "null";
      return;
    }
    // Formatting goes through the library itself so that the digits and the trailing ".0" of whole
    // numbers match dump(): 1.0 is written as 1.0, not 1.
    out_ += json(d).dump();
  }

  bool text(const std::string& s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    // Checked before anything is appended. The loop below can then work on single bytes: bytes of
    // 0x80 and above belong to valid sequences and are copied unchanged with the run.
    if (!cbor_stream::valid_utf8(bytes, s.size())) return false;
    out_ += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
      const uint8_t c = bytes[i];
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      // Flushes the plain bytes before the escape and restarts the run after it. For a"b the quote
      // at index 1 copies "a" and sets run to 2; the append after the loop adds "b".
      out_.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default: {
          // Six characters and the terminator need seven bytes. Only control characters without a
          // short escape get here, so four hex digits are always enough.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out_ += buf;
        }
      }
    }
    out_.append(s, run, s.size() - run);
    out_ += '"';
    return true;
  }

  bool map(const CborValue::Map& m) {
    // Pointers are sorted instead of the members, since the map is borrowed and const and its
    // values may be large.
    std::vector<const std::pair<CborValue, CborValue>*> members;
    members.reserve(m.size());
    for (const auto& member : m) {
      if (!member.first.is_text()) return false;
      members.push_back(&member);
    }
    auto name = [](const std::pair<CborValue, CborValue>* e) -> const std::string& { return *e->first.as_text(); };
    // Stability matters: equal names must stay in stored order so that the last stored one ends
    // its group. Members b:1, a:2, b:3 sort to a:2, b:1, b:3, and the loop writes {"a":2,"b":3}.
    if (!std::is_sorted(members.begin(), members.end(), [&](auto* a, auto* b) { return name(a) < name(b); }))
      std::stable_sort(members.begin(), members.end(), [&](auto* a, auto* b) { return name(a) < name(b); });
    out_ += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && name(members[i]) == name(members[i + 1])) {
        // Not written, but converted all the same, refusals included.
        if (!convertible(members[i]->second)) return false;
        continue;
      }
      if (!first) out_ += ',';
      first = false;
      if (!text(name(members[i]))) return false;
      out_ += ':';
      if (!value(members[i]->second)) return false;
    }
    out_ += '}';
    return true;
  }

  // Whether the conversion takes the value: no tag, no key that is not text.
  static bool convertible(const CborValue& v) {
    // UTF-8 is not checked here because to_json() does not check it either: text in a replaced
    // member is gone before dump() could object to it.
    if (v.is_tag()) return false;
    if (const auto* a = v.as_array()) return std::all_of(a->begin(), a->end(), convertible);
    if (const auto* m = v.as_map())
      return std::all_of(m->begin(), m->end(), [](const auto& e) { return e.first.is_text() && convertible(e.second); });
    return true;
  }

  std::string& out_;
};

}  // namespace

std::expected<std::string, JsonConvertError> cbor_to_json_text(const CborValue& value) {
  std::string text;
  text.reserve(256);
  // The usual route, which builds no json tree. On false the partial text is abandoned and the
  // value is converted again from the start, this time to obtain the error.
  if (JsonWriter(text).value(value)) return text;
  auto j = cbor_to_json_value(value);
  if (!j) return std::unexpected(j.error());
  try {
    std::string text;
    text.reserve(128);
    // dump() throws on text that is not UTF-8, which to_json() lets through. That is how such text
    // ends up as a Json error with the library's message.
    text = j->dump();
    return text;
  } catch (const json::exception& e) {
    return std::unexpected(JsonConvertError(JsonConvertError::Kind::Json, e.what()));
  }
}

// ---------------------------------------------------------------------------
// JSON to CBOR.

// An object with exactly one member "__buf" holding a string is a buffer object.
static const std::string* buffer_hex(const json::object_t& members) {
  if (members.size() != 1) return nullptr;
  const auto& [name, value] = *members.begin();
  if (name != "__buf" || !value.is_string()) return nullptr;
  return &value.get_ref<const std::string&>();
}

// The counterpart for members already collected as CborValues. It counts entries, so repeated
// names must be merged before the call. As in the other overload, the pointer refers into
// `members` and lasts only as long as they do.
static const std::string* buffer_hex(const CborValue::Map& members) {
  if (members.size() != 1) return nullptr;
  const auto& [name, value] = members.front();
  const std::string* n = name.as_text();
  if (!n || *n != "__buf") return nullptr;
  return value.as_text();
}

// The inverse of to_json() for a json tree. A "-0" literal has already become integer 0 in such a
// tree, so only json_text_to_cbor() can recover its sign.
static std::optional<JsonConvertError> from_json(const json& j, CborValue& out) {
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded: out = CborValue::null(); return std::nullopt;
    case json::value_t::boolean: out = CborValue::boolean(j.get<bool>()); return std::nullopt;
    case json::value_t::number_unsigned: out = CborValue::integer(j.get<uint64_t>()); return std::nullopt;
    case json::value_t::number_integer: out = CborValue::integer(j.get<int64_t>()); return std::nullopt;
    case json::value_t::number_float: out = CborValue::floating(j.get<double>()); return std::nullopt;
    case json::value_t::string: out = CborValue::text(j.get_ref<const std::string&>()); return std::nullopt;
    // Keeps the bytes and drops the subtype that a json binary value can carry.
    case json::value_t::binary: out = CborValue::bytes(Bytes(j.get_binary())); return std::nullopt;
    case json::value_t::array: {
      // All slots exist before the loop, so each element is written straight into its place.
      CborValue::Array a(j.size());
      std::size_t i = 0;
      for (const auto& e : j)
        if (auto err = from_json(e, a[i++])) return err;
      out = CborValue::array(std::move(a));
      return std::nullopt;
    }
    case json::value_t::object: {
      const auto& obj = j.get_ref<const json::object_t&>();
      if (const std::string* hex = buffer_hex(obj)) {
        auto b = decode_buf_hex(*hex);
        if (!b) return JsonConvertError(JsonConvertError::Kind::InvalidBufHex, b.error());
        out = CborValue::bytes(std::move(*b));
        return std::nullopt;
      }
      // json's object is a std::map, so the members arrive sorted by name and without repeats; the
      // sorting and merging of SaxBuilder::end_object() is not needed here.
      CborValue::Map m;
      m.reserve(obj.size());
      for (const auto& [name, e] : obj) {
        m.emplace_back(CborValue::text(name), CborValue());
        if (auto err = from_json(e, m.back().second)) return err;
      }
      out = CborValue::map(std::move(m));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::expected<CborValue, JsonConvertError> json_value_to_cbor(const json& j) {
  CborValue out;
  if (auto err = from_json(j, out)) return std::unexpected(std::move(*err));
  return out;
}

namespace {

// Line and column (both from 1) of the byte at offset count-1, as the reader
// counts them: the column of a character is its place on its line.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t count) {
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < count && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// The offsets (in order of appearance) of number literals that are exactly "-0",
// with nothing after the zero that would make the literal a double.
std::vector<std::size_t> minus_zero_literals(std::string_view t) {
  // Each entry is a literal's ordinal among all number literals, counted from 0, and not a byte
  // position: [1,-0,2] gives {1}. SaxBuilder counts its number events the same way, which is how
  // the two are matched.
  std::vector<std::size_t> ordinals;
  std::size_t count = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    // Digits inside strings must not count, or the ordinals would drift from the reader's number
    // events. Skipping the byte after a backslash keeps an escaped quote from ending the string.
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = i;
      while (i + 1 < t.size() && std::strchr("0123456789+-.eE", t[i + 1]) && t[i + 1] != '\0') ++i;
      // The whole run is compared, so -0.0 and -0e1 do not match; the reader delivers those as
      // doubles with their sign intact. The NUL test in the loop above is needed because strchr
      // also finds the terminator of its own list.
      if (t.substr(start, i + 1 - start) == "-0") ordinals.push_back(count);
      ++count;
    }
  }
  return ordinals;
}

// Where the first array or object past the depth limit opens (1-based offset).
std::size_t too_deep_offset(std::string_view t, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The same condition as in SaxBuilder::open(), so the bracket found is the one that was
      // refused there. With a limit of 2, "[[[" gives 3. Brackets inside strings are skipped.
      if (++depth > limit) return i + 1;
    } else if (c == ']' || c == '}') {
      if (depth) --depth;
    }
  }
  return t.size();
}

// Builds the CborValue while the reader reads. Objects collect their members,
// then sort them by name (bytewise), keep the last of a repeated name, and turn
// into Bytes when they are buffer objects.
class SaxBuilder : public nlohmann::json_sax<json> {
 public:
  explicit SaxBuilder(std::vector<std::size_t> minus_zero) : minus_zero_(std::move(minus_zero)) {}

  bool null() override { return put(CborValue::null()); }
  bool boolean(bool b) override { return put(CborValue::boolean(b)); }
  bool number_integer(number_integer_t n) override {
    // next_minus_zero() must stand first: it advances the number count, and that has to happen for
    // every integer, not only for zeros.
    if (next_minus_zero() && n == 0) return put(CborValue::floating(-0.0));
    return put(CborValue::integer(n));
  }
  bool number_unsigned(number_unsigned_t n) override {
    // Counted although it cannot be "-0", because the ordinals cover every number literal. A
    // number callback that failed to count would shift all later matches.
    ++numbers_;
    return put(CborValue::integer(n));
  }
  bool number_float(number_float_t d, const string_t&) override {
    ++numbers_;
    return put(CborValue::floating(d));
  }
  bool string(string_t& s) override { return put(CborValue::text(std::move(s))); }
  bool binary(binary_t& b) override { return put(CborValue::bytes(Bytes(b.begin(), b.end()))); }

  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    // The name waits in its object's frame until put() stores the value. A nested container gets a
    // frame of its own, so in {"a":{"b":1}} the name "a" survives while the inner object is read.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    // The frame is popped before put() runs, so that the finished object goes to its parent and
    // not into itself.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    auto& m = f.map;
    std::stable_sort(m.begin(), m.end(),
                     [](const auto& a, const auto& b) { return *a.first.as_text() < *b.first.as_text(); });
    // A repeated name keeps its last value: of equal names keep the last one.
    CborValue::Map members;
    members.reserve(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
      // Looks only forward, so an entry already moved out is never compared again. Merging comes
      // before the buffer test: {"__buf":"00","__buf":"ff"} is left with one member and becomes
      // the single byte 0xff.
      if (i + 1 < m.size() && *m[i].first.as_text() == *m[i + 1].first.as_text()) continue;
      members.push_back(std::move(m[i]));
    }
    if (const std::string* hex = buffer_hex(members)) {
      auto b = decode_buf_hex(*hex);
      if (!b) {
        // Returning false stops the reader; the stored error tells json_text_to_cbor() that the
        // JSON itself was not at fault.
        convert_error_ = JsonConvertError(JsonConvertError::Kind::InvalidBufHex, b.error());
        return false;
      }
      return put(CborValue::bytes(std::move(*b)));
    }
    return put(CborValue::map(std::move(members)));
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(CborValue::array(std::move(f.array)));
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // The reader's text is "[json.exception...] parse error at line L, column C: what";
    // keep "what" and give the place in this codec's own form.
    std::string what = ex.what();
    // The search for ": " starts at "column " when that is present, so the cut falls after the
    // place and not at an earlier colon. Without any separator the message is kept whole.
    auto col = what.find("column ");
    auto sep = col == std::string::npos ? what.find(": ") : what.find(": ", col);
    if (sep != std::string::npos) what = what.substr(sep + 2);
    parse_error_ = what;
    error_position_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& parse_error_text() const { return parse_error_; }
  std::size_t error_position() const { return error_position_; }
  std::optional<JsonConvertError>& convert_error() { return convert_error_; }
  CborValue& result() { return result_; }

 private:
  // One container still being read. is_object selects whether `map` or `array` is in use; `key`
  // matters only for objects.
  struct Frame {
    bool is_object;
    std::string key;
    CborValue::Map map;
    CborValue::Array array;
  };

  // Call once per number_integer event. The ordinals are ascending and mz_next_ only moves
  // forward, so all calls together take one pass over the list. For [1,-0] the 1 raises numbers_
  // to 1, and the next event has ordinal 1, which matches.
  bool next_minus_zero() {
    std::size_t ordinal = numbers_++;
    while (mz_next_ < minus_zero_.size() && minus_zero_[mz_next_] < ordinal) ++mz_next_;
    return mz_next_ < minus_zero_.size() && minus_zero_[mz_next_] == ordinal;
  }

  bool open(bool is_object) {
    // Counts the container about to open, so exactly kJsonMaxDepth may be open at once. Refusing
    // here bounds stack_ and the nesting of the resulting value.
    if (stack_.size() + 1 > kJsonMaxDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Frame{is_object, {}, {}, {}});
    return true;
  }

  // Every finished value passes through here: with no open container it is the whole document,
  // otherwise it joins the innermost one. The stored key is moved out, and the next key() call
  // sets it anew.
  bool put(CborValue v) {
    if (stack_.empty()) {
      result_ = std::move(v);
    } else if (stack_.back().is_object) {
      stack_.back().map.emplace_back(CborValue::text(std::move(stack_.back().key)), std::move(v));
    } else {
      stack_.back().array.push_back(std::move(v));
    }
    return true;
  }

  std::vector<std::size_t> minus_zero_;
  std::size_t mz_next_ = 0;
  std::size_t numbers_ = 0;
  std::vector<Frame> stack_;
  CborValue result_;
  bool too_deep_ = false;
  std::optional<std::string> parse_error_;
  std::size_t error_position_ = 0;
  std::optional<JsonConvertError> convert_error_;
};

}  // namespace

std::expected<CborValue, JsonConvertError> json_text_to_cbor(std::string_view text) {
  SaxBuilder sax(minus_zero_literals(text));
  // The final true asks for strict reading, so anything but whitespace after the value is an
  // error.
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
  if (ok) return std::move(sax.result());
  // The reader stops at the first callback that returns false, so one cause is recorded.
  // Conversion errors carry no position; the two cases below become Json errors with a line and
  // column.
  if (sax.convert_error()) return std::unexpected(std::move(*sax.convert_error()));
  std::string what;
  std::size_t position;
  if (sax.too_deep()) {
    what = "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
    // The start callbacks receive no position, so the offending bracket is found by scanning the
    // text again, which costs time only on this failure.
    position = too_deep_offset(text, kJsonMaxDepth);
  } else {
    what = sax.parse_error_text().value_or("invalid JSON text");
    position = sax.error_position();
  }
  auto [line, col] = line_column(text, position);
  return std::unexpected(JsonConvertError(JsonConvertError::Kind::Json, what + " at line " + std::to_string(line) +
                                                                           " column " + std::to_string(col)));
}

}  // namespace vesk
