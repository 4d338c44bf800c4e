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
  // The lead byte gives n, the number of continuation bytes, and the top bits of cp; each
  // continuation byte adds six more. C3 A9 gives n = 1 and cp = 3, then (3 << 6) | 0x29 = 0xE9.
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
    // i + n is the index of the sequence's last byte, so this refuses a cut-off sequence before
    // the loop reads past the end: a lone C3 has i + n = 1 and size 1.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; k++) {
      unsigned char d = (unsigned char)s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // A value that would fit a shorter form is overlong: C0 80 decodes to 0 with n = 1, below
    // 0x80, and is refused.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Absolute against the working directory of this moment; the empty path stays empty.
std::string absolute_path(const fs::path& p) {
  // When the working directory cannot be resolved the path comes back as given, so a relative
  // result is possible.
  if (p.empty() || p.is_absolute()) return p.string();
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p.string() : abs.string();
}

std::string temp_dir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : absolute_path(p);
}

std::string fallback_core_dir() { return (fs::path(temp_dir()) / "vesk-core").string(); }

}  // namespace

// A usable VESK_SOCKET wins over the home directories; one that is not UTF-8 counts as unset. The
// core directory follows from the socket, except for an empty value, where both come from the
// temporary directory.
CorePaths core_paths() {
  if (const char* v = std::getenv("VESK_SOCKET"); v && valid_utf8(v)) {
    // Set but empty differs from unset: the empty text passes valid_utf8, and the home directory
    // is not consulted.
    if (!*v) {
      const std::string dir = fallback_core_dir();
      return {(fs::path(dir) / "core.sock").string(), dir};
    }
    const std::string socket = absolute_path(v);
    return {socket, core_dir_for(socket)};
  }
  // Stays in use only when neither HOME nor USERPROFILE is set; the core directory is then
  // /tmp/core.
  std::string socket = "/tmp/vesk-core.sock";
  if (const char* home = std::getenv("HOME"))
    socket = absolute_path(fs::path(home) / ".vesk" / "core.sock");
  else if (const char* profile = std::getenv("USERPROFILE"))
    socket = absolute_path(fs::path(profile) / ".vesk" / "core.sock");
  return {socket, core_dir_for(socket)};
}

std::string kernel_socket_path() { return core_paths().socket; }

// The socket's own file name plays no part: /home/u/.vesk/core.sock gives /home/u/.vesk/core, and
// so does any other socket in that directory.
std::string core_dir_for(const std::string& socket_path) {
  if (socket_path.empty()) return fallback_core_dir();
  fs::path parent = fs::path(absolute_path(socket_path)).parent_path();
  return (parent / "core").string();
}

// XDG_DATA_HOME is only tested here; the path itself comes from platform::local_app_data_dir().
// The fallback under the temporary directory does not contain app_id.
std::string state_dir(const std::string& app_id) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if ((xdg && *xdg) || !platform::home_dir().empty())
    return absolute_path(fs::path(platform::local_app_data_dir()) / app_id);
  return (fs::path(temp_dir()) / "vesk-app-base").string();
}

// Given options replace the defaults rather than add to them, so an empty list leaves the name
// alone. The name takes the place of argv[0].
KernelArgs kernel_argv(const std::string& name, const std::optional<std::vector<std::string>>& options) {
  static const std::vector<std::string> kDefault{"-t", "inproc", "-b", "-l"};
  const std::vector<std::string>& opts = options ? *options : kDefault;
  KernelArgs out;
  out.reserve(opts.size() + 1);
  out.push_back(name);
  out.insert(out.end(), opts.begin(), opts.end());
  return out;
}

// Runs the core on the calling thread and returns when it does. A NUL inside an argument is
// refused because the core would see the C string end there.
std::expected<int, std::string> core_run(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string("argv element contains NUL"));
  std::vector<std::unique_ptr<char[]>> copies;
  copies.reserve(args.size());
  for (const std::string& a : args) {
    // argv takes char*, so each argument gets a writable copy with its terminating NUL; the copies
    // must live until the core returns.
    auto c = std::make_unique<char[]>(a.size() + 1);
    std::memcpy(c.get(), a.c_str(), a.size() + 1);
    copies.push_back(std::move(c));
  }
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (auto& c : copies) argv.push_back(c.get());
  // By the convention of main, argv[argc] is a null pointer; it is not counted in the size passed
  // below.
  argv.push_back(nullptr);
  return vesk_core_main((int)args.size(), argv.data());
}

// A refused argument list ends as code 1, which the caller cannot tell from a core that itself
// returned 1.
int kernel_thread_main(KernelArgs args) {
  auto code = core_run(args);
  if (code) return *code;
  std::fputs((code.error() + "\n").c_str(), stderr);
  return 1;
}

namespace {

// What the new thread receives. The ending is shared with the KernelThread, so either side may go
// away first.
struct KernelStart {
  KernelArgs args;
  std::shared_ptr<KernelThread::Ending> ending;
};

void* kernel_entry(void* p) {
  std::unique_ptr<KernelStart> start(static_cast<KernelStart*>(p));
  const int code = kernel_thread_main(std::move(start->args));
  // The code is stored before done, and exit_code() reads them in the opposite order, so whoever
  // sees done also sees the final code.
  start->ending->code.store(code);
  start->ending->done.store(true);
  return reinterpret_cast<void*>(static_cast<intptr_t>(code));
}

}  // namespace

// Arguments are checked before the thread exists, so the caller gets the error text instead of an
// exit code of 1.
std::expected<KernelThread, std::string> spawn_kernel(KernelArgs args) {
  for (const std::string& a : args)
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string("argv element contains NUL"));
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(platform::error_text(e));
  pthread_attr_setstacksize(&attr, kKernelStackBytes);
  auto ending = std::make_shared<KernelThread::Ending>();
  // pthread_create takes a plain pointer: on success kernel_entry owns and frees it, on failure it
  // is deleted below.
  auto* owned = new KernelStart{std::move(args), ending};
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
  k.ending_ = std::move(ending);
  return k;
}

// The source gives up joinable_, otherwise both destructors would detach the same thread.
KernelThread::KernelThread(KernelThread&& o) noexcept
    : handle_(o.handle_), joinable_(o.joinable_), ending_(std::move(o.ending_)) {
  o.joinable_ = false;
}

// Dropping the object neither stops nor awaits the core, which runs on detached.
KernelThread::~KernelThread() { detach(); }

void KernelThread::detach() {
  if (joinable_) pthread_detach((pthread_t)handle_);
  joinable_ = false;
}

// Blocks until the core ends. Answers -1 at once after an earlier join, a detach or a move.
int KernelThread::join() {
  if (!joinable_) return -1;
  void* r = nullptr;
  pthread_join((pthread_t)handle_, &r);
  joinable_ = false;
  return (int)reinterpret_cast<intptr_t>(r);
}

// Never blocks, and still works after detach() or join(); a moved-from object has no ending and
// answers none.
std::optional<int> KernelThread::exit_code() const {
  if (!ending_ || !ending_->done.load()) return std::nullopt;
  return ending_->code.load();
}

// Polls every 50 ms; without a kernel only the timeout ends a fruitless wait. The deadline is
// tested after the look, so even a zero timeout looks once, and 120 ms looks at about 0, 50, 100
// and 150 ms.
std::expected<int, std::string> wait_for_inproc_fd(uint32_t slot, std::chrono::nanoseconds timeout,
                                                   const KernelThread* kernel) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The core publishes a slot only once its start can no longer fail, so a slot seen
    // here is served; the end is looked at first all the same.
    const std::optional<int> ended = kernel ? kernel->exit_code() : std::nullopt;
    // A slot that does not fit an int is never asked for, and the wait runs to its end.
    int fd = !ended && slot <= (uint32_t)INT32_MAX ? inproc_transport_app_fd((int)slot) : -1;
    if (fd >= 0) return fd;
    if (ended)
      return std::unexpected("kernel exited with code " + std::to_string(*ended) + " before inproc fd " +
                             std::to_string(slot) + " became available");
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected("kernel inproc fd " + std::to_string(slot) + " never became available");
}

void exit_after_flush(int code) {
  // The kernel thread is still running the core: static destructors must not run
  // under it, so the process ends without them.
  std::fflush(stderr);
  // Both streams are flushed by hand because _Exit need not write out buffered output.
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace vesk::app_base
