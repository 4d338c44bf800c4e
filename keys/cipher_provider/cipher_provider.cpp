// The database cipher provider over libcrypto: AES-256-CBC on whole blocks, HMAC and
// PBKDF2 with SHA-1/256/512, and libcrypto's random generator. Each provider context
// (one per SQLCipher database) keeps its cipher and HMAC contexts, keyed once and reused
// for every page while the key stays the same, and a pool of random bytes drawn in one
// go for the IVs of many pages. Every entry point is noexcept: a fault
// inside one ends the process instead of unwinding into SQLCipher.
#include "keys/cipher_provider/cipher_provider.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <new>

static_assert(sizeof(cipher_provider_table) == 18 * sizeof(void*),
              "SQLCipher expects 18 pointer-sized members");

namespace {

constexpr int kOk = 0;
constexpr int kError = 1;
constexpr int kKeySize = 32;
constexpr int kBlockSize = 16;
constexpr int kAlgorithms = 3;
// HMAC keys up to this length are remembered to skip the key set-up of the next page;
// SQLCipher's are 32 bytes.
constexpr int kCachedHmacKey = 64;
// Random bytes are drawn this many at a time and handed out in order: SQLCipher asks
// for 80 with every page it writes, and each draw from libcrypto has a fixed cost.
constexpr int kRandomPool = 2048;
// Larger requests go to libcrypto directly.
constexpr int kPooledRequest = 256;

const char kProviderName[] = "vesk-cipher-provider";
const char kProviderVersion[] = "vesk-cipher-provider 0.1.0";

// Serves as add_random (libcrypto seeds itself from the kernel) and as fips_status
// (not in FIPS mode): both ignore their arguments and answer 0.
int answer_zero(void*, const void*, int) noexcept { return 0; }
int answer_zero(void*) noexcept { return 0; }

const char* digest_name(int algorithm) noexcept {
  switch (algorithm) {
    case CIPHER_PROVIDER_SHA1: return "SHA1";
    case CIPHER_PROVIDER_SHA256: return "SHA256";
    case CIPHER_PROVIDER_SHA512: return "SHA512";
    default: return nullptr;
  }
}

// libcrypto's algorithms, fetched once for the process (never released: they live as
// long as the library).
struct Algorithms {
  EVP_CIPHER* aes_256_cbc = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_MD* digests[kAlgorithms] = {};
};

const Algorithms& algorithms() noexcept {
  static const Algorithms all = [] {
    Algorithms a;
    a.aes_256_cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    for (int i = 0; i < kAlgorithms; ++i) a.digests[i] = EVP_MD_fetch(nullptr, digest_name(i), nullptr);
    ERR_clear_error();
    return a;
  }();
  return all;
}

// One direction of AES-256-CBC with the key its schedule was made from.
struct CbcState {
  EVP_CIPHER_CTX* evp = nullptr;
  unsigned char key[kKeySize] = {};
  bool keyed = false;
};

// One HMAC digest with the key it was last set up with (when short enough to keep).
struct HmacState {
  EVP_MAC_CTX* mac = nullptr;
  unsigned char key[kCachedHmacKey] = {};
  int key_size = -1;  // -1: nothing remembered
};

// Bumped in every child a fork makes: a child must not hand out the bytes its parent
// drew before the fork (the same IVs would go into two processes' pages).
std::atomic<unsigned> fork_generation{0};
void note_fork() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

unsigned current_fork_generation() noexcept {
  static const bool registered = pthread_atfork(nullptr, nullptr, note_fork) == 0;
  (void)registered;
  return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

// What a provider context holds: created by ctx_init, released by ctx_free.
struct cipher_provider_context {
  CbcState encrypt, decrypt;
  HmacState hmac[kAlgorithms];
  unsigned char pool[kRandomPool] = {};
  int pool_left = 0;  // the unused bytes are the last pool_left of pool
  unsigned pool_generation = 0;

  ~cipher_provider_context() {
    for (CbcState* c : {&encrypt, &decrypt}) {
      EVP_CIPHER_CTX_free(c->evp);  // clears the key schedule
      OPENSSL_cleanse(c->key, sizeof c->key);
    }
    for (HmacState& h : hmac) {
      EVP_MAC_CTX_free(h.mac);
      OPENSSL_cleanse(h.key, sizeof h.key);
    }
    OPENSSL_cleanse(pool, sizeof pool);
  }
};

namespace {

// Calls without a context (SQLCipher always passes one; tests and its start-up random
// draw may not) use the calling thread's own.
cipher_provider_context* context_of(void* ctx) noexcept {
  if (ctx != nullptr) return static_cast<cipher_provider_context*>(ctx);
  thread_local cipher_provider_context spare;
  return &spare;
}

bool cbc_keyed(CbcState& c, const unsigned char* key, bool encrypt) noexcept {
  if (c.keyed && CRYPTO_memcmp(c.key, key, kKeySize) == 0) return true;
  const EVP_CIPHER* cipher = algorithms().aes_256_cbc;
  if (cipher == nullptr) return false;
  if (c.evp == nullptr && (c.evp = EVP_CIPHER_CTX_new()) == nullptr) return false;
  c.keyed = false;
  int ok = encrypt ? EVP_EncryptInit_ex2(c.evp, cipher, key, nullptr, nullptr)
                   : EVP_DecryptInit_ex2(c.evp, cipher, key, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_set_padding(c.evp, 0) != 1) return false;
  std::memcpy(c.key, key, kKeySize);
  c.keyed = true;
  return true;
}

bool hmac_started(HmacState& h, int algorithm, const unsigned char* key, int key_size) noexcept {
  const Algorithms& a = algorithms();
  if (a.hmac == nullptr || a.digests[algorithm] == nullptr) return false;
  if (h.mac == nullptr) {
    if ((h.mac = EVP_MAC_CTX_new(a.hmac)) == nullptr) return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name(algorithm)), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(h.mac, params) != 1) {
      EVP_MAC_CTX_free(h.mac);
      h.mac = nullptr;
      return false;
    }
  }
  // The same key as last time: start over on the key set-up already made.
  if (h.key_size == key_size && CRYPTO_memcmp(h.key, key, static_cast<size_t>(key_size)) == 0)
    return EVP_MAC_init(h.mac, nullptr, 0, nullptr) == 1;
  h.key_size = -1;
  // A zero-length key is still a key: libcrypto wants a pointer for it.
  static const unsigned char kEmpty[1] = {0};
  if (EVP_MAC_init(h.mac, key_size > 0 ? key : kEmpty, static_cast<size_t>(key_size), nullptr) != 1) return false;
  if (key_size <= kCachedHmacKey) {
    std::memcpy(h.key, key, static_cast<size_t>(key_size));
    h.key_size = key_size;
  }
  return true;
}

}  // namespace

extern "C" {

int cipher_provider_provider_setup(cipher_provider_table* table) noexcept {
  if (table == nullptr) return kError;
  table->init = nullptr;
  table->shutdown = nullptr;
  table->get_provider_name = cipher_provider_get_provider_name;
  table->add_random = answer_zero;
  table->random = cipher_provider_random;
  table->hmac = cipher_provider_hmac;
  table->kdf = cipher_provider_kdf;
  table->cipher = cipher_provider_cipher;
  table->get_cipher = cipher_provider_get_cipher;
  table->get_key_size = cipher_provider_get_key_size;
  table->get_iv_size = cipher_provider_get_iv_size;
  table->get_block_size = cipher_provider_get_iv_size;
  table->get_hmac_size = cipher_provider_get_hmac_size;
  table->ctx_init = cipher_provider_ctx_init;
  table->ctx_free = cipher_provider_ctx_free;
  table->fips_status = answer_zero;
  table->get_provider_version = cipher_provider_get_provider_version;
  table->next = nullptr;
  return kOk;
}

const char* cipher_provider_get_provider_name(void*) noexcept { return kProviderName; }
const char* cipher_provider_get_provider_version(void*) noexcept { return kProviderVersion; }
const char* cipher_provider_get_cipher(void*) noexcept { return "aes-256-cbc"; }
int cipher_provider_get_key_size(void*) noexcept { return kKeySize; }
int cipher_provider_get_iv_size(void*) noexcept { return kBlockSize; }

int cipher_provider_get_hmac_size(void*, int algorithm) noexcept {
  switch (algorithm) {
    case CIPHER_PROVIDER_SHA1: return 20;
    case CIPHER_PROVIDER_SHA256: return 32;
    case CIPHER_PROVIDER_SHA512: return 64;
    default: return 0;
  }
}

int cipher_provider_random(void* ctx, void* buffer, int length) noexcept {
  if (buffer == nullptr || length < 0) return kError;
  if (length == 0) return kOk;
  auto* out = static_cast<unsigned char*>(buffer);
  if (length > kPooledRequest) {
    if (RAND_bytes(out, length) == 1) return kOk;
    ERR_clear_error();
    return kError;
  }
  cipher_provider_context* c = context_of(ctx);
  const unsigned generation = current_fork_generation();
  if (c->pool_left < length || c->pool_generation != generation) {
    c->pool_left = 0;
    if (RAND_bytes(c->pool, kRandomPool) != 1) {
      ERR_clear_error();
      return kError;
    }
    c->pool_left = kRandomPool;
    c->pool_generation = generation;
  }
  unsigned char* from = c->pool + (kRandomPool - c->pool_left);
  std::memcpy(out, from, static_cast<size_t>(length));
  OPENSSL_cleanse(from, static_cast<size_t>(length));  // handed out once only
  c->pool_left -= length;
  return kOk;
}

int cipher_provider_hmac(void* ctx, int algorithm, const unsigned char* key, int key_size,
                         const unsigned char* in, int in_size, const unsigned char* in2,
                         int in2_size, unsigned char* out) noexcept {
  if (key == nullptr || in == nullptr || out == nullptr || key_size < 0 || in_size < 0)
    return kError;
  if (digest_name(algorithm) == nullptr) return kError;
  HmacState& h = context_of(ctx)->hmac[algorithm];
  const size_t size = static_cast<size_t>(cipher_provider_get_hmac_size(nullptr, algorithm));
  // The MAC goes to a local buffer first: a failure half way writes nothing to out.
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t written = 0;
  bool ok = hmac_started(h, algorithm, key, key_size) &&
            EVP_MAC_update(h.mac, in, static_cast<size_t>(in_size)) == 1 &&
            (in2 == nullptr || in2_size < 0 || EVP_MAC_update(h.mac, in2, static_cast<size_t>(in2_size)) == 1) &&
            EVP_MAC_final(h.mac, mac, &written, sizeof mac) == 1 && written == size;
  if (ok) std::memcpy(out, mac, size);
  OPENSSL_cleanse(mac, sizeof mac);
  if (!ok) {
    h.key_size = -1;
    ERR_clear_error();
  }
  return ok ? kOk : kError;
}

int cipher_provider_kdf(void*, int algorithm, const unsigned char* password,
                        int password_size, const unsigned char* salt, int salt_size,
                        int iterations, int key_size, unsigned char* key_out) noexcept {
  if (password == nullptr || salt == nullptr || key_out == nullptr || password_size < 0 ||
      salt_size < 0 || iterations <= 0 || key_size <= 0)
    return kError;
  if (digest_name(algorithm) == nullptr) return kError;
  const EVP_MD* md = algorithms().digests[algorithm];
  if (md == nullptr) return kError;
  // An empty password is still a password: libcrypto wants a pointer for it.
  static const char kEmpty[1] = {0};
  const char* pass = password_size > 0 ? reinterpret_cast<const char*>(password) : kEmpty;
  if (PKCS5_PBKDF2_HMAC(pass, password_size, salt, salt_size, iterations, md, key_size, key_out) != 1) {
    ERR_clear_error();
    return kError;
  }
  return kOk;
}

int cipher_provider_cipher(void* ctx, int mode, const unsigned char* key, int key_size,
                           const unsigned char* iv, const unsigned char* in, int in_size,
                           unsigned char* out) noexcept {
  if (key == nullptr || iv == nullptr || in == nullptr || out == nullptr ||
      key_size != kKeySize || in_size < 0 || in_size % kBlockSize != 0)
    return kError;
  if (mode != CIPHER_PROVIDER_ENCRYPT && mode != CIPHER_PROVIDER_DECRYPT) return kError;
  if (in_size == 0) return kOk;

  const bool encrypt = mode == CIPHER_PROVIDER_ENCRYPT;
  cipher_provider_context* c = context_of(ctx);
  CbcState& state = encrypt ? c->encrypt : c->decrypt;
  // The caller's IV is copied in; it is not advanced.
  int n = 0, tail = 0;
  unsigned char rest[kBlockSize];  // CBC without padding leaves nothing for the end
  bool ok = cbc_keyed(state, key, encrypt) &&
            (encrypt ? EVP_EncryptInit_ex2(state.evp, nullptr, nullptr, iv, nullptr)
                     : EVP_DecryptInit_ex2(state.evp, nullptr, nullptr, iv, nullptr)) == 1 &&
            (encrypt ? EVP_EncryptUpdate(state.evp, out, &n, in, in_size)
                     : EVP_DecryptUpdate(state.evp, out, &n, in, in_size)) == 1 &&
            n == in_size &&
            (encrypt ? EVP_EncryptFinal_ex(state.evp, rest, &tail) : EVP_DecryptFinal_ex(state.evp, rest, &tail)) == 1 &&
            tail == 0;
  if (!ok) {
    state.keyed = false;
    ERR_clear_error();
  }
  return ok ? kOk : kError;
}

int cipher_provider_ctx_init(void** ctx) noexcept {
  if (ctx == nullptr) return kOk;
  // Without memory the context stays null and the thread's own serves instead.
  *ctx = new (std::nothrow) cipher_provider_context();
  return kOk;
}

int cipher_provider_ctx_free(void** ctx) noexcept {
  if (ctx == nullptr) return kOk;
  delete static_cast<cipher_provider_context*>(*ctx);
  *ctx = nullptr;
  return kOk;
}

}  // extern "C"
