// The project's CBOR codec: the value model every document layer works on, its
// canonical encoding, a strict decoder, and the JSON form in which documents are
// stored. The core's C-style CBOR layer (core/cbor/) stands on the streaming
// pieces in cbor_stream.h; this header is the application side's whole interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk {

using Bytes = std::vector<uint8_t>;

// The nine kinds of a CBOR data item.
enum class CborKind : uint8_t { Integer, Bytes, Float, Text, Bool, Null, Tag, Array, Map };

// Integers span both CBOR integer major types: -2^64 .. 2^64-1.
inline constexpr __int128 kCborIntegerMin = -(static_cast<__int128>(1) << 64);
inline constexpr __int128 kCborIntegerMax = (static_cast<__int128>(1) << 64) - 1;

// Largest encoding to_canonical_cbor returns.
inline constexpr std::size_t kCborMaxEncodedSize = 16777216;

class CborValue;

// A tag number around one owned value.
struct CborTag {
  uint64_t number = 0;
  std::unique_ptr<CborValue> content;

  CborTag() = default;
  CborTag(uint64_t n, CborValue v);
  CborTag(const CborTag& other);
  CborTag& operator=(const CborTag& other);
  CborTag(CborTag&&) noexcept = default;
  CborTag& operator=(CborTag&&) noexcept = default;
  ~CborTag();
};

// One CBOR data item. Maps keep their entries in the order they were built or
// read and may repeat a key. Copies are deep. Equality is structural and
// order-sensitive: floats compare numerically (NaN equals nothing, 0.0 == -0.0),
// an integer never equals a float, maps compare entry by entry in stored order.
class CborValue {
 public:
  using Array = std::vector<CborValue>;
  using Map = std::vector<std::pair<CborValue, CborValue>>;

  CborValue() : v_(std::monostate{}) {}  // Null

  // Factories. integer() throws std::out_of_range outside -2^64 .. 2^64-1: such a
  // value is a programming fault, never outside input (the decoder cannot make one).
  static CborValue integer(__int128 n);
  static CborValue bytes(Bytes b);
  static CborValue bytes(std::span<const uint8_t> b);
  static CborValue floating(double d);
  static CborValue text(std::string s);
  static CborValue text(std::string_view s) { return text(std::string(s)); }
  static CborValue text(const char* s) { return text(std::string(s)); }
  static CborValue boolean(bool b);
  static CborValue null() { return CborValue(); }
  static CborValue tag(uint64_t number, CborValue content);
  static CborValue array(Array elements = {});
  static CborValue map(Map entries = {});

  CborKind kind() const { return static_cast<CborKind>(v_.index()); }
  bool is_integer() const { return kind() == CborKind::Integer; }
  bool is_bytes() const { return kind() == CborKind::Bytes; }
  bool is_float() const { return kind() == CborKind::Float; }
  bool is_text() const { return kind() == CborKind::Text; }
  bool is_bool() const { return kind() == CborKind::Bool; }
  bool is_null() const { return kind() == CborKind::Null; }
  bool is_tag() const { return kind() == CborKind::Tag; }
  bool is_array() const { return kind() == CborKind::Array; }
  bool is_map() const { return kind() == CborKind::Map; }

  // Accessors give the content when the value is of that kind, else null/absent.
  std::optional<__int128> as_integer() const {
    if (auto p = std::get_if<__int128>(&v_)) return *p;
    return std::nullopt;
  }
  std::optional<uint64_t> as_u64() const;  // integers 0 .. 2^64-1
  std::optional<int64_t> as_i64() const;   // integers -2^63 .. 2^63-1
  std::optional<double> as_float() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    return std::nullopt;
  }
  std::optional<bool> as_bool() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    return std::nullopt;
  }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&v_); }
  Bytes* as_bytes() { return std::get_if<Bytes>(&v_); }
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  std::string* as_text() { return std::get_if<std::string>(&v_); }
  const CborTag* as_tag() const { return std::get_if<CborTag>(&v_); }
  CborTag* as_tag() { return std::get_if<CborTag>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Map* as_map() const { return std::get_if<Map>(&v_); }
  Map* as_map() { return std::get_if<Map>(&v_); }

  // The value of the first map entry whose key is a text equal to key; null when
  // this is not a map or no entry matches. Other keys are skipped.
  const CborValue* map_get(std::string_view key) const;
  CborValue* map_get(std::string_view key);

  friend bool operator==(const CborValue& a, const CborValue& b);

 private:
  // Alternative order follows CborKind.
  using Storage = std::variant<__int128, Bytes, double, std::string, bool, std::monostate,
                               CborTag, Array, Map>;
  Storage v_;
};

bool operator==(const CborTag& a, const CborTag& b);

// The same look-up as CborValue::map_get, as a free function.
const CborValue* cbor_map_get(const CborValue& value, std::string_view key);

// ---------------------------------------------------------------------------
// Errors of encoding and decoding.

class CborError {
 public:
  enum class Kind : uint8_t { Serialize, Encode, Decode, Oversized };

  static CborError serialize(std::string text) { return CborError(Kind::Serialize, std::move(text), 0); }
  static CborError encode(std::string text) { return CborError(Kind::Encode, std::move(text), 0); }
  static CborError decode(std::string text) { return CborError(Kind::Decode, std::move(text), 0); }
  static CborError oversized(uint64_t length) { return CborError(Kind::Oversized, {}, length); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Serialize, Encode, Decode
  uint64_t length() const { return length_; }         // Oversized

  // "serialize: {}", "encode: {}", "decode: {}",
  // "encoded payload exceeds 16777216 bytes ({} bytes)".
  std::string message() const;
  // Variant name and payload: Decode("..."), Oversized(16777217).
  std::string diagnostic() const;

  friend bool operator==(const CborError&, const CborError&) = default;

 private:
  CborError(Kind k, std::string t, uint64_t n) : kind_(k), text_(std::move(t)), length_(n) {}
  Kind kind_;
  std::string text_;
  uint64_t length_;
};

// ---------------------------------------------------------------------------
// Encoding.

// The canonical form: map entries stably sorted by their keys' encodings at every
// depth; everything else unchanged.
CborValue canonicalize(CborValue value);

// True when a's encoding sorts bytewise before b's (a prefix sorts first).
bool encoded_key_less(const CborValue& a, const CborValue& b);

// The encoding of the value as it stands (no reordering): shortest heads and
// floats, definite lengths.
Bytes encode_value(const CborValue& value);
void encode_value_into(const CborValue& value, Bytes& out);  // appends

// The encoding encode_value gives, in pieces for a gathering write: byte and text
// strings of at least `borrow_from` bytes are not copied but referred to where the
// value holds them; everything between them is written into `small`. The pieces,
// in order, are appended to `pieces` and stay valid while `small` and the value
// are neither changed nor gone. Gives the encoding's whole length.
std::size_t encode_value_pieces(const CborValue& value, std::size_t borrow_from, Bytes& small,
                                std::vector<std::span<const uint8_t>>& pieces);

// The canonical encoding, or Oversized when it exceeds kCborMaxEncodedSize bytes.
std::expected<Bytes, CborError> to_canonical_cbor(const CborValue& value);

// The canonical encoding of a map without the top-level entries whose keys `leave_out`
// picks (what to_canonical_cbor gives for the map without them), handed to `use`
// without a copy of the map or of the bytes. The bytes are the encoder's per-thread
// scratch: they last only during the call, and `use` must not call with_canonical_map.
std::expected<void, CborError> with_canonical_map(const CborValue::Map& map, bool (*leave_out)(const CborValue& key),
                                                  const std::function<void(std::span<const uint8_t>)>& use);

// ---------------------------------------------------------------------------
// Decoding.

struct CborDecodeOptions {
  // Levels of arrays, maps and tags; the top-level item counts as the first.
  std::size_t max_depth = 256;
  // When false, bytes after the first complete item are an error.
  bool allow_trailing = true;
};

// Reads one data item from the start of bytes. Definite and indefinite lengths
// are accepted; text must be valid UTF-8; undefined and simple values other than
// false, true and null are refused (they have no kind). Every failure is Decode.
std::expected<CborValue, CborError> decode_cbor(std::span<const uint8_t> bytes,
                                                CborDecodeOptions options = {});
// The same, also giving the number of bytes the item took.
std::expected<CborValue, CborError> decode_cbor_prefix(std::span<const uint8_t> bytes,
                                                       std::size_t& used,
                                                       CborDecodeOptions options = {});

// ---------------------------------------------------------------------------
// Hexadecimal.

// Lowercase, two digits per byte, high nibble first.
std::string to_hex(std::span<const uint8_t> bytes);
// Either case; absent for odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view text);

// ---------------------------------------------------------------------------
// The JSON form: byte strings as {"__buf": "<hex>"}, objects in bytewise member
// order, compact text.

class JsonConvertError {
 public:
  enum class Kind : uint8_t { NonTextKey, Unsupported, InvalidBufHex, Json };

  JsonConvertError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "non-text map key encountered (path: {})", "unsupported value: {}",
  // "invalid __buf hex: {}", "json: {}".
  std::string message() const;
  std::string diagnostic() const;

  friend bool operator==(const JsonConvertError&, const JsonConvertError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// Deepest nesting of arrays and objects json_text_to_cbor reads.
inline constexpr std::size_t kJsonMaxDepth = 127;

std::expected<nlohmann::json, JsonConvertError> cbor_to_json_value(const CborValue& value);
std::expected<CborValue, JsonConvertError> json_value_to_cbor(const nlohmann::json& json);
std::expected<std::string, JsonConvertError> cbor_to_json_text(const CborValue& value);
std::expected<CborValue, JsonConvertError> json_text_to_cbor(std::string_view text);

// Other names the document layers use for the same conversions.
inline std::expected<nlohmann::json, JsonConvertError> cbor_to_json(const CborValue& value) {
  return cbor_to_json_value(value);
}
inline std::expected<CborValue, JsonConvertError> json_to_cbor(const nlohmann::json& json) {
  return json_value_to_cbor(json);
}
inline std::expected<std::string, JsonConvertError> to_json_text(const CborValue& value) {
  return cbor_to_json_text(value);
}
inline std::expected<CborValue, JsonConvertError> from_json_text(std::string_view text) {
  return json_text_to_cbor(text);
}

// The byte length a valid buffer object stands for; absent for anything else.
std::optional<std::size_t> json_buffer_len(const nlohmann::json& json);

// The diagnostic rendering of a value: kind name and content in parentheses
// (Integer(1), Text("a"), Null), as error texts show map keys.
std::string cbor_diagnostic(const CborValue& value);

// A text as diagnostic forms quote it: in double quotes, with \", \\, \n, \r, \t, \0
// escaped and other control characters as \u{hex}.
std::string diagnostic_text(std::string_view s);

// Decimal text of any integer the value model holds.
std::string int128_to_string(__int128 n);

}  // namespace vesk
