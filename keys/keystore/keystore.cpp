// Key-encryption keys kept in the credential store: naming the entry, storing a new key
// and loading it with its checks, each call on a thread of its own; the once-per-process
// probe, and the choice of a new vault's first slot (credential store or key file).
#include "keys/keys.h"
#include "keys/lib/utf8.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vesk::keys {

// ---- the process-wide default store --------------------------------------------------

static std::mutex g_store_mu;
static std::shared_ptr<CredentialStore> g_store;
static PlatformStoreFactory g_factory;

void set_default_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_store_mu);
  g_store = std::move(store);
}

std::shared_ptr<CredentialStore> default_credential_store() {
  std::lock_guard lock(g_store_mu);
  return g_store;
}

void set_platform_store_factory(PlatformStoreFactory factory) {
  std::lock_guard lock(g_store_mu);
  g_factory = std::move(factory);
}

// ---- entries and keys ------------------------------------------------------------------

std::string keystore_account_name(std::span<const uint8_t, 16> master_id) {
  static const char* hex = "0123456789abcdef";
  std::string out = "keyslots/";
  for (uint8_t b : master_id) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

static std::unexpected<KeySlotError> keystore_error(const CredentialError& e) {
  return std::unexpected(KeySlotError::keystore(e.text));
}

KeyResult<std::unique_ptr<CredentialEntry>> keystore_entry(const std::string& service,
                                                           const std::string& account) {
  auto store = default_credential_store();
  if (!store) return keystore_error({CredentialError::Kind::NoDefaultStore, "no default credential store is set"});
  auto entry = store->make_entry(service, account, {{"target", service}});
  if (entry) return std::move(*entry);
  const auto kind = entry.error().kind;
  if (kind == CredentialError::Kind::InvalidArgument || kind == CredentialError::Kind::Unsupported) {
    auto plain = store->make_entry(service, account, {});
    if (!plain) return keystore_error(plain.error());
    return std::move(*plain);
  }
  return keystore_error(entry.error());
}

KeyResult<Kek> keystore_store_new_key(const std::string& service, const std::string& account) {
  Kek kek;
  random_or_die(kek.data(), kek.size());
  auto entry = keystore_entry(service, account);
  if (!entry) return std::unexpected(entry.error());
  if (auto r = (*entry)->set_secret(kek.span()); !r) return keystore_error(r.error());
  if (auto r = (*entry)->update_attributes({{"username", account}});
      !r && r.error().kind != CredentialError::Kind::Unsupported)
    return keystore_error(r.error());
  return kek;
}

KeyResult<Kek> keystore_load_key(const std::string& service, const std::string& account) {
  auto entry = keystore_entry(service, account);
  if (!entry) return std::unexpected(entry.error());
  auto attrs = (*entry)->get_attributes();
  if (attrs) {
    auto it = attrs->find("username");
    if (it != attrs->end() && it->second != account)
      return std::unexpected(KeySlotError::foreign_entry(service));
  } else if (attrs.error().kind != CredentialError::Kind::Unsupported) {
    return keystore_error(attrs.error());
  }
  auto secret = (*entry)->get_secret();
  if (!secret) return keystore_error(secret.error());
  if (secret->size() != 32) return std::unexpected(KeySlotError::invalid("keystore entry is not a 32-byte key"));
  return Kek(std::span<const uint8_t, 32>(secret->data(), 32));
}

KeyResult<void> keystore_probe() {
  PlatformStoreFactory factory;
  {
    std::lock_guard lock(g_store_mu);
    factory = g_factory;
  }
  auto store = factory ? factory() : open_secret_service_store();
  if (!store) return keystore_error(store.error());
  set_default_credential_store(std::move(*store));
  return {};
}

// ---- one thread per call ------------------------------------------------------------------

// Runs op on a new thread and waits for it; a fault on that thread stops here.
template <class T, class Op>
static KeyResult<T> on_thread(Op op) {
  std::optional<KeyResult<T>> result;
  try {
    std::thread t([&] {
      try {
        result.emplace(op());
      } catch (...) {
        result.reset();
      }
    });
    t.join();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start a platform keystore thread: %s\n", e.what());
    std::abort();
  }
  if (!result) return std::unexpected(KeySlotError::invalid("platform keystore call panicked"));
  return std::move(*result);
}

KeyResult<Kek> keystore_store_on_thread(const std::string& service, const std::string& account) {
  return on_thread<Kek>([&] { return keystore_store_new_key(service, account); });
}

KeyResult<Kek> keystore_load_on_thread(const std::string& service, const std::string& account) {
  return on_thread<Kek>([&] { return keystore_load_key(service, account); });
}

KeyResult<void> keystore_probe_on_thread() {
  return on_thread<void>([] { return keystore_probe(); });
}

// ---- the probe and the first slot ------------------------------------------------------

bool probe_platform_keystore() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    auto r = keystore_probe_on_thread();
    if (r) {
      available = true;
    } else {
      std::string line = "[secrets] no platform keystore: " + r.error().message() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  });
  return available;
}

const char* unlock_source_name(UnlockSource s) {
  switch (s) {
    case UnlockSource::PlatformKeystore: return "platform keystore";
    case UnlockSource::KeyFile: return "key file";
    case UnlockSource::UserSecret: return "user secret";
  }
  return "user secret";
}

KeyResult<UnlockSource> choose_keystore(OpenKeySlotFile& file, const MasterKey& master,
                                        const std::string& dir, const std::string& app_name) {
  const char* env = std::getenv("VESK_KEYSTORE");
  const bool off = env && std::strcmp(env, "off") == 0;
  if (!off && probe_platform_keystore()) {
    auto id = add_keystore_slot(file, master, app_name);
    if (id) return UnlockSource::PlatformKeystore;
    std::string line = "[secrets] platform keystore unavailable (" + id.error().message() +
                       "); falling back to key file\n";
    std::fputs(line.c_str(), stderr);
  }
  // The slot keeps the path for every later start, from whatever working directory.
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(dir, ec);
  if (ec) base = dir;
  const std::string key_path = (base / "keyslots.key").string();
  auto kek = create_key_file(key_path);
  if (!kek) return std::unexpected(kek.error());
  // the slot stores the path as text: a folder name that is not UTF-8 is shown lossily
  auto id = add_slot(file, master, FileKind{lossy_utf8(key_path)}, *kek);
  if (!id) return std::unexpected(id.error());
  return UnlockSource::KeyFile;
}

}  // namespace vesk::keys
