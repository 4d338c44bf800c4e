/*
 * Checks the ring buffer's partial writes and reads, its byte order and its wrapping at the end of
 * storage. A parameterised test places the buffer in a given layout by setting its fields
 * directly, then writes and reads through the public calls; two further tests look at the raw
 * storage and the read position.
 */
#include "core/events/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
namespace ring_buffer_test {

struct Case {
  const char* name;
  uint32_t capacity, read_pos, used;  // starting layout
  uint32_t write_n;                   // bytes offered
  uint32_t want_written;
  uint32_t read_n, want_read;
};

class RingBufferTable : public ::testing::TestWithParam<Case> {};

// Storage and input hold 64 bytes and the output 128, so new rows must keep capacity and write_n
// within 64 and want_read within 128.
TEST_P(RingBufferTable, TakesWhatFitsAndGivesBackInOrder) {
  const Case& c = GetParam();
  uint8_t storage[64] = {};
  ring_buffer rb;
  ring_buffer_init(&rb, storage, c.capacity);
  rb.read_pos = c.read_pos;
  rb.used = c.used;
  // Bytes already stored count from 100 and written ones from 0, so the read-back shows which
  // group each byte came from.
  for (uint32_t i = 0; i < c.used; i++) storage[(c.read_pos + i) % c.capacity] = (uint8_t)(100 + i);

  uint8_t in[64];
  for (uint32_t i = 0; i < c.write_n; i++) in[i] = (uint8_t)i;
  EXPECT_EQ(ring_buffer_write(&rb, in, c.write_n), c.want_written);
  EXPECT_EQ(ring_buffer_used(&rb), c.used + c.want_written);
  EXPECT_EQ(ring_buffer_free_space(&rb), c.capacity - c.used - c.want_written);

  uint8_t out[128] = {};
  ASSERT_EQ(ring_buffer_read(&rb, out, c.read_n), c.want_read);
  for (uint32_t i = 0; i < c.want_read; i++) {
    uint8_t want = i < c.used ? (uint8_t)(100 + i) : (uint8_t)(i - c.used);
    EXPECT_EQ(out[i], want) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RingBufferTable,
    ::testing::Values(Case{"overfull_write_takes_free_space", 8, 0, 3, 10, 5, 100, 8},
                      Case{"write_wraps_past_end", 8, 6, 1, 4, 4, 100, 5},
                      Case{"exact_fill", 8, 0, 0, 8, 8, 8, 8},
                      Case{"full_buffer_takes_nothing", 8, 5, 8, 3, 0, 8, 8},
                      Case{"empty_read_gives_nothing", 8, 4, 0, 0, 0, 10, 0},
                      Case{"partial_read", 16, 14, 4, 0, 0, 3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// With read_pos 6 and one byte used, the next free index is 7; the four bytes land at 7, 0, 1 and
// 2.
TEST(RingBuffer, WrappingWriteLandsAtEndThenStart) {
  uint8_t storage[8];
  memset(storage, 0xEE, sizeof storage);
  ring_buffer rb;
  ring_buffer_init(&rb, storage, 8);
  rb.read_pos = 6;
  rb.used = 1;
  const uint8_t in[4] = {1, 2, 3, 4};
  ASSERT_EQ(ring_buffer_write(&rb, in, 4), 4u);
  EXPECT_EQ(storage[7], 1);
  EXPECT_EQ(storage[0], 2);
  EXPECT_EQ(storage[1], 3);
  EXPECT_EQ(storage[2], 4);
  EXPECT_EQ(storage[3], 0xEE);
}

// Skipping 4 of 5 leaves one byte at index 4; three more fill 0 to 2. Skipping 10 then drops only
// the 4 held, and the read position ends at (4 + 4) % 5 = 3.
TEST(RingBuffer, SkipDropsFromFrontAndReadPositionWraps) {
  uint8_t storage[5];
  ring_buffer rb;
  ring_buffer_init(&rb, storage, 5);
  const uint8_t in[5] = {1, 2, 3, 4, 5};
  ring_buffer_write(&rb, in, 5);
  EXPECT_EQ(ring_buffer_skip(&rb, 4), 4u);
  EXPECT_EQ(ring_buffer_write(&rb, in, 3), 3u);
  EXPECT_EQ(ring_buffer_skip(&rb, 10), 4u);
  EXPECT_EQ(ring_buffer_used(&rb), 0u);
  EXPECT_EQ(rb.read_pos, 3u);
}

}  // namespace ring_buffer_test
}  // namespace
