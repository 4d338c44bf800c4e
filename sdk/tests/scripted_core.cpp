#include "scripted_core.h"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "sdk/app_handshake.h"
#include "sdk/cbor_util.h"

namespace vesk::sdk::testing {

const SigningKey& scripted_host_key() {
  static const SigningKey key = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(0xC7);
    return signing_key_from_seed(seed);
  }();
  return key;
}

namespace {

// The hello exchange and the app's auth, then the core's signed status.
bool answer_handshake(int fd, const char* status, const char* reason) {
  const SigningKey& host = scripted_host_key();
  uint8_t preface[3];
  if (::read(fd, preface, 3) != 3) return false;
  auto hello = read_frame(fd);
  const CborValue* h = hello ? hello->map_get("hello") : nullptr;
  if (!h) return false;
  const auto app_key = get_bytes32_field(*h, "pubkey");
  const auto app_nonce = get_bytes32_field(*h, "nonce");
  const CborValue* name = h->map_get("name");
  if (!app_key || !app_nonce || !name || !name->as_text()) return false;
  std::array<uint8_t, 32> nonce{};
  nonce.fill(0x4e);
  if (!write_frame(fd, make_map({{"hello", make_map({{"pubkey", CborValue::bytes(host.public_key)},
                                                     {"nonce", CborValue::bytes(nonce)}})}})))
    return false;
  if (!read_frame(fd)) return false;
  const auto sig =
      sign_digest(host, auth_transcript_hash(kCoreAuthLabel, nonce, *app_nonce, host.public_key, *app_key, *name->as_text()));
  CborValue::Map auth = {{make_text("sig"), CborValue::bytes(sig)}, {make_text("status"), make_text(status)}};
  if (reason) auth.emplace_back(make_text("reason"), make_text(reason));
  return bool(write_frame(fd, make_map({{"auth", CborValue::map(std::move(auth))}})));
}

}  // namespace

bool deny_handshake(int fd, const char* reason) { return answer_handshake(fd, "denied", reason); }

bool approve_handshake(int fd) {
  if (!answer_handshake(fd, "approved", nullptr)) return false;
  if (!write_frame(fd, make_map({{"type", make_text("signal")}, {"signal", make_text("ready")}}))) return false;
  auto ready = read_frame(fd);
  return ready && ready->map_get("ready");
}

ConnectOptions scripted_app_options() {
  std::array<uint8_t, 32> seed{};
  seed.fill(0xA3);
  ConnectOptions o;
  o.credential = std::make_shared<const SigningKey>(signing_key_from_seed(seed));
  o.protocols = {"chat"};
  return o;
}

std::unique_ptr<App> connect_scripted(SocketPair& pair, std::optional<ReconnectTarget> target) {
  std::thread core([&] { approve_handshake(pair.core); });
  const int fd = pair.app;
  pair.app = -1;
  auto app = app_connect(fd, "Events", scripted_app_options(), std::move(target));
  core.join();
  if (!app) ADD_FAILURE() << app.error().message();
  return app ? std::move(*app) : nullptr;
}

}  // namespace vesk::sdk::testing
