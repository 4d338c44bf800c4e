// The core's side of the app handshake, scripted, for tests that need a connected App
// over a socket pair without a real core: the hello, a signed "approved" and the ready
// signal, then the test writes what the core would send.
#pragma once

#include <memory>
#include <optional>

#include "sdk/app.h"
#include "sdk/app_key.h"
#include "sdk_test_support.h"

namespace vesk::sdk::testing {

// The scripted core's host key.
const SigningKey& scripted_host_key();

// Answers one app's handshake on fd and reads its {"ready": true}; false when the app
// went away or sent something else.
bool approve_handshake(int fd);
// Answers the hello and the app's auth with a signed "denied" and the reason.
bool deny_handshake(int fd, const char* reason);

// An App connected over the pair to the scripted core, which approved it; the pair's
// app end belongs to the App from then on. Null (with a test failure) when it failed.
std::unique_ptr<App> connect_scripted(SocketPair& pair, std::optional<ReconnectTarget> target = std::nullopt);

// The options of the scripted apps: a given signing key, protocol "chat".
ConnectOptions scripted_app_options();

}  // namespace vesk::sdk::testing
