// The embedded front end: the compiled-in asset table, its lookup and decoding, and how
// the web view's requests are served from it.
#pragma once

#include "dashboard/assets/asset_table.h"
#include "dashboard/assets/brotli_stream.h"
#include "dashboard/assets/mime.h"
#include "dashboard/assets/serve.h"
