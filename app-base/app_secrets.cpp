// Opening or creating the application's vault in the core directory.
#include "app-base/app_secrets.h"

#include <cstdio>

#include "keys/keys.h"
#include "platform/platform.h"
#include "sdk/app_key.h"

namespace vesk::app_base {

namespace {

// Twelve digits from the first 6 of the 32 bytes, high nibble first: a byte 0xa7 comes out as
// "a7".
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
  auto vault = sdk::open_or_create_vault(dir, app_name);
  // Names the application here, so through init_app_secrets a failure reads "services: app secrets
  // for <name>: <text>".
  if (!vault) return std::unexpected("app secrets for " + app_name + ": " + vault.error().message());
  std::string line = "[secrets] " + app_name + ": app id " + hex6(sdk::compute_app_id((*vault)->signing_key)) +
                     " unlocked via " + keys::unlock_source_name((*vault)->unlocked_via) + "\n";
  // Goes to stderr and carries only the shortened id and the unlock source, not the signing key.
  std::fputs(line.c_str(), stderr);
  return *vault;
}

std::expected<SharedVault, std::string> init_app_secrets(const std::string& dir, const std::string& app_name) {
  // The directory has to exist before the vault is opened or created in it. This failure returns
  // without the "services: " prefix.
  if (auto made = platform::ensure_private_dir(dir); !made)
    return std::unexpected("create state dir " + dir + ": " + made.error());
  auto vault = open_app_secrets(dir, app_name);
  if (!vault) return std::unexpected(fmt_services_error(vault.error()));
  return vault;
}

}  // namespace vesk::app_base
