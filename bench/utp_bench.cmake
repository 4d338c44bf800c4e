target_link_libraries(${name} PRIVATE vesk_core)
