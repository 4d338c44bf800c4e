target_link_libraries(${name} PRIVATE vesk_store vesk_render_sqlite)
target_compile_options(${name} PRIVATE -Wno-mismatched-new-delete)
