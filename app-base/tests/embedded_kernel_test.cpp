// The core embedded the way the application runs it: on the "vesk-core-kernel" thread
// of this process, in its own working directory, with the application connecting over
// in-process slot 0 as "Dashboard" with the vault's credential and calling the core.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app-base/app_secrets.h"
#include "app-base/kernel.h"
#include "core/main/vesk_core.h"
#include "sdk/app.h"

namespace vesk::app_base {
namespace {
namespace embedded_kernel_test {

namespace fs = std::filesystem;

TEST(EmbeddedKernel, AppConnectsOverSlotZeroAndCallsTheCore) {
  char tmpl[] = "/tmp/vesk-kernel-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  ::setenv("VESK_KEYSTORE", "off", 1);
  ::setenv("VESK_STUN_HOST", "stun.test.invalid", 1);
  fs::create_directories(root / "core");
  ASSERT_EQ(::chdir((root / "core").c_str()), 0);

  auto kernel = spawn_kernel(kernel_argv("Dashboard", std::vector<std::string>{"-n", "-b", "-l", "-p", "0", "-t", "inproc"}));
  ASSERT_TRUE(kernel) << kernel.error();
  char name[32] = {};
  pthread_getname_np((pthread_t)kernel->native_handle(), name, sizeof name);
  EXPECT_STREQ(name, "vesk-core-kerne");  // the OS keeps 15 bytes of a name
  pthread_attr_t attr;
  size_t stack = 0;
  ASSERT_EQ(pthread_getattr_np((pthread_t)kernel->native_handle(), &attr), 0);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  EXPECT_GE(stack, kKernelStackBytes);

  auto fd = wait_for_inproc_fd(0, std::chrono::seconds(5));
  ASSERT_TRUE(fd) << fd.error();
  // A slot that is there is answered at once, also with no time to wait.
  EXPECT_EQ(wait_for_inproc_fd(0, std::chrono::nanoseconds(0)), *fd);

  auto vault = init_app_secrets((root / "core").string(), "Vesk");
  ASSERT_TRUE(vault) << vault.error();
  sdk::ConnectOptions options;
  options.credential = std::shared_ptr<const sdk::AppVault>(*vault);
  options.protocols = {"dashboard"};
  options.admin = true;
  int own = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(own, 0);
  auto app = sdk::app_connect(own, "Dashboard", options);
  ASSERT_TRUE(app) << app.error().message();
  auto version = sdk::rpc_one_shot(*(*app)->client, "version", CborValue::array());
  EXPECT_TRUE(version) << version.error().message();
  // The core wrote its own files in the working directory it was started in.
  EXPECT_FALSE(fs::is_empty(root / "core"));
  sdk::app_close(**app);

  // Stop the core so the process does not end under a running loop.
  __atomic_store_n(&g_vesk_core->stop, 1, __ATOMIC_SEQ_CST);
  EXPECT_EQ(kernel->join(), 0);
  ASSERT_EQ(::chdir("/"), 0);
  fs::remove_all(root);
}

}  // namespace embedded_kernel_test
}  // namespace
}  // namespace vesk::app_base
