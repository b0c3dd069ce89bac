qchain_bench(NAME engine_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cc
  DEPS qchain_qovaros qchain_consensus_single qchain_ledger_utils qchain_state qchain_network
       qchain_crypto_client qchain_crypto_core qchain_txhash qchain_storage qchain_testing)
