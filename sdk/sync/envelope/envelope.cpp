// The envelope list as sync sends it and the lenient reader of a peer's list. The
// writer keeps the wire's field order (not the canonical one); the reader checks shape
// only and stops at the first fault with one text for the whole list.
#include <cstdio>
#include <sstream>

#include "sdk/sync/envelope/envelope.h"

namespace vesk::sync {

namespace {

CborValue signature_value(const Signature& s) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("uid"), CborValue::bytes(s.uid));
  if (s.signerId) m.emplace_back(CborValue::text("signerId"), CborValue::bytes(*s.signerId));
  m.emplace_back(CborValue::text("algo"), CborValue::text(s.algo));
  m.emplace_back(CborValue::text("sign"), CborValue::bytes(s.sign));
  if (s.claim) m.emplace_back(CborValue::text("claim"), CborValue::bytes(*s.claim));
  return CborValue::map(std::move(m));
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string int128_text(__int128 v) {
  const bool negative = v < 0;
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return negative ? "-" + digits : digits;
}

// How an error names the value it met.
std::string found(const CborValue& v) {
  switch (v.kind()) {
    case CborKind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case CborKind::Integer: {
      const __int128 n = *v.as_integer();
      if (n < -(static_cast<__int128>(1) << 63)) return "large integer";
      return "integer `" + int128_text(n) + "`";
    }
    case CborKind::Float: {
      std::ostringstream s;
      s << *v.as_float();
      return "floating point `" + s.str() + "`";
    }
    case CborKind::Text: return "string " + quoted(*v.as_text());
    case CborKind::Bytes: return "byte array";
    case CborKind::Array: return "sequence";
    case CborKind::Map: return "map";
    case CborKind::Null: return "null";
    case CborKind::Tag: return "tag";
  }
  return "value";
}

using Error = std::string;

std::unexpected<Error> invalid(const CborValue& v, const char* expected) {
  return std::unexpected("invalid type: " + found(v) + ", expected " + expected);
}

const CborValue& untagged(const CborValue& v) {
  const CborValue* p = &v;
  while (p->is_tag()) p = p->as_tag()->content.get();
  return *p;
}

std::expected<Bytes, Error> read_bytes(const CborValue& v) {
  const CborValue& u = untagged(v);
  if (!u.is_bytes()) return invalid(u, "bytes");
  return *u.as_bytes();
}

std::expected<std::optional<Bytes>, Error> read_optional_bytes(const CborValue& v) {
  if (v.is_null()) return std::optional<Bytes>();
  auto b = read_bytes(v);
  if (!b) return std::unexpected(b.error());
  return std::optional<Bytes>(std::move(*b));
}

std::expected<std::string, Error> read_text(const CborValue& v) {
  const CborValue& u = untagged(v);
  if (!u.is_text()) return invalid(u, "str");
  return *u.as_text();
}

// An unsigned 64-bit integer, plain or as a positive bignum; tags are not looked
// through otherwise.
std::expected<uint64_t, Error> read_u64(const CborValue& v) {
  if (v.is_integer()) {
    const __int128 n = *v.as_integer();
    if (n < 0) return invalid(v, "u64");
    return static_cast<uint64_t>(n);
  }
  if (v.is_tag() && (v.as_tag()->number == 2 || v.as_tag()->number == 3)) {
    const CborValue& content = *v.as_tag()->content;
    if (!content.is_bytes()) return invalid(content, "bytes");
    std::span<const uint8_t> mag(*content.as_bytes());
    while (mag.size() > 16 && mag.front() == 0) mag = mag.subspan(1);
    if (mag.size() > 16) return std::unexpected(Error("bigint too large"));
    if (v.as_tag()->number == 3) return invalid(v, "u64");
    size_t skip = 0;
    while (skip < mag.size() && mag[skip] == 0) skip++;
    mag = mag.subspan(skip);
    if (mag.size() > 8) return invalid(v, "u64");
    uint64_t out = 0;
    for (uint8_t b : mag) out = (out << 8) | b;
    return out;
  }
  return invalid(v, "(big)int");
}

std::unexpected<Error> duplicate(const char* key) { return std::unexpected(std::string("duplicate field `") + key + "`"); }
std::unexpected<Error> missing(const char* key) { return std::unexpected(std::string("missing field `") + key + "`"); }

std::expected<Signature, Error> read_signature(const CborValue& value) {
  const CborValue& v = untagged(value);
  if (!v.is_map()) return invalid(v, "map");
  Signature s;
  bool uid = false, signer = false, algo = false, sign = false, claim = false;
  for (const auto& [k, val] : *v.as_map()) {
    auto key = read_text(k);
    if (!key) return std::unexpected(key.error());
    if (*key == "uid") {
      if (uid) return duplicate("uid");
      uid = true;
      auto b = read_bytes(val);
      if (!b) return std::unexpected(b.error());
      s.uid = std::move(*b);
    } else if (*key == "signerId") {
      if (signer) return duplicate("signerId");
      signer = true;
      auto b = read_optional_bytes(val);
      if (!b) return std::unexpected(b.error());
      s.signerId = std::move(*b);
    } else if (*key == "algo") {
      if (algo) return duplicate("algo");
      algo = true;
      auto t = read_text(val);
      if (!t) return std::unexpected(t.error());
      s.algo = std::move(*t);
    } else if (*key == "sign") {
      if (sign) return duplicate("sign");
      sign = true;
      auto b = read_bytes(val);
      if (!b) return std::unexpected(b.error());
      s.sign = std::move(*b);
    } else if (*key == "claim") {
      if (claim) return duplicate("claim");
      claim = true;
      auto b = read_optional_bytes(val);
      if (!b) return std::unexpected(b.error());
      s.claim = std::move(*b);
    }
  }
  if (!uid) return missing("uid");
  if (!algo) return missing("algo");
  if (!sign) return missing("sign");
  return s;
}

std::expected<SignedEnvelope, Error> read_envelope(const CborValue& value) {
  const CborValue& v = untagged(value);
  if (!v.is_map()) return invalid(v, "map");
  SignedEnvelope e;
  bool hash = false, data = false, time = false, received = false, signed_ = false, more = false;
  for (const auto& [k, val] : *v.as_map()) {
    auto key = read_text(k);
    if (!key) return std::unexpected(key.error());
    if (*key == "hash") {
      if (hash) return duplicate("hash");
      hash = true;
      auto b = read_bytes(val);
      if (!b) return std::unexpected(b.error());
      auto h = Hash::from_bytes(*b);
      if (!h) return std::unexpected("Hash must be 32 bytes, got " + std::to_string(b->size()));
      e.hash = *h;
    } else if (*key == "data") {
      if (data) return duplicate("data");
      data = true;
      auto b = read_bytes(val);
      if (!b) return std::unexpected(b.error());
      e.data = std::move(*b);
    } else if (*key == "time") {
      if (time) return duplicate("time");
      time = true;
      auto t = read_u64(val);
      if (!t) return std::unexpected(t.error());
      e.time = *t;
    } else if (*key == "receivedAt") {
      if (received) return duplicate("receivedAt");
      received = true;
      if (val.is_null()) continue;
      auto t = read_u64(val);
      if (!t) return std::unexpected(t.error());
      e.receivedAt = *t;
    } else if (*key == "signed") {
      if (signed_) return duplicate("signed");
      signed_ = true;
      if (val.is_null()) continue;
      const CborValue& list = untagged(val);
      if (!list.is_array()) return invalid(list, "array");
      std::vector<Signature> sigs;
      for (const auto& item : *list.as_array()) {
        auto s = read_signature(item);
        if (!s) return std::unexpected(s.error());
        sigs.push_back(std::move(*s));
      }
      e.signed_ = std::move(sigs);
    } else if (*key == "more") {
      if (more) return duplicate("more");
      more = true;
      if (val.is_null()) continue;
      const CborValue& flag = untagged(val);
      if (!flag.is_bool()) return invalid(flag, "a boolean");
      e.more = *flag.as_bool();
    }
  }
  if (!hash) return missing("hash");
  if (!data) return missing("data");
  if (!time) return missing("time");
  return e;
}

}  // namespace

CborValue encode_envelopes(const std::vector<SignedEnvelope>& envelopes) {
  CborValue::Array list;
  list.reserve(envelopes.size());
  for (const auto& e : envelopes) {
    CborValue::Map m;
    m.emplace_back(CborValue::text("hash"), CborValue::bytes(e.hash.span()));
    m.emplace_back(CborValue::text("data"), CborValue::bytes(e.data));
    m.emplace_back(CborValue::text("time"), CborValue::integer(e.time));
    if (e.receivedAt) m.emplace_back(CborValue::text("receivedAt"), CborValue::integer(*e.receivedAt));
    if (e.signed_) {
      CborValue::Array sigs;
      for (const auto& s : *e.signed_) sigs.push_back(signature_value(s));
      m.emplace_back(CborValue::text("signed"), CborValue::array(std::move(sigs)));
    }
    if (e.more) m.emplace_back(CborValue::text("more"), CborValue::boolean(*e.more));
    list.push_back(CborValue::map(std::move(m)));
  }
  return CborValue::array(std::move(list));
}

std::expected<std::vector<SignedEnvelope>, std::string> decode_envelopes(const CborValue& value) {
  const CborValue& v = untagged(value);
  if (!v.is_array()) return invalid(v, "array");
  std::vector<SignedEnvelope> out;
  out.reserve(v.as_array()->size());
  for (const auto& item : *v.as_array()) {
    auto e = read_envelope(item);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace vesk::sync
