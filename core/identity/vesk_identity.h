// The core's identities: its own (holding a signer's private key) and its contacts',
// each with up to 16 signers, the hosts that act for it, its contacts and its genesis
// and head hash. One in-memory table keyed by uid, in insertion order, mirrored whole
// in vesk_identity_db.cbor; the exported identity document and key fingerprints.
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_core;

#define VESK_IDENTITY_DB_FILE "vesk_identity_db.cbor"
#define VESK_IDENTITY_DB_MAX_SIZE 262144
#define VESK_MAX_SIGNERS 16
#define VESK_HOST_TRANSPORTS 4

#define VESK_STATUS_OK 0x80000000u
#define VESK_STATUS_FAILURE 0x80000001u
#define VESK_STATUS_NO_PRIVATE_KEY 0x80000003u
#define VESK_STATUS_NO_DATA 0x80000004u

struct vesk_signer {
  uint8_t public_key[32];
  uint8_t private_key[64];  // seed and public key; zero when absent
  uint8_t has_privkey;
  char name[48];
};

struct vesk_identity_host {
  uint8_t host_id[32];
  char name[48];
  char transports[VESK_HOST_TRANSPORTS][64];  // "vesk://a.b.c.d:p" or "relay://a.b.c.d:p"
  uint8_t transport_count;
  char role[16];
  uint32_t last_seen;
  uint8_t is_public;
  vesk_identity_host* next;
};

struct vesk_identity {
  uint8_t uid[32];
  char name[48];
  vesk_signer signers[VESK_MAX_SIGNERS];
  uint32_t signer_count;
  uint8_t has_privkey;  // an own identity
  uint8_t (*contacts)[32];
  uint16_t contact_count;
  vesk_identity_host* hosts;
  uint8_t host_count;
  uint8_t* genesis;
  uint64_t genesis_len;
  uint8_t head_hash[32];
  uint8_t has_head_hash;
  // Of a contact: its certificate (its document signed by one of its signers) that last
  // brought this core new signers of it, for the user's other devices to be handed. Kept
  // in memory only: the contact document the dashboard copies it into is what lasts.
  uint8_t* cert;
  uint32_t cert_len;
  // The join window, kept in memory only.
  uint8_t join_enabled;
  char join_code[7];
  uint32_t join_expiry;
  uint8_t join_wrong_codes;
};

// The table that lives in the core (`identities`).
struct vesk_identity_table;

// Start-up: identity database, apps database, this host in the own identities, relay
// entries. The result of vesk_identity_db_load.
int vesk_store_init(vesk_core* core);
// The number of identities loaded; 0 without a file, with an empty one or without an
// "identities" array; -1 on a bad file (which is then moved aside).
int vesk_identity_db_load(vesk_core* core);
// 0, or -1 (the file on disk is then unchanged).
int vesk_identity_db_write(vesk_core* core);

vesk_identity* vesk_identity_find(vesk_core* core, const uint8_t uid[32]);
bool vesk_identity_exists(vesk_core* core, const uint8_t uid[32]);
int vesk_identity_count_local(vesk_core* core);
int vesk_identity_get_local_uids(vesk_core* core, uint8_t (*uids)[32], int capacity);
// Calls fn for every identity in table order; stops when fn returns false.
void vesk_identity_foreach(vesk_core* core, bool (*fn)(vesk_identity* identity, void* arg), void* arg);

uint32_t vesk_identity_get(vesk_core* core, const uint8_t uid[32], vesk_identity* out);
void vesk_identity_release(vesk_identity* record);
void vesk_identity_free_hosts(vesk_identity_host* hosts);
vesk_identity* vesk_identity_store_entry(vesk_core* core, vesk_identity* record);
int vesk_identity_save(vesk_core* core, vesk_identity* record);
int vesk_identity_remove(vesk_core* core, const uint8_t uid[32]);
void vesk_identity_clear_all(vesk_core* core);

void vesk_signer_id(const uint8_t public_key[32], uint8_t out[32]);
int vesk_identity_add_signer(vesk_core* core, const uint8_t uid[32], const vesk_signer* signer);
int vesk_identity_remove_signer(vesk_core* core, const uint8_t uid[32], const uint8_t public_key[32]);
vesk_signer* vesk_identity_get_local_signer(vesk_core* core, const uint8_t uid[32]);
vesk_signer* vesk_identity_find_signer_by_id(vesk_core* core, const uint8_t uid[32],
                                             const uint8_t signer_id[32]);

int vesk_identity_add_contact(vesk_core* core, const uint8_t uid[32], const uint8_t contact_uid[32]);
bool vesk_identity_has_contact(vesk_core* core, const uint8_t uid[32], const uint8_t contact_uid[32]);

vesk_identity_host* vesk_identity_find_host(vesk_core* core, const uint8_t uid[32], const uint8_t host_id[32]);
vesk_identity_host* vesk_identity_hosts(vesk_core* core, const uint8_t uid[32]);
int vesk_identity_update_host(vesk_core* core, const uint8_t uid[32], const vesk_identity_host* host);
int vesk_identity_set_host_transports(vesk_core* core, const uint8_t uid[32], const uint8_t host_id[32],
                                      const char* transport);
// The address a host of uid was reached at, added to its record (made when uid lists no
// such host) beside the addresses it holds: 0 when added or held already, -1 when uid is
// unknown or the host holds 4 addresses.
int vesk_identity_host_reached_at(vesk_core* core, const uint8_t uid[32], const uint8_t host_id[32],
                                  const char* transport);
void vesk_identity_refresh_local_hosts(vesk_core* core);

int vesk_identity_parse_document(const uint8_t* bytes, uint32_t length, vesk_identity* out);
int vesk_identity_export(vesk_core* core, const uint8_t uid[32], uint8_t* buffer, uint32_t capacity,
                         uint32_t* length);

// Nine characters "ABCD-EFGH" and a NUL.
void vesk_fingerprint(const uint8_t key[32], char out[10]);
void vesk_identity_join_reset(vesk_identity* record);
