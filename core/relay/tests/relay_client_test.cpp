// The relay client in one process, its loop turned by the test and its seconds driven
// by the monotonic-clock hook: registering with the test relay, answering a caller
// with a session connection, reconnecting after a loss, its time-outs, the byte-level
// cases of the control stream against a scripted relay, and the list of entries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config/tests/scratch_core.h"
#include "core/connection/vesk_context.h"
#include "core/events/vesk_events.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_loop.h"
#include "core/main/vesk_startup.h"
#include "core/relay/tests/test_relay.h"
#include "core/relay/vesk_relay.h"
#include "core/rpc/core_to_core.h"
#include "core/tests/wire_peer.h"

namespace {
namespace relay_client_test {

// Time moves only when a test adds to this, so waits of 45 seconds pass without sleeping.
int64_t g_now_ms;
int64_t fake_clock(void) { return g_now_ms; }

// Two lower-case digits for each byte, high half first: 0xA1 becomes a1. The relay's output is
// compared in this form.
std::string hex(const uint8_t* b, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// A relay played by the test itself over a raw socket, for byte-exact control streams.
struct ScriptedRelay {
  int listen_fd = -1;
  uint16_t port = 0;
  ScriptedRelay() {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one and getsockname below reads which.
    bind(listen_fd, (sockaddr*)&a, sizeof a);
    listen(listen_fd, 8);
    socklen_t len = sizeof a;
    getsockname(listen_fd, (sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~ScriptedRelay() { close(listen_fd); }
  // A connection waiting to be accepted, or -1.
  int accept_now() {
    // A zero time-out, because the core's loop runs on this same thread: blocking here would hold
    // up the very connect being waited for.
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return -1;
    return accept(listen_fd, nullptr, nullptr);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// The count n is the total wanted in out, not the size of one read. Pieces collect there over
// repeated calls, as turn_until makes them, and bytes past n stay in the socket for a later read.
bool read_now(int fd, Bytes& out, size_t n) {
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    uint8_t buf[256];
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    // A closed connection also gives false, so a turn_until around this runs to its bound and
    // fails.
    if (got <= 0) return false;
    out.insert(out.end(), buf, buf + got);
  }
  return true;
}

// One send is enough for these few bytes, and a short one counts as failure. MSG_NOSIGNAL keeps a
// closed peer from ending the test process with SIGPIPE.
bool send_all(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

class RelayClient : public ScratchCore {
 protected:
  void SetUp() override {
    ScratchCore::SetUp();
    g_now_ms = 1000000;
    // Set before the loop is reset and the relay timer added, so that both start on the test's
    // time.
    vesk_platform_set_monotonic_clock(fake_clock);
    vesk_event_queue_reset();
    vesk_loop_reset();
    g_vesk_options = vesk_core_options{};
    core_->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    core_->next_connection_id = 1;
    // A default relay in the developer's environment would otherwise add entries the tests do not
    // count on.
    unsetenv("VESK_DEFAULT_RELAY");
    relay_client_init(core_);  // no own identity yet: only the relay timer
  }
  void TearDown() override {
    // The entries go first, while the pool still exists: freeing an entry walks the pool to
    // release its sessions.
    relay_free_all(core_);
    for (int i = 0; i < VESK_POOL_SIZE; i++) {
      vesk_context* ctx = &core_->pool[i];
      if (ctx->state != VESK_CONTEXT_IDLE) vesk_close_connection(core_, ctx);
      vesk_rpc_client_clear(&ctx->rpc_client);
    }
    // Pointers to the core's own fields, so that each is also set to null after its server is
    // freed.
    for (vesk_rpc_server** s : {&core_->rpc_core_to_core, &core_->rpc_c2c_insecure, &core_->rpc_core_from_app}) {
      if (*s) vesk_rpc_server_free(*s);
      *s = nullptr;
    }
    vesk_timer_list_clear(core_);
    free(core_->pool);
    core_->pool = nullptr;
    vesk_event_queue_reset();
    unsetenv("VESK_DEFAULT_RELAY");
    ScratchCore::TearDown();
  }

  // An own identity whose uid is the byte repeated.
  void own(uint8_t byte) {
    // The has_privkey flag is what the relay timer looks at before it connects an entry, so no key
    // bytes are needed.
    vesk_identity r{};
    memset(r.uid, byte, 32);
    r.has_privkey = 1;
    ASSERT_NE(vesk_identity_store_entry(core_, &r), nullptr);
  }
  static std::vector<uint8_t> uid(uint8_t byte) { return std::vector<uint8_t>(32, byte); }

  // A failed ASSERT in a helper leaves only the helper; the test itself goes on to its next line.
  void turn(int wait_ms = 0) { ASSERT_EQ(vesk_loop_turn(core_, wait_ms), 0); }
  // One more core second, and the turn that runs it.
  void second() {
    // The clock moves before the turn, so the once-a-second relay timer is due within it.
    g_now_ms += 1000;
    turn();
  }
  void seconds(int n) {
    for (int i = 0; i < n; i++) second();
  }
  // Turns the loop (the clock standing still) until cond holds or the bound passes.
  bool turn_until(const std::function<bool()>& cond, int timeout_ms = 5000) {
    // The bound is real time: the fake clock stands still in here and would never reach it.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (vesk_loop_turn(core_, 10) != 0) return false;
    }
    return true;
  }
  // Null when the list is shorter than index; the tests use the result unchecked, so they must
  // have added enough entries first.
  vesk_relay_client* entry(int index = 0) {
    vesk_relay_client* e = core_->relay_clients;
    for (int i = 0; e && i < index; i++) e = e->next;
    return e;
  }
  // Idle contexts are left out, so a session that was closed no longer counts.
  int contexts_via_relay() {
    int n = 0;
    for (int i = 0; i < VESK_POOL_SIZE; i++)
      n += core_->pool[i].state != VESK_CONTEXT_IDLE && core_->pool[i].via_relay ? 1 : 0;
    return n;
  }
  std::string host_hex() {
    uint8_t host[32];
    vesk_core_get_host_id(core_, host);
    // Four bytes, eight digits, as the relay prints a host in its registered line.
    return hex(host, 4);
  }
  // Registers the first entry with a test relay; the session id the relay gave it.
  std::string register_with(TestRelay& relay) {
    // Only output after this point is searched, so an earlier registration cannot be taken for the
    // new one.
    size_t from = relay.proc.out.size();
    // An initial entry connects only when the timer runs, hence one second before waiting.
    second();
    EXPECT_TRUE(turn_until([&] { return entry()->state == VESK_RELAY_CONNECTED; })) << log();
    std::string line = relay.line_after(from, "registered ");
    size_t at = line.find(" session ");
    // The text " session " is nine characters long, so the id starts at offset 9. An empty result
    // means that no such line was printed.
    return at == std::string::npos ? "" : line.substr(at + 9);
  }
};

TEST_F(RelayClient, RegistersItsIdentityAndHostAndPublishesTheRelayAddress) {
  TestRelay relay;
  ASSERT_TRUE(relay.start({"-k", "0"}));
  // The identity comes before relay_add, which makes one entry for each own identity and none when
  // there are none.
  own(0xA1);
  ASSERT_EQ(relay_add(core_, relay.address().c_str()), 0);
  ASSERT_EQ(relay_count(core_), 1);
  EXPECT_EQ(entry()->state, VESK_RELAY_INITIAL);

  std::string session = register_with(relay);
  EXPECT_TRUE(relay.proc.out.find("registered a1a1a1a1 host " + host_hex()) != std::string::npos) << relay.proc.out;
  EXPECT_EQ(hex(entry()->session_id, 10), session);
  EXPECT_STREQ(relay_state_name(entry()->state), "connected");

  uint8_t host[32];
  vesk_core_get_host_id(core_, host);
  vesk_identity_host* h = vesk_identity_find_host(core_, uid(0xA1).data(), host);
  ASSERT_NE(h, nullptr) << "the identity names this host";
  ASSERT_EQ(h->transport_count, 1);
  EXPECT_STREQ(h->transports[0], ("relay://" + relay.address()).c_str());
  // A second registration (after a reconnect) does not list the address twice.
  ASSERT_TRUE(relay.command("drop"));
  ASSERT_TRUE(turn_until([&] { return entry()->state == VESK_RELAY_WAIT_RECONNECT; }));
  // The wait is over only past 10 s: the 11th second makes the entry initial and the 12th connects
  // it.
  seconds(12);
  ASSERT_TRUE(turn_until([&] { return entry()->state == VESK_RELAY_CONNECTED; })) << log();
  // The host record is found this time, so only its transport is set again.
  EXPECT_EQ(vesk_identity_find_host(core_, uid(0xA1).data(), host)->transport_count, 1);
}

TEST_F(RelayClient, ACallerIsAnsweredWithASessionConnectionThatActsAsServer) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  write_identity_db(dir_, {{&alice, true, {&bob}, {}}, {&bob, false, {}, {}}});
  ASSERT_GT(vesk_identity_db_load(core_), 0);
  vesk_core_rpc_servers_init(core_);
  TestRelay relay;
  ASSERT_TRUE(relay.start({"-k", "0"}));
  ASSERT_EQ(relay_add(core_, relay.address().c_str()), 0);
  std::string session = register_with(relay);
  ASSERT_FALSE(session.empty());

  // The caller speaks to the relay as to any node: hello, then the server's DH message.
  WirePeer caller;
  ASSERT_TRUE(caller.connect_to(relay.port));
  ASSERT_TRUE(caller.send_raw(caller.hello(bob, alice)));
  // The read blocks, and the answer comes only from work done in the core's loop, so it waits on
  // another thread while this one turns the loop.
  auto dh = std::async(std::launch::async, [&] {
    Bytes answer;
    // Two length bytes and the 416 they announce make 418. The length is big-endian: 0x01 0xA0.
    return caller.read_exact(answer, 418, 5000) ? answer : Bytes{};
  });
  // The bound of 6 s is above the reader's own 5 s, so a missing answer shows up as an empty one
  // with the logs, not as a time-out here.
  ASSERT_TRUE(turn_until([&] { return dh.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 6000));
  Bytes answer = dh.get();
  ASSERT_EQ(answer.size(), 418u) << log() << relay.proc.out;
  EXPECT_EQ(answer[0] << 8 | answer[1], 416) << "the server DH message";
  EXPECT_TRUE(relay.proc.wait_for_output("paired 1")) << relay.proc.out;
  ASSERT_EQ(contexts_via_relay(), 1);
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* ctx = &core_->pool[i];
    if (ctx->state == VESK_CONTEXT_IDLE) continue;
    // The relayed session still refers to the entry it was called through, since nothing has
    // removed that entry.
    EXPECT_EQ(ctx->relay_entry, entry());
    EXPECT_EQ(ctx->outgoing, 0) << "the called side is the server";
    EXPECT_EQ(memcmp(ctx->ruid, bob.uid, 32), 0) << "ids come from the caller's hello";
  }
}

TEST_F(RelayClient, ALostControlConnectionWaitsTenSecondsThenRegistersAgain) {
  TestRelay relay;
  ASSERT_TRUE(relay.start({"-k", "0"}));
  own(0xA1);
  relay_add(core_, relay.address().c_str());
  std::string first = register_with(relay);

  // Taken before the drop, so the search below finds the second registration and not the first.
  size_t from = relay.proc.out.size();
  ASSERT_TRUE(relay.command("drop"));
  ASSERT_TRUE(turn_until([&] { return entry()->state == VESK_RELAY_WAIT_RECONNECT; })) << log();
  EXPECT_TRUE(logged("Relay control connection disconnected")) << log();
  EXPECT_EQ(entry()->socket, -1);
  // The wait counts from the close: at 10 s it still waits, past it the entry is initial
  // and the next second connects.
  seconds(10);
  EXPECT_EQ(entry()->state, VESK_RELAY_WAIT_RECONNECT);
  second();
  EXPECT_EQ(entry()->state, VESK_RELAY_INITIAL);
  second();
  ASSERT_TRUE(turn_until([&] { return entry()->state == VESK_RELAY_CONNECTED; })) << log();
  std::string line = relay.line_after(from, "registered a1a1a1a1");
  ASSERT_FALSE(line.empty()) << relay.proc.out;
  EXPECT_NE(line.substr(line.find(" session ") + 9), first) << "a new session id";
}

TEST_F(RelayClient, ARefusedConnectIsRetriedAfterTheWait) {
  // Nothing listens on this port yet, so the connect is refused.
  uint16_t closed_port = free_tcp_port();
  own(0xA1);
  std::string address = "127.0.0.1:" + std::to_string(closed_port);
  relay_add(core_, address.c_str());
  second();
  ASSERT_TRUE(turn_until([&] { return entry()->state == VESK_RELAY_WAIT_RECONNECT; })) << log();
  EXPECT_TRUE(logged("relay control connect() failed: Connection refused")) << log();
  // This line comes from relay_client_on_failed, so the refusal reached the entry through the loop
  // and not from the connect call itself.
  EXPECT_TRUE(logged("Relay control connection fails")) << log();

  // The relay comes up on that port; the entry finds it after its wait.
  TestRelay relay;
  ASSERT_TRUE(relay.start({"-k", "0", "-p", std::to_string(closed_port)}));
  // Eleven seconds only bring the entry back to initial; the connect takes the next one.
  seconds(11);
  EXPECT_EQ(entry()->state, VESK_RELAY_INITIAL);
  second();
  ASSERT_TRUE(turn_until([&] { return entry()->state == VESK_RELAY_CONNECTED; })) << log();
}

TEST_F(RelayClient, SilenceFor45SecondsClosesAndKeepAlivesKeepItOpen) {
  TestRelay relay;
  ASSERT_TRUE(relay.start({"-k", "0"}));
  own(0xA1);
  relay_add(core_, relay.address().c_str());
  register_with(relay);

  // Within the 45 s bound, so the connection is still up to receive the keep-alive.
  seconds(40);
  ASSERT_TRUE(relay.command("keepalive"));
  // The clock stands still here, so the two are equal only once the keep-alive has been fed and
  // has stamped the entry.
  ASSERT_TRUE(turn_until([&] { return entry()->last_activity == core_->seconds; }));
  // The timer asks for more than 45 s. With the keep-alive at second 40 the entry is still
  // connected at 85 and closes at 86.
  seconds(45);
  EXPECT_EQ(entry()->state, VESK_RELAY_CONNECTED) << "the keep-alive restarted the count";
  EXPECT_FALSE(logged("Relay control connection time-out"));
  second();
  EXPECT_EQ(entry()->state, VESK_RELAY_WAIT_RECONNECT);
  EXPECT_TRUE(logged("Relay control connection time-out")) << log();
  EXPECT_EQ(entry()->socket, -1);
}

// Each bound is tried on its last allowed second and, where it has one in the table, on the first
// second past it. The timer is called directly, so no loop turn can change the state in between.
TEST_F(RelayClient, TheTimerActsOnEachStateAtItsBound) {
  struct Case {
    const char* name;
    int32_t state;
    int after;        // seconds since the last activity
    int32_t expect;   // the state after the timer
  } cases[] = {
      {"connecting within 30 s", VESK_RELAY_CONNECTING, 30, VESK_RELAY_CONNECTING},
      {"connecting past 30 s", VESK_RELAY_CONNECTING, 31, VESK_RELAY_WAIT_RECONNECT},
      {"waiting 10 s", VESK_RELAY_WAIT_RECONNECT, 10, VESK_RELAY_WAIT_RECONNECT},
      {"waiting past 10 s", VESK_RELAY_WAIT_RECONNECT, 11, VESK_RELAY_INITIAL},
      {"open has no time-out", VESK_RELAY_OPEN, 1000, VESK_RELAY_OPEN},
      {"reading the session id for 45 s", VESK_RELAY_READ_SESSION_ID, 45, VESK_RELAY_READ_SESSION_ID},
      {"no session id past 45 s", VESK_RELAY_READ_SESSION_ID, 46, VESK_RELAY_WAIT_RECONNECT},
      {"registered for 45 s", VESK_RELAY_CONNECTED, 45, VESK_RELAY_CONNECTED},
      {"closing has none", VESK_RELAY_CLOSING, 1000, VESK_RELAY_CLOSING},
  };
  own(0xA1);
  for (const Case& c : cases) {
    // A new entry for each case, so that nothing a close or a state change left behind reaches the
    // next.
    relay_free_all(core_);
    // Nothing has to listen there: no case starts out initial, and one timer call that makes an
    // entry initial does not connect it as well.
    relay_add(core_, "127.0.0.1:9");
    vesk_relay_client* e = entry();
    e->state = c.state;
    e->last_activity = 100;
    // For 31 seconds while connecting this gives 131, which is past 100 + 30, so the entry is
    // closed; 130 is not.
    core_->seconds = 100 + c.after;
    relay_client_timer(core_, nullptr);
    EXPECT_EQ(e->state, c.expect) << c.name;
  }
  // An initial entry connects only for an own identity.
  relay_free_all(core_);
  uint8_t stranger[32];
  memset(stranger, 0x5A, 32);
  // Adding does not check that the uid is an own identity; the timer does, before it connects.
  ASSERT_NE(relay_add_entry(core_, "127.0.0.1:9", stranger), nullptr);
  relay_client_timer(core_, nullptr);
  EXPECT_EQ(entry()->state, VESK_RELAY_INITIAL);
  EXPECT_EQ(entry()->socket, -1);
}

// Byte-exact control streams from a relay the test plays itself.
class ScriptedControl : public RelayClient {
 protected:
  // Leaves each test with a control connection whose hello has been read and whose session id is
  // still to be sent, so the first ten bytes a test sends become that id.
  void SetUp() override {
    RelayClient::SetUp();
    own(0xA1);
    relay_add(core_, relay.address().c_str());
    second();
    // The assignment keeps the accepted descriptor: -1 means the core's connect has not arrived
    // yet, and the loop is turned again.
    ASSERT_TRUE(turn_until([&] { return (control = relay.accept_now()) >= 0; }));
    ASSERT_TRUE(turn_until([&] { return entry()->state == VESK_RELAY_READ_SESSION_ID; }));
    Bytes hello;
    // Three bytes of prefix, 32 of identity and 32 of host id make 67. The host id is read but not
    // compared.
    ASSERT_TRUE(turn_until([&] { return read_now(control, hello, 67); }));
    EXPECT_EQ(hello[0], 'V');
    EXPECT_EQ(hello[1], '.');
    EXPECT_EQ(hello[2], 0x16);
    EXPECT_EQ(Bytes(hello.begin() + 3, hello.begin() + 35), uid(0xA1));
  }
  void TearDown() override {
    if (control >= 0) close(control);
    for (int fd : sessions) close(fd);
    RelayClient::TearDown();
  }
  // Session connections the core opened, with the 13 bytes each sent first.
  std::vector<Bytes> take_sessions() {
    std::vector<Bytes> out;
    // accept_now does not wait, so the loop first gets twenty turns to open what it was asked for.
    // Otherwise the list could end too early.
    for (int i = 0; i < 20; i++) turn(5);
    while (true) {
      int fd = relay.accept_now();
      if (fd < 0) break;
      // Kept open until TearDown, so that the core's sessions do not end while a test still counts
      // them.
      sessions.push_back(fd);
      Bytes first;
      // Three bytes of prefix and the ten of the session id.
      EXPECT_TRUE(turn_until([&] { return read_now(fd, first, 13); }));
      out.push_back(first);
    }
    return out;
  }
  ScriptedRelay relay;
  int control = -1;
  std::vector<int> sessions;
};

TEST_F(ScriptedControl, ASessionIdInTwoPiecesIsTakenWithItsTenthByte) {
  ASSERT_TRUE(send_all(control, "SESS"));
  // The four bytes stay in the input buffer: nothing is taken from it until all ten are there.
  ASSERT_TRUE(turn_until([&] { return ring_buffer_used(&entry()->input) == 4; }));
  // More turns, to show that the state really holds and is not just slow to change.
  for (int i = 0; i < 5; i++) turn(5);
  EXPECT_EQ(entry()->state, VESK_RELAY_READ_SESSION_ID);
  ASSERT_TRUE(send_all(control, "ION-1"));
  ASSERT_TRUE(turn_until([&] { return ring_buffer_used(&entry()->input) == 9; }));
  EXPECT_EQ(entry()->state, VESK_RELAY_READ_SESSION_ID);
  ASSERT_TRUE(send_all(control, "2"));
  ASSERT_TRUE(turn_until([&] { return entry()->state == VESK_RELAY_CONNECTED; }));
  // The session id has no terminator, so the string is built with its length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry()->session_id), 10), "SESSION-12");
}

TEST_F(ScriptedControl, ARelayThatNeverCompletesTheSessionIdIsLeftAfter45Seconds) {
  ASSERT_TRUE(send_all(control, "SESS"));
  ASSERT_TRUE(turn_until([&] { return ring_buffer_used(&entry()->input) == 4; }));
  // The last bytes arrived with the clock standing still, so the 45 seconds count from them.
  seconds(45);
  EXPECT_EQ(entry()->state, VESK_RELAY_READ_SESSION_ID);
  second();
  EXPECT_EQ(entry()->state, VESK_RELAY_WAIT_RECONNECT);
  EXPECT_TRUE(logged("Relay control connection time-out")) << log();
  pollfd p{control, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  uint8_t byte;
  // A result of 0 is the end of the stream, unlike -1 for an error.
  EXPECT_EQ(recv(control, &byte, 1, 0), 0) << "the core closed its end";
}

TEST_F(ScriptedControl, EachCallOpensOneSessionConnectionThatSendsTheSessionId) {
  // In one piece: the ten-byte id, a keep-alive, a call and another keep-alive. Only the colon may
  // open a session, and the bytes behind the id must not be lost.
  ASSERT_TRUE(send_all(control, "0123456789.:."));
  ASSERT_TRUE(turn_until([&] { return entry()->state == VESK_RELAY_CONNECTED; }));
  std::vector<Bytes> opened = take_sessions();
  ASSERT_EQ(opened.size(), 1u) << log();
  // The third byte is 0x17 here and 0x16 in the control hello, which sets the two kinds of
  // connection apart.
  Bytes expected = {'V', '.', 0x17, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(opened[0], expected);
  EXPECT_EQ(contexts_via_relay(), 1);

  ASSERT_TRUE(send_all(control, "::"));
  EXPECT_EQ(take_sessions().size(), 2u);
  // The first session is still open, so its one and the two new ones make three.
  EXPECT_EQ(contexts_via_relay(), 3);

  // A context claimed again after a session keeps nothing of it.
  vesk_close_all_connections(core_);
  static const uint8_t zero[32] = {};
  vesk_context* reused = vesk_context_get_vacant(core_, zero, zero);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->relay_entry, nullptr);
  EXPECT_EQ(reused->via_relay, 0);
}

TEST_F(ScriptedControl, AnUnexpectedByteIsLoggedAndTheConnectionStays) {
  // The stray byte follows the id directly, so it is the first one read in the connected state.
  ASSERT_TRUE(send_all(control, "0123456789?"));
  ASSERT_TRUE(turn_until([&] { return logged("Relay error: Unexepected data"); })) << log();
  EXPECT_EQ(entry()->state, VESK_RELAY_CONNECTED);
  ASSERT_TRUE(send_all(control, ":"));
  EXPECT_EQ(take_sessions().size(), 1u) << "calls after it are still answered";
}

TEST_F(ScriptedControl, NoVacantContextDropsTheCall) {
  ASSERT_TRUE(send_all(control, "0123456789"));
  ASSERT_TRUE(turn_until([&] { return entry()->state == VESK_RELAY_CONNECTED; }));
  static const uint8_t zero[32] = {};
  // Takes the whole pool, so the relay's call finds no context left.
  for (int i = 0; i < VESK_POOL_SIZE; i++) ASSERT_NE(vesk_context_get_vacant(core_, zero, zero), nullptr);
  ASSERT_TRUE(send_all(control, ":"));
  ASSERT_TRUE(turn_until([&] { return logged("Cannot accept new connections at this time. Please try again later!"); }));
  EXPECT_EQ(entry()->state, VESK_RELAY_CONNECTED);
  // The call was read and dropped, not kept for when a context becomes free.
  EXPECT_TRUE(take_sessions().empty());
}

TEST_F(ScriptedControl, RemovingTheServerClosesSessionsStillSettingUp) {
  ASSERT_TRUE(send_all(control, "0123456789:"));
  // The wait ends as soon as the context is claimed, before its own connect completes; the check
  // of the transport state below makes sure of that.
  ASSERT_TRUE(turn_until([&] { return contexts_via_relay() == 1; }));
  vesk_context* session = nullptr;
  for (int i = 0; i < VESK_POOL_SIZE; i++)
    if (core_->pool[i].via_relay && core_->pool[i].state != VESK_CONTEXT_IDLE) session = &core_->pool[i];
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(session->transport_state, VESK_TRANSPORT_CONNECTING) << "its session id not sent yet";
  uint8_t ip[4] = {127, 0, 0, 1};
  // Freeing the entry clears the context's pointer and, as the session is still connecting, closes
  // it too.
  EXPECT_EQ(relay_remove(core_, ip, relay.port), 1);
  EXPECT_EQ(core_->relay_clients, nullptr);
  EXPECT_EQ(session->relay_entry, nullptr) << "no context keeps the freed entry";
  EXPECT_EQ(contexts_via_relay(), 0) << "a session without its entry has no session id to send";
  // Further turns show that no event still pending brings the session back.
  for (int i = 0; i < 5; i++) turn(5);
  EXPECT_EQ(contexts_via_relay(), 0) << log();
}

TEST_F(RelayClient, EntriesFollowTheServersAndTheOwnIdentities) {
  own(0xA1);
  own(0xA2);
  // The same server twice for one identity leaves one entry; each own identity gets one.
  EXPECT_EQ(relay_add(core_, "10.0.0.1:40000"), 0);
  EXPECT_EQ(relay_add(core_, "vesk://10.0.0.1:40000"), 0);
  EXPECT_EQ(relay_count(core_), 2);
  EXPECT_EQ(entry(0)->socket, -1);
  EXPECT_EQ(Bytes(entry(1)->uid, entry(1)->uid + 32), uid(0xA2));
  EXPECT_EQ(relay_add(core_, "not an address"), -1);
  EXPECT_EQ(relay_add_entry(core_, "10.0.0.1:40000", nullptr), nullptr) << "first own identity already there";

  // A new identity joins every distinct server.
  relay_add(core_, "10.0.0.2:1");
  own(0xA3);
  relay_add_identity(core_, uid(0xA3).data());
  // Two servers with three own identities each.
  EXPECT_EQ(relay_count(core_), 6);
  // A fourth own identity: no entries at all.
  own(0xA4);
  relay_add_identity(core_, uid(0xA4).data());
  // Still 0, since the address itself is good; only the count shows that nothing was added.
  EXPECT_EQ(relay_add(core_, "10.0.0.3:3"), 0);
  EXPECT_EQ(relay_count(core_), 6);

  uint8_t ip[4] = {10, 0, 0, 1};
  // One entry for each of the three identities, and on the second call nothing is left to remove.
  EXPECT_EQ(relay_remove(core_, ip, 40000), 3);
  EXPECT_EQ(relay_remove(core_, ip, 40000), 0);
  EXPECT_EQ(relay_count(core_), 3);
  char text[32];
  // With the first server gone, the head of the list is an entry of the second.
  ASSERT_GT(relay_format_address(text, sizeof text, entry()->server_ip, entry()->server_port), 0);
  EXPECT_STREQ(text, "vesk://10.0.0.2:1");
  EXPECT_EQ(relay_format_address(text, 10, ip, 40000), -1);
}

TEST_F(RelayClient, AnIdentityWithoutServersGetsTheDefaultRelay) {
  // Set after SetUp has cleared the variable; TearDown clears it again for the tests that follow.
  setenv("VESK_DEFAULT_RELAY", "127.0.0.1:4999", 1);
  own(0xA1);
  relay_add_identity(core_, uid(0xA1).data());
  ASSERT_EQ(relay_count(core_), 1);
  EXPECT_EQ(entry()->server_port, 4999);
  char text[32];
  ASSERT_GT(relay_format_default(text, sizeof text), 0);
  EXPECT_STREQ(text, "vesk://127.0.0.1:4999");
  // The configured servers of vesk.conf are added for the own identities.
  relay_free_all(core_);
  // The fields are filled directly, without reading a vesk.conf.
  core_->config_relay_count = 2;
  strcpy(core_->config_relays[0], "10.1.1.1:7");
  strcpy(core_->config_relays[1], "10.1.1.2:8");
  relay_load_configured(core_);
  ASSERT_EQ(relay_count(core_), 2);
  // Entries follow the order of the configured servers, so the second one belongs to port 8.
  EXPECT_EQ(entry(1)->server_port, 8);
}

TEST_F(RelayClient, WithoutOutsideServicesNothingIsAddedOrConnected) {
  core_->no_outside = 1;
  own(0xA1);
  EXPECT_EQ(relay_add_entry(core_, "10.0.0.1:1", nullptr), nullptr);
  relay_add(core_, "10.0.0.1:1");
  // The list is empty, so this takes the default-relay path, which ends in the same refusal as the
  // others.
  relay_add_identity(core_, uid(0xA1).data());
  EXPECT_EQ(relay_count(core_), 0);
}

TEST_F(RelayClient, ClosingAnIdentityClosesOnlyItsLiveEntries) {
  TestRelay relay;
  ASSERT_TRUE(relay.start({"-k", "0"}));
  own(0xA1);
  own(0xA2);
  // One call lists both identities in the order they were stored, so entry 0 is 0xA1 and entry 1
  // is 0xA2.
  relay_add(core_, relay.address().c_str());
  second();
  ASSERT_TRUE(turn_until([&] {
    return entry(0)->state == VESK_RELAY_CONNECTED && entry(1)->state == VESK_RELAY_CONNECTED;
  })) << log();
  relay_close_for_identity(core_, uid(0xA1).data());
  EXPECT_EQ(entry(0)->state, VESK_RELAY_WAIT_RECONNECT);
  EXPECT_EQ(entry(0)->socket, -1);
  EXPECT_EQ(entry(1)->state, VESK_RELAY_CONNECTED);
  // The relay's own output confirms that the connection was closed on the wire and not only marked
  // so in the entry.
  EXPECT_FALSE(relay.line_after(0, "closed control a1a1a1a1").empty());
}

}  // namespace relay_client_test
}  // namespace
