# Build conventions shared by every halvex target.

# Asio and Beast are compiled once, in halvex_asio; every translation unit must agree on it.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB
  BOOST_URL_NO_LIB)

if(HALVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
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

# halvex_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per module, named halvex_<name>, with src/ as its include root.
function(halvex_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  string(REPLACE "/" "_" target "halvex_${name}")
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} halvex_warnings)
endfunction()

# halvex_test(<name> SOURCES ... DEPS ...): one GoogleTest executable, discovered by CTest.
function(halvex_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" target "test_${name}")
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                          halvex_warnings)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "HALVEX_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
