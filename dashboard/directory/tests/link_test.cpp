// The directory relay link against the test directory server as a process of its own
// on loopback: requests and replies both ways; replies that are not replies (bytes that
// are not CBOR, text messages, two items in one message, an err without data) leave the
// link up; a close, a dropped connection or an oversized message clear the flag and the
// link connects again after its 2-second pause; requests written before the first
// connection go out in order, except those whose callers gave up, and the queue is
// bounded; while the link is known down every request fails at once; addresses it
// cannot use fail every attempt; an upgrade that never comes is given up; a stopped link
// refuses writes; and the choice of the address from DIRECTORY.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dashboard/directory/directory.h"
#include "dashboard/directory/tests/test_directory.h"
#include "sdk/tests/core_runner.h"

namespace vesk::dashboard {
namespace {
namespace link_test {

using namespace std::chrono_literals;

CborValue args(CborValue::Array a = {}) { return CborValue::array(std::move(a)); }

// The link's records, kept beyond the test's own life (the link task holds the hook).
struct Records {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;

  static std::function<void(DirectoryLogLevel, const std::string&)> hook(const std::shared_ptr<Records>& r) {
    return [r](DirectoryLogLevel, const std::string& line) {
      std::lock_guard lock(r->m);
      r->lines.push_back(line);
      r->cv.notify_all();
    };
  }
  size_t count(const std::string& prefix) {
    std::lock_guard lock(m);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  bool wait_for(const std::string& prefix, size_t n = 1) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] {
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
               return l.rfind(prefix, 0) == 0;
             })) >= n;
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return lines;
  }
};

// The link's pauses: each is recorded and then really waits only a few milliseconds,
// or, while the gate is shut, until the test opens it.
struct Pauses {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> seen;
  bool shut = false;

  static std::function<std::chrono::milliseconds(std::chrono::milliseconds)> hook(const std::shared_ptr<Pauses>& p) {
    return [p](std::chrono::milliseconds d) {
      std::unique_lock lock(p->m);
      p->seen.push_back(d);
      p->cv.notify_all();
      p->cv.wait_for(lock, 20s, [&] { return !p->shut; });
      return std::chrono::milliseconds(5);
    };
  }
  void set_shut(bool s) {
    std::lock_guard lock(m);
    shut = s;
    cv.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
  std::vector<std::chrono::milliseconds> all() {
    std::lock_guard lock(m);
    return seen;
  }
};

// A loopback listener in front of the test server whose connections reach it only once
// the gate opens: until then the link's first attempt waits in its upgrade, neither
// connected nor failed.
struct GatedProxy {
  int listener = -1;
  uint16_t port = 0;
  uint16_t target = 0;
  std::mutex m;
  std::condition_variable cv;
  bool open = false, ended = false;
  std::thread worker;

  explicit GatedProxy(uint16_t to) : target(to) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    worker = std::thread([this] { serve(); });
  }
  ~GatedProxy() {
    {
      std::lock_guard lock(m);
      ended = true;
      cv.notify_all();
    }
    shutdown(listener, SHUT_RDWR);
    close(listener);
    worker.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }
  void let_through() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }

  // One connection: accepted at once, joined to the server once the gate is open, then
  // carried both ways until either side ends or the proxy does.
  void serve() {
    int in = accept(listener, nullptr, nullptr);
    if (in < 0) return;
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return open || ended; });
      if (ended) {
        close(in);
        return;
      }
    }
    int out = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target);
    if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd fds[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      char buf[4096];
      for (bool going = true; going;) {
        {
          std::lock_guard lock(m);
          if (ended) break;
        }
        if (poll(fds, 2, 100) < 0) break;
        for (int k = 0; k < 2 && going; k++) {
          if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = read(fds[k].fd, buf, sizeof buf);
          going = n > 0 && write(fds[1 - k].fd, buf, static_cast<size_t>(n)) == n;
        }
      }
    }
    close(out);
    close(in);
  }
};

uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class Link : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(server.start()); }
  void TearDown() override {
    pauses->set_shut(false);
    if (handle) stop_directory_client(*handle);
  }

  void start(DirectoryLinkOptions options = {}) {
    if (options.url.empty()) options.url = server.url();
    options.log = Records::hook(records);
    options.pause_hook = Pauses::hook(pauses);
    handle = start_directory_client(nullptr, std::move(options));
  }
  void start_connected(DirectoryLinkOptions options = {}) {
    start(std::move(options));
    ASSERT_TRUE(records->wait_for("directory: connected to")) << server.proc.out;
    ASSERT_TRUE(flag_rises());
    // The server knows the connection (and can ping or drop it) once it says so.
    ASSERT_TRUE(server.wait_count("connected", 1)) << server.proc.out;
  }
  // The flag rises just after the "connected" record.
  bool flag_rises() {
    return sdk::testing::eventually([&] { return handle->connected->load(); });
  }
  void limit(std::chrono::milliseconds d) { handle->client->one_shot_limit = d; }
  std::expected<CborValue, sdk::SdkError> ask(std::string_view op, CborValue a = args()) {
    return sdk::rpc_one_shot(*handle->client, op, std::move(a));
  }
  std::string error_of(std::string_view op, CborValue a = args()) {
    auto r = ask(op, std::move(a));
    return r ? "(answered)" : r.error().message();
  }
  // Drops the connection with the gate shut: the link then waits in its pause.
  void go_down() {
    pauses->set_shut(true);
    const size_t before = pauses->all().size();
    ASSERT_TRUE(server.command("drop"));
    ASSERT_TRUE(pauses->wait_for(before + 1)) << testing::PrintToString(records->all());
    ASSERT_FALSE(handle->connected->load());
  }
  // Waits until the queue holds exactly these requests.
  void wait_queued(std::vector<uint64_t> ids) {
    ASSERT_TRUE(sdk::testing::eventually([&] { return directory_queued_ids(*handle) == ids; }, 10000))
        << testing::PrintToString(directory_queued_ids(*handle));
  }

  TestDirectory server;
  std::shared_ptr<Records> records = std::make_shared<Records>();
  std::shared_ptr<Pauses> pauses = std::make_shared<Pauses>();
  std::shared_ptr<DirectoryHandle> handle;
};

TEST_F(Link, CarriesRequestsAndRepliesWithTheFlagUp) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  EXPECT_TRUE(handle->connected->load());
  auto time = ask("time");
  ASSERT_TRUE(time) << time.error().message();
  EXPECT_TRUE(time->as_i64());
  // Two callers on two threads each get their own reply.
  auto a = std::async(std::launch::async, [&] { return ask("directory.find", args({CborValue::text("a")})); });
  auto b = std::async(std::launch::async, [&] { return ask("directory.remove", args({CborValue::text("none")})); });
  auto found = a.get();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, CborValue::array());
  auto removed = b.get();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "rpc error 404: no such entry");
  EXPECT_TRUE(server.wait_count("request time 1", 1)) << server.proc.out;
  EXPECT_EQ(records->count("directory: connect"), 1u) << testing::PrintToString(records->all());
}

// Each row: how the server answers, and what the caller gets; the connection stays the
// same one throughout and the next request is answered as usual.
TEST_F(Link, RepliesThatAreNoRepliesLeaveTheLinkUp) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  struct Row {
    const char* fault;
    std::string got;
  } rows[] = {
      {"garbage", "request timed out after 300ms"},
      {"text", "request timed out after 300ms"},
      {"double", "(answered)"},  // the first item, the ack; not the err behind it
      {"errnodata", "rpc error 0: (no message)"},
  };
  limit(300ms);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    ASSERT_TRUE(server.command(std::string("fault ") + row.fault));
    EXPECT_EQ(error_of("time"), row.got);
    EXPECT_TRUE(handle->connected->load());
    ASSERT_TRUE(server.command("fault none"));
    EXPECT_TRUE(ask("time"));
  }
  EXPECT_EQ(server.count("connected"), 1u) << server.proc.out;
  EXPECT_EQ(records->count("directory: connection to"), 0u) << testing::PrintToString(records->all());
}

// Each row ends the connection its own way (a request that brought the end about fails
// at once); the flag drops before the "lost" record, the link pauses 2 seconds and
// connects again, and requests are answered once more.
TEST_F(Link, ALostConnectionIsTakenUpAgainAfterTwoSeconds) {
  struct Row {
    const char* name;
    std::function<void(Link&)> end;
    bool ws_error;
  } rows[] = {
      {"a close message",
       [](Link& t) {
         ASSERT_TRUE(t.server.command("fault close"));
         EXPECT_EQ(t.error_of("time"), "io: directory relay not reachable");
       },
       false},
      {"a connection dropped without one", [](Link& t) { ASSERT_TRUE(t.server.command("drop")); }, true},
      {"a message over the size limit",
       [](Link& t) {
         ASSERT_TRUE(t.server.command("fault oversized 5000"));
         EXPECT_EQ(t.error_of("time"), "io: directory relay not reachable");
       },
       true},
  };
  DirectoryLinkOptions options;
  options.message_limit = 4096;
  ASSERT_NO_FATAL_FAILURE(start_connected(options));
  size_t round = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pauses->set_shut(true);
    row.end(*this);
    ASSERT_TRUE(records->wait_for("directory: connection to " + server.url() + " lost, reconnecting", round));
    ASSERT_TRUE(pauses->wait_for(round));
    EXPECT_FALSE(handle->connected->load());
    EXPECT_EQ(pauses->all().back(), 2000ms);
    if (!row.ws_error) {
      EXPECT_EQ(records->count("directory: ws error: "), 0u);
    }
    ASSERT_TRUE(server.command("fault none"));
    pauses->set_shut(false);
    ++round;
    ASSERT_TRUE(records->wait_for("directory: connected to", round)) << testing::PrintToString(records->all());
    ASSERT_TRUE(server.wait_count("connected", round)) << server.proc.out;
    EXPECT_TRUE(flag_rises());
    EXPECT_TRUE(ask("time"));
  }
  EXPECT_GE(records->count("directory: ws error: "), 1u) << testing::PrintToString(records->all());
}

TEST_F(Link, RequestsWrittenBeforeTheFirstConnectionGoOutInOrder) {
  GatedProxy proxy(server.port);
  DirectoryLinkOptions options;
  options.url = proxy.url();
  start(options);
  const uint64_t first = handle->client->next_id.load();
  auto a = std::async(std::launch::async, [&] { return ask("time"); });
  ASSERT_NO_FATAL_FAILURE(wait_queued({first}));
  auto b = std::async(std::launch::async, [&] { return ask("directory.find", args({CborValue::null()})); });
  ASSERT_NO_FATAL_FAILURE(wait_queued({first, first + 1}));
  auto c = std::async(std::launch::async, [&] { return ask("directory.remove", args({CborValue::text("x")})); });
  ASSERT_NO_FATAL_FAILURE(wait_queued({first, first + 1, first + 2}));
  EXPECT_FALSE(handle->connected->load());
  proxy.let_through();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  auto removed = c.get();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "rpc error 404: no such entry");
  ASSERT_TRUE(server.wait_count("request directory.remove " + std::to_string(first + 2), 1)) << server.proc.out;
  const std::string& out = server.proc.out;
  const size_t t = out.find("request time " + std::to_string(first) + "\n");
  const size_t f = out.find("request directory.find " + std::to_string(first + 1) + "\n");
  const size_t r = out.find("request directory.remove " + std::to_string(first + 2) + "\n");
  ASSERT_NE(t, std::string::npos) << out;
  EXPECT_LT(t, f);
  EXPECT_LT(f, r);
  EXPECT_NE(r, std::string::npos) << out;
}

TEST_F(Link, ARequestWhoseCallerGaveUpIsNotSentAndTheQueueIsBounded) {
  GatedProxy proxy(server.port);
  DirectoryLinkOptions options;
  options.url = proxy.url();
  options.queue_limit = 2;
  start(options);
  const uint64_t abandoned = handle->client->next_id.load();
  limit(100ms);
  EXPECT_EQ(error_of("directory.find", args({CborValue::text("given up")})), "request timed out after 100ms");
  ASSERT_NO_FATAL_FAILURE(wait_queued({abandoned}));
  limit(10s);
  auto b = std::async(std::launch::async, [&] { return ask("time"); });
  ASSERT_NO_FATAL_FAILURE(wait_queued({abandoned, abandoned + 1}));
  // The queue is full, but its first request has nobody waiting: it makes room.
  auto c = std::async(std::launch::async, [&] { return ask("time"); });
  ASSERT_NO_FATAL_FAILURE(wait_queued({abandoned + 1, abandoned + 2}));
  // Now every request waiting has its caller: the next write is refused at once.
  EXPECT_EQ(error_of("time"), "io: directory relay queue full (2 requests waiting)");
  proxy.let_through();
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
  ASSERT_TRUE(server.wait_count("request time " + std::to_string(abandoned + 2), 1)) << server.proc.out;
  EXPECT_EQ(server.count("request directory.find " + std::to_string(abandoned)), 0u) << server.proc.out;
}

// Each row brings the link down its own way while callers wait: a request sent and not
// yet answered, and one written after. Every one fails at once (well within a second,
// with the caller's limit at its full 15 s), nothing stays queued, and once the link is
// back requests are answered again.
TEST_F(Link, WhileKnownDownEveryRequestFailsAtOnce) {
  struct Row {
    const char* name;
    bool connect_first;
  } rows[] = {{"a lost connection", true}, {"a failed attempt", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    records = std::make_shared<Records>();
    pauses = std::make_shared<Pauses>();
    pauses->set_shut(true);
    if (row.connect_first) {
      ASSERT_NO_FATAL_FAILURE(start_connected());
      ASSERT_TRUE(server.command("fault silent"));
    } else {
      DirectoryLinkOptions options;
      options.url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/";
      start(options);
    }
    if (row.connect_first) {
      const uint64_t id = handle->client->next_id.load();
      auto waiting = std::async(std::launch::async, [&] { return ask("time"); });
      ASSERT_TRUE(server.wait_count("request time " + std::to_string(id), 1)) << server.proc.out;
      const auto dropped = std::chrono::steady_clock::now();
      ASSERT_TRUE(server.command("drop"));
      auto sent = waiting.get();
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), "io: directory relay not reachable");
      EXPECT_LT(std::chrono::steady_clock::now() - dropped, 5s) << "the caller waited for its own limit";
    }
    ASSERT_TRUE(pauses->wait_for(1)) << testing::PrintToString(records->all());
    for (const char* op : {"time", "directory.find", "directory.publish"}) {
      SCOPED_TRACE(op);
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(error_of(op, args({CborValue::text("x")})), "io: directory relay not reachable");
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    }
    EXPECT_TRUE(directory_queued_ids(*handle).empty());
    EXPECT_FALSE(handle->connected->load());
    if (row.connect_first) {
      ASSERT_TRUE(server.command("fault none"));
      pauses->set_shut(false);
      ASSERT_TRUE(records->wait_for("directory: connected to", 2)) << testing::PrintToString(records->all());
      EXPECT_TRUE(flag_rises());
      EXPECT_TRUE(ask("time"));
    }
    pauses->set_shut(false);
    stop_directory_client(*handle);
  }
}

TEST_F(Link, PingsAreAnsweredAndTheLinkStaysUp) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  ASSERT_TRUE(server.command("ping"));
  EXPECT_TRUE(server.wait_count("pong", 1)) << server.proc.out;
  EXPECT_TRUE(handle->connected->load());
  EXPECT_TRUE(ask("time"));
}

TEST_F(Link, AStoppedLinkRefusesEveryWrite) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  stop_directory_client(*handle);
  EXPECT_EQ(error_of("time"), "disconnected from vesk-core");
  EXPECT_TRUE(server.wait_count("closed", 1)) << server.proc.out;
}


// Each address fails every attempt with a record, 2 seconds apart, and the flag stays
// down.
TEST_F(Link, AddressesItCannotUseFailEveryAttempt) {
  const std::string nobody = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/";
  const std::string secure = "wss://127.0.0.1:" + std::to_string(server.port) + "/";
  for (const std::string& url : {std::string(""), std::string("not a url"), secure, nobody,
                                 std::string("ws://[::1"), std::string("ws://127.0.0.1:99999/")}) {
    SCOPED_TRACE(url);
    records = std::make_shared<Records>();
    pauses = std::make_shared<Pauses>();
    DirectoryLinkOptions options;
    options.url = url;
    options.log = Records::hook(records);
    options.pause_hook = Pauses::hook(pauses);
    handle = start_directory_client(nullptr, options);
    ASSERT_TRUE(records->wait_for("directory: connect " + url + " failed: ", 2)) << testing::PrintToString(records->all());
    EXPECT_FALSE(handle->connected->load());
    EXPECT_EQ(pauses->all().front(), 2000ms);
    stop_directory_client(*handle);
  }
  EXPECT_EQ(server.count("connected"), 0u) << server.proc.out;
}

// A listener that takes the connection but never answers the upgrade.
TEST_F(Link, AnUpgradeThatNeverComesIsGivenUp) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  DirectoryLinkOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/relay";
  options.attempt_limit = 200ms;
  start(options);
  EXPECT_TRUE(records->wait_for("directory: connect " + options.url + " failed: ")) << testing::PrintToString(records->all());
  EXPECT_FALSE(handle->connected->load());
  stop_directory_client(*handle);
  close(fd);
}

TEST(DirectoryUrl, FromTheEnvironmentWhenSetAndValid) {
  struct Row {
    const char* value;  // null: unset
    std::string url;
  } rows[] = {
      {nullptr, kDefaultDirectoryUrl},
      {"", ""},
      {"ws://relay.test:9000/dir", "ws://relay.test:9000/dir"},
      {"not a url", "not a url"},
      {"ws://\xff\xfe/", kDefaultDirectoryUrl},
      {"ws://caf\xc3\xa9/", "ws://caf\xc3\xa9/"},
      {"ws://\xed\xa0\x80/", kDefaultDirectoryUrl},  // a surrogate
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value)
      setenv("DIRECTORY", row.value, 1);
    else
      unsetenv("DIRECTORY");
    EXPECT_EQ(directory_url(), row.url);
  }
  unsetenv("DIRECTORY");
}

}  // namespace link_test
}  // namespace
}  // namespace vesk::dashboard
