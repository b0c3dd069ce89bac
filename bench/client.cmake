qchain_bench(NAME client_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/client_bench.cc
  DEPS qchain_client_cmd)
