// The loop driven in-process: the once-a-second work follows the monotonic clock hook,
// and node connections are read, closed and completed in the turns that see them.
#include "core/main/vesk_loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/connection/vesk_context.h"
#include "core/events/vesk_events.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

namespace {
namespace loop_test {

int64_t g_now_ms;
int64_t fake_clock(void) { return g_now_ms; }

int g_ticks;
void count_tick(vesk_core*, void*) { g_ticks++; }

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    vesk_platform_set_monotonic_clock(fake_clock);
    vesk_event_queue_reset();
    vesk_loop_reset();
    core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    core->next_connection_id = 1;
    g_ticks = 0;
  }
  void TearDown() override {
    vesk_timer_list_clear(core);
    vesk_platform_set_monotonic_clock(vesk_default_monotonic_ms);
    free(core->pool);
    free(core);
  }
  void turn() { ASSERT_EQ(vesk_loop_turn(core, 0), 0); }
  vesk_core* core = nullptr;
};

TEST_F(Loop, OnceASecondWorkFollowsTheMonotonicSecond) {
  vesk_timer_add(core, count_tick, nullptr, 1);
  struct Step {
    int64_t now_ms;
    uint32_t seconds;
  } steps[] = {
      {5000, 1},   // the first turn runs the tick
      {5000, 1},   // same second: nothing
      {5999, 1},
      {6000, 2},   // the second moved on
      {60000, 3},  // a jump still advances by one per turn
      {60000, 3},
      {60001, 3},
      {61000, 4},
  };
  for (const Step& s : steps) {
    g_now_ms = s.now_ms;
    turn();
    EXPECT_EQ(vesk_core_get_seconds(core), s.seconds) << "at " << s.now_ms << " ms";
  }
  EXPECT_EQ(g_ticks, 4);  // the 1-second timer runs at every tick
}

TEST_F(Loop, StopEndsTheLoopAtTheTopOfATurn) {
  core->stop = 1;
  EXPECT_EQ(vesk_loop_turn(core, 0), 1);
  EXPECT_EQ(vesk_core_get_seconds(core), 0u);
}

// A context carried by one end of a socket pair, as an accepted connection would be.
vesk_context* attach(vesk_core* core, int fd) {
  static const uint8_t zero[32] = {};
  vesk_context* ctx = vesk_context_get_vacant(core, zero, zero);
  int* cell = static_cast<int*>(vesk_platform_malloc(sizeof(int)));
  *cell = fd;
  vesk_connection_set_send(core, ctx, tcp_send_all, cell);
  return ctx;
}

TEST_F(Loop, ReceivedBytesReachTheInputAndAPeerCloseFreesTheContext) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  vesk_context* ctx = attach(core, sv[0]);
  ASSERT_EQ(write(sv[1], "hello", 5), 5);
  turn();
  EXPECT_EQ(ring_buffer_used(&ctx->input), 5u);
  EXPECT_EQ(ctx->bytes_in, 5u);
  close(sv[1]);
  turn();
  EXPECT_EQ(ctx->state, VESK_CONTEXT_IDLE);
  EXPECT_EQ(ctx->send_arg, nullptr);
  EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);  // the loop closed its end
}

TEST_F(Loop, ConnectInProgressCompletesOnceWhenWritable) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, (sockaddr*)&addr, sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, (sockaddr*)&addr, &len);

  static const uint8_t zero[32] = {};
  vesk_context* ctx = vesk_context_get_vacant(core, zero, zero);
  const uint8_t ip[4] = {127, 0, 0, 1};
  ASSERT_EQ(vesk_open_connection(core, ctx, ip, ntohs(addr.sin_port)), 0);
  for (int i = 0; i < 50 && ctx->transport_state == VESK_TRANSPORT_CONNECTING; i++) turn();
  EXPECT_EQ(ctx->outgoing, 1);
  EXPECT_EQ(ctx->transport_state, VESK_TRANSPORT_WAIT_FRAME_LEN);
  EXPECT_EQ(ctx->protocol_state, 1);
  vesk_close_connection(core, ctx);
  EXPECT_EQ(ctx->state, VESK_CONTEXT_IDLE);
  close(listener);
}

TEST_F(Loop, RefusedConnectClosesTheContext) {
  // A port nothing listens on: bind, note the port, close.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(s, (sockaddr*)&addr, sizeof addr);
  getsockname(s, (sockaddr*)&addr, &len);
  close(s);

  static const uint8_t zero[32] = {};
  vesk_context* ctx = vesk_context_get_vacant(core, zero, zero);
  const uint8_t ip[4] = {127, 0, 0, 1};
  vesk_open_connection(core, ctx, ip, ntohs(addr.sin_port));
  for (int i = 0; i < 50 && ctx->state != VESK_CONTEXT_IDLE; i++) turn();
  EXPECT_EQ(ctx->state, VESK_CONTEXT_IDLE);
}

}  // namespace loop_test
}  // namespace

namespace {
namespace loop_test {

TEST_F(Loop, FullInputIsNotWatchedUntilThereIsRoom) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  vesk_context* ctx = attach(core, sv[0]);
  // Fill the input completely; nothing consumes it here.
  static uint8_t junk[VESK_CONTEXT_INPUT_SIZE];
  ASSERT_EQ(vesk_connection_feed(core, ctx, junk, VESK_CONTEXT_INPUT_SIZE), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  g_now_ms = 0;
  turn();
  EXPECT_EQ(ctx->state, VESK_CONTEXT_IN_MAKING);
  EXPECT_EQ(ctx->bytes_in, (uint32_t)VESK_CONTEXT_INPUT_SIZE);
  // Room again: the waiting byte is read in the next turn.
  ring_buffer_skip(&ctx->input, 10);
  turn();
  EXPECT_EQ(ctx->bytes_in, (uint32_t)VESK_CONTEXT_INPUT_SIZE + 1);
  close(sv[1]);
  turn();
  EXPECT_EQ(ctx->state, VESK_CONTEXT_IDLE);
}

TEST_F(Loop, FeedingMoreThanTheRoomClosesTheContext) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  vesk_context* ctx = attach(core, sv[0]);
  static uint8_t junk[VESK_CONTEXT_INPUT_SIZE + 1];
  EXPECT_EQ(vesk_connection_feed(core, ctx, junk, VESK_CONTEXT_INPUT_SIZE + 1), -1);
  EXPECT_EQ(ctx->state, VESK_CONTEXT_IDLE);
  close(sv[1]);
}

}  // namespace loop_test
}  // namespace
