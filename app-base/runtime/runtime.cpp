// The runtime's pool lives for the whole process: tasks may still be running when
// static objects are destroyed, so it is never torn down.
#include "app-base/runtime/runtime.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vesk::app_base {

namespace {

boost::asio::thread_pool& pool() {
  static auto* workers = new boost::asio::thread_pool(kRuntimeWorkers);
  return *workers;
}

}  // namespace

boost::asio::any_io_executor runtime_executor() { return pool().get_executor(); }

void spawn_task(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(runtime_executor(), std::move(task), boost::asio::detached);
}

void run_after(std::chrono::milliseconds d, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_executor(), d);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
}

}  // namespace vesk::app_base
