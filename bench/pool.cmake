qchain_bench(NAME pool_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/pool_bench.cc DEPS qchain_tx)
