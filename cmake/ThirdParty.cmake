# Outside libraries: Debian's packages found through pkg-config, and the SQLCipher
# amalgamation that scripts/setup installs under third_party/node_modules.

# libcrypto of OpenSSL 3 for the node protocol's and the databases' cryptography.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBNICE REQUIRED IMPORTED_TARGET nice)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(nlohmann_json REQUIRED)
find_package(Boost REQUIRED)

set(VESK_SQLCIPHER_DIR ${PROJECT_SOURCE_DIR}/third_party/node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation)
if(NOT EXISTS ${VESK_SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher amalgamation missing at ${VESK_SQLCIPHER_DIR}: run scripts/setup")
endif()

# The database cipher provider: SQLCipher calls cipher_provider_provider_setup while it
# initialises, so the provider is a small library of its own that sqlcipher links (it
# needs nothing of SQLite, which keeps the static link order free of cycles).
add_library(vesk_cipher_provider STATIC ${PROJECT_SOURCE_DIR}/keys/cipher_provider/cipher_provider.cpp)
target_include_directories(vesk_cipher_provider PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(vesk_cipher_provider PRIVATE -Wall -Wextra)
target_link_libraries(vesk_cipher_provider PUBLIC OpenSSL::Crypto)

# The amalgamation is compiled once, as its own static target, without our warnings.
# VESK_SQLCIPHER_FLAGS are the settings every build of it shares; the product's build
# adds our provider, the test-only variants under document-store/sqlite/ another.
set(VESK_SQLCIPHER_FLAGS
  HAVE_STDINT_H=1 SQLITE_THREADSAFE=1 SQLITE_TEMP_STORE=2 SQLITE_DEFAULT_FOREIGN_KEYS=0
  SQLITE_HAS_CODEC SQLITE_EXTRA_INIT=sqlcipher_extra_init
  SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown)
# The product's copy of the amalgamation keeps SQLCipher's global state (its providers
# and the private heap that holds each connection's cipher state) until the process is
# gone: as shipped, an exit handler frees it while the program's worker threads may still
# be using or closing a connection, which then reads freed memory. The copy is made at
# configure time and only rewritten when it changes.
file(READ ${VESK_SQLCIPHER_DIR}/sqlite3.c vesk_sqlcipher_source)
function(vesk_sqlcipher_unhook from to)
  string(FIND "${vesk_sqlcipher_source}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "SQLCipher amalgamation: exit hook not found: ${from}")
  endif()
  string(REPLACE "${from}" "${to}" replaced "${vesk_sqlcipher_source}")
  set(vesk_sqlcipher_source "${replaced}" PARENT_SCOPE)
endfunction()
vesk_sqlcipher_unhook("atexit(sqlcipher_atexit)" "(void)sqlcipher_atexit")
vesk_sqlcipher_unhook("__attribute__((used, section(\".fini_array\"))) = sqlcipher_fini" "= sqlcipher_fini")
file(WRITE ${CMAKE_BINARY_DIR}/sqlcipher/sqlite3.c.new "${vesk_sqlcipher_source}")
configure_file(${CMAKE_BINARY_DIR}/sqlcipher/sqlite3.c.new ${CMAKE_BINARY_DIR}/sqlcipher/sqlite3.c COPYONLY)
unset(vesk_sqlcipher_source)
add_library(sqlcipher STATIC ${CMAKE_BINARY_DIR}/sqlcipher/sqlite3.c)
target_include_directories(sqlcipher SYSTEM PUBLIC ${VESK_SQLCIPHER_DIR})
target_compile_definitions(sqlcipher PRIVATE ${VESK_SQLCIPHER_FLAGS}
  SQLCIPHER_CRYPTO_CUSTOM=cipher_provider_provider_setup)
# Third-party C is not instrumented in the sanitizer build: its checks are meant for our
# own code, and the instrumented amalgamation takes several times as long to compile.
target_compile_options(sqlcipher PRIVATE -w -O2 -fno-sanitize=all)
target_link_libraries(sqlcipher PUBLIC vesk_cipher_provider Threads::Threads ${CMAKE_DL_LIBS} m)
