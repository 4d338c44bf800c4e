// App slots driven by the loop in one process, the clock driven through its hook: the
// parser across reads, an app that stops reading (back-pressure on node input, the
// 32 MiB queue limit, the stall time) and the slots that keep being served meanwhile.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/connection/vesk_context.h"
#include "core/events/vesk_events.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_loop.h"
#include "core/platform/vesk_platform.h"
#include "core/transports/app_server.h"

namespace {
namespace app_queue_test {

using Bytes = std::vector<uint8_t>;

int64_t g_now_ms;
int64_t fake_clock(void) { return g_now_ms; }

std::string g_log;
int capture(const char* fmt, va_list ap) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

Bytes frame(const Bytes& body, uint8_t version = 0x20) {
  uint32_t n = (uint32_t)body.size();
  Bytes out{version, (uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct AppEnd {
  int core_fd = -1, app_fd = -1, slot = -1;
};

class AppSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    vesk_platform_set_monotonic_clock(fake_clock);
    vesk_platform_set_printf(capture);
    g_now_ms = 1000000;
    g_log.clear();
    vesk_event_queue_reset();
    vesk_loop_reset();
    app_slots_init();
    core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    core->next_connection_id = 1;
  }
  void TearDown() override {
    for (AppEnd& a : apps) {
      if (app_server_slot(a.slot)->active && app_server_slot(a.slot)->fd == a.core_fd) {
        app_server_slot(a.slot)->registered = 0;
        app_connection_cleanup(core, a.slot);
        close(a.core_fd);
      }
      close(a.app_fd);
    }
    app_server_take_backpressure();
    vesk_timer_list_clear(core);
    vesk_platform_install_defaults();
    free(core->pool);
    free(core);
  }
  AppEnd& connect_app() {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    AppEnd a{pair[0], pair[1], app_server_claim_slot(pair[0], -1)};
    EXPECT_GE(a.slot, 0);
    apps.push_back(a);
    return apps.back();
  }
  void turn() { ASSERT_EQ(vesk_loop_turn(core, 0), 0); }
  void receive(int slot, const Bytes& b) { app_server_receive(core, slot, b.data(), (int)b.size()); }
  // Queues frames of this size until more than limit bytes wait in the core.
  void fill(int slot, uint32_t limit, uint32_t size = 65536) {
    Bytes body(size, 0x41);
    while (app_server_pending_bytes(slot) <= limit) app_server_send_to_slot(core, slot, body.data(), size);
  }
  // Reads what the app has been sent; -1 once the core closed the connection.
  long drain(int fd) {
    long total = 0;
    static uint8_t buf[1 << 20];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        total += n;
        continue;
      }
      if (n == 0) return total > 0 ? total : -1;
      return total;
    }
  }
  // True when, after the bytes already sent, the core has ended the stream.
  bool ends(int fd) {
    static uint8_t buf[1 << 20];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  vesk_core* core = nullptr;
  std::deque<AppEnd> apps;  // push_back keeps references valid
};

// Frames of a registered app reach the core whole; {"ready": false} is one the core
// names in its output. With n > 8, padded by a "pad" byte string to exactly n bytes.
const std::string kReadyFalse = "'ready: false' from service, what does that mean?!\n";
Bytes ready_false(size_t n = 8) {
  if (n == 8) return {0xA1, 0x65, 'r', 'e', 'a', 'd', 'y', 0xF4};
  size_t pad = n - 17;
  Bytes b{0xA2, 0x65, 'r', 'e', 'a', 'd', 'y', 0xF4, 0x63, 'p', 'a', 'd', 0x5A,
          (uint8_t)(pad >> 24), (uint8_t)(pad >> 16), (uint8_t)(pad >> 8), (uint8_t)pad};
  b.resize(n, 0x00);
  return b;
}

void register_slot(vesk_core* core, int slot) {
  const uint8_t vsid[32] = {0x5A};
  app_server_bind_slot(core, slot, vsid);
}

TEST_F(AppSlots, FramesAreFoundWhateverTheReadsLookLike) {
  AppEnd& a = connect_app();
  register_slot(core, a.slot);
  Bytes stream = {'V', '.', 0x2A};
  for (const Bytes& body : {ready_false(), Bytes{}, ready_false(17), ready_false(70000)}) {
    Bytes f = frame(body);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const std::string want = kReadyFalse + kReadyFalse + kReadyFalse;
  for (size_t chunk : {stream.size(), (size_t)1, (size_t)2, (size_t)7, (size_t)4096}) {
    g_log.clear();
    app_server_slot(a.slot)->parser_state = APP_PARSER_WAIT_PREFACE;
    for (size_t at = 0; at < stream.size(); at += chunk)
      receive(a.slot, Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + chunk)));
    EXPECT_EQ(g_log, want) << "reads of " << chunk << " bytes";
    EXPECT_EQ(app_server_slot(a.slot)->parser_state, APP_PARSER_WAIT_HEADER);
  }
}

TEST_F(AppSlots, OneReadTakesAWholeLargeFrame) {
  AppEnd& a = connect_app();
  register_slot(core, a.slot);
  Bytes body = ready_false(0x400000);
  Bytes stream = {'V', '.', 0x2A};
  Bytes f = frame(body);
  stream.insert(stream.end(), f.begin(), f.end());
  // A writer thread is not needed: the socket takes what its buffer holds, and every
  // turn reads all of it.
  size_t written = 0;
  int turns = 0;
  while (g_log.empty() && turns < 2000) {
    ssize_t w = send(a.app_fd, stream.data() + written, stream.size() - written, MSG_DONTWAIT);
    if (w > 0) written += (size_t)w;
    turn();
    turns++;
  }
  EXPECT_EQ(g_log, kReadyFalse);
  // Far fewer turns than a small fixed read size would need (tens of thousands).
  EXPECT_LT(turns, 1000);
}

// The core keeps to the app stream's frame limit when it writes: a body one byte over
// it (which the app would refuse, ending its connection) is not sent, a body at the
// limit arrives whole, and the slot goes on either way.
TEST_F(AppSlots, FramesOverTheAppStreamLimitAreNotSent) {
  AppEnd& a = connect_app();
  const Bytes over(VESK_APP_MAX_FRAME + 1, 0x41), at(VESK_APP_MAX_FRAME, 0x42);
  app_server_send_to_slot(core, a.slot, over.data(), (uint32_t)over.size());
  EXPECT_EQ(app_server_pending_bytes(a.slot), 0u);
  EXPECT_EQ(drain(a.app_fd), 0);
  EXPECT_EQ(g_log, "App slot " + std::to_string(a.slot) + ": frame of 4194305 bytes is over the app stream's limit of " +
                       "4194304 \u2014 not sent\n");
  app_server_send_to_slot(core, a.slot, at.data(), (uint32_t)at.size());
  Bytes got;
  static uint8_t buf[1 << 16];
  for (int i = 0; i < 10000 && got.size() < at.size() + 5; i++) {
    ssize_t n = recv(a.app_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    turn();
  }
  ASSERT_EQ(got.size(), at.size() + 5);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), (Bytes{0x20, 0x00, 0x40, 0x00, 0x00}));
  EXPECT_EQ(Bytes(got.begin() + 5, got.end()), at);
  EXPECT_TRUE(app_server_slot(a.slot)->active);
}

TEST_F(AppSlots, CleanupOfAnInactiveSlotChangesNothing) {
  app_connection_cleanup(core, 19);
  EXPECT_EQ(g_log, "Illegal app state when app_connection_cleanup was called!\n");
}

TEST_F(AppSlots, AppThatStopsReadingPausesNodeInputUntilItsQueueDrains) {
  AppEnd& slow = connect_app();
  fill(slow.slot, VESK_APP_BACKPRESSURE);
  turn();
  EXPECT_EQ(vesk_loop_read_paused(0), 1);
  EXPECT_EQ(vesk_loop_read_paused(VESK_POOL_SIZE - 1), 1);
  // The app reads again: everything arrives and node input resumes.
  uint64_t queued = app_server_pending_bytes(slow.slot);
  long got = 0;
  for (int i = 0; i < 10000 && app_server_pending_bytes(slow.slot) > 0; i++) {
    got += drain(slow.app_fd);
    turn();
  }
  got += drain(slow.app_fd);
  EXPECT_EQ(app_server_pending_bytes(slow.slot), 0u);
  EXPECT_GE((uint64_t)got, queued);
  EXPECT_EQ(got % (65536 + 5), 0);  // whole frames only
  turn();
  EXPECT_EQ(vesk_loop_read_paused(0), 0);
  EXPECT_TRUE(app_server_slot(slow.slot)->active);
}

TEST_F(AppSlots, StalledAppIsDroppedAfterThirtySecondsAndTheOthersAreServed) {
  AppEnd& slow = connect_app();
  AppEnd& other = connect_app();
  fill(slow.slot, 100000);
  turn();
  g_log.clear();
  g_now_ms += 30000;  // 30 s without progress: still kept
  turn();
  EXPECT_TRUE(app_server_slot(slow.slot)->active);
  g_now_ms += 1000;
  turn();
  EXPECT_FALSE(app_server_slot(slow.slot)->active);
  EXPECT_NE(g_log.find("App slot " + std::to_string(slow.slot) + " stopped reading ("), std::string::npos) << g_log;
  EXPECT_TRUE(ends(slow.app_fd));

  // The other app is still read and written.
  g_log.clear();
  register_slot(core, other.slot);
  Bytes in = {'V', '.', 0x2A};
  Bytes f = frame(ready_false());
  in.insert(in.end(), f.begin(), f.end());
  ASSERT_EQ(send(other.app_fd, in.data(), in.size(), 0), (ssize_t)in.size());
  for (int i = 0; i < 100 && g_log.empty(); i++) turn();
  EXPECT_EQ(g_log, kReadyFalse);
  const uint8_t out[] = {0xF4};
  app_server_send_to_slot(core, other.slot, out, 1);
  uint8_t got[6] = {};
  ASSERT_EQ(recv(other.app_fd, got, sizeof got, 0), 6);
  EXPECT_EQ(Bytes(got, got + 6), frame({0xF4}));
}

struct LimitCase {
  const char* name;
  uint32_t over;  // bytes past 32 MiB that the last frame brings the queue to
  bool dropped;
};

class QueueLimit : public AppSlots, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(QueueLimit, AppIsDroppedPastThirtyTwoMebibytes) {
  const LimitCase& c = GetParam();
  AppEnd& slow = connect_app();
  AppEnd& other = connect_app();
  // Frames of 4 MiB up to within one frame of the limit, so the last one stays within
  // the app stream's frame limit too.
  fill(slow.slot, VESK_APP_QUEUE_LIMIT - (4u << 20), 4u << 20);
  uint32_t held = app_server_pending_bytes(slow.slot);
  ASSERT_LE(VESK_APP_QUEUE_LIMIT + c.over - held - 5, VESK_APP_MAX_FRAME);
  Bytes last(VESK_APP_QUEUE_LIMIT + c.over - held - 5, 0x42);
  g_log.clear();
  app_server_send_to_slot(core, slow.slot, last.data(), (uint32_t)last.size());
  if (!c.dropped) {
    EXPECT_EQ(g_log, "");
    EXPECT_EQ(app_server_pending_bytes(slow.slot), VESK_APP_QUEUE_LIMIT);
    g_now_ms += 1000;
    turn();
    EXPECT_TRUE(app_server_slot(slow.slot)->active);
    return;
  }
  EXPECT_EQ(g_log, "App slot " + std::to_string(slow.slot) + ": " + std::to_string(VESK_APP_QUEUE_LIMIT + c.over) +
                       " bytes unread by the app — dropping it\n");
  // Nothing more is queued; the loop drops the slot at its next second.
  app_server_send_to_slot(core, slow.slot, last.data(), 1);
  EXPECT_EQ(app_server_pending_bytes(slow.slot), held);
  turn();
  g_now_ms += 1000;
  turn();
  EXPECT_FALSE(app_server_slot(slow.slot)->active);
  EXPECT_TRUE(app_server_slot(other.slot)->active);
  const uint8_t out[] = {0xF6};
  app_server_send_to_slot(core, other.slot, out, 1);
  uint8_t got[6] = {};
  EXPECT_EQ(recv(other.app_fd, got, sizeof got, 0), 6);
}

INSTANTIATE_TEST_SUITE_P(Queue, QueueLimit,
                         ::testing::Values(LimitCase{"exactly_the_limit_is_kept", 0, false},
                                           LimitCase{"one_byte_more_is_dropped", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppSlots, LegacyServerSendQueuesInsteadOfWaiting) {
  AppEnd& slow = connect_app();
  const uint8_t vsid[32] = {7};
  app_server_bind_slot(core, slow.slot, vsid);
  Bytes body(1u << 20, 0x43);
  // The app reads nothing; every call returns at once and the queue rules apply.
  for (int i = 0; i < 40; i++) send_core_to_app_via_tcp(core, vsid, body.data(), (uint32_t)body.size());
  EXPECT_NE(g_log.find("bytes unread by the app — dropping it"), std::string::npos);
  EXPECT_TRUE(app_server_is_stalled(slow.slot, app_server_now()));
}

}  // namespace app_queue_test
}  // namespace
