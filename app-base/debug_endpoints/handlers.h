// The bodies of the six debug methods and the argument check they share, private to
// this folder. Each reads its arguments, runs its reads and answers exactly once.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app-base/debug_endpoints/debug_endpoints.h"

namespace vesk::app_base::debug {

using Task = boost::asio::awaitable<void>;
using ServicesRef = std::shared_ptr<Services>;

Task handle_debug_ds_export_plain(CborValue args, sdk::ReplyHandle reply, ServicesRef services);
Task handle_debug_ds_get(CborValue args, sdk::ReplyHandle reply, ServicesRef services);
Task handle_debug_ds_list(CborValue args, sdk::ReplyHandle reply, ServicesRef services);
Task handle_debug_document_inspect(CborValue args, sdk::ReplyHandle reply, ServicesRef services);
Task handle_debug_document_edits(CborValue args, sdk::ReplyHandle reply, ServicesRef services);
Task handle_debug_document_verify(CborValue args, sdk::ReplyHandle reply, ServicesRef services);

// Position 0 of "debug.document.*": "args must be array", "missing [hash: bytes]",
// "expected [hash: bytes]", "hash must be 32 bytes".
std::expected<Hash, std::string> document_hash_arg(const CborValue& args);

// An unsigned integer at the position, else the fallback (missing, negative, too large,
// another kind).
uint64_t u64_arg_or(const CborValue& args, size_t index, uint64_t fallback);

inline void bad_args(sdk::ReplyHandle reply, std::string text) { sdk::reply_err(std::move(reply), 400, std::move(text)); }
// err 500 "<method>: <text>".
inline void failed(sdk::ReplyHandle reply, std::string_view method, const std::string& text) {
  sdk::reply_err(std::move(reply), 500, std::string(method) + ": " + text);
}

inline CborValue key(const char* name) { return CborValue::text(name); }

}  // namespace vesk::app_base::debug
