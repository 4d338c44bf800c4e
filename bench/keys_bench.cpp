// At-rest keys: what opening a sealed secret and unlocking a vault cost. A sealed blob
// derives its subkey (HKDF-SHA256) for every open; the baseline is the bare
// XChaCha20-Poly1305 open of the same 32 bytes with a ready key. The silent unlock of a
// file slot (read keyslots.cbor's record, read the key file, unwrap) is shown beside it.
#include "bench/bench_rate.h"
#include "keys/keys.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

// Runs fn repeatedly for about `seconds`; operations per second.
double rate(double seconds, const std::function<void()>& fn) { return vesk::bench::rate(seconds, 256, fn); }

}  // namespace

int main() {
  using namespace vesk::keys;
  if (sodium_init() < 0) return 1;
  const MasterKey master = generate_master_key();
  const std::vector<uint8_t> aad = {'V', 'e', 's', 'k'};
  std::vector<uint8_t> secret(32, 0x5a);
  const std::vector<uint8_t> blob = seal(master, "app-credential-v1", aad, secret);

  const Subkey key = derive_subkey(master, "app-credential-v1");
  uint8_t out[32];
  unsigned long long out_len = 0;
  volatile int sink = 0;

  char tmpl[] = "/tmp/vesk-keys-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  OpenKeySlotFile file;
  file.path = dir + "/keyslots.cbor";
  random_or_die(file.file.master_id.data(), 16);
  auto kek = create_key_file(dir + "/keyslots.key");
  if (!kek || !add_slot(file, master, FileKind{dir + "/keyslots.key"}, *kek)) return 1;

  const double secs = 1.0;
  rate(0.2, [&] { sink = sink + static_cast<int>(open_sealed(master, "app-credential-v1", aad, blob).has_value()); });
  const double sealed = rate(secs, [&] {
    sink = sink + static_cast<int>(open_sealed(master, "app-credential-v1", aad, blob).has_value());
  });
  const double raw = rate(secs, [&] {
    sink = sink + crypto_aead_xchacha20poly1305_ietf_decrypt(out, &out_len, nullptr, blob.data() + 24,
                                                             blob.size() - 24, aad.data(), aad.size(),
                                                             blob.data(), key.data());
  });
  const double subkeys = rate(secs, [&] { sink = sink + derive_subkey(master, "ds").bytes[0]; });
  const double unlock = rate(secs, [&] { sink = sink + static_cast<int>(unlock_silent(file.file).has_value()); });

  std::filesystem::remove_all(dir);
  std::printf("derive_subkey:            %10.0f/s\n", subkeys);
  std::printf("unlock_silent (file slot): %9.0f/s\n", unlock);
  std::printf("open_sealed (32 bytes):   %10.0f/s\n", sealed);
  std::printf("raw XChaCha20-Poly1305 open with a ready key: %10.0f/s\n", raw);
  std::printf("open_sealed vs raw XChaCha20-Poly1305 open: %.2fx the time (subkey derivation included)\n",
              raw / sealed);
  return 0;
}
