// What an app can send as the arguments of the app-management operations, as the core
// reads them: one request {op, id, args} from a registered app through the core's app
// API server. Input layout:
//   byte 0     bit 0: the caller is the admin app, else a plain app granted one identity
//   byte 1     the operation (index into kOps, modulo its size)
//   the rest   the args value as CBOR (a request whose args do not parse is dropped by
//              the RPC engine, as from a real app)
// The apps database lives in anonymous memory files; replies go to apps without an app
// slot and are dropped.
#include <sys/mman.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/api/app_ops.h"
#include "core/api/vesk_signals.h"
#include "core/apps/app_registry.h"
#include "core/apps/vesk_apps.h"
#include "core/connection/vesk_context.h"
#include "core/events/vesk_events.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/core_to_core.h"
#include "core/rpc/vesk_rpc.h"
#include "core/transports/app_server.h"

namespace {

const char* const kOps[] = {"permissions",        "peer.pin",     "peer.unpin",      "peer.pins",
                            "app.list",           "app.remove",   "app.grantIdentity", "app.revokeIdentity",
                            "app.setAdmin",       "app.peers",    "app.setContacts", "app.getContacts",
                            "admin.request",      "admin.response", "admin.requests"};
constexpr size_t kOpCount = sizeof kOps / sizeof kOps[0];

int quiet(const char*, va_list) { return 0; }
int memory_open(const char*, int, int, int) { return memfd_create("apps-db", MFD_CLOEXEC); }
int pretend_ok(const char*, const char*) { return 0; }
int pretend_removed(const char*) { return 0; }

constexpr uint8_t kAdminId = 0xAD, kPlainId = 0x91, kUid = 0x41;

vesk_core* make_core() {
  vesk_platform_install_defaults();
  vesk_platform_set_printf(quiet);
  vesk_fs_set_open(memory_open);
  vesk_fs_set_rename(pretend_ok);
  vesk_fs_set_remove(pretend_removed);
  app_slots_init();
  auto* core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
  core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
  core->next_connection_id = 1;
  vesk_core_rpc_servers_init(core);
  vesk_service_table_init(core);
  return core;
}

// The two apps as they start every input: recorded, registered, one identity granted.
void reset_apps(vesk_core* core) {
  vesk_app_db_clear(core);
  vesk_admin_requests_clear();
  memset(core->services, 0, VESK_SERVICE_SLOTS * sizeof(vesk_service_entry));
  static const char protocols[1][VESK_APP_PROTOCOL_SIZE] = {"chat"};
  uint8_t vsid[32], uid[32];
  memset(uid, kUid, 32);
  for (uint8_t tag : {kAdminId, kPlainId}) {
    memset(vsid, tag, 32);
    const vesk_app_permission* p =
        vesk_app_db_store_app(core, vsid, tag == kAdminId ? "admin" : "plain", protocols, 1, tag == kAdminId);
    if (!p || !vesk_service_register(core, p)) abort();
    vesk_app_db_grant_identity(core, vsid, uid);
  }
}

void put_text(std::vector<uint8_t>& out, const char* text) {
  size_t n = strlen(text);
  out.push_back(static_cast<uint8_t>(n < 24 ? 0x60 | n : 0x78));
  if (n >= 24) out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), text, text + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vesk_core* core = make_core();
  if (size < 2) return 0;
  reset_apps(core);
  uint8_t vsid[32];
  memset(vsid, data[0] & 1 ? kAdminId : kPlainId, 32);

  std::vector<uint8_t> msg = {0xA3};
  put_text(msg, "op");
  put_text(msg, kOps[data[1] % kOpCount]);
  put_text(msg, "id");
  msg.push_back(0x01);
  put_text(msg, "args");
  msg.insert(msg.end(), data + 2, data + size);
  vesk_core_app_rpc_receive(core, vsid, msg.data(), msg.size());

  // Requests left open (none should be) go with their app.
  for (int i = 0; i < VESK_SERVICE_SLOTS; i++)
    if (vesk_service_in_use(core, &core->services[i])) vesk_core_app_requests_drop(core, &core->services[i]);
  while (vesk_event* e = vesk_event_pop()) (void)e;
  return 0;
}
