// The embedded core's paths, command line, thread and in-process slot wait.
#include "app-base/kernel.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/main/vesk_core.h"
#include "core/transports/app_transport.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace vesk::app_base {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = (unsigned char)s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) { i++; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; k++) {
      unsigned char d = (unsigned char)s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string temp_dir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

}  // namespace

std::string kernel_socket_path() {
  if (const char* v = std::getenv("VESK_SOCKET"); v && valid_utf8(v)) return v;
  if (const char* home = std::getenv("HOME")) return (fs::path(home) / ".vesk" / "core.sock").string();
  if (const char* profile = std::getenv("USERPROFILE")) return (fs::path(profile) / ".vesk" / "core.sock").string();
  return "/tmp/vesk-core.sock";
}

std::string core_dir_for(const std::string& socket_path) {
  fs::path parent = fs::path(socket_path).parent_path();
  if (parent.empty()) return (fs::path(temp_dir()) / "vesk-core").string();
  return (parent / "core").string();
}

std::string state_dir(const std::string& app_id) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if ((xdg && *xdg) || !platform::home_dir().empty()) return (fs::path(platform::local_app_data_dir()) / app_id).string();
  return (fs::path(temp_dir()) / "vesk-app-base").string();
}

KernelArgs kernel_argv(const std::string& name, const std::optional<std::vector<std::string>>& options) {
  static const std::vector<std::string> kDefault{"-t", "inproc", "-b", "-l"};
  const std::vector<std::string>& opts = options ? *options : kDefault;
  KernelArgs out;
  out.reserve(opts.size() + 1);
  out.push_back(name);
  out.insert(out.end(), opts.begin(), opts.end());
  return out;
}

int core_run(const std::vector<std::string>& args) {
  std::vector<std::unique_ptr<char[]>> copies;
  copies.reserve(args.size());
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      std::fputs("argv element contains NUL\n", stderr);
      std::abort();
    }
    auto c = std::make_unique<char[]>(a.size() + 1);
    std::memcpy(c.get(), a.c_str(), a.size() + 1);
    copies.push_back(std::move(c));
  }
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (auto& c : copies) argv.push_back(c.get());
  argv.push_back(nullptr);
  return vesk_core_main((int)args.size(), argv.data());
}

int kernel_thread_main(KernelArgs args) {
  int code = core_run(args);
  return code;
}

namespace {
void* kernel_entry(void* p) {
  std::unique_ptr<KernelArgs> args(static_cast<KernelArgs*>(p));
  int code = kernel_thread_main(std::move(*args));
  return reinterpret_cast<void*>(static_cast<intptr_t>(code));
}
}  // namespace

std::expected<KernelThread, std::string> spawn_kernel(KernelArgs args) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(platform::error_text(e));
  pthread_attr_setstacksize(&attr, kKernelStackBytes);
  auto* owned = new KernelArgs(std::move(args));
  pthread_t t;
  int e = pthread_create(&t, &attr, kernel_entry, owned);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete owned;
    return std::unexpected(platform::error_text(e));
  }
  // Linux keeps 15 bytes of a thread's name: the tools show "vesk-core-kerne".
  pthread_setname_np(t, std::string(kKernelThreadName).substr(0, 15).c_str());
  KernelThread k;
  k.handle_ = (unsigned long)t;
  k.joinable_ = true;
  return k;
}

KernelThread::KernelThread(KernelThread&& o) noexcept : handle_(o.handle_), joinable_(o.joinable_) { o.joinable_ = false; }

KernelThread::~KernelThread() { detach(); }

void KernelThread::detach() {
  if (joinable_) pthread_detach((pthread_t)handle_);
  joinable_ = false;
}

int KernelThread::join() {
  if (!joinable_) return -1;
  void* r = nullptr;
  pthread_join((pthread_t)handle_, &r);
  joinable_ = false;
  return (int)reinterpret_cast<intptr_t>(r);
}

std::expected<int, std::string> wait_for_inproc_fd(uint32_t slot, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = slot <= (uint32_t)INT32_MAX ? inproc_transport_app_fd((int)slot) : -1;
    if (fd >= 0) return fd;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected("kernel inproc fd " + std::to_string(slot) + " never became available");
}

void exit_after_flush(int code) {
  // The kernel thread is still running the core: static destructors must not run
  // under it, so the process ends without them.
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace vesk::app_base
