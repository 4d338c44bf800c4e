#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
namespace platform_test {

namespace vp = vesk::platform;

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/vesk-platform-XXXXXX";
  return mkdtemp(tmpl);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(Platform, RandomFillsAndDiffers) {
  uint8_t a[64] = {}, b[64] = {};
  ASSERT_EQ(vp::os_random(a, sizeof a), 0);
  ASSERT_EQ(vp::os_random(b, sizeof b), 0);
  EXPECT_NE(std::string(a, a + 64), std::string(b, b + 64));
}

TEST(Platform, DataDirFollowsXdgThenHome) {
  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(vp::local_app_data_dir(), "/x/data");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(vp::local_app_data_dir(), "/home/someone/.local/share");
  EXPECT_EQ(vp::home_dir(), "/home/someone");
}

TEST(Platform, ClocksAdvance) {
  EXPECT_GT(vp::wall_clock_ms(), 1'600'000'000'000);
  int64_t a = vp::monotonic_ms();
  EXPECT_GE(vp::monotonic_ms(), a);
  EXPECT_FALSE(vp::host_name().empty());
}

TEST(ReplaceFile, WritesWithModeAndReplaces) {
  auto dir = temp_dir();
  auto path = dir + "/f.conf";
  ASSERT_TRUE(vp::replace_file(path, bytes_of("old")));
  ASSERT_TRUE(vp::replace_file(path, bytes_of("new contents")));
  EXPECT_EQ(read_all(path), "new contents");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

// A link planted where the temporary file goes, or in the file's own place, is
// replaced, never written through.
TEST(ReplaceFile, NeverWritesThroughALink) {
  auto dir = temp_dir();
  auto path = dir + "/f.conf", victim = dir + "/victim";
  { std::ofstream(victim) << "theirs"; }
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(vp::replace_file(path, bytes_of("first")));
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(vp::replace_file(path, bytes_of("second")));
  EXPECT_EQ(read_all(victim), "theirs");
  EXPECT_EQ(read_all(path), "second");
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(ReplaceFile, FailureNamesStepAndKeepsOld) {
  auto r = vp::replace_file("/nonexistent-dir/x/f", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("create /nonexistent-dir/x/f.tmp: "), std::string::npos);
}

// A process killed between any two steps leaves either the old or the new file,
// never an empty or missing one.
TEST(ReplaceFile, KillBetweenStepsKeepsAWholeFile) {
  struct Case { const char* step; const char* expect; };
  for (Case c : {Case{"written", "old"}, Case{"synced", "old"}, Case{"renamed", "new"}}) {
    auto dir = temp_dir();
    auto path = dir + "/db";
    ASSERT_TRUE(vp::replace_file(path, bytes_of("old")));
    pid_t pid = fork();
    if (pid == 0) {
      std::string step = c.step;
      vp::set_replace_file_probe([step](const char* s) {
        if (step == s) _exit(9);
      });
      (void)vp::replace_file(path, bytes_of("new"));
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9) << c.step;
    EXPECT_EQ(read_all(path), c.expect) << c.step;
  }
}

TEST(MakeDirs, CreatesParentsWithMode) {
  auto dir = temp_dir() + "/a/b/c";
  ASSERT_TRUE(vp::make_dirs(dir, 0700));
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(vp::make_dirs(dir));
}

// Links on the way to a private folder or file: the user's own (or the system's) are
// followed, another user's are not, wherever on the path they stand.
TEST(PrivatePaths, OnlyAnotherUsersLinksAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a link to another user";
  const std::string root = temp_dir();
  ASSERT_EQ(mkdir((root + "/real").c_str(), 0755), 0);
  { std::ofstream(root + "/real/file") << "x"; }
  ASSERT_EQ(chmod((root + "/real/file").c_str(), 0644), 0);
  ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/own").c_str()), 0);
  ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/foreign").c_str()), 0);
  ASSERT_EQ(lchown((root + "/foreign").c_str(), 65534, 65534), 0);
  const std::string refused = "a symbolic link of another user (uid 65534), not followed";
  struct Case {
    std::string path;
    bool folder;
    std::string error;  // empty: opened
  } cases[] = {
      {root + "/own", true, ""},
      {root + "/own/file", false, ""},
      {root + "/foreign", true, refused},
      {root + "/foreign/file", false, root + "/foreign: " + refused},
      {root + "/foreign/sub", true, root + "/foreign: " + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    if (c.folder) {
      auto made = vp::ensure_private_dir(c.path);
      if (!made) error = made.error();
    } else {
      auto fd = vp::open_user_file(c.path, O_RDONLY, true);
      if (fd) close(*fd);
      else error = fd.error();
    }
    EXPECT_EQ(error, c.error);
  }
  // Only what was reached through the user's own link was narrowed, and nothing was
  // made through the other user's.
  struct stat st{};
  ASSERT_EQ(stat((root + "/real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root + "/real/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(stat((root + "/real/sub").c_str(), &st), 0);
}

}  // namespace platform_test
}  // namespace
