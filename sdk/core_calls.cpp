// "peer.send" and "identity.list" with typed arguments and results, and the strict
// decoder of identity records (unknown keys skipped, repeated keys refused).
#include "sdk/core_calls.h"

#include <array>
#include <cstdio>
#include <functional>

#include "sdk/app.h"
#include "sdk/cbor_util.h"

namespace vesk::sdk {

namespace {

using Fail = std::unexpected<std::string>;

const CborValue& untagged(const CborValue& value) {
  const CborValue* v = &value;
  while (const CborTag* t = v->as_tag()) {
    if (!t->content) break;
    v = t->content.get();
  }
  return *v;
}

std::string integer_text(const CborValue& v) {
  __int128 n = *v.as_integer();
  const bool negative = n < 0;
  unsigned __int128 m = negative ? static_cast<unsigned __int128>(-(n + 1)) + 1 : static_cast<unsigned __int128>(n);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return negative ? "-" + digits : digits;
}

// How an unexpected value is named in a decoding error.
std::string found(const CborValue& v) {
  switch (v.kind()) {
    case CborKind::Null: return "null";
    case CborKind::Integer: return "integer `" + integer_text(v) + "`";
    case CborKind::Bytes: return "byte array";
    case CborKind::Float: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%g", *v.as_float());
      return std::string("floating point `") + buf + "`";
    }
    case CborKind::Text: return "string \"" + *v.as_text() + "\"";
    case CborKind::Bool: return std::string("boolean `") + (*v.as_bool() ? "true" : "false") + "`";
    case CborKind::Tag: return "tag";
    case CborKind::Array: return "sequence";
    case CborKind::Map: return "map";
  }
  return "value";
}

std::string invalid(const CborValue& v, const char* expected) {
  return "invalid type: " + found(v) + ", expected " + expected;
}

std::expected<Bytes, std::string> read_bytes(const CborValue& value) {
  const CborValue& v = untagged(value);
  if (const Bytes* b = v.as_bytes()) return *b;
  return Fail(invalid(v, "bytes"));
}

std::expected<std::string, std::string> read_text(const CborValue& value) {
  const CborValue& v = untagged(value);
  if (const std::string* t = v.as_text()) return *t;
  return Fail(invalid(v, "a string"));
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const CborValue& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto t = read_text(value);
  if (!t) return Fail(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

std::expected<bool, std::string> read_bool(const CborValue& value) {
  const CborValue& v = untagged(value);
  if (auto b = v.as_bool()) return *b;
  return Fail(invalid(v, "a boolean"));
}

// Walks a map's entries: each listed key once, others skipped, text keys only.
using FieldReader = std::function<std::expected<void, std::string>(const CborValue&)>;
struct Field {
  const char* key;
  FieldReader read;
  bool required = false;
};

std::expected<void, std::string> read_map(const CborValue& value, std::vector<Field>& fields) {
  const CborValue& v = untagged(value);
  const CborValue::Map* map = v.as_map();
  if (!map) return Fail(invalid(v, "map"));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [k, item] : *map) {
    const std::string* key = k.as_text();
    if (!key) return Fail(invalid(k, "str"));
    for (size_t i = 0; i < fields.size(); i++) {
      if (*key != fields[i].key) continue;
      if (seen[i]) return Fail("duplicate field `" + *key + "`");
      seen[i] = true;
      if (auto r = fields[i].read(item); !r) return r;
    }
  }
  for (size_t i = 0; i < fields.size(); i++)
    if (fields[i].required && !seen[i]) return Fail(std::string("missing field `") + fields[i].key + "`");
  return {};
}

template <class T, class Each>
std::expected<void, std::string> read_array(const CborValue& value, std::vector<T>& out, Each each) {
  const CborValue& v = untagged(value);
  const CborValue::Array* items = v.as_array();
  if (!items) return Fail(invalid(v, "array"));
  out.clear();
  for (const CborValue& item : *items) {
    auto decoded = each(item);
    if (!decoded) return Fail(std::move(decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return {};
}

template <class T>
FieldReader into(T& slot, std::expected<T, std::string> (*reader)(const CborValue&)) {
  return [&slot, reader](const CborValue& v) -> std::expected<void, std::string> {
    auto r = reader(v);
    if (!r) return Fail(std::move(r.error()));
    slot = std::move(*r);
    return {};
  };
}

std::expected<IdentityHost, std::string> decode_host(const CborValue& value) {
  IdentityHost host;
  std::vector<Field> fields = {
      {"hostId", into(host.host_id, read_bytes), true},
      {"name", into(host.name, read_optional_text)},
      {"role", into(host.role, read_optional_text)},
      {"transports", [&](const CborValue& v) { return read_array(v, host.transports, read_text); }},
      {"lastSeen",
       [&](const CborValue& v) -> std::expected<void, std::string> {
         auto i = v.as_i64();
         if (!i) return Fail(v.is_integer() ? "invalid value: " + found(v) + ", expected i64" : invalid(v, "i64"));
         host.last_seen = *i;
         return {};
       }},
      {"public", into(host.is_public, read_bool)},
  };
  if (auto r = read_map(value, fields); !r) return Fail(std::move(r.error()));
  return host;
}

std::expected<IdentitySigner, std::string> decode_signer(const CborValue& value) {
  IdentitySigner signer;
  std::vector<Field> fields = {
      {"signerId", into(signer.signer_id, read_bytes), true},
      {"name", into(signer.name, read_optional_text)},
      {"fingerprint", into(signer.fingerprint, read_optional_text)},
  };
  if (auto r = read_map(value, fields); !r) return Fail(std::move(r.error()));
  return signer;
}

std::expected<IdentityRecord, std::string> decode_identity(const CborValue& value) {
  IdentityRecord record;
  std::vector<Field> fields = {
      {"uid", into(record.uid, read_bytes), true},
      {"name", into(record.name, read_optional_text)},
      {"privkey", into(record.privkey, read_bool)},
      {"hosts", [&](const CborValue& v) { return read_array(v, record.hosts, decode_host); }},
      {"signers", [&](const CborValue& v) { return read_array(v, record.signers, decode_signer); }},
      {"joinMode", into(record.join_mode, read_bool)},
      {"joinCode", into(record.join_code, read_optional_text)},
      {"joinExpires",
       [&](const CborValue& v) -> std::expected<void, std::string> {
         if (v.is_null()) {
           record.join_expires.reset();
           return {};
         }
         auto u = v.as_u64();
         if (!u) return Fail(v.is_integer() ? "invalid value: " + found(v) + ", expected u64" : invalid(v, "u64"));
         record.join_expires = *u;
         return {};
       }},
  };
  if (auto r = read_map(value, fields); !r) return Fail(std::move(r.error()));
  return record;
}

}  // namespace

std::expected<std::vector<IdentityRecord>, SdkError> decode_identity_list(const CborValue& data) {
  std::vector<IdentityRecord> records;
  if (auto r = read_array(data, records, decode_identity); !r) return std::unexpected(SdkError::decode(r.error()));
  return records;
}

std::expected<PeerSendOutcome, SdkError> peer_send(RpcClient& client, const Peer& peer,
                                                   std::span<const uint8_t> payload) {
  CborValue peer_map = make_map({{"luid", CborValue::bytes(peer.luid)},
                                 {"ruid", CborValue::bytes(peer.ruid)},
                                 {"rhid", CborValue::bytes(peer.rhid)},
                                 {"rsid", CborValue::bytes(peer.rsid)},
                                 {"protocol", make_text(peer.protocol)}});
  auto reply = rpc_one_shot(client, "peer.send", make_array({std::move(peer_map), CborValue::bytes(payload)}));
  if (reply) return PeerSendOutcome::Sent;
  if (reply.error().kind() == SdkErrorKind::Rpc && reply.error().rpc_code() == kRpcOutBufferFull)
    return PeerSendOutcome::Blocked;
  return std::unexpected(std::move(reply.error()));
}

std::expected<std::vector<IdentityRecord>, SdkError> query_identities(RpcClient& client) {
  auto reply = rpc_one_shot(client, "identity.list", make_array({}));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decode_identity_list(*reply);
}

std::expected<PeerSendOutcome, SdkError> peer_send(App& app, const Peer& peer, std::span<const uint8_t> payload) {
  return peer_send(*app.client, peer, payload);
}

std::expected<std::vector<IdentityRecord>, SdkError> query_identities(App& app) {
  return query_identities(*app.client);
}

}  // namespace vesk::sdk
