// Test stand-ins for the window and the page: a window that records what was asked of
// it, and a page link whose evaluated scripts are kept and read back as the channel
// messages they deliver, pumped on a main context of the test's own.
#pragma once

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <glib.h>

#include "dashboard/shell/channels.h"
#include "dashboard/shell/commands.h"
#include "document-store/cbor/cbor.h"

namespace vesk::shell::testing {

struct RecordingWindow final : WindowControl {
  bool visible = true, maximized = false;
  std::vector<std::string> calls;
  bool is_visible() override { calls.push_back("is_visible"); return visible; }
  void show() override { calls.push_back("show"); visible = true; }
  void hide() override { calls.push_back("hide"); visible = false; }
  void set_focus() override { calls.push_back("set_focus"); }
  void unminimize() override { calls.push_back("unminimize"); }
  void minimize() override { calls.push_back("minimize"); }
  void toggle_maximize() override { calls.push_back("toggle_maximize"); maximized = !maximized; }
  bool is_maximized() override { calls.push_back("is_maximized"); return maximized; }
  void close() override { calls.push_back("close"); }
  void start_dragging() override { calls.push_back("start_dragging"); }
};

struct Delivered {
  uint32_t channel;
  CborValue message;
};

// A page on a private main context: scripts are parsed back into (channel, message).
class RecordingPage {
 public:
  RecordingPage() : context_(g_main_context_new()) {
    link = PageLink::create(context_, [this](const std::string& script) { scripts_.push_back(script); });
  }
  ~RecordingPage() {
    link->close();
    link.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  // Runs the page's context until n messages were delivered or the time is up.
  std::vector<Delivered> wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (parse().size() < n && std::chrono::steady_clock::now() < deadline) {
      // Wakes at least every 10 ms to look at the deadline; runs whatever is due.
      GSource* tick = g_timeout_source_new(10);
      g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    return parse();
  }
  size_t evaluations() const { return scripts_.size(); }

  std::shared_ptr<PageLink> link;

 private:
  const std::vector<Delivered>& parse() {
    static const std::regex call(R"re(window\.__veskShell\.deliver\((\d+),"([A-Za-z0-9+/=]*)"\);)re");
    std::vector<Delivered>& out = parsed_;
    for (; read_ < scripts_.size(); read_++) {
      const std::string& s = scripts_[read_];
      for (std::sregex_iterator it(s.begin(), s.end(), call), end; it != end; ++it) {
        auto bytes = base64_decode((*it)[2].str());
        auto value = bytes ? decode_cbor(*bytes) : std::unexpected(CborError::encode("bad base64"));
        out.push_back({uint32_t(std::stoul((*it)[1].str())), value ? *value : CborValue::text("undecodable")});
      }
    }
    return out;
  }

  GMainContext* context_;
  std::vector<std::string> scripts_;
  std::vector<Delivered> parsed_;
  size_t read_ = 0;
};

}  // namespace vesk::shell::testing
