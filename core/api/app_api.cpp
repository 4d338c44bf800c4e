// The app/admin API on the "core-from-app" server: its op table in registration order
// (the order "methods" lists and lookups follow), the basic operations, and the
// quarantine decisions of admin apps. The caller of every request is the app's service
// entry; an admin-only op refuses other apps with 403.
#include <cstring>

#include "core/api/app_ops.h"
#include "core/api/contact_ops.h"
#include "core/api/dht_ops.h"
#include "core/api/identity_ops.h"
#include "core/api/network_ops.h"
#include "core/api/peer_ops.h"
#include "core/api/relay_ops.h"
#include "core/api/sign_ops.h"
#include "core/api/vesk_signals.h"
#include "core/apps/app_registry.h"
#include "core/apps/vesk_apps.h"
#include "core/cbor/vesk_cbor.h"
#include "core/config/vesk_config.h"
#include "core/ice/vesk_ice.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/vesk_rpc.h"

// Room for the whole "methods" listing, names, signatures and docs together. Each op or longer doc
// text added to the table uses some of it up, and past the limit the op answers with an error
// instead of a partial list.
#define METHODS_BUFFER 8192
// Room for the "app.pending" answer with up to VESK_APP_AUTH_SLOTS entries. It lies on the stack,
// and a change to the slot count or to the entry's fields has to be weighed against it.
#define PENDING_BUFFER 4608

static vesk_core* core_of(vesk_rpc_server_request* req) { return req->server->core; }

// Looks the caller up anew on each call instead of relying on the stored pointer. The result is
// null when the entry is no longer valid, so users of it must handle that case.
static const vesk_service_entry* caller_of(vesk_rpc_server_request* req) {
  return vesk_service_entry_valid(core_of(req), req->caller);
}

// Answers 403 and gives false unless the caller is an admin app.
static bool require_admin(vesk_rpc_server_request* req) {
  // A caller whose entry is gone is refused like an app without the admin flag. The 403 has been
  // sent when this gives false, so a handler must return at once and not answer a second time.
  const vesk_service_entry* e = caller_of(req);
  if (e && e->admin) return true;
  vesk_rpc_server_error(req, 403, "Admin permission required");
  return false;
}

// Finds one element of the encoded args array without decoding the rest; false means there is no
// such element or the args cannot be read. The value refers to the bytes of args, so it must not
// outlive them.
static bool arg(const uint8_t* args, size_t len, size_t index, vesk_cbor_value* out) {
  vesk_cbor_value reader;
  return vesk_cbor_get_array_index(&reader, args, len, index, out) == 0;
}

static bool arg_id(const uint8_t* args, size_t len, size_t index, uint8_t out[32]) {
  vesk_cbor_value v;
  size_t n = 0;
  if (!arg(args, len, index, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BYTES) return false;
  // The length is checked before anything is copied: a byte string of 31 or 33 bytes is refused,
  // and out is written only for one of exactly 32.
  return vesk_cbor_get_bytes_length(&v, &n) == 0 && n == 32 && vesk_cbor_get_bytes(&v, out, 32, &n) == 0;
}

// Finishes the writer and answers the request with what it holds. A length of 0 means the content
// did not fit or could not be written, and the caller gets a 500 instead of a cut-off value. The
// request is answered either way, so nothing may answer it afterwards.
static void ack_writer(vesk_rpc_server_request* req, vesk_cbor_writer* w) {
  size_t len = vesk_cbor_writer_finish(w);
  if (len)
    rpc_server_send_ack(req, vesk_cbor_writer_buffer(w), len);
  else
    vesk_rpc_server_error(req, 500, "Internal error");
}

static void ack_true(vesk_rpc_server_request* req) {
  // 0xf5 is the one-byte CBOR encoding of true, so no writer is needed.
  static const uint8_t yes = 0xf5;
  rpc_server_send_ack(req, &yes, 1);
}

// ---- basic operations ---------------------------------------------------------------

static void methods_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  // Taken from the heap because of its size; each path after this check runs down to the single
  // free at the end.
  uint8_t* buf = static_cast<uint8_t*>(vesk_platform_malloc(METHODS_BUFFER));
  if (!buf) {
    vesk_rpc_server_error(req, 500, "Internal error");
    return;
  }
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, METHODS_BUFFER);
  // Walks the server's own list and not the table below, so the listing shows what is really
  // registered. Each op becomes a key whose value is a map. An op with neither text, such as
  // host.config, gets an empty map.
  for (const vesk_rpc_handler* h = req->server->handlers; h; h = h->next) {
    vesk_cbor_put_map(&w, h->op);
    if (h->args) vesk_cbor_put_text(&w, "args", h->args);
    if (h->doc) vesk_cbor_put_text(&w, "doc", h->doc);
    vesk_cbor_writer_close(&w);
  }
  size_t len = vesk_cbor_writer_finish(&w);
  if (!len) {
    vesk_platform_printf("methods: CBOR buffer overflow (buf=%zu)", static_cast<size_t>(METHODS_BUFFER));
    vesk_platform_printf("\n");
    vesk_rpc_server_error(req, 500, "methods response too large");
  } else {
    rpc_server_send_ack(req, buf, len);
  }
  // Reached after success and after overflow alike, and only once the answer has been handed over,
  // since the ack reads from this buffer.
  vesk_platform_free(buf);
}

// Open to every app, and the answer is a bare text, not a map.
static void version_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  uint8_t buf[64];
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, sizeof buf);
  vesk_cbor_writer_text(&w, VESK_CORE_USAGE_VERSION);
  ack_writer(req, &w);
}

// The admin view of the host: version and host id. The port and the display name come from
// host.get, which asks for no admin right.
static void host_config_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  uint8_t host_id[32], buf[128];
  vesk_core_get_host_id(core_of(req), host_id);
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_text(&w, "version", VESK_CORE_USAGE_VERSION);
  vesk_cbor_put_bytes(&w, "hid", host_id, 32);
  ack_writer(req, &w);
}

static void host_get_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  vesk_core* core = core_of(req);
  uint8_t host_id[32], buf[160];
  vesk_core_get_host_id(core, host_id);
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bytes(&w, "hid", host_id, 32);
  vesk_cbor_put_int(&w, "port", core->port);
  // The key is left out when no name is set, so a reader must treat "name" as optional.
  if (core->host_name[0]) vesk_cbor_put_text(&w, "name", core->host_name);
  ack_writer(req, &w);
}

// Checks type, encoding and length in that order before touching the core, so a refused name
// leaves the old one in place. Only then is it stored, saved and spread to the local hosts.
static void host_set_name_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  vesk_cbor_value v;
  size_t n = 0;
  if (!arg(args, len, 0, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_TEXT) {
    vesk_rpc_server_error(req, 400, "Argument 1 must be string");
    return;
  }
  // The name goes out to peers and apps, whose decoders refuse text that is not UTF-8.
  if (!vesk_cbor_text_is_utf8(&v)) {
    vesk_rpc_server_error(req, 400, "Name must be UTF-8 text");
    return;
  }
  // Zero-filled so that the bytes behind a short name are defined when the whole field is copied
  // below.
  char name[VESK_HOST_NAME_MAX + 1] = {};
  // A text that does not fit the buffer fails in the getter; one that fits but reaches
  // VESK_HOST_NAME_MAX bytes is refused by the second test. The limit counts bytes, not
  // characters, so a two-byte letter such as é uses up two.
  if (vesk_cbor_get_text(&v, name, sizeof name, &n) != 0 || n >= VESK_HOST_NAME_MAX) {
    vesk_rpc_server_error(req, 400, "Name too long");
    return;
  }
  // Copies the full field, not just n bytes, so that nothing of a longer former name stays behind
  // the new one.
  memcpy(core->host_name, name, sizeof core->host_name);
  // Both steps take the core as their input, so they have to follow the copy above; run earlier,
  // they would work with the former name.
  vesk_config_save(core);
  vesk_identity_refresh_local_hosts(core);
  uint8_t buf[32];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bool(&w, "success", true);
  ack_writer(req, &w);
}

// Switches the claim flag of the running core. Unlike host.setName, this handler does not save the
// configuration.
static void host_skip_acl_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_cbor_value v;
  bool on = false;
  if (!arg(args, len, 0, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BOOLEAN || vesk_cbor_get_bool(&v, &on) != 0) {
    vesk_rpc_server_error(req, 306, "Argument must be bool");
    return;
  }
  // The flag is stored as exactly 0 or 1.
  core_of(req)->claim = on ? 1 : 0;
  const char* msg = on ? "Warning: the core is set to insecure state!" : "Note: the core is set to secure state.";
  vesk_platform_printf("%s", msg);
  vesk_platform_printf("\n");
  // The longer of the two messages has 43 characters; with its key and headers the answer takes
  // roughly 50 bytes, well inside this buffer.
  uint8_t buf[96];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_text(&w, "msg", msg);
  ack_writer(req, &w);
}

// ---- identities, signing and verification ----------------------------------------------

// The args array as a value; args the codec refuses count as none, so the operation
// answers with its missing-argument error.
static vesk::CborValue args_value(const uint8_t* args, size_t len) {
  auto v = vesk::decode_cbor(std::span<const uint8_t>(args, len));
  // An args value that decodes but is not an array, a map for instance, also becomes the empty
  // array. The operations can therefore index their arguments without checking the outer type.
  return v && v->is_array() ? *v : vesk::CborValue::array();
}

// Turns the result of an operation into exactly one answer: an error when code is not 0, otherwise
// the encoded data. An open result means the answer comes later from elsewhere, so nothing is sent
// here and the request stays pending.
static void answer(vesk_rpc_server_request* req, const vesk_api_reply& r) {
  // Read before answering, so that the signal step at the end does not need the request any more.
  vesk_core* core = core_of(req);
  if (r.open) return;
  if (r.code != 0)
    vesk_rpc_server_error(req, r.code, r.msg.c_str());
  else
    rpc_server_send_ack(req, r.data.data(), r.data.size());
  // Emitted after the answer, so the caller's own reply goes out before the signal. It does not
  // depend on the code: an operation that reports an error and also sets signal_after still gets
  // its signal.
  if (r.signal_after) vesk_signals_emit(core, r.signal_after);
}

// Describes the caller to the operations that decide for themselves what an app may see. A caller
// without a valid entry has a null vsid and no admin right. The vsid points into the registry
// entry, so the result is meant for use within the current request and not for keeping.
static vesk_api_caller api_caller(vesk_rpc_server_request* req) {
  const vesk_service_entry* e = caller_of(req);
  vesk_api_caller c;
  c.vsid = e ? e->vsid : nullptr;
  c.admin = e && e->admin;
  return c;
}

// Defines a complete handler for an operation that takes the core and the decoded args. The admin
// check comes first, so args from other apps are not even decoded. An operation that needs the
// caller, the request or no args at all has its own handler instead.
#define ADMIN_OP(name, body)                                                                     \
  static void name(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {              \
    if (!require_admin(req)) return;                                                             \
    answer(req, body(core_of(req), args_value(args, len)));                                      \
  }

// Every operation in this block changes or reveals identity and contact data, and none has a check
// of its own here: the macro's admin test is the gate.
ADMIN_OP(identity_signer_create_handler, vesk_op_identity_signer_create)
ADMIN_OP(identity_signer_add_handler, vesk_op_identity_signer_add)
ADMIN_OP(identity_export_handler, vesk_op_identity_export)
ADMIN_OP(identity_signer_remove_handler, vesk_op_identity_signer_remove)
ADMIN_OP(identity_verify_raw_handler, vesk_op_identity_verify_raw)
ADMIN_OP(identity_create_handler, vesk_op_identity_create)
ADMIN_OP(identity_update_handler, vesk_op_identity_update)
ADMIN_OP(identity_remove_handler, vesk_op_identity_remove)
ADMIN_OP(contact_list_handler, vesk_op_contact_list)
ADMIN_OP(contact_import_handler, vesk_op_contact_import)
ADMIN_OP(contact_request_send_handler, vesk_op_contact_request_send)
ADMIN_OP(contact_request_accept_handler, vesk_op_contact_request_accept)
ADMIN_OP(contact_request_decline_handler, vesk_op_contact_request_decline)
ADMIN_OP(contact_add_handler, vesk_op_contact_add)
ADMIN_OP(join_enable_handler, vesk_op_join_enable)
ADMIN_OP(join_disable_handler, vesk_op_join_disable)
ADMIN_OP(nearby_contact_request_handler, vesk_op_nearby_contact_request)

static void contact_request_list_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  // Written out by hand because the operation takes no args and so does not match the macro's
  // call.
  if (!require_admin(req)) return;
  answer(req, vesk_op_contact_request_list(core_of(req)));
}
ADMIN_OP(relay_list_handler, vesk_op_relay_list)
ADMIN_OP(relay_add_handler, vesk_op_relay_add)
ADMIN_OP(relay_remove_handler, vesk_op_relay_remove)

static void identity_sign_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  vesk_core* core = core_of(req);
  const vesk_api_caller caller = api_caller(req);
  // The permission test is handed to the operation because the identity is named in the args,
  // which are decoded there. Admin apps may use any identity; another app needs a grant for that
  // uid. The vsid is tested first, so the lookup never gets a null one. The lambda refers to
  // locals and must not be kept beyond the call.
  auto may_use = [&](const uint8_t uid[32]) {
    return caller.admin || (caller.vsid && vesk_app_may_use_identity(core, caller.vsid, uid));
  };
  answer(req, vesk_op_identity_sign(core, args_value(args, len), may_use));
}

// A bridged verification whose request ends unanswered (its app left or cancelled)
// leaves the pending list, so a late response finds nothing.
static void verify_request_ended(vesk_rpc_server_request* req) { vesk_verify_bridge_forget(req); }

// Has two outcomes. Either the operation decides at once and answer sends the result, or it leaves
// the request open and the verify bridge puts the question to the admin apps. The request itself
// is passed along as the waiter, to be answered later from identity.verify.response.
static void identity_verify_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  vesk_api_reply r = vesk_op_identity_verify(core_of(req), args_value(args, len), req);
  if (r.open) {
    // From here on the end of the request removes it from the bridge. Without this hook the bridge
    // would keep a pointer to a request that no longer exists.
    req->end = verify_request_ended;
    return;
  }
  answer(req, r);
}

// Open to every app: the pubkey is embedded in the data, so the check needs no identity held by
// this core and no caller.
static void identity_verify_genesis_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  answer(req, vesk_op_identity_verify_genesis(core_of(req), args_value(args, len)));
}

// Serves two requests in one call: the admin app's own, answered at the end, and the app request
// that has waited since identity.verify. The second exists only when the operation succeeds and
// gives back a waiter; with an error or a null waiter only the admin app is answered.
static void identity_verify_response_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_verify_answer waiting;
  vesk_api_reply r = vesk_op_identity_verify_response(core_of(req), args_value(args, len), &waiting);
  if (r.code == 0 && waiting.waiter) {
    // The waiter is the request that identity_verify_handler passed in, which makes this cast the
    // right one. A change to what is passed there must be matched here.
    auto* asked = static_cast<vesk_rpc_server_request*>(waiting.waiter);
    // Cleared before the ack: the request now ends with an answer, so the hook that would take it
    // off the pending list must not run.
    asked->end = nullptr;
    const vesk::Bytes result = vesk::encode_value(waiting.result);
    rpc_server_send_ack(asked, result.data(), result.size());
  }
  answer(req, r);
}

// Not limited to admin apps; the caller's vsid and admin flag go to the operation, which gets them
// in place of a 403 here.
static void identity_list_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  answer(req, vesk_op_identity_list(core_of(req), api_caller(req)));
}

// Takes the caller along for the same reason as identity.list.
static void identity_get_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  answer(req, vesk_op_identity_get(core_of(req), args_value(args, len), api_caller(req)));
}

// Sends the verify bridge's question to the admin apps that listen for signals.
static int broadcast_verify_request(vesk_core* core, const vesk::CborValue& signal) {
  // The encoded bytes live until the emit returns, and its result is passed back to the bridge
  // unchanged. This function is registered with the bridge in vesk_core_app_api_init.
  const vesk::Bytes data = vesk::encode_value(signal);
  return vesk_signals_emit_admin_payload(core, data.data(), data.size());
}

// ---- the ICE entries ---------------------------------------------------------------------

static void ice_list_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  // Static to keep 16 KiB off the stack. All calls share it, so two of them must not run at the
  // same time.
  static uint8_t buf[16384];
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, sizeof buf);
  vesk_ice_list(core_of(req), &w);
  size_t len = vesk_cbor_writer_finish(&w);
  // A length of 0 means the list could not be written in full; the caller then gets an error and
  // no partial list.
  if (len)
    rpc_server_send_ack(req, buf, len);
  else
    vesk_rpc_server_error(req, 303, "Failed writing response.");
}

// ---- quarantine decisions -------------------------------------------------------------

static void app_pending_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  // The list has one place per quarantine slot and the same number is passed as the limit, so n
  // stays within the array.
  app_auth_pending list[VESK_APP_AUTH_SLOTS];
  int n = app_auth_list_pending(core_of(req), list, VESK_APP_AUTH_SLOTS);
  uint8_t buf[PENDING_BUFFER];
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, sizeof buf);
  // With nothing pending the loop is skipped and the answer is an empty array, not an error.
  vesk_cbor_writer_array(&w);
  for (int i = 0; i < n; i++) {
    vesk_cbor_writer_open_map_element(&w);
    vesk_cbor_put_bytes(&w, "appId", list[i].app_id, 32);
    vesk_cbor_put_text(&w, "name", list[i].name);
    vesk_cbor_put_array(&w, "protocols");
    // Used without a value after it, put_key writes just a text, which inside an array makes a
    // plain element. Two protocols "a" and "b" thus give ["a", "b"].
    for (int p = 0; p < list[i].protocol_count; p++) vesk_cbor_put_key(&w, list[i].protocols[p]);
    // Ends the protocols array, so that "admin" lands in the app's map; the close after it ends
    // the map. The two must stay in this order around the "admin" field.
    vesk_cbor_writer_close(&w);
    vesk_cbor_put_bool(&w, "admin", list[i].admin_requested != 0);
    vesk_cbor_writer_close(&w);
  }
  ack_writer(req, &w);
}

// Common path of app.approve and app.deny, which differ only in the function called. The result
// code is mapped to one answer per case, and only 0 tells the admin apps about a change.
static void decide_pending(vesk_rpc_server_request* req, const uint8_t* args, size_t len, bool approve) {
  if (!require_admin(req)) return;
  uint8_t app_id[32];
  // The args are read only after the admin check, and an id of the wrong type or length is refused
  // before the quarantine is touched.
  if (!arg_id(args, len, 0, app_id)) {
    vesk_rpc_server_error(req, 400, "Argument 0 must be an app id Buffer(32)");
    return;
  }
  vesk_core* core = core_of(req);
  int rc = approve ? app_auth_approve_pending(core, app_id) : app_auth_deny_pending(core, app_id);
  switch (rc) {
    case 0:
      // Lets the other admin apps refresh their view, since the app has just left the pending
      // list.
      vesk_signals_emit_admin(core, "app");
      ack_true(req);
      return;
    case VESK_APP_AUTH_REGISTRY_FULL: vesk_rpc_server_error(req, 409, "App registry full"); return;
    case VESK_APP_AUTH_NOT_SAVED: vesk_rpc_server_error(req, 500, "Failed to save the apps database"); return;
    // Any other code is reported as an unknown id. That is also what a second decision on the same
    // app gets when the first has already taken it off the list.
    default: vesk_rpc_server_error(req, 404, "No pending app with that id"); return;
  }
}

// Needs no check of its own; decide_pending tests the admin right before it does anything.
static void app_approve_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  decide_pending(req, args, len, true);
}

static void app_deny_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  decide_pending(req, args, len, false);
}

// ---- the op table -----------------------------------------------------------------------

// In registration order; the operations of the other API areas take their places here
// as they are built.
static vesk_rpc_handler g_app_api[] = {
    {"methods", nullptr, "(void): string", methods_handler, nullptr},
    {"signals", nullptr, "(filter?: string): Signal", signals_op_handler, nullptr},
    {"version", "Returns core version.", "(void): string", version_handler, nullptr},
    {"permissions", "Get this app's granted permissions.", "(void): Permissions", permissions_op_handler, nullptr},
    {"peer.send", "Send payload to peer.", "(peer: Peer, payload: Buffer): bool", peer_send_op_handler, nullptr},
    {"peer.pin", "Pin a peer \u2014 keep connected.",
     "(luid: Uid, ruid: Uid, rhid: Hid, policy: string, priority?: int): bool", peer_pin_op_handler, nullptr},
    {"peer.unpin", "Remove a peer pin.", "(luid: Uid, ruid: Uid, rhid: Hid): bool", peer_unpin_op_handler, nullptr},
    {"peer.pins", "List this app's peer pins.", "(void): Pin[]", peer_pins_op_handler, nullptr},
    {"identity.signer.create", "Create new signer for existing identity",
     "(identityUid: Uid, name?: string): { signerId, pubkey }", identity_signer_create_handler, nullptr},
    {"identity.signer.add", "Add remote signer (no privkey) to identity. Idempotent.",
     "(identityUid: Uid, pubkey: Buffer(32), name?: string): { added: bool }", identity_signer_add_handler, nullptr},
    {"identity.export", nullptr, "(uid: Uid): Document", identity_export_handler, nullptr},
    {"identity.signer.remove", "Remove signer from identity (signer is destroyed)",
     "(identityUid: Uid, signerId: Uid): bool", identity_signer_remove_handler, nullptr},
    {"identity.sign", nullptr, "(uid: Uid, document: Document, claim: Buffer): Document", identity_sign_handler,
     nullptr},
    {"identity.verify", nullptr, "(document: Document): Document", identity_verify_handler, nullptr},
    {"identity.verifyGenesis", "Verify identity genesis using embedded pubkey.",
     "(data: Buffer, sign: Buffer, claim: Buffer): bool", identity_verify_genesis_handler, nullptr},
    {"identity.verifyRaw", "Verify signature with explicit pubkey. Admin only.",
     "(pubkey: Buffer(32), hash: Buffer(32), sign: Buffer(64), claim: Buffer): bool", identity_verify_raw_handler,
     nullptr},
    {"identity.verify.response", "Respond to verify bridge request. Admin only.", "(id: int, result: bool): bool",
     identity_verify_response_handler, nullptr},
    {"identity.create", "Create new identity. Returns genesis CBOR for ds.inject.",
     "(name: string): { uid, data, signed }", identity_create_handler, nullptr},
    {"identity.list", "List all identities (own + contacts).", "(void): Identity[]", identity_list_handler, nullptr},
    {"identity.get", "Get identity with signers and contacts.", "(uid: Uid): Identity", identity_get_handler, nullptr},
    {"identity.update", "Update identity metadata or host list.", "(uid: Uid, { name?, hosts? }): { success: bool }",
     identity_update_handler, nullptr},
    {"identity.remove", "Remove identity and close all its connections.", "(uid: Uid): bool",
     identity_remove_handler, nullptr},
    {"identity.contact.list", "List contacts of an identity.", "(uid: Uid): Contact[]", contact_list_handler, nullptr},
    {"identity.contact.import",
     "Import a contact identity, or take a held contact's new signers from its certificate signed by a held signer.",
     "(document: Document | Cert): Contact", contact_import_handler, nullptr},
    {"identity.contact.request.send", nullptr, "(luid: Uid, contact: Contact): bool", contact_request_send_handler,
     nullptr},
    {"identity.contact.request.list", nullptr, "(void): ContactRequest[]", contact_request_list_handler, nullptr},
    {"identity.contact.request.accept", nullptr, "(luid: Uid, ruid: Uid): bool", contact_request_accept_handler,
     nullptr},
    {"identity.contact.request.decline", nullptr, "(luid: Uid, ruid: Uid): bool", contact_request_decline_handler,
     nullptr},
    {"identity.contact.add", "Directly add a contact (bypasses contact request flow).",
     "(luid: Uid, ruid: Uid): bool", contact_add_handler, nullptr},
    {"identity.join.enable",
     "Open a join window: for ttl seconds (default 600) accept join-identity requests carrying the returned code. "
     "Single use; closes on expiry or 5 wrong codes.",
     "(uid: Uid, opts?: { ttl?: int }): { code: string, expires: int, ttl: int }", join_enable_handler, nullptr},
    {"identity.join.disable", "Close the join window — reject join-identity requests.", "(uid: Uid): void",
     join_disable_handler, nullptr},
    {"connection.list", nullptr, "(void): Connection[]", connection_list_handler, nullptr},
    {"connection.pool", nullptr, "(void): PoolEntry[]", connection_pool_handler, nullptr},
    {"connection.apps", nullptr, "(host: Host): App[]", connection_apps_handler, nullptr},
    {"connection.disconnect", nullptr, "(id: number): bool", connection_disconnect_handler, nullptr},
    {"connection.connect", "Targeted connect attempt to a host. Counterpart of connection.disconnect.",
     "(luid: Buffer, ruid: Buffer, rhid?: Buffer): { attempts: number }", connection_connect_handler, nullptr},
    {"connection.disconnectAll", nullptr, "(): bool", connection_disconnect_all_handler, nullptr},
    {"connection.check", nullptr, "(id: number): bool", connection_check_handler, nullptr},
    {"ice.list", "List ICE connection pool slots — state, role, swap progress, peer UIDs. Admin only.",
     "(void): IceConn[]", ice_list_handler, nullptr},
    {"utp.list", "List uTP socket pool slots — state, transport linkage, byte counters, age. Admin only.",
     "(void): UtpSocket[]", utp_list_handler, nullptr},
    {"relay.list", nullptr, "(void): Relay[]", relay_list_handler, nullptr},
    {"relay.add", nullptr, "(relay: string): bool", relay_add_handler, nullptr},
    {"relay.remove", nullptr, "(relay: string): bool", relay_remove_handler, nullptr},
    {"nearby.list", nullptr, "(void): Identity[]", nearby_list_handler, nullptr},
    {"nearby.clear", nullptr, "(void): bool", nearby_clear_handler, nullptr},
    {"nearby.announce", nullptr, "(void): bool", nearby_announce_handler, nullptr},
    {"nearby.contactRequest", nullptr, "(luid: Uid, ruid: Uid, rhid: Hid, meta?: Buffer): bool",
     nearby_contact_request_handler, nullptr},
    {"dht.bootstrap", nullptr, "(host: string, port: int): { success: bool }", dht_bootstrap_handler, nullptr},
    {"dht.status", nullptr, "(void): { state: string, goodNodes: int, ... }", dht_status_handler, nullptr},
    {"dht.announce", nullptr, "(void): { success: bool, announced: int }", dht_announce_handler, nullptr},
    {"dht.search", nullptr, "(signerId: Buffer): { success: bool }", dht_search_handler, nullptr},
    {"dht.mutable.list", nullptr, "(void): { count: int, items: [...] }", dht_mutable_list_handler, nullptr},
    {"host.config", nullptr, nullptr, host_config_handler, nullptr},
    {"host.get", "Get host ID and name.", "(void): { hid, port, name? }", host_get_handler, nullptr},
    {"host.setName", "Set this host's display name.", "(name: string): { success: bool }", host_set_name_handler,
     nullptr},
    {"host.skipConnectionAcl", nullptr, "(bool): string", host_skip_acl_handler, nullptr},
    {"app.list", nullptr, "(void): App[]", app_list_op_handler, nullptr},
    {"app.remove", "Remove app and its permissions (also forgets a denial).", "(vsid: Buffer): bool",
     app_remove_op_handler, nullptr},
    {"app.pending", "Apps waiting in quarantine for approval.", "(void): { appId, name, protocols, admin }[]",
     app_pending_handler, nullptr},
    {"app.approve", "Approve a pending app as it asked (protocols, admin).", "(appId: Buffer(32)): bool",
     app_approve_handler, nullptr},
    {"app.deny", "Deny a pending app; remembered until app.remove.", "(appId: Buffer(32)): bool", app_deny_handler,
     nullptr},
    {"app.grantIdentity", nullptr, "(vsid: Buffer, uid: Buffer): bool", app_grant_identity_op_handler, nullptr},
    {"app.revokeIdentity", nullptr, "(vsid: Buffer, uid: Buffer): bool", app_revoke_identity_op_handler, nullptr},
    {"app.setAdmin", nullptr, "(vsid: Buffer, admin: bool): bool", app_set_admin_op_handler, nullptr},
    {"app.peers", nullptr, "(vsid: Buffer): Peer[]", app_peers_op_handler, nullptr},
    {"app.setContacts", nullptr, "(vsid: Buffer, uid: Buffer, settings: { mode: string, contacts?: Buffer[] }): bool",
     app_set_contacts_op_handler, nullptr},
    {"app.getContacts", nullptr, "(vsid: Buffer, uid: Buffer): { mode: string, contacts: Buffer[] }",
     app_get_contacts_op_handler, nullptr},
    {"admin.request", "Request something from admin app.", "(type: string, reason?: string): { id: int }",
     admin_request_op_handler, nullptr},
    {"admin.response", "Respond to an admin request (admin only).", "(id: int, success: bool, message?: string): bool",
     admin_response_op_handler, nullptr},
    {"admin.requests", "List pending admin requests (admin only).", "(): [{ id, appId, requestType, appName, access? }]",
     admin_requests_op_handler, nullptr},
};

// Puts the op table on the server and connects the verify bridge to the signals. The server has to
// exist by then, otherwise the call does nothing.
void vesk_core_app_api_init(vesk_core* core) {
  vesk_rpc_server* server = core->rpc_core_from_app;
  // A second call returns here, which matters because the table entries carry their own next
  // pointer and can be linked into one list only once. It also means that any handler added to
  // this server earlier keeps the whole table out, so this call has to come first.
  if (!server || server->handlers) return;
  // The server gets the address of each entry, not a temporary: the loop variable is a reference,
  // and the table is static and so outlives the server's use of it.
  for (vesk_rpc_handler& h : g_app_api) vesk_rpc_server_add_handler(server, &h);
  // Without this hook a verification left open by identity.verify would have no way to reach the
  // admin apps that can answer it.
  vesk_verify_bridge_set_broadcast(broadcast_verify_request);
}
