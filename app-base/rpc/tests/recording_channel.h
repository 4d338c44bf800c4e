// A page channel for tests: keeps every message it is given, decoded, and lets a test
// wait for them; it can be told to refuse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app-base/rpc/rpc.h"
#include "app-base/rpc/tests/test_values.h"

namespace vesk::app_base::fakes {

class RecordingChannel final : public FrontEndChannel {
 public:
  std::vector<CborValue> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits (bounded) until at least n messages arrived.
  bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  void refuse(bool on) {
    std::lock_guard lock(mutex_);
    refuse_ = on;
  }

 protected:
  std::expected<void, std::string> deliver(std::span<const uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::unexpected(std::string("page gone"));
    auto value = decode_cbor(message, CborDecodeOptions{256, false});
    messages_.push_back(value ? std::move(*value) : CborValue::text("undecodable"));
    grew_.notify_all();
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<CborValue> messages_;
  bool refuse_ = false;
};

}  // namespace vesk::app_base::fakes
