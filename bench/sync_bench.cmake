target_link_libraries(${name} PRIVATE vesk_sync vesk_render_sqlite PkgConfig::SODIUM)
target_compile_options(${name} PRIVATE -Wno-mismatched-new-delete)
