// The application base: the embedded core's thread and paths, the application's
// secrets, the signal bus and the login state, the databases and the services start,
// the front-end RPC bridge, the core's signals, the render notifier, the document and
// trash methods, and the debug and schema methods.
#pragma once

#include "app-base/app_identifier.h"
#include "app-base/app_secrets.h"
#include "app-base/kernel.h"
#include "app-base/login.h"
#include "app-base/signal_bus.h"
#include "app-base/databases.h"
#include "app-base/services.h"
#include "app-base/core_signals/core_signals.h"
#include "app-base/debug_endpoints/debug_endpoints.h"
#include "app-base/ds_endpoints/ds_endpoints.h"
#include "app-base/render_notifier/render_notifier.h"
#include "app-base/rpc/rpc.h"
#include "app-base/runtime/runtime.h"
#include "app-base/schema_endpoints/schema_endpoints.h"
