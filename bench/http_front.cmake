qchain_bench(NAME http_front_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/http_front_bench.cc
  DEPS qchain_service_rpc PkgConfig::CPP_HTTPLIB)
