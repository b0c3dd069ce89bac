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
  qchain_sanitizer_label(${A_NAME} label ${A_SRCS})
  set(props LABELS ${label})
  if(A_ENV)
    list(APPEND props ENVIRONMENT "${A_ENV}")
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# The label that picks a test binary for the sanitizer runs CI makes after `make test`:
# "threads" when its sources or its folder's code start threads (ThreadSanitizer and
# AddressSanitizer), "decoders" when its folder decodes outside input (AddressSanitizer),
# "plain" otherwise. The binaries of each group build with the target qchain_tests_<label>.
set(QCHAIN_DECODER_DIRS
  protos lib/json lib/config lib/storage lib/bigint lorvic crypto/core crypto/gm kernel/network
  kernel/contract/bridge kernel/permission bcs/ledger/qledger/ledger bcs/ledger/qledger/tx
  bcs/ledger/qledger/state/utxo service/common service/pb logvane)
function(qchain_sanitizer_label target out)
  file(GLOB folder_code ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(label plain)
  foreach(f ${ARGN} ${folder_code})
    get_filename_component(f ${f} ABSOLUTE)
    if(EXISTS ${f})
      file(STRINGS ${f} starts REGEX "std::(thread|jthread|async)|pthread_create|ServerBuilder")
      if(starts)
        set(label threads)
        break()
      endif()
    endif()
  endforeach()
  if(label STREQUAL "plain")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(d ${QCHAIN_DECODER_DIRS})
      if(rel STREQUAL d OR rel MATCHES "^${d}/")
        set(label decoders)
      endif()
    endforeach()
  endif()
  if(NOT TARGET qchain_tests_${label})
    add_custom_target(qchain_tests_${label})
  endif()
  add_dependencies(qchain_tests_${label} ${target})
  set(${out} ${label} PARENT_SCOPE)
endfunction()

function(qchain_bench)
  if(NOT QCHAIN_BUILD_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} qchain_testing benchmark::benchmark)
endfunction()

# Warnings for every program, test, benchmark and fuzz target below `dir` (libraries set
# theirs in qchain_library); tables of cases may leave members to their defaults.
function(qchain_warn_executables dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_compile_options(${t} PRIVATE -Wall -Wextra -Wno-unused-parameter
                             -Wno-missing-field-initializers)
    endif()
  endforeach()
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${subs})
    qchain_warn_executables(${s})
  endforeach()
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
