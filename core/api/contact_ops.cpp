// The contact, contact-request and join-window operations. Requests are stored,
// retried and answered by the requests database; here the admin's decisions are
// applied to the identities: an accepted contact request stores the requester and
// makes it a contact, an accepted join request adds the joining device's key once that
// device has taken the identity.
#include "core/api/contact_ops.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/api/vesk_signals.h"
#include "core/config/log_line.h"
#include "core/config/vesk_config.h"
#include "core/connection/vesk_context.h"
#include "core/crypto/vesk_crypto.h"
#include "core/discovery/vesk_nearby.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/requests/vesk_requests.h"
#include "core/transports/app_server.h"

using vesk::Bytes;
using vesk::CborValue;

// Upper bound in bytes for the document or certificate given to vesk_op_contact_import, checked
// before it is decoded.
#define IMPORT_MAX 16384
// Bounds the whole certificate handed to vesk_op_contact_request_send; the document inside it has
// the tighter CERT_DATA_MAX.
#define CERT_MAX 16384
#define CERT_DATA_MAX 1024
// The list of a local identity's contacts is bounded by the identity database; it
// only has to fit one app frame.
#define CONTACT_LIST_BUFFER (VESK_APP_MAX_FRAME - 64)
// Every stored request fits: the list is bounded by the requests database's own size,
// so a flood of requests never leaves the admin unable to list (and decline) them.
#define REQUEST_LIST_BUFFER (2 * VESK_REQUESTS_DB_MAX_SIZE)
// Lengths of a join window in seconds: the default applies when the caller gives no usable ttl,
// and a longer wish is cut to the maximum.
#define JOIN_TTL_DEFAULT 600
#define JOIN_TTL_MAX 3600

namespace {

CborValue bytes_of(const uint8_t* p, size_t n) { return CborValue::bytes(std::span<const uint8_t>(p, n)); }

// Appends without looking for an equal key, so a caller puts each key once; entries keep the order
// of the calls.
void put(CborValue::Map& m, const char* key, CborValue v) { m.emplace_back(CborValue::text(key), std::move(v)); }

// Null stands both for arguments that are no array and for an index past its end. The pointer
// leads into args and is good only as long as args is.
const CborValue* arg(const CborValue& args, size_t i) {
  const CborValue::Array* a = args.as_array();
  return a && i < a->size() ? &(*a)[i] : nullptr;
}

// A non-null result has exactly 32 bytes, so callers copy or compare 32 bytes without another
// check. Missing, of another type and of another length all come back as null; an operation that
// must tell them apart checks for itself, as vesk_op_nearby_contact_request does.
const Bytes* id_arg(const CborValue& args, size_t i) {
  const CborValue* v = arg(args, i);
  const Bytes* b = v ? v->as_bytes() : nullptr;
  return b && b->size() == 32 ? b : nullptr;
}

// Same lookup as arg(), but a null array is allowed, so the result of map_get can be passed
// straight in: a document without "hosts" gives a null first host instead of needing its own
// check.
const CborValue* element(const CborValue* array, size_t i) {
  const CborValue::Array* a = array ? array->as_array() : nullptr;
  return a && i < a->size() ? &(*a)[i] : nullptr;
}

// Empty or null input is no value rather than an error, which lets callers pass optional fields
// such as a request's meta unchecked. Pointers taken from the result lead into it, so the optional
// has to outlive them.
std::optional<CborValue> decode(const uint8_t* p, size_t n) {
  if (!p || n == 0) return std::nullopt;
  vesk::CborDecodeOptions options;
  // Input comes from other devices and apps; the nesting limit bounds how deep a small message can
  // drive the decoder.
  options.max_depth = 16;
  auto v = vesk::decode_cbor(std::span<const uint8_t>(p, n), options);
  if (!v) return std::nullopt;
  return *v;
}

// A text that fits a field of max bytes (and holds no NUL), copied with its NUL.
bool copy_text(const CborValue* v, char* out, size_t max) {
  // out must have room for max + 1 bytes: with max 47, a text of 47 bytes fills indexes 0 to 46
  // and its NUL goes to index 47. On false nothing is written, so callers that ignore the result
  // depend on having zeroed the buffer before.
  const std::string* t = v ? v->as_text() : nullptr;
  if (!t || t->size() > max || t->find('\0') != std::string::npos) return false;
  std::memcpy(out, t->data(), t->size());
  out[t->size()] = '\0';
  return true;
}

// The identity document of a stored request: the "data" of a certificate, or the
// stored bytes themselves.
Bytes document_bytes(const vesk_request* r) {
  // An empty result means there is no document; listing skips such a request and accepting it
  // answers 500.
  if (!r->cert || !r->cert_len) return {};
  std::optional<CborValue> c = decode(r->cert, r->cert_len);
  if (c && c->is_map())
    if (const CborValue* data = c->map_get("data"); data && data->as_bytes()) return *data->as_bytes();
  // Reached when the bytes do not decode to a map with a byte string under "data"; they are then
  // taken as the document itself, and the caller finds out whether they parse.
  return Bytes(r->cert, r->cert + r->cert_len);
}

// A request's document speaks for its identity when the identity is new to this core,
// or when every signer it lists is one this core holds for the identity (so whichever
// of them signed the request, it was a known one). Only then may it change what this
// core knows of the identity or how it reaches it.
bool speaks_for_identity(vesk_core* core, const vesk_identity& received) {
  // Nothing is held for a new identity that the document could contradict.
  if (!vesk_identity_exists(core, received.uid)) return true;
  for (uint32_t i = 0; i < received.signer_count && i < VESK_MAX_SIGNERS; i++) {
    uint8_t id[32];
    // Held signers are looked up by an id computed from the listed public key, so no id claimed by
    // the document is relied on.
    vesk_signer_id(received.signers[i].public_key, id);
    if (!vesk_identity_find_signer_by_id(core, received.uid, id)) return false;
  }
  // An empty signer list passes the loop without a single check, so it has to be refused here: for
  // a known identity, a document that names no keys proves nothing.
  return received.signer_count > 0;
}

// Stores a requester's identity as a contact identity, or merges its hosts into the
// one already known. Takes the record's lists.
void store_contact_identity(vesk_core* core, vesk_identity* received, const char* failure_line) {
  // Copied first because the record is given away below, by the save or by a release, while the
  // lookups after that still need the uid.
  uint8_t uid[32];
  std::memcpy(uid, received->uid, 32);
  // For a known identity the hosts are the sole thing merged: its stored name, signers and
  // contacts stay as they are, whatever the document says.
  if (vesk_identity_exists(core, uid)) {
    if (speaks_for_identity(core, *received)) {
      for (const vesk_identity_host* h = received->hosts; h; h = h->next) vesk_identity_update_host(core, uid, h);
    } else {
      vesk_log_line("Contact request accepted: its signers are not all known for '%s'; its hosts are not taken",
                    vesk_identity_find(core, uid)->name);
    }
    // The known identity's record lives in the core already, so this one and its lists are
    // finished with on both branches above.
    vesk_identity_release(received);
    return;
  }
  // Set before saving so that what arrives in a request is stored as a contact and not as a local
  // identity.
  received->has_privkey = 0;
  vesk_identity_save(core, received);
  // Success is judged by whether the core now holds the identity, not by what the save returned.
  // If it does not, the lists still belong to this function and are released; if it does, they
  // must not be.
  if (!vesk_identity_find(core, uid)) {
    vesk_log_line("%s", failure_line);
    vesk_identity_release(received);
    return;
  }
  vesk_signals_emit(core, "identity");
}

// A request whose meta carries the requester's contact data ({"data": a map with name,
// uid, pubkey and optionally hid, sid and an IPv4 transport}) puts the requester into
// the nearby table, so that it can be reached on the local network. The data must be
// the requester's own: its uid is the request's.
void add_nearby_from_meta(vesk_core* core, const vesk_request* r) {
  // The meta holds its "data" as an encoded byte string, so there are two decodes. data points
  // into meta, and both results stay alive until the end of the function.
  std::optional<CborValue> meta = decode(r->meta, r->meta_len);
  const CborValue* data = meta && meta->is_map() ? meta->map_get("data") : nullptr;
  if (!data || !data->as_bytes() || data->as_bytes()->size() > 1024) return;
  std::optional<CborValue> contact = decode(data->as_bytes()->data(), data->as_bytes()->size());
  if (!contact || !contact->is_map()) return;
  // Fetches a 32-byte field or null. The two required ids and the two optional ones share it, so a
  // field of the wrong length counts as absent.
  auto id32 = [&](const char* key) -> const Bytes* {
    const CborValue* v = contact->map_get(key);
    return v && v->as_bytes() && v->as_bytes()->size() == 32 ? v->as_bytes() : nullptr;
  };
  const Bytes* uid = id32("uid");
  const Bytes* pubkey = id32("pubkey");
  // Zeroed, since optional fields are written only when present: without hid, sid or a readable
  // transport, the host id, service id, address and port stay zero.
  vesk_nearby_entry e{};
  if (!uid || !pubkey || !copy_text(contact->map_get("name"), e.name, 47)) return;
  // Compared with the uid the request was stored under, so a requester cannot place somebody
  // else's name and address in the table.
  if (std::memcmp(uid->data(), r->ruid, 32) != 0) {
    vesk_log_line("Contact request meta names another identity than the requester; not added to the nearby table");
    return;
  }
  e.kind = VESK_NEARBY_CONTACT_REQ;
  std::memcpy(e.uid, uid->data(), 32);
  std::memcpy(e.public_key, pubkey->data(), 32);
  // Computed from the key instead of being read from the meta, so the two cannot disagree.
  vesk_signer_id(e.public_key, e.signer_id);
  if (const Bytes* hid = id32("hid")) std::memcpy(e.host_id, hid->data(), 32);
  if (const Bytes* sid = id32("sid")) std::memcpy(e.service_id, sid->data(), 32);
  char transport[64];
  // Only the first transport is tried. One that is missing, longer than 63 bytes or not an address
  // with a port does not stop the entry from being added.
  if (copy_text(element(contact->map_get("transports"), 0), transport, 63)) {
    uint8_t ip[4];
    uint16_t port = 0;
    if (vesk_parse_ip_port(transport, static_cast<int>(std::strlen(transport)), ip, &port) == 0) {
      std::memcpy(e.address, ip, 4);
      e.port = port;
    }
  }
  // The entry owns its copy of the meta; a full table keeps nothing, so it gets none.
  const vesk_nearby_entry* table = vesk_nearby_get_table(core);
  // Looks for one free slot and stops at the first. A null table gives no room, so no meta is
  // allocated.
  bool room = false;
  for (int i = 0; table && i < VESK_NEARBY_ENTRIES && !room; i++) room = !table[i].in_use;
  if (room) {
    // The copy is separate from r->meta, which stays with the request. If the allocation fails the
    // entry is still added, with no meta and length 0.
    e.meta = static_cast<uint8_t*>(vesk_platform_malloc(r->meta_len));
    if (e.meta) {
      std::memcpy(e.meta, r->meta, r->meta_len);
      e.meta_length = r->meta_len;
    }
  }
  vesk_nearby_add_entry(core, &e);
}

// The certificate a request to an identity heard nearby is stored with: its document
// as the announcement gave it (uid, name, the announced signer key and the address it
// was heard at).
Bytes nearby_document(const vesk_nearby_entry& e) {
  char transport[64];
  snprintf(transport, sizeof transport, "vesk://%u.%u.%u.%u:%u", e.address[0], e.address[1], e.address[2],
           e.address[3], e.port);
  // One byte longer than the table's field and zeroed, so a name that fills the field without a
  // NUL still ends properly.
  char name[VESK_NEARBY_NAME_SIZE + 1] = {};
  std::memcpy(name, e.name, VESK_NEARBY_NAME_SIZE);
  // Built from the inside out, because each map is moved into its parent: host and signer go into
  // doc, and doc is encoded to bytes before it becomes "data". That is the shape document_bytes()
  // unwraps again.
  CborValue::Map host;
  put(host, "host_id", bytes_of(e.host_id, 32));
  put(host, "transports", CborValue::array({CborValue::text(transport)}));
  CborValue::Map signer;
  put(signer, "pubkey", bytes_of(e.public_key, 32));
  CborValue::Map doc;
  put(doc, "uid", bytes_of(e.uid, 32));
  put(doc, "name", CborValue::text(name));
  put(doc, "signers", CborValue::array({CborValue::map(std::move(signer))}));
  put(doc, "hosts", CborValue::array({CborValue::map(std::move(host))}));
  CborValue::Map cert;
  put(cert, "data", CborValue::bytes(vesk::encode_value(CborValue::map(std::move(doc)))));
  return vesk::encode_value(CborValue::map(std::move(cert)));
}

// Resolves argument 0 for the join-window operations. *error is written only when null is
// returned. The result is the core's own record, so changes made through it take effect directly;
// has_privkey is not checked here and is left to the caller.
vesk_identity* local_identity(vesk_core* core, const CborValue& args, vesk_api_reply* error) {
  const Bytes* uid = id_arg(args, 0);
  if (!uid) {
    *error = vesk_api_reply::err(8, "Invalid uid argument");
    return nullptr;
  }
  vesk_identity* id = vesk_identity_find(core, uid->data());
  if (!id) {
    *error = vesk_api_reply::err(404, "Identity not found");
    return nullptr;
  }
  return id;
}

}  // namespace

// Answers uid and name of each contact of a local identity. The contact list stores uids alone, so
// every name is looked up in the identity database at the time of the call.
vesk_api_reply vesk_op_contact_list(vesk_core* core, const CborValue& args) {
  const Bytes* uid = id_arg(args, 0);
  if (!uid) return vesk_api_reply::err(400, "Argument 1 must be Buffer(32)");
  const vesk_identity* id = vesk_identity_find(core, uid->data());
  if (!id) return vesk_api_reply::err(404, "Identity not found");
  if (!id->has_privkey) return vesk_api_reply::err(400, "Contact identity has no contacts list");
  CborValue::Array list;
  for (uint16_t i = 0; i < id->contact_count; i++) {
    const vesk_identity* contact = vesk_identity_find(core, id->contacts[i]);
    // A uid in the list whose identity the core no longer holds is left out, so the answer can be
    // shorter than contact_count.
    if (!contact) continue;
    CborValue::Map m;
    put(m, "uid", bytes_of(contact->uid, 32));
    put(m, "name", CborValue::text(contact->name));
    list.push_back(CborValue::map(std::move(m)));
  }
  vesk_api_reply r = vesk_api_reply::ack(CborValue::array(std::move(list)));
  // The size is known only once the reply is encoded. A list too big for the frame is answered
  // with an error, not cut short.
  if (r.data.size() > CONTACT_LIST_BUFFER) {
    vesk_log_line("CBOR error in identity_contact_list");
    return vesk_api_reply::err(500, "Internal error");
  }
  return r;
}

// Takes either a plain document or a certificate around one. A certificate for a known identity is
// handled and answered inside the first branch; a certificate for a new one is verified, unwrapped
// and then goes through the same field checks as a plain document.
vesk_api_reply vesk_op_contact_import(vesk_core* core, const CborValue& args) {
  const CborValue* doc_arg = arg(args, 0);
  if (!doc_arg || !doc_arg->as_bytes()) {
    vesk_log_line("Expected argument 1 to be Buffer");
    return vesk_api_reply::err(76, "Expected argument 1 to be Buffer");
  }
  const Bytes& bytes = *doc_arg->as_bytes();
  if (bytes.size() > IMPORT_MAX) return vesk_api_reply::err(76, "Import data too large");
  std::optional<CborValue> doc = decode(bytes.data(), bytes.size());
  if (!doc) return vesk_api_reply::err(76, "Failed to read import data");
  // A certificate: the document signed by one of the identity's signers. Of an identity
  // this core holds it is the only import that changes it, and only when a signer this
  // core holds for it signed; a document alone never changes a known identity's keys.
  if (const CborValue* data = doc->is_map() ? doc->map_get("data") : nullptr; data && doc->map_get("signatures")) {
    if (!data->as_bytes() || data->as_bytes()->size() > VESK_REQUEST_DOC_MAX)
      return vesk_api_reply::err(76, "Invalid certificate - expected { data, signatures }");
    std::optional<CborValue> inner = decode(data->as_bytes()->data(), data->as_bytes()->size());
    const CborValue* uid = inner && inner->is_map() ? inner->map_get("uid") : nullptr;
    if (!uid || !uid->as_bytes() || uid->as_bytes()->size() != 32) return vesk_api_reply::err(76, "Invalid uid field");
    // The uid is read from the still unverified document merely to choose the path; each path then
    // makes its own check, vesk_contact_take_cert here or vesk_cert_signature_valid below.
    if (vesk_identity_exists(core, uid->as_bytes()->data())) {
      int added = 0;
      // The result is null on success and otherwise the text of the refusal, which becomes the 403
      // message.
      if (const char* why = vesk_contact_take_cert(core, bytes.data(), bytes.size(), &added))
        return vesk_api_reply::err(403, why);
      const vesk_identity* contact = vesk_identity_find(core, uid->as_bytes()->data());
      if (added) vesk_log_line("identity.contact.import: took %d new signer(s) of contact '%s'", added, contact->name);
      CborValue::Map m;
      put(m, "uid", *uid);
      put(m, "name", CborValue::text(contact->name));
      // 0 when the certificate was accepted but brought no signer that was new.
      put(m, "signersAdded", CborValue::integer(added));
      return vesk_api_reply::ack(CborValue::map(std::move(m)));
    }
    // For an identity new to this core there is no held key to compare with, so the certificate
    // has to verify by itself before its content is used.
    if (!vesk_cert_signature_valid(data->as_bytes()->data(), data->as_bytes()->size(), bytes.data(), bytes.size()))
      return vesk_api_reply::err(76, "Certificate signature does not verify");
    // From here on doc is the unwrapped document. data pointed into the old value and must not be
    // used after this line.
    doc = std::move(inner);
  }
  if (!doc->is_map() || !doc->map_get("uid") || !doc->map_get("name") || !doc->map_get("signers"))
    return vesk_api_reply::err(76, "Invalid import format - expected { uid, name, signers }");
  const CborValue* uid = doc->map_get("uid");
  if (!uid->as_bytes() || uid->as_bytes()->size() != 32) return vesk_api_reply::err(76, "Invalid uid field");
  // Zeroed, so has_privkey stays 0 and the import is stored as a contact; missing signer names
  // stay empty too.
  vesk_identity record{};
  std::memcpy(record.uid, uid->as_bytes()->data(), 32);
  if (!copy_text(doc->map_get("name"), record.name, 47)) return vesk_api_reply::err(76, "Missing or invalid name field");
  if (const CborValue::Array* signers = doc->map_get("signers")->as_array()) {
    for (const CborValue& s : *signers) {
      // Keys beyond VESK_MAX_SIGNERS are dropped, while entries without a 32-byte key are skipped
      // and use up no slot.
      if (record.signer_count == VESK_MAX_SIGNERS) break;
      const CborValue* key = s.is_map() ? s.map_get("pubkey") : nullptr;
      if (!key || !key->as_bytes() || key->as_bytes()->size() != 32) continue;
      vesk_signer& signer = record.signers[record.signer_count++];
      std::memcpy(signer.public_key, key->as_bytes()->data(), 32);
      copy_text(s.map_get("name"), signer.name, 47);
    }
  }
  // Checked after the loop because unusable entries are skipped there: a list of three entries
  // with no valid key among them ends up here as well.
  if (record.signer_count == 0) return vesk_api_reply::err(76, "Identity has no signers");
  // This is where a plain document for a known identity ends: it is refused and nothing of it is
  // merged, neither keys nor hosts.
  if (vesk_identity_exists(core, record.uid)) return vesk_api_reply::err(202, "Identity already exists.");
  if (vesk_identity_save(core, &record) != 0) {
    // A failed save can still leave the identity in the core's memory. It is removed then, so that
    // an import reported as failed leaves no identity behind.
    if (!vesk_identity_find(core, record.uid)) return vesk_api_reply::err(201, "Failed to save identity.");
    vesk_identity_remove(core, record.uid);
    return vesk_api_reply::err(201, "Failed to save identity.");
  }
  // Hosts come after the save because vesk_identity_update_host adds to a stored identity, found
  // by its uid.
  if (const CborValue* hosts = doc->map_get("hosts"); hosts && hosts->as_array()) {
    for (const CborValue& h : *hosts->as_array()) {
      const CborValue* host_id = h.is_map() ? h.map_get("host_id") : nullptr;
      if (!host_id || !host_id->as_bytes() || host_id->as_bytes()->size() != 32) continue;
      vesk_identity_host host{};
      std::memcpy(host.host_id, host_id->as_bytes()->data(), 32);
      copy_text(h.map_get("role"), host.role, 15);
      const CborValue* transports = h.map_get("transports");
      for (size_t i = 0; transports && transports->as_array() && i < transports->as_array()->size(); i++) {
        if (host.transport_count == VESK_HOST_TRANSPORTS) break;
        // The count goes up only when the text was copied, so an unsuitable transport leaves its
        // slot to the next one: with a bad first and a good second entry, the second lands in slot
        // 0.
        if (copy_text(&(*transports->as_array())[i], host.transports[host.transport_count], 63)) host.transport_count++;
      }
      // A host without one usable transport could not be reached and is not stored.
      if (host.transport_count) vesk_identity_update_host(core, record.uid, &host);
    }
  }
  CborValue::Map m;
  put(m, "uid", bytes_of(record.uid, 32));
  put(m, "name", CborValue::text(record.name));
  return vesk_api_reply::ack(CborValue::map(std::move(m)));
}

// Checks that the certificate holds what a request needs (uid, first signer key, name and a first
// transport), then stores the request and starts it. Everything is checked before the request is
// stored, so a refused call leaves no request behind.
vesk_api_reply vesk_op_contact_request_send(vesk_core* core, const CborValue& args) {
  const Bytes* luid = id_arg(args, 0);
  if (!luid) return vesk_api_reply::err(345, "Expected luid: Buffer(32)");
  const CborValue* cert_arg = arg(args, 1);
  if (!cert_arg || !cert_arg->as_bytes()) return vesk_api_reply::err(345, "Expected cert: Buffer");
  const Bytes& cert = *cert_arg->as_bytes();
  if (cert.empty() || cert.size() > CERT_MAX) return vesk_api_reply::err(345, "Cert too large or empty.");
  std::optional<CborValue> c = decode(cert.data(), cert.size());
  if (!c) return vesk_api_reply::err(345, "Failed to read cert.");
  const CborValue* data = c->is_map() ? c->map_get("data") : nullptr;
  if (!data || !data->as_bytes()) return vesk_api_reply::err(345, "Cert does not have { data: <Buffer> }.");
  // The outer certificate may be up to CERT_MAX, but the document in it has to stay within 1024
  // bytes.
  if (data->as_bytes()->size() > CERT_DATA_MAX) return vesk_api_reply::err(345, "Cert data too large.");
  std::optional<CborValue> doc = decode(data->as_bytes()->data(), data->as_bytes()->size());
  if (!doc || !doc->is_map()) return vesk_api_reply::err(345, "Failed to read cert data.");
  const CborValue* uid = doc->map_get("uid");
  if (!uid) return vesk_api_reply::err(351, "uid not found in cert");
  if (!uid->as_bytes() || uid->as_bytes()->size() != 32) return vesk_api_reply::err(351, "uid not Buffer(32)");
  // Only the first signer, first host and first transport are examined; a good entry further down
  // a list does not make up for a bad first one.
  const CborValue* first = element(doc->map_get("signers"), 0);
  const CborValue* key = first && first->is_map() ? first->map_get("pubkey") : nullptr;
  if (!key) return vesk_api_reply::err(351, "signers[0].pubkey not found in cert");
  if (!key->as_bytes() || key->as_bytes()->size() != 32)
    return vesk_api_reply::err(351, "signers[0].pubkey not Buffer(32)");
  const CborValue* name = doc->map_get("name");
  if (!name || !name->is_text()) return vesk_api_reply::err(351, "name not found in cert");
  const CborValue* host = element(doc->map_get("hosts"), 0);
  const CborValue* transport = element(host && host->is_map() ? host->map_get("transports") : nullptr, 0);
  if (!transport || !transport->is_text()) return vesk_api_reply::err(351, "No transports available.");
  // Asked before anything is stored, so a request cannot be recorded for an identity the core
  // knows by different keys.
  if (vesk_request_cert_conflicts(core, cert.data(), cert.size()))
    return vesk_api_reply::err(351, "Identity is held under other keys.");
  const Bytes* meta = nullptr;
  if (const CborValue* m = arg(args, 2); m && m->as_bytes()) {
    if (m->as_bytes()->size() > VESK_REQUEST_META_MAX) return vesk_api_reply::err(340, "Argument 3 too big");
    meta = m->as_bytes();
  }
  std::string shown = *transport->as_text();
  if (shown.rfind("vesk://", 0) == 0) shown.erase(0, 7);
  vesk_log_line("Friend request transport: %s", shown.c_str());
  vesk_request* r = vesk_request_db_add_outgoing(core, luid->data(), cert.data(), cert.size(),
                                                 meta ? meta->data() : nullptr, meta ? meta->size() : 0);
  if (!r) return vesk_api_reply::err(340, "Could not store request intent.");
  // The first attempt is made at once. The reply means that the request is stored, not that the
  // other side was reached.
  vesk_request_db_retry(core, r);
  return vesk_api_reply::ack(CborValue::boolean(true));
}

// Rebuilds what the admin sees from each stored document at the time of the call. Requests whose
// document cannot be decoded to a map are skipped, and optional fields are put in only when
// present, so a reader has to expect them missing.
vesk_api_reply vesk_op_contact_request_list(vesk_core* core) {
  CborValue::Array list;
  for (const vesk_request* r = core->requests; r; r = r->next) {
    if (r->direction != VESK_REQUEST_INCOMING) continue;
    const Bytes doc_bytes = document_bytes(r);
    std::optional<CborValue> doc = decode(doc_bytes.data(), doc_bytes.size());
    if (!doc || !doc->is_map()) continue;
    const CborValue* name = doc->map_get("name");
    CborValue::Map m;
    put(m, "luid", bytes_of(r->luid, 32));
    put(m, "ruid", bytes_of(r->ruid, 32));
    put(m, "name", CborValue::text(name && name->as_text() ? *name->as_text() : std::string()));
    put(m, "kind", CborValue::text(r->kind == VESK_REQUEST_JOIN ? "join" : "contact"));
    // Two states are shown: whatever is not declined counts as pending, including a join that was
    // accepted and waits for its device.
    put(m, "status", CborValue::text(r->status == VESK_REQUEST_DECLINED ? "declined" : "pending"));
    put(m, "created", CborValue::integer(r->created));
    CborValue::Array signers;
    // Points into doc, which lives until the end of this turn of the loop; it must not be kept
    // beyond that.
    const uint8_t* first_key = nullptr;
    if (const CborValue* s = doc->map_get("signers"); s && s->as_array()) {
      for (const CborValue& item : *s->as_array()) {
        const CborValue* key = item.is_map() ? item.map_get("pubkey") : nullptr;
        if (!key || !key->as_bytes() || key->as_bytes()->size() != 32) continue;
        if (!first_key) first_key = key->as_bytes()->data();
        CborValue::Map sm;
        put(sm, "pubkey", *key);
        if (const CborValue* n = item.map_get("name"); n && n->as_text()) put(sm, "name", *n);
        signers.push_back(CborValue::map(std::move(sm)));
      }
    }
    put(m, "signers", CborValue::array(std::move(signers)));
    // The fingerprint belongs to the first usable key, which need not be the first entry: entries
    // without a 32-byte key are passed over. With no usable key the field is left out.
    if (first_key) {
      char fingerprint[10];
      vesk_fingerprint(first_key, fingerprint);
      put(m, "fingerprint", CborValue::text(fingerprint));
    }
    const CborValue* host = element(doc->map_get("hosts"), 0);
    if (const CborValue* device = host && host->is_map() ? host->map_get("name") : nullptr; device && device->as_text())
      put(m, "device", *device);
    if (r->meta && r->meta_len) put(m, "meta", bytes_of(r->meta, r->meta_len));
    if (r->cert && r->cert_len) put(m, "cert", bytes_of(r->cert, r->cert_len));
    list.push_back(CborValue::map(std::move(m)));
  }
  vesk_api_reply reply = vesk_api_reply::ack(CborValue::array(std::move(list)));
  if (reply.data.size() > REQUEST_LIST_BUFFER) return vesk_api_reply::err(344, "Failed writing response.");
  return reply;
}

namespace {

// True when key is not all zeros and is one of uid's signers.
bool joined(vesk_core* core, const uint8_t uid[32], const uint8_t key[32]) {
  static const uint8_t zeros[32] = {};
  const vesk_identity* id = vesk_identity_find(core, uid);
  if (!id || std::memcmp(key, zeros, 32) == 0) return false;
  for (uint32_t i = 0; i < id->signer_count && i < VESK_MAX_SIGNERS; i++)
    if (std::memcmp(id->signers[i].public_key, key, 32) == 0) return true;
  return false;
}

// Reads the (luid, ruid) pair that accept and decline share. Null means that *error is filled in,
// and then *ruid is not to be used; a non-null result promises that both are 32 bytes long.
const Bytes* pair_args(const CborValue& args, const Bytes** ruid, vesk_api_reply* error) {
  const Bytes* luid = id_arg(args, 0);
  if (!luid) {
    *error = vesk_api_reply::err(345, "Invalid luid.");
    return nullptr;
  }
  *ruid = id_arg(args, 1);
  if (!*ruid) {
    *error = vesk_api_reply::err(345, "Invalid ruid.");
    return nullptr;
  }
  return luid;
}

}  // namespace

// Finds the pending request, parses its document and then splits by kind. A contact request is
// settled here: identity stored, contact added, request answered. A join is merely marked as
// accepted unless the key is a signer already, since the signer is added later.
vesk_api_reply vesk_op_contact_request_accept(vesk_core* core, const CborValue& args) {
  vesk_api_reply error;
  const Bytes* ruid_arg = nullptr;
  const Bytes* luid_arg = pair_args(args, &ruid_arg, &error);
  if (!luid_arg) return error;
  uint8_t luid[32], ruid[32];
  std::memcpy(luid, luid_arg->data(), 32);
  std::memcpy(ruid, ruid_arg->data(), 32);
  vesk_request* r = vesk_request_db_find(core, VESK_REQUEST_INCOMING, luid, ruid);
  // A declined request is treated like an unknown one, so it cannot be accepted afterwards through
  // this operation.
  if (!r || r->status != VESK_REQUEST_PENDING) return vesk_api_reply::err(356, "No such contact request found.");
  if (r->kind == VESK_REQUEST_JOIN && r->accepted) {
    // Accepted already: it waits for the joining device, which hears it as soon as it is
    // connected. Nothing changes again (a decision carried in once more is no news).
    vesk_request_db_accept_join(core, r);
    return vesk_api_reply::ack(CborValue::boolean(true));
  }
  const Bytes doc = document_bytes(r);
  // Holds lists that need an owner once parsing succeeded: the join branch releases them, the
  // contact branch hands them to store_contact_identity.
  vesk_identity received;
  if (doc.empty() || doc.size() > UINT32_MAX ||
      vesk_identity_parse_document(doc.data(), static_cast<uint32_t>(doc.size()), &received) != 0)
    return vesk_api_reply::err(500, "Stored request cert unparseable.");
  // Done before the split, while received is still valid, and for both kinds. A document that does
  // not speak for a known identity gets no nearby entry, but that alone does not refuse the
  // request.
  if (r->meta && r->meta_len && speaks_for_identity(core, received)) add_nearby_from_meta(core, r);
  if (r->kind == VESK_REQUEST_JOIN) {
    // The key the request was signed with, whose check code the user saw, is the only
    // one a join brings; a request listing another new key is refused whole.
    static const uint8_t zeros[32] = {};
    // Starts as true when no signing key was recorded, which skips the loop and refuses the join,
    // as there is no key to hold the list against.
    bool other_key = std::memcmp(r->rpubkey, zeros, 32) == 0;
    // A listed key passes if it signed the request or is a signer of luid already. Say luid has
    // key A and the request was signed with B: listing A and B passes, listing B and C is refused
    // because of C.
    for (uint32_t i = 0; i < received.signer_count && i < VESK_MAX_SIGNERS && !other_key; i++)
      other_key = std::memcmp(received.signers[i].public_key, r->rpubkey, 32) != 0 &&
                  !joined(core, luid, received.signers[i].public_key);
    // The join needs nothing more from the document, and releasing it here covers each of the
    // returns below.
    vesk_identity_release(&received);
    if (other_key) {
      vesk_log_line("join-identity: the request lists keys other than the joining device's; nothing added");
      return vesk_api_reply::err(403, "Join request lists keys other than its signer's");
    }
    // The device's key is a signer already, for instance after an earlier join, so the request is
    // answered with no second addition. This comes before the check for a full identity, which
    // would otherwise turn such a device away.
    if (joined(core, luid, r->rpubkey)) {
      vesk_request_db_answer(core, luid);
      return vesk_api_reply::ack(CborValue::boolean(true));
    }
    // The join holds only once the joining device's key can be one of luid's signers:
    // with the identity full the request stays pending, and a joiner still connected
    // hears that it did not get in.
    const vesk_identity* id = vesk_identity_find(core, luid);
    // Joining needs one free signer slot. The caller gets a successful reply with the value false,
    // which differs from an error: the request still exists and can be accepted again once there
    // is room.
    if (!id || id->signer_count >= VESK_MAX_SIGNERS) {
      vesk_log_line("join-identity: the joining device's signer could not be added; the request stays pending");
      vesk_request_db_push_result(core, r, false);
      return vesk_api_reply::ack(CborValue::boolean(false));
    }
    // The key becomes a signer once the joining device has taken the identity: a join
    // that never completes there leaves luid's signers as they were.
    vesk_log_line("join-identity: accepted; the joining device's signer is added once it has joined");
    vesk_request_db_accept_join(core, r);
    vesk_signals_emit(core, "identity");
    return vesk_api_reply::ack(CborValue::boolean(true));
  }
  // The record is given away here; received must not be used afterwards. The identity goes in
  // before the contact entry that refers to it by uid.
  store_contact_identity(core, &received, "Failed to save contact identity");
  int rc = vesk_identity_add_contact(core, luid, ruid);
  if (rc < 0) vesk_log_line("Failed to add contact to local identity: %d", rc);
  // Told only luid, not the requester, so it is called after the contact step, in the same order
  // as in vesk_op_contact_add.
  vesk_request_db_answer(core, luid);
  vesk_signals_emit_admin(core, "contactRequestAccepted");
  return vesk_api_reply::ack(CborValue::boolean(true));
}

// Leaves the search and the change of state to the requests database; a false result, meaning
// nothing was declined, becomes the 356 error.
vesk_api_reply vesk_op_contact_request_decline(vesk_core* core, const CborValue& args) {
  vesk_api_reply error;
  const Bytes* ruid = nullptr;
  const Bytes* luid = pair_args(args, &ruid, &error);
  if (!luid) return error;
  if (!vesk_request_db_decline(core, luid->data(), ruid->data()))
    return vesk_api_reply::err(356, "No such contact request found.");
  return vesk_api_reply::ack(CborValue::boolean(true));
}

// Links two identities the core already holds, without a request being needed. The remote one must
// have been stored before, by an import or an accepted request, because the list keeps a uid and
// not the identity itself.
vesk_api_reply vesk_op_contact_add(vesk_core* core, const CborValue& args) {
  const Bytes* luid = id_arg(args, 0);
  if (!luid) return vesk_api_reply::err(400, "Expected luid: Buffer(32)");
  const Bytes* ruid = id_arg(args, 1);
  if (!ruid) return vesk_api_reply::err(400, "Expected ruid: Buffer(32)");
  const vesk_identity* local = vesk_identity_find(core, luid->data());
  if (!local) return vesk_api_reply::err(404, "Local identity not found.");
  if (!vesk_identity_exists(core, ruid->data()))
    return vesk_api_reply::err(404, "Remote identity not found in database. Import it first with identity.contact.import.");
  if (!local->has_privkey) return vesk_api_reply::err(403, "Identity has no private key (not a local identity).");
  if (std::memcmp(luid->data(), ruid->data(), 32) == 0) return vesk_api_reply::err(400, "Invalid parameters.");
  // Adding a contact twice is a success that changes nothing: no request is answered and no signal
  // is set.
  if (vesk_identity_has_contact(core, luid->data(), ruid->data()))
    return vesk_api_reply::ack(CborValue::boolean(true));
  // 65535 is the highest count that the uint16_t index in vesk_op_contact_list can walk through to
  // the end; one more would make that loop wrap.
  if (local->contact_count == 0xffff) return vesk_api_reply::err(507, "Contact limit reached.");
  const int rc = vesk_identity_add_contact(core, luid->data(), ruid->data());
  // Result codes are told apart in this order: -6 is a failed write, other negative values are
  // reported as lack of memory, and 1 is the one value that counts as added.
  if (rc == -6) return vesk_api_reply::err(500, "Failed to persist contact.");
  if (rc < 0) return vesk_api_reply::err(500, "Memory allocation failed.");
  if (rc != 1) return vesk_api_reply::err(500, "Failed to add contact.");
  // A request from this identity may be waiting already; adding the contact by hand gives it its
  // answer too.
  vesk_request_db_answer(core, luid->data());
  vesk_api_reply r = vesk_api_reply::ack(CborValue::boolean(true));
  // The signal travels with the reply here instead of being emitted directly, and just on this
  // path, where the list has really changed.
  r.signal_after = "identity";
  return r;
}

// Opens a time-limited window in which a device can join with a six-digit code, either given by
// the caller or drawn here. Calling it again while a window is open replaces the code, the expiry
// and the count of wrong codes.
vesk_api_reply vesk_op_join_enable(vesk_core* core, const CborValue& args) {
  vesk_api_reply error;
  vesk_identity* id = local_identity(core, args, &error);
  if (!id) return error;
  if (!id->has_privkey) return vesk_api_reply::err(403, "Cannot enable join mode for a contact (no private key)");
  const CborValue* options = arg(args, 1);
  int64_t ttl = JOIN_TTL_DEFAULT;
  if (const CborValue* t = options && options->is_map() ? options->map_get("ttl") : nullptr; t && t->as_i64()) {
    // Out-of-range values are adjusted, not refused: 90 stays 90, 7200 becomes 3600, and 0 or a
    // negative number keeps the default of 600.
    if (*t->as_i64() >= 1) ttl = *t->as_i64() > JOIN_TTL_MAX ? JOIN_TTL_MAX : *t->as_i64();
  }
  // Six digits and the NUL, which is in place from the start because the array is zeroed.
  char code[7] = {};
  const CborValue* given = options && options->is_map() ? options->map_get("code") : nullptr;
  // A code that is not text is ignored and a random one is drawn; a text that is not six digits is
  // an error.
  if (given && given->is_text()) {
    const std::string& text = *given->as_text();
    // Starting from the length check keeps the loop from reading a shorter text past its end. The
    // code stays text, so a leading zero counts: "012345" is valid and "12345" is not.
    bool digits = text.size() == 6;
    for (size_t i = 0; digits && i < 6; i++) digits = text[i] >= '0' && text[i] <= '9';
    if (!digits) return vesk_api_reply::err(8, "code must be 6 digits");
    std::memcpy(code, text.data(), 6);
  } else {
    uint8_t random[6];
    vesk_platform_fill_random(nullptr, random, sizeof random);
    // Maps each random byte to one digit: 237 % 10 is 7, which gives the character '7'.
    for (int i = 0; i < 6; i++) code[i] = static_cast<char>('0' + random[i] % 10);
  }
  // The length is that of the destination, so join_code must not be larger than the 7 bytes of
  // code.
  std::memcpy(id->join_code, code, sizeof id->join_code);
  // Counted on the core's own seconds: with core->seconds at 1000 and a ttl of 600, the window
  // ends at 1600. The "expires" value in the reply is on this same scale, so a caller without that
  // clock should use "ttl".
  id->join_expiry = core->seconds + static_cast<uint32_t>(ttl);
  // Wrong attempts from an earlier window do not count against the new code.
  id->join_wrong_codes = 0;
  id->join_enabled = 1;
  vesk_log_line("join mode enabled for identity '%s' (%d s window)", id->name, static_cast<int>(ttl));
  CborValue::Map m;
  put(m, "code", CborValue::text(code));
  put(m, "expires", CborValue::integer(id->join_expiry));
  put(m, "ttl", CborValue::integer(ttl));
  vesk_signals_emit(core, "identity");
  return vesk_api_reply::ack(CborValue::map(std::move(m)));
}

vesk_api_reply vesk_op_join_disable(vesk_core* core, const CborValue& args) {
  vesk_api_reply error;
  vesk_identity* id = local_identity(core, args, &error);
  if (!id) return error;
  // Run whether or not a window is open, so disabling twice gives the same reply as disabling
  // once.
  vesk_identity_join_reset(id);
  vesk_log_line("join mode disabled for identity '%s'", id->name);
  vesk_signals_emit(core, "identity");
  return vesk_api_reply{};
}

// Sends a contact request to an identity heard nearby. Arguments are the local uid, the remote
// uid, the remote host id and an optional meta. The request is stored as well as carried by a
// connection opened at once, and each early return has to give back what was taken until then.
vesk_api_reply vesk_op_nearby_contact_request(vesk_core* core, const CborValue& args) {
  // Two sets of texts, indexed by argument, because a missing buffer and one of the wrong length
  // are reported differently here.
  const char* missing[] = {"Argument 1 not Buffer.", "Argument 2 not Buffer.", "Argument 3 not Buffer."};
  const char* wrong[] = {"Argument 1 not Buffer(32).", "Argument 2 not Buffer(32).", "Argument 3 not Buffer(32)."};
  const Bytes* ids[3];
  for (size_t i = 0; i < 3; i++) {
    const CborValue* v = arg(args, i);
    if (!v || !v->as_bytes()) return vesk_api_reply::err(307, missing[i]);
    if (v->as_bytes()->size() != 32) return vesk_api_reply::err(307, wrong[i]);
    ids[i] = v->as_bytes();
  }
  // Uid and host id must both match, as one identity can be announced by several hosts.
  const vesk_nearby_entry* entry = vesk_nearby_find_host(core, ids[1]->data(), ids[2]->data());
  if (!entry) return vesk_api_reply::err(304, "Nearby entry not found.");
  const Bytes* meta = nullptr;
  if (const CborValue* m = arg(args, 3); m && m->as_bytes()) {
    if (m->as_bytes()->size() > VESK_REQUEST_META_MAX) return vesk_api_reply::err(340, "Argument 4 too big");
    meta = m->as_bytes();
  }
  // Stays null for a missing or empty meta, and the length is then passed as 0 wherever the
  // pointer is used.
  uint8_t* meta_copy = nullptr;
  if (meta && !meta->empty()) {
    meta_copy = static_cast<uint8_t*>(vesk_platform_malloc(meta->size()));
    if (!meta_copy) return vesk_api_reply::err(340, "Failed allocating memory for contact request meta.");
    std::memcpy(meta_copy, meta->data(), meta->size());
  }
  // entry points into the nearby table, so all that is needed from it is copied before the
  // connection and request calls below.
  uint8_t address[4];
  std::memcpy(address, entry->address, 4);
  const uint16_t port = entry->port;
  const Bytes target = nearby_document(*entry);
  vesk_context* ctx = core->pool ? vesk_context_get_vacant(core, ids[0]->data(), ids[1]->data()) : nullptr;
  if (!ctx) {
    // Until ctx is given the copy, it belongs to this function and has to be freed on each
    // failure.
    if (meta_copy) vesk_platform_free(meta_copy);
    return vesk_api_reply::err(304, "No vacant connection available.");
  }
  // Stored as a request sent to the identity heard nearby, with the key it announced:
  // the answer must come from that key, and the request is asked again (and its outcome
  // heard) when this connection is gone before the other side decides.
  if (!vesk_request_db_add_outgoing(core, ids[0]->data(), target.data(), target.size(), meta_copy,
                                    meta_copy ? meta->size() : 0)) {
    if (meta_copy) vesk_platform_free(meta_copy);
    // The context was taken but not yet opened; closing it returns it, and as the meta has not
    // been attached, the free above is the only one.
    vesk_close_connection(core, ctx);
    return vesk_api_reply::err(340, "Could not store request intent.");
  }
  ctx->contact_request = 1;
  // Ownership of the copy passes to the connection here; from now on this function must not free
  // it.
  ctx->contact_request_data = meta_copy;
  ctx->contact_request_length = meta_copy ? static_cast<uint32_t>(meta->size()) : 0;
  // The expected host id and the request fields are set before the connection is opened, so they
  // are in place when it starts to be used.
  std::memcpy(ctx->rhid, ids[2]->data(), 32);
  vesk_open_connection(core, ctx, address, port);
  return vesk_api_reply::ack(CborValue::boolean(true));
}
