// The backend's message channels into one loaded page. Every channel message becomes a
// call of window.__veskShell.deliver(<n>, "<base64>") evaluated in the page, in the
// order the messages were sent, on the thread of the page's main context; senders on
// any thread only queue. When the page goes away (reload, a new page) its link closes
// every channel it handed out, which ends the requests and relays fed by them.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <glib.h>

#include "app-base/rpc/rpc.h"

namespace vesk::shell {

// Evaluates a script in the page; called on the link's main context only.
using PageScriptSink = std::function<void(const std::string& script)>;

// The most script text one evaluation carries; a longer backlog is split.
inline constexpr size_t kDeliverBatchBytes = 1u << 20;

class PageLink : public std::enable_shared_from_this<PageLink> {
 public:
  static std::shared_ptr<PageLink> create(GMainContext* context, PageScriptSink sink);
  ~PageLink();

  // The channel the page numbered id; the same object for the same id while the page
  // lives. After close(), a closed channel.
  std::shared_ptr<app_base::FrontEndChannel> channel(uint32_t id);

  // The page is gone: every channel closes (their watchers run) and nothing queued is
  // delivered. Idempotent.
  void close();
  bool closed() const;

  // Queues one message for channel id; "page gone" once the link is closed.
  std::expected<void, std::string> enqueue(uint32_t id, std::span<const uint8_t> message);

 private:
  PageLink(GMainContext* context, PageScriptSink sink);
  static gboolean flush_source(gpointer data);
  void flush();

  GMainContext* context_;
  PageScriptSink sink_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool scheduled_ = false;
  std::deque<std::pair<uint32_t, std::string>> queue_;  // channel and base64 text
  std::map<uint32_t, std::shared_ptr<app_base::FrontEndChannel>> channels_;
};

// The script line for one message.
std::string deliver_call(uint32_t id, const std::string& base64);

std::string base64_encode(std::span<const uint8_t> bytes);
// Standard alphabet with padding; anything else (whitespace too) is refused.
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace vesk::shell
