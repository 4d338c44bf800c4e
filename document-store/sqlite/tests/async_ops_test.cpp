// How operations run: nothing before the first wait, turns on the connection in request
// order, a statement that throws frees the lock, a dropped Future still finishes its
// write, reads by key on the caller's thread only while the connection is free, and the
// Asio form of waiting (a result there at once goes on on the waiting thread, one that
// comes later from another thread is handed back to the waiter's), and a callback that
// frees the Future it was given to.
#include <functional>
#include <future>
#include <thread>
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "document-store/sqlite/tests/persistence_support.h"

namespace vesk {
namespace {
namespace async_ops_test {

using namespace test;

// The persistence fixture under this file's own suite name.
class AsyncOps : public PersistenceTest {};
using namespace std::chrono_literals;

// Holds the connection's lock until release() is called.
class Blocker {
 public:
  explicit Blocker(SqlitePersistence& p) {
    auto opened = std::make_shared<std::promise<void>>();
    auto held = opened->get_future();
    auto gate = gate_.get_future().share();
    done_ = p.with_connection<int>([opened, gate](GuardedConnection&) -> std::expected<int, SqliteError> {
      opened->set_value();
      gate.wait();
      return 1;
    });
    done_->wait_for(0ms);
    held.wait();
  }
  void release() {
    gate_.set_value();
    EXPECT_TRUE(done_->get().has_value());
  }

 private:
  std::promise<void> gate_;
  std::optional<Future<int>> done_;
};

LogEntry numbered(int i) {
  LogEntry e;
  e.hash = hash_of(i);
  e.root = hash_of(0);
  e.prev = hash_of(0);
  e.time = 1;
  e.received_at = 0;  // every entry claims the same moment
  e.cbor = Bytes{0};
  return e;
}

TEST_F(AsyncOps, NothingRunsBeforeTheFirstWait) {
  auto f = p().put_document(hash_of(1), {doc({}), {}, std::nullopt});
  EXPECT_EQ(value_of(p().get_document(hash_of(1))), std::nullopt);
  value_of(std::move(f));
  EXPECT_TRUE(value_of(p().get_document(hash_of(1))).has_value());
}

TEST_F(AsyncOps, TwoHundredConcurrentOperationsRunInRequestOrder) {
  Blocker blocker(p());
  std::vector<Future<void>> ops;
  for (int i = 1; i <= 200; ++i) {
    ops.push_back(p().append_log(numbered(i)));
    ops.back().wait_for(0ms);  // started: its place in line is taken
  }
  EXPECT_EQ(p().connection()->mutex.outstanding(), 201u);
  blocker.release();
  for (auto& f : ops) EXPECT_TRUE(f.get().has_value());
  // Each append got the next received_at in the order it ran.
  std::vector<Hash> order;
  for (const auto& e : value_of(p().log_of_root_since(hash_of(0), -1))) order.push_back(e.hash);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], hash_of(i + 1)) << i;
}

TEST_F(AsyncOps, AThrowingStatementFreesTheLock) {
  auto boom = p().with_connection<int>([](GuardedConnection&) -> std::expected<int, SqliteError> {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(error_of(std::move(boom)), "backend: spawn_blocking: task panicked: boom");
  value_of(p().ban_root(hash_of(1)));
  EXPECT_TRUE(value_of(p().is_banned(hash_of(1))));
  EXPECT_EQ(p().connection()->mutex.outstanding(), 0u);
}

TEST_F(AsyncOps, ADroppedFutureStillCompletesItsWrite) {
  Blocker blocker(p());
  {
    auto f = p().put_document(hash_of(7), {doc({{"a", integer(1)}}), {}, std::nullopt});
    EXPECT_FALSE(f.wait_for(0ms));
  }
  blocker.release();
  bool found = false;
  for (int i = 0; i < 500 && !found; ++i) {
    found = value_of(p().get_document(hash_of(7))).has_value();
    if (!found) std::this_thread::yield();
  }
  EXPECT_TRUE(found);
}

// The reads by key a write checks first: each is started, and so answered, at once.
std::vector<std::pair<std::string, std::function<bool(SqlitePersistence&, std::chrono::milliseconds)>>> key_reads() {
  auto started = [](auto f) { return [f](SqlitePersistence& p, std::chrono::milliseconds d) { return f(p).wait_for(d); }; };
  return {
      {"get_document", started([](SqlitePersistence& p) { return p.get_document(hash_of(1)); })},
      {"get_log_entry", started([](SqlitePersistence& p) { return p.get_log_entry(hash_of(1)); })},
      {"log_of_root", started([](SqlitePersistence& p) { return p.log_of_root(hash_of(1)); })},
      {"get_trash", started([](SqlitePersistence& p) { return p.get_trash(hash_of(1)); })},
      {"is_banned", started([](SqlitePersistence& p) { return p.is_banned(hash_of(1)); })},
  };
}

TEST_F(AsyncOps, ReadsByKeyRunAtOnceOnlyWhileTheConnectionIsFree) {
  for (auto& [name, read] : key_reads()) EXPECT_TRUE(read(p(), 0ms)) << name << " on a free connection";
  EXPECT_EQ(p().connection()->mutex.outstanding(), 0u);

  // Behind a holder or a queued write, a read takes its place in line like any other.
  Blocker blocker(p());
  auto write = p().ban_root(hash_of(1));
  write.wait_for(0ms);
  auto banned = p().is_banned(hash_of(1));
  EXPECT_FALSE(banned.wait_for(0ms));
  for (auto& [name, read] : key_reads()) EXPECT_FALSE(read(p(), 0ms)) << name << " behind the holder";
  blocker.release();
  EXPECT_TRUE(write.get().has_value());
  auto after_write = banned.get();
  ASSERT_TRUE(after_write.has_value());
  EXPECT_TRUE(*after_write) << "the read ran after the write queued before it";
}

TEST_F(AsyncOps, AsioCoroutinesAwaitOperations) {
  boost::asio::io_context io;
  std::optional<StoredDocument> got;
  std::string failure;
  SqlitePersistence& store = p();
  // Built outside the coroutine: g++ 12 cannot keep braced literals in a coroutine frame.
  StoredDocument stored{doc({{"k", text("v")}}), Bytes{1}, std::nullopt};
  const Hash h = hash_of(3);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto put = co_await store.put_document(h, stored).async_wait(boost::asio::use_awaitable);
        if (!put) failure = put.error().message();
        auto r = co_await store.get_document(h).async_wait(boost::asio::use_awaitable);
        if (r) got = *r;
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, stored);
}

// However many ready results a coroutine awaits in a row, it goes on without a handler of
// its own per result and without its stack growing.
TEST_F(AsyncOps, ReadyResultsGoOnOnTheWaitingThread) {
  constexpr int kResults = 100000;
  boost::asio::io_context io;
  int sum = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int n = 0; n < kResults; ++n) {
          auto r = co_await Future<int>::ready(1).async_wait(boost::asio::use_awaitable);
          sum += r ? *r : 0;
        }
      },
      boost::asio::detached);
  const std::size_t handlers = io.run();
  EXPECT_EQ(sum, kResults);
  EXPECT_LT(handlers, 10u);
}

// A result finished on another thread reaches the coroutine on its own executor's thread.
TEST_F(AsyncOps, ALaterResultIsHandedBackToTheWaitersThread) {
  boost::asio::io_context io;
  std::optional<std::thread::id> resumed_on;
  std::optional<Future<int>::Result> got;
  std::thread finisher;
  Future<int> later([&finisher](Future<int>::Done done) {
    finisher = std::thread([done] { done([] { return Future<int>::Result(7); }); });
  });
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        got = co_await later.async_wait(boost::asio::use_awaitable);
        resumed_on = std::this_thread::get_id();
      },
      boost::asio::detached);
  io.run();
  finisher.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 7);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// The callback may free the Future it was given to (a coroutine it resumes ends, and its
// frame with the Future), while the work that ended it still runs.
TEST_F(AsyncOps, ACallbackMayFreeTheFutureItWasGivenTo) {
  std::string after;
  auto* future = new Future<int>([&after, label = std::string(64, 'x')](Future<int>::Done done) {
    done([] { return Future<int>::Result(1); });
    after = label;  // the work goes on once its result is given
  });
  std::optional<Future<int>::Result> got;
  future->on_complete([&](Future<int>::Finisher finish) {
    got = finish();
    delete future;
  });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 1);
  EXPECT_EQ(after, std::string(64, 'x'));
}

}  // namespace async_ops_test
}  // namespace
}  // namespace vesk
