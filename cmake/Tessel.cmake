# Shared build settings and helpers for every folder of the tree.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

# Our own code builds without warnings, and a new one fails the build.
# Third-party headers come in through imported targets, whose include
# folders CMake passes as system folders, so their warnings stay out.
option(TESSEL_WERROR "Fail the build on a compiler warning in our own code" ON)
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# GCC 12 reports every coroutine frame of Asio's awaitables as freed by a
# mismatched operator delete (the frame's own class-scope new/delete pair):
# a known false positive that would bury real warnings.
add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>)
# GCC 12 at -O3 also warns of overlapping copies inside libstdc++'s own
# string concatenation ("a" + s + "b"), another known false positive.
add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-restrict>)
if(TESSEL_WERROR)
  add_compile_options(-Werror)
endif()
# Asio/Beast: no deprecated interfaces, coroutines on.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

if(TESSEL_SANITIZE)
  # Everything builds with AddressSanitizer; -g1 keeps Beast translation
  # units at a tolerable compile time while sanitizer reports still name
  # functions and lines. Programs link both sanitizers' run-times, so the
  # libraries named by tessel_undefined_checks can use UBSan's.
  set(TESSEL_SAN_FLAGS -fsanitize=address -fno-omit-frame-pointer)
  # GCC warns of maybe-uninitialized values that the sanitizers' own code
  # paths make up (inside libstdc++'s <regex>, for one); the release build
  # keeps that warning.
  add_compile_options(${TESSEL_SAN_FLAGS} -O1 -g1 -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(TESSEL_SANITIZE=1)
endif()

# tessel_undefined_checks(<target>...): the libraries that take bytes from
# outside (HTTP framing, JSON-RPC, NAS replies, text decoding) also build
# with UndefinedBehaviorSanitizer, which stops a test at the first finding.
# Its instrumentation doubles the compile time of a template-heavy unit, so
# the rest of the tree, which only handles what these libraries decoded,
# runs under AddressSanitizer alone; the fuzz targets build these libraries
# with UBSan too.
function(tessel_undefined_checks)
  if(TESSEL_SANITIZE)
    foreach(t IN LISTS ARGN)
      target_compile_options(${t} PRIVATE -fsanitize=undefined -fno-sanitize-recover=undefined)
    endforeach()
  endif()
endfunction()

# tessel_test_code(<target>...): code that only tests run (test programs,
# test doubles, test-support libraries) builds at -O0, which halves the
# compile time of a test file full of templates.
function(tessel_test_code)
  if(TESSEL_SANITIZE)
    foreach(t IN LISTS ARGN)
      target_compile_options(${t} PRIVATE -O0)
    endforeach()
  endif()
endfunction()

# Every target compiles its sources as one unit: the files of a folder share
# most of their headers and template instances, which are then parsed and
# built once instead of once per file. Helpers local to a file therefore
# need names of their own within their folder.
set(CMAKE_UNITY_BUILD ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE 0)
# (A unity file includes the sources, so GCC takes their local types for
# types of a header.)
add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
if(TESSEL_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(pugixml REQUIRED)

# The source root is an include root: headers are included by their folder,
# e.g. #include "pkg/errors/errors.h". The build root holds generated code
# (the protocol buffers' headers), which is not ours to keep warning-free.
include_directories(${CMAKE_SOURCE_DIR})
include_directories(SYSTEM ${CMAKE_BINARY_DIR})

# Test-support code (helper libraries, fake daemons for tests) is built only
# for tests and benchmarks, never into a build without them.
if(TESSEL_TESTS OR TESSEL_BENCH)
  set(TESSEL_TEST_SUPPORT ON)
else()
  set(TESSEL_TEST_SUPPORT OFF)
endif()

# tessel_test(<name> SOURCES ... LIBS ...): one GoogleTest executable that
# CTest runs as one test, from its own build folder. Every test links the
# test-support library (tests/support); only what it uses is taken in.
function(tessel_test name)
  if(NOT TESSEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tessel_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tessel_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TESSEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};TESSEL_BINARY_DIR=${CMAKE_BINARY_DIR};LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()
