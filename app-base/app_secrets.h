// The application's own secrets in the core directory: keyslots.cbor guarding the
// master key (silently unlocked through the credential store or keyslots.key) and
// app-credential.cbor sealed under it. Slots and sealing are the at-rest keys module's;
// the vault type and credential files are the app link's.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "sdk/app_vault.h"

namespace vesk::app_base {

using SharedVault = std::shared_ptr<const sdk::AppVault>;

// Creates dir, then open_app_secrets; failures read "services: " and its text.
std::expected<SharedVault, std::string> init_app_secrets(const std::string& dir, const std::string& app_name);

// Opens the vault when dir/keyslots.cbor is a regular file, else creates it. Writes
// "[secrets] <name>: app id <12 hex> unlocked via <source>" on success; failures read
// "app secrets for <name>: <text>".
std::expected<SharedVault, std::string> open_app_secrets(const std::string& dir, const std::string& app_name);

// "services: " and the text.
std::string fmt_services_error(const std::string& text);

}  // namespace vesk::app_base
