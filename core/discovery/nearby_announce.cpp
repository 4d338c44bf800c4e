// Announcing the local identities: the table and timer set up at start-up, the
// datagram of one identity, and this node's IPv4 address that the datagram advertises.
// The broadcast socket itself is the main module's (nearby_broadcast_send).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/cbor/vesk_cbor.h"
#include "core/discovery/vesk_nearby.h"
#include "core/events/vesk_events.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

// The port is read afresh for each datagram built, so a change shows from the next announcement
// on.
void vesk_core_set_port(vesk_core* core, uint16_t port) { core->port = port; }
uint16_t vesk_core_get_port(vesk_core* core) { return core->port; }

// Tables that already exist are kept with their entries, and new ones come zeroed, so their slots
// start out as not in use. If either allocation fails the process exits, so after a return both
// tables exist.
void vesk_nearby_init(vesk_core* core) {
  if (!core->nearby)
    core->nearby = static_cast<vesk_nearby_entry*>(calloc(VESK_NEARBY_ENTRIES, sizeof(vesk_nearby_entry)));
  if (!core->nearby_dials)
    core->nearby_dials = static_cast<vesk_nearby_dial*>(calloc(VESK_NEARBY_DIALS, sizeof(vesk_nearby_dial)));
  if (!core->nearby || !core->nearby_dials) {
    fprintf(stderr, "Could not allocate the nearby table\n");
    exit(1);
  }
  vesk_timer_add(core, nearby_announce_timer, nullptr, VESK_NEARBY_ANNOUNCE_INTERVAL);
}

// Neither loopback (127/8) nor link-local (169.254/16): an address a neighbour can dial.
static bool usable(const in_addr& a) {
  const uint32_t h = ntohl(a.s_addr);
  return (h >> 24) != 127 && (h >> 16) != 0xA9FE && h != 0;
}

static bool write_address(const in_addr& a, char* text, size_t size) {
  return inet_ntop(AF_INET, &a, text, (socklen_t)size) != nullptr;
}

// Tries the routing table first, then takes the first usable interface address. Returns 0 with the
// address in text, or -1 with text empty. A buffer too short for the address makes inet_ntop fail,
// which counts as not found.
int vesk_local_address(vesk_core*, char* text, size_t size) {
  if (!text || size == 0) return -1;
  text[0] = '\0';
  // Connecting a UDP socket sends nothing; it only asks the routing table which
  // address this node would use towards the outside (a documentation address).
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(53);
    inet_pton(AF_INET, "203.0.113.1", &probe.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The order matters: the socket has a local address to read only once connect has chosen a
    // route. A loopback or link-local result falls through to the interface scan.
    bool found = connect(fd, (sockaddr*)&probe, sizeof probe) == 0 &&
                 getsockname(fd, (sockaddr*)&local, &len) == 0 && usable(local.sin_addr) &&
                 write_address(local.sin_addr, text, size);
    close(fd);
    if (found) return 0;
  }
  text[0] = '\0';
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    vesk_platform_printf("nearby: SIO_ADDRESS_LIST_QUERY failed (WSA %d)", errno);
    vesk_platform_printf("\n");
    return -1;
  }
  int result = -1;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (usable(a) && write_address(a, text, size)) {
      result = 0;
      break;
    }
  }
  freeifaddrs(list);
  if (result != 0) text[0] = '\0';
  return result;
}

// Returns the datagram's length including the two magic bytes, or 0 when there is nothing to send,
// as for an identity without a local signer.
int vesk_nearby_build(vesk_core* core, const uint8_t uid[32], uint8_t* buf, size_t capacity) {
  vesk_identity* id = vesk_identity_find(core, uid);
  vesk_signer* signer = id ? vesk_identity_get_local_signer(core, uid) : nullptr;
  // The writer below is given the whole map area however short the map turns out, so that much
  // room is required up front.
  if (!signer || capacity < 2 + VESK_NEARBY_MAP_AREA) return 0;
  uint8_t signer_id[32], host_id[32];
  vesk_signer_id(signer->public_key, signer_id);
  vesk_core_get_host_id(core, host_id);
  char name[VESK_NEARBY_NAME_SIZE];
  snprintf(name, sizeof name, "%s", id->name);

  buf[0] = 'V';
  buf[1] = '.';
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf + 2, VESK_NEARBY_MAP_AREA);
  vesk_cbor_put_text(&w, "name", name);
  vesk_cbor_put_bytes(&w, "uid", id->uid, 32);
  // Both keys carry the same id, as the reader falls back to vuid when signerId is missing. It
  // also refuses a pubkey whose hash differs from this id, so key and id must come from one
  // signer.
  vesk_cbor_put_bytes(&w, "signerId", signer_id, 32);
  vesk_cbor_put_bytes(&w, "vuid", signer_id, 32);
  vesk_cbor_put_bytes(&w, "vhid", host_id, 32);
  vesk_cbor_put_bytes(&w, "pubkey", signer->public_key, 32);
  vesk_cbor_put_array(&w, "transports");

  char address[INET_ADDRSTRLEN];
  if (vesk_local_address(core, address, sizeof address) != 0) {
    log_line("Could not get Host IP addr");
    return 0;
  }
  char transport[VESK_NEARBY_TRANSPORT_MAX + 1];
  snprintf(transport, sizeof transport, "vesk://%s:%d", address, (int)vesk_core_get_port(core));
  vesk_cbor_put_key(&w, transport);  // a text element of the array
  // The array must be closed first, or claim would land inside transports instead of the outer
  // map, where the reader looks for it.
  vesk_cbor_writer_close(&w);
  if (core->claim) vesk_cbor_put_bool(&w, "claim", true);
  size_t length = vesk_cbor_writer_finish(&w);
  return length ? (int)(2 + length) : 0;
}

void vesk_nearby_announce(vesk_core* core, const uint8_t uid[32]) {
  // A core whose local discovery was never set up (an embedding's bare context) sends nothing.
  if (!core->nearby) return;
  uint8_t datagram[2 + VESK_NEARBY_MAP_AREA];
  int length = vesk_nearby_build(core, uid, datagram, sizeof datagram);
  if (length > 0) nearby_broadcast_send(core, datagram, length);
}

struct announce_pass {
  vesk_core* core;
};

// Returning true keeps the walk going, past identities without a private key as well.
static bool announce_local(vesk_identity* id, void* arg) {
  auto* pass = static_cast<announce_pass*>(arg);
  if (id->has_privkey) vesk_nearby_announce(pass->core, id->uid);
  return true;
}

void vesk_nearby_announce_all(vesk_core* core) {
  // Above the limit no identity is announced at all, rather than the first few.
  if (vesk_identity_count_local(core) > VESK_NEARBY_MAX_ANNOUNCED) return;
  announce_pass pass{core};
  vesk_identity_foreach(core, announce_local, &pass);
}

void nearby_announce_timer(vesk_core* core, void*) {
  // Tested on each run, not at set-up, so broadcasting can be enabled after the timer was added.
  if (!core->broadcast) return;
  vesk_nearby_announce_all(core);
}
