// The diagnostic methods of the front end, which look into ds.db as it is stored:
// "debug.ds.export_plain", "debug.ds.get", "debug.ds.list", "debug.document.inspect",
// "debug.document.edits" and "debug.document.verify", registered in that order, each
// request a task of the application's runtime answered exactly once. None of them
// writes to the store or emits a signal; only the plaintext export writes a file, at a
// path the user chose.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app-base/databases.h"
#include "document-store/store/store.h"
#include "sdk/rpc_server.h"

namespace vesk::app_base {

void register_debug_endpoints(sdk::RpcServer& server, std::shared_ptr<Services> services);

// The CBOR form of a root's (already paged) version history:
// {"original", "states", "edits", "editCount"}. Each edit is its stored envelope's
// entries (none when the bytes do not decode to a map), then "hash", "receivedAt",
// "updatedAt" and, when the entry carries a signature list, "signed": [{"uid", "sign",
// "algo", "signerId"?, "claim"?}]. An absent state is null. Never fails.
CborValue edit_record_to_cbor(const VersionHistory& history);

// The page of "debug.ds.list": at most 200 rows (0 is read as 1), 50 by default.
inline constexpr uint64_t kDsListDefaultLimit = 50;
inline constexpr uint64_t kDsListMaxLimit = 200;

// The signatures of one log entry checked with the store's verifier, in the entry's
// order: none when the store has no verifier, an empty list when the entry carries no
// signatures. Every signature goes to the verifier, one after another; a verdict other
// than valid (or a verifier failure) counts as not valid. NotFound when nothing is
// logged under the hash.
StoreTask<std::optional<std::vector<bool>>> verify_log_entry(Store store, Hash hash);

}  // namespace vesk::app_base
