/*
 * Exercises the replaceable hooks of the platform layer: file access, output, the monotonic clock
 * and the random source. The fixture installs the defaults and then points output at a capturing
 * hook, so a test can swap a single hook and read what was logged. Captured text gathers in one
 * global string, emptied before each fixture test and each row of the missing-hook table. Random
 * failures end the process, so they run as death tests.
 */
#include "core/platform/vesk_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace platform_hooks_test {

namespace {

std::string g_out;
// Returns the full formatted length, as vsnprintf gives it, though text beyond 511 bytes is cut in
// the capture.
int capture(const char* fmt, va_list ap) {
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_out += buf;
  return n;
}

// mkdtemp rewrites the template in place, so it must be a writable array; the fresh directory
// ensures the named file does not exist yet.
std::string temp_path(const char* name) {
  char tmpl[] = "/tmp/vesk-fs-XXXXXX";
  return std::string(mkdtemp(tmpl)) + "/" + name;
}

class FileLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    vesk_platform_set_printf(capture);
    g_out.clear();
  }
};

}  // namespace

TEST_F(FileLayer, MissingPathBecomesEmptyOwnerOnlyFile) {
  auto path = temp_path("new.db");
  int fd = vesk_fs_open(path.c_str());
  ASSERT_GE(fd, 0);
  // Seeking to the end (2 is SEEK_END) returns the file size, 0 for a new file.
  EXPECT_EQ(vesk_fs_lseek(fd, 0, 2), 0);
  EXPECT_EQ(vesk_fs_close(fd), 0);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Opening must not truncate: three bytes written at offset 0 replace only "012" and leave
// "3456789" behind them.
TEST_F(FileLayer, WritingIntoLongerFileKeepsItsLength) {
  auto path = temp_path("ten");
  FILE* f = fopen(path.c_str(), "wb");
  fwrite("0123456789", 1, 10, f);
  fclose(f);
  int fd = vesk_fs_open(path.c_str());
  ASSERT_EQ(vesk_fs_write(fd, "abc", 3), 3);
  EXPECT_EQ(vesk_fs_lseek(fd, 0, 2), 10);
  // The size check left the offset at 10, so reading without this rewind would give nothing.
  ASSERT_EQ(vesk_fs_lseek(fd, 0, 0), 0);
  char buf[16] = {};
  EXPECT_EQ(vesk_fs_read(fd, buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "abc3456789");
  vesk_fs_close(fd);
  EXPECT_EQ(vesk_fs_remove(path.c_str()), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(FileLayer, MissingHookGivesFixedTextAndMinusOne) {
  struct Case {
    const char* name;
    void (*unset)();
    long (*call)();
  };
  const Case cases[] = {
      {"open", [] { vesk_fs_set_open(nullptr); }, [] { return long(vesk_fs_open("/tmp/x")); }},
      {"read", [] { vesk_fs_set_read(nullptr); }, [] { char b; return vesk_fs_read(0, &b, 1); }},
      {"write", [] { vesk_fs_set_write(nullptr); }, [] { return vesk_fs_write(1, "x", 1); }},
      {"lseek", [] { vesk_fs_set_lseek(nullptr); }, [] { return vesk_fs_lseek(0, 0, 0); }},
      {"close", [] { vesk_fs_set_close(nullptr); }, [] { return long(vesk_fs_close(99)); }},
      {"rename", [] { vesk_fs_set_rename(nullptr); }, [] { return long(vesk_fs_rename("/a", "/b")); }},
      {"remove", [] { vesk_fs_set_remove(nullptr); }, [] { return long(vesk_fs_remove("/a")); }},
  };
  for (const auto& c : cases) {
    // The defaults go back in for each row, so only the hook under test is missing; capture is set
    // after them to catch the message.
    vesk_platform_install_defaults();
    vesk_platform_set_printf(capture);
    g_out.clear();
    c.unset();
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(g_out, "vesk_fs not initialised properly\n") << c.name;
  }
}

TEST_F(FileLayer, NoOutputHookSilencesTheLog) {
  vesk_platform_set_printf(nullptr);
  EXPECT_EQ(vesk_platform_printf("hello %d", 1), 0);
}

TEST_F(FileLayer, MonotonicClockHookDrivesTime) {
  vesk_platform_set_monotonic_clock([]() -> int64_t { return 42000; });
  EXPECT_EQ(vesk_platform_monotonic_ms(), 42000);
  vesk_platform_set_monotonic_clock(nullptr);
  EXPECT_GE(vesk_platform_monotonic_ms(), 0);
}

TEST(RandomHookDeathTest, FailureLineIsPrinted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The line goes through the output hook; route it to stderr so the death test sees it.
  EXPECT_DEATH(
      {
        vesk_platform_install_defaults();
        vesk_platform_set_printf([](const char* fmt, va_list ap) { return vfprintf(stderr, fmt, ap); });
        vesk_platform_set_random([](void*, size_t) { return -1; });
        unsigned char b[4];
        vesk_platform_fill_random(nullptr, b, sizeof b);
      },
      "vesk_platform_fill_random: the OS random source failed");
  // A missing hook must stop the process as a failing one does, here reached through the u32 call.
  EXPECT_DEATH(
      {
        vesk_platform_install_defaults();
        vesk_platform_set_printf([](const char* fmt, va_list ap) { return vfprintf(stderr, fmt, ap); });
        vesk_platform_set_random(nullptr);
        vesk_platform_random_u32();
      },
      "vesk_platform_fill_random: no secure random source installed");
}

}  // namespace platform_hooks_test
}  // namespace
