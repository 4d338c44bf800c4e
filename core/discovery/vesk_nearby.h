// Local discovery: the announcement datagram each local identity broadcasts every 5 s,
// the reading of received ones into the nearby table of 64 entries, and the direct
// connection to a contact (or another own device) heard on the local network. The
// sockets are the main module's; the connection manager and the API read the table.
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_core;
struct vesk_context;

#define VESK_NEARBY_ENTRIES 64
#define VESK_NEARBY_NAME_SIZE 48
#define VESK_NEARBY_PRODUCT_MAX 255
#define VESK_NEARBY_TRANSPORT_MAX 63
#define VESK_NEARBY_ANNOUNCE_INTERVAL 5
#define VESK_NEARBY_EXPIRY 30
#define VESK_NEARBY_MAX_ANNOUNCED 10
// Direct dials to identities heard nearby: one in flight per identity; after one that
// brought no connection the next waits VESK_NEARBY_BACKOFF seconds, doubling with each
// further one up to VESK_NEARBY_BACKOFF_MAX.
#define VESK_NEARBY_DIALS 16
// Dials to identities heard nearby that may be under way at once, whoever they are
// for: announcements are anyone's word, and each names an identity of its choice.
#define VESK_NEARBY_IN_FLIGHT 4
#define VESK_NEARBY_BACKOFF 10
#define VESK_NEARBY_BACKOFF_MAX 320
// The map of an announcement is built in this many bytes after the magic.
#define VESK_NEARBY_MAP_AREA 330

enum vesk_nearby_kind : int32_t {
  VESK_NEARBY_LOCAL = 1,        // heard in a datagram
  VESK_NEARBY_CONTACT_REQ = 3,  // added from an accepted contact request
};

struct vesk_nearby_entry {
  uint8_t in_use;
  int32_t kind;
  uint8_t uid[32];
  uint8_t host_id[32];
  uint8_t service_id[32];  // contact-request entries only
  uint8_t signer_id[32];
  uint8_t public_key[32];
  char name[VESK_NEARBY_NAME_SIZE];
  uint8_t claim;
  int32_t last_seen;  // the core's second counter when added or last heard
  uint8_t address[4];  // where the entry was heard from
  uint16_t port;  // 0 when unknown
  uint8_t* meta;  // owned: the accepted contact request's meta
  uint32_t meta_length;
  char* product;  // owned: "meta.product", or null
};

// The last direct dial to one identity heard nearby (a table of VESK_NEARBY_DIALS,
// the least recently dialled one reused).
struct vesk_nearby_dial {
  uint8_t in_use;
  uint8_t uid[32];
  uint32_t dialled_at;  // the core's second counter
  uint32_t not_before;  // no further dial before this second
  uint32_t failures;    // dials in a row that brought no connection
  vesk_context* context;  // the dial's context, while it is that dial's (same id)
  int32_t context_id;
  uint8_t settled;  // the dial's outcome has been counted
};

// What one well-formed announcement says, read without touching the core.
struct vesk_nearby_announcement {
  uint8_t uid[32];
  uint8_t signer_id[32];
  uint8_t host_id[32];
  uint8_t public_key[32];
  char name[VESK_NEARBY_NAME_SIZE];
  uint8_t claim;
  char product[VESK_NEARBY_PRODUCT_MAX + 1];
  uint8_t has_product;
  char transport[VESK_NEARBY_TRANSPORT_MAX + 1];
  // The datagram's source address: a sender can only be dialled where it speaks
  // from, never at an address it names for somebody else.
  uint8_t address[4];
  uint16_t port;  // the advertised port; 0 when the first transport is not a direct address
};

enum vesk_nearby_read_result {
  VESK_NEARBY_ACCEPTED = 0,
  VESK_NEARBY_IGNORED = 1,  // not an announcement at all: dropped without a word
  VESK_NEARBY_REFUSED = 2,  // malformed: *refusal holds the line that says why
};

// Reads one datagram from (ip, port). Every length is checked against the datagram
// before use; a refusal's line (at most 255 bytes) is written into refusal.
int vesk_nearby_read(const uint8_t ip[4], uint16_t port, const uint8_t* bytes, int length,
                     vesk_nearby_announcement* out, char refusal[256]);

// Start-up: the table (zeroed) and the 5-second announce timer.
void vesk_nearby_init(vesk_core* core);
void nearby_announce_timer(vesk_core* core, void* arg);
// Announces every local identity now, whatever the broadcast flag (at most 10).
void vesk_nearby_announce_all(vesk_core* core);
// Broadcasts one identity's announcement now, whatever the broadcast flag (also after
// an identity or one of its signers is created or added).
void vesk_nearby_announce(vesk_core* core, const uint8_t uid[32]);
// The datagram of one identity (magic and map) into buf; its length, or 0 when the
// identity or its signer is missing or no local address is known.
int vesk_nearby_build(vesk_core* core, const uint8_t uid[32], uint8_t* buf, size_t capacity);
// One received datagram: validate, update the table, maybe connect.
void vesk_nearby_parse(vesk_core* core, const uint8_t ip[4], uint16_t port, const uint8_t* bytes, int length);

// This node's IPv4 address as dotted text: 0, or non-zero with an empty buffer.
int vesk_local_address(vesk_core* core, char* text, size_t size);

// Copies a prepared entry into the lowest free slot, heard now: it expires like an
// entry from a datagram unless an announcement of the same uid and host refreshes it.
void vesk_nearby_add_entry(vesk_core* core, const vesk_nearby_entry* entry);
void vesk_nearby_clear(vesk_core* core);
vesk_nearby_entry* vesk_nearby_get_table(vesk_core* core);
vesk_nearby_entry* vesk_nearby_find(vesk_core* core, const uint8_t uid[32]);
vesk_nearby_entry* vesk_nearby_find_host(vesk_core* core, const uint8_t uid[32], const uint8_t host_id[32]);

void vesk_core_set_port(vesk_core* core, uint16_t port);
uint16_t vesk_core_get_port(vesk_core* core);
