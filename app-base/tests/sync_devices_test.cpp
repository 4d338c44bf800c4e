// Two devices of one identity, each an application process with its own vesk-core on
// loopback, keep their documents in step: what one adds reaches the other's store and
// rendered tables at once, edits made on both sides while their link is down converge
// once it is back, a restarted application pulls on from its saved cursors, documents
// larger than one peer message and long histories arrive whole, and so does what is
// written after a clock was set back. A contact's application, scripted in the test
// process over a core of its own, gets no forged document into a device's store, costs it
// one core call per signer however often a signature is copied, and holds one "signals"
// stream at its endpoint however often it asks.
//
// The test binary is also the device: started with VESK_SYNC_DEVICE set, it runs an
// application (store, rendered tables, document sync) driven by lines on its standard
// input, before any test runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>

#include <sqlite3.h>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "app-base/render_notifier/render_notifier.h"
#include "app-base/runtime/runtime.h"
#include "app-base/sync_hookup/sync_hookup.h"
#include "app-base/sync_progress/sync_progress.h"
#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"
#include "sdk/app.h"

namespace vesk::app_base {
namespace {
namespace sync_devices_test {

// ---------------------------------------------------------------------------
// The device: one application over its core.

// Counts the envelopes the device serves to its peer's root pulls.
struct CountingQueries : sync::SyncQueries {
  explicit CountingQueries(std::shared_ptr<sync::SyncQueries> inner) : inner(std::move(inner)) {}
  Envelopes count(Envelopes e) {
    return e.then<std::vector<SignedEnvelope>>([this](const auto& r) {
      if (r) served += r->size();
      return r;
    });
  }
  Envelopes discover(const sdk::Peer& p, uint64_t since, std::vector<std::string> types) override {
    ++discovers;
    if (!endless) return inner->discover(p, since, std::move(types));
    // A peer whose discover never ends: its newest entry again, each time received later
    // than the asker's cursor, each reply said to be cut.
    return inner->discover(p, 0, std::move(types)).then<std::vector<SignedEnvelope>>([since](const auto& r) {
      if (!r || r->empty()) return r;
      SignedEnvelope again = r->back();
      again.receivedAt = since + 1;
      again.more = true;
      return Envelopes::Result(std::vector<SignedEnvelope>{again});
    });
  }
  Envelopes pull(const sdk::Peer& p, Hash root, uint64_t since, std::optional<uint64_t> limit,
                 std::optional<std::string> type) override {
    ++pulls;
    if (since == 0) ++pulls_from_zero;
    return count(inner->pull(p, root, since, limit, std::move(type)));
  }
  Envelopes find(const sdk::Peer& p, std::string type, Bytes uid, uint64_t since) override {
    return inner->find(p, std::move(type), std::move(uid), since);
  }
  std::shared_ptr<sync::SyncQueries> inner;
  bool endless = false;
  std::atomic<uint64_t> discovers{0};
  std::atomic<uint64_t> served{0};
  std::atomic<uint64_t> pulls{0};
  std::atomic<uint64_t> pulls_from_zero{0};
};

// Counts the signatures the device's store asks its core about.
struct CountingVerifier : Verifier {
  explicit CountingVerifier(std::shared_ptr<Verifier> inner) : inner(std::move(inner)) {}
  Future<VerifyOutcome, std::string> verify(Bytes uid, Hash hash, Signature signature, Bytes intent,
                                            Bytes data) override {
    ++calls;
    return inner->verify(std::move(uid), hash, std::move(signature), std::move(intent), std::move(data));
  }
  std::shared_ptr<Verifier> inner;
  std::atomic<uint64_t> calls{0};
};

template <class T>
T await_task(boost::asio::awaitable<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  // The promise and the task are the coroutine's parameters, kept in its frame: a lambda's
  // captures would be gone once the call that made the coroutine returns.
  spawn_task([](std::promise<T>& out, boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
    out.set_value(co_await std::move(t));
  }(p, std::move(task)));
  return f.get();
}

std::string query_rows(const std::shared_ptr<GuardedConnection>& conn, const std::string& sql) {
  std::promise<std::string> p;
  submit_locked(
      conn,
      [&](GuardedConnection& c) {
        std::string out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c.db(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
          out = std::string("ERR ") + sqlite3_errmsg(c.db());
        } else {
          while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            out += text ? reinterpret_cast<const char*>(text) : "";
            out += "|";
          }
        }
        sqlite3_finalize(st);
        p.set_value(out);
      },
      [](std::optional<std::string>) {});
  return p.get_future().get();
}

int device_main() {
  const std::string dir = std::getenv("VESK_SYNC_DEVICE");
  const Bytes uid = *from_hex(std::getenv("VESK_DEVICE_UID"));
  auto fd = sdk::connect_core_socket(dir + "/core/s");
  if (!fd) return 2;
  sdk::ConnectOptions o;
  o.credential = sdk::AutomaticCredential{};
  o.protocols = {"dashboard"};
  o.admin = true;
  auto connected = sdk::app_connect(*fd, "Dashboard", std::move(o));
  if (!connected) {
    std::cerr << "connect: " << connected.error().message() << std::endl;
    return 3;
  }
  auto app = std::make_shared<SharedApp>();
  app->app = std::move(*connected);
  std::array<uint8_t, 32> key{};
  key.fill(0x42);
  auto rendered = open_rendered_db(dir + "/rendered.db", key).get();
  if (!rendered) return 4;
  auto bus = std::make_shared<SignalBus>();
  auto notifier = std::make_shared<RenderNotifier>(rendered->renderer, bus);
  auto opened = open_document_store(dir + "/data", notifier, app, key).get();
  if (!opened) return 5;
  auto services = std::make_shared<Services>(std::move(*opened));
  services->app = app;
  auto verifier = std::make_shared<CountingVerifier>(services->store->verifier());
  services->store->set_verifier(verifier);
  TypeDef note;
  note.name = "note";
  (void)services->store->register_type(note);
  auto progress = open_sync_progress(dir + "/data", key).get();
  if (!progress) return 6;

  auto counting = std::make_shared<CountingQueries>(
      std::make_shared<sync::StoreSyncQueries>(*services->store, runtime_executor(), sync::kPeerReplyLimit));
  counting->endless = std::getenv("VESK_DEVICE_ENDLESS") != nullptr;
  sync::SyncOptions options;
  options.progress = *progress;
  // Every root this device holds is pulled from the peer from its saved cursor.
  auto ds = services->persistence->connection();
  options.scope = [ds](const Bytes&) {
    std::vector<Hash> roots;
    std::string rows = query_rows(ds, "SELECT lower(hex(hash)) FROM _ds_documents ORDER BY hash");
    for (size_t at = 0; at + 64 < rows.size() + 1 && rows.find('|', at) != std::string::npos; at = rows.find('|', at) + 1)
      if (auto bytes = from_hex(rows.substr(at, 64)); bytes && bytes->size() == 32) roots.push_back(*Hash::from_bytes(*bytes));
    return roots;
  };
  options.queries = counting;
  auto runner = start_app_sync(*services, bus, "dashboard", std::move(options));
  if (!runner) return 7;
  std::mutex out_mutex;
  auto say = [&](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
  };
  bus->subscribe(make_listener([endpoint = runner->endpoint](const std::string& name, std::span<const CborValue>) {
    if (name == "document.changed")
      sdk::rpc_server_broadcast(*endpoint, "signals", CborValue::array({CborValue::text("document.changed")}));
  }));
  say("READY");
  Store& store = *services->store;
  // A note shared with the identity's own devices, with what fields are given.
  auto add_note = [&](const std::string& title, CborValue::Map fields, CborValue::Map rules) {
    CborValue::Map write{{CborValue::text("*"), CborValue::text("any")}, {CborValue::text("$delete"), CborValue::text("any")}};
    for (auto& r : rules) write.push_back(std::move(r));
    CborValue::Map m{{CborValue::text("uid"), CborValue::bytes(uid)},
                     {CborValue::text("share"), CborValue::map({{CborValue::text("self"), CborValue::boolean(true)}})},
                     {CborValue::text("write"), CborValue::map(std::move(write))},
                     {CborValue::text("title"), CborValue::text(title)}};
    for (auto& f : fields) m.push_back(std::move(f));
    auto added = await_task(store.add("note", *Document::from_value(CborValue::map(std::move(m))), uid));
    return added ? "OK " + added->hex() : "ERR " + added.error().message();
  };
  auto state = [&] {
    return "STATE " + query_rows(services->persistence->connection(), "SELECT hex(hash) || ':' || doc FROM _ds_documents ORDER BY hash") +
           " TRASH " + query_rows(services->persistence->connection(), "SELECT hex(root) || ':' || doc FROM _ds_trash ORDER BY root") +
           " ROWS " + query_rows(rendered->connection, "SELECT hex(hash) || ':' || content FROM note ORDER BY hash");
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "big") {
      std::string title;
      size_t bytes = 0;
      in >> title >> bytes;
      say(add_note(title, {{CborValue::text("body"), CborValue::text(std::string(bytes, 'b'))}}, {}));
    } else if (cmd == "tree") {
      // A note whose rules let notes be made below it.
      std::string title;
      in >> title;
      say(add_note(title, {},
                   {{CborValue::text("$child"),
                     CborValue::map({{CborValue::text("note"), CborValue::map({{CborValue::text("$create"), CborValue::text("any")},
                                                                               {CborValue::text("*"), CborValue::text("any")}})}})}}));
    } else if (cmd == "child") {
      std::string parent, title;
      in >> parent >> title;
      say(add_note(title, {{CborValue::text("parent"), CborValue::bytes(*from_hex(parent))}}, {}));
    } else if (cmd == "edits") {
      // count edits of the note, each giving it a body of the size.
      std::string hex;
      int count = 0;
      size_t bytes = 0;
      in >> hex >> count >> bytes;
      const Hash h = *Hash::from_bytes(*from_hex(hex));
      std::string result = "OK";
      for (int k = 0; k < count && result == "OK"; ++k) {
        auto update = Update::parse(CborValue::map({{CborValue::text("$set"),
                                                     CborValue::map({{CborValue::text("body"),
                                                                      CborValue::text(std::string(bytes, static_cast<char>('a' + k % 26)))}})}}));
        auto r = await_task(store.edit(Filter().by_hash(h), *update, uid));
        if (!r) result = "ERR " + r.error().message();
      }
      say(result);
    } else if (cmd == "clock") {
      int64_t offset = 0;
      in >> offset;
      set_clock_offset_ms(offset);
      say("OK");
    } else if (cmd == "digest") {
      const std::string text = state();
      say("DIGEST " + sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())).hex());
    } else if (cmd == "add") {
      std::string title;
      int count = 1;
      in >> title >> count;
      std::string last;
      for (int k = 0; k < count; ++k) {
        // Shared with the identity's own devices.
        CborValue::Map m{{CborValue::text("uid"), CborValue::bytes(uid)},
                         {CborValue::text("share"), CborValue::map({{CborValue::text("self"), CborValue::boolean(true)}})},
                         {CborValue::text("write"), CborValue::map({{CborValue::text("*"), CborValue::text("any")},
                                                                    {CborValue::text("$delete"), CborValue::text("any")}})},
                         {CborValue::text("title"), CborValue::text(title + (count > 1 ? std::to_string(k) : ""))}};
        auto added = await_task(store.add("note", *Document::from_value(CborValue::map(std::move(m))), uid));
        last = added ? added->hex() : "ERR " + added.error().message();
      }
      say("OK " + last);
    } else if (cmd == "edit" || cmd == "delete") {
      std::string hex, title;
      in >> hex >> title;
      Hash h = *Hash::from_bytes(*from_hex(hex));
      std::string result = "OK";
      if (cmd == "edit") {
        auto update = Update::parse(CborValue::map(
            {{CborValue::text("$set"), CborValue::map({{CborValue::text("title"), CborValue::text(title)}})}}));
        auto r = await_task(store.edit(Filter().by_hash(h), *update, uid));
        if (!r) result = "ERR " + r.error().message();
      } else {
        auto r = await_task(store.delete_(h, uid));
        if (!r) result = "ERR " + r.error().message();
      }
      say(result);
    } else if (cmd == "has") {
      std::string hex;
      in >> hex;
      auto doc = await_task(store.get(*Hash::from_bytes(*from_hex(hex))));
      const std::string row =
          query_rows(rendered->connection, "SELECT count(*) FROM note WHERE lower(hex(hash)) = '" + hex + "'");
      say(std::string("HAS ") + (doc && *doc ? "1" : "0") + " " + row);
    } else if (cmd == "state") {
      say(state());
    } else if (cmd == "verified") {
      say("VERIFIED " + std::to_string(verifier->calls.load()));
    } else if (cmd == "served") {
      say("SERVED " + std::to_string(counting->served.load()) + " " + std::to_string(counting->pulls.load()) + " " +
          std::to_string(counting->pulls_from_zero.load()) + " " + std::to_string(counting->discovers.load()));
    } else if (cmd == "passes") {
      // The passes this device's sync ran, and whether one is running now.
      bool running = false;
      {
        std::lock_guard lock(runner->client->sessions_mutex);
        for (const auto& [key, session] : runner->client->sessions) running = running || session.running;
      }
      say("PASSES " + std::to_string(runner->client->passes_run.load()) + (running ? " running" : " idle"));
    } else if (cmd == "quit") {
      break;
    }
  }
  sync::stop_sync_runner(*runner);
  sdk::app_close(*app->app);
  std::_Exit(0);
}

const int kDevice = [] {
  if (std::getenv("VESK_SYNC_DEVICE")) std::_Exit(device_main());
  return 0;
}();

// ---------------------------------------------------------------------------
// The test's side: cores, a link between them that the test can cut, devices.

// A loopback relay of TCP connections that the test can cut and restore.
class CuttableLink {
 public:
  explicit CuttableLink(uint16_t target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { run(); });
  }
  ~CuttableLink() {
    stop_ = true;
    thread_.join();
    close_all();
    close(listener_);
  }
  void cut() {
    std::lock_guard lock(mutex_);
    up_ = false;
    close_pairs_locked();
  }
  void restore() {
    std::lock_guard lock(mutex_);
    up_ = true;
  }
  uint16_t port = 0;

 private:
  void close_pairs_locked() {
    for (auto& [a, b] : pairs_) {
      shutdown(a, SHUT_RDWR);
      shutdown(b, SHUT_RDWR);
      close(a);
      close(b);
    }
    pairs_.clear();
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    close_pairs_locked();
  }
  void run() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        for (auto& [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::lock_guard lock(mutex_);
      if (fds[0].revents & POLLIN) {
        int in = accept(listener_, nullptr, nullptr);
        if (in >= 0 && !up_) close(in);
        else if (in >= 0) {
          int out = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(target_);
          if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pairs_.emplace_back(in, out);
          else close(in), close(out);
        }
      }
      for (size_t k = 1; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto it = std::find_if(pairs_.begin(), pairs_.end(),
                               [&](auto& p) { return p.first == fds[k].fd || p.second == fds[k].fd; });
        if (it == pairs_.end()) continue;
        const int from = fds[k].fd, to = from == it->first ? it->second : it->first;
        ssize_t n = read(from, buf, sizeof buf);
        bool ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
          ssize_t w = send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) ok = false;
          else done += w;
        }
        if (!ok) {
          close(it->first);
          close(it->second);
          pairs_.erase(it);
        }
      }
    }
  }
  uint16_t target_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  bool up_ = true;
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

// A vesk-core for one device: node port of the system's choice, apps on <dir>/core/s.
struct DeviceCore {
  std::string dir;
  CoreProcess process;
  uint16_t port = 0;
  void start() {
    std::filesystem::create_directories(dir + "/core");
    process.start({vesk_core_path(), "-n", "-b", "-l", "-Q", "-p", "0", "-t", "unix:s"}, dir + "/core",
                  {"VESK_STUN_HOST=stun.test.invalid", "VESK_CLOCK_LEAD=900"});
    ASSERT_TRUE(process.wait_for_output("Node port ")) << process.out << process.err;
    port = static_cast<uint16_t>(std::stoi(process.out.substr(process.out.find("Node port ") + 10)));
    ASSERT_TRUE(process.wait_for_output("App transport: unix:s")) << process.out;
  }
};

// A device process and its line protocol.
class Device {
 public:
  Device(const std::string& dir, const Bytes& uid) : dir_(dir), uid_(uid) {}
  ~Device() { stop(); }
  void start() {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("VESK_SYNC_DEVICE", dir_.c_str(), 1);
      setenv("VESK_DEVICE_UID", to_hex(uid_).c_str(), 1);
      setenv("VESK_APPS_DIR", (dir_ + "/apps").c_str(), 1);
      setenv("VESK_KEYSTORE", "off", 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      execl("/proc/self/exe", "sync-device", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto ready = read_line(20000);
    ASSERT_EQ(ready, "READY");
  }
  void stop() {
    if (pid_ <= 0) return;
    (void)!write(to_, "quit\n", 5);
    int status = 0;
    for (int k = 0; k < 1500 && waitpid(pid_, &status, WNOHANG) == 0; ++k) poll(nullptr, 0, 10);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    close(to_);
    close(from_);
    pid_ = -1;
    buffer_.clear();
  }
  // Set for the device's process at its next start.
  std::vector<std::pair<std::string, std::string>> env;

  std::string ask(const std::string& line, int timeout_ms = 20000) {
    std::string l = line + "\n";
    if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    return read_line(timeout_ms);
  }

 private:
  std::string read_line(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return "";
      char buf[65536];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  std::string dir_;
  Bytes uid_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

template <class F>
bool within(int ms, F f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline)
    if (f()) return true;
  return f();
}

class SyncDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    a.dir = root + "/a";
    b.dir = root + "/b";
    std::filesystem::create_directories(a.dir + "/core");
    std::filesystem::create_directories(b.dir + "/core");
    write_identity_db(a.dir + "/core", {{&ada, true, {}, {}}});
    ASSERT_NO_FATAL_FAILURE(a.start());
    link = std::make_unique<CuttableLink>(a.port);
    TestHost host_a{};
    memset(host_a.host_id, 0xA0, 32);
    host_a.transport = "vesk://127.0.0.1:" + std::to_string(link->port);
    write_identity_db(b.dir + "/core", {{&ada, true, {}, {host_a}}});
    ASSERT_NO_FATAL_FAILURE(b.start());
    ASSERT_NO_FATAL_FAILURE(app_a.start());
    ASSERT_NO_FATAL_FAILURE(app_b.start());
  }
  void TearDown() override {
    app_a.stop();
    app_b.stop();
    link.reset();
    a.process.kill_now();
    b.process.kill_now();
    std::filesystem::remove_all(root);
  }
  bool has(Device& d, const std::string& hash) { return d.ask("has " + hash) == "HAS 1 1|"; }
  // The two devices hold the same documents, trash and rendered rows (a signature is kept
  // apart from the document by the side that received it).
  bool converged() {
    std::string sa = app_a.ask("state"), sb = app_b.ask("state");
    return !sa.empty() && sa == sb;
  }

  std::string root = make_temp_dir();
  TestIdentity ada{"Ada", 0x5a};
  Bytes uid{ada.uid, ada.uid + 32};
  DeviceCore a, b;
  std::unique_ptr<CuttableLink> link;
  Device app_a{root + "/a", uid}, app_b{root + "/b", uid};
};

TEST_F(SyncDevices, AnAddedDocumentArrivesAndEditsMadeApartConverge) {
  // The cores meet on their first connect pass; the first document shows the link works.
  std::string first = app_a.ask("add first");
  ASSERT_EQ(first.substr(0, 3), "OK ") << first;
  first = first.substr(3);
  ASSERT_TRUE(within(60000, [&] { return has(app_b, first); }))
      << app_a.ask("has " + first) << " / " << app_b.ask("has " + first) << "\n"
      << a.process.out << a.process.err << b.process.out << b.process.err;

  // Now that both sides are linked: a new document is on the other side within 2 s.
  std::string second = app_a.ask("add second").substr(3);
  const auto added = std::chrono::steady_clock::now();
  ASSERT_TRUE(within(2000, [&] { return has(app_b, second); }));
  EXPECT_LT(std::chrono::steady_clock::now() - added, std::chrono::seconds(2));
  std::string from_b = app_b.ask("add from-b").substr(3);
  ASSERT_TRUE(within(2000, [&] { return has(app_a, from_b); }));

  // Apart: each side edits, adds and deletes; back together, they converge.
  link->cut();
  ASSERT_EQ(app_a.ask("edit " + first + " edited-on-a"), "OK");
  ASSERT_EQ(app_b.ask("edit " + second + " edited-on-b"), "OK");
  ASSERT_EQ(app_b.ask("delete " + from_b), "OK");
  std::string only_a = app_a.ask("add only-a").substr(3);
  std::string only_b = app_b.ask("add only-b").substr(3);
  EXPECT_FALSE(has(app_b, only_a));
  link->restore();
  ASSERT_TRUE(within(60000, [&] { return has(app_b, only_a) && has(app_a, only_b) && converged(); }))
      << app_a.ask("state") << "\n" << app_b.ask("state");
  EXPECT_NE(app_a.ask("state").find("edited-on-b"), std::string::npos);
  EXPECT_NE(app_b.ask("state").find("edited-on-a"), std::string::npos);
  std::string upper = from_b;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string state_a = app_a.ask("state");
  EXPECT_NE(state_a.find(upper, state_a.find(" TRASH ")), std::string::npos) << "the deletion on b reached a's trash";
}

// What a's endpoint served to root pulls: envelopes, pull calls, calls from cursor 0;
// and the discover calls it answered.
struct Served {
  uint64_t envelopes = 0, pulls = 0, from_zero = 0, discovers = 0;
};
Served served(Device& d) {
  std::istringstream in(d.ask("served").substr(7));
  Served s;
  in >> s.envelopes >> s.pulls >> s.from_zero >> s.discovers;
  return s;
}

TEST_F(SyncDevices, ARestartedApplicationPullsOnFromItsSavedCursors) {
  std::string last = app_a.ask("add batch 40");
  ASSERT_EQ(last.substr(0, 3), "OK ") << last;
  last = last.substr(3);
  ASSERT_TRUE(within(60000, [&] { return has(app_b, last); })) << a.process.out << b.process.out;
  // b pulls each of the forty roots once from 0 and keeps its cursors.
  ASSERT_TRUE(within(30000, [&] { return served(app_a).envelopes >= 40; }));
  ASSERT_TRUE(within(10000, [&] { return converged(); }));
  const Served before = served(app_a);

  app_b.stop();
  std::string more = app_a.ask("add more 2").substr(3);
  ASSERT_NO_FATAL_FAILURE(app_b.start());
  ASSERT_TRUE(within(30000, [&] { return has(app_b, more) && converged(); }));
  // The restarted b pulls every root again, the old ones from their saved cursors.
  ASSERT_TRUE(within(30000, [&] { return served(app_a).pulls - before.pulls >= 42; }));
  const Served after = served(app_a);
  EXPECT_LE(after.from_zero - before.from_zero, 2u) << "only the two new roots start from 0";
  EXPECT_LE(after.envelopes - before.envelopes, 4u) << "served before " << before.envelopes << ", after " << after.envelopes;
}

// ---------------------------------------------------------------------------
// A contact's application, scripted: the test process's own link to the contact's core.
// It answers the device's sync calls ("document.discover" with the envelopes the test
// gives it, every other list empty, "signals" with its "ok"), sends the device the
// requests the test writes and keeps every reply it gets, in order.
class ScriptedContact {
 public:
  ~ScriptedContact() { stop(); }
  bool connect(const std::string& socket_path, const std::string& apps_dir) {
    ::setenv("VESK_APPS_DIR", apps_dir.c_str(), 1);
    ::setenv("VESK_KEYSTORE", "off", 1);
    auto fd = sdk::connect_core_socket(socket_path);
    if (!fd) return false;
    sdk::ConnectOptions o;
    o.credential = sdk::AutomaticCredential{};
    o.protocols = {"dashboard"};
    o.admin = true;
    auto connected = sdk::app_connect(*fd, "Dashboard", std::move(o));
    if (!connected) return false;
    app_ = std::move(*connected);
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (app_) sdk::app_close(*app_);
    app_.reset();
  }
  sdk::App& app() { return *app_; }

  void serve_on_discover(std::vector<SignedEnvelope> envelopes) {
    std::lock_guard lock(mutex_);
    discover_reply_ = std::move(envelopes);
  }
  // True once the device is online here and has called: its side of the link is made.
  bool wait_linked(int ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return device_ && called_; });
  }
  bool send(const CborValue& message) {
    std::optional<sdk::Peer> peer;
    {
      std::lock_guard lock(mutex_);
      peer = device_;
    }
    if (!peer) return false;
    const Bytes bytes = encode_value(message);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto sent = sdk::peer_send(*app_, *peer, bytes);
      if (!sent) return false;
      if (*sent == sdk::PeerSendOutcome::Sent) return true;
      // The core holds the link full: wait for its writable notice.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(2), [&] { return writable_; });
      writable_ = false;
    }
    return false;
  }
  // Waits until the request of this id has its first reply; every reply then.
  std::optional<std::vector<CborValue>> replies_once_answered(int64_t id, int ms) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return answered_.contains(id); }))
      return std::nullopt;
    return replies_;
  }

 private:
  void run() {
    while (!stopping_) {
      sdk::AppEvent event;
      if (app_->events.receive_for(event, std::chrono::milliseconds(50)) != sdk::EventReceiver::Wait::Event) continue;
      if (event.kind == sdk::AppEvent::Kind::Writable) {
        std::lock_guard lock(mutex_);
        writable_ = true;
        changed_.notify_all();
      }
      if (event.kind == sdk::AppEvent::Kind::PeerOnline && event.peer.protocol == "dashboard") {
        std::lock_guard lock(mutex_);
        device_ = event.peer;
        changed_.notify_all();
      }
      if (event.kind != sdk::AppEvent::Kind::PeerFrame) continue;
      auto message = sdk::decode_frame_body(event.data);
      if (!message || !message->is_map()) continue;
      const CborValue* op = message->map_get("op");
      if (op == nullptr) {
        if (message->map_get("end")) continue;
        std::lock_guard lock(mutex_);
        for (const char* kind : {"ack", "err", "sig", "fin"})
          if (const CborValue* id = message->map_get(kind); id && id->as_integer())
            answered_.insert(static_cast<int64_t>(*id->as_integer()));
        replies_.push_back(*message);
        changed_.notify_all();
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        called_ = true;
        changed_.notify_all();
      }
      const CborValue id = message->map_get("id") ? *message->map_get("id") : CborValue::integer(0);
      CborValue answer;
      if (op->as_text() && *op->as_text() == "signals") {
        answer = CborValue::map({{CborValue::text("sig"), id}, {CborValue::text("data"), CborValue::array({CborValue::text("ok")})}});
      } else {
        std::vector<SignedEnvelope> list;
        if (op->as_text() && *op->as_text() == "document.discover") {
          std::lock_guard lock(mutex_);
          list = discover_reply_;
        }
        answer = CborValue::map({{CborValue::text("ack"), id}, {CborValue::text("data"), sync::encode_envelopes(list)}});
      }
      (void)sdk::peer_send(*app_, event.peer, encode_value(answer));
    }
  }

  std::unique_ptr<sdk::App> app_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<sdk::Peer> device_;
  bool called_ = false;
  bool writable_ = false;
  std::vector<SignedEnvelope> discover_reply_;
  std::vector<CborValue> replies_;
  std::set<int64_t> answered_;
};

// A device of Ada's (its core, its application) and Mallory, a contact of hers, whose
// core and application are the test's; Mallory's core dials Ada's at once.
class SyncContact : public ::testing::Test {
 protected:
  void SetUp() override {
    ada_core.dir = root + "/ada";
    mallory_core.dir = root + "/mallory";
    std::filesystem::create_directories(ada_core.dir + "/core");
    std::filesystem::create_directories(mallory_core.dir + "/core");
    write_identity_db(ada_core.dir + "/core", {{&ada, true, {&mallory}, {}}, {&mallory, false, {}, {}}});
    ASSERT_NO_FATAL_FAILURE(ada_core.start());
    TestHost ada_host{};
    memset(ada_host.host_id, 0xA0, 32);
    ada_host.transport = "vesk://127.0.0.1:" + std::to_string(ada_core.port);
    write_identity_db(mallory_core.dir + "/core", {{&mallory, true, {&ada}, {}}, {&ada, false, {}, {ada_host}}});
    ASSERT_NO_FATAL_FAILURE(mallory_core.start());
    ASSERT_NO_FATAL_FAILURE(device.start());
    ASSERT_TRUE(contact.connect(mallory_core.dir + "/core/s", root + "/mallory-apps"));
  }
  void TearDown() override {
    device.stop();
    contact.stop();
    ada_core.process.kill_now();
    mallory_core.process.kill_now();
    std::filesystem::remove_all(root);
  }
  // Mallory's core dials Ada's; true once the device's application is linked.
  bool link() {
    auto dialed = sdk::rpc_one_shot(*contact.app().client, "connection.connect",
                                    CborValue::array({CborValue::bytes(mallory_uid), CborValue::bytes(ada_uid)}));
    return dialed && contact.wait_linked(20000);
  }
  // Mallory's core signs hash under the intent its document's own fields give.
  Signature signed_by_mallory(const SignedEnvelope& e) {
    auto doc = Document::from_cbor(e.data);
    const auto intent = signing_intent(SigningIntent::create(std::string(*doc->doc_type()), *doc->time()));
    auto reply = sdk::rpc_one_shot(*contact.app().client, "identity.sign",
                                   CborValue::array({CborValue::bytes(mallory_uid), CborValue::bytes(e.hash.span()),
                                                     CborValue::bytes(*intent)}));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
    auto s = sync::signature_from_sign_reply(reply ? *reply : CborValue(), mallory_uid, *intent);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : Signature{};
  }
  static SignedEnvelope envelope_of(CborValue::Map fields) {
    SignedEnvelope e;
    e.data = *to_canonical_cbor(CborValue::map(std::move(fields)));
    e.hash = sha256(e.data);
    e.time = 100;
    return e;
  }

  std::string root = make_temp_dir();
  TestIdentity ada{"Ada", 0x5a}, mallory{"Mallory", 0x3c};
  Bytes ada_uid{ada.uid, ada.uid + 32}, mallory_uid{mallory.uid, mallory.uid + 32};
  DeviceCore ada_core, mallory_core;
  Device device{root + "/ada", ada_uid};
  ScriptedContact contact;
};

CborValue text(const std::string& s) { return CborValue::text(s); }

// Mallory's discover reply: requests that claim Ada's authorship by her uid as hex text,
// signed by Mallory as if by the document's own hash or by her own key; a note of hers
// whose signature comes twenty times, one whose comes more often than an envelope may
// carry, one whose "parent" is a map; and a plain note of hers last. Only her own two
// notes are taken, each for one core call.
TEST_F(SyncContact, AContactsForgedEnvelopesStayOutAndACopiedSignatureCostsOneCoreCall) {
  const CborValue signers = CborValue::array({CborValue::map(
      {{text("pubkey"), CborValue::bytes(Bytes(mallory.public_key, mallory.public_key + 32))},
       {text("signerId"), CborValue::bytes(Bytes(mallory.signer_id, mallory.signer_id + 32))}})});
  const auto request = [&](std::optional<CborValue> uid) {
    CborValue::Map m{{text("_type"), text("request")}, {text("kind"), text("joinRequest")}, {text("code"), CborValue::integer(424242)},
                     {text("time"), CborValue::integer(100)}, {text("signers"), signers}};
    if (uid) m.emplace_back(text("uid"), *uid);
    return envelope_of(std::move(m));
  };
  const auto note = [&](const std::string& title, CborValue::Map extra = {}) {
    CborValue::Map m{{text("_type"), text("note")}, {text("uid"), CborValue::bytes(mallory_uid)}, {text("title"), text(title)},
                     {text("time"), CborValue::integer(100)}};
    for (auto& e : extra) m.push_back(std::move(e));
    return envelope_of(std::move(m));
  };
  const auto signed_as = [&](SignedEnvelope e, size_t copies, bool as_its_own_hash) {
    Signature s = signed_by_mallory(e);
    if (as_its_own_hash) s.uid = Bytes(e.hash.bytes.begin(), e.hash.bytes.end());
    e.signed_ = std::vector<Signature>(copies, s);
    return e;
  };
  const CborValue ada_hex = text(to_hex(ada_uid));
  const SignedEnvelope self_certified = signed_as(request(ada_hex), 1, true);
  const SignedEnvelope self_certified_no_uid = signed_as(request(std::nullopt), 1, true);
  const SignedEnvelope by_text_uid = signed_as(request(ada_hex), 1, false);
  const SignedEnvelope copied = signed_as(note("copied"), 20, false);
  const SignedEnvelope too_many = signed_as(note("too many"), kMaxEnvelopeSignatures + 1, false);
  const SignedEnvelope map_parent = signed_as(
      note("map parent", {{text("parent"), CborValue::map({{text("__buf"), text(std::string(64, 'a'))}, {text("v"), CborValue::integer(1)}})}}),
      1, false);
  const SignedEnvelope plain = signed_as(note("plain"), 1, false);
  contact.serve_on_discover({self_certified, self_certified_no_uid, by_text_uid, copied, too_many, map_parent, plain});

  ASSERT_TRUE(link()) << ada_core.process.out << mallory_core.process.out;
  ASSERT_TRUE(within(20000, [&] { return device.ask("has " + plain.hash.hex()) == "HAS 1 1|"; }))
      << ada_core.process.err << mallory_core.process.err;
  EXPECT_EQ(device.ask("has " + copied.hash.hex()), "HAS 1 1|");
  for (const SignedEnvelope* forged : {&self_certified, &self_certified_no_uid, &by_text_uid, &too_many, &map_parent})
    EXPECT_EQ(device.ask("has " + forged->hash.hex()).substr(0, 5), "HAS 0");
  EXPECT_EQ(device.ask("verified"), "VERIFIED 2");
}

// Three hundred "signals" requests on Mallory's link leave one stream open, every
// earlier one ended with its fin: one edit on the device sends her one frame, where it
// sent one to every stream she had asked for. (The endpoint's own test asks three
// thousand times; across two cores that many requests take seconds.)
TEST_F(SyncContact, AContactHoldsOneSignalsStreamHoweverOftenItAsks) {
  ASSERT_TRUE(link()) << ada_core.process.out << mallory_core.process.out;
  const int n = 300;
  const auto request = [](int id, const char* op, CborValue args) {
    return CborValue::map({{text("op"), text(op)}, {text("id"), CborValue::integer(id)}, {text("args"), std::move(args)}});
  };
  for (int id = 1; id <= n; ++id) ASSERT_TRUE(contact.send(request(id, "signals", CborValue::array({}))));
  const auto is = [](const CborValue& reply, const char* kind, int id) {
    const CborValue* v = reply.map_get(kind);
    return v != nullptr && v->as_integer() && *v->as_integer() == id;
  };
  ASSERT_TRUE(contact.replies_once_answered(n, 20000));
  ASSERT_EQ(device.ask("add edited").substr(0, 3), "OK ");
  // A request after the edit: its answer comes behind every frame the edit sent.
  ASSERT_TRUE(contact.send(request(n + 1, "document.find", CborValue::array({text("note"), CborValue::bytes(mallory_uid)}))));
  auto replies = contact.replies_once_answered(n + 1, 20000);
  ASSERT_TRUE(replies);
  int changed_on_last = 0, changed_on_others = 0, ended = 0;
  for (const CborValue& r : *replies) {
    const CborValue* data = r.map_get("data");
    if (r.map_get("sig") && data && data->as_array() && !data->as_array()->empty() &&
        (*data->as_array())[0] == text("document.changed"))
      ++(is(r, "sig", n) ? changed_on_last : changed_on_others);
    if (r.map_get("fin")) ++ended;
  }
  EXPECT_EQ(changed_on_last, 1);
  EXPECT_EQ(changed_on_others, 0);
  EXPECT_EQ(ended, n - 1);
}

// A peer whose discover replies all say they were cut, each moving the cursor on: the
// other device's pass ends at its cap and still pulls the root those replies named.
TEST_F(SyncDevices, APeerThatNeverStopsCuttingItsDiscoverRepliesCannotHoldThePass) {
  app_b.stop();
  app_b.env = {{"VESK_DEVICE_ENDLESS", "1"}};
  ASSERT_NO_FATAL_FAILURE(app_b.start());
  std::string bait = app_b.ask("add bait");
  ASSERT_EQ(bait.substr(0, 3), "OK ") << bait;
  bait = bait.substr(3);
  ASSERT_TRUE(within(60000, [&] { return has(app_a, bait); })) << a.process.out << b.process.out;
  // a holds the root now and pulls it from b once a pass got past the discover.
  ASSERT_TRUE(within(60000, [&] { return served(app_b).pulls > 0 && app_a.ask("passes").ends_with(" idle"); }))
      << app_a.ask("passes") << " / discovers " << served(app_b).discovers;
  std::istringstream passes(app_a.ask("passes").substr(7));
  uint64_t ran = 0;
  passes >> ran;
  EXPECT_LE(served(app_b).discovers, ran * sync::kCallsPerQuestion) << "no pass asked more than its cap";
}

// Each row's documents reach the other device whole, the two devices' documents and
// rendered rows end the same, and sync goes on: a small document added afterwards is on
// the other device within 5 s.
TEST_F(SyncDevices, DocumentsOfAnySizeAndHistoryArriveAndSyncGoesOn) {
  std::string first = app_a.ask("add first");
  ASSERT_EQ(first.substr(0, 3), "OK ") << first;
  ASSERT_TRUE(within(60000, [&] { return has(app_b, first.substr(3)); })) << a.process.out << b.process.out;
  auto made = [](const std::string& reply) {
    EXPECT_EQ(reply.substr(0, 3), "OK ") << reply;
    return reply.size() > 3 ? reply.substr(3) : std::string();
  };
  // The other device holds the document, then both hold the same.
  auto arrives = [&](Device& to, const std::string& hash) {
    return within(30000, [&] { return has(to, hash); }) &&
           within(30000, [&] { return app_a.ask("digest") == app_b.ask("digest"); });
  };
  struct Row {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Row> rows = {
      {"one envelope of 20,000 bytes", [&] { ASSERT_TRUE(arrives(app_b, made(app_a.ask("big twenty 20000")))); }},
      {"one envelope of 1 MiB", [&] { ASSERT_TRUE(arrives(app_b, made(app_a.ask("big mebi 1048576")))); }},
      {"a root with 60 edits of 300 bytes",
       [&] {
         const std::string root = made(app_a.ask("add edited"));
         ASSERT_TRUE(arrives(app_b, root));
         ASSERT_EQ(app_a.ask("edits " + root + " 60 300"), "OK");
         ASSERT_TRUE(arrives(app_b, root));
       }},
      {"a child with a long log under a pulled root",
       [&] {
         const std::string root = made(app_a.ask("tree parent"));
         const std::string child = made(app_a.ask("child " + root + " child"));
         ASSERT_TRUE(arrives(app_b, child));
         ASSERT_EQ(app_a.ask("edits " + child + " 60 300"), "OK");
         ASSERT_TRUE(arrives(app_b, child));
       }},
      {"both clocks set back 10 s",
       [&] {
         ASSERT_EQ(app_a.ask("clock -10000"), "OK");
         ASSERT_EQ(app_b.ask("clock -10000"), "OK");
         const std::string from_a = made(app_a.ask("add after-the-step-on-a"));
         const std::string from_b = made(app_b.ask("add after-the-step-on-b"));
         ASSERT_TRUE(arrives(app_b, from_a));
         ASSERT_TRUE(arrives(app_a, from_b));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.run();
    if (HasFatalFailure()) return;
    const std::string small = made(app_a.ask(std::string("add small-after")));
    EXPECT_TRUE(within(5000, [&] { return has(app_b, small); }));
  }
}

}  // namespace sync_devices_test
}  // namespace
}  // namespace vesk::app_base
