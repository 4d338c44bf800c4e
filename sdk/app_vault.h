// The app vault: the per-user folder named after an application that holds its key
// slots, its sealed app credential (app-credential.cbor) and the pinned core host key
// (core-pin.cbor). Slots, master key and sealed blobs themselves are the at-rest keys
// module's; this file decides where the vault lies, what its two files hold and how
// a connect resolves an automatic credential.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "document-store/cbor/cbor.h"
#include "keys/keys.h"
#include "sdk/app_key.h"
#include "sdk/sdk_error.h"

namespace vesk::sdk {

inline constexpr const char* kCredentialLabel = "app-credential-v1";
inline constexpr const char* kCorePinLabel = "core-pin-v1";

enum class SecretsErrorKind : uint8_t {
  KeySlot,
  Io,
  InvalidCredential,
  NotSealedForApp,
  NoKeystore,
  Locked,
  NoVault,
  VaultExists,
};

class SecretsError {
 public:
  static SecretsError key_slot(keys::KeySlotError e);
  static SecretsError io(std::string path, std::string cause);
  static SecretsError invalid_credential(std::string text);
  static SecretsError not_sealed_for_app(std::string path, std::string app_name);
  static SecretsError no_keystore();
  static SecretsError locked(std::vector<std::string> slot_kinds);
  static SecretsError no_vault(std::string path);
  static SecretsError vault_exists(std::string path);

  SecretsErrorKind kind() const { return kind_; }
  const keys::KeySlotError& key_slot_error() const { return key_slot_; }  // KeySlot
  const std::string& path() const { return path_; }  // Io, NotSealedForApp, NoVault, VaultExists
  const std::string& text() const { return text_; }  // Io cause, InvalidCredential, app name
  const std::vector<std::string>& slot_kinds() const { return slot_kinds_; }  // Locked
  std::string message() const;

 private:
  explicit SecretsError(SecretsErrorKind k) : kind_(k) {}
  SecretsErrorKind kind_;
  keys::KeySlotError key_slot_;
  std::string path_;
  std::string text_;
  std::vector<std::string> slot_kinds_;
};

template <class T>
using SecretsResult = std::expected<T, SecretsError>;

// One opened vault; immutable once built and shared by its holders.
struct AppVault {
  std::string vault_dir;
  std::string app_name;  // also the additional data of every sealed blob of the vault
  keys::OpenKeySlotFile key_slots;
  keys::MasterKey master_key;
  SigningKey signing_key;
  keys::UnlockSource unlocked_via = keys::UnlockSource::UserSecret;
};

// How an application proves itself: not known yet (open the vault named after the
// app), an opened vault (which also pins the core's key), or a bare signing key.
struct AutomaticCredential {};
using CredentialChoice =
    std::variant<AutomaticCredential, std::shared_ptr<const AppVault>, std::shared_ptr<const SigningKey>>;

// The contents of app-credential.cbor.
struct AppCredential {
  uint32_t version = 1;
  Bytes pubkey;
  Bytes sealed_seed;
};

// VESK_APPS_DIR when set (even empty), else the user's local data folder, joined with
// the application name; nothing when neither is known.
std::optional<std::string> apps_dir(const std::string& app_name);

// Creates path with its missing parents (mode 0700) unless it is a directory already;
// an existing one of another user, or one that others can write to, is refused.
SecretsResult<void> ensure_dir(const std::string& path);

// A new key pair whose seed is sealed into dir/app-credential.cbor.
SecretsResult<SigningKey> create_app_credential(const std::string& dir, const keys::MasterKey& master,
                                                const std::string& app_name);

// Reads a credential file; nothing when there is no file.
SecretsResult<std::optional<AppCredential>> decode_app_credential(const std::string& path);

// The vault around an unlocked master key: loads the credential or creates it when the
// folder has none.
SecretsResult<std::shared_ptr<const AppVault>> load_app_credential(std::string dir,
                                                                   keys::OpenKeySlotFile key_slots,
                                                                   keys::MasterKey master,
                                                                   std::string app_name,
                                                                   keys::UnlockSource source);

// Opens the vault in dir (keyslots.cbor unlocked by its first silent slot, then the
// credential), or creates dir, the key-slot file and a credential when it has none.
// dir is made absolute first (the vault keeps it, and a key-file slot its file's path)
// and must be private (ensure_dir).
SecretsResult<std::shared_ptr<const AppVault>> open_or_create_vault(const std::string& dir,
                                                                    const std::string& app_name);

// Resolves an automatic choice by opening (or creating) the app's vault; other choices
// pass unchanged. Failures are CredentialError "<vault dir>: <secrets error>".
std::expected<CredentialChoice, SdkError> open_app_vault(CredentialChoice choice, const std::string& app_name);

// The pinned core host key; nothing while no core has been pinned.
SecretsResult<std::optional<std::array<uint8_t, 32>>> read_core_pin(const AppVault& vault);
// Replaces the pin with key.
SecretsResult<void> write_core_pin(const AppVault& vault, const std::array<uint8_t, 32>& key);

// The bytes of the two vault files (exposed for tests and tools).
Bytes encode_app_credential(const AppCredential& credential);
Bytes encode_core_pin(std::span<const uint8_t> sealed);

}  // namespace vesk::sdk
