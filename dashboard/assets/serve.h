// Serving the web view's requests from the asset table: a request path becomes a key,
// a missing file falls back to the page, and the content gets its type. Requests are
// answered only from the table; nothing here touches the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/assets/asset_table.h"

namespace vesk::assets {

struct ServedAsset {
  std::string key;  // the table key that answered
  std::vector<uint8_t> bytes;
  std::string_view content_type;
};

// Drops one trailing "/", percent-decodes (invalid UTF-8 replaced by U+FFFD), maps ""
// to "index.html", and joins the path's non-empty components after a "/".
std::string asset_key(std::string_view request_path);

// The first of key, key + ".html", key + "/index.html" and "/index.html" whose entry
// exists and decodes; else the error "asset not found: " and the key.
std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path);

// %XX sequences decoded (others kept as they stand), then invalid UTF-8 replaced.
std::string percent_decode(std::string_view text);

}  // namespace vesk::assets
