target_link_libraries(${name} PRIVATE vesk_asset_builder)
target_compile_definitions(${name} PRIVATE VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
