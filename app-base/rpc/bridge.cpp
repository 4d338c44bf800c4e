// RpcBridge: rpc_init and rpc_send. A body becomes bytes, the bytes one CBOR value, and
// the value goes to the server on the bridge's one connection together with a reply
// sink and context for the channel current at that moment. The bridge never looks
// inside the value: what it means is the server's business.
#include "app-base/rpc/rpc.h"
#include "sdk/frames.h"

namespace vesk::app_base {

namespace {

const char* const kNotBytes = "rpc_send: body wasn't raw bytes or a JSON byte array: ";

std::string json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace

std::expected<Bytes, std::string> rpc_send_bytes(const RequestBody& body) {
  if (const Bytes* raw = std::get_if<Bytes>(&body)) return *raw;
  const nlohmann::json& json = std::get<nlohmann::json>(body);
  if (!json.is_array())
    return std::unexpected(std::string(kNotBytes) + "invalid type: " + json_kind(json) + ", expected a byte array");
  Bytes out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const nlohmann::json& e = json[i];
    const bool in_range = (e.is_number_unsigned() && e.get<uint64_t>() <= 255) ||
                          (e.is_number_integer() && e.get<int64_t>() >= 0 && e.get<int64_t>() <= 255);
    if (!in_range)
      return std::unexpected(std::string(kNotBytes) + "invalid value at index " + std::to_string(i) + ": " +
                             json_kind(e) + ", expected a byte (0 to 255)");
    out.push_back(static_cast<uint8_t>(e.get<uint64_t>()));
  }
  return out;
}

std::shared_ptr<RpcBridge> RpcBridge::create() {
  std::shared_ptr<RpcBridge> bridge(new RpcBridge());
  bridge->server_ = sdk::rpc_server_new();
  bridge->connection_ = sdk::rpc_server_open_connection(*bridge->server_);
  return bridge;
}

void RpcBridge::set_channel(std::shared_ptr<FrontEndChannel> channel) {
  std::shared_ptr<FrontEndChannel> previous;  // released after the lock
  std::lock_guard lock(channel_mutex_);
  previous = std::exchange(channel_, std::move(channel));
}

std::expected<void, std::string> RpcBridge::send(const RequestBody& body) {
  auto bytes = rpc_send_bytes(body);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  CborDecodeOptions options;
  options.max_depth = sdk::kMaxCborNesting;
  options.allow_trailing = true;  // the first value counts
  auto value = decode_cbor(*bytes, options);
  if (!value) return std::unexpected("decode cbor: " + value.error().text());
  std::shared_ptr<FrontEndChannel> channel;
  {
    std::lock_guard lock(channel_mutex_);
    channel = channel_;
  }
  sdk::rpc_server_handle(*server_, *value, channel_reply_sink(channel), std::make_shared<ChannelContext>(channel),
                         connection_);
  return {};
}

}  // namespace vesk::app_base
