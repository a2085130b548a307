# Third-party libraries, all from Debian's packages (scripts/setup installs them).

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url system)
# Boost.JSON runs on every call. The release build compiles its sources (they ship with its
# headers) into the executables, so that the profile the release build is laid out by covers that
# code too and calls into it go straight there; every other build links the shared library.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_library(halvex_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
  target_link_libraries(halvex_boost_json PUBLIC Boost::headers Boost::container)
else()
  add_library(halvex_boost_json INTERFACE)
  target_link_libraries(halvex_boost_json INTERFACE Boost::json)
endif()
add_library(halvex::boost_json ALIAS halvex_boost_json)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 CONFIG QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)

if(NOT TARGET CLI11::CLI11)
  # Debian ships CLI11 as headers only; an interface target keeps the link lines uniform.
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
endif()

# BLAKE3 from the official C sources that Debian packages with the Rust crate.
file(GLOB HALVEX_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT HALVEX_BLAKE3_DIRS)
list(POP_BACK HALVEX_BLAKE3_DIRS HALVEX_BLAKE3_DIR)
if(NOT HALVEX_BLAKE3_DIR OR NOT EXISTS "${HALVEX_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev")
endif()
# The x86-64 assembly is only for x86-64; every other processor (and a build with
# HALVEX_BLAKE3_SIMD off) gets the portable C implementation alone, which any C compiler builds.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(HALVEX_BLAKE3_SIMD_DEFAULT ON)
else()
  set(HALVEX_BLAKE3_SIMD_DEFAULT OFF)
endif()
option(HALVEX_BLAKE3_SIMD "Build BLAKE3's x86-64 assembly" ${HALVEX_BLAKE3_SIMD_DEFAULT})
add_library(halvex_blake3 STATIC
  ${HALVEX_BLAKE3_DIR}/blake3.c
  ${HALVEX_BLAKE3_DIR}/blake3_dispatch.c
  ${HALVEX_BLAKE3_DIR}/blake3_portable.c)
if(HALVEX_BLAKE3_SIMD)
  enable_language(ASM)
  target_sources(halvex_blake3 PRIVATE
    ${HALVEX_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${HALVEX_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${HALVEX_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${HALVEX_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
else()
  # The dispatcher then calls the portable code only (and no NEON code, which is not built).
  target_compile_definitions(halvex_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2
                                                   BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()
target_include_directories(halvex_blake3 SYSTEM PUBLIC ${HALVEX_BLAKE3_DIR})
set_target_properties(halvex_blake3 PROPERTIES C_STANDARD 99)
add_library(halvex::blake3 ALIAS halvex_blake3)

if(HALVEX_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(HALVEX_BENCH AND NOT HALVEX_FUZZ)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    set(HALVEX_BENCH OFF)
  endif()
endif()
