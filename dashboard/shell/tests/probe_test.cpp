// Refusing a second copy, between real processes: the program started while something
// listens on its core socket, or while another copy holds the core directory's lock,
// ends with exit code 1 and the refusal text, writing nothing to the listener; the
// probe's own answers for the paths that must not stop a start.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>

#include "dashboard/shell/probe.h"
#include "dashboard/shell/tests/socket_folder.h"

namespace vesk::shell {
namespace {
namespace probe_test {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::listen_at;

TEST(Probe, WhatCountsAsACoreAnswering) {
  TempDir dir;
  const std::string live = (dir.path / "live.sock").string();
  int listener = listen_at(live);
  ASSERT_GE(listener, 0);
  const std::string stale = (dir.path / "stale.sock").string();
  ::close(listen_at(stale));  // the file stays, nobody listens
  const std::string plain = (dir.path / "plain").string();
  std::ofstream(plain) << "x";
  const std::string long_path = "/tmp/" + std::string(103, 'l');  // 108 bytes

  struct Case {
    const char* name;
    std::string path;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"a listener", live, true},
      {"a socket file left behind", stale, false},
      {"a plain file", plain, false},
      {"no file", (dir.path / "none.sock").string(), false},
      {"an empty path", "", false},
      {"a path of 108 bytes", long_path, false},
      {"a zero byte", live + std::string(1, '\0'), false},
  };
  ASSERT_EQ(long_path.size(), 108u);
  for (const Case& c : cases) EXPECT_EQ(core_answers(c.path), c.answers) << c.name;
  ::close(listener);
}

TEST(Probe, RefusalText) {
  EXPECT_EQ(refusal_message("/home/a b/.vesk/core.sock"),
            "A vesk-core is already running on /home/a b/.vesk/core.sock.\n\n"
            "Vesk manages vesk-core itself and won't attach to a core it didn't start. This is usually a leftover "
            "from a previous Vesk that didn't shut down cleanly.\n\n"
            "Quit the existing vesk-core (or the other Vesk instance), then launch Vesk again.");
}

struct Ended {
  int code = -1;
  std::string err;
};

// The program with a home and socket of the test's own and no display.
Ended run_program(const fs::path& home, const std::string& socket) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    g_subprocess_launcher_unsetenv(launcher, name);
  g_subprocess_launcher_setenv(launcher, "HOME", home.c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "VESK_SOCKET", socket.c_str(), TRUE);
  const std::string program = std::string(VESK_BINARY_DIR) + "/dashboard/shell/vesk";
  GError* error = nullptr;
  GSubprocess* p = g_subprocess_launcher_spawn(launcher, &error, program.c_str(), nullptr);
  g_object_unref(launcher);
  Ended out;
  if (!p) {
    out.err = error->message;
    g_error_free(error);
    return out;
  }
  char* err = nullptr;
  g_subprocess_communicate_utf8(p, nullptr, nullptr, nullptr, &err, nullptr);
  out.err = err ? err : "";
  g_free(err);
  out.code = g_subprocess_get_if_exited(p) ? g_subprocess_get_exit_status(p) : -1;
  g_object_unref(p);
  return out;
}

std::string refusal_line(const std::string& socket) {
  return "[vesk] refusing to start: " + refusal_message(socket) + "\n";
}

TEST(SecondCopy, AListenerOnTheSocketIsRefusedAndNeverWrittenTo) {
  TempDir dir;
  const std::string socket = (dir.path / "core.sock").string();
  int listener = listen_at(socket);
  ASSERT_GE(listener, 0);
  Ended ended = run_program(dir.path, socket);
  EXPECT_EQ(ended.code, 1);
  EXPECT_EQ(ended.err, refusal_line(socket));
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0) << "the probe connected";
  char byte;
  EXPECT_EQ(::read(conn, &byte, 1), 0) << "and wrote nothing before it closed";
  ::close(conn);
  ::close(listener);
  EXPECT_FALSE(fs::exists(dir.path / "core")) << "nothing of the program was started";
}

TEST(SecondCopy, WhatDoesNotStopTheStart) {
  TempDir dir;
  const std::string stale = (dir.path / "stale.sock").string();
  ::close(listen_at(stale));
  // 108 bytes in all, in a folder of the test's own.
  std::string long_path = (dir.path / "").string();
  long_path += std::string(108 - long_path.size(), 'l');
  struct Case {
    const char* name;
    std::string socket;
  };
  for (const Case& c : {Case{"a socket file left behind", stale}, Case{"a path of 108 bytes", long_path}}) {
    // Past the probe and the lock the program builds its window, which needs a display:
    // without one it ends with the build's exit code, not the refusal's.
    Ended ended = run_program(dir.path, c.socket);
    EXPECT_EQ(ended.code, 101) << c.name << ": " << ended.err;
    EXPECT_EQ(ended.err.find("refusing to start"), std::string::npos) << c.name;
  }
}

TEST(SecondCopy, ACopyHoldingTheCoreDirectoryIsRefused) {
  TempDir dir;
  const std::string socket = (dir.path / "core.sock").string();
  ASSERT_TRUE(hold_instance_lock((dir.path / "core").string()));  // this process is the first copy
  Ended ended = run_program(dir.path, socket);
  EXPECT_EQ(ended.code, 1);
  EXPECT_EQ(ended.err, refusal_line(socket));
}

TEST(InstanceLock, OneHolderAtATimeInAPrivateFolder) {
  TempDir dir;
  const std::string core = (dir.path / "core").string();
  // Another open file description of the same file: the second taker.
  auto first = hold_instance_lock(core);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, LockOutcome::Held);
  EXPECT_EQ(fs::status(core).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(hold_instance_lock(core), LockOutcome::TakenByAnother);

  const std::string open_folder = (dir.path / "open").string();
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms::all);
  auto refused = hold_instance_lock(open_folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "create state dir " + open_folder + ": writable by other users");
}

}  // namespace probe_test
}  // namespace
}  // namespace vesk::shell
