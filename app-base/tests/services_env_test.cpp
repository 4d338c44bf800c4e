// The embedded start the way the setup drives it, each in a process of its own under an
// environment from the table: the core paths from the environment, the secrets, then
// start_services with the core on its kernel thread. A relative or empty setting still
// gives ds.db, the core socket and the key-file slot at absolute places under the core
// directory; a node port that another program holds, or an app transport that cannot be
// opened, fails the start with the core's exit code while the process lives on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "app-base/app_secrets.h"
#include "app-base/kernel.h"
#include "app-base/services.h"
#include "core/main/vesk_core.h"
#include "keys/keys.h"

namespace vesk::app_base {
namespace {
namespace services_env_test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool kernel_thread_alive() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "vesk-core-kerne") return true;
  }
  return false;
}

// Runs in the child process: what the setup does, then a look at what it left.
std::map<std::string, std::string> start_as_the_setup_does() {
  std::map<std::string, std::string> out;
  const CorePaths paths = core_paths();
  out["socket"] = paths.socket;
  out["dir"] = paths.dir;
  testing::internal::CaptureStderr();
  auto vault = init_app_secrets(paths.dir, "Vesk");
  testing::internal::GetCapturedStderr();
  if (!vault) {
    out["result"] = "secrets: " + vault.error();
    return out;
  }
  const char* port = std::getenv("VESK_TEST_NODE_PORT");
  ServicesConfig config;
  config.mode = EmbeddedMode{{"dashboard"}, std::vector<std::string>{"-t", "inproc", "-t", "unix:" + paths.socket, "-p",
                                                                      port ? port : "0", "-s", "-n", "-b", "-l"}};
  config.dir = paths.dir;
  config.app_name = "Dashboard";
  config.secrets = *vault;
  auto services = start_services(config);
  out["result"] = services ? "ok" : services.error();
  out["cwd"] = fs::current_path().string();
  if (services) {
    struct stat st{};
    out["ds.db"] = fs::is_regular_file(fs::path(paths.dir) / "ds.db") ? "yes" : "no";
    out["socket is a socket"] = ::stat(paths.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? "yes" : "no";
    const std::string raw = read_file(fs::path(paths.dir) / "keyslots.cbor");
    auto slots = keys::read_key_slot_file(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    if (slots && !slots->slots.empty())
      if (const auto* file = std::get_if<keys::FileKind>(&slots->slots[0].kind)) out["key file"] = file->path;
    sdk::app_close(*(*services)->app->app);
    __atomic_store_n(&g_vesk_core->stop, 1, __ATOMIC_SEQ_CST);
  }
  // The process outlives a failed start; the kernel thread ends either way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (kernel_thread_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  out["kernel thread"] = kernel_thread_alive() ? "running" : "ended";
  out["process"] = "alive";
  return out;
}

TEST(ServicesChild, Run) {
  const char* result = std::getenv("VESK_SERVICES_RESULT");
  if (!result) GTEST_SKIP() << "runs only as a child of the services environment test";
  std::ofstream out(result);
  for (const auto& [k, v] : start_as_the_setup_does()) out << k << "=" << v << "\n";
}

// A TCP port this test holds (listening on all addresses), so the core cannot bind it.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  HeldPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

// This test program again, filtered to ServicesChild.Run, in cwd under exactly env;
// its report, or nothing when it did not end normally.
std::optional<std::map<std::string, std::string>> run_child(const fs::path& cwd, std::vector<std::string> env,
                                                            const fs::path& log) {
  const fs::path result = cwd / "result.txt";
  env.push_back("VESK_SERVICES_RESULT=" + result.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string(), filter = "--gtest_filter=ServicesChild.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::chdir(cwd.c_str()) != 0) _exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::map<std::string, std::string> out;
  std::ifstream in(result);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(ServicesEnvironments, EnvironmentsOfTheSetup) {
  char tmpl[] = "/tmp/vesk-svcenv-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  HeldPort held;
  struct Case {
    const char* name;
    std::vector<std::string> env;   // besides the common ones
    std::string socket, dir;        // expected; "@" stands for the case's working directory
    std::string result;             // "ok" or the start's error
  };
  const std::vector<Case> cases = {
      {"empty HOME", {"HOME="}, "@/.vesk/core.sock", "@/.vesk/core", "ok"},
      {"relative VESK_SOCKET", {"VESK_SOCKET=run/core.sock", "HOME=/nonexistent"}, "@/run/core.sock", "@/run/core", "ok"},
      {"empty VESK_SOCKET", {"VESK_SOCKET=", "HOME=/nonexistent"}, "@/tmp/vesk-core/core.sock", "@/tmp/vesk-core", "ok"},
      {"busy node port",
       {"HOME=", "VESK_TEST_NODE_PORT=" + std::to_string(held.port)},
       "@/.vesk/core.sock",
       "@/.vesk/core",
       "kernel exited with code 1 before inproc fd 0 became available"},
      // The in-process transport opens first; the Unix-domain one after it cannot.
      {"app transport that cannot open",
       {"VESK_SOCKET=" + std::string(120, 's') + ".sock", "HOME=/nonexistent"},
       "@/" + std::string(120, 's') + ".sock",
       "@/core",
       "kernel exited with code 1 before inproc fd 0 became available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cwd = root / std::to_string(&c - cases.data());
    fs::create_directories(cwd / "tmp");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "VESK_KEYSTORE=off", "VESK_STUN_HOST=stun.test.invalid",
                                    "TMPDIR=" + (cwd / "tmp").string(), "ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const fs::path log = root / (std::to_string(&c - cases.data()) + ".log");
    auto got = run_child(cwd, env, log);
    ASSERT_TRUE(got) << read_file(log);
    auto at = [&](const std::string& expect) { return expect[0] == '@' ? cwd.string() + expect.substr(1) : expect; };
    const std::string dir = at(c.dir);
    EXPECT_EQ((*got)["socket"], at(c.socket));
    EXPECT_EQ((*got)["dir"], dir);
    EXPECT_EQ((*got)["result"], c.result) << read_file(log);
    EXPECT_EQ((*got)["process"], "alive");
    EXPECT_EQ((*got)["kernel thread"], "ended");
    if (c.result != "ok") continue;
    EXPECT_EQ((*got)["cwd"], dir);
    EXPECT_EQ((*got)["ds.db"], "yes");
    EXPECT_EQ((*got)["socket is a socket"], "yes");
    EXPECT_EQ((*got)["key file"], dir + "/keyslots.key");
  }
  fs::remove_all(root);
}

}  // namespace services_env_test
}  // namespace
}  // namespace vesk::app_base
