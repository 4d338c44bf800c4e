// The table of front-end files compiled into the program: each file's path and its
// Brotli stream, placed by a perfect hash, plus the content-security hashes of the
// pages. The data is constant and generated at build time (vesk_embed_assets); this
// type only views it. Serving requests from it is serve.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dashboard/assets/perfect_hash.h"

namespace vesk::assets {

// A key is the file's path in the build output, starting with "/" and using "/"
// between components; the stream is the file's content as one Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const uint8_t> stream;
};

// A page's own inline-script hashes.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;                 // in table (slot) order
  uint64_t hash_key = 0;
  std::span<const Displacement> displacements;
  std::span<const std::string_view> script_hashes;     // "'sha256-...'" for every page
  std::span<const PageHashes> page_script_hashes;      // by page path

  // Nothing to prepare: the data is in the program image.
  void prepare() const {}

  // The entry whose key equals key exactly (same length, same bytes), or null.
  const AssetEntry* find(std::string_view key) const;

  // The decoded content of key, or nothing when it has no entry or its stream does
  // not decode.
  std::optional<std::vector<uint8_t>> get(std::string_view key) const;

  // Every entry, key and stored stream, in table order.
  std::span<const AssetEntry> iterate() const { return entries; }

  // The page's own hashes (by exact path) followed by the hashes of every page.
  std::vector<std::string_view> page_hashes(std::string_view page) const;
};

// The front end's own table, from the library that vesk_embed_assets(<target> <dist>)
// makes with its default symbol.
AssetTable embedded_assets();

}  // namespace vesk::assets
