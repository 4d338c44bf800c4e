// The application's shared async runtime: one process-wide pool of worker threads, made
// on first use, on which method bodies and render announcements run as tasks. Database
// statements keep to the store's own blocking pool; nothing here waits on them.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vesk::app_base {

inline constexpr unsigned kRuntimeWorkers = 4;

boost::asio::any_io_executor runtime_executor();

// Starts task on the runtime and returns at once; nobody awaits or cancels it, so it
// must answer whoever waits for it by itself.
void spawn_task(boost::asio::awaitable<void> task);

// Runs fn on the runtime once d has passed.
void run_after(std::chrono::milliseconds d, std::function<void()> fn);

}  // namespace vesk::app_base
