// The application base: the embedded core's thread and paths, the application's
// secrets, the signal bus and the login state.
#pragma once

#include "app-base/app_identifier.h"
#include "app-base/app_secrets.h"
#include "app-base/kernel.h"
#include "app-base/login.h"
#include "app-base/signal_bus.h"
#include "app-base/databases.h"
#include "app-base/services.h"
