// Finding an asset: the perfect hash names one entry, and only an exact key match
// counts, so a foreign key that lands on an entry is still missing.
#include "dashboard/assets/asset_table.h"

#include "dashboard/assets/brotli_stream.h"

namespace vesk::assets {

const AssetEntry* AssetTable::find(std::string_view key) const {
  const auto slot = slot_of(key, hash_key, displacements, entries.size());
  if (!slot) return nullptr;
  const AssetEntry& e = entries[*slot];
  return e.key == key ? &e : nullptr;
}

std::optional<std::vector<uint8_t>> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decode(e->stream);
}

std::vector<std::string_view> AssetTable::page_hashes(std::string_view page) const {
  std::vector<std::string_view> out;
  for (const PageHashes& p : page_script_hashes)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  out.insert(out.end(), script_hashes.begin(), script_hashes.end());
  return out;
}

}  // namespace vesk::assets
