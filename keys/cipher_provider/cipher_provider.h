// The database cipher provider: the table of crypto functions that SQLCipher calls for
// every page it encrypts, authenticates or derives a key for. SQLCipher allocates the
// table and hands it to cipher_provider_provider_setup while it initialises itself;
// what it does with the functions (page layout, key handling) stays SQLCipher's.
#pragma once

#ifdef __cplusplus
#define CIPHER_PROVIDER_NOEXCEPT noexcept
extern "C" {
#else
#define CIPHER_PROVIDER_NOEXCEPT
#endif

// Algorithm numbers of the HMAC, key-derivation and size functions.
enum { CIPHER_PROVIDER_SHA1 = 0, CIPHER_PROVIDER_SHA256 = 1, CIPHER_PROVIDER_SHA512 = 2 };
// Modes of cipher_provider_cipher.
enum { CIPHER_PROVIDER_DECRYPT = 0, CIPHER_PROVIDER_ENCRYPT = 1 };

// SQLCipher's provider structure: 18 pointer-sized members in this order.
typedef struct cipher_provider_table cipher_provider_table;
struct cipher_provider_table {
  int (*init)(void);
  void (*shutdown)(void);
  const char* (*get_provider_name)(void* ctx);
  int (*add_random)(void* ctx, const void* buffer, int length);
  int (*random)(void* ctx, void* buffer, int length);
  int (*hmac)(void* ctx, int algorithm, const unsigned char* key, int key_size,
              const unsigned char* in, int in_size, const unsigned char* in2, int in2_size,
              unsigned char* out);
  int (*kdf)(void* ctx, int algorithm, const unsigned char* password, int password_size,
             const unsigned char* salt, int salt_size, int iterations, int key_size,
             unsigned char* key_out);
  int (*cipher)(void* ctx, int mode, const unsigned char* key, int key_size,
                const unsigned char* iv, const unsigned char* in, int in_size,
                unsigned char* out);
  const char* (*get_cipher)(void* ctx);
  int (*get_key_size)(void* ctx);
  int (*get_iv_size)(void* ctx);
  int (*get_block_size)(void* ctx);
  int (*get_hmac_size)(void* ctx, int algorithm);
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);
  const char* (*get_provider_version)(void* ctx);
  cipher_provider_table* next;
};

// Every function returns 0 on success and 1 on failure (SQLite's OK and ERROR); a
// function that fails its argument checks writes nothing. ctx is the provider context
// that ctx_init handed out: it keeps libcrypto's cipher and HMAC contexts keyed from one
// page to the next. A null ctx is served by a context of the calling thread. One provider
// context is used by one thread at a time (SQLCipher's, under its connection's lock).
int cipher_provider_provider_setup(cipher_provider_table* table) CIPHER_PROVIDER_NOEXCEPT;
const char* cipher_provider_get_provider_name(void* ctx) CIPHER_PROVIDER_NOEXCEPT;
const char* cipher_provider_get_provider_version(void* ctx) CIPHER_PROVIDER_NOEXCEPT;
const char* cipher_provider_get_cipher(void* ctx) CIPHER_PROVIDER_NOEXCEPT;
int cipher_provider_get_key_size(void* ctx) CIPHER_PROVIDER_NOEXCEPT;
int cipher_provider_get_iv_size(void* ctx) CIPHER_PROVIDER_NOEXCEPT;
int cipher_provider_get_hmac_size(void* ctx, int algorithm) CIPHER_PROVIDER_NOEXCEPT;
int cipher_provider_random(void* ctx, void* buffer, int length) CIPHER_PROVIDER_NOEXCEPT;
int cipher_provider_hmac(void* ctx, int algorithm, const unsigned char* key, int key_size,
                         const unsigned char* in, int in_size, const unsigned char* in2,
                         int in2_size, unsigned char* out) CIPHER_PROVIDER_NOEXCEPT;
int cipher_provider_kdf(void* ctx, int algorithm, const unsigned char* password,
                        int password_size, const unsigned char* salt, int salt_size,
                        int iterations, int key_size, unsigned char* key_out) CIPHER_PROVIDER_NOEXCEPT;
int cipher_provider_cipher(void* ctx, int mode, const unsigned char* key, int key_size,
                           const unsigned char* iv, const unsigned char* in, int in_size,
                           unsigned char* out) CIPHER_PROVIDER_NOEXCEPT;
// Stores a new provider context in *ctx (null when out of memory; calls then take the
// thread's own); always 0.
int cipher_provider_ctx_init(void** ctx) CIPHER_PROVIDER_NOEXCEPT;
// Releases the context in *ctx, its keys cleared, and stores null; always 0.
int cipher_provider_ctx_free(void** ctx) CIPHER_PROVIDER_NOEXCEPT;

#ifdef __cplusplus
}
#endif
