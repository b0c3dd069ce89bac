qchain_bench(NAME qvm_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/qvm_bench.cc
  DEPS qchain_qvm qchain_manager qchain_sandbox qchain_testwat)
if(TARGET qvm_bench)
  target_compile_definitions(qvm_bench PRIVATE QCHAIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(qvm_bench qchain_qvm_test_contracts)
endif()
