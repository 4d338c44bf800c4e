// Contact and device-join requests: the requests database (the open requests in both
// directions, kept in vesk_requests.db, expired and retried by a 5-second timer) and
// the exchange between cores that carries them ("contactRequest" and
// "contactRequestResult" on the "c2c insecure" server of contact-request connections).
// The app API operations that list, accept and decline them live in core/api.
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_core;
struct vesk_context;
struct vesk_rpc_server_request;
struct vesk_rpc_client_request;

#define VESK_REQUESTS_DB_FILE "vesk_requests.db"
#define VESK_REQUESTS_DB_MAX_SIZE 131072

#define VESK_REQUEST_INCOMING 0
#define VESK_REQUEST_OUTGOING 1
#define VESK_REQUEST_CONTACT 0
#define VESK_REQUEST_JOIN 1
#define VESK_REQUEST_PENDING 0
#define VESK_REQUEST_DECLINED 1

// Lifetimes, retry intervals and the timer period, in seconds.
#define VESK_REQUEST_JOIN_LIFETIME 600
#define VESK_REQUEST_CONTACT_LIFETIME 604800
#define VESK_REQUEST_JOIN_RETRY 20
#define VESK_REQUEST_CONTACT_RETRY 60
#define VESK_REQUEST_PENDING_KEEP 2592000
#define VESK_REQUEST_DECLINED_KEEP 86400
#define VESK_REQUEST_QUIET 86401
#define VESK_REQUEST_TIMER_PERIOD 5

// Sizes the exchange reads at most.
#define VESK_REQUEST_DOC_MAX 2048
#define VESK_REQUEST_META_MAX 512
#define VESK_REQUEST_CERT_BUFFER 3072

// How the file's 131072 bytes are shared, so that no kind of request crowds out another:
// the user's own (outgoing) requests and the requests waiting for the user's decision
// each have a budget, counted as an upper bound of their encoding; declined requests
// fill what is left. One source address may hold a few pending requests at a time; the
// callers behind a relay cannot be told apart by address, so a relay's share has no
// such cap: each of its callers holds its one request per identity.
#define VESK_REQUEST_OUTGOING_BUDGET 32768
#define VESK_REQUEST_PENDING_BUDGET 65536
#define VESK_REQUEST_PER_SOURCE 4
// Requests let go to make room that are remembered until their senders ask again.
#define VESK_REQUEST_DROPS_KEPT 64

struct vesk_request {
  uint8_t direction;  // VESK_REQUEST_INCOMING or VESK_REQUEST_OUTGOING
  uint8_t kind;       // VESK_REQUEST_CONTACT or VESK_REQUEST_JOIN
  uint8_t status;     // VESK_REQUEST_PENDING or VESK_REQUEST_DECLINED (incoming only)
  uint8_t luid[32];
  uint8_t ruid[32];
  uint8_t rpubkey[32];  // the other identity's first signer key (of a join: the joining key); zeros when unknown
  uint8_t* cert;        // incoming: the requester's identity document; outgoing: the other side's certificate
  uint32_t cert_len;
  uint8_t* meta;  // the request's meta (a CBOR map), or null
  uint32_t meta_len;
  uint32_t created;  // wall-clock seconds
  uint32_t updated;
  // The IPv4 address an incoming request came from (the relay's for a relayed caller);
  // kept in memory only, so records read from the file have none.
  uint8_t source[4];
  uint8_t has_source;
  // A join the user accepted whose key is not a signer yet: it becomes one only once
  // the joining device has taken the identity (it acknowledges the pushed result).
  // Kept in memory only; pushed_to is the connection the result last went out on.
  uint8_t accepted;
  int32_t pushed_to;
  uint8_t relayed;
  vesk_request* next;
};

// A pending incoming request that was let go to make room, until its sender asks again.
struct vesk_request_drop {
  uint8_t in_use;
  uint32_t serial;  // the later, the more recently it was let go
  uint8_t luid[32];
  uint8_t ruid[32];
};

// ---- the requests database -------------------------------------------------------

// Reads vesk_requests.db and starts the 5-second timer. The number of records loaded,
// or -1 when the file was damaged (it is then moved aside and nothing is loaded).
int vesk_request_db_load(vesk_core* core);
// The file's bytes into records appended to the list: the number read, or -1 (with
// *why) when they are not a map holding a "requests" array. Records the core could not
// act on are skipped.
int vesk_request_db_parse(vesk_core* core, const uint8_t* bytes, size_t len, const char** why);
// Replaces the file whole (written beside it, flushed, renamed over it). 0, or -1 after
// printing why; the previous file then stays as it was.
int vesk_request_db_write(vesk_core* core);
// Frees every record, and what is remembered of requests let go, without writing
// (shutdown, tests).
void vesk_request_db_clear(vesk_core* core);

vesk_request* vesk_request_db_find(vesk_core* core, uint8_t direction, const uint8_t luid[32],
                                   const uint8_t ruid[32]);
// Stores or replaces the request (direction, luid, the other side's uid from the cert)
// and writes the file. The record, or null when the cert names no 32-byte uid, when
// its budget has no room, or when the file could not be written (nothing then changes).
// A new pending incoming request makes room by letting a pending contact request go:
// the oldest of the source that holds the most of them (a request of unknown source is
// a source of its own); a contact request whose own source holds as many is refused
// instead. Any request may let the oldest declined ones go.
vesk_request* vesk_request_db_add(vesk_core* core, uint8_t direction, const uint8_t luid[32], const uint8_t* cert,
                                  size_t cert_len, const uint8_t* meta, size_t meta_len);
vesk_request* vesk_request_db_add_incoming(vesk_core* core, const uint8_t luid[32], const uint8_t* cert,
                                           size_t cert_len, const uint8_t* meta, size_t meta_len);
// The same for a request that came from an IPv4 address (null: unknown), which may
// hold at most VESK_REQUEST_PER_SOURCE pending requests, or through the relay server
// at that address (relayed), whose callers share its part of the budget.
vesk_request* vesk_request_db_add_incoming_from(vesk_core* core, const uint8_t luid[32], const uint8_t* cert,
                                                size_t cert_len, const uint8_t* meta, size_t meta_len,
                                                const uint8_t source[4], bool relayed);
// True once for a pending request of (luid, ruid) that was let go to make room since
// its sender last asked: the sender asks again and is told now. Forgets it.
bool vesk_request_db_take_dropped(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]);
vesk_request* vesk_request_db_add_outgoing(vesk_core* core, const uint8_t luid[32], const uint8_t* cert,
                                           size_t cert_len, const uint8_t* meta, size_t meta_len);
// Unlinks and frees the record, then writes the file.
void vesk_request_db_remove(vesk_core* core, vesk_request* record);
// Removes every record whose luid or ruid is uid; the number removed.
int vesk_request_db_remove_uid(vesk_core* core, const uint8_t uid[32]);
// Answers the pending incoming requests of luid that are now satisfied (the requester
// became a contact, or its signer joined luid); the number answered.
int vesk_request_db_answer(vesk_core* core, const uint8_t luid[32]);
// Declines the pending incoming request; false when there is none or it is declined.
bool vesk_request_db_decline(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]);
// Pushes the outcome to the requester when its contact-request connection is open.
void vesk_request_db_push_result(vesk_core* core, vesk_request* record, bool accepted);
// Accepts a pending join request: its key joins luid once the joining device has taken
// the identity, which the result pushed now (or on the device's next attempt) lets it do.
void vesk_request_db_accept_join(vesk_core* core, vesk_request* record);
// True for the answering side of a contact-request connection that carries a pending
// join request: it stays open for the user's answer, as long as the join may take.
bool vesk_request_db_holds_connection(vesk_core* core, const vesk_context* ctx);
// The public key of signer_id when it is one the asking side ties to the identity ruid
// it asks luid's request of: a signer of ruid when this core knows ruid, else one the
// request's stored certificate of ruid lists. False when it is neither.
bool vesk_request_target_key(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                             const uint8_t signer_id[32], uint8_t public_key[32]);
// Opens a contact-request connection for an outgoing request, unless one is open.
void vesk_request_db_retry(vesk_core* core, vesk_request* record);
// Where an outgoing request is sent: the first transport among its stored certificate's
// hosts (in their order) that names an IPv4 address and a port, at most 63 bytes, and
// that host's id (zeros when it names none). False when no host names one.
bool vesk_request_address(const vesk_request* record, char transport[64], uint8_t host_id[32]);
// Whether cert names an identity this core holds under other keys: its document lists a
// key that is no signer the core holds for that identity, or lists none. A request with
// such a cert is never sent: the hosts it names may be anybody's.
bool vesk_request_cert_conflicts(vesk_core* core, const uint8_t* cert, size_t cert_len);
// True when meta is a CBOR map whose "type" is the text "join-identity".
bool vesk_request_is_join_meta(const uint8_t* meta, size_t meta_len);
// True when meta is a CBOR map whose "type" is the text "identity-update": the
// requester's certificate sent again to a contact after its identity gained a signer;
// it is answered only when the requester already is a contact, and never stored.
bool vesk_request_is_update_meta(const uint8_t* meta, size_t meta_len);
// The 5-second timer: expires and retries outgoing requests, drops old incoming ones.
void request_db_timer(vesk_core* core, void* arg);
// Wall-clock seconds, as the records keep them.
uint32_t vesk_request_now(void);

// ---- the exchange between cores ------------------------------------------------------

// Sends "contactRequest" on an outgoing contact-request connection that just reached
// the running state.
void vesk_core_send_contact_request(vesk_core* core, vesk_context* ctx);
void contact_request_result_callback(vesk_rpc_client_request* req, void* ctx, const uint8_t* reply, size_t len);
void contact_request_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len);
void contact_request_result_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len);
// Applies an accepted result (the other side's identity document, whose certificate
// signer_id signed) on the requesting side; null, or why it was not taken. The answer
// is taken only for the identity asked and from a signer tied to it
// (vesk_request_target_key); committed, when given, runs once the result is stored and
// before anything else changes (a pushed result is acknowledged there).
const char* contact_request_outcome(vesk_core* core, vesk_context* ctx, const uint8_t* doc, size_t doc_len,
                                    const uint8_t signer_id[32], void (*committed)(void* arg) = nullptr,
                                    void* arg = nullptr);

// A contact's certificate (its identity document signed by one of its signers, as cores
// exchange it) taken as the contact's own word: only when it names a contact this core
// holds and is signed by a signer this core holds for it are the signers it lists that
// this core lacks added (*added counts them) and its hosts merged; one that added signers
// is kept with the contact (vesk_identity::cert). Null, or why nothing was taken.
const char* vesk_contact_take_cert(vesk_core* core, const uint8_t* cert, size_t cert_len, int* added);

// A certificate's first signature checked against the signers its document lists:
// its "uid" must be one of their signer ids and its "sign" an Ed25519 signature over
// the document bytes with that signer's key.
bool vesk_cert_signature_valid(const uint8_t* doc, size_t doc_len, const uint8_t* cert, size_t cert_len);
