// The page of the bridge benchmarks: a front-end channel that keeps the one reply a page
// waiting for each answer expects, decoded.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "app-base/rpc/rpc.h"

namespace vesk::bench {

class BridgePage final : public app_base::FrontEndChannel {
 public:
  CborValue wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return reply_.has_value(); });
    CborValue out = std::move(*reply_);
    reply_.reset();
    return out;
  }

 protected:
  std::expected<void, std::string> deliver(std::span<const uint8_t> message) override {
    auto v = decode_cbor(message);
    std::lock_guard lock(m_);
    reply_ = v ? std::move(*v) : CborValue::null();
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<CborValue> reply_;
};

}  // namespace vesk::bench
