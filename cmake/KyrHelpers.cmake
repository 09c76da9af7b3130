# One helper per kind of target. Every target of the project goes through one of these, so warnings,
# sanitizer flags and test registration stay in one place.

# -Wdangling-pointer: g++ 12 reports false positives inside std::map at -O3.
set(KYR_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
# The g++-only switches are left out for clang++ (the fuzzing builds), which rejects them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KYR_WARNINGS -Wno-dangling-pointer)
endif()

set(KYR_SAN_FLAGS "")
# g++ 12 reports maybe-uninitialized falsely inside the standard library under the sanitizers.
if(KYR_SANITIZE STREQUAL "address")
  set(KYR_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND KYR_WARNINGS -Wno-maybe-uninitialized)
  endif()
elseif(KYR_SANITIZE STREQUAL "thread")
  set(KYR_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND KYR_WARNINGS -Wno-maybe-uninitialized)
  endif()
elseif(NOT KYR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KYR_SANITIZE must be empty, address or thread")
endif()

# g++ 12 at -O3 (the benchmarks' release build) also reports maybe-uninitialized falsely in inlined
# library code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Release"
   AND NOT "-Wno-maybe-uninitialized" IN_LIST KYR_WARNINGS)
  list(APPEND KYR_WARNINGS -Wno-maybe-uninitialized)
endif()
# The same build reports restrict falsely inside std::string's inlined copies.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND KYR_WARNINGS -Wno-restrict)
endif()

# KYR_FUZZ: build the fuzz targets as libFuzzer programs (clang only); all code gets coverage
# instrumentation for them.
if(KYR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KYR_FUZZ needs clang++")
  endif()
  list(APPEND KYR_SAN_FLAGS -fsanitize=fuzzer-no-link)
endif()

function(kyr_apply_flags target)
  target_compile_options(${target} PRIVATE ${KYR_WARNINGS} ${KYR_SAN_FLAGS})
  target_link_options(${target} PRIVATE ${KYR_SAN_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  # An ASan program is linked at a fixed address: as a position-independent one it spends a third of
  # its start-up relocating a million pointers of the sanitizer's tables, which a loaded machine
  # stretches to seconds (the copy a launcher restarts into must take the session within 10 s).
  get_target_property(type ${target} TYPE)
  if(KYR_SANITIZE STREQUAL "address" AND type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# kyr_library(<name> SOURCES ... [DEPS ...])
function(kyr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  kyr_apply_flags(${name})
  if(KYR_SAN_FLAGS)
    target_link_options(${name} INTERFACE ${KYR_SAN_FLAGS})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kyr_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [SERIAL] [PARTS <part>=<filter> ...])
# A test labelled "thread" is built and run again under TSan. TIMEOUT (default 300 s) is what one run
# may take in either sanitizer build on a small loaded machine, with room to spare (scripts/test
# prints the slowest runs beside their limits). A program whose tests outgrow that runs in PARTS: one
# ctest test <name>.<part> per gtest filter (its suites or tests, ':' between patterns) and
# <name>.rest with every test no part names, so a new test is never left out; each gets the TIMEOUT.
# SERIAL: no other test runs beside it (it holds a display or the machine's addresses).
function(kyr_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS;PARTS" ${ARGN})
  if(KYR_ONLY_THREAD_TESTS AND NOT "thread" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kyr_apply_flags(${name})
  target_link_libraries(${name} PRIVATE KyrTestSupport ${ARG_DEPS} GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(tests "")
  set(named "")
  foreach(part ${ARG_PARTS})
    string(FIND "${part}" "=" equals)
    if(equals LESS 1)
      message(FATAL_ERROR "kyr_test(${name}): a part is <name>=<gtest filter>, not '${part}'")
    endif()
    string(SUBSTRING "${part}" 0 ${equals} label)
    math(EXPR from "${equals} + 1")
    string(SUBSTRING "${part}" ${from} -1 filter)
    add_test(NAME ${name}.${label} COMMAND ${name} --gtest_filter=${filter})
    list(APPEND tests ${name}.${label})
    string(APPEND named ":${filter}")
  endforeach()
  if(tests)
    string(SUBSTRING "${named}" 1 -1 named)
    add_test(NAME ${name}.rest COMMAND ${name} --gtest_filter=-${named})
    list(APPEND tests ${name}.rest)
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  if(ARG_SERIAL)
    set_tests_properties(${tests} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# kyr_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program, run by bench/run.
function(kyr_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(KYR_ONLY_THREAD_TESTS)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  kyr_apply_flags(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt, in name order.
function(kyr_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kyr_fuzzer(<name> SOURCES ... [DEPS ...]): a fuzz target (LLVMFuzzerTestOneInput) whose seed corpus is
# fuzz/corpus/<name>/. With clang and KYR_FUZZ=ON it is a libFuzzer program; otherwise it is linked with
# the replay driver, which feeds every corpus file to the target, and registered as a test.
function(kyr_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(KYR_ONLY_THREAD_TESTS)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY KYR_FUZZ_TARGETS ${name})
  if(KYR_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/KyrFuzzReplayMain.cpp)
    add_test(NAME ${name} COMMAND ${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "fuzz")
  endif()
  kyr_apply_flags(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# kyr_embed_text(<target> <namespace> <symbol> <file>): the text of <file> (beside the calling
# CMakeLists.txt) becomes `const char* const <namespace>::<symbol>` in <target>, made again whenever
# the file changes. Scripts a program hands to another keep their own files so that they read, diff
# and get reviewed as what they are.
function(kyr_embed_text target namespace symbol file)
  set(input ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAME=${file} -DNAMESPACE=${namespace}
            -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/KyrEmbedText.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/KyrEmbedText.cmake
    COMMENT "Embedding ${file}" VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
