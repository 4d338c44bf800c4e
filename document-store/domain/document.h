// The document record: one CBOR map with system keys beside the fields of its type.
// This is the document model's public header: it owns the Document value, its lenient
// accessors, the content hash, signatures and signing intents, the time in milliseconds
// and the views and share checks of a document; the codec below it is the CBOR module.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document-store/cbor/cbor.h"
#include "document-store/domain/errors.h"
#include "document-store/domain/filter.h"
#include "document-store/domain/hash.h"

namespace vesk {

// Containers nested deeper than this (the top level counts as the first) do not read
// as a document.
inline constexpr std::size_t kDocumentNestingLimit = 256;

class Document {
 public:
  using Entry = std::pair<CborValue, CborValue>;

  // An empty map.
  Document();

  // Reads one CBOR item from the start of the bytes; bytes after it are not looked at.
  static std::expected<Document, DocumentError> from_cbor(std::span<const uint8_t> bytes);
  static std::expected<Document, DocumentError> from_value(CborValue value);

  const CborValue& inner() const { return inner_; }
  CborValue into_value() && { return std::move(inner_); }

  // Every key below is a text compared byte for byte; of several entries with that key
  // the first decides. A missing key, a value of the wrong kind or a hash of the wrong
  // length all read as absent.
  const CborValue* get(std::string_view key) const;
  std::optional<Bytes> get_bytes(std::string_view key) const;
  std::optional<std::string_view> doc_type() const;
  std::optional<std::span<const uint8_t>> uid() const;
  std::optional<Hash> parent() const;
  std::optional<Hash> prev() const;
  std::optional<Hash> root() const;
  std::optional<uint64_t> time() const;

  // Replaces the first entry with the key in place, or appends one at the end.
  void set(std::string_view key, CborValue value);
  void set_type(std::string_view name);
  void set_uid(std::span<const uint8_t> uid);
  // Appends without looking for an existing entry.
  void push_field(std::string_view key, CborValue value);
  Document with_hash(const Hash& h) const;

  // The canonical CBOR of the document without "_id", "signed", "hash" and "luid",
  // and its SHA-256. The document itself keeps its own entry order.
  std::expected<Bytes, CborError> hash_input() const;
  std::expected<Hash, CborError> content_hash() const;

  // The entries a user may change: every system key and the caller's keys left out.
  std::vector<Entry> user_fields(std::span<const std::string> also_leave_out = {}) const;
  // A copy of the first "write" entry when it is a map, else an empty map.
  CborValue write_rules() const;
  // True when "share" is a non-empty map whose first "ref" is the text "parent".
  bool share_ref_is_parent() const;

  friend bool operator==(const Document&, const Document&) = default;

 private:
  explicit Document(CborValue map) : inner_(std::move(map)) {}
  CborValue* find_mut(std::string_view key);
  std::optional<Hash> hash_field(std::string_view key) const;

  CborValue inner_;  // always a Map
};

// The root of the chain a signed document or edit belongs to: its "root", else its
// "prev", else (a genesis) the SHA-256 of exactly the bytes given.
std::expected<Hash, StoreError> envelope_root(std::span<const uint8_t> bytes);

// Wall-clock milliseconds since 1970-01-01T00:00:00Z; 0 when the clock reads earlier.
// The store's one clock: the time of its writes and the receive time of their log
// entries and of injected ones (which ds.db then keeps increasing, whatever the clock).
int64_t now_ms();
// Test hook: from now on, for the whole process, now_ms reads the wall clock moved by
// offset milliseconds (negative: a clock set back).
void set_clock_offset_ms(int64_t offset);

// One signature of a document version or edit.
struct Signature {
  Bytes uid;
  std::string algo;
  Bytes sign;
  std::optional<Bytes> signerId;
  std::optional<Bytes> claim;

  // {"uid", "algo", "sign"} then "signerId" and "claim" when present, not canonicalized.
  CborValue to_value() const;
  friend bool operator==(const Signature&, const Signature&) = default;
};

// A signed document or edit as sync exchanges it: the SHA-256 of data, the signed
// canonical bytes, their time, when they were received, and their signatures.
struct SignedEnvelope {
  Hash hash{};
  Bytes data;
  uint64_t time = 0;
  std::optional<uint64_t> receivedAt;
  std::optional<std::vector<Signature>> signed_;
  // On the last envelope of a sync reply: whether the serving side has more after it for
  // the same question (it cut its reply there). Peers that do not say leave it out.
  std::optional<bool> more;
};

// What a signature is about: making a document of a type, or editing a chain.
struct SigningIntent {
  enum class Kind { Create, Edit };

  Kind kind = Kind::Create;
  std::string type;  // Create
  Hash root{};       // Edit
  int64_t time = 0;

  static SigningIntent create(std::string type, int64_t time) { return {Kind::Create, std::move(type), {}, time}; }
  static SigningIntent edit(const Hash& root, int64_t time) { return {Kind::Edit, {}, root, time}; }
};

// The canonical CBOR of the intent map that the signer is given beside the document.
std::expected<Bytes, CborError> signing_intent(const SigningIntent& intent);

// How a type names the time entries of its flat rows.
struct TimeColumn {
  enum class Kind { Default, Custom, Omitted };

  Kind kind = Kind::Default;
  std::string name;  // Custom

  static TimeColumn by_default() { return {}; }
  static TimeColumn custom(std::string name) { return {Kind::Custom, std::move(name)}; }
  static TimeColumn omitted() { return {Kind::Omitted, {}}; }
};

// The flat row value of a document for the rendered tables: its fields without the
// system keys, then the created and updated time entries and the local identity.
CborValue render_flat(const Document& doc, const TimeColumn& created, const TimeColumn& updated,
                      int64_t updated_at, std::span<const uint8_t> luid);

// Read checks on a document's "share" map. A requester key "*" reads everything; so
// does the owner, and a key equal to the caller's 32-byte `other`.
bool share_allows_key(std::span<const uint8_t> key, std::span<const uint8_t, 32> other, const Document& doc);
bool share_allows_tokens(std::span<const std::string> tokens, const Document& doc);
bool share_allows_peer(const Document& doc, std::span<const uint8_t> peer, std::string_view peer_hex);
bool any_common(std::span<const std::string> a, std::span<const std::string> b);

// The text with every character that is not an ASCII letter or digit replaced by "_".
std::string sanitize_identifier(std::string_view text);

}  // namespace vesk
