// Opening and creating an application's vault, and its two small files: the sealed
// credential seed and the sealed core pin. Every secret that passes through here is
// wiped when released (Key32, SecretBytes and SigningKey do it themselves).
#include "sdk/app_vault.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vesk::sdk {

namespace fs = std::filesystem;

// ---- the error --------------------------------------------------------------------

SecretsError SecretsError::key_slot(keys::KeySlotError e) {
  SecretsError s(SecretsErrorKind::KeySlot);
  s.key_slot_ = std::move(e);
  return s;
}
SecretsError SecretsError::io(std::string path, std::string cause) {
  SecretsError s(SecretsErrorKind::Io);
  s.path_ = std::move(path);
  s.text_ = std::move(cause);
  return s;
}
SecretsError SecretsError::invalid_credential(std::string text) {
  SecretsError s(SecretsErrorKind::InvalidCredential);
  s.text_ = std::move(text);
  return s;
}
SecretsError SecretsError::not_sealed_for_app(std::string path, std::string app_name) {
  SecretsError s(SecretsErrorKind::NotSealedForApp);
  s.path_ = std::move(path);
  s.text_ = std::move(app_name);
  return s;
}
SecretsError SecretsError::no_keystore() { return SecretsError(SecretsErrorKind::NoKeystore); }
SecretsError SecretsError::locked(std::vector<std::string> slot_kinds) {
  SecretsError s(SecretsErrorKind::Locked);
  s.slot_kinds_ = std::move(slot_kinds);
  return s;
}
SecretsError SecretsError::no_vault(std::string path) {
  SecretsError s(SecretsErrorKind::NoVault);
  s.path_ = std::move(path);
  return s;
}
SecretsError SecretsError::vault_exists(std::string path) {
  SecretsError s(SecretsErrorKind::VaultExists);
  s.path_ = std::move(path);
  return s;
}

std::string SecretsError::message() const {
  switch (kind_) {
    case SecretsErrorKind::KeySlot: return key_slot_.message();
    case SecretsErrorKind::Io: return path_ + ": " + text_;
    case SecretsErrorKind::InvalidCredential: return "app credential file is not valid: " + text_;
    case SecretsErrorKind::NotSealedForApp:
      return "app credential " + path_ + " was not sealed for app " + text_;
    case SecretsErrorKind::NoKeystore: return "no platform keystore available in this session";
    case SecretsErrorKind::Locked: {
      std::string out = "app secrets are locked; available slots: [";
      for (size_t i = 0; i < slot_kinds_.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + slot_kinds_[i] + "\"";
      }
      return out + "]";
    }
    case SecretsErrorKind::NoVault: return "no vault at " + path_;
    case SecretsErrorKind::VaultExists: return "a vault already exists at " + path_;
  }
  return "app secrets error";
}

namespace {

// ---- reading the two files --------------------------------------------------------

std::span<const uint8_t> text_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// How a value that has the wrong type is named in a decoding fault.
std::string unexpected_desc(const CborValue& v) {
  switch (v.kind()) {
    case CborKind::Integer: {
      __int128 n = *v.as_integer();
      bool neg = n < 0;
      unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(n + 1)) + 1 : static_cast<unsigned __int128>(n);
      std::string digits;
      do { digits.insert(digits.begin(), char('0' + int(u % 10))); u /= 10; } while (u);
      return "integer `" + std::string(neg ? "-" : "") + digits + "`";
    }
    case CborKind::Bytes: return "byte array";
    case CborKind::Float: return "floating point `" + std::to_string(*v.as_float()) + "`";
    case CborKind::Text: return "string \"" + *v.as_text() + "\"";
    case CborKind::Bool: return std::string("boolean `") + (*v.as_bool() ? "true" : "false") + "`";
    case CborKind::Null: return "unit";
    case CborKind::Tag: return "tagged value";
    case CborKind::Array: return "sequence";
    case CborKind::Map: return "map";
  }
  return "value";
}

bool key_matches(const CborValue& key, std::string_view name) {
  if (const std::string* t = key.as_text()) return *t == name;
  if (const Bytes* b = key.as_bytes())
    return b->size() == name.size() && std::memcmp(b->data(), name.data(), name.size()) == 0;
  return false;
}

// The entries under the given keys (absent: not in the map). Other keys are skipped;
// a listed key that repeats is a fault.
template <size_t N>
std::expected<std::array<const CborValue*, N>, std::string> find_fields(
    const CborValue& top, const std::array<std::string_view, N>& names) {
  const CborValue::Map* map = top.as_map();
  if (!map) return std::unexpected("invalid type: " + unexpected_desc(top) + ", expected a map");
  std::array<const CborValue*, N> found{};
  for (const auto& [key, value] : *map) {
    for (size_t i = 0; i < N; ++i) {
      if (!key_matches(key, names[i])) continue;
      if (found[i]) return std::unexpected("duplicate field `" + std::string(names[i]) + "`");
      found[i] = &value;
    }
  }
  for (size_t i = 0; i < N; ++i)
    if (!found[i]) return std::unexpected("missing field `" + std::string(names[i]) + "`");
  return found;
}

std::expected<uint32_t, std::string> read_version(const CborValue& v) {
  auto n = v.as_integer();
  if (!n) return std::unexpected("invalid type: " + unexpected_desc(v) + ", expected u32");
  if (*n < 0 || *n > 0xffffffff) return std::unexpected("invalid value: " + unexpected_desc(v) + ", expected u32");
  return static_cast<uint32_t>(*n);
}

// A byte string, or an array of integers 0..255 holding the same bytes.
std::expected<Bytes, std::string> read_byte_field(const CborValue& v) {
  if (const Bytes* b = v.as_bytes()) return *b;
  if (const CborValue::Array* a = v.as_array()) {
    Bytes out;
    out.reserve(a->size());
    for (const CborValue& item : *a) {
      auto n = item.as_integer();
      if (!n) return std::unexpected("invalid type: " + unexpected_desc(item) + ", expected u8");
      if (*n < 0 || *n > 255) return std::unexpected("invalid value: " + unexpected_desc(item) + ", expected u8");
      out.push_back(static_cast<uint8_t>(*n));
    }
    return out;
  }
  return std::unexpected("invalid type: " + unexpected_desc(v) + ", expected a byte string");
}

std::expected<CborValue, std::string> decode_top(std::span<const uint8_t> bytes) {
  CborDecodeOptions options;
  options.max_depth = 256;
  options.allow_trailing = false;
  auto v = decode_cbor(bytes, options);
  if (!v) return std::unexpected(v.error().message());
  return std::move(*v);
}

std::expected<AppCredential, std::string> parse_app_credential(std::span<const uint8_t> bytes) {
  auto top = decode_top(bytes);
  if (!top) return std::unexpected(top.error());
  static constexpr std::array<std::string_view, 3> kNames = {"version", "pubkey", "sealed_seed"};
  auto fields = find_fields(*top, kNames);
  if (!fields) return std::unexpected(fields.error());
  AppCredential c;
  auto version = read_version(*(*fields)[0]);
  if (!version) return std::unexpected(version.error());
  auto pubkey = read_byte_field(*(*fields)[1]);
  if (!pubkey) return std::unexpected(pubkey.error());
  auto sealed = read_byte_field(*(*fields)[2]);
  if (!sealed) return std::unexpected(sealed.error());
  c.version = *version;
  c.pubkey = std::move(*pubkey);
  c.sealed_seed = std::move(*sealed);
  return c;
}

std::expected<Bytes, std::string> parse_core_pin(std::span<const uint8_t> bytes) {
  auto top = decode_top(bytes);
  if (!top) return std::unexpected(top.error());
  static constexpr std::array<std::string_view, 2> kNames = {"version", "sealed"};
  auto fields = find_fields(*top, kNames);
  if (!fields) return std::unexpected(fields.error());
  // the version is checked for its type only: later pin formats stay readable
  if (auto version = read_version(*(*fields)[0]); !version) return std::unexpected(version.error());
  return read_byte_field(*(*fields)[1]);
}

// Reads a whole file of the vault: nothing when it does not exist, else the reason it
// cannot be read. A file left readable by others is narrowed to the user first, and
// another user's symbolic link in its place is not followed.
std::expected<std::optional<Bytes>, std::string> read_whole(const std::string& path) {
  auto fd = platform::open_user_file(path, O_RDONLY, true);
  if (!fd) {
    if (errno == ENOENT) return std::optional<Bytes>{};
    return std::unexpected(fd.error());
  }
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(*fd);
      return std::unexpected(platform::error_text(err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(*fd);
  return std::optional<Bytes>(std::move(out));
}

SecretsResult<void> write_vault_file(const std::string& path, std::span<const uint8_t> bytes) {
  auto w = write_file_atomic(path, bytes);
  if (!w) return std::unexpected(SecretsError::io(w.error().path, platform::error_text(w.error().os_code)));
  return {};
}

std::string join(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  fs::path abs = path.empty() ? fs::path(path) : fs::absolute(path, ec);
  return ec ? path : abs.string();
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_no_follow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The way the master key of an existing vault is obtained: its first silent slot.
keys::UnlockSource unlock_source_of(const keys::KeySlotFile& file) {
  for (const keys::Slot& s : file.slots) {
    if (std::holds_alternative<keys::KeystoreKind>(s.kind)) return keys::UnlockSource::PlatformKeystore;
    if (std::holds_alternative<keys::FileKind>(s.kind)) return keys::UnlockSource::KeyFile;
  }
  return keys::UnlockSource::UserSecret;
}

}  // namespace

SecretsResult<std::shared_ptr<const AppVault>> open_or_create_vault(const std::string& given_dir,
                                                                    const std::string& app_name) {
  // Absolute from here on: the key-file slot stores its path, and the process may
  // change its working directory later.
  const std::string dir = absolute_path(given_dir);
  // A vault folder that another user owns or may write to could hold a planted key
  // file or key-slot file: nothing in it is read.
  if (auto made = ensure_dir(dir); !made) return std::unexpected(made.error());
  const std::string slots_path = join(dir, "keyslots.cbor");
  if (is_regular_file(slots_path)) {
    auto raw = read_whole(slots_path);
    if (!raw) return std::unexpected(SecretsError::key_slot(keys::KeySlotError::io(slots_path, raw.error())));
    if (!*raw) return std::unexpected(SecretsError::key_slot(keys::KeySlotError::io(slots_path, platform::error_text(ENOENT))));
    auto file = keys::read_key_slot_file(**raw);
    if (!file) return std::unexpected(SecretsError::key_slot(file.error()));
    const keys::UnlockSource source = unlock_source_of(*file);
    if (source == keys::UnlockSource::PlatformKeystore) keys::probe_platform_keystore();
    auto master = keys::unlock_silent(*file);
    if (!master) return std::unexpected(SecretsError::key_slot(master.error()));
    if (!*master) {
      std::vector<std::string> kinds;
      for (const keys::Slot& s : file->slots) kinds.emplace_back(keys::slot_kind_name(s.kind));
      return std::unexpected(SecretsError::locked(std::move(kinds)));
    }
    keys::OpenKeySlotFile open{std::move(*file), slots_path};
    return load_app_credential(dir, std::move(open), **master, app_name, source);
  }

  if (is_regular_file(slots_path)) return std::unexpected(SecretsError::vault_exists(slots_path));
  if (exists_no_follow(slots_path))
    return std::unexpected(SecretsError::key_slot(keys::KeySlotError::io(slots_path, "key-slot file exists")));
  auto open = keys::create_key_slot_file(slots_path);
  if (!open) return std::unexpected(SecretsError::key_slot(open.error()));
  keys::MasterKey master = keys::generate_master_key();
  auto source = keys::choose_keystore(*open, master, dir, app_name);
  if (!source) return std::unexpected(SecretsError::key_slot(source.error()));
  auto key = create_app_credential(dir, master, app_name);
  if (!key) return std::unexpected(key.error());
  auto vault = std::make_shared<AppVault>();
  vault->vault_dir = dir;
  vault->app_name = app_name;
  vault->key_slots = std::move(*open);
  vault->master_key = master;
  vault->signing_key = *key;
  vault->unlocked_via = *source;
  return vault;
}

// ---- the vault's files --------------------------------------------------------------

Bytes encode_app_credential(const AppCredential& credential) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("version"), CborValue::integer(credential.version));
  m.emplace_back(CborValue::text("pubkey"), CborValue::bytes(credential.pubkey));
  m.emplace_back(CborValue::text("sealed_seed"), CborValue::bytes(credential.sealed_seed));
  return encode_value(CborValue::map(std::move(m)));
}

Bytes encode_core_pin(std::span<const uint8_t> sealed) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("version"), CborValue::integer(1));
  m.emplace_back(CborValue::text("sealed"), CborValue::bytes(sealed));
  return encode_value(CborValue::map(std::move(m)));
}

std::optional<std::string> apps_dir(const std::string& app_name) {
  std::string base;
  if (const char* env = std::getenv("VESK_APPS_DIR")) {
    base = env;
  } else {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (!(xdg && *xdg) && platform::home_dir().empty()) return std::nullopt;
    base = platform::local_app_data_dir();
  }
  return (fs::path(base) / app_name).string();
}

SecretsResult<void> ensure_dir(const std::string& path) {
  if (auto made = platform::ensure_private_dir(path); !made) return std::unexpected(SecretsError::io(path, made.error()));
  return {};
}

SecretsResult<SigningKey> create_app_credential(const std::string& dir, const keys::MasterKey& master,
                                                const std::string& app_name) {
  std::array<uint8_t, 32> seed{};
  keys::random_or_die(seed.data(), seed.size());
  SigningKey key = signing_key_from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  AppCredential c;
  c.pubkey.assign(key.public_key.begin(), key.public_key.end());
  c.sealed_seed = keys::seal(master, kCredentialLabel, text_bytes(app_name), key.seed);
  if (auto w = write_vault_file(join(dir, "app-credential.cbor"), encode_app_credential(c)); !w)
    return std::unexpected(w.error());
  return key;
}

SecretsResult<std::optional<AppCredential>> decode_app_credential(const std::string& path) {
  auto raw = read_whole(path);
  if (!raw) return std::unexpected(SecretsError::io(path, raw.error()));
  if (!*raw) return std::optional<AppCredential>{};
  auto c = parse_app_credential(**raw);
  if (!c) return std::unexpected(SecretsError::invalid_credential(c.error()));
  if (c->version != 1)
    return std::unexpected(SecretsError::invalid_credential("unsupported version " + std::to_string(c->version)));
  return std::optional<AppCredential>(std::move(*c));
}

SecretsResult<std::shared_ptr<const AppVault>> load_app_credential(std::string dir, keys::OpenKeySlotFile key_slots,
                                                                   keys::MasterKey master, std::string app_name,
                                                                   keys::UnlockSource source) {
  const std::string path = join(dir, "app-credential.cbor");
  auto decoded = decode_app_credential(path);
  if (!decoded) return std::unexpected(decoded.error());
  auto vault = std::make_shared<AppVault>();
  if (!*decoded) {
    auto key = create_app_credential(dir, master, app_name);
    if (!key) return std::unexpected(key.error());
    vault->signing_key = *key;
  } else {
    const AppCredential& c = **decoded;
    auto seed = keys::open_sealed(master, kCredentialLabel, text_bytes(app_name), c.sealed_seed);
    if (!seed) {
      if (seed.error().kind == keys::KeySlotError::Kind::WrongSecret)
        return std::unexpected(SecretsError::not_sealed_for_app(path, app_name));
      return std::unexpected(SecretsError::key_slot(seed.error()));
    }
    if (seed->size() != 32) return std::unexpected(SecretsError::invalid_credential("seed is not 32 bytes"));
    std::array<uint8_t, 32> raw{};
    std::memcpy(raw.data(), seed->data(), 32);
    vault->signing_key = signing_key_from_seed(raw);
    sodium_memzero(raw.data(), raw.size());
    if (c.pubkey.size() != 32 ||
        std::memcmp(c.pubkey.data(), vault->signing_key.public_key.data(), 32) != 0)
      return std::unexpected(SecretsError::invalid_credential("public key does not match sealed seed"));
  }
  vault->vault_dir = std::move(dir);
  vault->app_name = std::move(app_name);
  vault->key_slots = std::move(key_slots);
  vault->master_key = master;
  vault->unlocked_via = source;
  return std::shared_ptr<const AppVault>(std::move(vault));
}

std::expected<CredentialChoice, SdkError> open_app_vault(CredentialChoice choice, const std::string& app_name) {
  if (!std::holds_alternative<AutomaticCredential>(choice)) return choice;
  auto dir = apps_dir(app_name);
  if (!dir) return std::unexpected(SdkError::credential_error("no per-user data directory for the app vault"));
  auto vault = open_or_create_vault(*dir, app_name);
  if (!vault) return std::unexpected(SdkError::credential_error(*dir + ": " + vault.error().message()));
  return CredentialChoice(std::move(*vault));
}

SecretsResult<std::optional<std::array<uint8_t, 32>>> read_core_pin(const AppVault& vault) {
  const std::string path = join(vault.vault_dir, "core-pin.cbor");
  auto raw = read_whole(path);
  if (!raw) return std::unexpected(SecretsError::io(path, raw.error()));
  if (!*raw) return std::optional<std::array<uint8_t, 32>>{};
  auto sealed = parse_core_pin(**raw);
  if (!sealed) return std::unexpected(SecretsError::invalid_credential(sealed.error()));
  auto plain = keys::open_sealed(vault.master_key, kCorePinLabel, text_bytes(vault.app_name), *sealed);
  if (!plain) return std::unexpected(SecretsError::key_slot(plain.error()));
  if (plain->size() != 32) return std::unexpected(SecretsError::invalid_credential("pinned core key is not 32 bytes"));
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), plain->data(), 32);
  return std::optional<std::array<uint8_t, 32>>(key);
}

SecretsResult<void> write_core_pin(const AppVault& vault, const std::array<uint8_t, 32>& key) {
  const keys::SealedBlob sealed = keys::seal(vault.master_key, kCorePinLabel, text_bytes(vault.app_name), key);
  return write_vault_file(join(vault.vault_dir, "core-pin.cbor"), encode_core_pin(sealed));
}

}  // namespace vesk::sdk
