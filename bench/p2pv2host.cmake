find_package(OpenSSL 3 REQUIRED)
qchain_bench(NAME p2pv2host_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/p2pv2host_bench.cc
  DEPS qchain_p2pv2_host qchain_p2pv2_plaintext OpenSSL::Crypto)
