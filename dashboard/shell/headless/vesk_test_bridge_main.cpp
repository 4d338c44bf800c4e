// The program's backend without its window, for the front end's browser tests: the same
// setup as the desktop program (its own embedded core, ds.db and rendered.db, the
// front-end bridge with every method of this build) without autostart, tray or window,
// and the bridge's three commands carried over file descriptor 3, a stream socket the
// test opens. Where the core and the state live is set by the environment as for the
// program (VESK_SOCKET, XDG_DATA_HOME, VESK_NODE_PORT, VESK_DHT_PORT, VESK_CLOCK_LEAD).
//
// One line per message, both ways:
//   test -> bridge  "<n> init" | "<n> send <base64 CBOR>" | "<n> log <base64 JSON>"
//   bridge -> test  "ready" once the setup is done, or "fatal <text>" and exit code 1;
//                   "ok <n>" | "err <n> <text>" answering the command numbered n;
//                   "msg <base64>" for every message on the page channel (replies and
//                   stream items of the requests sent after the latest init).
// "init" opens a new channel and closes the previous one, as a page reload does.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>

#include "app-base/app_base.h"
#include "app-base/runtime/runtime.h"
#include "dashboard/shell/channels.h"
#include "dashboard/shell/setup.h"

namespace {

using namespace vesk;
using namespace vesk::app_base;

constexpr int kLink = 3;
std::mutex write_mutex;

bool write_line(const std::string& line) {
  std::lock_guard lock(write_mutex);
  std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(kLink, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

class LinkChannel : public FrontEndChannel {
 protected:
  std::expected<void, std::string> deliver(std::span<const uint8_t> message) override {
    if (!write_line("msg " + shell::base64_encode(message))) return std::unexpected(std::string("link closed"));
    return {};
  }
};

void answer(const std::string& n, std::expected<void, std::string> done) {
  if (done) {
    write_line("ok " + n);
    return;
  }
  std::string text = done.error();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  write_line("err " + n + " " + text);
}

}  // namespace

int main() {
  if (::fcntl(kLink, F_GETFD) < 0) {
    std::fprintf(stderr, "vesk-test-bridge: file descriptor 3 must be the test's link\n");
    return 2;
  }
  auto backend = shell::start_backend(shell::program_hooks());
  if (!backend) {
    write_line("fatal " + backend.error());
    exit_after_flush(1);
  }
  write_line("ready");

  std::shared_ptr<FrontEndChannel> channel;
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(kLink, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the test has gone
    pending.append(buf, size_t(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const size_t a = line.find(' ');
      if (a == std::string::npos) continue;
      const std::string number = line.substr(0, a);
      const size_t b = line.find(' ', a + 1);
      const std::string cmd = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      const std::string arg = b == std::string::npos ? "" : line.substr(b + 1);
      if (cmd == "init") {
        if (channel) channel->close();
        channel = std::make_shared<LinkChannel>();
        backend->bridge->set_channel(channel);
        answer(number, {});
      } else if (cmd == "send" || cmd == "log") {
        auto bytes = shell::base64_decode(arg);
        if (!bytes) {
          answer(number, std::unexpected("invalid message: " + bytes.error()));
          continue;
        }
        // As the shell does: the work runs on the application's runtime.
        boost::asio::post(runtime_executor(), [bridge = backend->bridge, cmd, number, bytes = std::move(*bytes)]() {
          if (cmd == "send") return answer(number, bridge->send(RequestBody(Bytes(bytes.begin(), bytes.end()))));
          auto body = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
          if (body.is_discarded()) return answer(number, std::unexpected(std::string("log: json does not parse")));
          answer(number, webui_log(RequestBody(std::move(body))));
        });
      } else {
        answer(number, std::unexpected("command " + cmd + " not found"));
      }
    }
  }
  // The process ends without static destructors: the core and other threads still run.
  exit_after_flush(0);
}
