# vesk_module(<target> [DIR <dir>] [SOURCES ...] [DEPS ...] [SANITIZE])
#
# Makes the static library <target> from every .cpp/.c file below DIR (default: the
# current source dir) except those in tests/ and fuzz/ folders, or from SOURCES when
# given. Then:
#   - every tests/*_test.cpp becomes its own test executable <target>_<file> linked
#     with GoogleTest, registered with CTest (label "sanitize" when SANITIZE is set);
#   - every fuzz/*_fuzz.cpp becomes a fuzz target: with VESK_FUZZ a libFuzzer binary,
#     otherwise a replay test that runs the committed corpus in fuzz/corpus/<name>/.
# Test files may use VESK_SOURCE_DIR and VESK_BINARY_DIR (e.g. for the vesk-core binary).
# EXCLUDE <regex> leaves out sources, tests and fuzz targets whose path matches (a
# sub-folder that is a module of its own).
function(vesk_module target)
  cmake_parse_arguments(M "SANITIZE;NO_MAIN" "DIR;EXCLUDE" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(M_SOURCES)
    set(srcs ${M_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${M_DIR}/*.cpp ${M_DIR}/*.c)
    list(FILTER srcs EXCLUDE REGEX "/(tests|fuzz|web|node_modules)/")
    list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
    if(M_EXCLUDE)
      list(FILTER srcs EXCLUDE REGEX "${M_EXCLUDE}")
    endif()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads PRIVATE ${M_PRIVATE_DEPS})

  if(VESK_SANITIZE AND NOT M_SANITIZE)
    return()
  endif()

  if(NOT VESK_FUZZ)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${M_DIR}/*_test.cpp)
    list(FILTER tests INCLUDE REGEX "/tests/")
    file(GLOB_RECURSE helpers CONFIGURE_DEPENDS ${M_DIR}/tests/*.cpp)
    list(FILTER helpers EXCLUDE REGEX "_test\\.cpp$")
    if(M_EXCLUDE)
      list(FILTER tests EXCLUDE REGEX "${M_EXCLUDE}")
    endif()
    # Test helpers are compiled once into a library that every test of the module links.
    set(helper_lib "")
    if(helpers)
      set(helper_lib ${target}_test_helpers)
      add_library(${helper_lib} STATIC ${helpers})
      target_compile_options(${helper_lib} PRIVATE -Wall -Wextra)
      target_compile_definitions(${helper_lib} PUBLIC
        VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VESK_BINARY_DIR="${PROJECT_BINARY_DIR}")
      target_link_libraries(${helper_lib} PUBLIC ${target} ${M_TEST_DEPS} GTest::gtest GTest::gmock)
    endif()
    foreach(t ${tests})
      get_filename_component(name ${t} NAME_WE)
      set(exe ${target}_${name})
      add_executable(${exe} ${t})
      target_compile_options(${exe} PRIVATE -Wall -Wextra)
      target_compile_definitions(${exe} PRIVATE
        VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VESK_BINARY_DIR="${PROJECT_BINARY_DIR}")
      target_link_libraries(${exe} PRIVATE ${helper_lib} ${target} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      add_test(NAME ${exe} COMMAND ${exe})
      set_tests_properties(${exe} PROPERTIES TIMEOUT 300
        ENVIRONMENT "VESK_BINARY_DIR=${PROJECT_BINARY_DIR};VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
      if(M_SANITIZE)
        set_tests_properties(${exe} PROPERTIES LABELS sanitize)
      endif()
    endforeach()
  endif()

  file(GLOB_RECURSE fuzzers CONFIGURE_DEPENDS ${M_DIR}/*_fuzz.cpp)
  list(FILTER fuzzers INCLUDE REGEX "/fuzz/")
  if(M_EXCLUDE)
    list(FILTER fuzzers EXCLUDE REGEX "${M_EXCLUDE}")
  endif()
  foreach(f ${fuzzers})
    get_filename_component(name ${f} NAME_WE)
    get_filename_component(fdir ${f} DIRECTORY)
    set(exe fuzz_${name})
    if(VESK_FUZZ)
      add_executable(${exe} ${f})
      target_link_libraries(${exe} PRIVATE ${target})
      target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    else()
      add_executable(${exe} ${f} ${PROJECT_SOURCE_DIR}/tools/fuzz/replay_main.cpp)
      target_link_libraries(${exe} PRIVATE ${target})
      add_test(NAME ${exe}_corpus COMMAND ${exe} ${fdir}/corpus/${name})
      set_tests_properties(${exe}_corpus PROPERTIES TIMEOUT 120 LABELS "fuzz;sanitize")
    endif()
  endforeach()
endfunction()
