// Folders and files that hold the user's keys and databases: created for the user
// alone, and refused when an existing one belongs to someone else or others may write
// to it, so nothing planted there by another account is ever read as the user's own.
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::platform {

namespace {

// The check every private folder and file passes: this user's, not writable by others.
std::expected<void, std::string> owned_by_user(const struct stat& st) {
  if (st.st_uid != ::geteuid())
    return std::unexpected("owned by another user (uid " + std::to_string(st.st_uid) + ")");
  return {};
}

}  // namespace

std::expected<void, std::string> ensure_private_dir(const std::string& dir) {
  if (dir.empty()) return std::unexpected(std::string("empty path"));
  // Parents first, each created 0700 when missing; existing ones are left as they are
  // (a home folder or /tmp is no business of ours).
  std::size_t pos = 0;
  while ((pos = dir.find('/', pos + 1)) != std::string::npos) {
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected("mkdir " + part + ": " + error_text(errno));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("not a directory"));
  if (auto own = owned_by_user(st); !own) return own;
  if (st.st_mode & S_IWOTH) return std::unexpected(std::string("writable by other users"));
  return {};
}

std::expected<void, std::string> prepare_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A missing folder is the database library's to report, in its own words.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    if (errno == ELOOP) return std::unexpected(path + ": a symbolic link");
    return std::unexpected(path + ": " + error_text(errno));
  }
  struct stat st{};
  std::expected<void, std::string> out;
  if (::fstat(fd, &st) != 0) {
    out = std::unexpected(path + ": " + error_text(errno));
  } else if (!S_ISREG(st.st_mode)) {
    out = std::unexpected(path + ": not a regular file");
  } else if (auto own = owned_by_user(st); !own) {
    out = std::unexpected(path + ": " + own.error());
  } else if ((st.st_mode & 077) && ::fchmod(fd, 0600) != 0) {
    out = std::unexpected(path + ": " + error_text(errno));
  }
  ::close(fd);
  if (!out) return out;
  // The database's companions, left by an earlier run with wider modes, follow it;
  // the database library creates new ones with the mode of the database file.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string companion = path + suffix;
    struct stat cs{};
    if (::lstat(companion.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode)) continue;
    if (auto own = owned_by_user(cs); !own) return std::unexpected(companion + ": " + own.error());
    if ((cs.st_mode & 077) && ::chmod(companion.c_str(), 0600) != 0)
      return std::unexpected(companion + ": " + error_text(errno));
  }
  return {};
}

}  // namespace vesk::platform
