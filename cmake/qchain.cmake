# Shared build helpers.
#
#   qchain_library(NAME <target> SRCS <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   qchain_test(NAME <target> SRCS <files...> [DEPS <targets...>] [ENV <VAR=value...>])
#   qchain_bench(NAME <target> SRCS <files...> [DEPS <targets...>])
#   qchain_add_subdirs()   adds every child folder holding a CMakeLists.txt
#   qchain_proto_library(...) see protos.cmake

include_guard(GLOBAL)
find_package(Threads REQUIRED)
find_package(GTest)
find_package(benchmark QUIET)
include(GoogleTest)

# Absolute paths tests use to find the sources and the independent checkers.
set(QCHAIN_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(QCHAIN_NPM_DIR ${CMAKE_SOURCE_DIR}/build/npm CACHE PATH "npm packages used by tests")

function(qchain_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(compiled ${A_SRCS})
  list(FILTER compiled INCLUDE REGEX "\\.(cc|cpp|c)$")
  if(NOT compiled)
    # Headers only.
    add_library(${A_NAME} INTERFACE ${A_SRCS})
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS} ${A_PRIVATE_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${A_NAME} STATIC ${A_SRCS})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${A_NAME} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
endfunction()

function(qchain_test)
  if(NOT QCHAIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;ENV" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_definitions(${A_NAME} PRIVATE
    QCHAIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QCHAIN_NPM_DIR="${QCHAIN_NPM_DIR}"
    QCHAIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} qchain_testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${A_ENV}")
endfunction()

function(qchain_bench)
  if(NOT QCHAIN_BUILD_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

function(qchain_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
include(protos)
