// Linux implementations of the platform layer (see platform.h).
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::platform {

int os_random(void* buf, std::size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

static int64_t clock_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t wall_clock_ms() { return clock_ms(CLOCK_REALTIME); }
int64_t monotonic_ms() { return clock_ms(CLOCK_MONOTONIC); }

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string local_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return xdg;
  return home_dir() + "/.local/share";
}

std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string error_text(int err) { return std::strerror(err); }

static std::function<void(const char*)>& replace_probe() {
  static std::function<void(const char*)> probe;
  return probe;
}

void set_replace_file_probe(std::function<void(const char*)> probe) {
  replace_probe() = std::move(probe);
}

static void probe(const char* step) {
  if (replace_probe()) replace_probe()(step);
}

static std::string parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

static std::unexpected<std::string> fail(const std::string& step, const std::string& path) {
  return std::unexpected(step + " " + path + ": " + error_text(errno));
}

std::expected<void, std::string> replace_file(const std::string& path,
                                              std::span<const uint8_t> bytes, mode_t mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  // A link left where the temporary file goes is never written through: it goes.
  if (fd < 0 && errno == ELOOP && ::unlink(tmp.c_str()) == 0)
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail("create", tmp);
  fchmod(fd, mode);  // an older .tmp may carry other bits
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = fail("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  probe("written");
  if (::fsync(fd) != 0) {
    auto err = fail("fsync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  ::close(fd);
  probe("synced");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = fail("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  probe("renamed");
  int dfd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> make_dirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected("mkdir " + cur + ": " + error_text(errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace vesk::platform
