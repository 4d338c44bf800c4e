// The key file (keyslots.key): exactly 32 raw bytes, the key-encryption key of a file
// slot. It is created once, exclusively and readable by its owner only, and reused after;
// one that is not the user's own 0600 file is refused.
#include "keys/keys.h"
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::keys {

static std::string errno_text() { return platform::error_text(errno); }

KeyResult<Kek> read_key_file(const std::string& path) {
  // Another user's symbolic link in the key file's place is not followed.
  auto opened = platform::open_user_file(path, O_RDONLY | O_NONBLOCK, false);
  if (!opened) return std::unexpected(KeySlotError::io(path, opened.error()));
  int fd = *opened;
  // A key that another account could have written, or can read, is no key of this
  // user's: such a file is refused before a byte of it is used.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    auto err = KeySlotError::io(path, errno_text());
    ::close(fd);
    return std::unexpected(err);
  }
  if (S_ISREG(st.st_mode) && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
    ::close(fd);
    return std::unexpected(KeySlotError::invalid(path + ": key file must be this user's own file with mode 0600"));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(KeySlotError::invalid(path + ": key file must be a regular file"));
  }
  // One byte more than a key is enough to tell a wrong length.
  SecretBytes buf(33);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = KeySlotError::io(path, errno_text());
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != 32) {
    std::string text = path;
    text.append(": key file must be exactly 32 bytes");
    return std::unexpected(KeySlotError::invalid(std::move(text)));
  }
  return Kek(std::span<const uint8_t, 32>(buf.data(), 32));
}

// The key only counts as created once its bytes are on disk: a key file lost in a crash
// after keyslots.cbor names it would lock the vault for good.
KeyResult<Kek> create_key_file(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return read_key_file(path);
  Kek kek;
  random_or_die(kek.data(), kek.size());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(KeySlotError::io(path, errno_text()));
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < kek.size()) {
    ssize_t n = ::write(fd, kek.data() + done, kek.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  auto err = KeySlotError::io(path, errno_text());
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = KeySlotError::io(path, errno_text());
  }
  if (!ok) {
    // a partial key file would be reused next time and refused for its length
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return kek;
}

}  // namespace vesk::keys
