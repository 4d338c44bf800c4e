#include "core/events/vesk_events.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/connection/vesk_context.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

namespace {
namespace events_test {

// The queue only carries context pointers; distinct addresses are all these tests need.
vesk_context* fake_context(int i) { return reinterpret_cast<vesk_context*>(static_cast<uintptr_t>(0x1000 + 64 * i)); }

std::string g_log;
int capture(const char* fmt, va_list ap) {
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    vesk_platform_set_printf(capture);
    g_log.clear();
    vesk_event_queue_reset();
    core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    vesk_timer_list_clear(core);
  }
  void TearDown() override {
    vesk_timer_list_clear(core);
    free(core->pool);
    free(core);
  }
  vesk_core* core = nullptr;
};

using EventQueue = CoreFixture;

TEST_F(EventQueue, PopsInPushOrderAcrossTheArrayEnd) {
  // Move the indexes close to the end of the array so the next pushes wrap.
  for (int i = 0; i < VESK_EVENT_QUEUE_SIZE - 1; i++) {
    vesk_event e{VESK_EVENT_INPUT_READY, nullptr, nullptr, 0};
    vesk_event_push(&e);
    ASSERT_NE(vesk_event_pop(), nullptr);
  }
  for (int i = 0; i < 3; i++) {
    vesk_event e{VESK_EVENT_CONNECTION_ESTABLISHED, fake_context(i), nullptr, 0};
    vesk_event_push(&e);
  }
  for (int i = 0; i < 3; i++) {
    vesk_event* e = vesk_event_pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->context, fake_context(i));
  }
  EXPECT_EQ(vesk_event_pop(), nullptr);
}

TEST_F(EventQueue, FullQueueKeepsItsEventsAndSaysOverflow) {
  for (int i = 0; i <= VESK_EVENT_QUEUE_SIZE; i++) {
    vesk_event e{VESK_EVENT_CLOSE_CONNECTION, fake_context(i), nullptr, 0};
    vesk_event_push(&e);
  }
  EXPECT_EQ(g_log, "Event queue overflow.\n");
  EXPECT_EQ(vesk_event_count(), (uint32_t)VESK_EVENT_QUEUE_SIZE);
  for (int i = 0; i < VESK_EVENT_QUEUE_SIZE; i++) {
    vesk_event* e = vesk_event_pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->context, fake_context(i));
  }
  EXPECT_EQ(vesk_event_pop(), nullptr);
}

TEST_F(EventQueue, UnknownTypeIsReportedAndIgnored) {
  vesk_event e{7, nullptr, nullptr, 0};
  vesk_event_dispatch(core, &e);
  EXPECT_EQ(g_log, "Uknown event type 7\n\r\n");
}

// Timers: what runs at which second.
std::vector<std::string> g_runs;
void record(vesk_core* core, void* arg) {
  g_runs.push_back(std::string(static_cast<const char*>(arg)) + "@" + std::to_string(vesk_core_get_seconds(core)));
}

using Timers = CoreFixture;

TEST_F(Timers, PeriodicAndOneShotRunAtTheirSeconds) {
  g_runs.clear();
  for (int i = 0; i < 10; i++) vesk_timer_tick(core);
  ASSERT_EQ(vesk_core_get_seconds(core), 10u);
  vesk_timer_add(core, record, (void*)"every5", 5);
  vesk_timer* once = vesk_timer_add_once(core, record, (void*)"once5", 5);
  EXPECT_EQ(once->due, 15u);
  for (int i = 0; i < 16; i++) vesk_timer_tick(core);
  EXPECT_EQ(g_runs, (std::vector<std::string>{"every5@15", "once5@15", "every5@20", "every5@25"}));
  // The one-shot timer is gone from the list; the periodic one stays, due at 30.
  ASSERT_NE(core->timers, nullptr);
  EXPECT_EQ(core->timers->next, nullptr);
  EXPECT_EQ(core->timers->due, 30u);
}

TEST_F(Timers, RunInTheOrderAdded) {
  g_runs.clear();
  vesk_timer_add(core, record, (void*)"a", 2);
  vesk_timer_add(core, record, (void*)"b", 1);
  vesk_timer_add(core, record, (void*)"c", 2);
  vesk_timer_tick(core);
  vesk_timer_tick(core);
  EXPECT_EQ(g_runs, (std::vector<std::string>{"b@1", "a@2", "b@2", "c@2"}));
}

void add_from_callback(vesk_core* core, void*) { vesk_timer_add_once(core, record, (void*)"late", 1); }

TEST_F(Timers, TimerAddedWhileWalkingIsNotRunEarly) {
  g_runs.clear();
  vesk_timer_add_once(core, add_from_callback, nullptr, 1);
  vesk_timer_tick(core);
  EXPECT_TRUE(g_runs.empty());
  vesk_timer_tick(core);
  EXPECT_EQ(g_runs, (std::vector<std::string>{"late@2"}));
}

}  // namespace events_test
}  // namespace
