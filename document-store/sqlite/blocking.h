// How the document store's databases are used from asynchronous code: each connection
// sits behind a lock that grants turns in request order, statements run on a shared
// blocking pool (a short read by key on the caller's thread when the connection is free),
// and every operation hands back a lazy Future that starts its work when
// first waited on and, once started, runs to the end even if nobody waits any more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "document-store/domain/errors.h"
#include "document-store/sqlite/sqlite.h"
#include "document-store/sqlite/statement.h"

namespace vesk {

// A lock whose turns go out in the order they were requested. A place in line is taken
// with request() and served by wait(); release() ends a turn, or gives up a place that
// was never served (a task that never ran), so the line never stalls. No poisoned state.
class FifoMutex {
 public:
  using Ticket = uint64_t;

  Ticket request();
  // A turn served at once when nobody holds the lock or waits for it; nothing otherwise.
  std::optional<Ticket> try_request();
  void wait(Ticket ticket);
  void release(Ticket ticket);
  // Places taken and not yet released, the turn being served included.
  uint64_t outstanding() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  Ticket next_ = 0;
  Ticket serving_ = 0;
  std::set<Ticket> given_up_;
};

// One database connection and the lock every use of it goes through. last_received_at
// is ds.db's: the largest received_at the edit log holds, kept under the same lock, as
// are the connection's prepared statements (gone before the connection closes).
struct GuardedConnection {
  explicit GuardedConnection(SqliteConnection c) : connection(std::move(c)) {}
  sqlite3* db() const { return connection.get(); }

  FifoMutex mutex;
  SqliteConnection connection;
  int64_t last_received_at = std::numeric_limits<int64_t>::min();
  // Writes over, whether they took effect or not (Persistence::changes).
  std::atomic<uint64_t> changes{0};
  StatementCache statements;
};

// Runs work(connection) on the blocking pool, holding the connection's lock from before
// the work until after it. The place in line is taken here, so turns follow the order of
// the calls. after(failure) runs on the pool thread once the lock is free again:
// failure is empty when work returned, else a description of why the task did not
// complete (it threw, or the pool dropped it unrun).
void submit_locked(std::shared_ptr<GuardedConnection> connection,
                   std::function<void(GuardedConnection&)> work,
                   std::function<void(std::optional<std::string> failure)> after);

// The same, except that when nobody holds the connection or waits for it the work runs
// at once on the calling thread, which then needs no pool thread woken and no reply
// posted back: for a read of a few rows by key, over sooner than a trip through the pool.
void run_locked_here_when_free(std::shared_ptr<GuardedConnection> connection,
                               std::function<void(GuardedConnection&)> work,
                               std::function<void(std::optional<std::string> failure)> after);

// Runs work on the blocking pool without any lock (opening a database).
void submit_blocking(std::function<void()> work,
                     std::function<void(std::optional<std::string> failure)> after);

// E is the error: PersistenceError for ds.db's operations, a text for render batches.
template <class T, class E = PersistenceError>
class Future {
 public:
  using Result = std::expected<T, E>;
  // Turns the finished work's plain values into the result; runs on the waiting side.
  using Finisher = std::function<Result()>;
  using Done = std::function<void(Finisher)>;
  // Starts the work; calls done exactly once, from any thread.
  using Starter = std::function<void(Done)>;

  explicit Future(Starter starter)
      : state_(std::make_shared<State>()), starter_(std::make_shared<Starter>(std::move(starter))) {}

  static Future ready(Result result) {
    return Future([r = std::move(result)](Done done) { done([r] { return r; }); });
  }
  static Future failed(std::string text) {
    if constexpr (std::is_same_v<E, PersistenceError>)
      return ready(std::unexpected(PersistenceError::backend(std::move(text))));
    else
      return ready(std::unexpected(E(std::move(text))));
  }

  // Starts the work when it has not started and blocks until the result is there.
  Result get() {
    start();
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->finisher.has_value(); });
    Finisher f = std::move(*state_->finisher);
    lock.unlock();
    return f();
  }

  // Starts the work and waits at most d; true when the result is there (get() is then
  // immediate). Dropping the Future afterwards does not stop the work.
  bool wait_for(std::chrono::milliseconds d) {
    start();
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, d, [&] { return state_->finisher.has_value(); });
  }

  // Starts the work; callback(finisher) runs once when it is done, on the thread that
  // finished it (or at once when it already has).
  void on_complete(std::function<void(Finisher)> callback) {
    {
      std::unique_lock lock(state_->m);
      if (!state_->finisher) {
        // Once the lock is released the work may end on another thread, and the callback
        // may free this object (the frame of a coroutine it resumes): the rest runs on a
        // copy.
        Future self = *this;
        state_->continuation = std::move(callback);
        lock.unlock();
        self.start();
        return;
      }
    }
    Finisher f;
    {
      std::lock_guard lock(state_->m);
      f = std::move(*state_->finisher);
    }
    callback(std::move(f));
  }

  // Asio form: co_await future.async_wait(boost::asio::use_awaitable) yields the Result;
  // the conversion of the plain values runs on the waiter's executor. A coroutine whose
  // result is there once the work has started (a value at hand, a turn that was free, a
  // read run on its own thread) goes on at once on its own thread; only a result that
  // comes later is posted to it, so a ready value costs no wake-up of another thread.
  template <class Token>
  auto async_wait(Token&& token) {
    if constexpr (is_use_awaitable<std::decay_t<Token>>::value)
      return awaited(*this, token);
    else
      return posted_wait(std::forward<Token>(token));
  }

  // A Future of f applied to this one's result.
  template <class U>
  Future<U, E> then(std::function<typename Future<U, E>::Result(Result)> f) {
    auto self = *this;
    return Future<U, E>([self, f](typename Future<U, E>::Done done) mutable {
      self.on_complete([done, f](Finisher fin) { done([fin, f] { return f(fin()); }); });
    });
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    std::optional<Finisher> finisher;
    std::function<void(Finisher)> continuation;
  };

  template <class Token>
  struct is_use_awaitable : std::false_type {};
  template <class Executor>
  struct is_use_awaitable<boost::asio::use_awaitable_t<Executor>> : std::true_type {};

  // Awaiting it from a coroutine: the nested coroutine resumes its caller without any
  // handler being run inside the waiting call, so no stack builds up however many
  // results in a row are ready.
  template <class Executor>
  static boost::asio::awaitable<Result, Executor> awaited(Future self, boost::asio::use_awaitable_t<Executor> token) {
    self.start();
    if (std::optional<Finisher> f = self.finished()) co_return (*f)();
    co_return co_await self.posted_wait(token);
  }

  // The finisher, when the work is done.
  std::optional<Finisher> finished() {
    std::lock_guard lock(state_->m);
    if (!state_->finisher) return std::nullopt;
    return std::move(*state_->finisher);
  }

  template <class Token>
  auto posted_wait(Token&& token) {
    auto self = *this;
    return boost::asio::async_initiate<Token, void(Result)>(
        [self](auto handler) mutable {
          using H = decltype(handler);
          auto ex = boost::asio::get_associated_executor(handler);
          auto h = std::make_shared<H>(std::move(handler));
          auto work = std::make_shared<decltype(boost::asio::make_work_guard(ex))>(boost::asio::make_work_guard(ex));
          self.on_complete([h, work, ex](Finisher f) {
            boost::asio::post(ex, [h, work, f = std::move(f)]() mutable {
              (*h)(f());
              work->reset();
            });
          });
        },
        token);
  }

  void start() {
    {
      std::lock_guard lock(state_->m);
      if (state_->started) return;
      state_->started = true;
    }
    auto state = state_;
    (*starter_)([state](Finisher f) {
      std::unique_lock lock(state->m);
      if (state->continuation) {
        auto c = std::move(state->continuation);
        state->continuation = nullptr;
        lock.unlock();
        c(std::move(f));
        return;
      }
      state->finisher = std::move(f);
      state->cv.notify_all();
    });
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Starter> starter_;
};

}  // namespace vesk
