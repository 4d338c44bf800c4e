// The bodies of the eight methods, private to this folder: each reads its arguments,
// runs its store operation, emits its signal on success and answers exactly once.
#pragma once

#include "app-base/ds_endpoints/ds_endpoints.h"

namespace vesk::app_base::ds {

using Task = boost::asio::awaitable<void>;
using ServicesRef = std::shared_ptr<Services>;
using BusRef = std::shared_ptr<SignalBus>;

Task handle_document_add(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus);
Task handle_document_get(CborValue args, sdk::ReplyHandle reply, ServicesRef services);
Task handle_document_edit(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus);
Task handle_document_save(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus);
Task handle_document_delete(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus);
Task handle_document_purge(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus);
Task handle_trash_list(CborValue args, sdk::ReplyHandle reply, ServicesRef services);
Task handle_trash_restore(CborValue args, sdk::ReplyHandle reply, ServicesRef services, BusRef bus);

// err 400 with a reader's text.
inline void bad_args(sdk::ReplyHandle reply, std::string text) { sdk::reply_err(std::move(reply), 400, std::move(text)); }
// err 500 "<method>: <displayed store error>".
inline void store_failed(sdk::ReplyHandle reply, std::string_view method, const StoreError& error) {
  sdk::reply_err(std::move(reply), 500, std::string(method) + ": " + error.message());
}

inline CborValue hash_value(const Hash& h) { return CborValue::bytes(h.span()); }
inline CborValue hash_list(const std::vector<Hash>& hashes) {
  CborValue::Array out;
  out.reserve(hashes.size());
  for (const Hash& h : hashes) out.push_back(hash_value(h));
  return CborValue::array(std::move(out));
}

}  // namespace vesk::app_base::ds
