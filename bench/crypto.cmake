find_package(OpenSSL 3 REQUIRED)
qchain_bench(NAME crypto_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cc
  DEPS qchain_crypto_client qchain_crypto_core OpenSSL::Crypto)
