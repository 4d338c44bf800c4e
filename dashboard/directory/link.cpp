// The directory relay link: the relay RpcClient's frame writer, which only queues each
// encoded request, and the one task on the application's runtime that owns the web
// socket. The task connects, sends what waits in the queue as binary messages while a
// reader on the same strand hands every binary message's first CBOR item to the
// client's dispatch, and after a failed attempt or a lost connection pauses and starts
// again. Requests written before the first attempt ends wait in the queue; what a caller
// has already given up on is dropped instead of sent. Once an attempt has failed or the
// connection is lost, the link is known to be down until it connects again: every
// request waiting then fails at once, and so does every request written meanwhile, so
// that no caller waits out its time limit for a relay that is known to be out of reach.
// What the requests mean is the directory methods' business.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app-base/runtime/runtime.h"
#include "dashboard/directory/directory.h"

namespace vesk::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t more;
    uint32_t cp;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      more = 1, cp = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      more = 2, cp = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      more = 3, cp = lead & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3f);
    }
    if (cp < least[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

struct RelayAddress {
  std::string host, port, target;
};

// "ws://host[:port][/path]"; the link speaks no TLS, so "wss" is refused like any
// other scheme.
std::expected<RelayAddress, std::string> parse_ws_url(const std::string& url) {
  constexpr std::string_view scheme = "ws://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    const size_t colon = url.find("://");
    if (colon == std::string::npos) return std::unexpected("not a ws:// URL");
    return std::unexpected("unsupported URL scheme \"" + url.substr(0, colon) + "\"");
  }
  std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find_first_of("/?#");
  RelayAddress a;
  a.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!a.target.empty() && a.target[0] != '/') a.target.insert(0, "/");
  std::string authority = rest.substr(0, slash);
  if (authority.find('@') != std::string::npos) return std::unexpected("URL carries credentials");
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::unexpected("unclosed IPv6 address in URL");
    a.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::unexpected("bad port in URL");
    a.port = after.empty() ? "" : after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    a.host = authority.substr(0, colon);
    a.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
  }
  if (a.host.empty()) return std::unexpected("URL names no host");
  if (a.port.empty()) a.port = "80";
  if (a.port.size() > 5 || a.port.find_first_not_of("0123456789") != std::string::npos || std::stoul(a.port) == 0 ||
      std::stoul(a.port) > 65535)
    return std::unexpected("bad port in URL");
  return a;
}

void log_to_stderr(DirectoryLogLevel level, const std::string& text) {
  const std::string line = std::string(level == DirectoryLogLevel::Info ? "[directory] info: " : "[directory] warn: ") +
                           text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::string directory_url() {
  const char* env = std::getenv("DIRECTORY");
  if (env && valid_utf8(env)) return env;
  return kDefaultDirectoryUrl;
}

// One web-socket connection; both halves of the task hold it until they are done.
struct RelayConnection {
  explicit RelayConnection(const Strand& strand) : ws(strand) {}
  websocket::stream<beast::tcp_stream> ws;
  bool lost = false;
};

struct DirectoryLink : std::enable_shared_from_this<DirectoryLink> {
  DirectoryLink(DirectoryLinkOptions o, Strand s)
      : options(std::move(o)), strand(std::move(s)), wake(strand), pause_timer(strand) {}

  struct Outgoing {
    std::optional<uint64_t> id;  // none: a message no caller waits on
    Bytes bytes;
  };

  DirectoryLinkOptions options;
  Strand strand;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<sdk::RpcClient> client;
  std::shared_ptr<sdk::PendingTable> pending;

  std::mutex mutex;  // queue, stopped and down; taken before the pending table's lock
  std::deque<Outgoing> queue;
  bool stopped = false;
  bool down = false;  // an attempt failed or the connection was lost, and none came since

  // Strand only.
  asio::steady_timer wake;
  asio::steady_timer pause_timer;
  std::shared_ptr<RelayConnection> current;

  void log(DirectoryLogLevel level, const std::string& text) const {
    if (options.log)
      options.log(level, text);
    else if (std::getenv("VESK_DIRECTORY_LOG"))
      log_to_stderr(level, text);
  }

  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  bool caller_waits(uint64_t id) const {
    std::lock_guard lock(pending->mutex);
    return pending->entries.contains(id);
  }

  // Drops what no caller waits for any more; mutex held.
  void drop_abandoned() {
    std::erase_if(queue, [&](const Outgoing& o) { return o.id && !caller_waits(*o.id); });
  }

  std::expected<void, sdk::SdkError> write(const CborValue& value) {
    Outgoing out{uint64_of(value.map_get("id")), encode_value(value)};
    {
      std::lock_guard lock(mutex);
      if (stopped) return std::unexpected(sdk::SdkError::disconnected());
      if (down) return std::unexpected(not_reachable());
      if (queue.size() >= options.queue_limit) drop_abandoned();
      if (queue.size() >= options.queue_limit)
        return std::unexpected(sdk::SdkError::io("directory relay queue full (" + std::to_string(queue.size()) +
                                                 " requests waiting)"));
      queue.push_back(std::move(out));
    }
    asio::post(strand, [self = shared_from_this()] { self->wake.cancel(); });
    return {};
  }

  // The next message to send, skipping requests whose callers have given up.
  std::optional<Outgoing> take_next() {
    std::lock_guard lock(mutex);
    while (!queue.empty()) {
      Outgoing o = std::move(queue.front());
      queue.pop_front();
      if (!o.id || caller_waits(*o.id)) return o;
    }
    return std::nullopt;
  }

  static std::optional<uint64_t> uint64_of(const CborValue* v) { return v ? v->as_u64() : std::nullopt; }

  static sdk::SdkError not_reachable() { return sdk::SdkError::io("directory relay not reachable"); }

  // The link is known to be down: what waits in the queue is dropped, and every caller
  // still waiting, for a request queued or one already sent, gets its failure now.
  void set_down() {
    connected->store(false);
    std::unordered_map<uint64_t, sdk::ReplySender> waiting;
    {
      std::lock_guard lock(mutex);
      down = true;
      queue.clear();
      std::lock_guard table(pending->mutex);
      waiting.swap(pending->entries);
    }
    for (auto& [id, sender] : waiting) sender.send(sdk::ReplyItem{sdk::ReplyItem::Kind::Error, CborValue::null(), not_reachable()});
  }

  void set_up() {
    {
      std::lock_guard lock(mutex);
      down = false;
    }
    connected->store(true);
  }

  // The first to see a connection go records it; the socket's close ends the other half.
  void mark_lost(const std::shared_ptr<RelayConnection>& conn, std::optional<std::string> error) {
    if (conn->lost) return;
    conn->lost = true;
    if (error) log(DirectoryLogLevel::Warning, "directory: ws error: " + *error);
    set_down();
    log(DirectoryLogLevel::Warning, "directory: connection to " + options.url + " lost, reconnecting");
    close_socket(conn);
  }

  void close_socket(const std::shared_ptr<RelayConnection>& conn) {
    beast::error_code ignored;
    beast::get_lowest_layer(conn->ws).socket().close(ignored);
    wake.cancel();
  }
};

namespace {

using asio::use_awaitable;

asio::awaitable<std::expected<std::shared_ptr<RelayConnection>, std::string>> open_connection(
    std::shared_ptr<DirectoryLink> link) {
  auto address = parse_ws_url(link->options.url);
  if (!address) co_return std::unexpected(address.error());
  auto conn = std::make_shared<RelayConnection>(link->strand);
  link->current = conn;
  beast::error_code ec;
  tcp::resolver resolver(link->strand);
  auto found = co_await resolver.async_resolve(address->host, address->port, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  if (link->is_stopped()) co_return std::unexpected("stopped");
  auto& stream = beast::get_lowest_layer(conn->ws);
  stream.expires_after(link->options.attempt_limit);
  co_await stream.async_connect(found, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  stream.expires_never();

  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = link->options.attempt_limit;
  conn->ws.set_option(timeouts);
  // The standard upgrade and nothing more: no header of the link's own.
  conn->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  conn->ws.read_message_max(link->options.message_limit);
  conn->ws.auto_fragment(false);
  const bool default_port = address->port == "80";
  const std::string host = (address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host) +
                           (default_port ? "" : ":" + address->port);
  co_await conn->ws.async_handshake(host, address->target, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  conn->ws.binary(true);
  co_return conn;
}

// Hands each binary message's first CBOR item to the client; ends with the connection.
asio::awaitable<void> read_replies(std::shared_ptr<DirectoryLink> link, std::shared_ptr<RelayConnection> conn) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    beast::error_code ec;
    co_await conn->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      const bool ended = ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream;
      link->mark_lost(conn, ended ? std::nullopt : std::optional<std::string>(ec.message()));
      co_return;
    }
    if (!conn->ws.got_binary()) continue;
    const auto data = buffer.cdata();
    CborDecodeOptions options;
    options.max_depth = 256;
    options.allow_trailing = true;
    auto value = decode_cbor(std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size()), options);
    if (!value) continue;
    if (auto client = link->client.lock()) sdk::dispatch_reply(*client, *value);
  }
}

// Sends what the queue holds, in order, until the connection is lost or the link stops.
asio::awaitable<void> send_requests(std::shared_ptr<DirectoryLink> link, std::shared_ptr<RelayConnection> conn) {
  for (;;) {
    if (conn->lost) co_return;
    if (link->is_stopped() || link->client.expired()) {
      conn->lost = true;
      link->close_socket(conn);
      co_return;
    }
    auto next = link->take_next();
    beast::error_code ec;
    if (!next) {
      link->wake.expires_at(asio::steady_timer::time_point::max());
      co_await link->wake.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    co_await conn->ws.async_write(asio::buffer(next->bytes), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      link->mark_lost(conn, std::nullopt);
      co_return;
    }
  }
}

asio::awaitable<void> run_directory_client(std::shared_ptr<DirectoryLink> link) {
  for (;;) {
    if (link->is_stopped() || link->client.expired()) co_return;
    auto opened = co_await open_connection(link);
    if (link->is_stopped()) co_return;
    if (!opened) {
      link->set_down();
      link->log(DirectoryLogLevel::Warning, "directory: connect " + link->options.url + " failed: " + opened.error());
    } else {
      auto conn = *opened;
      link->log(DirectoryLogLevel::Info, "directory: connected to " + link->options.url);
      link->set_up();
      asio::co_spawn(link->strand, read_replies(link, conn), asio::detached);
      co_await send_requests(link, conn);
    }
    link->current.reset();
    if (link->is_stopped()) co_return;
    const auto pause = link->options.pause_hook ? link->options.pause_hook(link->options.reconnect_pause)
                                                : link->options.reconnect_pause;
    link->pause_timer.expires_after(pause);
    beast::error_code ec;
    co_await link->pause_timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace

std::shared_ptr<DirectoryHandle> start_directory_client(std::shared_ptr<sync::SharedApp> kernel,
                                                        DirectoryLinkOptions options) {
  auto link = std::make_shared<DirectoryLink>(std::move(options), asio::make_strand(app_base::runtime_executor()));
  auto client = sdk::rpc_client_new(
      sdk::make_frame_sink([link](const CborValue& value) { return link->write(value); }));
  link->client = client;
  link->pending = client->pending;
  auto handle = std::make_shared<DirectoryHandle>();
  handle->client = client;
  handle->connected = link->connected;
  handle->kernel = std::move(kernel);
  handle->link = link;
  asio::co_spawn(link->strand, run_directory_client(link), asio::detached);
  return handle;
}

std::shared_ptr<DirectoryHandle> start_directory_client(std::shared_ptr<sync::SharedApp> kernel) {
  DirectoryLinkOptions options;
  options.url = directory_url();
  return start_directory_client(std::move(kernel), std::move(options));
}

void stop_directory_client(DirectoryHandle& handle) {
  auto link = handle.link;
  if (!link) return;
  {
    std::lock_guard lock(link->mutex);
    link->stopped = true;
    link->queue.clear();
  }
  asio::post(link->strand, [link] {
    link->wake.cancel();
    link->pause_timer.cancel();
    if (link->current) {
      link->current->lost = true;
      link->close_socket(link->current);
    }
  });
}

std::vector<uint64_t> directory_queued_ids(const DirectoryHandle& handle) {
  std::lock_guard lock(handle.link->mutex);
  std::vector<uint64_t> ids;
  for (const auto& o : handle.link->queue)
    if (o.id) ids.push_back(*o.id);
  return ids;
}

}  // namespace vesk::dashboard
