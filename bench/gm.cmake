find_package(OpenSSL 3 REQUIRED)
qchain_bench(NAME gm_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/gm_bench.cc
  DEPS qchain_gm_sm2 qchain_gm_sm3 OpenSSL::Crypto)
