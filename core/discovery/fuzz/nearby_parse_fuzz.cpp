// A received local-discovery datagram as the core takes it: read, checked and put into
// the nearby table (which expires entries as the second counter moves on). The first
// byte advances the counter, so entries age and slots are freed and reused.
#include <cstdint>
#include <cstdlib>

#include "core/connection/vesk_context.h"
#include "core/discovery/vesk_nearby.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

static int quiet(const char*, va_list) { return 0; }

static vesk_core* make_core() {
  vesk_platform_install_defaults();
  vesk_platform_set_printf(quiet);
  auto* core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
  core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
  core->next_connection_id = 1;
  core->host_key_present = 1;
  core->nearby = static_cast<vesk_nearby_entry*>(calloc(VESK_NEARBY_ENTRIES, sizeof(vesk_nearby_entry)));
  return core;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vesk_core* core = make_core();
  if (size == 0) return 0;
  core->seconds += data[0] & 0x3F;
  static const uint8_t source[4] = {10, 0, 0, 9};
  vesk_nearby_parse(core, source, 9090, data + 1, (int)(size - 1));
  return 0;
}
