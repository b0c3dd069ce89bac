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
  set_property(GLOBAL APPEND PROPERTY QCHAIN_TESTS ${A_NAME})
  set(props LABELS $<TARGET_PROPERTY:${A_NAME},QCHAIN_TEST_LABEL>)
  if(A_ENV)
    list(APPEND props ENVIRONMENT "${A_ENV}")
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# An end-to-end test in Python over real node processes: SCRIPT, beside the calling
# CMakeLists.txt, runs with the source and build folders and then ARGS. Labelled "threads"
# (the nodes it starts run threads) for the sanitizer runs.
function(qchain_node_test)
  cmake_parse_arguments(A "" "NAME;SCRIPT;TIMEOUT;COST" "ARGS" ${ARGN})
  add_test(NAME ${A_NAME}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${A_SCRIPT} ${CMAKE_SOURCE_DIR}
            ${CMAKE_BINARY_DIR} ${A_ARGS})
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS threads COST ${A_COST})
endfunction()

# The label that picks a test binary for the sanitizer runs CI makes after `make test`:
# "threads" when it starts threads (ThreadSanitizer and AddressSanitizer), "decoders" when it
# decodes outside input (AddressSanitizer), "plain" otherwise. A binary starts threads when its
# own code, a library it links (directly or not) or a program it runs (its added dependencies)
# holds code that starts one: a thread, a gRPC server or channel, a LevelDB database (its
# compaction thread) or an HTTP server. A binary decodes outside input when its folder is one of
# QCHAIN_DECODER_DIRS (or below one). The labels are set once every target is known
# (qchain_label_tests, called last by the top CMakeLists.txt); the binaries of each group build
# with the target qchain_tests_<label>.
set(QCHAIN_THREAD_CODE
  "std::(thread|jthread|async)|pthread_create|ServerBuilder|Create(Custom)?Channel|leveldb::DB::Open|httplib::Server|prometheus::Exposer")
set(QCHAIN_DECODER_DIRS
  protos lib/json lib/config lib/storage lib/bigint lorvic crypto/core crypto/gm kernel/network
  crypto/common/math/bls12381 bcs/network/p2pv2 test/p2pv2_host
  kernel/contract/bridge kernel/permission bcs/contract/qvm bcs/contract/evm bcs/contract/native bcs/ledger/qledger/ledger
  bcs/ledger/qledger/qldgpb bcs/ledger/qledger/tx bcs/ledger/qledger/state/utxo service/common
  service/pb logvane test/lorvic test/schemas test/storage test/evm)

# Sets ${out} to TRUE when `target` or what it links or runs starts threads (memoised).
function(qchain_starts_threads target out)
  if(NOT TARGET ${target})
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    qchain_starts_threads(${aliased} v)
    set(${out} ${v} PARENT_SCOPE)
    return()
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  get_property(known TARGET ${target} PROPERTY QCHAIN_STARTS_THREADS SET)
  if(known)
    get_target_property(v ${target} QCHAIN_STARTS_THREADS)
    set(${out} ${v} PARENT_SCOPE)
    return()
  endif()
  # A cycle ends here as "no"; the answer is fixed on the way back.
  set_property(TARGET ${target} PROPERTY QCHAIN_STARTS_THREADS FALSE)
  set(v FALSE)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(srcs ${target} SOURCES)
  foreach(f ${srcs})
    get_filename_component(f ${f} ABSOLUTE BASE_DIR ${dir})
    if(EXISTS ${f} AND NOT IS_DIRECTORY ${f})
      file(STRINGS ${f} starts REGEX "${QCHAIN_THREAD_CODE}")
      if(starts)
        set(v TRUE)
        break()
      endif()
    endif()
  endforeach()
  if(NOT v)
    set(next)
    foreach(p LINK_LIBRARIES INTERFACE_LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
      get_target_property(l ${target} ${p})
      if(l)
        list(APPEND next ${l})
      endif()
    endforeach()
    foreach(d ${next})
      qchain_starts_threads(${d} dv)
      if(dv)
        set(v TRUE)
        break()
      endif()
    endforeach()
  endif()
  set_property(TARGET ${target} PROPERTY QCHAIN_STARTS_THREADS ${v})
  set(${out} ${v} PARENT_SCOPE)
endfunction()

function(qchain_label_tests)
  foreach(label threads decoders plain)
    add_custom_target(qchain_tests_${label})
  endforeach()
  get_property(tests GLOBAL PROPERTY QCHAIN_TESTS)
  foreach(t ${tests})
    qchain_starts_threads(${t} threads)
    # Code of the test's folder that no target lists (headers included by the test).
    get_target_property(dir ${t} SOURCE_DIR)
    if(NOT threads)
      file(GLOB folder_code ${dir}/*.cc ${dir}/*.h)
      foreach(f ${folder_code})
        file(STRINGS ${f} starts REGEX "${QCHAIN_THREAD_CODE}")
        if(starts)
          set(threads TRUE)
          break()
        endif()
      endforeach()
    endif()
    set(label plain)
    if(threads)
      set(label threads)
    else()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
      foreach(d ${QCHAIN_DECODER_DIRS})
        if(rel STREQUAL d OR rel MATCHES "^${d}/")
          set(label decoders)
        endif()
      endforeach()
    endif()
    # A binary may name its label itself (QCHAIN_LABEL_OVERRIDE), to stay out of the sanitizer
    # steps until it passes there.
    get_target_property(override ${t} QCHAIN_LABEL_OVERRIDE)
    if(override)
      set(label ${override})
    endif()
    set_property(TARGET ${t} PROPERTY QCHAIN_TEST_LABEL ${label})
    add_dependencies(qchain_tests_${label} ${t})
  endforeach()
  # Tests that run the node's programs (added with add_test and the label "threads").
  foreach(p qchain qchain-cli qchain-runinit)
    if(TARGET ${p})
      add_dependencies(qchain_tests_threads ${p})
    endif()
  endforeach()
endfunction()

# Links `target` with the node's allocator: jemalloc where it is installed, unless a sanitizer
# brings its own allocator. Under the node's hundred-odd threads glibc's malloc either contends
# on a few arenas or keeps freed memory spread over many (cmd/qchain/main.cc).
function(qchain_link_node_allocator target)
  if(QCHAIN_SANITIZE OR QCHAIN_FUZZ)
    return()
  endif()
  find_library(QCHAIN_JEMALLOC NAMES jemalloc)
  if(QCHAIN_JEMALLOC)
    target_link_libraries(${target} PRIVATE ${QCHAIN_JEMALLOC})
  else()
    message(WARNING "jemalloc not found (scripts/install-deps): ${target} uses glibc's malloc")
  endif()
endfunction()

# NODE_ALLOCATOR: the benchmark runs the node's code in its own process, so it allocates as the
# node does (qchain_link_node_allocator).
function(qchain_bench)
  if(NOT QCHAIN_BUILD_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(A "NODE_ALLOCATOR" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} qchain_testing benchmark::benchmark)
  if(A_NODE_ALLOCATOR)
    qchain_link_node_allocator(${A_NAME})
  endif()
endfunction()

# Every target defined in `dir` and the folders below it, into `out`.
function(qchain_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${subs})
    qchain_targets_below(${s} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Warnings for every program, test, benchmark and fuzz target below `dir` (libraries set
# theirs in qchain_library); tables of cases may leave members to their defaults.
function(qchain_warn_executables dir)
  qchain_targets_below(${dir} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_compile_options(${t} PRIVATE -Wall -Wextra -Wno-unused-parameter
                             -Wno-missing-field-initializers)
    endif()
  endforeach()
endfunction()

# Precompiled headers (QCHAIN_PCH, on by default in clang builds): every library, program and
# test reads one precompiled set of outside headers (cmake/pch/) before its sources. Each kind of
# target whose compile flags differ (-fPIC libraries, -fPIE programs, tests that also read
# GoogleTest's headers) builds the set once, in a host target of its own, and the others reuse it.
function(qchain_precompile_headers dir)
  if(NOT TARGET qchain_pch_lib)
    set(host ${CMAKE_SOURCE_DIR}/cmake/pch/host.cc)
    add_library(qchain_pch_lib STATIC ${host})
    add_executable(qchain_pch_exe ${host})
    add_executable(qchain_pch_test ${host})
    foreach(kind lib exe)
      target_precompile_headers(qchain_pch_${kind} PRIVATE
        "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/common.h>")
    endforeach()
    target_precompile_headers(qchain_pch_test PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/test.h>")
    # The macros those headers' libraries ask their users to define.
    find_package(leveldb CONFIG REQUIRED)
    foreach(kind lib exe test)
      target_link_libraries(qchain_pch_${kind} PRIVATE leveldb::leveldb)
    endforeach()
    target_link_libraries(qchain_pch_test PRIVATE GTest::gmock GTest::gtest_main)
  endif()
  get_property(tests GLOBAL PROPERTY QCHAIN_TESTS)
  qchain_targets_below(${dir} targets)
  foreach(t ${targets})
    if(t MATCHES "^qchain_pch_")
      continue()
    endif()
    # The set is C++ only: a target with C sources (the contract C runtime) reads none.
    get_target_property(srcs ${t} SOURCES)
    set(has_c FALSE)
    foreach(s ${srcs})
      if(s MATCHES "\\.c$")
        set(has_c TRUE)
      endif()
    endforeach()
    if(has_c)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_precompile_headers(${t} REUSE_FROM qchain_pch_lib)
    elseif(type STREQUAL "EXECUTABLE" AND t IN_LIST tests)
      target_precompile_headers(${t} REUSE_FROM qchain_pch_test)
    elseif(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${t} REUSE_FROM qchain_pch_exe)
    endif()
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
