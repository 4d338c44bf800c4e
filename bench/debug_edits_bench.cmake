target_link_libraries(${name} PRIVATE vesk_app_base)
target_compile_options(${name} PRIVATE -Wno-mismatched-new-delete)
