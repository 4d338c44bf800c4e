// The document and trash methods of the front end: "document.add", "document.edit",
// "document.save", "document.delete", "document.get", "document.purge", "trash.list"
// and "trash.restore", registered in that order, each request a task of the
// application's runtime answered exactly once. Also the readers of their positional
// arguments, which the debug and schema methods share. The store does the document
// work; these methods read arguments, map errors to codes and emit the signals.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app-base/databases.h"
#include "app-base/signal_bus.h"
#include "document-store/store/store.h"
#include "sdk/rpc_server.h"

namespace vesk::app_base {

void register_ds_endpoints(sdk::RpcServer& server, std::shared_ptr<Services> services,
                           std::shared_ptr<SignalBus> bus);

// ---------------------------------------------------------------------------
// Argument readers: args is a request's args value, read by zero-based position. Each
// failure text goes back unchanged as err 400.

// "integer", "bytes", "float", "text", "bool", "null", "other" (a tagged value), "array",
// "map".
std::string_view value_kind_name(const CborValue& value);

// "args must be an array (arg <i>)", "missing argument at index <i>", then
// "arg <i>: expected bytes, got <kind>"; any length.
std::expected<Bytes, std::string> parse_bytes_arg(const CborValue& args, size_t index);
// The bytes reader's failures, then "arg <i>: hash must be 32 bytes, got <n>".
std::expected<Hash, std::string> parse_hash_arg(const CborValue& args, size_t index);
// "arg <i>: expected text, got <kind>".
std::expected<std::string, std::string> parse_text_arg(const CborValue& args, size_t index);
// Position 2 as a map: "arg 2: document: NotAMap".
std::expected<Document, std::string> parse_document_arg(const CborValue& args);
// Position 0 as 64 hexadecimal digits when it is a text ("arg 0: hex string must be 64
// chars, got <n>", "arg 0: invalid hex character"), else as a 32-byte hash.
std::expected<Hash, std::string> parse_hash_or_hex_arg(const CborValue& args);
// Position 1 of "document.edit": a 32-byte hash, or a map of equality pairs whose keys
// are rewritten ("@" to "$", ":" to ".") and whose "hash" must hold 32 bytes.
std::expected<Filter, std::string> parse_edit_filter(const CborValue& args);

// ---------------------------------------------------------------------------
// The store's purge as the methods use it: the document (live or trashed) and its
// descendants removed for good, then rendered. Nothing purged is NotFound and renders
// nothing.
StoreTask<std::vector<Hash>> purge_document(Store store, Hash hash);

// The trash newest first (a stable sort on deleted_at, compared unsigned), at most
// limit rows.
std::vector<TrashEntry> trash_newest_first(std::vector<TrashEntry> rows, std::optional<uint64_t> limit);

}  // namespace vesk::app_base
