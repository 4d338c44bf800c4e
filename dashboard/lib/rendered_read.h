// Reading rendered.db from a task: the work runs on the store's blocking pool holding
// the connection's lock, so the task waits without holding a runtime worker, and the
// lock is never held while the reply is built.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "document-store/render_sqlite/render_sqlite.h"
#include "document-store/sqlite/blocking.h"

namespace vesk::dashboard {

// work's result, or nothing when the connection is missing or the work did not run.
template <class T>
boost::asio::awaitable<std::optional<T>> read_rendered(RenderedDb rendered, std::function<T(sqlite3*)> work) {
  std::shared_ptr<GuardedConnection> connection = rendered.connection;
  if (!connection) co_return std::nullopt;
  Future<T, std::string> read([connection, work = std::move(work)](auto done) {
    auto result = std::make_shared<std::optional<T>>();
    submit_locked(
        connection, [result, work](GuardedConnection& c) { *result = work(c.db()); },
        [result, done](std::optional<std::string> failure) {
          done([result, failure]() -> std::expected<T, std::string> {
            if (failure || !*result) return std::unexpected(failure.value_or("no result"));
            return std::move(**result);
          });
        });
  });
  auto outcome = co_await read.async_wait(boost::asio::use_awaitable);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

}  // namespace vesk::dashboard
