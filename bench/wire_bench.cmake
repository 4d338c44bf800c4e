target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/core/tests/wire_peer.cpp ${PROJECT_SOURCE_DIR}/core/tests/core_process.cpp)
target_link_libraries(${name} PRIVATE vesk_core GTest::gtest)
