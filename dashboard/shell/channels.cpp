// Delivery keeps one flush scheduled at a time: the first message after a flush
// schedules the next one, and a flush takes everything queued so far, so the page sees
// messages in queue order however many threads send.
#include "dashboard/shell/channels.h"

namespace vesk::shell {

namespace {

// Holds the link weakly because the link's map owns the channel; a strong pointer back would form
// a cycle and keep both alive. Once the link is destroyed, deliver fails with "page gone".
class PageChannel final : public app_base::FrontEndChannel {
 public:
  PageChannel(std::weak_ptr<PageLink> link, uint32_t id) : link_(std::move(link)), id_(id) {}

 protected:
  std::expected<void, std::string> deliver(std::span<const uint8_t> message) override {
    auto link = link_.lock();
    if (!link) return std::unexpected(std::string("page gone"));
    return link->enqueue(id_, message);
  }

 private:
  std::weak_ptr<PageLink> link_;
  uint32_t id_;
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of c, or -1 for a character outside the alphabet. '=' also gives -1, so
// the caller has to deal with padding first.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. The single byte 0x4D becomes 0x4D0000, whose top two groups
  // are 19 and 16, which gives "TQ==".
  if (i < bytes.size()) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("base64 length is not a multiple of 4"));
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = text[i + k];
      // Padding is accepted only in the last group, as its fourth character, or as its third when
      // the fourth is '=' too. In "TQ=A" or "T===" the '=' falls through to decode_char and is
      // refused.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        pad++;
        // Shifting for padding as well keeps the data in the same place as in a full group: "TQ=="
        // gives v = 0x4D0000, so v >> 16 is 0x4D.
        v <<= 6;
        continue;
      }
      int d = decode_char(c);
      if (d < 0 || pad) return std::unexpected(std::string("invalid base64 character"));
      v = (v << 6) | uint32_t(d);
    }
    out.push_back(uint8_t(v >> 16));
    if (pad < 2) out.push_back(uint8_t(v >> 8));
    if (pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

// The text goes into the script literal unescaped, which works because base64 has no quotes,
// backslashes or line breaks. Pass nothing else here.
std::string deliver_call(uint32_t id, const std::string& base64) {
  return "window.__veskShell.deliver(" + std::to_string(id) + ",\"" + base64 + "\");";
}

// A null context means the default main context. Either way a reference is taken, which the
// destructor gives back.
PageLink::PageLink(GMainContext* context, PageScriptSink sink)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      sink_(std::move(sink)) {}

PageLink::~PageLink() { g_main_context_unref(context_); }

// make_shared can't reach the private constructor. The link must be owned by a shared_ptr, since
// channel() and enqueue() take pointers to it from itself.
std::shared_ptr<PageLink> PageLink::create(GMainContext* context, PageScriptSink sink) {
  return std::shared_ptr<PageLink>(new PageLink(context, std::move(sink)));
}

std::shared_ptr<app_base::FrontEndChannel> PageLink::channel(uint32_t id) {
  std::shared_ptr<app_base::FrontEndChannel> made;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it != channels_.end()) return it->second;
    made = std::make_shared<PageChannel>(weak_from_this(), id);
    if (!closed_) {
      channels_.emplace(id, made);
      return made;
    }
  }
  // A channel made after close() isn't put in the map, so it is closed here, with the mutex
  // released because its watchers may call back into the link.
  made->close();
  return made;
}

void PageLink::close() {
  std::map<uint32_t, std::shared_ptr<app_base::FrontEndChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    // Taking the map out keeps the channels alive while they are closed below without the lock.
    channels.swap(channels_);
  }
  // Outside the lock: a close watcher may send on another channel of this page.
  for (auto& [id, channel] : channels) channel->close();
}

bool PageLink::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::expected<void, std::string> PageLink::enqueue(uint32_t id, std::span<const uint8_t> message) {
  // Encoding comes before the lock, so a large message doesn't hold up other senders.
  std::string text = base64_encode(message);
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("page gone"));
    queue_.emplace_back(id, std::move(text));
    // scheduled_ stays true from here until flush takes the queue, so just the first sender after
    // a flush attaches a source.
    if (!scheduled_) scheduled_ = schedule = true;
  }
  if (schedule) {
    // The source holds the link until it has run.
    auto* hold = new std::shared_ptr<PageLink>(shared_from_this());
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority; raising it keeps other main loop work from putting
    // off delivery.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // GLib calls the deleter when the source is destroyed, whether or not it ran, so hold is freed
    // in both cases.
    g_source_set_callback(source, &PageLink::flush_source, hold,
                          [](gpointer p) { delete static_cast<std::shared_ptr<PageLink>*>(p); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  return {};
}

gboolean PageLink::flush_source(gpointer data) {
  (*static_cast<std::shared_ptr<PageLink>*>(data))->flush();
  return G_SOURCE_REMOVE;
}

void PageLink::flush() {
  std::deque<std::pair<uint32_t, std::string>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    // Cleared under the same lock as the swap. A message queued right after it then schedules its
    // own flush; if the flag were cleared later, that message could stay in the queue with no
    // flush to come.
    scheduled_ = false;
    if (closed_) return;
  }
  std::string script;
  for (auto& [id, text] : batch) {
    script += deliver_call(id, text);
    // Tested after the append, so one message is never cut in two and a script may pass the limit
    // by part of its last message.
    if (script.size() >= kDeliverBatchBytes) {
      sink_(script);
      script.clear();
    }
  }
  if (!script.empty()) sink_(script);
}

}  // namespace vesk::shell
