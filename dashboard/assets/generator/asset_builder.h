// Building an asset table at build time: the files of the front end's build output,
// each compressed into one Brotli stream, placed by a perfect hash with displacement
// pairs, with the content-security hashes of the scripts; and the C++ source that
// carries the result into the program. The lookup side is dashboard/assets.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/assets/asset_table.h"

namespace vesk::assets::build {

// One file: its key ("/" and the path in the output folder) and its bytes.
struct SourceFile {
  std::string key;
  std::vector<uint8_t> content;
};

// Keys per displacement pair, on average: 51 files take 11 pairs.
inline constexpr size_t kKeysPerPair = 5;

struct PerfectHash {
  uint64_t hash_key = 0;
  std::vector<Displacement> pairs;
  std::vector<size_t> slots;  // slots[i]: the entry index of keys[i]
};

// A hash key and pairs under which every key has its own entry index among
// keys.size() entries. Keys must be distinct. The search is deterministic for a seed.
std::expected<PerfectHash, std::string> build_perfect_hash(std::span<const std::string> keys,
                                                           uint64_t seed = 0x7665736b61737374ULL);

// The whole content as one Brotli stream, at the highest quality.
std::vector<uint8_t> brotli_compress(std::span<const uint8_t> content);

// "'sha256-" + Base64(SHA-256(script)) + "'".
std::string csp_hash(std::span<const uint8_t> script);

// Keys of scripts whose hashes the pages carry: ".js" and ".mjs" files.
bool is_script(std::string_view key);

// A table that owns its data and can be viewed as the runtime's AssetTable.
class BuiltTable {
 public:
  struct Entry {
    std::string key;
    std::vector<uint8_t> stream;
  };
  std::vector<Entry> entries;  // slot order
  uint64_t hash_key = 0;
  std::vector<Displacement> pairs;
  std::vector<std::string> script_hashes;  // ascending

  // Valid until this table changes or goes away.
  AssetTable view();

 private:
  std::vector<AssetEntry> entry_views_;
  std::vector<std::string_view> hash_views_;
};

// Places entries that already hold their streams (keys distinct).
std::expected<BuiltTable, std::string> assemble(std::vector<BuiltTable::Entry> entries,
                                                std::vector<std::string> script_hashes);

// Compresses every file, hashes the scripts and places the entries.
std::expected<BuiltTable, std::string> build_table(std::span<const SourceFile> files);

// Every regular file below dir (linked files followed, linked folders not), by key in
// byte order.
// The folders walked are added to `folders` (for the build's dependency list).
std::expected<std::vector<SourceFile>, std::string> read_folder(const std::filesystem::path& dir,
                                                                std::vector<std::filesystem::path>* folders);

// A C++ source defining `vesk::assets::<symbol>()` that returns the table; `origin`
// names where the files came from, for the file's header comment.
std::string generated_source(const BuiltTable& table, std::string_view symbol, std::string_view origin);

}  // namespace vesk::assets::build
