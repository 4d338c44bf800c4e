// The 8 ICE upgrade entries of a core: one per (luid, ruid) of a relayed connection
// that tries to reach its peer directly. An entry gathers with its agent, trades
// offer and answer with the peer over the relayed connection ("iceOffer"), and once
// ICE connects opens (or accepts) the uTP connection inside the agent; moving the
// connection's bytes onto it is ice_upgrade.cpp. Failed attempts are freed on the next
// loop turn and retried once, 5 seconds later.
#include <cstdio>
#include <cstring>
#include <new>

#include "core/cbor/vesk_cbor.h"
#include "core/config/log_line.h"
#include "core/connection/vesk_context.h"
#include "core/events/vesk_events.h"
#include "core/ice/ice_private.h"
#include "core/ice/ice_upgrade.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/vesk_rpc.h"
#include "core/transports/vesk_utp.h"

namespace {

// Seconds since the entry was created, compared with a strict greater-than: an entry made at
// second 100 and still gathering survives the check at 110 and is released at 111.
constexpr uint32_t kGatheringLimit = 10;
constexpr uint32_t kEntryLifetime = 300;
// Counted from upgrade_started, not from created, and applied only while the upgrade is in its
// sent_upgrade or sent_last step.
constexpr uint32_t kUpgradeLimit = 10;
constexpr int32_t kRetryDelay = 5;

// What a delayed retry needs after its entry is gone. The keys are copied because the entry is
// reset right after scheduling. relay_conn may no longer be valid when the timer fires, so retry
// checks it before reading through it. Once the timer is set, the record belongs to it and retry
// deletes it.
struct retry_record {
  uint8_t luid[32];
  uint8_t ruid[32];
  vesk_context* relay_conn;
  int32_t connection_id;  // the relayed connection's id when the retry was scheduled
  int32_t retry_count;
};

uint32_t now(vesk_core* core) { return core->seconds; }

bool connected(vesk_context* ctx) { return ctx && ctx->state == VESK_CONTEXT_CONNECTED; }

// Marks the entry and frees nothing, so it can be called from inside an agent, uTP or RPC
// callback. The agent and sockets go later, in vesk_ice_periodic or when vesk_ice_find_entry meets
// the dead entry.
void entry_fail(vesk_ice_entry* e) { e->state = VESK_ICE_FAILED; }

void on_state(vesk_core* core, vesk_ice_agent* agent, int32_t state, void* arg);
void on_gathering_done(vesk_core* core, vesk_ice_agent* agent, void* arg);
void on_recv(vesk_core* core, vesk_ice_agent* agent, const uint8_t* bytes, size_t length, void* arg);
void ignore_candidate(vesk_core*, vesk_ice_agent*, const char*, void*) {}

vesk_ice_entry* free_entry(vesk_core* core) {
  for (int i = 0; i < VESK_ICE_ENTRIES; i++)
    if (!core->ice_entries[i].in_use) return &core->ice_entries[i];
  return nullptr;
}

// Claims and fills an entry for the connection's pair; the agent comes next.
vesk_ice_entry* claim_entry(vesk_core* core, vesk_context* ctx, bool initiator) {
  vesk_ice_entry* e = free_entry(core);
  if (!e) return nullptr;
  // The memset below also wipes the slot number, which is set only once in vesk_ice_entries_init,
  // so it is carried across. Everything else restarts at zero, including retry_count, which is why
  // retry sets that field after the claim.
  int index = e->index;
  memset(static_cast<void*>(e), 0, sizeof *e);
  e->in_use = 1;
  e->index = index;
  memcpy(e->luid, ctx->luid, 32);
  memcpy(e->ruid, ctx->ruid, 32);
  e->relay_conn = ctx;
  e->initiator = initiator ? 1 : 0;
  e->created = now(core);
  e->state = VESK_ICE_IDLE;
  return e;
}

// Undo for an entry whose agent did not start. It closes no sockets and does not detach a pending
// offer, so vesk_ice_accept_offer clears that pointer itself first; entries that got further go
// through vesk_ice_reset_entry.
void release_claim(vesk_ice_entry* e) {
  if (e->agent) vesk_ice_destroy_agent(e->agent);
  e->agent = nullptr;
  e->in_use = 0;
  e->state = VESK_ICE_CLOSED;
}

// The pending "iceOffer" ended (cancelled, or its connection closed) before the answer.
void offer_request_ended(vesk_rpc_server_request* req) {
  // The callback gets only the request, so its entry is found by comparing pointers across the
  // table.
  vesk_core* core = req->server->core;
  if (!core->ice_entries) return;
  for (int i = 0; i < VESK_ICE_ENTRIES; i++) {
    vesk_ice_entry* e = &core->ice_entries[i];
    if (e->in_use && e->pending_offer == req) {
      e->pending_offer = nullptr;
      entry_fail(e);
    }
  }
}

// Guards the agent callbacks, whose arg is a table slot that can be released and claimed again. A
// call counts only if the slot is in use and still holds the agent that is calling.
vesk_ice_entry* entry_of(vesk_core* core, vesk_ice_agent* agent, void* arg) {
  auto* e = static_cast<vesk_ice_entry*>(arg);
  if (!core->ice_entries || !e || !e->in_use || e->agent != agent) return nullptr;
  return e;
}

// The request carries no entry pointer, so the entry is looked up again by the connection's pair;
// if it was released meanwhile, the reply is dropped. The table is read directly because
// vesk_ice_find_entry would reset a dead entry as a side effect.
void offer_reply(vesk_rpc_client_request* req, void* conn, const uint8_t* reply, size_t length) {
  auto* ctx = static_cast<vesk_context*>(conn);
  if (!ctx || !ctx->core) return;
  vesk_core* core = ctx->core;
  if (!core->ice_entries) return;
  vesk_ice_entry* e = nullptr;
  for (int i = 0; i < VESK_ICE_ENTRIES && !e; i++) {
    vesk_ice_entry* c = &core->ice_entries[i];
    if (c->in_use && !memcmp(c->luid, ctx->luid, 32) && !memcmp(c->ruid, ctx->ruid, 32)) e = c;
  }
  if (!e || !e->agent) return;
  vesk_cbor_value reader, v;
  if (req->err) {
    char msg[129] = {};
    size_t n = 0;
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string for
    // strstr.
    if (vesk_cbor_get_path(&reader, reply, length, "data.msg", &v) == 0) vesk_cbor_get_text(&v, msg, sizeof msg - 1, &n);
    // Our own offer crossed the peer's, and the peer leads: the entry here is already
    // the one answering the peer's offer.
    if (strstr(msg, "already in progress") && vesk_ice_compare_roles(core, e) < 0) return;
    entry_fail(e);
    return;
  }
  // An answer counts only while the entry waits for one; an entry that has failed or moved on
  // ignores it.
  if (e->state != VESK_ICE_POLLING_ANSWER) return;
  static char sdp[VESK_ICE_SDP_MAX];
  size_t n = 0;
  // A text whose length reaches the buffer size is refused too, since it would leave no room for
  // the terminating zero that the SDP parser relies on.
  if (vesk_cbor_get_path(&reader, reply, length, "data", &v) != 0 || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_TEXT ||
      vesk_cbor_get_text(&v, sdp, sizeof sdp, &n) != 0 || n >= sizeof sdp) {
    entry_fail(e);
    return;
  }
  if (vesk_ice_agent_set_remote(e->agent, sdp) != 0) {
    entry_fail(e);
    return;
  }
  e->state = VESK_ICE_CONNECTING;
}

void send_offer(vesk_core* core, vesk_ice_entry* e, const char* sdp) {
  vesk_context* ctx = e->relay_conn;
  // The relayed connection may have closed while the agent gathered; relay_conn is then null,
  // which connected() also reports as false.
  if (!connected(ctx)) {
    entry_fail(e);
    return;
  }
  static uint8_t args[VESK_ICE_SDP_MAX + 16];
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, args, sizeof args);
  vesk_cbor_writer_array(&w);
  vesk_cbor_put_key(&w, sdp);  // a text element of the open array
  size_t n = vesk_cbor_writer_finish(&w);
  if (n == 0 || !rpc_client_request(&ctx->rpc_client, "iceOffer", args, n, offer_reply, nullptr)) {
    entry_fail(e);
    return;
  }
  (void)core;
  e->state = VESK_ICE_POLLING_ANSWER;
}

// Gathering ends differently by role: the initiator sends its description as an offer, while the
// answering side uses its own to reply to the request it has been holding.
void on_gathering_done(vesk_core* core, vesk_ice_agent* agent, void* arg) {
  vesk_ice_entry* e = entry_of(core, agent, arg);
  if (!e || e->state == VESK_ICE_FAILED || e->state == VESK_ICE_CLOSED) return;
  static char sdp[VESK_ICE_SDP_MAX];
  if (vesk_ice_agent_local_description(agent, sdp, sizeof sdp) != 0) {
    entry_fail(e);
    return;
  }
  if (e->initiator) {
    send_offer(core, e, sdp);
    return;
  }
  if (!e->pending_offer) return;
  static uint8_t data[VESK_ICE_SDP_MAX + 16];
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, data, sizeof data);
  vesk_cbor_writer_text(&w, sdp);
  size_t n = vesk_cbor_writer_finish(&w);
  vesk_rpc_server_request* req = e->pending_offer;
  // Both links are cut before the reply, so the end of the request can no longer fail this entry.
  // The cleared pending_offer also tells vesk_ice_accept_offer, if it is still on the stack, not
  // to hook a request that is already answered.
  req->end = nullptr;
  e->pending_offer = nullptr;
  if (n == 0) {
    vesk_rpc_server_error(req, 500, "Failed to start ICE");
    entry_fail(e);
    return;
  }
  rpc_server_send_ack(req, data, n);
  // No wait for an answer here: the peer's description was given to the agent in start_agent,
  // before gathering began.
  e->state = VESK_ICE_CONNECTING;
}

void on_state(vesk_core* core, vesk_ice_agent* agent, int32_t state, void* arg) {
  vesk_ice_entry* e = entry_of(core, agent, arg);
  if (!e) return;
  if (state == VESK_AGENT_FAILED) {
    entry_fail(e);
    return;
  }
  if (state != VESK_AGENT_CONNECTED && state != VESK_AGENT_COMPLETED) return;
  // The agent can report both connected and completed, so a later report must not pull a READY
  // entry back. The test on utp_socket and awaiting_utp_accept below likewise keeps a second
  // report from opening a second socket.
  if (e->state != VESK_ICE_READY) e->state = VESK_ICE_CONNECTED;
  // Without a uTP transport there is nothing to move onto: the pair stays connected
  // and the connection keeps to its relay.
  if (!core->utp || e->utp_socket || e->awaiting_utp_accept) return;
  // Who opens the uTP connection depends on the comparison of the pair, not on who sent the offer.
  // The other side only notes that it waits, and on_recv accepts from the first suitable packet.
  if (vesk_ice_compare_roles(core, e) > 0) {
    vesk_utp_socket* slot = vesk_utp_connect_ice(core, agent);
    if (!slot) {
      entry_fail(e);
      return;
    }
    e->utp_socket = slot;
    vesk_ice_install_utp_callbacks(e);
  } else {
    e->awaiting_utp_accept = 1;
  }
}

void on_recv(vesk_core* core, vesk_ice_agent* agent, const uint8_t* bytes, size_t length, void* arg) {
  vesk_ice_entry* e = entry_of(core, agent, arg);
  if (!e) return;
  if (e->utp_socket) {
    vesk_utp_input(core, e->utp_socket, bytes, length);
    return;
  }
  // Packets that arrive before this side knows it is the accepting one are dropped.
  if (!e->awaiting_utp_accept) return;
  vesk_utp_socket* slot = vesk_utp_input_accept(core, agent, bytes, length);
  // A packet that opens no connection leaves the entry waiting, so a later one can still do it.
  if (!slot) return;
  e->utp_socket = slot;
  e->awaiting_utp_accept = 0;
  vesk_ice_install_utp_callbacks(e);
  vesk_ice_utp_connected(core, slot, e);
}

// Makes the entry's agent and starts gathering; on failure the entry is given back.
int start_agent(vesk_core* core, vesk_ice_entry* e, bool controlling, const char* remote_sdp) {
  // A failure here or below leaves the agent in the entry; both callers then run release_claim,
  // which destroys it.
  e->agent = vesk_ice_create_agent(core, e->luid, e->ruid, controlling);
  if (!e->agent) return -1;
  if (remote_sdp && vesk_ice_agent_set_remote(e->agent, remote_sdp) != 0) return -1;
  // Callbacks and state are set before gathering starts, because gathering may finish inside that
  // call. Setting the state afterwards would overwrite what on_gathering_done had already moved it
  // to.
  vesk_ice_agent_set_callbacks(e->agent, on_state, ignore_candidate, on_gathering_done, on_recv, e);
  e->state = VESK_ICE_GATHERING;
  return vesk_ice_agent_gather(e->agent);
}

void retry(vesk_core* core, void* arg) {
  auto* r = static_cast<retry_record*>(arg);
  vesk_context* ctx = r->relay_conn;
  // The validity check comes first because ctx may be stale and must not be read before it passes.
  // The id then catches a context that now serves a different connection, and the pair must match
  // as well.
  bool still_relayed = vesk_context_is_valid(core, ctx) && connected(ctx) && ctx->id == r->connection_id &&
                       ctx->via_relay && !memcmp(ctx->luid, r->luid, 32) && !memcmp(ctx->ruid, r->ruid, 32);
  // Another connected context for the same pair that does not use a relay means the goal is
  // already reached, so no new attempt is made.
  bool direct = false;
  for (int i = 0; still_relayed && i < VESK_POOL_SIZE; i++) {
    vesk_context* other = &core->pool[i];
    if (other != ctx && connected(other) && !other->via_relay && !memcmp(other->luid, r->luid, 32) &&
        !memcmp(other->ruid, r->ruid, 32))
      direct = true;
  }
  if (still_relayed && !direct && core->ice_entries && !vesk_ice_find_entry(core, r->luid, r->ruid) &&
      vesk_ice_start_upgrade(core, ctx) == 0) {
    // The new entry was zeroed when claimed, so the count is written now: 0 + 1 = 1, which
    // schedule_retry refuses, making a second failure final. The entry may already have failed
    // during the start, hence the null check.
    vesk_ice_entry* e = vesk_ice_find_entry(core, r->luid, r->ruid);
    if (e) e->retry_count = r->retry_count + 1;
  }
  delete r;
}

void schedule_retry(vesk_core* core, vesk_ice_entry* e) {
  // Only a first attempt is retried, and only while its relayed connection is still known. This
  // holds for either role, and the retry itself runs as initiator.
  if (e->retry_count != 0 || !e->relay_conn) return;
  auto* r = new (std::nothrow) retry_record();
  if (!r) return;
  memcpy(r->luid, e->luid, 32);
  memcpy(r->ruid, e->ruid, 32);
  r->relay_conn = e->relay_conn;
  r->connection_id = e->relay_conn->id;
  r->retry_count = e->retry_count;
  // If the timer is not added, retry will never run to delete the record, so it is deleted here.
  if (!vesk_timer_add_once(core, retry, r, kRetryDelay)) delete r;
}

}  // namespace

int vesk_ice_entries_init(vesk_core* core) {
  if (core->ice_entries) return 0;
  auto* entries = new (std::nothrow) vesk_ice_entry[VESK_ICE_ENTRIES]();
  if (!entries) return -1;
  for (int i = 0; i < VESK_ICE_ENTRIES; i++) {
    entries[i].index = i;
    entries[i].state = VESK_ICE_CLOSED;
  }
  core->ice_entries = entries;
  return 0;
}

// Returns 1 when this side leads and -1 when the peer does, never 0. With a luid starting 0x80 and
// a ruid starting 0x7f the result is 1; a peer holding the two values the other way round gets -1.
// Equal values fall back to comparing host ids, and without a relayed connection to supply the
// peer's id the answer is -1.
int vesk_ice_compare_roles(vesk_core* core, const vesk_ice_entry* e) {
  int c = memcmp(e->luid, e->ruid, 32);
  if (c != 0) return c > 0 ? 1 : -1;
  if (!e->relay_conn) return -1;
  c = memcmp(core->host_id, e->relay_conn->rhid, 32);
  return c > 0 ? 1 : -1;
}

// Not a pure lookup: a matching entry that has failed, closed, or whose carried connection is no
// longer connected is reset on the way. A null result therefore also means the pair holds no slot
// any more.
vesk_ice_entry* vesk_ice_find_entry(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  if (!core->ice_entries) return nullptr;
  for (int i = 0; i < VESK_ICE_ENTRIES; i++) {
    vesk_ice_entry* e = &core->ice_entries[i];
    if (!e->in_use || memcmp(e->luid, luid, 32) != 0 || memcmp(e->ruid, ruid, 32) != 0) continue;
    bool live = e->state != VESK_ICE_FAILED && e->state != VESK_ICE_CLOSED && (!e->carried || connected(e->carried));
    if (live) return e;
    vesk_ice_reset_entry(e);
  }
  return nullptr;
}

// Frees what the entry holds and returns the slot. Sockets are closed before the agent they run
// over is destroyed. With an agent, all of its sockets are closed; without one, just the entry's
// own.
void vesk_ice_reset_entry(vesk_ice_entry* e) {
  if (!e) return;
  if (e->agent) {
    vesk_utp_close_agent_sockets(e->agent->core, e->agent);
  } else if (e->utp_socket) {
    vesk_utp_close(e->utp_socket);
  }
  e->utp_socket = nullptr;
  if (e->agent) vesk_ice_destroy_agent(e->agent);
  e->agent = nullptr;
  if (e->pending_offer) {
    // The request outlives the entry, so its callback is removed; no reply is sent from here.
    e->pending_offer->end = nullptr;
    e->pending_offer = nullptr;
  }
  e->carried = e->relay_conn = e->swapping_conn = nullptr;
  vesk_platform_free(e->pending_utp);
  e->pending_utp = nullptr;
  e->pending_utp_length = e->pending_utp_capacity = 0;
  e->in_use = 0;
  e->state = VESK_ICE_CLOSED;
}

int vesk_ice_start_upgrade(vesk_core* core, vesk_context* relayed) {
  if (!core->ice || !core->ice_entries || !relayed) return -1;
  // A live entry for the pair counts as success, so repeated calls do not start a second attempt.
  if (vesk_ice_find_entry(core, relayed->luid, relayed->ruid)) return 0;
  vesk_ice_entry* e = claim_entry(core, relayed, true);
  if (!e) return -1;
  if (start_agent(core, e, true, nullptr) != 0) {
    release_claim(e);
    return -1;
  }
  return 0;
}

int vesk_ice_accept_offer(vesk_core* core, vesk_context* ctx, const char* offer, vesk_rpc_server_request* req) {
  if (!core->ice || !core->ice_entries || !ctx || !offer) return -1;
  if (vesk_ice_find_entry(core, ctx->luid, ctx->ruid)) return -1;
  vesk_ice_entry* e = claim_entry(core, ctx, false);
  if (!e) return -1;
  // Gathering may finish inside the call that starts it: the request is in place first.
  e->pending_offer = req;
  if (start_agent(core, e, false, offer) != 0) {
    e->pending_offer = nullptr;
    release_claim(e);
    return -1;
  }
  // Hooked only after a successful start, and only if the request is still waiting; gathering that
  // finished inside start_agent has already answered it and cleared pending_offer.
  if (req && e->pending_offer == req) req->end = offer_request_ended;
  return 0;
}

void vesk_ice_periodic(vesk_core* core) {
  if (!core->ice_entries) return;
  uint32_t t = now(core);
  for (int i = 0; i < VESK_ICE_ENTRIES; i++) {
    vesk_ice_entry* e = &core->ice_entries[i];
    if (!e->in_use) continue;
    // The carried connection closed earlier; its teardown was put off until this pass. This path
    // skips schedule_retry, so such an entry is not tried again.
    if (e->pending_close) {
      e->pending_close = 0;
      vesk_ice_reset_entry(e);
      continue;
    }
    bool release = false;
    // READY entries have no age limit. Any other entry is kept up to an age of 300 seconds and
    // released at 301, even if ICE itself is connected.
    if (e->state == VESK_ICE_READY || t - e->created <= kEntryLifetime) {
      if ((e->upgrade_state == VESK_UPGRADE_SENT_UPGRADE || e->upgrade_state == VESK_UPGRADE_SENT_LAST) &&
          e->upgrade_started && t - e->upgrade_started > kUpgradeLimit) {
        e->swapping_conn = nullptr;
        entry_fail(e);
        release = true;
      } else if (e->state == VESK_ICE_FAILED || e->state == VESK_ICE_CLOSED) {
        release = true;
      } else if (e->state == VESK_ICE_GATHERING && t - e->created > kGatheringLimit) {
        release = true;
      }
    } else {
      release = true;
    }
    if (!release) continue;
    // Must come before the reset, which clears the relay_conn that the retry record is filled
    // from.
    schedule_retry(core, e);
    vesk_ice_reset_entry(e);
  }
}

void vesk_ice_connection_closed(vesk_core* core, vesk_context* ctx) {
  if (!core->ice_entries || !ctx) return;
  for (int i = 0; i < VESK_ICE_ENTRIES; i++) {
    vesk_ice_entry* e = &core->ice_entries[i];
    if (!e->in_use) continue;
    if (e->relay_conn == ctx) {
      e->relay_conn = nullptr;
      // These states still need the relayed connection to trade offer and answer. From CONNECTING
      // on, the exchange is done and the attempt continues without it.
      if (e->state == VESK_ICE_IDLE || e->state == VESK_ICE_GATHERING || e->state == VESK_ICE_POLLING_ANSWER)
        entry_fail(e);
    }
    if (e->swapping_conn == ctx) e->swapping_conn = nullptr;
    if (e->carried == ctx) {
      e->carried = nullptr;
      // Only flagged here, so the agent and uTP socket are not torn down while the connection is
      // still being closed; vesk_ice_periodic does it.
      e->pending_close = 1;
    }
  }
}

// Fails the entries that still hold an unanswered offer. Each request's callback is removed first,
// so its end does not come back to the entry.
void vesk_ice_relay_lost(vesk_core* core) {
  if (!core->ice_entries) return;
  for (int i = 0; i < VESK_ICE_ENTRIES; i++) {
    vesk_ice_entry* e = &core->ice_entries[i];
    if (!e->in_use || !e->pending_offer) continue;
    e->pending_offer->end = nullptr;
    e->pending_offer = nullptr;
    entry_fail(e);
  }
}

// Clears the entry's pointer to a uTP socket, so that a later reset does not close it through a
// stale pointer.
void vesk_ice_forget_utp_socket(vesk_core* core, vesk_utp_socket* slot) {
  if (!core->ice_entries || !slot) return;
  for (int i = 0; i < VESK_ICE_ENTRIES; i++)
    if (core->ice_entries[i].utp_socket == slot) core->ice_entries[i].utp_socket = nullptr;
}

const char* vesk_ice_state_name(int32_t state) {
  // Indexed by the state's value, so the order here and the bound of 8 must change together with
  // the state constants.
  static const char* const names[] = {"IDLE",      "GATHERING", "POLLING_ANSWER", "CONNECTING",
                                      "CONNECTED", "READY",     "FAILED",         "CLOSED"};
  return state >= 0 && state < 8 ? names[state] : "UNKNOWN";
}

const char* vesk_ice_upgrade_state_name(int32_t state) {
  static const char* const names[] = {"none", "sent_upgrade", "sent_last", "complete"};
  return state >= 0 && state < 4 ? names[state] : "unknown";
}

// Writes one array element per slot in use, and a valid empty array when the table does not exist.
void vesk_ice_list(vesk_core* core, vesk_cbor_writer* w) {
  vesk_cbor_writer_array(w);
  for (int i = 0; core->ice_entries && i < VESK_ICE_ENTRIES; i++) {
    const vesk_ice_entry* e = &core->ice_entries[i];
    if (!e->in_use) continue;
    vesk_cbor_writer_open_map_element(w);
    vesk_cbor_put_int(w, "slot", e->index);
    vesk_cbor_put_text(w, "state", vesk_ice_state_name(e->state));
    vesk_cbor_put_text(w, "upgradeState", vesk_ice_upgrade_state_name(e->upgrade_state));
    vesk_cbor_put_bytes(w, "luid", e->luid, 32);
    vesk_cbor_put_bytes(w, "ruid", e->ruid, 32);
    vesk_cbor_put_bool(w, "initiator", e->initiator);
    vesk_cbor_put_bool(w, "outgoingSwapped", e->outgoing_swapped);
    vesk_cbor_put_bool(w, "incomingSwapped", e->incoming_swapped);
    vesk_cbor_put_bool(w, "hasUtpSocket", e->utp_socket != nullptr);
    vesk_cbor_put_bool(w, "hasRelayConn", e->relay_conn != nullptr);
    vesk_cbor_put_bool(w, "awaitingUtpAccept", e->awaiting_utp_accept);
    vesk_cbor_put_bool(w, "pendingClose", e->pending_close);
    vesk_cbor_put_int(w, "retryCount", e->retry_count);
    vesk_cbor_put_int64(w, "age", (int64_t)(core->seconds - e->created));
    // An upgrade_started of 0 means no upgrade has begun and is written as -1, which keeps it
    // apart from one that began in the current second.
    vesk_cbor_put_int64(w, "upgradeAge", e->upgrade_started ? (int64_t)(core->seconds - e->upgrade_started) : -1);
    vesk_cbor_put_int64(w, "pendingUtpBytes", (int64_t)e->pending_utp_length);
    vesk_cbor_writer_close(w);
  }
  vesk_cbor_writer_close(w);
}
