// One request to the core at a time: the services' core-link mutex is held from sending
// the request until its reply, the time limit or the loss of the link, so every core
// call of the dashboard, of its mirror and of the store's signer runs in turn.
#include "dashboard/lib/core_call.h"

#include <boost/asio/use_awaitable.hpp>

#include "document-store/sqlite/blocking.h"
#include "sdk/rpc_client.h"

namespace vesk::dashboard {

CoreReply call_kernel(app_base::SharedApp* link, std::string_view op, CborValue args) {
  if (link == nullptr) return std::unexpected(std::string("no kernel attached"));
  std::lock_guard lock(link->mutex);
  if (!link->app || !link->app->client) return std::unexpected(std::string("no kernel attached"));
  auto reply = sdk::rpc_one_shot(*link->app->client, op, std::move(args));
  if (!reply) return std::unexpected(reply.error().message());
  return std::move(*reply);
}

CoreReply call_kernel(const app_base::Services& services, std::string_view op, CborValue args) {
  return call_kernel(services.app.get(), op, std::move(args));
}

boost::asio::awaitable<CoreReply> call_kernel_async(std::shared_ptr<app_base::Services> services, std::string op,
                                                    CborValue args) {
  if (!services || !services->app) co_return std::unexpected(std::string("no kernel attached"));
  auto link = services->app;
  Future<CborValue, std::string> request([link, op = std::move(op), args = std::move(args)](auto done) {
    auto result = std::make_shared<CoreReply>(std::unexpected(std::string()));
    submit_blocking([result, link, op, args] { *result = call_kernel(link.get(), op, args); },
                    [result, done](std::optional<std::string> failure) {
                      if (failure) *result = std::unexpected(*failure);
                      done([result] { return *result; });
                    });
  });
  auto reply = co_await request.async_wait(boost::asio::use_awaitable);
  co_return reply;
}

Update& map_builder_insert(Update& update, const std::string& key, CborValue value) {
  update.set.insert_or_assign(key, std::move(value));
  return update;
}

std::optional<Bytes> take_hid_bytes(std::optional<CborValue> value) {
  if (!value) return std::nullopt;
  const CborValue* hid = cbor_map_get(*value, "hid");
  if (hid == nullptr || !hid->is_bytes()) return std::nullopt;
  return *hid->as_bytes();
}

}  // namespace vesk::dashboard
