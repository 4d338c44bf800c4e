// Bringing the running copy back: the copy that holds the instance lock also listens on
// a socket beside it in the core directory, and a second start of the same user's
// program, finding the core or the lock taken, asks there for the window and ends.
// Something that is not this program (a core started on its own) has no such socket,
// so its refusal stays.
//
// One request per connection, one line each way:
//   "show" [" " startup id] "\n"  ->  "shown\n" once the window is shown and raised.
// The startup id is the second start's startup-notification id (DESKTOP_STARTUP_ID or
// XDG_ACTIVATION_TOKEN), which lets the desktop raise the window for it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

namespace vesk::shell {

inline constexpr const char* kShowSocketFile = "vesk.show.sock";
inline constexpr size_t kStartupIdMax = 256;

// The startup id this process was started with, when it is one that can travel in a
// request (printable, no spaces, at most kStartupIdMax bytes); empty otherwise.
std::string own_startup_id();

// The listening side, on the thread default main context it was made on.
class ShowListener {
 public:
  using Show = std::function<void(const std::string& startup_id)>;
  // Listens on dir/vesk.show.sock; a socket file an earlier copy left there is replaced
  // (the caller holds the instance lock, so no live copy owns it). show runs on the
  // main context for each request before it is answered.
  static std::expected<std::unique_ptr<ShowListener>, std::string> listen(const std::string& dir, Show show);
  ~ShowListener();

 private:
  struct Connection;
  ShowListener() = default;
  static gboolean on_accept(gint fd, GIOCondition, gpointer self);
  static gboolean on_readable(gint fd, GIOCondition, gpointer connection);
  void drop(Connection* c);

  Show show_;
  std::string path_;
  int fd_ = -1;
  guint source_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
};

// Asks the copy listening in dir to show its window, waiting at most timeout_ms for the
// answer. True once it answered that it did; false when nobody listens there (no socket,
// a socket left behind, a path too long for a socket address) or no answer came.
bool ask_running_copy_to_show(const std::string& dir, const std::string& startup_id, int timeout_ms);

}  // namespace vesk::shell
