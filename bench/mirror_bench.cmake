target_link_libraries(${name} PRIVATE vesk_dashboard vesk_sdk_test_helpers)
target_compile_options(${name} PRIVATE -Wno-mismatched-new-delete)
