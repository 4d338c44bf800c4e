// The embedded core's paths and command line as tables of environments and inputs,
// and the slot wait's failure when no core ever opens the slot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app-base/kernel.h"
#include "app-base/services.h"

namespace vesk::app_base {
namespace {

using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;

// Sets (or unsets) each variable for the scope, restoring the old values after.
struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit ScopedEnv(const Env& env) {
    for (auto& [k, v] : env) {
      const char* old = std::getenv(k);
      saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) ::setenv(k, v->c_str(), 1); else ::unsetenv(k);
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
  }
};

TEST(KernelPaths, SocketPathFollowsTheEnvironment) {
  const std::optional<std::string> unset;
  struct Case {
    std::optional<std::string> socket, home, profile;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"/run/x.sock", "/home/a", "/p", "/run/x.sock"},
      {"", "/home/a", unset, ""},                          // empty VESK_SOCKET wins, HOME unread
      {std::string("/bad\xff\xfe.sock"), "/home/a", unset, "/home/a/.vesk/core.sock"},  // not UTF-8
      {std::string("/s\xed\xa0\x80.sock"), "/home/a", unset, "/home/a/.vesk/core.sock"},  // a lone surrogate
      {std::string("/\xc3\xa9t\xc3\xa9.sock"), "/home/a", unset, "/\xc3\xa9t\xc3\xa9.sock"},
      {unset, "/home/a", "/p", "/home/a/.vesk/core.sock"},
      {unset, "", "/p", ".vesk/core.sock"},                // empty HOME wins over USERPROFILE
      {unset, unset, "/p", "/p/.vesk/core.sock"},
      {unset, unset, unset, "/tmp/vesk-core.sock"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"VESK_SOCKET", c.socket}, {"HOME", c.home}, {"USERPROFILE", c.profile}});
    EXPECT_EQ(kernel_socket_path(), c.expect) << c.expect;
  }
}

TEST(KernelPaths, CoreDirectorySitsBesideTheSocket) {
  EXPECT_EQ(core_dir_for("/home/a/.vesk/core.sock"), "/home/a/.vesk/core");
  EXPECT_EQ(core_dir_for(".vesk/core.sock"), ".vesk/core");
  ScopedEnv env({{"TMPDIR", std::string("/var/tmp")}});
  EXPECT_EQ(core_dir_for(""), "/var/tmp/vesk-core");
  EXPECT_EQ(core_dir_for("core.sock"), "/var/tmp/vesk-core");
}

TEST(KernelPaths, StateDirectory) {
  {
    ScopedEnv env({{"XDG_DATA_HOME", std::string("/data")}, {"HOME", std::string("/home/a")}});
    EXPECT_EQ(state_dir("dev.vesk.dashboard"), "/data/dev.vesk.dashboard");
  }
  {
    ScopedEnv env({{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::string("/home/a")}});
    EXPECT_EQ(state_dir("dev.vesk.dashboard"), "/home/a/.local/share/dev.vesk.dashboard");
  }
}

TEST(KernelArgv, NameThenOptionsOrTheDefaults) {
  using V = std::vector<std::string>;
  EXPECT_EQ(kernel_argv("Dashboard", std::nullopt), (V{"Dashboard", "-t", "inproc", "-b", "-l"}));
  EXPECT_EQ(kernel_argv("Dashboard", V{}), (V{"Dashboard"}));
  EXPECT_EQ(kernel_argv("Dashboard", V{"-p", "38001", "-s"}), (V{"Dashboard", "-p", "38001", "-s"}));
}

TEST(KernelArgv, TheSetupsOptions) {
  ScopedEnv env({{"VESK_BOOTSTRAP", std::nullopt}});
  EXPECT_EQ(setup_kernel_args("/home/a/.vesk/core.sock", default_bootstrap()),
            (std::vector<std::string>{"-t", "inproc", "-t", "unix:/home/a/.vesk/core.sock", "-p", "38001", "-d", "6882",
                                      "-r", "-s", "-B", "192.0.2.10:6881"}));
  ScopedEnv set({{"VESK_BOOTSTRAP", std::string("10.0.0.1:7000")}});
  EXPECT_EQ(default_bootstrap(), "10.0.0.1:7000");
}

TEST(KernelWait, ASlotNoCoreOpensFailsAfterTheTimeout) {
  // No core runs in this process, so no slot is ever there.
  auto zero = wait_for_inproc_fd(0, std::chrono::nanoseconds(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "kernel inproc fd 0 never became available");

  const auto start = std::chrono::steady_clock::now();
  auto later = wait_for_inproc_fd(3, std::chrono::milliseconds(120));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "kernel inproc fd 3 never became available");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

TEST(KernelRun, ANulInAnArgumentStopsBeforeTheCore) {
  EXPECT_DEATH(core_run({"Dashboard", std::string("-t\0x", 4)}), "argv element contains NUL");
}

}  // namespace
}  // namespace vesk::app_base
