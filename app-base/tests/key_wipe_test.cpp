// Key material never reaches freed memory: this program looks into every block released
// while the watch is on for the secrets of an existing vault (master key, key-file key,
// credential seed) and the two database keys (raw, and as the hex text of a key
// statement). The watch covers the secrets' opening, ds.db's store and rendered.db's
// opening, their use and their release. It sees each release through the C library's
// free() and realloc(), which it takes over, or under AddressSanitizer (whose allocator
// owns every block) through the sanitizer's free hook, which runs before a block is
// released, also when realloc() moves it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app-base/app_secrets.h"
#include "app-base/databases.h"
#include "app-base/services.h"
#include "keys/keys.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                          void (*)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*);
#else
extern "C" void __libc_free(void*);
extern "C" void* __libc_malloc(size_t);
#endif

namespace {
namespace key_wipe_test {

// The patterns looked for: fixed storage, so the watch itself frees nothing.
constexpr int kMaxPatterns = 16;
struct Pattern {
  char name[32];
  uint8_t bytes[64];
  size_t size;
};
Pattern g_patterns[kMaxPatterns];
std::atomic<int> g_pattern_count{0};
std::atomic<bool> g_watching{false};
constexpr int kMaxHits = 64;
struct Hit {
  const char* name;
  size_t block;
};
Hit g_hits[kMaxHits];
std::atomic<int> g_hit_count{0};

void look_into(void* p) {
  if (!p || !g_watching.load(std::memory_order_acquire)) return;
#if defined(__SANITIZE_ADDRESS__)
  const size_t n = __sanitizer_get_allocated_size(p);
#else
  const size_t n = malloc_usable_size(p);
#endif
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (int i = 0; i < g_pattern_count.load(); ++i) {
    const Pattern& pat = g_patterns[i];
    if (memmem(bytes, n, pat.bytes, pat.size) == nullptr) continue;
    const int at = g_hit_count.fetch_add(1);
    if (at < kMaxHits) g_hits[at] = Hit{pat.name, n};
  }
}

}  // namespace key_wipe_test
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
namespace {
namespace key_wipe_test {

void on_malloc(const volatile void*, size_t) {}
void on_free(const volatile void* p) { look_into(const_cast<void*>(p)); }

// Installed before main(): every release in the process (operator delete, free(),
// realloc()'s move and SQLite's allocator) runs the hook first. The sanitizer takes
// hooks only in pairs, hence the empty one for allocations.
[[maybe_unused]] const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

}  // namespace key_wipe_test
}  // namespace
#else
// Every release in the process passes here first (operator delete and SQLite's
// allocator end in free()).
extern "C" void free(void* p) {
  key_wipe_test::look_into(p);
  __libc_free(p);
}

// A moved block is released inside the C library: done here as allocate, copy, free.
extern "C" void* realloc(void* p, size_t n) {
  if (!p) return __libc_malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  void* q = __libc_malloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(n, malloc_usable_size(p)));
  free(p);
  return q;
}
#endif

namespace vesk::app_base {
namespace {
namespace key_wipe_test {

// The watch above, outside this namespace.
using namespace ::key_wipe_test;
namespace fs = std::filesystem;

void watch_for(const char* name, std::span<const uint8_t> secret) {
  const int at = g_pattern_count.load();
  ASSERT_LT(at, kMaxPatterns);
  Pattern& pat = g_patterns[at];
  std::snprintf(pat.name, sizeof pat.name, "%s", name);
  std::memcpy(pat.bytes, secret.data(), secret.size());
  pat.size = secret.size();
  g_pattern_count.store(at + 1);
}

// A key as its 64 lowercase hex digits: the text a key statement carries.
void watch_for_key(const char* name, std::span<const uint8_t, 32> key) {
  watch_for(name, key);
  static const char* digits = "0123456789abcdef";
  uint8_t text[64];
  for (size_t i = 0; i < 32; ++i) {
    text[2 * i] = static_cast<uint8_t>(digits[key[i] >> 4]);
    text[2 * i + 1] = static_cast<uint8_t>(digits[key[i] & 15]);
  }
  char hex_name[32];
  std::snprintf(hex_name, sizeof hex_name, "%s (hex)", name);
  watch_for(hex_name, std::span<const uint8_t>(text, 64));
}

TEST(KeyWipe, NoKeyMaterialInFreedMemory) {
  char tmpl[] = "/tmp/vesk-wipe-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  ::setenv("VESK_KEYSTORE", "off", 1);
  const std::string core_dir = (root / "core").string();
  const std::string rendered = (root / "rendered.db").string();

  // The vault of an earlier start, whose secrets the watch then knows.
  std::array<uint8_t, 32> master{}, kek{}, seed{}, ds{}, rendered_key{};
  {
    testing::internal::CaptureStderr();
    auto created = init_app_secrets(core_dir, "Vesk");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(created) << created.error();
    std::copy_n((*created)->master_key.data(), 32, master.begin());
    std::copy_n((*created)->signing_key.seed.data(), 32, seed.begin());
    keys::Subkey d = keys::derive_subkey((*created)->master_key, "ds");
    keys::Subkey r = keys::derive_subkey((*created)->master_key, "rendered");
    std::copy_n(d.data(), 32, ds.begin());
    std::copy_n(r.data(), 32, rendered_key.begin());
    // Read without a stream: its buffer would be freed with the key in it.
    const int fd = ::open((fs::path(core_dir) / "keyslots.key").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::read(fd, kek.data(), 32), 32);
    ::close(fd);
  }
  watch_for("master key", master);
  watch_for("key-file key", kek);
  watch_for("credential seed", seed);
  watch_for_key("ds.db key", ds);
  watch_for_key("rendered.db key", rendered_key);

  g_watching.store(true, std::memory_order_release);
  {
    testing::internal::CaptureStderr();
    auto vault = init_app_secrets(core_dir, "Vesk");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(vault) << vault.error();
    auto services = open_services_store(core_dir, *vault, nullptr, nullptr);
    ASSERT_TRUE(services) << services.error();
    auto db = open_rendered_db(rendered, rendered_key).get();
    ASSERT_TRUE(db) << db.error();
  }
  g_watching.store(false, std::memory_order_release);

  std::string found;
  for (int i = 0; i < std::min(g_hit_count.load(), kMaxHits); ++i)
    found += std::string(g_hits[i].name) + " in a freed block of " + std::to_string(g_hits[i].block) + " bytes\n";
  EXPECT_EQ(g_hit_count.load(), 0) << found;
  fs::remove_all(root);
}

// The watch itself finds what it looks for: a key left in a freed block is reported.
TEST(KeyWipe, TheWatchSeesAKeyLeftInAFreedBlock) {
  const int before_patterns = g_pattern_count.load();
  const int before_hits = g_hit_count.load();
  std::array<uint8_t, 32> key;
  key.fill(0x5a);
  key[0] = 0xc3;
  watch_for("left-behind key", key);
  // Called through volatile pointers, so the compiler cannot drop the pair as dead.
  void* (*volatile allocate)(size_t) = std::malloc;
  void (*volatile release)(void*) = std::free;
  g_watching.store(true);
  auto* block = static_cast<uint8_t*>(allocate(64));
  std::memcpy(block + 8, key.data(), 32);
  release(block);
  g_watching.store(false);
  EXPECT_EQ(g_hit_count.load(), before_hits + 1);
  g_pattern_count.store(before_patterns);
  g_hit_count.store(before_hits);
}

}  // namespace key_wipe_test
}  // namespace
}  // namespace vesk::app_base
