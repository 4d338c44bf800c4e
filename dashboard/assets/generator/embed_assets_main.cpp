// vesk-embed-assets: the build step that turns the front end's build output into the
// C++ source of its asset table, with a dependency file listing what it read.
//
//   vesk-embed-assets <dist-dir> <fallback-dir> <out.cpp> <symbol> <depfile>
//
// When dist-dir does not exist (the front end has not been built), fallback-dir is
// embedded instead; the dependency file then names the nearest existing folder above
// dist-dir, so the table is generated again once the build output appears.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dashboard/assets/generator/asset_builder.h"

namespace fs = std::filesystem;
using namespace vesk::assets::build;

namespace {

bool is_identifier(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Spaces, '#', '$' and backslashes escaped as make-style dependency files need.
std::string dep_escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// Writes text unless the file already holds it, so an unchanged table is not compiled
// again.
bool write_if_changed(const fs::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == text) return true;
    }
  }
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <dist-dir> <fallback-dir> <out.cpp> <symbol> <depfile>\n", argv[0]);
    return 2;
  }
  const fs::path dist = fs::absolute(argv[1]), fallback = fs::absolute(argv[2]), out = argv[3];
  const std::string symbol = argv[4];
  const fs::path depfile = argv[5];
  if (!is_identifier(symbol)) {
    std::fprintf(stderr, "vesk-embed-assets: %s is not a C++ name\n", symbol.c_str());
    return 2;
  }

  std::error_code ec;
  const bool have_dist = fs::is_directory(dist, ec);
  const fs::path source = have_dist ? dist : fallback;
  std::vector<fs::path> folders;
  if (!have_dist) {
    std::fprintf(stderr, "vesk-embed-assets: %s does not exist; embedding the placeholder page of %s\n",
                 dist.c_str(), fallback.c_str());
    fs::path above = dist.parent_path();
    while (!above.empty() && !fs::is_directory(above, ec) && above != above.parent_path()) above = above.parent_path();
    if (!above.empty()) folders.push_back(above);
  }

  auto files = read_folder(source, &folders);
  if (!files) {
    std::fprintf(stderr, "vesk-embed-assets: %s\n", files.error().c_str());
    return 1;
  }
  auto table = build_table(*files);
  if (!table) {
    std::fprintf(stderr, "vesk-embed-assets: %s\n", table.error().c_str());
    return 1;
  }
  if (!write_if_changed(out, generated_source(*table, symbol, have_dist ? dist.string() : fallback.string()))) {
    std::fprintf(stderr, "vesk-embed-assets: cannot write %s\n", out.c_str());
    return 1;
  }

  std::string deps = dep_escape(out.string()) + ":";
  for (const fs::path& f : folders) deps += " \\\n  " + dep_escape(f.string());
  for (const SourceFile& f : *files) deps += " \\\n  " + dep_escape((source / f.key.substr(1)).string());
  deps += "\n";
  std::ofstream dep(depfile, std::ios::binary | std::ios::trunc);
  dep << deps;
  if (!dep.flush()) {
    std::fprintf(stderr, "vesk-embed-assets: cannot write %s\n", depfile.c_str());
    return 1;
  }
  return 0;
}
