// The dashboard's road to the embedded core: one request at a time over the services'
// core link, holding the link's lock from sending to the reply (at most 15 s), and the
// small CBOR helpers the dashboard's methods and mirror share. Hex text is the CBOR
// layer's to_hex / from_hex; first-entry map look-up is its cbor_map_get.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app-base/databases.h"
#include "document-store/cbor/cbor.h"
#include "document-store/operators/operators.h"

namespace vesk::dashboard {

// The result of one core request: the ack's data, or the failure's text.
using CoreReply = std::expected<CborValue, std::string>;

// Sends {"op", "args", "id"} to the core and waits for its one reply. Failure texts:
// "no kernel attached" (no core link; nothing is sent), or the app link's own text with
// nothing added: "rpc error <code>: <msg>" for the core's error reply,
// "request timed out after 15s", "disconnected from vesk-core", "decode: ...".
// Blocks the calling thread for the whole request: never call it on a worker of the
// application's runtime (tasks await call_kernel_async).
CoreReply call_kernel(const app_base::Services& services, std::string_view op, CborValue args);
// The same over a core link of its own (a clone held by a thread or the directory link).
CoreReply call_kernel(app_base::SharedApp* link, std::string_view op, CborValue args);

// call_kernel run on the store's blocking pool, for tasks of the application's runtime:
// a slow core holds a blocking-pool thread, never a runtime worker.
boost::asio::awaitable<CoreReply> call_kernel_async(std::shared_ptr<app_base::Services> services, std::string op,
                                                    CborValue args);

// The "$set" step of the update builder: key set to value, replacing an earlier value.
Update& map_builder_insert(Update& update, const std::string& key, CborValue value);

// The bytes of the first "hid" entry when value is a map holding a byte string there
// (the reply of the core's "host.get"); nothing in every other case.
std::optional<Bytes> take_hid_bytes(std::optional<CborValue> value);

}  // namespace vesk::dashboard
