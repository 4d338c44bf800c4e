// The blocking pool and the request-ordered lock. The pool is one Boost.Asio
// thread_pool for the process; its queue is first in, first out, and a place in a
// connection's line is taken before the task is queued, so no thread ever waits for a
// turn whose task is still queued behind it.
#include "document-store/sqlite/blocking.h"

#include <exception>

#include <boost/asio/thread_pool.hpp>

namespace vesk {

namespace {

constexpr std::size_t kBlockingThreads = 32;

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
  return *pool;
}

// A queued task. When the pool destroys it unrun, its destructor still gives up the
// place in line and reports the task as cancelled.
struct BlockingTask {
  std::shared_ptr<GuardedConnection> connection;  // null: no lock
  std::optional<FifoMutex::Ticket> ticket;
  std::function<void(GuardedConnection&)> locked_work;
  std::function<void()> work;
  std::function<void(std::optional<std::string>)> after;
  bool ran = false;

  void run() {
    ran = true;
    std::optional<std::string> failure;
    if (connection) connection->mutex.wait(*ticket);
    try {
      if (connection)
        locked_work(*connection);
      else
        work();
    } catch (const std::exception& e) {
      failure = std::string("task panicked: ") + e.what();
    } catch (...) {
      failure = "task panicked";
    }
    if (connection) connection->mutex.release(*ticket);
    after(std::move(failure));
  }

  ~BlockingTask() {
    if (ran) return;
    if (connection) connection->mutex.release(*ticket);
    if (after) after(std::string("task was cancelled"));
  }
};

void post_task(std::shared_ptr<BlockingTask> task) {
  boost::asio::post(blocking_pool(), [task] { task->run(); });
}

}  // namespace

FifoMutex::Ticket FifoMutex::request() {
  std::lock_guard lock(m_);
  return next_++;
}

std::optional<FifoMutex::Ticket> FifoMutex::try_request() {
  std::lock_guard lock(m_);
  if (next_ != serving_) return std::nullopt;
  return next_++;
}

void FifoMutex::wait(Ticket ticket) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

void FifoMutex::release(Ticket ticket) {
  std::lock_guard lock(m_);
  if (ticket != serving_) {
    given_up_.insert(ticket);
    return;
  }
  ++serving_;
  while (given_up_.erase(serving_) != 0) ++serving_;
  cv_.notify_all();
}

uint64_t FifoMutex::outstanding() const {
  std::lock_guard lock(m_);
  return next_ - serving_ - given_up_.size();
}

void submit_locked(std::shared_ptr<GuardedConnection> connection,
                   std::function<void(GuardedConnection&)> work,
                   std::function<void(std::optional<std::string>)> after) {
  auto task = std::make_shared<BlockingTask>();
  task->ticket = connection->mutex.request();
  task->connection = std::move(connection);
  task->locked_work = std::move(work);
  task->after = std::move(after);
  post_task(std::move(task));
}

void run_locked_here_when_free(std::shared_ptr<GuardedConnection> connection,
                               std::function<void(GuardedConnection&)> work,
                               std::function<void(std::optional<std::string>)> after) {
  auto ticket = connection->mutex.try_request();
  if (!ticket) {
    submit_locked(std::move(connection), std::move(work), std::move(after));
    return;
  }
  auto task = std::make_shared<BlockingTask>();
  task->ticket = *ticket;
  task->connection = std::move(connection);
  task->locked_work = std::move(work);
  task->after = std::move(after);
  task->run();
}

void submit_blocking(std::function<void()> work, std::function<void(std::optional<std::string>)> after) {
  auto task = std::make_shared<BlockingTask>();
  task->work = std::move(work);
  task->after = std::move(after);
  post_task(std::move(task));
}

}  // namespace vesk
