// Opening or creating the application's vault in the core directory.
#include "app-base/app_secrets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <variant>

#include "keys/keys.h"
#include "platform/platform.h"
#include "sdk/app_key.h"

namespace fs = std::filesystem;

namespace vesk::app_base {

namespace {

using sdk::SecretsError;

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_no_follow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<std::vector<uint8_t>, int> read_whole(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(errno);
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  const bool failed = std::ferror(f);
  const int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(err ? err : EIO);
  return out;
}

std::expected<SharedVault, SecretsError> open_vault(const std::string& dir, const std::string& slots_path,
                                                    const std::string& app_name) {
  if (!is_regular_file(slots_path)) return std::unexpected(SecretsError::no_vault(slots_path));
  auto raw = read_whole(slots_path);
  if (!raw) return std::unexpected(SecretsError::key_slot(keys::KeySlotError::io(slots_path, platform::error_text(raw.error()))));
  auto file = keys::read_key_slot_file(*raw);
  if (!file) return std::unexpected(SecretsError::key_slot(file.error()));
  keys::UnlockSource source = keys::UnlockSource::UserSecret;
  for (const keys::Slot& s : file->slots) {
    if (std::holds_alternative<keys::KeystoreKind>(s.kind)) { source = keys::UnlockSource::PlatformKeystore; break; }
    if (std::holds_alternative<keys::FileKind>(s.kind)) { source = keys::UnlockSource::KeyFile; break; }
  }
  if (source == keys::UnlockSource::PlatformKeystore) keys::probe_platform_keystore();
  auto master = keys::unlock_silent(*file);
  if (!master) return std::unexpected(SecretsError::key_slot(master.error()));
  if (!*master) {
    std::vector<std::string> kinds;
    for (const keys::Slot& s : file->slots) kinds.emplace_back(keys::slot_kind_name(s.kind));
    return std::unexpected(SecretsError::locked(std::move(kinds)));
  }
  keys::OpenKeySlotFile open{std::move(*file), slots_path};
  return sdk::load_app_credential(dir, std::move(open), **master, app_name, source);
}

std::expected<SharedVault, SecretsError> create_vault(const std::string& dir, const std::string& slots_path,
                                                      const std::string& app_name) {
  if (auto d = sdk::ensure_dir(dir); !d) return std::unexpected(d.error());
  if (is_regular_file(slots_path)) return std::unexpected(SecretsError::vault_exists(slots_path));
  if (exists_no_follow(slots_path))
    return std::unexpected(SecretsError::key_slot(keys::KeySlotError::io(slots_path, "key-slot file exists")));
  auto open = keys::create_key_slot_file(slots_path);
  if (!open) return std::unexpected(SecretsError::key_slot(open.error()));
  keys::MasterKey master = keys::generate_master_key();
  auto source = keys::choose_keystore(*open, master, dir, app_name);
  if (!source) return std::unexpected(SecretsError::key_slot(source.error()));
  auto key = sdk::create_app_credential(dir, master, app_name);
  if (!key) return std::unexpected(key.error());
  auto vault = std::make_shared<sdk::AppVault>();
  vault->vault_dir = dir;
  vault->app_name = app_name;
  vault->key_slots = std::move(*open);
  vault->master_key = master;
  vault->signing_key = *key;
  vault->unlocked_via = *source;
  return vault;
}

std::string hex6(const std::array<uint8_t, 32>& id) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out += d[id[i] >> 4];
    out += d[id[i] & 15];
  }
  return out;
}

}  // namespace

std::string fmt_services_error(const std::string& text) { return "services: " + text; }

std::expected<SharedVault, std::string> open_app_secrets(const std::string& dir, const std::string& app_name) {
  const std::string slots_path = (fs::path(dir) / "keyslots.cbor").string();
  auto vault = is_regular_file(slots_path) ? open_vault(dir, slots_path, app_name)
                                           : create_vault(dir, slots_path, app_name);
  if (!vault) return std::unexpected("app secrets for " + app_name + ": " + vault.error().message());
  std::string line = "[secrets] " + app_name + ": app id " + hex6(sdk::compute_app_id((*vault)->signing_key)) +
                     " unlocked via " + keys::unlock_source_name((*vault)->unlocked_via) + "\n";
  std::fputs(line.c_str(), stderr);
  return *vault;
}

std::expected<SharedVault, std::string> init_app_secrets(const std::string& dir, const std::string& app_name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("create state dir " + dir + ": " + ec.message());
  auto vault = open_app_secrets(dir, app_name);
  if (!vault) return std::unexpected(fmt_services_error(vault.error()));
  return vault;
}

}  // namespace vesk::app_base
