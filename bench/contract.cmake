qchain_bench(NAME contract_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/contract_bench.cc DEPS qchain_sandbox)
