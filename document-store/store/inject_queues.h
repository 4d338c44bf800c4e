// The queues that serialise injections into one tree: one asynchronous mutex per root,
// made the first time the root is injected and kept for the life of the store. Waiters
// are served first come, first served; a waiting task holds no thread.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "document-store/domain/hash.h"

namespace vesk {

class AsyncMutex {
 public:
  // Completes, on the caller's executor, once the caller holds the mutex; the caller
  // then makes the Guard that gives it back.
  static boost::asio::awaitable<void> acquire(std::shared_ptr<AsyncMutex> mutex);

  class Guard {
   public:
    explicit Guard(std::shared_ptr<AsyncMutex> m) : mutex_(std::move(m)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { mutex_->unlock(); }

   private:
    std::shared_ptr<AsyncMutex> mutex_;
  };

 private:
  struct Acquire;
  void unlock();

  std::mutex m_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

class InjectQueues {
 public:
  // The root's mutex, made when the root has none yet.
  std::shared_ptr<AsyncMutex> of(const Hash& root);

 private:
  std::mutex m_;
  std::map<Hash, std::shared_ptr<AsyncMutex>> queues_;
};

namespace store_detail {
std::shared_ptr<InjectQueues> new_inject_queues();
}

}  // namespace vesk
