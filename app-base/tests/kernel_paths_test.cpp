// The embedded core's paths and command line as tables of environments and inputs,
// and the slot wait's failure when no core ever opens the slot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app-base/kernel.h"
#include "app-base/services.h"

namespace vesk::app_base {
namespace {
namespace kernel_paths_test {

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

// The working directory of the cases that resolve a relative setting.
struct InDir {
  std::filesystem::path old = std::filesystem::current_path();
  explicit InDir(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
  ~InDir() { std::filesystem::current_path(old); }
};

TEST(KernelPaths, SocketAndCoreDirectoryFollowTheEnvironmentAndAreAbsolute) {
  const std::optional<std::string> unset;
  struct Case {
    std::optional<std::string> socket, home, profile;
    std::string expect_socket, expect_dir;  // "@" stands for the working directory
  };
  const std::vector<Case> cases = {
      {"/run/x.sock", "/home/a", "/p", "/run/x.sock", "/run/core"},
      // An empty VESK_SOCKET wins and HOME is not read: socket and core directory lie in
      // the temporary directory's vesk-core.
      {"", "/home/a", unset, "/var/tmp/vesk-core/core.sock", "/var/tmp/vesk-core"},
      {std::string("/bad\xff\xfe.sock"), "/home/a", unset, "/home/a/.vesk/core.sock", "/home/a/.vesk/core"},  // not UTF-8
      {std::string("/s\xed\xa0\x80.sock"), "/home/a", unset, "/home/a/.vesk/core.sock", "/home/a/.vesk/core"},  // a lone surrogate
      {std::string("/\xc3\xa9t\xc3\xa9.sock"), "/home/a", unset, "/\xc3\xa9t\xc3\xa9.sock", "/core"},
      {"run/x.sock", "/home/a", unset, "@/run/x.sock", "@/run/core"},  // relative: from here
      {"x.sock", unset, unset, "@/x.sock", "@/core"},
      {unset, "/home/a", "/p", "/home/a/.vesk/core.sock", "/home/a/.vesk/core"},
      {unset, "", "/p", "@/.vesk/core.sock", "@/.vesk/core"},  // an empty HOME wins over USERPROFILE
      {unset, "home/b", unset, "@/home/b/.vesk/core.sock", "@/home/b/.vesk/core"},
      {unset, unset, "/p", "/p/.vesk/core.sock", "/p/.vesk/core"},
      {unset, unset, unset, "/tmp/vesk-core.sock", "/tmp/core"},
  };
  char tmpl[] = "/tmp/vesk-paths-XXXXXX";
  const std::string here = mkdtemp(tmpl);
  InDir in(here);
  auto at = [&](const std::string& expect) { return expect[0] == '@' ? here + expect.substr(1) : expect; };
  for (const Case& c : cases) {
    ScopedEnv env({{"VESK_SOCKET", c.socket}, {"HOME", c.home}, {"USERPROFILE", c.profile},
                   {"TMPDIR", std::string("/var/tmp")}});
    const CorePaths paths = core_paths();
    EXPECT_EQ(paths.socket, at(c.expect_socket)) << c.expect_socket;
    EXPECT_EQ(paths.dir, at(c.expect_dir)) << c.expect_socket;
    EXPECT_EQ(kernel_socket_path(), paths.socket);
  }
  std::filesystem::remove_all(here);
}

TEST(KernelPaths, CoreDirectorySitsBesideTheSocket) {
  EXPECT_EQ(core_dir_for("/home/a/.vesk/core.sock"), "/home/a/.vesk/core");
  ScopedEnv env({{"TMPDIR", std::string("/var/tmp")}});
  EXPECT_EQ(core_dir_for(""), "/var/tmp/vesk-core");
  InDir in("/var");
  EXPECT_EQ(core_dir_for(".vesk/core.sock"), "/var/.vesk/core");
  EXPECT_EQ(core_dir_for("core.sock"), "/var/core");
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
  {
    InDir in("/var");
    ScopedEnv env({{"XDG_DATA_HOME", std::string("data")}, {"HOME", std::string("/home/a")}});
    EXPECT_EQ(state_dir("dev.vesk.dashboard"), "/var/data/dev.vesk.dashboard");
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

// Arguments the core cannot take are answered, never the end of the process: a NUL
// byte is refused before the core or a thread is started, and bad options end only
// the kernel thread, with the core's exit code.
TEST(KernelRun, ArgumentsTheCoreCannotTakeAreReturnedErrors) {
  const std::string with_nul("-t\0x", 4);
  EXPECT_EQ(core_run({"Dashboard", with_nul}), std::unexpected(std::string("argv element contains NUL")));
  auto refused = spawn_kernel({"Dashboard", with_nul});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "argv element contains NUL");

  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-B", "no-port"}, {"-x"}, {"-t", "carrier-pigeon:1"}, {"-c", "not-an-address"}}) {
    auto kernel = spawn_kernel(kernel_argv("Dashboard", options));
    ASSERT_TRUE(kernel) << kernel.error();
    testing::internal::CaptureStdout();
    EXPECT_EQ(kernel->join(), 1) << options[0];
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace kernel_paths_test
}  // namespace
}  // namespace vesk::app_base
