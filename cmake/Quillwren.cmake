# Shared build settings and the helpers every directory uses.

set(QW_WARNINGS -Wall -Wextra -Wno-unused-parameter $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)

add_library(qw_build_settings INTERFACE)
target_compile_options(qw_build_settings INTERFACE ${QW_WARNINGS})
target_include_directories(qw_build_settings INTERFACE ${PROJECT_SOURCE_DIR})

if(QW_SANITIZE STREQUAL "address")
  set(QW_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(QW_SANITIZE STREQUAL "thread")
  set(QW_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
else()
  set(QW_SAN_FLAGS "")
endif()
if(QW_SAN_FLAGS)
  add_compile_options(${QW_SAN_FLAGS})
  add_link_options(${QW_SAN_FLAGS})
endif()

if(QW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QW_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage for the fuzzer in the libraries the targets reach (qw_fuzz_coverage). Tests, tools
  # and benchmarks never run under libFuzzer: the instrumentation would cost them a quarter of
  # their compile time for nothing. The libraries get edge counters only; the call on every
  # comparison that -fsanitize=fuzzer-no-link adds cost them a fifth of their compile time and
  # slowed every test that computes through them. The targets' own code keeps it (-fsanitize=fuzzer).
  set(QW_FUZZ_COVERAGE_FLAGS -fsanitize-coverage=inline-8bit-counters,pc-table)
  add_custom_target(qw_fuzz_all)
else()
  set(QW_FUZZ_COVERAGE_FLAGS "")
endif()

# Gives a library the fuzzer's coverage instrumentation in fuzz trees.
function(qw_fuzz_coverage target)
  if(QW_FUZZ_COVERAGE_FLAGS)
    target_compile_options(${target} PRIVATE ${QW_FUZZ_COVERAGE_FLAGS})
  endif()
endfunction()

# Sanitizer trees are test trees. Their libraries are compiled with -O1, which keeps the run time
# of the tests and the fuzz smoke down. Not optimised: the tests, benchmarks (which such a tree only
# compiles), tools and fuzz targets themselves, and the libraries of the directories below: the
# daemon's components, glue around template-heavy headers (asio, websocketpp, nlohmann-json,
# CLI11) whose tests wait on sockets and timers rather than compute. -O0 takes a third off their
# compile time. The engines (wake word, DSP, voice) keep -O1: their tests compute.
set(QW_UNOPTIMISED_TEST_TREE_DIRECTORIES
  app common crash event-broker storage phone-tcp phone-bt interapp frontend frontend-socket glib
  phone-iap2 log rcs setup background-activity ambient-light ota tools)
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT QW_SANITIZE STREQUAL "none")
  set(QW_SANITIZER_TREE ON)
else()
  set(QW_SANITIZER_TREE OFF)
endif()

# Gives a library -O1 in sanitizer trees unless its directory is listed above.
function(_qw_optimise_for_tests target)
  if(NOT QW_SANITIZER_TREE)
    return()
  endif()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" top "${rel}")
  if(NOT top IN_LIST QW_UNOPTIMISED_TEST_TREE_DIRECTORIES)
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# Linking: lld links the many sanitizer test binaries several times faster than GNU ld.
option(QW_LLD "Link with lld where the compiler is clang and lld is installed" ON)
if(QW_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(QW_LLD_PROGRAM ld.lld)
  if(QW_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
    if(QW_SANITIZER_TREE)
      # No tail merging of strings: test binaries gain a little size and link an eighth faster.
      add_link_options(-Wl,-O0)
    endif()
  endif()
endif()
if(QW_SANITIZER_TREE)
  # Executables at a fixed address: the coverage tables and sanitizer metadata hold a pointer per
  # edge and global, which a position-independent binary relocates at every start (a million
  # relocations and 30 MB of them in the larger test binaries). Fixed, every test process starts
  # in a fraction of the time and the binaries link faster and smaller.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/CompilerCache.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/PrecompiledHeaders.cmake)

# qw_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
function(qw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC qw_build_settings ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  _qw_optimise_for_tests(${name})
  qw_fuzz_coverage(${name})
  qw_share_precompiled_headers(${name})
  if(QW_SANITIZER_TREE)
    # Sixteen files to a unit: the instrumented standard templates they share are compiled once
    # per unit rather than per file, about a third of a library's compile time in this tree.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
endfunction()

# A test's time limit, stretched by the tests' time factor: QW_TEST_TIME_SCALE in the environment
# at configure time (./dev test sets it on CI), a number of at least 1 with up to one decimal.
# The tests read the same variable for their own deadlines (common/testing/TimeScale.h).
function(_qw_scaled_timeout out seconds)
  set(scale "$ENV{QW_TEST_TIME_SCALE}")
  set(result ${seconds})
  if(scale MATCHES "^([0-9]+)(\\.([0-9]))?[0-9]*$")
    set(whole ${CMAKE_MATCH_1})
    set(tenths 0)
    if(CMAKE_MATCH_3)
      set(tenths ${CMAKE_MATCH_3})
    endif()
    math(EXPR stretched "(${seconds} * (${whole} * 10 + ${tenths}) + 9) / 10")
    if(stretched GREATER seconds)
      set(result ${stretched})
    endif()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# qw_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [NO_LOOP] [TIMEOUT s] [RESOURCE_LOCK name]
#         [OWN_BINARY])
# GoogleTest cases. Unless NO_LOOP is given, their main starts the daemon's event loop once.
# Tests that share a RESOURCE_LOCK (a fixed port, for example) never run at the same time.
#
# Sanitizer trees build few test binaries (unless QW_MERGE_TESTS is OFF): the tests of one
# directory that share their settings (NO_LOOP, TIMEOUT, LABELS, RESOURCE_LOCK and the definitions
# and options their DEPS pass on) go into one binary linking all their DEPS, whose files compile as
# one unit. ctest runs every case in a process of its own either way, under the same name and
# properties. <name> is then an interface library that only carries the DEPS, so that a later
# command made for an executable of that name fails rather than silently doing nothing.
# OWN_BINARY keeps an executable named <name> of the test's own files: for a test that a later
# command refers to, or one that changes its whole process (its own operator new, a link-time
# stand-in for a library function). A test whose files cannot join a unit
# (SKIP_UNITY_BUILD_INCLUSION, settings of their own, C) keeps a binary of its own as well.
option(QW_MERGE_TESTS "In sanitizer trees, gather the tests of a directory into few binaries" ON)
function(qw_test name)
  if(NOT QW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_LOOP;OWN_BINARY" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  _qw_scaled_timeout(ARG_TIMEOUT ${ARG_TIMEOUT})
  if(NOT QW_SANITIZER_TREE OR NOT QW_MERGE_TESTS OR ARG_OWN_BINARY)
    _qw_test_binary(${name} "${ARG_SOURCES}" "${ARG_DEPS}" "${ARG_NO_LOOP}" ${ARG_TIMEOUT}
      "${ARG_LABELS}" "${ARG_RESOURCE_LOCK}")
    return()
  endif()
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  set(sources "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${source}")
  endforeach()
  set_target_properties(${name} PROPERTIES QW_TEST_SOURCES "${sources}" QW_TEST_NO_LOOP "${ARG_NO_LOOP}"
    QW_TEST_TIMEOUT ${ARG_TIMEOUT} QW_TEST_LABELS "${ARG_LABELS}" QW_TEST_RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  get_property(pending DIRECTORY PROPERTY QW_MERGED_TESTS)
  if(NOT pending)
    # The directory's source file properties are all set by its end.
    cmake_language(DEFER CALL _qw_merge_tests)
  endif()
  set_property(DIRECTORY APPEND PROPERTY QW_MERGED_TESTS ${name})
endfunction()

# Builds the test binaries of the tests qw_test collected in this directory.
function(_qw_merge_tests)
  get_property(tests DIRECTORY PROPERTY QW_MERGED_TESTS)
  file(RELATIVE_PATH slug "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "[^A-Za-z0-9]+" "_" slug "${slug}")
  set(keys "")
  set(alone 0)
  foreach(test IN LISTS tests)
    get_target_property(sources ${test} QW_TEST_SOURCES)
    set(own FALSE)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
        set(own TRUE)
      endif()
      foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                       INCLUDE_DIRECTORIES)
        get_source_file_property(value "${source}" ${property})
        if(value)
          set(own TRUE)
        endif()
      endforeach()
    endforeach()
    set(key "")
    foreach(property NO_LOOP TIMEOUT LABELS RESOURCE_LOCK)
      get_target_property(value ${test} QW_TEST_${property})
      string(APPEND key "|${value}")
    endforeach()
    # What the DEPS pass on to the files that include their headers: files compiled in one unit
    # must have been compiled alike.
    set(signature "")
    set(headers "")
    set(visited "")
    _qw_pch_collect(${test} signature headers visited)
    string(MD5 key "${key}|${signature}")
    if(own)
      math(EXPR alone "${alone} + 1")
      set(key "alone${alone}")
    endif()
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(group_${key} "")
    endif()
    list(APPEND group_${key} ${test})
  endforeach()
  set(index 0)
  foreach(key IN LISTS keys)
    math(EXPR index "${index} + 1")
    list(GET group_${key} 0 first)
    set(sources "")
    foreach(test IN LISTS group_${key})
      get_target_property(more ${test} QW_TEST_SOURCES)
      list(APPEND sources ${more})
    endforeach()
    list(REMOVE_DUPLICATES sources)
    foreach(property NO_LOOP TIMEOUT LABELS RESOURCE_LOCK)
      get_target_property(${property} ${first} QW_TEST_${property})
    endforeach()
    _qw_test_binary(${slug}_gtest_${index} "${sources}" "${group_${key}}" "${NO_LOOP}" ${TIMEOUT}
      "${LABELS}" "${RESOURCE_LOCK}")
    message(VERBOSE "Test binary ${slug}_gtest_${index}: ${group_${key}}")
  endforeach()
endfunction()

# An executable of GoogleTest cases, each a ctest test of its own.
function(_qw_test_binary name sources deps no_loop timeout labels resource_lock)
  add_executable(${name} ${sources})
  if(no_loop)
    set(main_lib common_testing_plain_main)
  else()
    set(main_lib common_testing_loop_main)
  endif()
  target_link_libraries(${name} PRIVATE qw_build_settings ${deps} common_testing ${main_lib}
    GTest::gtest GTest::gmock)
  if(QW_SANITIZE STREQUAL "address")
    # UBSan checks the code under test: every library, tool and fuzz target. In the test files
    # themselves, all gmock, asio and json templates, its checks more than doubled the compile
    # time of the daemon's tests and would check the tests rather than the product; ASan stays.
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  qw_share_precompiled_headers(${name})
  # A test binary's files compile as one unit: each file alone paid again for the test framework's
  # templates and their sanitizer instrumentation, which outweighs the tests themselves. One unit
  # also turns any clash between its files' helpers into a compile error rather than a silent one.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  # Test discovery passes these on as a flat list, so no value may hold a ';' (the source
  # and build trees reach the tests through common_testing's compile definitions instead).
  set(properties TIMEOUT ${timeout})
  if(labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  if(resource_lock)
    list(APPEND properties RESOURCE_LOCK ${resource_lock})
  endif()
  # Listing a sanitizer build's tests on a busy machine takes longer than the 5 s default allows.
  _qw_scaled_timeout(discovery 60)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${discovery}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${properties})
endfunction()

# qw_script_test(<name> COMMAND ... [WORKING_DIRECTORY dir] [LABELS ...] [TIMEOUT s]
#                [RESOURCE_LOCK name]): an end-to-end test run by ctest.
function(qw_script_test name)
  if(NOT QW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;WORKING_DIRECTORY;RESOURCE_LOCK" "COMMAND;LABELS" ${ARGN})
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  _qw_scaled_timeout(ARG_TIMEOUT ${ARG_TIMEOUT})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QW_SOURCE_DIR=${PROJECT_SOURCE_DIR};QW_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
endfunction()

# qw_benchmark(<name> SOURCES ... [DEPS ...])
function(qw_benchmark name)
  if(NOT QW_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qw_build_settings ${ARG_DEPS} benchmark::benchmark)
  if(QW_SANITIZER_TREE)
    # A sanitizer tree only builds the benchmarks, to keep them building: their own code goes
    # uninstrumented (the libraries they link keep their checks), which halves its compile time.
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
  endif()
  qw_share_precompiled_headers(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# qw_fuzz_target(<name> SOURCES ... [DEPS ...] [CORPUS_SCRIPT script])
# A libFuzzer target over a reader of outside input, built only in fuzz trees (QW_FUZZ, clang).
# tests/fuzz/run-fuzz-smoke.sh builds every one of them and runs each for a bounded number of
# inputs; CORPUS_SCRIPT, run as `sh script <tree> <corpus dir>`, seeds its corpus.
function(qw_fuzz_target name)
  if(NOT QW_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS_SCRIPT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qw_build_settings ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  qw_share_precompiled_headers(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(qw_fuzz_all ${name})
  if(ARG_CORPUS_SCRIPT)
    file(WRITE ${PROJECT_BINARY_DIR}/fuzz/${name}.corpus "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS_SCRIPT}\n")
  endif()
endfunction()
