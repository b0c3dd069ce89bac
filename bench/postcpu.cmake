find_package(OpenSSL 3 REQUIRED)
qchain_bench(NAME postcpu_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/postcpu_bench.cc
  DEPS qchain_state qchain_crypto_core OpenSSL::Crypto)
