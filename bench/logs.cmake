qchain_bench(NAME logs_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/logs_bench.cc
  DEPS qchain_logs qchain_logvane)
