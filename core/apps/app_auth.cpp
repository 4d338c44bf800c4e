// App authentication: the core's side of the signed app handshake for each app slot,
// and the decision it ends in (approved, pending until an admin app decides, or
// denied). The apps database remembers the decisions; the service table
// (app_registry.cpp) holds the apps that are registered.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/api/vesk_signals.h"
#include "core/apps/app_registry.h"
#include "core/apps/vesk_apps.h"
#include "core/cbor/vesk_cbor.h"
#include "core/crypto/vesk_crypto.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/transports/app_server.h"

// Each side signs under its own label, so the app's signature cannot pass as the core's or the
// other way round. transcript() reserves 32 bytes for the label; these take 16 and 17.
#define APP_AUTH_LABEL "vesk-app-auth-v1"
#define CORE_AUTH_LABEL "vesk-core-auth-v1"

// Handshake state by app server slot number. Static storage starts zeroed, and
// app_auth_reset_slot() brings a slot back to the same condition.
static app_auth_slot g_auth[VESK_APP_AUTH_SLOTS];

// Lines over 511 characters are cut. The finished text goes out through "%s", so a percent sign in
// an app's name is not read as a format.
__attribute__((format(printf, 1, 2))) static void log_line(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

// The range check for slot numbers. The static functions below index g_auth directly and rely on
// app_auth_handle() having passed through here first.
app_auth_slot* app_auth_get_slot(int index) {
  return index >= 0 && index < VESK_APP_AUTH_SLOTS ? &g_auth[index] : nullptr;
}

// SHA-256 over the label, both nonces, both public keys and the app name.
static void transcript(vesk_core* core, const app_auth_slot* s, const char* label, uint8_t digest[32]) {
  uint8_t host_id[32];
  vesk_core_get_host_id(core, host_id);
  // Room for a label of up to 32 bytes, four fields of 32 and the name. With the 16-byte app label
  // and the name "demo", 16 + 128 + 4 = 148 bytes are hashed. The app has to build the same bytes
  // in the same order, or its signature does not verify; the name comes last, so its length needs
  // no field.
  uint8_t buf[32 + 4 * 32 + VESK_APP_NAME_SIZE];
  size_t n = 0;
  size_t label_len = strlen(label);
  memcpy(buf + n, label, label_len);
  n += label_len;
  memcpy(buf + n, s->core_nonce, 32);
  n += 32;
  memcpy(buf + n, s->app_nonce, 32);
  n += 32;
  memcpy(buf + n, host_id, 32);
  n += 32;
  memcpy(buf + n, s->app_public_key, 32);
  n += 32;
  size_t name_len = strnlen(s->app_name, VESK_APP_NAME_SIZE - 1);
  memcpy(buf + n, s->app_name, name_len);
  n += name_len;
  vesk_sha256(buf, n, digest);
}

// A length of 0 means there is no finished message, and nothing is sent.
static void send_map(vesk_core* core, int slot, const uint8_t* bytes, size_t len) {
  if (len) app_server_send_to_slot(core, slot, bytes, static_cast<uint32_t>(len));
}

// Needs s->app_id, which handle_auth() fills in after the signature check. With sign, the core
// signs the same transcript under its own label, so the app can check who answered. Handshake
// answers are signed; the later result of an admin's decision is not, as it follows a signed
// "pending".
void app_auth_send_status(vesk_core* core, int slot, const char* status, const char* cause, bool sign) {
  app_auth_slot* s = app_auth_get_slot(slot);
  if (!s) return;
  uint8_t buf[512];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_map(&w, "auth");
  vesk_cbor_put_text(&w, "status", status);
  vesk_cbor_put_bytes(&w, "appId", s->app_id, 32);
  if (sign) {
    uint8_t digest[32], sig[64];
    transcript(core, s, CORE_AUTH_LABEL, digest);
    vesk_host_sign(core, digest, 32, sig);
    vesk_cbor_put_bytes(&w, "sig", sig, 64);
  }
  if (cause) vesk_cbor_put_text(&w, "reason", cause);
  send_map(core, slot, buf, vesk_cbor_writer_finish(&w));
}

// Addressed by vsid rather than by slot, so it is sent only after app_auth_register() has bound
// the slot to that vsid.
static void send_ready(vesk_core* core, const uint8_t vsid[32]) {
  uint8_t buf[64];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_text(&w, "type", "signal");
  vesk_cbor_put_text(&w, "signal", "ready");
  size_t len = vesk_cbor_writer_finish(&w);
  if (len) send_core_to_app(core, vsid, buf, len);
}

// Answers but leaves the connection open. In the denied state app_auth_handle() ignores whatever
// the app sends next.
static void deny(vesk_core* core, int slot, const char* cause) {
  g_auth[slot].state = APP_AUTH_DENIED;
  app_auth_send_status(core, slot, "denied", cause, true);
}

// The slot must be valid and its "approved" status already sent, so that the app sees "approved"
// before "ready". The name is patched in a copy, which leaves the database record as it was.
void app_auth_register(vesk_core* core, int slot, const vesk_app_permission* entry) {
  app_server_bind_slot(core, slot, entry->vsid);
  // A record read from a damaged file may have lost its name; the entry is named after
  // the hello then, since an entry without a name counts as free.
  vesk_app_permission named = *entry;
  if (!named.name[0]) memcpy(named.name, g_auth[slot].app_name, sizeof named.name);
  if (!vesk_service_register(core, &named)) log_line("app auth: could not register %s", named.name);
  g_auth[slot].state = APP_AUTH_REGISTERED;
  send_ready(core, entry->vsid);
}

// Tells whether a stored approval covers what the app asks for now. The order of protocols does
// not matter, but their number does: stored "a", "b" matches a request for "b", "a" and not one
// for "a" alone. An app that once got admin may come back without asking for it; asking for admin
// without having it is no match.
bool vesk_app_permission_matches(const vesk_app_permission* entry, const app_auth_slot* s) {
  if (entry->protocol_count != s->protocol_count) return false;
  for (int i = 0; i < s->protocol_count; i++) {
    bool found = false;
    for (int j = 0; j < entry->protocol_count && !found; j++)
      found = strncmp(s->protocols[i], entry->protocols[j], VESK_APP_PROTOCOL_SIZE - 1) == 0;
    if (!found) return false;
  }
  return s->admin_requested ? entry->admin != 0 : true;
}

// Only an app that will find room in the service table is approved: one that would be
// told "approved" and then never registered would wait for answers that never come.
static bool registry_has_room(vesk_core* core) { return vesk_service_free_count(core) > 0; }

// True means the denial has been sent and the caller has nothing left to do.
static bool refuse_when_full(vesk_core* core, int slot) {
  if (registry_has_room(core)) return false;
  log_line("App registry full; cannot register %s", g_auth[slot].app_name);
  deny(core, slot, VESK_APP_REGISTRY_FULL_CAUSE);
  return true;
}

// Room is checked before storing, so a full table leaves no approval behind in the database.
// Storing comes before the answer, so the app is not told "approved" when the record failed; that
// case returns 1, like a malformed message.
static int approve(vesk_core* core, int slot, const char* cause) {
  app_auth_slot* s = &g_auth[slot];
  if (refuse_when_full(core, slot)) return 0;
  log_line("app auth: %s approved: %s%s", s->app_name, cause, s->admin_requested ? " (admin)" : "");
  vesk_app_permission* entry =
      vesk_app_db_store_app(core, s->app_id, s->app_name, s->protocols, s->protocol_count, s->admin_requested != 0);
  if (!entry) {
    log_line("app auth: %s could not be recorded in the apps database", s->app_name);
    return 1;
  }
  app_auth_send_status(core, slot, "approved", nullptr, true);
  app_auth_register(core, slot, entry);
  return 0;
}

// An app counts as connected when it is in the service table or pending in another slot. Slots
// still in the handshake or denied do not count, so a denied app may try again on a new
// connection.
static bool connected_elsewhere(vesk_core* core, int slot, const uint8_t app_id[32]) {
  if (vesk_service_find(core, app_id)) return true;
  for (int i = 0; i < VESK_APP_AUTH_SLOTS; i++) {
    if (i != slot && g_auth[i].state == APP_AUTH_PENDING && memcmp(g_auth[i].app_id, app_id, 32) == 0) return true;
  }
  return false;
}

// Demands exactly want bytes and checks this before copying, so out needs no more room than that.
static bool read_fixed_bytes(const vesk_cbor_value* map, const char* key, uint8_t* out, size_t want) {
  vesk_cbor_value v;
  size_t len = 0;
  if (vesk_cbor_map_find(map, key, &v) != 0 || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BYTES) return false;
  if (vesk_cbor_get_bytes_length(&v, &len) != 0 || len != want) return false;
  return vesk_cbor_get_bytes(&v, out, want, &len) == 0;
}

static int handle_hello(vesk_core* core, int slot, const vesk_cbor_value* root) {
  app_auth_slot* s = &g_auth[slot];
  vesk_cbor_value hello, name;
  size_t name_len = 0;
  // The key and nonce are written into the slot while they are checked. After a failure the state
  // is still the one expecting a hello, and a new hello overwrites both.
  if (vesk_cbor_map_find(root, "hello", &hello) != 0 || vesk_cbor_value_type(&hello) != VESK_CBOR_TYPE_MAP ||
      !read_fixed_bytes(&hello, "pubkey", s->app_public_key, 32) || !read_fixed_bytes(&hello, "nonce", s->app_nonce, 32) ||
      vesk_cbor_map_find(&hello, "name", &name) != 0 || vesk_cbor_value_type(&name) != VESK_CBOR_TYPE_TEXT) {
    log_line("app auth: slot %d: expected hello { pubkey, nonce, name }", slot);
    return 1;
  }
  // A zero byte inside the name is refused because the name is handled as a C string from here on;
  // the part behind it would drop out of the transcript and the log.
  char text[VESK_APP_NAME_SIZE + 1];
  if (vesk_cbor_get_text(&name, text, sizeof text, &name_len) != 0 || name_len < 1 ||
      name_len > VESK_APP_NAME_SIZE - 1 || memchr(text, 0, name_len)) {
    log_line("app auth: slot %d: app name must be UTF-8 text of 1..%d bytes", slot, VESK_APP_NAME_SIZE - 1);
    return 1;
  }
  // Clearing first pads the name with zeros, which keeps it terminated and lets other functions
  // copy the whole array.
  memset(s->app_name, 0, sizeof s->app_name);
  memcpy(s->app_name, text, name_len);
  // Drawn anew for each hello, so a signature made for an earlier handshake does not verify in
  // this one.
  vesk_platform_fill_random(nullptr, s->core_nonce, 32);

  uint8_t host_id[32];
  vesk_core_get_host_id(core, host_id);
  uint8_t buf[128];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_map(&w, "hello");
  vesk_cbor_put_bytes(&w, "pubkey", host_id, 32);
  vesk_cbor_put_bytes(&w, "nonce", s->core_nonce, 32);
  send_map(core, slot, buf, vesk_cbor_writer_finish(&w));
  s->state = APP_AUTH_EXPECT_AUTH;
  return 0;
}

// "protocols": at most 2 texts of 1..10 bytes; absent or not an array means none.
static bool read_protocols(const vesk_cbor_value* root, app_auth_slot* s) {
  vesk_cbor_value v, it;
  // Reset first, since an earlier failed attempt on this slot may have left entries behind.
  s->protocol_count = 0;
  memset(s->protocols, 0, sizeof s->protocols);
  if (vesk_cbor_map_find(root, "protocols", &v) != 0 || vesk_cbor_enter_array(&v, &it) != 0) return true;
  for (; !vesk_cbor_at_end(&it); vesk_cbor_next(&it)) {
    // The count is tested before anything is stored: a third text ends in false instead of running
    // past the array.
    if (it.error || s->protocol_count >= VESK_APP_MAX_PROTOCOLS || vesk_cbor_value_type(&it) != VESK_CBOR_TYPE_TEXT)
      return false;
    char text[VESK_APP_PROTOCOL_SIZE];
    size_t len = 0;
    if (vesk_cbor_get_text(&it, text, sizeof text, &len) != 0 || len < 1 || len > VESK_APP_PROTOCOL_SIZE - 1 ||
        memchr(text, 0, len))
      return false;
    memcpy(s->protocols[s->protocol_count++], text, len);
  }
  // The loop may also end because of a read error, so reaching the end is not enough for success.
  return it.error == 0;
}

// Returns 1 for a malformed or wrongly signed message and 0 once the app has got an answer, a
// denial included. The order of the checks below decides which answer wins.
static int handle_auth(vesk_core* core, int slot, bool in_process, const vesk_cbor_value* root) {
  app_auth_slot* s = &g_auth[slot];
  vesk_cbor_value auth, permissions, admin;
  uint8_t sig[64];
  if (vesk_cbor_map_find(root, "auth", &auth) != 0 || vesk_cbor_value_type(&auth) != VESK_CBOR_TYPE_MAP ||
      !read_fixed_bytes(&auth, "sig", sig, 64)) {
    log_line("app auth: slot %d: expected auth { sig }", slot);
    return 1;
  }
  uint8_t digest[32];
  transcript(core, s, APP_AUTH_LABEL, digest);
  if (vesk_ed25519_verify(sig, digest, 32, s->app_public_key) != 1) {
    log_line("app auth: slot %d (%s): bad signature", slot, s->app_name);
    return 1;
  }
  // The id comes from the key alone, so an app keeps its approval under a new name, and another
  // app cannot take it over by using the same name. It is derived only after the signature has
  // shown that the app holds the key.
  vesk_sha256(s->app_public_key, 32, s->app_id);
  if (!read_protocols(root, s)) {
    log_line("app auth: %s: at most %d protocols of 1..%d bytes", s->app_name, VESK_APP_MAX_PROTOCOLS,
             VESK_APP_PROTOCOL_SIZE - 1);
    return 1;
  }
  bool wants_admin = false;
  // Anything but a plain true under permissions.admin counts as not asking for admin; it is no
  // error.
  s->admin_requested = vesk_cbor_map_find(root, "permissions", &permissions) == 0 &&
                       vesk_cbor_value_type(&permissions) == VESK_CBOR_TYPE_MAP &&
                       vesk_cbor_map_find(&permissions, "admin", &admin) == 0 &&
                       vesk_cbor_get_bool(&admin, &wants_admin) == 0 && wants_admin;

  if (connected_elsewhere(core, slot, s->app_id)) {
    deny(core, slot, "this app is already connected");
    return 0;
  }
  const char* open_cause = core->approve_all ? "approve-all (-Q)" : in_process ? "in-process host" : nullptr;
  vesk_app_permission* entry = vesk_app_permission_find(core, s->app_id);
  // Stands before the approve-all and in-process cases, so a user's denial holds even with -Q.
  if (entry && entry->denied) {
    deny(core, slot, "denied by the user");
    return 0;
  }
  // Goes through approve() even for a known app, so the record is stored again with what the app
  // asks for now.
  if (open_cause) return approve(core, slot, open_cause);
  // A known app with a covered request goes straight in without a database write. If it asks for
  // something different, it falls through and is treated like a new one.
  if (entry && vesk_app_permission_matches(entry, s)) {
    if (refuse_when_full(core, slot)) return 0;
    app_auth_send_status(core, slot, "approved", nullptr, true);
    app_auth_register(core, slot, entry);
    return 0;
  }
  // Without this rule nobody could approve the first admin app, since approval needs an admin.
  // Once the database holds an admin, the next app asking for admin has to wait.
  if (s->admin_requested && vesk_app_db_count_admins(core) == 0)
    return approve(core, slot, "first admin app claims the core");
  // The state is set before the signal, so an admin app that fetches the pending list on
  // "app.pending" finds this one.
  s->state = APP_AUTH_PENDING;
  log_line("app auth: %s is quarantined until an admin app approves it", s->app_name);
  app_auth_send_status(core, slot, "pending", nullptr, true);
  vesk_signals_emit_admin(core, "app.pending");
  return 0;
}

int app_auth_handle(vesk_core* core, int slot, bool in_process, const uint8_t* body, size_t length) {
  app_auth_slot* s = app_auth_get_slot(slot);
  if (!s) return 1;
  // The decision has been made or lies with an admin, so further messages are dropped without
  // being parsed, and 0 reports no error.
  if (s->state == APP_AUTH_PENDING || s->state == APP_AUTH_DENIED) return 0;
  vesk_cbor_value root;
  bool is_map = vesk_cbor_reader_init(&root, body, length) == 0 && vesk_cbor_value_type(&root) == VESK_CBOR_TYPE_MAP;
  if (s->state == APP_AUTH_EXPECT_HELLO) {
    if (!is_map) {
      log_line("app auth: slot %d: expected hello { pubkey, nonce, name }", slot);
      return 1;
    }
    return handle_hello(core, slot, &root);
  }
  if (s->state == APP_AUTH_EXPECT_AUTH) {
    if (!is_map) {
      log_line("app auth: slot %d: expected auth { sig }", slot);
      return 1;
    }
    return handle_auth(core, slot, in_process, &root);
  }
  return 0;
}

void app_auth_reset_slot(vesk_core* core, int slot) {
  app_auth_slot* s = app_auth_get_slot(slot);
  if (!s) return;
  // Read before the slot is cleared. The signal follows the clearing, so the pending list no
  // longer shows the app by then. The service table is not touched here.
  bool was_pending = s->state == APP_AUTH_PENDING;
  memset(s, 0, sizeof *s);
  if (was_pending) vesk_signals_emit_admin(core, "app.pending");
}

// The first match is the only one, because connected_elsewhere() denies an app that is already
// pending in another slot.
static int pending_slot(const uint8_t app_id[32]) {
  for (int i = 0; i < VESK_APP_AUTH_SLOTS; i++) {
    if (g_auth[i].state == APP_AUTH_PENDING && memcmp(g_auth[i].app_id, app_id, 32) == 0) return i;
  }
  return -1;
}

// Fills at most capacity entries and returns how many; pending apps beyond that are left out
// without notice.
int app_auth_list_pending(vesk_core*, app_auth_pending* list, int capacity) {
  int n = 0;
  for (int i = 0; i < VESK_APP_AUTH_SLOTS && n < capacity; i++) {
    const app_auth_slot* s = &g_auth[i];
    if (s->state != APP_AUTH_PENDING) continue;
    app_auth_pending* p = &list[n++];
    memset(p, 0, sizeof *p);
    memcpy(p->app_id, s->app_id, 32);
    memcpy(p->name, s->app_name, sizeof p->name);
    memcpy(p->protocols, s->protocols, sizeof p->protocols);
    p->protocol_count = s->protocol_count;
    p->admin_requested = s->admin_requested;
  }
  return n;
}

// Returns -1 if no such app is pending. When the record cannot be saved, the app stays pending and
// the admin can try again.
int app_auth_approve_pending(vesk_core* core, const uint8_t app_id[32]) {
  int slot = pending_slot(app_id);
  if (slot < 0) return -1;
  app_auth_slot* s = &g_auth[slot];
  // Checked again because the table may have filled up while the app waited. This denial is not
  // written to the database, so the app can ask again on a later connection.
  if (!registry_has_room(core)) {
    log_line("App registry full; cannot register %s", s->app_name);
    s->state = APP_AUTH_DENIED;
    app_auth_send_status(core, slot, "denied", VESK_APP_REGISTRY_FULL_CAUSE, false);
    vesk_signals_emit_admin(core, "app.pending");
    return VESK_APP_AUTH_REGISTRY_FULL;
  }
  vesk_app_permission* entry =
      vesk_app_db_store_app(core, s->app_id, s->app_name, s->protocols, s->protocol_count, s->admin_requested != 0);
  if (!entry) return VESK_APP_AUTH_NOT_SAVED;
  log_line("app auth: %s approved by an admin app%s", s->app_name, s->admin_requested ? " (admin)" : "");
  app_auth_send_status(core, slot, "approved", nullptr, false);
  app_auth_register(core, slot, entry);
  // Sent after app_auth_register() has moved the slot out of the pending state, so that the list
  // fetched in response is up to date.
  vesk_signals_emit_admin(core, "app.pending");
  return 0;
}

int app_auth_deny_pending(vesk_core* core, const uint8_t app_id[32]) {
  int slot = pending_slot(app_id);
  if (slot < 0) return -1;
  app_auth_slot* s = &g_auth[slot];
  // The denial is recorded first; if that fails, the app stays pending and hears nothing. Once
  // recorded, handle_auth() refuses the app on its next connection without asking an admin.
  if (vesk_app_db_deny_app(core, s->app_id, s->app_name) != 0) return VESK_APP_AUTH_NOT_SAVED;
  s->state = APP_AUTH_DENIED;
  app_auth_send_status(core, slot, "denied", "denied by the user", false);
  vesk_signals_emit_admin(core, "app.pending");
  return 0;
}
