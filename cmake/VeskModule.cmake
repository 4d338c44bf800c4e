# vesk_module(<target> [DIR <dir>] [SOURCES ...] [DEPS ...] [SANITIZE] [UNITY])
#
# Makes the static library <target> from every .cpp/.c file below DIR (default: the
# current source dir) except those in tests/ and fuzz/ folders, or from SOURCES when
# given. Then:
#   - the module's tests/*_test.cpp files are linked into one test program <target>_tests
#     with GoogleTest; each file is registered with CTest as a test of its own,
#     <target>_<file>, that runs the program filtered to that file's suites (so CTest's
#     parallelism and timeouts stay per file). Suite names are therefore unique across a
#     module's test files; configuring stops when two files share one. Label "sanitize"
#     when SANITIZE is set (the modules that read outside input);
#   - every fuzz/*_fuzz.cpp becomes a fuzz target: with VESK_FUZZ a libFuzzer binary,
#     otherwise a replay test that runs the committed corpus in fuzz/corpus/<name>/.
# Test files may use VESK_SOURCE_DIR and VESK_BINARY_DIR (e.g. for the vesk-core binary).
# EXCLUDE <regex> leaves out sources, tests and fuzz targets whose path matches (a
# sub-folder that is a module of its own). UNITY compiles the library's sources eight to
# a unit (see vesk_module_tests): for modules whose files share heavy headers and whose
# file-local helpers have names of their own.
# vesk_glob(<var> <globs...>): the files matching the globs as paths from the top of the
# source tree with a leading "/" ("/sdk/sync/tests/x_test.cpp"), so that the folder filters
# below never match a folder above the tree (a checkout under /home/me/web/ or /tmp/tests/).
function(vesk_glob var)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${ARGN})
  list(TRANSFORM found PREPEND "/")
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# vesk_absolute(<var>): vesk_glob's paths made absolute again.
function(vesk_absolute var)
  set(paths ${${var}})
  list(TRANSFORM paths PREPEND "${PROJECT_SOURCE_DIR}")
  set(${var} ${paths} PARENT_SCOPE)
endfunction()

function(vesk_module target)
  cmake_parse_arguments(M "SANITIZE;NO_MAIN;UNITY" "DIR;EXCLUDE" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(M_SOURCES)
    set(srcs ${M_SOURCES})
  else()
    vesk_glob(srcs ${M_DIR}/*.cpp ${M_DIR}/*.c)
    list(FILTER srcs EXCLUDE REGEX "/(tests|fuzz|web|node_modules)/")
    list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
    if(M_EXCLUDE)
      list(FILTER srcs EXCLUDE REGEX "${M_EXCLUDE}")
    endif()
    vesk_absolute(srcs)
  endif()
  add_library(${target} STATIC ${srcs})
  if(M_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A unit includes its sources as headers, which this warning then misreads.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads PRIVATE ${M_PRIVATE_DEPS})

  if(NOT VESK_FUZZ)
    vesk_glob(tests ${M_DIR}/*_test.cpp)
    list(FILTER tests INCLUDE REGEX "/tests/")
    file(GLOB_RECURSE helpers CONFIGURE_DEPENDS ${M_DIR}/tests/*.cpp)
    list(FILTER helpers EXCLUDE REGEX "_test\\.cpp$")
    if(M_EXCLUDE)
      list(FILTER tests EXCLUDE REGEX "${M_EXCLUDE}")
    endif()
    vesk_absolute(tests)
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
    if(tests)
      vesk_module_tests(${target} "${tests}" "${helper_lib}" "${M_TEST_DEPS}" "${M_SANITIZE}")
    endif()
  endif()

  vesk_glob(fuzzers ${M_DIR}/*_fuzz.cpp)
  list(FILTER fuzzers INCLUDE REGEX "/fuzz/")
  if(M_EXCLUDE)
    list(FILTER fuzzers EXCLUDE REGEX "${M_EXCLUDE}")
  endif()
  vesk_absolute(fuzzers)
  foreach(f ${fuzzers})
    get_filename_component(name ${f} NAME_WE)
    get_filename_component(fdir ${f} DIRECTORY)
    set(exe fuzz_${name})
    if(VESK_FUZZ)
      add_executable(${exe} ${f})
      target_link_libraries(${exe} PRIVATE ${target})
      target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    else()
      add_executable(${exe} ${f})
      target_link_libraries(${exe} PRIVATE ${target} vesk_fuzz_replay_main)
      add_test(NAME ${exe}_corpus COMMAND ${exe} ${fdir}/corpus/${name})
      set_tests_properties(${exe}_corpus PROPERTIES TIMEOUT 120 LABELS "fuzz;sanitize")
    endif()
  endforeach()
endfunction()

# The GoogleTest filter that selects the suites of one test file: "Suite.*" for each
# TEST/TEST_F suite and "*/Suite.*" for each TEST_P suite (its instantiations).
function(vesk_test_file_suites file out_plain out_param)
  file(READ ${file} text)
  string(REGEX MATCHALL "(^|\n)[ \t]*(TEST|TEST_F|TYPED_TEST)[ \t]*[(][ \t]*[A-Za-z_][A-Za-z0-9_]*" plain "${text}")
  string(REGEX MATCHALL "(^|\n)[ \t]*(TEST_P|TYPED_TEST_P)[ \t]*[(][ \t]*[A-Za-z_][A-Za-z0-9_]*" param "${text}")
  foreach(kind plain param)
    set(names "")
    foreach(m ${${kind}})
      string(REGEX REPLACE ".*[(][ \t]*" "" n "${m}")
      list(APPEND names ${n})
    endforeach()
    list(REMOVE_DUPLICATES names)
    set(${kind} ${names})
  endforeach()
  set(${out_plain} "${plain}" PARENT_SCOPE)
  set(${out_param} "${param}" PARENT_SCOPE)
endfunction()

# vesk_module_tests(<target> <test files> <helper lib> <test deps> <sanitize label>): the
# module's test program <target>_tests and one CTest test per file.
function(vesk_module_tests target tests helper_lib test_deps label)
  set(exe ${target}_tests)
  add_executable(${exe} ${tests})
  target_compile_options(${exe} PRIVATE -Wall -Wextra)
  target_compile_definitions(${exe} PRIVATE
    VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VESK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${exe} PRIVATE ${helper_lib} ${target} ${test_deps} GTest::gtest GTest::gmock GTest::gtest_main)
  # The test files of a module compile together, sixteen to a unit: they share their heavy
  # headers (GoogleTest, the store, the core), which a unit then parses and instantiates
  # once instead of once per file. So that one file's helpers are never another's, each
  # test file keeps its helpers and tests in a namespace named after the file, inside its
  # anonymous namespace: namespace { namespace dispatch_test { ... } }.
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
  # In the sanitizer build the tests' own code is not optimised: it is most of what is
  # compiled, and the code under test keeps -O1.
  if(VESK_SANITIZE)
    target_compile_options(${exe} PRIVATE -O0)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tests})
  set(seen "")
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    vesk_test_file_suites(${t} plain param)
    if(NOT plain AND NOT param)
      message(FATAL_ERROR "${t}: no TEST, TEST_F or TEST_P found")
    endif()
    set(filter "")
    set(own ${plain} ${param})
    list(REMOVE_DUPLICATES own)
    foreach(s ${own})
      if(s IN_LIST seen)
        message(FATAL_ERROR "${t}: test suite ${s} is also used by another test file of ${target}; "
          "suite names must be unique across a module's test files (they share one test program)")
      endif()
      list(APPEND seen ${s})
    endforeach()
    foreach(s ${plain})
      list(APPEND filter "${s}.*")
    endforeach()
    foreach(s ${param})
      list(APPEND filter "*/${s}.*")
    endforeach()
    string(JOIN ":" filter ${filter})
    add_test(NAME ${target}_${name} COMMAND ${exe} --gtest_filter=${filter})
    set_tests_properties(${target}_${name} PROPERTIES TIMEOUT 300
      ENVIRONMENT "VESK_BINARY_DIR=${PROJECT_BINARY_DIR};VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    if(label)
      set_tests_properties(${target}_${name} PROPERTIES LABELS sanitize)
    endif()
  endforeach()
endfunction()
