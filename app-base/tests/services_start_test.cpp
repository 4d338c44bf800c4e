// The services start with the core embedded in this process: the kernel thread, slot 0,
// the handshake as "Dashboard" and ds.db under the "ds" subkey, with its standard-error
// lines; then, against the same core's Unix-domain socket, the socket-client start and
// its layered failures (no core at the path, a ds.db the key cannot read).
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
namespace services_start_test {

namespace fs = std::filesystem;

// True while a thread of this process carries the kernel thread's name.
bool kernel_thread_alive() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "vesk-core-kerne") return true;
  }
  return false;
}

TEST(ServicesStart, EmbeddedThenSocketClientAgainstTheSameCore) {
  char tmpl[] = "/tmp/vesk-services-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  ::setenv("VESK_KEYSTORE", "off", 1);
  ::setenv("VESK_STUN_HOST", "stun.test.invalid", 1);
  const fs::path core_dir = root / "core";
  const std::string sock = (root / "core.sock").string();

  auto vault = init_app_secrets(core_dir.string(), "Vesk");
  ASSERT_TRUE(vault) << vault.error();

  ServicesConfig config;
  // -Q approves every app at once, so the socket-client start below is not held.
  config.mode = EmbeddedMode{{"dashboard"}, std::vector<std::string>{"-n", "-b", "-l", "-Q", "-p", "0", "-t", "inproc", "-t", "unix:" + sock}};
  config.dir = core_dir.string();
  config.app_name = "Dashboard";
  config.secrets = *vault;
  testing::internal::CaptureStderr();
  auto services = start_services(config);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(services) << services.error() << "\n" << err;
  EXPECT_NE(err.find("vesk-app-base: state dir = " + core_dir.string() + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("vesk-app-base: kernel inproc fd = "), std::string::npos) << err;
  EXPECT_NE(err.find("vesk-app-base: services initialised (embedded)\n"), std::string::npos) << err;
  EXPECT_EQ(fs::current_path(), core_dir);
  EXPECT_TRUE(fs::is_regular_file(core_dir / "ds.db"));
  const Services& s = **services;
  EXPECT_EQ(s.dir, core_dir.string());
  ASSERT_TRUE(s.app && s.app->app);
  EXPECT_EQ(s.secrets, *vault);
  ASSERT_TRUE(s.store && s.persistence);
  EXPECT_TRUE(s.store->signer() && s.store->verifier());
  EXPECT_EQ(s.login->state, LoginState::normal());
  {
    std::lock_guard lock(s.app->mutex);
    auto version = sdk::rpc_one_shot(*s.app->app->client, "version", CborValue::array());
    EXPECT_TRUE(version) << version.error().message();
  }

  // Socket client: nothing listens at the path.
  ServicesConfig missing = config;
  missing.mode = SocketClientMode{(root / "nothing.sock").string(), {"notes"}, false};
  missing.dir = (root / "client").string();
  testing::internal::CaptureStderr();
  auto refused = start_services(missing);
  err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("services init (unix): services: connect to kernel via unix socket: io: "))
      << refused.error();
  EXPECT_NE(err.find("vesk-app-base: connecting to kernel at " + (root / "nothing.sock").string() + " (admin=false)\n"),
            std::string::npos) << err;

  // Socket client (an app of its own): connected, but its ds.db was written under
  // another key.
  fs::path client_dir = root / "client2";
  auto other_vault = init_app_secrets((root / "other").string(), "Vesk");
  ASSERT_TRUE(other_vault);
  {
    auto k = keys::derive_subkey((*vault)->master_key, "ds");
    std::array<uint8_t, 32> bytes;
    std::copy_n(k.data(), 32, bytes.begin());
    ASSERT_TRUE(open_document_store(client_dir.string(), nullptr, nullptr, std::span<const uint8_t, 32>(bytes)).get());
  }
  ServicesConfig wrong = config;
  wrong.mode = SocketClientMode{sock, {"notes"}, false};
  wrong.dir = client_dir.string();
  wrong.secrets = *other_vault;
  testing::internal::CaptureStderr();
  auto unreadable = start_services(wrong);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), std::string("services init (unix): services: open ds: backend: open encrypted: ") +
                                    kNotReadableMessage);

  // Socket client: a readable directory starts, with the login watch its observer feeds.
  ServicesConfig good = config;
  good.mode = SocketClientMode{sock, {"notes"}, false};
  good.dir = (root / "client3").string();
  auto third_vault = init_app_secrets((root / "third").string(), "Vesk");
  ASSERT_TRUE(third_vault);
  good.secrets = *third_vault;
  testing::internal::CaptureStderr();
  auto client = start_services(good);
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(client) << client.error() << "\n" << err;
  EXPECT_NE(err.find("vesk-app-base: services initialised (socket-client)\n"), std::string::npos) << err;
  EXPECT_NE((*client)->login, s.login);
  EXPECT_EQ((*client)->login->state, LoginState::normal());
  sdk::app_close(*(*client)->app->app);

  sdk::app_close(*s.app->app);
  // The start detached the kernel thread: stop the core and see the thread end before
  // the process does.
  EXPECT_TRUE(kernel_thread_alive());
  __atomic_store_n(&g_vesk_core->stop, 1, __ATOMIC_SEQ_CST);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (kernel_thread_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(kernel_thread_alive());
  ASSERT_EQ(::chdir("/"), 0);
  fs::remove_all(root);
}

}  // namespace services_start_test
}  // namespace
}  // namespace vesk::app_base
