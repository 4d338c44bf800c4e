# Test-only builds of the same amalgamation against other crypto: SQLCipher with its
# stock OpenSSL provider (to show our files are ordinary SQLCipher 4 files) and SQLite
# without a codec (to show keying refuses it). Never linked into the product, and only
# opening a file or two: not optimised.
if(VESK_FUZZ)
  return()
endif()
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

add_library(sqlcipher_openssl STATIC ${VESK_SQLCIPHER_DIR}/sqlite3.c)
target_compile_definitions(sqlcipher_openssl PRIVATE ${VESK_SQLCIPHER_FLAGS} SQLCIPHER_CRYPTO_OPENSSL)
target_compile_options(sqlcipher_openssl PRIVATE -w -O0 -fno-sanitize=all)
target_link_libraries(sqlcipher_openssl PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)

add_library(sqlite_plain STATIC ${VESK_SQLCIPHER_DIR}/sqlite3.c)
target_compile_definitions(sqlite_plain PRIVATE HAVE_STDINT_H=1 SQLITE_THREADSAFE=1)
target_compile_options(sqlite_plain PRIVATE -w -O0 -fno-sanitize=all)
target_link_libraries(sqlite_plain PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

foreach(variant openssl plain)
  set(exe sqlcipher_check_${variant})
  add_executable(${exe}
    ${CMAKE_CURRENT_LIST_DIR}/tools/sqlcipher_check_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unlock_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_error.cpp)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
  target_include_directories(${exe} SYSTEM PRIVATE ${VESK_SQLCIPHER_DIR})
  target_compile_options(${exe} PRIVATE -Wall -Wextra)
  if(variant STREQUAL openssl)
    target_link_libraries(${exe} PRIVATE sqlcipher_openssl)
  else()
    target_link_libraries(${exe} PRIVATE sqlite_plain)
  endif()
  # The keying tests run these programs: build them with the tests.
  add_dependencies(vesk_ds_sqlite_tests ${exe})
endforeach()
