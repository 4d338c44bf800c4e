// The app-management operations: an app's own rights and pins, and the admin app's
// view and edits of the apps database. The records and their file belong to the apps
// database (vesk_apps.h); the service table of connected apps to the registry. An edit
// that changes what an app may see tells that app ("identity"), the admin apps ("app")
// and, for contact settings, the peers subscribed to this host's services.
#include "core/api/app_ops.h"

#include <cstring>

#include "core/api/op_args.h"
#include "core/api/vesk_signals.h"
#include "core/apps/app_registry.h"
#include "core/apps/vesk_apps.h"
#include "core/cbor/vesk_cbor.h"
#include "core/connection/connection_manager.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/core_to_core.h"
#include "core/rpc/vesk_rpc.h"

using namespace vesk_ops;

// Upper bounds of one encoded entry of a list answer, keys and container marks included.
#define PERMISSIONS_BUFFER (64 + VESK_APP_MAX_IDENTITIES * 34)
// Worst case of one pin in CBOR: three ids at 39 bytes each (5 for the key, 2 for the length head,
// 32 of data) make 117, policy takes 14, priority at most 11 and the map marks 2, so 144 of the
// 160 bytes. A new key in peer_pins_op_handler has to fit the rest or raise this.
#define PIN_BYTES 160
#define APP_LIST_HEAD 128
// A plain number that doesn't follow VESK_APP_MAX_IDENTITIES, though app_list_op_handler writes up
// to that many identities per app at 34 bytes each. Raising that limit, or the length of an app's
// name or protocol, means checking this value again.
#define APP_LIST_PER_APP 426
// Fixed, whatever VESK_POOL_SIZE is. One entry of app_peers_op_handler needs up to about 129
// bytes, so some 126 connections fit.
#define APP_PEERS_BUFFER 16384
// Each contact costs 34 bytes, a 2-byte CBOR head and the 32-byte id; the 64 cover the two keys,
// the mode name and the container marks.
#define CONTACTS_BUFFER (64 + VESK_APP_MAX_CONTACTS * 34)
#define MODE_TEXT_MAX 15

static bool same_id(const uint8_t a[32], const uint8_t b[32]) { return memcmp(a, b, 32) == 0; }

// ---- the caller's own rights and pins -----------------------------------------------------

void permissions_op_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  vesk_core* core = core_of(req);
  const vesk_service_entry* caller = caller_of(req);
  if (!caller) {
    vesk_rpc_server_error(req, 500, "App context not available");
    return;
  }
  // An app without a record gets no error: p stays null, and the answer is admin false with an
  // empty identities list.
  const vesk_app_permission* p = vesk_app_permission_find(core, caller->vsid);
  uint8_t buf[PERMISSIONS_BUFFER];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bool(&w, "admin", p && p->admin);
  vesk_cbor_put_array(&w, "identities");
  for (int i = 0; p && i < p->identity_count && i < VESK_APP_MAX_IDENTITIES; i++)
    vesk_cbor_add_bytes(&w, p->identities[i], 32);
  size_t n = vesk_cbor_writer_finish(&w);
  // A length of 0 is the writer's only sign of failure. The puts above are unchecked, so this test
  // stands for all of them.
  if (!n) {
    vesk_platform_printf("CBOR error in permissions");
    vesk_platform_printf("\n");
    vesk_rpc_server_error(req, 500, "Internal error");
    return;
  }
  rpc_server_send_ack(req, buf, n);
}

// An identity counts as its own contact, and that is tested before the lookup, so it holds even if
// luid isn't found. Otherwise an unknown luid or one without a contact list gives false.
static bool is_contact_of(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  if (same_id(luid, ruid)) return true;
  const vesk_identity* id = vesk_identity_find(core, luid);
  for (uint16_t i = 0; id && id->contacts && i < id->contact_count; i++)
    if (same_id(id->contacts[i], ruid)) return true;
  return false;
}

// The (luid, ruid, rhid) of peer.pin and peer.unpin with their checks, in the order the
// caller is told about them; false once an error has been answered.
static bool read_pin_triple(vesk_rpc_server_request* req, const uint8_t* args, size_t len, bool need_contact,
                            uint8_t luid[32], uint8_t ruid[32], uint8_t rhid[32]) {
  vesk_core* core = core_of(req);
  const vesk_service_entry* caller = caller_of(req);
  switch (arg_id(args, len, 0, luid)) {
    case ID_NOT_BYTES: vesk_rpc_server_error(req, 400, "Argument 0 must be luid Buffer(32)"); return false;
    case ID_BAD_LENGTH: vesk_rpc_server_error(req, 400, "luid must be 32 bytes"); return false;
    case ID_OK: break;
  }
  // The admin right is read from the connected entry, not from the record, so
  // app_set_admin_op_handler clearing that flag takes effect on the next request. This test also
  // turns away a null caller, which is what lets both pin handlers use caller_of(req)->vsid
  // unchecked afterwards.
  if (!caller || !(caller->admin || vesk_app_db_has_identity(core, caller->vsid, luid))) {
    vesk_rpc_server_error(req, 403, "Identity not granted");
    return false;
  }
  switch (arg_id(args, len, 1, ruid)) {
    case ID_NOT_BYTES: vesk_rpc_server_error(req, 400, "Argument 1 must be ruid Buffer(32)"); return false;
    case ID_BAD_LENGTH: vesk_rpc_server_error(req, 400, "ruid must be 32 bytes"); return false;
    case ID_OK: break;
  }
  // Only pinning asks for a contact. A pin whose ruid has since left the contact list can still be
  // taken away by peer.unpin.
  if (need_contact && !is_contact_of(core, luid, ruid)) {
    vesk_rpc_server_error(req, 400, "ruid must be a contact of luid or same identity");
    return false;
  }
  switch (arg_id(args, len, 2, rhid)) {
    case ID_NOT_BYTES: vesk_rpc_server_error(req, 400, "Argument 2 must be rhid Buffer(32)"); return false;
    case ID_BAD_LENGTH: vesk_rpc_server_error(req, 400, "rhid must be 32 bytes"); return false;
    case ID_OK: break;
  }
  return true;
}

void peer_pin_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  vesk_core* core = core_of(req);
  uint8_t luid[32], ruid[32], rhid[32];
  if (!read_pin_triple(req, args, len, true, luid, ruid, rhid)) return;
  vesk_cbor_value v;
  if (!arg(args, len, 3, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_TEXT) {
    vesk_rpc_server_error(req, 400, "Argument 3 must be policy string");
    return;
  }
  // One byte is held back so that the text always ends in a zero. Comparing n with strlen refuses
  // a text with a zero byte inside: "always" followed by a zero has n = 7 but strlen 6, and is not
  // taken for "always".
  char policy_name[8] = {};
  size_t n = 0;
  bool known = vesk_cbor_get_text(&v, policy_name, sizeof policy_name - 1, &n) == 0 && n == strlen(policy_name);
  // The default is also the result for "always": that name matches neither branch below and leaves
  // the value as set here.
  uint8_t policy = VESK_APP_PIN_ALWAYS;
  if (known && strcmp(policy_name, "eager") == 0)
    policy = VESK_APP_PIN_EAGER;
  else if (!known || strcmp(policy_name, "always") != 0) {
    vesk_rpc_server_error(req, 400, "Policy must be 'always' or 'eager'");
    return;
  }
  // The priority is optional: a missing argument, another type or an integer that doesn't fit 64
  // bits gives 0 and no error. The clamp keeps the cast to uint8_t from wrapping: -5 becomes 0 and
  // 300 becomes 255, where a bare cast would make 44 of it.
  int64_t priority = 0;
  if (arg(args, len, 4, &v) && vesk_cbor_value_type(&v) == VESK_CBOR_TYPE_INTEGER &&
      vesk_cbor_get_int64(&v, &priority) != 0)
    priority = 0;
  if (priority < 0) priority = 0;
  if (priority > 255) priority = 255;

  switch (vesk_pins_add(core, caller_of(req)->vsid, luid, ruid, rhid, policy, static_cast<uint8_t>(priority))) {
    case 0: break;
    case VESK_APP_DB_SAVE_FAILED: vesk_rpc_server_error(req, 500, "Failed to save the apps database"); return;
    default: vesk_rpc_server_error(req, 500, "Failed to add pin"); return;
  }
  // Reached only once vesk_pins_add has returned 0, so the connection manager runs with the new
  // pin already in the list.
  vesk_connection_manager_run(core);
  ack_bool(req, true);
}

void peer_unpin_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  uint8_t luid[32], ruid[32], rhid[32];
  if (!read_pin_triple(req, args, len, false, luid, ruid, rhid)) return;
  // Any code other than 0 and a failed save is answered as 404, so a new error code of
  // vesk_pins_remove would reach the caller as "Pin not found" unless it gets its own case.
  switch (vesk_pins_remove(core_of(req), caller_of(req)->vsid, luid, ruid, rhid)) {
    case 0: ack_bool(req, true); return;
    case VESK_APP_DB_SAVE_FAILED: vesk_rpc_server_error(req, 500, "Failed to save the apps database"); return;
    default: vesk_rpc_server_error(req, 404, "Pin not found"); return;
  }
}

void peer_pins_op_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  const vesk_service_entry* caller = caller_of(req);
  const vesk_app_permission* p = caller ? vesk_app_permission_find(core_of(req), caller->vsid) : nullptr;
  // The list is walked twice, first to size the buffer and then to fill it, so nothing between the
  // two loops may change the pins. Without a caller or a record both loops are skipped and the
  // answer is an empty array.
  size_t count = 0;
  for (const vesk_app_pin* pin = p ? p->pins : nullptr; pin; pin = pin->next) count++;
  // The 16 are for the marks of the outer array and keep the size above zero when there are no
  // pins. Three pins give 16 + 3 * 160 = 496 bytes.
  size_t size = 16 + count * PIN_BYTES;
  auto* buf = static_cast<uint8_t*>(vesk_platform_malloc(size));
  if (!buf) {
    vesk_rpc_server_error(req, 500, "Memory allocation failed");
    return;
  }
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, size);
  vesk_cbor_writer_array(&w);
  for (const vesk_app_pin* pin = p ? p->pins : nullptr; pin; pin = pin->next) {
    vesk_cbor_writer_open_map_element(&w);
    vesk_cbor_put_bytes(&w, "luid", pin->luid, 32);
    vesk_cbor_put_bytes(&w, "ruid", pin->ruid, 32);
    vesk_cbor_put_bytes(&w, "rhid", pin->rhid, 32);
    vesk_cbor_put_text(&w, "policy", pin->policy == VESK_APP_PIN_ALWAYS ? "always" : "eager");
    vesk_cbor_put_int(&w, "priority", pin->priority);
    vesk_cbor_writer_close(&w);
  }
  // The writer works in buf, so the answer has to be sent before buf is freed.
  ack_writer(req, &w);
  vesk_platform_free(buf);
}

// ---- the admin app's view of the apps database ----------------------------------------------

void app_list_op_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  // The size comes from vesk_app_db_count but the loop below walks core->app_permissions, so the
  // two must agree on the number of records. Ten apps give 128 + 10 * 426 = 4388 bytes.
  size_t size = APP_LIST_HEAD + static_cast<size_t>(vesk_app_db_count(core)) * APP_LIST_PER_APP;
  auto* buf = static_cast<uint8_t*>(vesk_platform_malloc(size));
  if (!buf) {
    vesk_rpc_server_error(req, 500, "Memory allocation failed");
    return;
  }
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, size);
  vesk_cbor_writer_array(&w);
  for (const vesk_app_permission* p = core->app_permissions; p; p = p->next) {
    // The records include apps that are not connected; an entry in the service table is what makes
    // one "online". The protocol is known only from that entry, so its key is left out for an
    // offline app or an empty protocol, and readers must treat it as optional.
    const vesk_service_entry* online = vesk_service_find(core, p->vsid);
    vesk_cbor_writer_open_map_element(&w);
    vesk_cbor_put_bytes(&w, "vsid", p->vsid, 32);
    vesk_cbor_put_text(&w, "name", p->name);
    vesk_cbor_put_bool(&w, "admin", p->admin != 0);
    vesk_cbor_put_bool(&w, "denied", p->denied != 0);
    vesk_cbor_put_bool(&w, "online", online != nullptr);
    if (online && online->protocol1[0]) vesk_cbor_put_text(&w, "protocol", online->protocol1);
    vesk_cbor_put_array(&w, "identities");
    for (int i = 0; i < p->identity_count && i < VESK_APP_MAX_IDENTITIES; i++)
      vesk_cbor_add_bytes(&w, p->identities[i], 32);
    // The first close ends the identities array, the second this app's map. With one of them
    // missing, the next app would be written inside this one.
    vesk_cbor_writer_close(&w);
    vesk_cbor_writer_close(&w);
  }
  ack_writer(req, &w);
  vesk_platform_free(buf);
}

static bool read_vsid(vesk_rpc_server_request* req, const uint8_t* args, size_t len, uint8_t vsid[32]) {
  return need_id(req, args, len, 0, vsid, "Argument 0 must be vsid Buffer(32)");
}

// The && stops at the first bad argument, so at most one error is answered and uid is not looked
// at until vsid has passed.
static bool read_vsid_uid(vesk_rpc_server_request* req, const uint8_t* args, size_t len, uint8_t vsid[32],
                          uint8_t uid[32]) {
  return read_vsid(req, args, len, vsid) && need_id(req, args, len, 1, uid, "Argument 1 must be uid Buffer(32)");
}

void app_remove_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  uint8_t vsid[32];
  if (!read_vsid(req, args, len, vsid)) return;
  // Checked before anything is touched, since the steps below would take the caller's own service
  // entry away while its request is still being answered.
  if (same_id(vsid, caller_of(req)->vsid)) {
    vesk_rpc_server_error(req, 400, "Cannot remove yourself");
    return;
  }
  if (!vesk_app_permission_find(core, vsid)) {
    vesk_rpc_server_error(req, 404, "App not found");
    return;
  }
  // The connected entry goes before the record, so the app is not left in the service table with
  // no record behind it.
  if (vesk_service_find(core, vsid)) vesk_service_remove(core, vsid);
  int rc = vesk_app_db_remove(core, vsid);
  // Sent whatever rc is, because the service table may have changed even if removing the record
  // failed.
  vesk_signals_emit_admin(core, "app");
  ack_bool(req, rc == 0);
}

void app_grant_identity_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  uint8_t vsid[32], uid[32];
  if (!read_vsid_uid(req, args, len, vsid, uid)) return;
  int rc = vesk_app_db_grant_identity(core, vsid, uid);
  // A failed save is treated as a change that holds in memory though not in the file: the app and
  // the admins are told, yet the caller gets false. Any other code means nothing was granted, and
  // no one is told.
  if (rc == 0 || rc == VESK_APP_DB_SAVE_FAILED) {
    vesk_signals_emit_to_app(core, vsid, "identity");
    vesk_signals_emit_admin(core, "app");
    app_resend_peers_for_identity(core, vsid, uid);
  }
  ack_bool(req, rc == 0);
}

// Pins under an identity the app may no longer use would keep connections up that it
// can neither use nor unpin: they go with the grant.
static void drop_pins_of_identity(vesk_core* core, const uint8_t vsid[32], const uint8_t uid[32]) {
  vesk_app_permission* p = vesk_app_permission_find(core, vsid);
  for (vesk_app_pin* pin = p ? p->pins : nullptr; pin;) {
    // Read before the removal, after which pin may no longer be used.
    vesk_app_pin* next = pin->next;
    if (same_id(pin->luid, uid)) {
      uint8_t ruid[32], rhid[32];
      // Copied out because these ids lie inside the very pin that vesk_pins_remove takes off the
      // list; references into it could go stale during the call.
      memcpy(ruid, pin->ruid, 32);
      memcpy(rhid, pin->rhid, 32);
      vesk_pins_remove(core, vsid, uid, ruid, rhid);
    }
    pin = next;
  }
}

void app_revoke_identity_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  uint8_t vsid[32], uid[32];
  if (!read_vsid_uid(req, args, len, vsid, uid)) return;
  int rc = vesk_app_db_revoke_identity(core, vsid, uid);
  if (rc == 0 || rc == VESK_APP_DB_SAVE_FAILED) {
    // Comes before the signals, so an app that asks for its pins on hearing "identity" no longer
    // finds those of the revoked identity.
    drop_pins_of_identity(core, vsid, uid);
    vesk_signals_emit_to_app(core, vsid, "identity");
    vesk_signals_emit_admin(core, "app");
  }
  ack_bool(req, rc == 0);
}

void app_set_admin_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  uint8_t vsid[32];
  if (!read_vsid(req, args, len, vsid)) return;
  vesk_cbor_value v;
  bool admin = false;
  // A missing argument is an error and not read as false, so a malformed call can't withdraw a
  // right by accident.
  if (!arg(args, len, 1, &v) || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BOOLEAN ||
      vesk_cbor_get_bool(&v, &admin) != 0) {
    vesk_rpc_server_error(req, 400, "Argument 1 must be boolean");
    return;
  }
  const vesk_app_permission* p = vesk_app_permission_find(core, vsid);
  // Guards only a real withdrawal: with two admins it passes and leaves one, with one it is
  // refused. Granting, or withdrawing from an app that isn't admin, skips the count. An admin app
  // may give up its own right as long as another admin remains.
  if (!admin && p && p->admin && vesk_app_db_count_admins(core) < 2) {
    vesk_rpc_server_error(req, 400, "Cannot remove admin from the last admin app");
    return;
  }
  int rc = vesk_app_db_set_admin(core, vsid, admin);
  // A connected app keeps the rights it registered with, except that a withdrawn admin
  // right ends at once rather than at its next login.
  vesk_service_entry* e = vesk_service_find(core, vsid);
  // A failed save counts here too, so the live flag falls even when the file could not be written.
  // The entry may be the caller's own.
  if (!admin && e && (rc == 0 || rc == VESK_APP_DB_SAVE_FAILED)) e->admin = 0;
  ack_bool(req, rc == 0);
}

void app_peers_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  uint8_t vsid[32];
  if (!read_vsid(req, args, len, vsid)) return;
  const vesk_service_entry* app = vesk_service_find(core, vsid);
  auto* buf = static_cast<uint8_t*>(vesk_platform_malloc(APP_PEERS_BUFFER));
  if (!buf) {
    vesk_rpc_server_error(req, 500, "Memory allocation failed");
    return;
  }
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, APP_PEERS_BUFFER);
  vesk_cbor_writer_array(&w);
  // An app that is not connected or has no protocol gets an empty array rather than an error, as
  // does a core without a pool.
  for (int i = 0; app && app->protocol1[0] && core->pool && i < VESK_POOL_SIZE; i++) {
    const vesk_context* ctx = &core->pool[i];
    if (ctx->state == VESK_CONTEXT_IDLE || ctx->protocol_state != VESK_PROTO_RUNNING) continue;
    for (const vesk_remote_service* s = ctx->remote_services; s; s = s->next) {
      // Only the first VESK_REMOTE_PROTOCOL - 1 characters are compared, so two longer names that
      // agree that far count as the same protocol.
      if (strncmp(s->protocol, app->protocol1, VESK_REMOTE_PROTOCOL - 1) != 0) continue;
      vesk_cbor_writer_open_map_element(&w);
      vesk_cbor_put_bytes(&w, "ruid", ctx->ruid, 32);
      vesk_cbor_put_bytes(&w, "rhid", ctx->rhid, 32);
      vesk_cbor_put_int64(&w, "bytesIn", ctx->bytes_in);
      vesk_cbor_put_int64(&w, "bytesOut", ctx->bytes_out);
      vesk_cbor_put_text(&w, "transport", ctx->over_utp ? "utp" : "tcp");
      vesk_cbor_writer_close(&w);
      // One matching service is enough: a connection is listed once however many services match,
      // while a peer with two running connections appears twice.
      break;
    }
  }
  // If the entries outgrow the fixed buffer, the length is 0 and the caller gets an error instead
  // of a shortened list.
  size_t n = vesk_cbor_writer_finish(&w);
  if (n)
    rpc_server_send_ack(req, buf, n);
  else
    vesk_rpc_server_error(req, 303, "Failed writing response.");
  vesk_platform_free(buf);
}

// ---- contact settings -------------------------------------------------------------------

void app_set_contacts_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  uint8_t vsid[32], uid[32];
  if (!read_vsid_uid(req, args, len, vsid, uid)) return;
  vesk_cbor_value settings, v, it;
  if (!arg(args, len, 2, &settings) || vesk_cbor_value_type(&settings) != VESK_CBOR_TYPE_MAP) {
    vesk_rpc_server_error(req, 400, "Argument 2 must be settings object");
    return;
  }
  if (vesk_cbor_map_find(&settings, "mode", &v) != 0 || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_TEXT) {
    vesk_rpc_server_error(req, 400, "settings.mode must be string");
    return;
  }
  // A mode text longer than any mode name is an unknown mode, which counts as "none".
  char mode_name[MODE_TEXT_MAX + 1] = {};
  size_t n = 0;
  // The || matters: n is looked at only after a successful read. A zero byte inside the text
  // clears the name, because the lookup would otherwise see just the part before it and could
  // match a valid mode.
  if (vesk_cbor_get_text(&v, mode_name, sizeof mode_name - 1, &n) != 0 || memchr(mode_name, 0, n)) mode_name[0] = 0;
  int32_t mode = vesk_app_contact_mode_from_name(mode_name);

  uint8_t contacts[VESK_APP_MAX_CONTACTS][32];
  int count = 0;
  // The contacts key is optional; if it is missing or not an array, count stays 0 and the mode is
  // stored with an empty list.
  if (vesk_cbor_map_find(&settings, "contacts", &v) == 0 && vesk_cbor_enter_array(&v, &it) == 0) {
    // Stops on a decoding error as well as at the end, since a damaged array might never reach its
    // end. Entries beyond VESK_APP_MAX_CONTACTS are dropped without an error.
    for (; !vesk_cbor_at_end(&it) && it.error == 0 && count < VESK_APP_MAX_CONTACTS; vesk_cbor_next(&it)) {
      // The length is checked before the copy, and a wrong entry is skipped without using up a
      // slot: items of 32, 20 and 32 bytes give count 2, in slots 0 and 1.
      if (vesk_cbor_value_type(&it) == VESK_CBOR_TYPE_BYTES && vesk_cbor_get_bytes_length(&it, &n) == 0 && n == 32 &&
          vesk_cbor_get_bytes(&it, contacts[count], 32, &n) == 0)
        count++;
    }
  }

  switch (vesk_app_db_set_contacts(core, vsid, uid, mode, contacts, count)) {
    case 0: break;
    case -1: vesk_rpc_server_error(req, 404, "App not found"); return;
    case -2: vesk_rpc_server_error(req, 400, "Identity not granted to app"); return;
    default: vesk_rpc_server_error(req, 500, "Failed to set contact settings"); return;
  }
  vesk_signals_emit_to_app(core, vsid, "identity");
  app_resend_peers_for_identity(core, vsid, uid);
  // Needs the connected entry, so for an app that is offline the new settings are only stored.
  if (const vesk_service_entry* e = vesk_service_find(core, vsid)) peers_notify_service(core, e, true);
  ack_bool(req, true);
}

void app_get_contacts_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len) {
  if (!require_admin(req)) return;
  vesk_core* core = core_of(req);
  uint8_t vsid[32], uid[32];
  if (!read_vsid_uid(req, args, len, vsid, uid)) return;
  const vesk_app_permission* p = vesk_app_permission_find(core, vsid);
  if (!p) {
    vesk_rpc_server_error(req, 404, "App not found");
    return;
  }
  // Read from the record, so the settings of an app that is not connected can be shown
  // as well as changed.
  if (!p->admin && !vesk_app_db_has_identity(core, vsid, uid)) {
    vesk_rpc_server_error(req, 400, "Identity not granted to app");
    return;
  }
  // May be null when nothing was set for this identity; the answer is then the mode for
  // VESK_APP_CONTACTS_NONE with an empty list, not an error.
  const vesk_app_contact_setting* s = vesk_app_db_get_contacts(core, vsid, uid);
  uint8_t buf[CONTACTS_BUFFER];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_text(&w, "mode", vesk_app_contact_mode_name(s ? s->mode : VESK_APP_CONTACTS_NONE));
  vesk_cbor_put_array(&w, "contacts");
  for (int i = 0; s && i < s->contact_count && i < VESK_APP_MAX_CONTACTS; i++)
    vesk_cbor_add_bytes(&w, s->contacts[i], 32);
  vesk_cbor_writer_close(&w);
  ack_writer(req, &w);
}
