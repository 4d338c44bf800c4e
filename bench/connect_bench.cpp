// Connect time of an application: opening its vault (key file), checking the pinned
// core key and the signed handshake up to approval. Measured against a real vesk-core
// (a child process serving its Unix-domain socket, the app approved and stored by an
// earlier connect) and against an in-process core end that answers with its host key's
// signature. Baseline: the scripted handshake with a given signing key, which skips the
// vault and the pin. Target: under 10 ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "sdk/app.h"
#include "sdk/app_handshake.h"
#include "sdk/cbor_util.h"

using namespace vesk;
using namespace vesk::sdk;

namespace {

SigningKey host_key() {
  std::array<uint8_t, 32> seed{};
  seed.fill(0xC0);
  return signing_key_from_seed(seed);
}

// The core's end: hello, the core's signature with "approved", the ready signal.
void serve_core(int fd, const SigningKey& host) {
  uint8_t preface[3];
  if (::read(fd, preface, 3) != 3) return;
  auto hello = read_frame(fd);
  if (!hello) return;
  const CborValue* h = hello->map_get("hello");
  const auto app_key = *get_bytes32_field(*h, "pubkey");
  const auto app_nonce = *get_bytes32_field(*h, "nonce");
  const std::string name = *h->map_get("name")->as_text();
  std::array<uint8_t, 32> nonce{};
  nonce.fill(0x4e);
  (void)write_frame(fd, make_map({{"hello", make_map({{"pubkey", CborValue::bytes(host.public_key)},
                                                      {"nonce", CborValue::bytes(nonce)}})}}));
  if (!read_frame(fd)) return;
  const auto sig = sign_digest(host, auth_transcript_hash(kCoreAuthLabel, nonce, app_nonce, host.public_key, app_key, name));
  (void)write_frame(fd, make_map({{"auth", make_map({{"sig", CborValue::bytes(sig)}, {"status", make_text("approved")}})}}));
  (void)write_frame(fd, make_map({{"type", make_text("signal")}, {"signal", make_text("ready")}}));
  (void)read_frame(fd);
}

bool connect_once(const SigningKey& host, bool with_vault, const CredentialChoice& given) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  std::thread core([&] { serve_core(fds[1], host); });
  ConnectOptions options;
  bool ok = true;
  if (with_vault) {
    auto resolved = open_app_vault(AutomaticCredential{}, "ConnectBench");
    ok = bool(resolved);
    if (ok) options.credential = *resolved;
  } else {
    options.credential = given;
  }
  options.protocols = {"bench"};
  if (ok) ok = bool(app_auth_handshake(fds[0], "ConnectBench", options));
  ::shutdown(fds[0], SHUT_RDWR);
  core.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return ok;
}

// A vesk-core in a state directory of its own; its output is dropped.
struct RealCore {
  pid_t pid = -1;
  std::string socket_path;

  bool start(const std::string& dir) {
    socket_path = dir + "/core.sock";
    const std::string program = std::string(VESK_BINARY_DIR) + "/core/vesk-core";
    pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const std::string transport = "unix:" + socket_path;
      ::execl(program.c_str(), program.c_str(), "-n", "-b", "-l", "-p", "0", "-t", transport.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; i++) {  // up to 5 s for the socket to answer
      if (auto fd = connect_core_socket(socket_path)) {
        ::close(*fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~RealCore() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Vault open, pin check and handshake with the real core, as the in-process figure does.
bool connect_real(const RealCore& core) {
  auto fd = connect_core_socket(core.socket_path);
  if (!fd) return false;
  ConnectOptions options;
  auto resolved = open_app_vault(AutomaticCredential{}, "ConnectBench");
  bool ok = bool(resolved);
  if (ok) {
    options.credential = *resolved;
    options.protocols = {"bench"};
    options.admin = true;
    auto shaken = app_auth_handshake(*fd, "ConnectBench", options);
    if (!shaken) std::fprintf(stderr, "real core: %s\n", shaken.error().message().c_str());
    ok = bool(shaken);
  }
  ::shutdown(*fd, SHUT_RDWR);
  ::close(*fd);
  return ok;
}

// Runs both kinds of connect alternately, so machine load falls on both alike; mean ms each.
std::pair<double, double> alternate_ms(int n, const std::function<bool()>& a, const std::function<bool()>& b) {
  double ta = 0, tb = 0;
  for (int i = 0; i < n; i++) {
    for (int which = 0; which < 2; which++) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!(which == 0 ? a() : b())) {
        std::fprintf(stderr, "connect failed\n");
        std::exit(1);
      }
      (which == 0 ? ta : tb) += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
  }
  return {ta / n, tb / n};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vesk-connect-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string apps = dir + "/apps", state = dir + "/core";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(state);
  ::setenv("VESK_APPS_DIR", apps.c_str(), 1);
  ::setenv("VESK_KEYSTORE", "off", 1);
  const SigningKey host = host_key();
  std::array<uint8_t, 32> seed{};
  seed.fill(0xA1);
  const CredentialChoice given = std::make_shared<const SigningKey>(signing_key_from_seed(seed));

  // The scripted figures: the vault is created and pins the scripted core first.
  if (!connect_once(host, true, given)) return 1;
  const int n = 300;
  const auto [baseline, full] = alternate_ms(n, [&] { return connect_once(host, false, given); },
                                             [&] { return connect_once(host, true, given); });

  // The real core: a vault of its own (another pin), the first connect claims the core
  // as its admin app, every later one is approved from the stored record.
  const std::string real_apps = dir + "/real-apps";
  std::filesystem::create_directories(real_apps);
  ::setenv("VESK_APPS_DIR", real_apps.c_str(), 1);
  double real = 0, real_baseline = 0;
  {
    RealCore core;
    if (!core.start(state) || !connect_real(core)) {
      std::fprintf(stderr, "real core: could not start or connect\n");
      return 1;
    }
    // Alternated with the baseline again, so that both see the same machine load.
    const auto [baseline_again, real_ms] =
        alternate_ms(n, [&] { return connect_once(host, false, given); }, [&] { return connect_real(core); });
    real = real_ms;
    real_baseline = baseline_again;
  }
  std::filesystem::remove_all(dir);

  std::printf("handshake with a given key (baseline): %.3f ms per connect\n", baseline);
  std::printf("vault open + pin check + handshake:    %.3f ms per connect (in-process core end)\n", full);
  std::printf("the same with a real vesk-core:        %.3f ms per connect (target: under 10 ms)\n", real);
  std::printf("connect vs given-key handshake: %.2fx (in-process end), %.2fx (real core); real core vs 10 ms target: %.3f\n",
              full / baseline, real / real_baseline, real / 10.0);
  return full < 10.0 && real < 10.0 ? 0 : 1;
}
