// Bringing the running copy back, both ends on a real socket in a folder of the test's
// own: a request is answered once the window was asked to show, with the start's
// startup id; a folder where nothing of this program listens (no socket, one left
// behind, a listener that answers otherwise or not at all) gives no window, which is
// the refusal's case; a request that is not one shows nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "dashboard/shell/show_request.h"
#include "dashboard/shell/tests/session_bus.h"
#include "dashboard/shell/tests/socket_folder.h"

namespace vesk::shell {
namespace {
namespace show_request_test {

namespace fs = std::filesystem;
using testing::run_until;

using testing::TempDir;
using testing::listen_at;

// Asks on a thread of its own while this thread's main context serves the listener.
bool ask(const fs::path& dir, const std::string& startup_id) {
  bool answered = false, done = false;
  std::thread asker([&] {
    answered = ask_running_copy_to_show(dir.string(), startup_id, 10000);
    done = true;
  });
  EXPECT_TRUE(run_until([&] { return done; }, 15000));
  asker.join();
  return answered;
}

TEST(ShowRequest, TheRunningCopyShowsItsWindowForTheStart) {
  TempDir dir;
  std::vector<std::string> shown;
  auto listener = ShowListener::listen(dir.path.string(), [&](const std::string& id) { shown.push_back(id); });
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_TRUE(ask(dir.path, "vesk-launch_TIME1234"));
  EXPECT_TRUE(ask(dir.path, ""));
  EXPECT_TRUE(ask(dir.path, "an id with spaces")) << "an id that cannot travel is left out";
  EXPECT_EQ(shown, (std::vector<std::string>{"vesk-launch_TIME1234", "", ""}));

  listener->reset();
  EXPECT_FALSE(fs::exists(dir.path / kShowSocketFile)) << "the socket goes with the listener";
  EXPECT_FALSE(ask(dir.path, ""));
}

TEST(ShowRequest, ASocketLeftBehindIsReplaced) {
  TempDir dir;
  ::close(listen_at((dir.path / kShowSocketFile).string()));
  EXPECT_FALSE(ask(dir.path, "")) << "nobody listens on the socket a crashed copy left";
  int shown = 0;
  auto listener = ShowListener::listen(dir.path.string(), [&](const std::string&) { shown++; });
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_TRUE(ask(dir.path, ""));
  EXPECT_EQ(shown, 1);
}

TEST(ShowRequest, WhatIsNotThisProgramGivesNoWindow) {
  TempDir dir;
  EXPECT_FALSE(ask(dir.path, "")) << "no socket";
  EXPECT_FALSE(ask_running_copy_to_show((dir.path / std::string(120, 'd')).string(), "", 1000))
      << "a path too long for a socket";

  // Something else listening there: it answers otherwise, or closes without a word.
  const int other = listen_at((dir.path / kShowSocketFile).string());
  ASSERT_GE(other, 0);
  for (const std::string reply : {"no\n", "", "shown but not quite\n"}) {
    bool answered = true, done = false;
    std::thread asker([&] {
      answered = ask_running_copy_to_show(dir.path.string(), "", 10000);
      done = true;
    });
    int conn = ::accept4(other, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    char request[64] = {};
    ASSERT_GT(::read(conn, request, sizeof request - 1), 0);
    EXPECT_STREQ(request, "show\n");
    if (!reply.empty()) {
      ASSERT_EQ(::write(conn, reply.data(), reply.size()), ssize_t(reply.size()));
    }
    ::close(conn);
    asker.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(answered) << "reply: " << reply;
  }
  ::close(other);
}

TEST(ShowRequest, ALineThatIsNoRequestShowsNothing) {
  TempDir dir;
  int shown = 0;
  auto listener = ShowListener::listen(dir.path.string(), [&](const std::string&) { shown++; });
  ASSERT_TRUE(listener) << listener.error();
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"another word", "hide\n"},
      {"a request in other letters", "SHOW\n"},
      {"a line longer than a request", "show " + std::string(400, 'x') + "\n"},
      {"no line end before the connection closes", "show"},
  };
  for (const Case& c : cases) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir.path / kShowSocketFile).string();
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
    ASSERT_EQ(::write(fd, c.sent.data(), c.sent.size()), ssize_t(c.sent.size())) << c.name;
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    bool closed = false;
    EXPECT_TRUE(run_until([&] {
      char buf[16];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) answer.append(buf, size_t(n));
      closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      return closed;
    })) << c.name;
    ::close(fd);
    EXPECT_EQ(answer, "") << c.name;
  }
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(ask(dir.path, "")) << "the listener still serves";
}

}  // namespace show_request_test
}  // namespace
}  // namespace vesk::shell
