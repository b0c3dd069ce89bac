find_package(OpenSSL 3 REQUIRED)
qchain_bench(NAME consensus_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/pow_bench.cc
  DEPS qchain_consensus_pow qchain_crypto_client OpenSSL::Crypto)
qchain_bench(NAME vdpos_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/vdpos_bench.cc
  DEPS qchain_consensus_vdpos qchain_consensus_single qchain_crypto_client)
