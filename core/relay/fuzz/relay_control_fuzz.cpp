// What a relay server can send on a control connection, as the core takes it: the
// first byte picks where the entry stands (even: waiting for its session id, odd:
// registered), the rest comes in pieces, each a length byte and that many bytes, fed
// and processed one piece at a time. The input buffer never holds more than its 64
// bytes, whatever the pieces.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/relay/vesk_relay.h"

static int quiet(const char*, va_list) { return 0; }

static vesk_core* make_core() {
  vesk_platform_install_defaults();
  vesk_platform_set_printf(quiet);
  auto* core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
  core->host_key_present = 1;  // no host key is made (and no file written) on the way
  return core;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vesk_core* core = make_core();
  if (size == 0) return 0;
  vesk_relay_client entry;
  memset(&entry, 0, sizeof entry);
  entry.socket = -1;
  memset(entry.uid, 0xA1, 32);
  entry.server_ip[0] = 127;
  entry.server_ip[3] = 1;
  entry.server_port = 40000;
  ring_buffer_init(&entry.input, entry.input_storage, VESK_RELAY_INPUT_SIZE);
  entry.state = data[0] & 1 ? VESK_RELAY_CONNECTED : VESK_RELAY_READ_SESSION_ID;
  size_t at = 1;
  while (at < size) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    relay_client_feed(core, &entry, data + at, (int)n);
    relay_client_process(core, &entry);
    if (ring_buffer_used(&entry.input) > VESK_RELAY_INPUT_SIZE) abort();
    at += n;
  }
  return 0;
}
