// The build-time half of the asset table: compression, the displacement search, the
// script hashes, the folder walk and the generated source.
#include "dashboard/assets/generator/asset_builder.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "dashboard/assets/brotli_stream.h"

namespace vesk::assets::build {
namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr int kHashKeyAttempts = 1000;

// Tries to place every bucket under one hash key, largest buckets first, each with the
// first pair (d1, d2) that sends all its keys to distinct free entries.
bool place_all(std::span<const HashParts> parts, size_t npairs, PerfectHash& out) {
  const size_t n = parts.size();
  std::vector<std::vector<size_t>> buckets(npairs);
  for (size_t i = 0; i < n; i++) buckets[bucket_of(parts[i], npairs)].push_back(i);
  std::vector<size_t> order(npairs);
  for (size_t b = 0; b < npairs; b++) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<bool> taken(n, false);
  out.pairs.assign(npairs, Displacement{});
  out.slots.assign(n, 0);
  std::vector<size_t> trial;
  for (size_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (uint32_t d1 = 0; d1 < n && !placed; d1++) {
      for (uint32_t d2 = 0; d2 < n && !placed; d2++) {
        trial.clear();
        for (size_t i : bucket) {
          const size_t s = displace(parts[i], {d1, d2}) % n;
          if (taken[s] || std::find(trial.begin(), trial.end(), s) != trial.end()) break;
          trial.push_back(s);
        }
        if (trial.size() != bucket.size()) continue;
        for (size_t j = 0; j < bucket.size(); j++) {
          taken[trial[j]] = true;
          out.slots[bucket[j]] = trial[j];
        }
        out.pairs[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  return true;
}

// A byte string as C++ string literal pieces: printable ASCII as itself, everything
// else as a three-digit octal escape (which no following digit can extend).
void append_literal(std::string& out, std::span<const uint8_t> bytes, std::string_view indent) {
  constexpr size_t kLine = 96;
  size_t col = 0;
  out += indent;
  out += '"';
  for (uint8_t c : bytes) {
    if (col >= kLine) {
      out += "\"\n";
      out += indent;
      out += '"';
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += char(c);
      col += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      col += 4;
    }
  }
  out += '"';
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<PerfectHash, std::string> build_perfect_hash(std::span<const std::string> keys, uint64_t seed) {
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end())
    return std::unexpected("duplicate key " + std::string(*dup));

  PerfectHash out;
  if (keys.empty()) return out;
  const size_t npairs = (keys.size() + kKeysPerPair - 1) / kKeysPerPair;
  std::vector<HashParts> parts(keys.size());
  uint64_t state = seed;
  for (int attempt = 0; attempt < kHashKeyAttempts; attempt++) {
    out.hash_key = splitmix64(state);
    for (size_t i = 0; i < keys.size(); i++) parts[i] = hash_parts(keys[i], out.hash_key);
    if (place_all(parts, npairs, out)) return out;
  }
  return std::unexpected("no perfect hash found for " + std::to_string(keys.size()) + " keys");
}

std::vector<uint8_t> brotli_compress(std::span<const uint8_t> content) {
  size_t size = std::max<size_t>(BrotliEncoderMaxCompressedSize(content.size()), 64);
  std::vector<uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                             content.data(), &size, out.data()))
    return {};  // only when the output bound was wrong; the caller's round trip catches it
  out.resize(size);
  return out;
}

std::string csp_hash(std::span<const uint8_t> script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, int(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
}

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

AssetTable BuiltTable::view() {
  entry_views_.clear();
  for (const Entry& e : entries) entry_views_.push_back({e.key, e.stream});
  hash_views_.assign(script_hashes.begin(), script_hashes.end());
  return AssetTable{entry_views_, hash_key, pairs, hash_views_, {}};
}

std::expected<BuiltTable, std::string> assemble(std::vector<BuiltTable::Entry> entries,
                                                std::vector<std::string> script_hashes) {
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  auto ph = build_perfect_hash(keys);
  if (!ph) return std::unexpected(ph.error());
  BuiltTable t;
  t.hash_key = ph->hash_key;
  t.pairs = std::move(ph->pairs);
  t.entries.resize(entries.size());
  for (size_t i = 0; i < entries.size(); i++) t.entries[ph->slots[i]] = std::move(entries[i]);
  std::sort(script_hashes.begin(), script_hashes.end());
  t.script_hashes = std::move(script_hashes);
  return t;
}

std::expected<BuiltTable, std::string> build_table(std::span<const SourceFile> files) {
  std::vector<BuiltTable::Entry> entries;
  std::vector<std::string> hashes;
  for (const SourceFile& f : files) {
    if (f.content.size() > kMaxDecodedBytes)
      return std::unexpected(f.key + " is larger than an asset may be (" + std::to_string(f.content.size()) +
                             " bytes)");
    auto stream = brotli_compress(f.content);
    auto back = brotli_decode(stream);
    if (!back || *back != f.content) return std::unexpected("compressing " + f.key + " did not round-trip");
    entries.push_back({f.key, std::move(stream)});
    if (is_script(f.key)) hashes.push_back(csp_hash(f.content));
  }
  return assemble(std::move(entries), std::move(hashes));
}

std::expected<std::vector<SourceFile>, std::string> read_folder(const std::filesystem::path& dir,
                                                                std::vector<std::filesystem::path>* folders) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected(dir.string() + " is not a folder");
  if (folders) folders->push_back(dir);
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(dir, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (it->is_directory(ec)) {
      if (folders) folders->push_back(p);
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + p.string());
    SourceFile f;
    f.key = "/" + p.lexically_relative(dir).generic_string();
    f.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("cannot read " + p.string());
    files.push_back(std::move(f));
  }
  if (ec) return std::unexpected("walking " + dir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return files;
}

std::string generated_source(const BuiltTable& table, std::string_view symbol, std::string_view origin) {
  std::string out;
  out += "// The front-end files of\n//   ";
  out += origin;
  out += "\n// generated by vesk-embed-assets: every file as one Brotli stream, placed by the\n"
         "// table's perfect hash. Do not edit.\n"
         "#include \"dashboard/assets/asset_table.h\"\n\n"
         "namespace {\n\n"
         "using vesk::assets::AssetEntry;\n"
         "using vesk::assets::Displacement;\n\n";
  for (size_t i = 0; i < table.entries.size(); i++) {
    out += "const unsigned char kStream" + std::to_string(i) + "[] =\n";
    append_literal(out, table.entries[i].stream, "    ");
    out += ";\n";
  }
  if (!table.entries.empty()) {
    out += "\nconst AssetEntry kEntries[] = {\n";
    for (size_t i = 0; i < table.entries.size(); i++) {
      const std::string n = std::to_string(i);
      out += "    {std::string_view(";
      append_literal(out, bytes_of(table.entries[i].key), "");
      out += ", " + std::to_string(table.entries[i].key.size()) + "), {kStream" + n + ", sizeof kStream" + n +
             " - 1}},\n";
    }
    out += "};\n\nconst Displacement kPairs[] = {\n";
    for (const Displacement& d : table.pairs)
      out += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
    out += "};\n";
  }
  if (!table.script_hashes.empty()) {
    out += "\nconst std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : table.script_hashes) {
      append_literal(out, bytes_of(h), "    ");
      out += ",\n";
    }
    out += "};\n";
  }
  out += "\n}  // namespace\n\nnamespace vesk::assets {\n\nAssetTable ";
  out += symbol;
  out += "() {\n  AssetTable t;\n";
  if (!table.entries.empty()) {
    char key[32];
    std::snprintf(key, sizeof key, "0x%016llxULL", static_cast<unsigned long long>(table.hash_key));
    out += "  t.entries = kEntries;\n  t.hash_key = ";
    out += key;
    out += ";\n  t.displacements = kPairs;\n";
  }
  if (!table.script_hashes.empty()) out += "  t.script_hashes = kScriptHashes;\n";
  out += "  return t;\n}\n\n}  // namespace vesk::assets\n";
  return out;
}

}  // namespace vesk::assets::build
