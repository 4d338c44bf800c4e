// The pieces of the core data mirror, private to the dashboard module: the readers of
// the rendered contact, request, identity and pullRoots tables, the steps that copy the
// core's identities, contacts and requests into documents, the steps that carry the
// documents back into the core, and the pull roots. Every step is a task of the
// application's runtime that reports nothing: a failure skips what it concerns.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app-base/databases.h"
#include "app-base/signal_bus.h"
#include "document-store/render_sqlite/render_sqlite.h"
#include "sdk/rpc_client.h"
#include "sdk/rpc_server.h"

namespace vesk::dashboard {

using ServicesPtr = std::shared_ptr<app_base::Services>;
using BusPtr = std::shared_ptr<app_base::SignalBus>;
template <class T = void>
using Task = boost::asio::awaitable<T>;

// ---------------------------------------------------------------------------
// Values as the rendered tables give them back: byte strings of a document read as
// lowercase hex text, so an id may be either.

// A byte string as lowercase hex, a text unchanged; nothing for any other value.
std::optional<std::string> id_text(const CborValue* value);
// A byte string unchanged, a text decoded as hex; nothing otherwise.
std::optional<Bytes> id_bytes(const CborValue* value);
// The bytes of the first entry named key when value is a map and that entry holds a
// byte string.
std::optional<Bytes> cbor_map_get_bytes(const CborValue& value, std::string_view key);
// Whether the first "privkey" of an "identity.list" element is true; its uid then.
std::optional<Bytes> local_identity_uid(const CborValue& element);
// The current time in whole seconds since 1970.
int64_t now_seconds();

// ---------------------------------------------------------------------------
// Readers of rendered.db; a failing statement gives no rows.
//
// A row is the user's own when its document's "uid" is a byte string equal to the local
// identity it is stored under: the rendered "uid" column holds a document's uid only
// when it is a byte string, and "luid" the identity the row came in for. The store takes
// such a document only signed by that uid, made here or on another of the user's
// devices. Only own rows may drive the core or open a document to a peer; any other row,
// whoever wrote it, is data to show.

struct RequestRow {
  Bytes hash;
  CborValue content;
  std::optional<Bytes> author;  // the local identity whose own row this is
};

struct ContactRow {
  Bytes hash;
  CborValue content;
};

// Every request row, its author set on the own ones.
Task<std::vector<RequestRow>> load_requests(RenderedDb rendered);
// The own contact rows of uid that name their contact by a byte string.
Task<std::vector<ContactRow>> load_contact_rows(RenderedDb rendered, Bytes uid);
// Their contents alone.
Task<std::vector<CborValue>> load_contacts(RenderedDb rendered, Bytes uid);
// The "contactUid" (as hex text) of every row load_contacts gives.
Task<std::set<std::string>> known_contact_uids(RenderedDb rendered, Bytes uid);
// Whether an own contact row of a names b, or one of b names a: one indexed look-up
// each way, whatever the table holds.
Task<bool> own_contact_either_way(RenderedDb rendered, Bytes a, Bytes b);
// The same on the calling thread, when rendered.db is free at once and the look-up's
// index is made; nothing otherwise (it never waits for the connection there).
std::optional<bool> own_contact_either_way_now(const RenderedDb& rendered, const Bytes& a, const Bytes& b);
// The identity document with that hash (an identity's uid).
Task<std::optional<CborValue>> load_identity_doc(RenderedDb rendered, Bytes hash);
// The identity documents of those hashes that have one, read under one hold of the
// connection.
Task<std::map<Bytes, CborValue>> load_identity_docs(RenderedDb rendered, std::vector<Bytes> hashes);

// ---------------------------------------------------------------------------
// Copying the core into documents.

Task<> sync_contacts(ServicesPtr services, RenderedDb rendered);
Task<> sync_requests(ServicesPtr services, RenderedDb rendered);
Task<> mirror_identities(ServicesPtr services, RenderedDb rendered, BusPtr bus);

// Host map helpers: the id of a host ("hostId", else "host_id") as text, and the text
// elements of its "transports".
std::optional<std::string> host_id_hex(const CborValue& host);
std::vector<std::string> host_transports(const CborValue& host);

// ---------------------------------------------------------------------------
// Carrying the documents into the core.

Task<> sync_signers(ServicesPtr services, RenderedDb rendered);
Task<> apply_identity_updates(ServicesPtr services, RenderedDb rendered);
// The name of each own identity's document, when the rule for names takes it and the
// core's record holds another, is given to the core (identity_name.cpp).
Task<> apply_identity_names(ServicesPtr services, RenderedDb rendered);
Task<> import_contacts(ServicesPtr services, RenderedDb rendered, BusPtr bus);
Task<> apply_request_decisions(ServicesPtr services, RenderedDb rendered);
// The five steps above, in that order.
Task<> reconcile_core_state(ServicesPtr services, RenderedDb rendered, BusPtr bus);
// The mirror steps, then the five reconciliation steps.
Task<> refresh_core_mirror(ServicesPtr services, RenderedDb rendered, BusPtr bus);

// Closes every open join-window document of uid (opened no later than opened_by when
// given); the edits' results are dropped.
Task<> close_join_windows(ServicesPtr services, std::vector<RequestRow> rows, Bytes uid,
                          std::optional<uint64_t> opened_by);

// The longest join window the core keeps open, in seconds; a window asked for with no
// usable ttl lasts the default.
inline constexpr int64_t kJoinTtlMax = 3600;
inline constexpr int64_t kJoinTtlDefault = 600;

// ---------------------------------------------------------------------------
// Pull roots and the sync scope.

struct PullRoots {
  Bytes hash;
  std::set<std::string> roots;  // lowercase hex
};
// The own pullRoots row of uid.
Task<std::optional<PullRoots>> load_pull_roots(RenderedDb rendered, Bytes uid);
// Adds the roots uid's own pullRoots document lacks, in one write (none when it lists
// them all), and asks sync to pull from uid's peers once.
Task<> add_pull_roots(ServicesPtr services, RenderedDb rendered, BusPtr bus, Bytes uid, std::vector<Bytes> roots);
Task<> add_pull_roots(ServicesPtr services, RenderedDb rendered, BusPtr bus, Bytes uid, Bytes root);
// The scope of one pull: the identity, contact and request hashes, then the pull roots
// of uid's own pullRoots rows; empty at once when rendered.db is busy.
std::vector<Hash> sync_scope_for_peer(const RenderedDb& rendered, const Bytes& uid);

// ---------------------------------------------------------------------------
// The verification service's answer to one "identity.verify.request" item, sent on
// core; false when the item is no such request (nothing is sent then).
bool answer_verify_request(sdk::RpcClient& core, const RenderedDb& rendered, const CborValue& item);

// The share resolver's decision for one identity document.
Task<bool> resolve_contact_share(ServicesPtr services, RenderedDb rendered, Bytes peer, Hash root,
                                 CborValue document);

// Runs task on the application's runtime and waits for it on the calling thread (never
// a worker of the runtime).
void block_on(Task<> task);

}  // namespace vesk::dashboard
