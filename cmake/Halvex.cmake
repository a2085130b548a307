# Build conventions shared by every halvex target.

# Asio is compiled once, in halvex_asio (Beast too, once something uses it); every translation
# unit must agree on it.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB
  BOOST_URL_NO_LIB)

# Every module is a static library linked into executables, where no definition can be replaced
# by another at load time: the compiler may then inline and specialise calls to a module's own
# functions, which position-independent code otherwise keeps as calls that could be interposed.
add_compile_options(-fno-semantic-interposition)

# lld links the many test executables in a fraction of GNU ld's time; both compilers can use it.
find_program(HALVEX_LLD ld.lld)
if(HALVEX_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(HALVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # A position-independent executable carries one relocation for every pointer in its data; with
  # the sanitizers' instrumentation that is a quarter of a gigabyte in each test executable, dozens
  # of them to a build. The sanitized build links them at a fixed address; the release build
  # stays position-independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# ThreadSanitizer cannot be combined with AddressSanitizer (nor, usefully, with the fuzzers): its
# own build, the tsan preset. The flags go to every compile alike, precompiled headers included.
option(HALVEX_SANITIZE_THREAD "Build with ThreadSanitizer (not with HALVEX_SANITIZE)" OFF)
if(HALVEX_SANITIZE_THREAD)
  if(HALVEX_SANITIZE OR HALVEX_FUZZ)
    message(FATAL_ERROR "HALVEX_SANITIZE_THREAD excludes HALVEX_SANITIZE and HALVEX_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # ThreadSanitizer does not model a standalone fence; g++ says so for every one it compiles
    # (-Wtsan), clang says nothing. Asio has them in its reference counts and handler blocks, in
    # every file that includes it: the warning stays off, and a report that only such a fence would
    # have prevented shows as a race inside Asio (see scripts/tsan.supp).
    add_compile_options(-Wno-tsan)
  endif()
endif()

# A build laid out by a profile of the routed call (scripts/build release-profiled makes both
# builds, release-train and release-profiled): GENERATE instruments every target to record which
# code runs and how often, into HALVEX_PROFILE_DIR; USE compiles from such a record, so that the
# code a call runs lies together and what it skips lies apart. Code the record never saw run is
# compiled as without one. The record names each object by its path within its own build tree, so
# the two builds may live in different trees.
set(HALVEX_PROFILE "" CACHE STRING "Profile-guided build: empty, GENERATE or USE")
set(HALVEX_PROFILE_DIR "" CACHE PATH "Where HALVEX_PROFILE writes or reads the profile")
if(HALVEX_PROFILE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "HALVEX_PROFILE is written for g++'s profiles")
  endif()
  if(NOT HALVEX_PROFILE_DIR)
    message(FATAL_ERROR "HALVEX_PROFILE needs HALVEX_PROFILE_DIR")
  endif()
  if(HALVEX_PROFILE STREQUAL "GENERATE")
    # Atomic counters: the loops of one process count on many threads at once.
    add_compile_options(-fprofile-generate=${HALVEX_PROFILE_DIR} -fprofile-update=atomic
                        -fprofile-prefix-path=${CMAKE_BINARY_DIR})
    add_link_options(-fprofile-generate=${HALVEX_PROFILE_DIR})
  elseif(HALVEX_PROFILE STREQUAL "USE")
    add_compile_options(-fprofile-use=${HALVEX_PROFILE_DIR} -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                        -fprofile-partial-training -fprofile-correction -Wno-missing-profile)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
      # The profile tells the compiler the usual length of each copy, and it writes a copy of that
      # length in place, as a string instruction whose start-up dominates copies of a few hundred
      # bytes, slower than the library's copy for every other length. Only short copies are
      # written in place; the rest call the library.
      add_compile_options(-mmemcpy-strategy=unrolled_loop:128:noalign,libcall:-1:noalign
                          -mmemset-strategy=unrolled_loop:128:noalign,libcall:-1:noalign)
    endif()
    # The compiler cache cannot tell one profile from another; each profile has a directory of its
    # own, so a new one changes every compile's flags and rebuilds everything.
    set(CMAKE_C_COMPILER_LAUNCHER "")
    set(CMAKE_CXX_COMPILER_LAUNCHER "")
  else()
    message(FATAL_ERROR "HALVEX_PROFILE is GENERATE or USE, not ${HALVEX_PROFILE}")
  endif()
endif()

if(HALVEX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (HALVEX_SANITIZE OR HALVEX_FUZZ))
  # clang 14's function-type check cannot assemble coroutine frames ("Cannot represent a
  # difference across sections"); the other UndefinedBehaviorSanitizer checks stay on.
  add_compile_options(-fno-sanitize=function)
endif()

add_library(halvex_warnings INTERFACE)
target_compile_options(halvex_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(HALVEX_WERROR)
  target_compile_options(halvex_warnings INTERFACE -Werror)
endif()

# Precompiled headers: the heavy third-party headers are parsed once per build and every target
# reuses the result. A precompiled header is only taken by a compile with the same flags and the
# same definitions of every macro its headers test, so: the libraries' configuration macros are
# defined for every file alike (below), libraries reuse halvex_pch (position-independent code)
# and executables halvex_exe_pch (position-independent executables), tests halvex_test_pch,
# which adds GoogleTest. A header that is not taken falls back to being parsed as text.
option(HALVEX_PCH "Precompile the heavy third-party headers" ON)
option(HALVEX_UNITY_TESTS "Compile each test executable's files in batches" ON)
set(HALVEX_UNITY_BATCH 4 CACHE STRING "Test files per batch when HALVEX_UNITY_TESTS is on")
option(HALVEX_UNITY_MODULES "Compile each module library's files in batches" ON)
# Eight files to a batch: a cold sanitized build on two cores took 1091 s with four and 954 s with
# eight, and the largest batch of eight needs 1.7 GB of memory against 1.6 GB for four.
set(HALVEX_UNITY_MODULE_BATCH 8 CACHE STRING
    "Source files per batch when HALVEX_UNITY_MODULES is on")
add_compile_definitions(
  BOOST_CONTAINER_DYN_LINK BOOST_CONTAINER_NO_LIB BOOST_JSON_DYN_LINK
  FMT_SHARED SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL SPDLOG_SHARED_LIB
  TOML_HEADER_ONLY=0 TOML_SHARED_LIB=1)
set(HALVEX_PCH_DEPS Boost::headers halvex::boost_json fmt::fmt spdlog::spdlog PkgConfig::TOMLPP
                    Threads::Threads OpenSSL::Crypto halvex_warnings)

# halvex_pch_target(<target> STATIC|EXECUTABLE <header> [deps...])
function(halvex_pch_target target kind header)
  if(kind STREQUAL "EXECUTABLE")
    add_executable(${target} EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch/empty_main.cpp)
    # The headers' static objects need Asio's compiled part to link.
    target_link_libraries(${target} PRIVATE halvex_asio)
  else()
    add_library(${target} STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${HALVEX_PCH_DEPS} ${ARGN})
  target_precompile_headers(${target} PRIVATE ${header})
endfunction()
if(HALVEX_PCH)
  halvex_pch_target(halvex_pch STATIC ${PROJECT_SOURCE_DIR}/src/base/precompiled.hpp)
  halvex_pch_target(halvex_exe_pch EXECUTABLE ${PROJECT_SOURCE_DIR}/src/base/precompiled.hpp)
endif()

# halvex_use_pch(<target> [<pch target>]): reuse a precompiled header; halvex_pch for libraries,
# halvex_exe_pch for executables unless another is named.
function(halvex_use_pch target)
  if(NOT HALVEX_PCH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(ARGC GREATER 1)
    set(from ${ARGV1})
  elseif(type STREQUAL "EXECUTABLE")
    set(from halvex_exe_pch)
  else()
    set(from halvex_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${from})
  # Asio's error header defines static objects that call into its compiled part, so everything
  # the header reaches links that part.
  target_link_libraries(${target} PRIVATE halvex_asio)
endfunction()

# halvex_unity(<target> <enabled> <batch size>): when <enabled>, compile the target's files in batches of
# <batch size>, so that what they include beyond the precompiled header (Asio's coroutine
# machinery, Beast, the module's own headers) is compiled once per batch instead of once per file.
# The files of a batch share one translation unit: two of them must not define the same file-local
# name, and a `using namespace` at file scope reaches the files after it (only the literal
# suffixes' namespaces are pulled in so).
# The argument is not named "on": if() would read that name as the constant ON, whatever its value.
function(halvex_unity target enabled batch)
  if(NOT enabled)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ flags a file-local type used in a header's template once the file is not the main
    # file of its compile, which in a batch is every file but none.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# halvex_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per module, named halvex_<name>, with src/ as its include root.
function(halvex_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  string(REPLACE "/" "_" target "halvex_${name}")
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} halvex_warnings)
  halvex_use_pch(${target})
  halvex_unity(${target} ${HALVEX_UNITY_MODULES} ${HALVEX_UNITY_MODULE_BATCH})
endfunction()

# halvex_test(<name> SOURCES ... DEPS ... [TIMEOUT <seconds>] [LABELS <label>...] [LOCK <name>]):
# one GoogleTest executable, discovered by CTest; TIMEOUT replaces the default limit of each of its
# tests, LABELS lets `ctest -L` pick them out, and LOCK runs its tests one at a time.
function(halvex_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  string(REPLACE "/" "_" target "test_${name}")
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                          halvex_warnings)
  halvex_use_pch(${target} halvex_test_pch)
  # A batch compiles the code its files share (GoogleTest, Asio's coroutine machinery, the test
  # support) once instead of once per file. Files of one test executable must therefore not
  # define the same helper twice; shared helpers live in the module's test header.
  halvex_unity(${target} ${HALVEX_UNITY_TESTS} ${HALVEX_UNITY_BATCH})
  set(properties ENVIRONMENT "HALVEX_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_TIMEOUT)
    list(APPEND properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_LABELS)
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  if(ARG_LOCK)
    # Tests holding the same lock run one at a time, beside every other test.
    list(APPEND properties RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()
