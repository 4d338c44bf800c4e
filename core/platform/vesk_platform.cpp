// Hook slots of the core (see vesk_platform.h) and their Linux defaults.
#include "core/platform/vesk_platform.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {
// These slots start out null. The three memory wrappers call through theirs unchecked, so
// vesk_platform_install_defaults or the setters must run before the first allocation; the other
// wrappers test their slot first.
vesk_malloc_fn g_malloc;
vesk_realloc_fn g_realloc;
vesk_free_fn g_free;
vesk_random_fn g_random;
vesk_printf_fn g_printf;
// The one slot that vesk_platform_install_defaults leaves alone: null already selects the default
// monotonic clock.
vesk_clock_fn g_clock;
vesk_fs_open_fn g_open;
vesk_fs_read_fn g_read;
vesk_fs_write_fn g_write;
vesk_fs_lseek_fn g_lseek;
vesk_fs_close_fn g_close;
vesk_fs_rename_fn g_rename;
vesk_fs_remove_fn g_remove;

// Prints through the hook, then flushes stdout itself, because abort does not flush stdio buffers
// and the reason could be lost. Without a printf hook the process still aborts, silently.
[[noreturn]] void random_failed(const char* line) {
  vesk_platform_printf("%s", line);
  vesk_platform_printf("\n");
  std::fflush(stdout);
  std::abort();
}

// Shared answer of the file wrappers for an empty slot: the same -1 a failed call gives.
int fs_missing() {
  vesk_platform_printf("vesk_fs not initialised properly\n");
  return -1;
}

// The core's files are the user's alone: one left wider is narrowed as it is opened,
// and another user's symbolic link in its place is refused with a line that says so.
int default_open(const char* path, int, int, int) {
  // The three int arguments are ignored: the file is opened for reading and writing and created
  // when absent, with no O_TRUNC, so existing content is not asked to be cut.
  auto fd = vesk::platform::open_user_file(path, O_RDWR | O_CREAT, true);
  if (fd) return *fd;
  // Printing may change errno, so it is kept aside and put back for the caller.
  const int saved = errno;
  if (saved == ELOOP) vesk_platform_printf("%s: %s\n", path, fd.error().c_str());
  errno = saved;
  return -1;
}
// As with read(2) and write(2), fewer bytes than asked may be transferred; repeating the call is
// left to the caller.
long default_read(int fd, void* buf, size_t size) { return ::read(fd, buf, size); }
long default_write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }
long default_lseek(int fd, long offset, int whence) { return ::lseek(fd, offset, whence); }
int default_close(int fd) { return ::close(fd); }
// On Linux this replaces an existing target in one step.
int default_rename(const char* a, const char* b) { return std::rename(a, b); }
int default_remove(const char* path) { return std::remove(path); }
}  // namespace

void* vesk_platform_malloc(size_t size) { return g_malloc(size); }
void* vesk_platform_realloc(void* ptr, size_t size) { return g_realloc(ptr, size); }
void vesk_platform_free(void* ptr) { g_free(ptr); }
char* vesk_platform_strdup(const char* text) { return ::strdup(text); }

// Returns 0 or does not return at all, so a caller such as vesk_platform_random_u32 may ignore the
// result. The two messages tell a missing source from a failing one.
int vesk_platform_fill_random(void*, unsigned char* buf, size_t len) {
  if (!g_random) random_failed("vesk_platform_fill_random: no secure random source installed");
  if (g_random(buf, len) != 0) random_failed("vesk_platform_fill_random: the OS random source failed");
  return 0;
}

uint32_t vesk_platform_random_u32(void) {
  uint32_t v = 0;
  vesk_platform_fill_random(nullptr, reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

int vesk_os_random(void* buf, size_t len) { return vesk::platform::os_random(buf, len); }

int vesk_platform_printf(const char* fmt, ...) {
  // Without a hook the output is dropped and 0 returned, so logging works before anything is
  // installed.
  if (!g_printf) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = g_printf(fmt, ap);
  va_end(ap);
  return r;
}

int vesk_stdout_vprintf(const char* fmt, va_list ap) {
  int r = std::vfprintf(stdout, fmt, ap);
  // Flushed on each call, so that lines show at once even when stdout is a pipe or a file.
  std::fflush(stdout);
  return r;
}

// Wall-clock time, read past the clock hook: a test that drives g_clock does not move it.
// Nanoseconds are cut, not rounded, so 1999 ns gives 1 us.
int vesk_gettimeofday(struct timeval* tv, void*) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

int64_t vesk_default_monotonic_ms(void) { return vesk::platform::monotonic_ms(); }
int64_t vesk_platform_monotonic_ms(void) {
  return g_clock ? g_clock() : vesk_default_monotonic_ms();
}

void vesk_platform_set_malloc(vesk_malloc_fn fn) { g_malloc = fn; }
void vesk_platform_set_realloc(vesk_realloc_fn fn) { g_realloc = fn; }
void vesk_platform_set_free(vesk_free_fn fn) { g_free = fn; }
void vesk_platform_set_random(vesk_random_fn fn) { g_random = fn; }
void vesk_platform_set_printf(vesk_printf_fn fn) { g_printf = fn; }
void vesk_platform_set_monotonic_clock(vesk_clock_fn fn) { g_clock = fn; }

void vesk_fs_set_open(vesk_fs_open_fn fn) { g_open = fn; }
void vesk_fs_set_read(vesk_fs_read_fn fn) { g_read = fn; }
void vesk_fs_set_write(vesk_fs_write_fn fn) { g_write = fn; }
void vesk_fs_set_lseek(vesk_fs_lseek_fn fn) { g_lseek = fn; }
void vesk_fs_set_close(vesk_fs_close_fn fn) { g_close = fn; }
void vesk_fs_set_rename(vesk_fs_rename_fn fn) { g_rename = fn; }
void vesk_fs_set_remove(vesk_fs_remove_fn fn) { g_remove = fn; }

int vesk_fs_open(const char* path) { return g_open ? g_open(path, 0, 0, 0) : fs_missing(); }
long vesk_fs_read(int fd, void* buf, size_t size) { return g_read ? g_read(fd, buf, size) : fs_missing(); }
long vesk_fs_write(int fd, const void* buf, size_t len) { return g_write ? g_write(fd, buf, len) : fs_missing(); }
long vesk_fs_lseek(int fd, long offset, int whence) { return g_lseek ? g_lseek(fd, offset, whence) : fs_missing(); }
int vesk_fs_close(int fd) { return g_close ? g_close(fd) : fs_missing(); }
int vesk_fs_rename(const char* from, const char* to) { return g_rename ? g_rename(from, to) : fs_missing(); }
int vesk_fs_remove(const char* path) { return g_remove ? g_remove(path) : fs_missing(); }

// Overwrites hooks set earlier, the clock excepted, so a replacement has to be set after this
// call.
void vesk_platform_install_defaults(void) {
  g_malloc = std::malloc;
  g_realloc = std::realloc;
  g_free = std::free;
  g_random = vesk_os_random;
  g_printf = vesk_stdout_vprintf;
  g_open = default_open;
  g_read = default_read;
  g_write = default_write;
  g_lseek = default_lseek;
  g_close = default_close;
  g_rename = default_rename;
  g_remove = default_remove;
}
