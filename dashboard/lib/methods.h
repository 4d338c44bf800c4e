// The dashboard's method handlers and the pieces of the service setup, private to the
// dashboard module. Each handler that does more than a constant reply runs its work as
// a task of the application's runtime and answers exactly once.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app-base/databases.h"
#include "app-base/signal_bus.h"
#include "document-store/render_sqlite/render_sqlite.h"
#include "document-store/sqlite/statement.h"
#include "document-store/store/store.h"
#include "sdk/rpc_server.h"

namespace vesk::dashboard {

using ServicesRef = std::shared_ptr<app_base::Services>;

// ---------------------------------------------------------------------------
// State, status and the core passthrough.

// The second item of every "signals" subscription.
CborValue backend_health();
// ["ok"], then ["backend.health", {...}]; the request stays open for the bus.
void handle_dashboard_signals(sdk::MethodCall call, sdk::ReplyHandle handle);
void handle_kernel_version(sdk::MethodCall call, sdk::ReplyHandle handle);
sdk::MethodHandler handle_introduction_requests();
// "vesk": [op, args?] to the core.
sdk::MethodHandler handle_core_passthrough(ServicesRef services);
// One of the core operations served under its own name.
sdk::MethodHandler handle_core_op_forward(ServicesRef services, std::string name);

// The nine core operations the dashboard serves under their own names, in table order.
const std::vector<std::string>& forwarded_core_ops();

// ---------------------------------------------------------------------------
// Rendered identity reads.

// A stored JSON value turned into its display form: {"__buf": hex} (that one entry, a
// text value) becomes the hex text; arrays and other maps are converted element by element.
CborValue unwrap_buf_values(const CborValue& value);
// A rendered row's stored JSON text in its display form; nothing when it does not parse.
std::optional<CborValue> rendered_content(const std::string& json);
// Sets key in a map's entries, replacing the first entry of that key or appending.
void push_row_field(CborValue::Map& entries, const std::string& key, CborValue value);

struct RenderedRow {
  Bytes hash;
  std::string content;
};
// Runs "SELECT hash, content FROM <table>"-like sql with values bound to its parameters
// on the connection (the caller holds its lock) and returns every row whose two columns
// read as bytes and text; a failing statement ends the walk with the rows read so far
// (none when the values do not bind).
std::vector<RenderedRow> read_rendered_rows(sqlite3* db, std::string_view sql, std::span<const SqlValue> values = {});
// The stored JSON text of the identity document hash; nothing when there is none or a
// step fails. The caller holds the connection's lock.
std::optional<std::string> read_identity_content(sqlite3* db, const Bytes& hash);

sdk::MethodHandler handle_identity_get(RenderedDb rendered);
// "identity.list" keeps what it built between calls and watches the connection's writes
// through its update and rollback hooks, which are the list's: nothing else may set them.
sdk::MethodHandler handle_identity_list(RenderedDb rendered);
sdk::MethodHandler handle_schema_temporal(RenderedDb rendered);

// ---------------------------------------------------------------------------
// Identity creation.

// How a signed genesis from the core enters the store (the store's injection of signed
// envelopes); tests hand in their own.
using GenesisInjector = std::function<StoreTask<InjectOutcome>(SignedEnvelope envelope, Bytes luid)>;
// Whether this build's store takes signed envelopes from elsewhere (Store::inject).
template <class S = Store>
inline constexpr bool kStoreTakesEnvelopes = requires(const S& store, SignedEnvelope envelope, Bytes luid) {
  store.inject(std::move(envelope), std::move(luid));
};
// The store's own injection.
GenesisInjector store_genesis_injector(std::shared_ptr<Store> store);
// The "signed" value of the core's reply as signatures: all or nothing, empty on any fault.
std::vector<Signature> decode_signature_list(const CborValue* value);

sdk::MethodHandler handle_identity_create(ServicesRef services, GenesisInjector inject);

// ---------------------------------------------------------------------------
// Identity names.

inline constexpr size_t kNameMaxBytes = 255;
inline constexpr const char* kNameEmptyText = "Type a name: it cannot be empty or only spaces.";
inline constexpr const char* kNameTooLongText =
    "That name is too long: a name has at most 255 bytes (fewer letters when they carry accents or come from "
    "other scripts).";
// The name as it is kept (blanks at either end removed), or the refusal's text.
std::expected<std::string, std::string> check_identity_name(std::string_view given);
// "identity.rename" [uid, name]: the identity's document, then the core, get the checked
// name; answers the name kept.
sdk::MethodHandler handle_identity_rename(ServicesRef services, std::shared_ptr<app_base::SignalBus> bus);

// ---------------------------------------------------------------------------
// Document types.

// "identity", "contact", "introduction", "introduction-request", "pullRoots", "request".
std::vector<TypeDef> dashboard_type_defs();
// Registers each with the store; a refused registration is skipped without a word.
void register_dashboard_types(Store& store);

}  // namespace vesk::dashboard
