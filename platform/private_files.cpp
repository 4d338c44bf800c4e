// Folders and files that hold the user's keys and databases: created for the user
// alone, narrowed to the user when an earlier version or the user left them wider, and
// refused when an existing one belongs to someone else, others may write to it, or it
// is reached through another user's symbolic link, so nothing planted there by another
// account is ever read as the user's own.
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

// A symbolic link is followed only when this user or the system made it: anyone else's
// could lead the user's keys and databases wherever its owner likes.
bool trusted_link(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

std::string foreign_link(const struct stat& st) {
  return "a symbolic link of another user (uid " + std::to_string(st.st_uid) + "), not followed";
}

// Each existing folder on the way to path (path itself left out): none may be a link
// of another user.
std::expected<void, std::string> no_foreign_link_above(const std::string& path) {
  std::size_t pos = 0;
  while ((pos = path.find('/', pos + 1)) != std::string::npos) {
    const std::string part = path.substr(0, pos);
    struct stat st{};
    if (::lstat(part.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !trusted_link(st))
      return std::unexpected(part + ": " + foreign_link(st));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> ensure_private_dir(const std::string& dir) {
  if (dir.empty()) return std::unexpected(std::string("empty path"));
  if (auto above = no_foreign_link_above(dir); !above) return above;
  // Parents first, each created 0700 when missing; existing ones are left as they are
  // (a home folder or /tmp is no business of ours).
  std::size_t pos = 0;
  while ((pos = dir.find('/', pos + 1)) != std::string::npos) {
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected("mkdir " + part + ": " + error_text(errno));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
  struct stat link{};
  if (::lstat(dir.c_str(), &link) != 0) return std::unexpected(error_text(errno));
  const bool is_link = S_ISLNK(link.st_mode);
  if (is_link && !trusted_link(link)) return std::unexpected(foreign_link(link));
  // The folder is checked and narrowed through one descriptor, so what is checked is
  // what is changed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(errno == ENOTDIR ? std::string("not a directory") : error_text(errno));
  struct stat st{};
  std::expected<void, std::string> out;
  if (::fstat(fd, &st) != 0) {
    out = std::unexpected(error_text(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    out = std::unexpected(std::string("not a directory"));
  } else if (auto own = owned_by_user(st); !own) {
    out = own;
  } else if (st.st_mode & S_IWOTH) {
    out = std::unexpected(std::string("writable by other users"));
  } else if ((st.st_mode & 07077) && ::fchmod(fd, 0700) != 0) {
    // Left by an earlier version or the user with wider modes: the user's alone now.
    out = std::unexpected("cannot make it private: " + error_text(errno));
  }
  ::close(fd);
  return out;
}

std::expected<int, std::string> open_user_file(const std::string& path, int flags, bool narrow) {
  if (auto above = no_foreign_link_above(path); !above) {
    errno = ELOOP;
    return std::unexpected(above.error());
  }
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ELOOP) {
    struct stat link{};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      if (!trusted_link(link)) {
        errno = ELOOP;
        return std::unexpected(foreign_link(link));
      }
      fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    } else {
      errno = ELOOP;
    }
  }
  if (fd < 0) {
    const int saved = errno;
    std::string why = error_text(saved);
    errno = saved;
    return std::unexpected(std::move(why));
  }
  struct stat st{};
  if (narrow && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) &&
      ::fchmod(fd, 0600) != 0) {
    const int saved = errno;
    std::string why = "cannot make it private: " + error_text(saved);
    ::close(fd);
    errno = saved;
    return std::unexpected(std::move(why));
  }
  return fd;
}

std::expected<void, std::string> prepare_private_file(const std::string& path) {
  if (auto above = no_foreign_link_above(path); !above) return above;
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
