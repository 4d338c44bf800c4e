// Contact and join requests between cores: the requesting core sends its signed
// certificate as "contactRequest" over a contact-request connection; the answering
// core checks it (and, for a join, the join window), answers with its own certificate,
// a refusal or "pending", and later pushes the user's decision as
// "contactRequestResult". What an accepted result changes on the requesting side is
// contact_request_outcome. The stored requests are requests_db.cpp's.
#include "core/requests/vesk_requests.h"

#include <cstring>
#include <optional>
#include <string>

#include "core/api/vesk_signals.h"
#include "core/cbor/vesk_cbor.h"
#include "core/config/log_line.h"
#include "core/config/vesk_config.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/crypto/vesk_crypto.h"
#include "core/dht/vesk_dht.h"
#include "core/events/vesk_events.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/relay/vesk_relay.h"
#include "core/rpc/vesk_rpc.h"
#include "document-store/cbor/cbor.h"

using vesk::Bytes;
using vesk::CborValue;

#define JOIN_MAX_WRONG_CODES 5

namespace {

std::optional<CborValue> decode(const uint8_t* bytes, size_t len) {
  if (!bytes || len == 0) return std::nullopt;
  vesk::CborDecodeOptions options;
  options.max_depth = 16;
  auto v = vesk::decode_cbor(std::span<const uint8_t>(bytes, len), options);
  if (!v) return std::nullopt;
  return *v;
}

const CborValue* element(const CborValue& array, size_t i) {
  const CborValue::Array* a = array.as_array();
  return a && i < a->size() ? &(*a)[i] : nullptr;
}

const Bytes* id_of(const CborValue& doc, const char* key) {
  const CborValue* v = doc.is_map() ? doc.map_get(key) : nullptr;
  const Bytes* b = v ? v->as_bytes() : nullptr;
  return b && b->size() == 32 ? b : nullptr;
}

// "signers.0.pubkey" of a document when it is 32 bytes.
const Bytes* first_signer_key(const CborValue& doc) {
  const CborValue* signers = doc.is_map() ? doc.map_get("signers") : nullptr;
  const CborValue* first = signers ? element(*signers, 0) : nullptr;
  return first ? id_of(*first, "pubkey") : nullptr;
}

bool has_first_transport(const CborValue& doc) {
  const CborValue* hosts = doc.is_map() ? doc.map_get("hosts") : nullptr;
  const CborValue* host = hosts ? element(*hosts, 0) : nullptr;
  const CborValue* transports = host && host->is_map() ? host->map_get("transports") : nullptr;
  const CborValue* first = transports ? element(*transports, 0) : nullptr;
  return first && first->is_text();
}

// Closes the connection once the current message is handled: the RPC engine still
// holds the request that is being answered or called back.
void close_soon(vesk_context* ctx) {
  vesk_event e{};
  e.type = VESK_EVENT_CLOSE_CONNECTION;
  e.context = ctx;
  e.context_id = ctx->id;
  vesk_event_push(&e);
}

void remove_outgoing(vesk_core* core, const vesk_context* ctx) {
  if (vesk_request* r = vesk_request_db_find(core, VESK_REQUEST_OUTGOING, ctx->luid, ctx->ruid))
    vesk_request_db_remove(core, r);
}

// The signer id the first signature of a certificate names; false when there is none.
bool first_signer_id(const CborValue& cert, uint8_t out[32]) {
  const CborValue* signatures = cert.is_map() ? cert.map_get("signatures") : nullptr;
  const CborValue* first = signatures ? element(*signatures, 0) : nullptr;
  const Bytes* id = first && first->is_map() ? id_of(*first, "uid") : nullptr;
  if (!id) return false;
  std::memcpy(out, id->data(), 32);
  return true;
}

// True when one of the signers a document lists has this signer id.
bool lists_signer(const CborValue& doc, const uint8_t signer_id[32]) {
  const CborValue* signers = doc.is_map() ? doc.map_get("signers") : nullptr;
  for (size_t i = 0; signers && signers->as_array() && i < signers->as_array()->size(); i++) {
    const Bytes* key = id_of((*signers->as_array())[i], "pubkey");
    if (!key) continue;
    uint8_t id[32];
    vesk_signer_id(key->data(), id);
    if (std::memcmp(id, signer_id, 32) == 0) return true;
  }
  return false;
}

bool is_join_connection(const vesk_context* ctx) {
  return ctx->contact_request_data && vesk_request_is_join_meta(ctx->contact_request_data, ctx->contact_request_length);
}

}  // namespace

bool vesk_cert_signature_valid(const uint8_t* doc_bytes, size_t doc_len, const uint8_t* cert, size_t cert_len) {
  std::optional<CborValue> c = decode(cert, cert_len);
  std::optional<CborValue> doc = decode(doc_bytes, doc_len);
  if (!c || !c->is_map() || !doc || !doc->is_map()) return false;
  const CborValue* signatures = c->map_get("signatures");
  const CborValue* first = signatures ? element(*signatures, 0) : nullptr;
  if (!first || !first->is_map()) return false;
  const Bytes* signer_id = id_of(*first, "uid");
  const CborValue* sign = first->map_get("sign");
  if (!signer_id || !sign || !sign->as_bytes() || sign->as_bytes()->size() != 64) return false;
  const CborValue* signers = doc->map_get("signers");
  if (!signers || !signers->as_array()) return false;
  for (const CborValue& s : *signers->as_array()) {
    const Bytes* key = s.is_map() ? id_of(s, "pubkey") : nullptr;
    if (!key) continue;
    uint8_t id[32];
    vesk_signer_id(key->data(), id);
    if (std::memcmp(id, signer_id->data(), 32) != 0) continue;
    return vesk_ed25519_verify(sign->as_bytes()->data(), doc_bytes, doc_len, key->data()) == 1;
  }
  return false;
}

const char* vesk_contact_take_cert(vesk_core* core, const uint8_t* cert, size_t cert_len, int* added) {
  *added = 0;
  if (!cert || cert_len == 0 || cert_len > VESK_REQUEST_CERT_BUFFER) return "Certificate empty or too large";
  std::optional<CborValue> c = decode(cert, cert_len);
  const CborValue* data = c && c->is_map() ? c->map_get("data") : nullptr;
  if (!data || !data->as_bytes() || data->as_bytes()->size() > VESK_REQUEST_DOC_MAX)
    return "Certificate does not have { data: <Buffer> }";
  const Bytes& doc = *data->as_bytes();
  uint8_t signer[32];
  if (!vesk_cert_signature_valid(doc.data(), doc.size(), cert, cert_len) || !first_signer_id(*c, signer))
    return "Certificate signature does not verify";
  vesk_identity received;
  if (vesk_identity_parse_document(doc.data(), static_cast<uint32_t>(doc.size()), &received) != 0)
    return "Certificate document unreadable";
  const vesk_identity* known = vesk_identity_find(core, received.uid);
  const char* why = !known                ? "Identity not known"
                    : known->has_privkey  ? "An own identity takes signers only by a join"
                    : !vesk_identity_find_signer_by_id(core, received.uid, signer)
                        ? "Certificate not signed by a signer held for this identity"
                        : nullptr;
  if (why) {
    vesk_identity_release(&received);
    return why;
  }
  for (uint32_t i = 0; i < received.signer_count && i < VESK_MAX_SIGNERS; i++) {
    uint8_t id[32];
    vesk_signer_id(received.signers[i].public_key, id);
    if (vesk_identity_find_signer_by_id(core, received.uid, id)) continue;
    vesk_signer taken{};
    std::memcpy(taken.public_key, received.signers[i].public_key, 32);
    std::memcpy(taken.name, received.signers[i].name, sizeof taken.name);
    if (vesk_identity_add_signer(core, received.uid, &taken) == 0) ++*added;
  }
  for (const vesk_identity_host* h = received.hosts; h; h = h->next) vesk_identity_update_host(core, received.uid, h);
  vesk_identity* contact = vesk_identity_find(core, received.uid);
  vesk_identity_release(&received);
  if (*added && contact) {
    // The newest word that brought signers is what the user's other devices need.
    auto* copy = static_cast<uint8_t*>(vesk_platform_malloc(cert_len));
    if (copy) {
      std::memcpy(copy, cert, cert_len);
      if (contact->cert) vesk_platform_free(contact->cert);
      contact->cert = copy;
      contact->cert_len = static_cast<uint32_t>(cert_len);
    }
    vesk_signals_emit(core, "identity");
  }
  return nullptr;
}

// ---- the requesting side ------------------------------------------------------------------

void vesk_core_send_contact_request(vesk_core* core, vesk_context* ctx) {
  uint8_t cert[VESK_REQUEST_CERT_BUFFER];
  uint32_t cert_len = 0;
  if (vesk_build_signed_cert(core, ctx->luid, ctx->contact_request_data, ctx->contact_request_length, cert,
                             sizeof cert, &cert_len) != VESK_STATUS_OK) {
    vesk_log_line("Could not construct the signed cert");
    return;
  }
  uint8_t args[VESK_REQUEST_CERT_BUFFER + 8];
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, args, sizeof args);
  vesk_cbor_writer_array(&w);
  vesk_cbor_add_raw(&w, cert, cert_len);
  size_t len = vesk_cbor_writer_finish(&w);
  if (!len || !rpc_client_request(&ctx->rpc_client, "contactRequest", args, len, contact_request_result_callback, ctx))
    vesk_log_line("vesk_core_send_contact_request: rpc_client_request failed");
}

void contact_request_result_callback(vesk_rpc_client_request* req, void* arg, const uint8_t* reply, size_t len) {
  auto* ctx = static_cast<vesk_context*>(arg);
  if (!ctx || !ctx->core || req->sig) return;
  vesk_core* core = ctx->core;
  std::optional<CborValue> r = decode(reply, len);
  const CborValue* data = r && r->is_map() ? r->map_get("data") : nullptr;
  if (req->err) {
    const CborValue* code_v = data && data->is_map() ? data->map_get("code") : nullptr;
    const int64_t code = code_v && code_v->as_i64() ? *code_v->as_i64() : 0;
    const bool declined = code == 460;
    vesk_log_line("Contact request %s by remote core (%d)", declined ? "declined" : "rejected", static_cast<int>(code));
    remove_outgoing(core, ctx);
    vesk_signals_emit_admin(core, declined ? "contactRequest.declined" : "contactRequest.rejected");
    close_soon(ctx);
    return;
  }
  if (req->fin) return;
  const CborValue* status = data && data->is_map() ? data->map_get("status") : nullptr;
  if (status && status->is_text() && *status->as_text() == "pending") {
    vesk_log_line("Contact request parked as pending at the responder");
    vesk_signals_emit_admin(core, "contactRequest.pending");
    return;
  }
  const CborValue* doc = data && data->is_map() ? data->map_get("data") : nullptr;
  if (!doc || !doc->as_bytes() || doc->as_bytes()->size() > VESK_REQUEST_DOC_MAX) {
    vesk_log_line("Could not import contact cert, data.data not CborByteStringType");
    return;
  }
  const Bytes cert = vesk::encode_value(*data);
  uint8_t signer[32];
  if (!vesk_cert_signature_valid(doc->as_bytes()->data(), doc->as_bytes()->size(), cert.data(), cert.size()) ||
      !first_signer_id(*data, signer)) {
    vesk_log_line("Could not import contact cert, its signature does not verify");
    return;
  }
  contact_request_outcome(core, ctx, doc->as_bytes()->data(), doc->as_bytes()->size(), signer);
}

namespace {

// The reply to a pushed result, sent once: an ack when the result was taken (as soon as
// it is stored), else the refusal.
struct PushedReply {
  vesk_rpc_server_request* req;
  bool sent;
};

void ack_pushed(void* arg) {
  auto* reply = static_cast<PushedReply*>(arg);
  if (reply->sent) return;
  reply->sent = true;
  rpc_server_send_ack(reply->req, nullptr, 0);
}

}  // namespace

void contact_request_result_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len) {
  vesk_core* core = req->server->core;
  auto* ctx = static_cast<vesk_context*>(req->reply_ctx);
  if (!ctx || !vesk_context_is_valid(core, ctx)) return;
  vesk_log_line("contactRequestResult received (outgoing=%d)", ctx->outgoing);
  // Only a request this core still waits on may be answered: one given up (its
  // identity removed, or the request expired or answered) takes no result.
  if (!ctx->contact_request || !ctx->outgoing ||
      !vesk_request_db_find(core, VESK_REQUEST_OUTGOING, ctx->luid, ctx->ruid)) {
    vesk_rpc_server_error(req, 403, "Not a solicited result");
    return;
  }
  std::optional<CborValue> a = decode(args, args_len);
  const CborValue* result = a ? element(*a, 0) : nullptr;
  const CborValue* status = result && result->is_map() ? result->map_get("status") : nullptr;
  if (status && status->is_text() && *status->as_text() == "declined") {
    vesk_log_line("Contact request declined by remote core (pushed)");
    remove_outgoing(core, ctx);
    vesk_signals_emit_admin(core, "contactRequest.declined");
    rpc_server_send_ack(req, nullptr, 0);
    close_soon(ctx);
    return;
  }
  const CborValue* doc = result && result->is_map() ? result->map_get("data") : nullptr;
  if (!doc || !doc->as_bytes() || doc->as_bytes()->size() > VESK_REQUEST_DOC_MAX) {
    vesk_rpc_server_error(req, 502, "Bad result payload");
    return;
  }
  // The pushed certificate proves itself as the one answered at once does.
  const Bytes cert = vesk::encode_value(*result);
  uint8_t signer[32];
  if (!vesk_cert_signature_valid(doc->as_bytes()->data(), doc->as_bytes()->size(), cert.data(), cert.size()) ||
      !first_signer_id(*result, signer)) {
    vesk_log_line("contactRequestResult: certificate signature does not verify");
    vesk_rpc_server_error(req, 502, "Bad result payload");
    return;
  }
  // The answering side adds a joining device's key only once the device acknowledges
  // the result, so the ack goes once the result is stored, and a result not taken is
  // refused.
  const Bytes identity = *doc->as_bytes();
  PushedReply reply{req, false};
  const char* why = contact_request_outcome(core, ctx, identity.data(), identity.size(), signer, ack_pushed, &reply);
  if (!reply.sent) vesk_rpc_server_error(req, 403, why ? why : "Result not taken");
}

// A join: this device's signer of the temporary identity (ctx->luid) takes its private
// key into the received identity, which becomes a local identity in its place. Null, or
// why the identity was not taken.
static const char* apply_join(vesk_core* core, vesk_context* ctx, vesk_identity* received,
                              void (*committed)(void*), void* arg) {
  const vesk_signer* own = vesk_identity_get_local_signer(core, ctx->luid);
  vesk_signer* claimed = nullptr;
  for (uint32_t i = 0; own && i < received->signer_count && i < VESK_MAX_SIGNERS; i++) {
    if (std::memcmp(received->signers[i].public_key, own->public_key, 32) == 0) {
      claimed = &received->signers[i];
      break;
    }
  }
  if (!claimed) {
    vesk_log_line("join-identity: FAILED — our signer not found in received identity (%d signers, max %d)",
                  static_cast<int>(received->signer_count), VESK_MAX_SIGNERS);
    vesk_identity_release(received);
    vesk_signals_emit_admin(core, "contactRequest.rejected");
    return "Joining signer not in the identity";
  }
  std::memcpy(claimed->private_key, own->private_key, 64);
  claimed->has_privkey = 1;
  vesk_log_line("join-identity: Claimed signer in identity '%s'", received->name);
  received->has_privkey = 1;
  uint8_t uid[32], old_uid[32];
  std::memcpy(uid, received->uid, 32);
  std::memcpy(old_uid, ctx->luid, 32);
  const bool stored = vesk_identity_save(core, received) == 0;
  if (!vesk_identity_find(core, uid)) {
    vesk_log_line("join-identity: FAILED — could not save the joined identity");
    vesk_identity_release(received);
    vesk_signals_emit_admin(core, "contactRequest.rejected");
    return "Could not store the identity";
  }
  if (!stored) vesk_log_line("join-identity: the joined identity is kept in memory only (identity database not written)");
  if (committed) committed(arg);
  vesk_identity_refresh_local_hosts(core);
  relay_add_identity(core, uid);
  vesk_dht_announce_soon(core);
  vesk_signals_emit(core, "identity");
  const vesk_identity* now = vesk_identity_find(core, uid);
  char name[48];
  std::memcpy(name, now->name, sizeof name);
  name[47] = '\0';
  if (std::memcmp(old_uid, uid, 32) != 0) {
    relay_close_for_identity(core, old_uid);
    vesk_request_db_remove_uid(core, old_uid);
    vesk_identity_remove(core, old_uid);
    vesk_signals_emit(core, "identity");
  }
  vesk_log_line("join-identity: Now acting as '%s'", name);
  return nullptr;
}

static void apply_contact(vesk_core* core, vesk_context* ctx, vesk_identity* received, void (*committed)(void*),
                          void* arg) {
  uint8_t uid[32];
  std::memcpy(uid, received->uid, 32);
  if (vesk_identity_exists(core, uid)) {
    for (const vesk_identity_host* h = received->hosts; h; h = h->next) vesk_identity_update_host(core, uid, h);
    vesk_identity_release(received);
  } else {
    received->has_privkey = 0;
    vesk_identity_save(core, received);
    if (!vesk_identity_find(core, uid)) {
      vesk_log_line("Failed to save contact identity from c2c request");
      vesk_identity_release(received);
    } else {
      vesk_signals_emit(core, "identity");
    }
  }
  int rc = vesk_identity_add_contact(core, ctx->luid, uid);
  if (rc < 0) vesk_log_line("Failed to add contact to local identity: %d", rc);
  else if (rc == 1) vesk_signals_emit(core, "identity");
  if (committed) committed(arg);
}

namespace {

// The host that answered an outgoing request and the address the request reached it at.
struct ReachedHost {
  bool known;
  uint8_t host_id[32];
  char transport[64];
};

// The address this connection was opened to, as the stored request names it, and the
// host that answered there (the host the request named when the handshake named none).
// Nothing is known when the connection went elsewhere than the request names.
ReachedHost reached_host(vesk_core* core, const vesk_context* ctx) {
  ReachedHost reached{};
  const vesk_request* r = vesk_request_db_find(core, VESK_REQUEST_OUTGOING, ctx->luid, ctx->ruid);
  uint8_t named[32];
  if (!r || !ctx->outgoing || !vesk_request_address(r, reached.transport, named)) return reached;
  uint8_t ip[4];
  uint16_t port = 0;
  if (vesk_parse_ip_port(reached.transport, static_cast<int>(std::strlen(reached.transport)), ip, &port) != 0 ||
      port != ctx->remote_port || std::memcmp(ip, ctx->remote_ip, 4) != 0)
    return reached;
  static const uint8_t zeros[32] = {};
  std::memcpy(reached.host_id, std::memcmp(ctx->rhid, zeros, 32) != 0 ? ctx->rhid : named, 32);
  uint8_t own[32] = {};
  const bool self =
      core->host_key_present && vesk_core_get_host_id(core, own) == 0 && std::memcmp(reached.host_id, own, 32) == 0;
  reached.known = std::memcmp(reached.host_id, zeros, 32) != 0 && !self;
  return reached;
}

// The answer lists its hosts as they know themselves, often without an address (a
// device that uses no relay knows none of its own): the address this core reached the
// answering host at is how it reaches it again, so the host keeps it beside any other.
void keep_reached(vesk_core* core, const uint8_t uid[32], const ReachedHost& reached) {
  if (!reached.known) return;
  if (vesk_identity_host_reached_at(core, uid, reached.host_id, reached.transport) != 0)
    vesk_log_line("contactRequest outcome: the address %s of the host that answered could not be kept",
                  reached.transport);
}

}  // namespace

const char* contact_request_outcome(vesk_core* core, vesk_context* ctx, const uint8_t* doc, size_t doc_len,
                                    const uint8_t signer_id[32], void (*committed)(void* arg), void* arg) {
  vesk_identity received;
  if (doc_len > UINT32_MAX || vesk_identity_parse_document(doc, static_cast<uint32_t>(doc_len), &received) != 0) {
    vesk_log_line("contactRequest outcome: cannot parse identity from cert");
    return "Bad result payload";
  }
  // Only the identity this request was sent to may answer it: a join adopts what it
  // receives as this device's own identity.
  if (std::memcmp(received.uid, ctx->ruid, 32) != 0) {
    vesk_log_line("contactRequest outcome: the answer names another identity than the one asked, ignored");
    vesk_identity_release(&received);
    return "Result for another identity";
  }
  // It speaks through a signer this core ties to it: one it holds for a known identity,
  // else one the request was addressed to. Anyone can list a uid and their own key in a
  // document of their own.
  uint8_t key[32];
  if (!vesk_request_target_key(core, ctx->luid, ctx->ruid, signer_id, key)) {
    if (const vesk_identity* known = vesk_identity_find(core, received.uid))
      vesk_log_line("contactRequest outcome: the answer is not signed by a known signer of '%s', ignored", known->name);
    else
      vesk_log_line("contactRequest outcome: the answer is not signed by a key the request was sent to, ignored");
    vesk_identity_release(&received);
    return "Result not signed by the identity asked";
  }
  const ReachedHost reached = reached_host(core, ctx);
  uint8_t uid[32];
  std::memcpy(uid, received.uid, 32);
  remove_outgoing(core, ctx);
  const char* why = nullptr;
  if (is_join_connection(ctx))
    why = apply_join(core, ctx, &received, committed, arg);
  else
    apply_contact(core, ctx, &received, committed, arg);
  if (!why) keep_reached(core, uid, reached);
  if (!why) vesk_signals_emit_admin(core, "contactRequestAccepted");
  close_soon(ctx);
  return why;
}

bool vesk_request_target_key(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                             const uint8_t signer_id[32], uint8_t public_key[32]) {
  if (vesk_identity_exists(core, ruid)) {
    const vesk_signer* signer = vesk_identity_find_signer_by_id(core, ruid, signer_id);
    if (!signer) return false;
    std::memcpy(public_key, signer->public_key, 32);
    return true;
  }
  const vesk_request* r = vesk_request_db_find(core, VESK_REQUEST_OUTGOING, luid, ruid);
  std::optional<CborValue> cert = r ? decode(r->cert, r->cert_len) : std::nullopt;
  if (!cert) return false;
  std::optional<CborValue> doc;
  if (const CborValue* data = cert->is_map() ? cert->map_get("data") : nullptr; data && data->as_bytes())
    doc = decode(data->as_bytes()->data(), data->as_bytes()->size());
  else
    doc = std::move(cert);
  const Bytes* uid = doc ? id_of(*doc, "uid") : nullptr;
  if (!uid || std::memcmp(uid->data(), ruid, 32) != 0) return false;
  const CborValue* signers = doc->map_get("signers");
  for (size_t i = 0; signers && signers->as_array() && i < signers->as_array()->size(); i++) {
    const CborValue& s = (*signers->as_array())[i];
    const Bytes* key = s.is_map() ? id_of(s, "pubkey") : nullptr;
    if (!key) continue;
    uint8_t id[32];
    vesk_signer_id(key->data(), id);
    if (std::memcmp(id, signer_id, 32) != 0) continue;
    std::memcpy(public_key, key->data(), 32);
    return true;
  }
  return false;
}

// ---- the answering side ---------------------------------------------------------------------

// The join checks of an otherwise valid request; false after answering the refusal.
static bool join_allowed(vesk_core* core, vesk_rpc_server_request* req, const vesk_context* ctx,
                         const CborValue* meta) {
  vesk_identity* id = vesk_identity_find(core, ctx->luid);
  if (!id) {
    vesk_log_line("join-identity request rejected: join mode not enabled for '%s'", "(unknown)");
    vesk_rpc_server_error(req, 403, "Join mode not enabled");
    return false;
  }
  if (id->join_enabled && id->join_expiry && core->seconds > id->join_expiry) {
    vesk_log_line("join window for '%s' expired", id->name);
    vesk_identity_join_reset(id);
    vesk_signals_emit(core, "identity");
  }
  if (!id->join_enabled) {
    vesk_log_line("join-identity request rejected: join mode not enabled for '%s'", id->name);
    vesk_rpc_server_error(req, 403, "Join mode not enabled");
    return false;
  }
  const CborValue* code = meta && meta->is_map() ? meta->map_get("code") : nullptr;
  const std::string* text = code ? code->as_text() : nullptr;
  if (text && text->size() <= 6 && id->join_code[0] && *text == id->join_code) return true;
  id->join_wrong_codes++;
  vesk_log_line("join-identity request for '%s' rejected: wrong code (%d/%d)", id->name, id->join_wrong_codes,
                JOIN_MAX_WRONG_CODES);
  if (id->join_wrong_codes >= JOIN_MAX_WRONG_CODES) {
    vesk_log_line("join window for '%s' closed after repeated wrong codes", id->name);
    vesk_identity_join_reset(id);
    vesk_signals_emit_admin(core, "joinMode.locked");
  }
  vesk_signals_emit(core, "identity");
  vesk_rpc_server_error(req, 403, "Invalid join code");
  return false;
}

// Satisfied, and proven by the certificate's signer: a contact's certificate is signed
// by a signer this core holds for that contact, a joined device's by one of luid's own
// signers. Naming a known uid or key in a self-made document proves nothing.
static bool already_satisfied(vesk_core* core, const vesk_context* ctx, bool join, const CborValue& doc,
                              const uint8_t ruid[32], const uint8_t signer_id[32]) {
  if (!join)
    return vesk_identity_has_contact(core, ctx->luid, ruid) && vesk_identity_find_signer_by_id(core, ruid, signer_id);
  if (!vesk_identity_find_signer_by_id(core, ctx->luid, signer_id)) return false;
  const vesk_identity* id = vesk_identity_find(core, ctx->luid);
  const Bytes* key = first_signer_key(doc);
  static const uint8_t zeros[32] = {};
  if (!id || !key || std::memcmp(key->data(), zeros, 32) == 0) return false;
  for (uint32_t i = 0; i < id->signer_count && i < VESK_MAX_SIGNERS; i++)
    if (std::memcmp(id->signers[i].public_key, key->data(), 32) == 0) return true;
  return false;
}

// A join brings exactly one key: the one that signed the request, listed first, whose
// check code both screens show. Any other key its document lists must already be one of
// luid's signers, or accepting would make a key the user never saw a signer.
static bool brings_only_its_signer(vesk_core* core, const uint8_t luid[32], const CborValue& doc,
                                   const uint8_t signer_id[32]) {
  const Bytes* first = first_signer_key(doc);
  uint8_t id[32];
  if (!first) return false;
  vesk_signer_id(first->data(), id);
  if (std::memcmp(id, signer_id, 32) != 0) return false;
  const CborValue::Array* signers = doc.map_get("signers")->as_array();
  for (size_t i = 1; i < signers->size(); i++) {
    const Bytes* key = (*signers)[i].is_map() ? id_of((*signers)[i], "pubkey") : nullptr;
    if (!key || std::memcmp(key->data(), first->data(), 32) == 0) continue;
    vesk_signer_id(key->data(), id);
    if (!vesk_identity_find_signer_by_id(core, luid, id)) return false;
  }
  return true;
}

void contact_request_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len) {
  vesk_core* core = req->server->core;
  auto* ctx = static_cast<vesk_context*>(req->reply_ctx);
  if (!ctx || !vesk_context_is_valid(core, ctx)) return;
  // The side that opened a contact-request connection asks; the side it reached
  // answers. A request coming back would name another identity than the one asked.
  if (ctx->outgoing) {
    vesk_log_line("contactRequest on an outgoing connection refused");
    vesk_rpc_server_error(req, 403, "Contact request on an outgoing connection");
    return;
  }
  std::optional<CborValue> a = decode(args, args_len);
  const CborValue* cert = a ? element(*a, 0) : nullptr;
  if (!cert || !cert->is_map()) {
    vesk_log_line("Cannot get the object '0'");
    vesk_rpc_server_error(req, 501, "Bad contact request args");
    return;
  }
  const CborValue* data = cert->map_get("data");
  if (!data || !data->as_bytes()) {
    vesk_log_line("0.data not bin data");
    vesk_rpc_server_error(req, 502, "contact req args does not have { data: <Buffer> }.");
    return;
  }
  if (data->as_bytes()->size() > VESK_REQUEST_DOC_MAX) {
    vesk_rpc_server_error(req, 502, "Bad cert: data too large");
    return;
  }
  std::optional<CborValue> doc = decode(data->as_bytes()->data(), data->as_bytes()->size());
  if (!doc || !has_first_transport(*doc)) vesk_log_line("Contact request: no transports in data field!");
  const CborValue* meta = cert->map_get("meta");
  if (!meta || !meta->as_bytes()) {
    vesk_log_line("0.meta not bin data");
    vesk_rpc_server_error(req, 502, "contact req args does not have { meta: <Buffer> }.");
    return;
  }
  if (meta->as_bytes()->size() > VESK_REQUEST_META_MAX) {
    vesk_rpc_server_error(req, 502, "Bad cert: meta too large");
    return;
  }
  const CborValue* signatures = cert->map_get("signatures");
  if (!signatures || !signatures->is_array()) {
    vesk_log_line("0.signatures not array");
    vesk_rpc_server_error(req, 503, "contact req args does not have { signatures: [...] }.");
    return;
  }
  const Bytes* ruid = doc ? id_of(*doc, "uid") : nullptr;
  if (!ruid) {
    vesk_rpc_server_error(req, 502, "Bad cert: no uid");
    return;
  }
  const Bytes cert_bytes = vesk::encode_value(*cert);
  uint8_t signer[32];
  if (!vesk_cert_signature_valid(data->as_bytes()->data(), data->as_bytes()->size(), cert_bytes.data(),
                                 cert_bytes.size()) ||
      !first_signer_id(*cert, signer)) {
    vesk_log_line("contactRequest: certificate signature does not verify");
    vesk_rpc_server_error(req, 502, "Bad cert: signature does not verify");
    return;
  }
  // A uid this core already binds to signers (a known identity, or a request held for
  // it) is spoken for only by one of them: otherwise a stranger could take over a
  // contact's name or another requester's place.
  const vesk_request* held = vesk_request_db_find(core, VESK_REQUEST_INCOMING, ctx->luid, ruid->data());
  std::optional<CborValue> held_doc;
  if (held && held->cert) {
    held_doc = decode(held->cert, held->cert_len);
    if (held_doc && held_doc->is_map())
      if (const CborValue* inner = held_doc->map_get("data"); inner && inner->as_bytes())
        held_doc = decode(inner->as_bytes()->data(), inner->as_bytes()->size());
  }
  if ((vesk_identity_exists(core, ruid->data()) && !vesk_identity_find_signer_by_id(core, ruid->data(), signer)) ||
      (held_doc && !lists_signer(*held_doc, signer))) {
    vesk_log_line("contactRequest: the certificate is not signed by a signer known for its identity");
    vesk_rpc_server_error(req, 502, "Bad cert: signer not known for this identity");
    return;
  }
  std::memcpy(ctx->ruid, ruid->data(), 32);
  const Bytes& meta_bytes = *meta->as_bytes();
  const bool join = vesk_request_is_join_meta(meta_bytes.data(), meta_bytes.size());

  const bool update = !join && vesk_request_is_update_meta(meta_bytes.data(), meta_bytes.size());
  if (already_satisfied(core, ctx, join, *doc, ctx->ruid, signer)) {
    // A contact's certificate, signed by a signer this core holds for it, speaks for the
    // contact: the signers it lists that this core lacks (a device that joined the
    // contact's identity) and its hosts are taken, so that the new device is let in.
    int added = 0;
    if (!join && !vesk_contact_take_cert(core, cert_bytes.data(), cert_bytes.size(), &added) && added)
      vesk_log_line("contactRequest: took %d new signer(s) of contact '%s'", added, vesk_identity_find(core, ctx->ruid)->name);
    uint8_t own[VESK_REQUEST_CERT_BUFFER];
    uint32_t own_len = 0;
    if (vesk_build_signed_cert(core, ctx->luid, nullptr, 0, own, sizeof own, &own_len) != VESK_STATUS_OK) {
      vesk_rpc_server_error(req, 500, "Cert build failed");
      return;
    }
    vesk_log_line("contactRequest: already satisfied — answering with cert");
    rpc_server_send_ack(req, own, own_len);
    return;
  }
  // An update of an identity this one does not hold as a contact asks for nothing.
  if (update) {
    vesk_rpc_server_error(req, 403, "Not a contact");
    return;
  }
  const vesk_request* stored = vesk_request_db_find(core, VESK_REQUEST_INCOMING, ctx->luid, ctx->ruid);
  if (stored && stored->status == VESK_REQUEST_DECLINED) {
    vesk_rpc_server_error(req, 460, "Declined");
    return;
  }
  // A join the user accepted already waits only for its device to take the identity:
  // that device, asking again with the same key, gets the result whatever the window.
  bool accepted_join = false;
  if (join) {
    if (!brings_only_its_signer(core, ctx->luid, *doc, signer)) {
      vesk_log_line("join-identity request rejected: it lists keys other than the one that signed it");
      vesk_rpc_server_error(req, 403, "Join request lists keys other than its signer's");
      return;
    }
    accepted_join = stored && stored->accepted && stored->kind == VESK_REQUEST_JOIN &&
                    std::memcmp(stored->rpubkey, first_signer_key(*doc)->data(), 32) == 0;
    std::optional<CborValue> meta_map = decode(meta_bytes.data(), meta_bytes.size());
    if (!accepted_join && !join_allowed(core, req, ctx, meta_map ? &*meta_map : nullptr)) return;
  }
  // A request that was told "pending" and then let go to make room is refused when it
  // comes again: its sender learns that it is no longer waiting.
  if (!stored && vesk_request_db_take_dropped(core, ctx->luid, ctx->ruid)) {
    vesk_log_line("contactRequest: the request had been dropped to make room, refusing it");
    vesk_rpc_server_error(req, 429, "Request dropped: too many requests were waiting");
    return;
  }
  // A relayed caller's address is the relay's: the relay's share is counted apart.
  vesk_request* record = vesk_request_db_add_incoming_from(core, ctx->luid, data->as_bytes()->data(),
                                                           data->as_bytes()->size(), meta_bytes.data(),
                                                           meta_bytes.size(), ctx->remote_ip, ctx->via_relay);
  if (!record) {
    vesk_rpc_server_error(req, 500, "Could not store request");
    return;
  }
  if (!accepted_join) {
    record->accepted = 0;
    record->pushed_to = 0;
  }
  ctx->state = VESK_CONTEXT_CONNECTED;
  static const uint8_t pending[] = {0xA1, 0x66, 's', 't', 'a', 't', 'u', 's', 0x67, 'p', 'e', 'n', 'd', 'i', 'n', 'g'};
  rpc_server_send_ack(req, pending, sizeof pending);
  vesk_signals_emit_admin(core, "contactRequest");
  if (accepted_join) vesk_request_db_push_result(core, record, true);
}
