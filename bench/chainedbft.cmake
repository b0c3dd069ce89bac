qchain_bench(NAME chainedbft_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/chainedbft_bench.cc
  DEPS qchain_chainedbft qchain_crypto_client qchain_network_context qchain_crypto_core
       OpenSSL::Crypto)
