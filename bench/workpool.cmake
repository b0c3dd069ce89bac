qchain_bench(NAME workpool_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/workpool_bench.cc
  DEPS qchain_workpool)
