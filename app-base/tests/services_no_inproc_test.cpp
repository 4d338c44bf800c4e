// An embedded start whose core never opens the in-process transport: the start fails
// after its 5-second wait with the slot's text, having changed the working directory,
// and the kernel thread runs on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app-base/services.h"
#include "core/main/vesk_core.h"

namespace vesk::app_base {
namespace {
namespace services_no_inproc_test {

namespace fs = std::filesystem;

// Each thread of the process has a directory under /proc/self/task, whose comm file holds its name
// on one line. One match is enough, and the answer is only a snapshot, so callers that expect an
// end must poll.
bool kernel_thread_alive() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 bytes of a thread name, and this text is exactly 15 long; a longer
    // one would never match.
    if (name == "vesk-core-kerne") return true;
  }
  return false;
}

TEST(ServicesWithoutInProcess, ACoreWithoutTheInProcessTransportFailsAfterTheWait) {
  char tmpl[] = "/tmp/vesk-noinproc-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  ::setenv("VESK_KEYSTORE", "off", 1);
  ::setenv("VESK_STUN_HOST", "stun.test.invalid", 1);
  auto vault = init_app_secrets((root / "core").string(), "Vesk");
  ASSERT_TRUE(vault) << vault.error();
  ServicesConfig config;
  // The single -t names a Unix-domain socket and "inproc" is left out, which is what makes the
  // wait run out.
  config.mode = EmbeddedMode{{"dashboard"}, std::vector<std::string>{"-n", "-b", "-l", "-p", "0", "-t", "unix:" + (root / "c.sock").string()}};
  config.dir = (root / "core").string();
  config.app_name = "Dashboard";
  config.secrets = *vault;
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  auto services = start_services(config);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error(), "kernel inproc fd 0 never became available");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(fs::current_path(), root / "core");
  EXPECT_TRUE(kernel_thread_alive());

  // The failed start returns no services to close, so the still running core is stopped through
  // its global flag.
  __atomic_store_n(&g_vesk_core->stop, 1, __ATOMIC_SEQ_CST);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (kernel_thread_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(kernel_thread_alive());
  // The working directory is still root/core, so the process leaves it before the tree is removed.
  ASSERT_EQ(::chdir("/"), 0);
  fs::remove_all(root);
}

}  // namespace services_no_inproc_test
}  // namespace
}  // namespace vesk::app_base
