// The fixture table that the build generates from tests/fixture_site, and the same
// files read from disk to compare against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dashboard/assets/asset_table.h"

namespace vesk::assets {

AssetTable fixture_assets();

namespace test {

inline std::filesystem::path fixture_dir() {
  return std::filesystem::path(VESK_SOURCE_DIR) / "dashboard/assets/tests/fixture_site";
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Key ("/" and the relative path) to content, for every file of the fixture.
inline std::map<std::string, std::vector<uint8_t>> fixture_files() {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fixture_dir()))
    if (e.is_regular_file())
      out["/" + e.path().lexically_relative(fixture_dir()).generic_string()] = read_bytes(e.path());
  return out;
}

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace test
}  // namespace vesk::assets
