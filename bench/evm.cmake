find_package(nlohmann_json REQUIRED)
qchain_bench(NAME evm_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/evm_bench.cc
  DEPS qchain_evm_vm qchain_evm_abi qchain_utils nlohmann_json::nlohmann_json)
if(TARGET evm_bench)
  target_link_libraries(evm_bench PRIVATE ${QCHAIN_GMP_LIB})
  target_compile_definitions(evm_bench PRIVATE QCHAIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QCHAIN_NPM_DIR="${QCHAIN_NPM_DIR}")
endif()
