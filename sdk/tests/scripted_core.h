// The core's side of the app handshake, scripted, for tests that need a connected App
// over a socket pair without a real core: the hello, a signed "approved" and the ready
// signal, then the test writes what the core would send.
#pragma once

#include "sdk/app_key.h"

namespace vesk::sdk::testing {

// The scripted core's host key.
const SigningKey& scripted_host_key();

// Answers one app's handshake on fd and reads its {"ready": true}; false when the app
// went away or sent something else.
bool approve_handshake(int fd);

}  // namespace vesk::sdk::testing
