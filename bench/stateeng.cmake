find_package(OpenSSL 3 REQUIRED)
qchain_bench(NODE_ALLOCATOR NAME stateeng_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/stateeng_bench.cc
  DEPS qchain_state qchain_crypto_core OpenSSL::Crypto)
