// The page's channel: its closed state and close watchers around the shell's delivery,
// and the reply sink that writes one message's replies on it.
#include <vector>

#include "app-base/rpc/rpc.h"

namespace vesk::app_base {

std::expected<void, std::string> FrontEndChannel::send(std::span<const uint8_t> message) {
  if (is_closed()) return std::unexpected(std::string("channel closed"));
  return deliver(message);
}

void FrontEndChannel::close() {
  std::map<Watch, std::function<void()>> watchers;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    watchers.swap(watchers_);
  }
  for (auto& [id, fn] : watchers) fn();
}

bool FrontEndChannel::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

FrontEndChannel::Watch FrontEndChannel::on_close(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      const Watch id = next_watch_++;
      watchers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void FrontEndChannel::forget(Watch watch) {
  std::function<void()> dropped;  // released outside the lock: it may own the channel
  std::lock_guard lock(mutex_);
  auto it = watchers_.find(watch);
  if (it == watchers_.end()) return;
  dropped = std::move(it->second);
  watchers_.erase(it);
}

std::shared_ptr<FrontEndChannel> request_channel(const sdk::ReplyHandle& handle) {
  auto context = std::dynamic_pointer_cast<ChannelContext>(handle.context);
  return context ? context->channel : nullptr;
}

sdk::FrameSink channel_reply_sink(std::shared_ptr<FrontEndChannel> channel) {
  return sdk::make_frame_sink(
      [channel = std::move(channel)](const CborValue& value) -> std::expected<void, sdk::SdkError> {
        // Every value the model holds has an encoding, so there is no "encode cbor" failure.
        Bytes message = encode_value(value);
        if (!channel) return {};
        auto sent = channel->send(message);
        if (!sent) return std::unexpected(sdk::SdkError::io("channel send: " + sent.error()));
        return {};
      });
}

}  // namespace vesk::app_base
