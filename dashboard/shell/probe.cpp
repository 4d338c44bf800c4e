// The single-instance probe, the refusal and the instance lock. All of it runs on the
// main thread before any other thread exists.
#include "dashboard/shell/probe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "dashboard/shell/message_box.h"
#include "platform/platform.h"

namespace vesk::shell {

bool core_answers(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

std::string refusal_message(const std::string& path) {
  return "A vesk-core is already running on " + path +
         ".\n\n"
         "Vesk manages vesk-core itself and won't attach to a core it didn't start. This is usually a "
         "leftover from a previous Vesk that didn't shut down cleanly.\n\n"
         "Quit the existing vesk-core (or the other Vesk instance), then launch Vesk again.";
}

void refuse_to_start(const std::string& path) {
  const std::string message = refusal_message(path);
  std::fprintf(stderr, "[vesk] refusing to start: %s\n", message.c_str());
  std::fflush(stderr);
  show_error_box(kRefusalTitle, message);
  std::fflush(stdout);
  std::_Exit(1);
}

std::expected<LockOutcome, std::string> hold_instance_lock(const std::string& dir) {
  if (auto made = platform::ensure_private_dir(dir); !made)
    return std::unexpected("create state dir " + dir + ": " + made.error());
  const std::string file = dir + "/" + kInstanceLockFile;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("open " + file + ": " + platform::error_text(errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return LockOutcome::Held;  // fd stays open: the lock lasts as long as the process
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return LockOutcome::TakenByAnother;
  return std::unexpected("lock " + file + ": " + platform::error_text(err));
}

}  // namespace vesk::shell
