// The app link: an application's side of its connection to vesk-core. Errors and
// helpers, the app stream's Frames, RPC client and server over any FrameSink, the app
// vault and handshake, and the App with its connection thread and typed core calls.
#pragma once

#include "sdk/app_key.h"
#include "sdk/frames.h"
#include "sdk/rpc_client.h"
#include "sdk/rpc_server.h"
#include "sdk/sdk_error.h"
#include "sdk/app_vault.h"
#include "sdk/app_handshake.h"
#include "sdk/app.h"
#include "sdk/connection_thread.h"
#include "sdk/core_calls.h"
#include "sdk/identity_cache.h"
#include "sdk/peer.h"
#include "sdk/peer_label.h"
