target_link_libraries(${name} PRIVATE vesk_ds_sqlite ${CMAKE_DL_LIBS})
# The comparison's stock build: the same amalgamation with SQLCipher's own OpenSSL
# provider, optimised as the product's copy is, as a module the bench loads on its own
# (RTLD_LOCAL, and bound to its own symbols) so that it never meets the program's copy.
# Only the bench loads it; nothing of the program links it.
add_library(sqlcipher_stock_bench MODULE ${VESK_SQLCIPHER_DIR}/sqlite3.c)
target_compile_definitions(sqlcipher_stock_bench PRIVATE ${VESK_SQLCIPHER_FLAGS} SQLCIPHER_CRYPTO_OPENSSL)
target_compile_options(sqlcipher_stock_bench PRIVATE -w -O2 -fno-sanitize=all)
target_link_options(sqlcipher_stock_bench PRIVATE -Wl,-Bsymbolic -fno-sanitize=all)
target_link_libraries(sqlcipher_stock_bench PRIVATE OpenSSL::Crypto Threads::Threads m)
add_dependencies(${name} sqlcipher_stock_bench)
target_compile_definitions(${name} PRIVATE VESK_STOCK_SQLCIPHER="$<TARGET_FILE:sqlcipher_stock_bench>")
