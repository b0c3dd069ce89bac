qchain_bench(NAME parachain_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/parachain_bench.cc
  DEPS qchain_qovaros qchain_qovaros_asyncworker qchain_consensus_single qchain_ledger_utils
       qchain_state qchain_network qchain_crypto_client qchain_txhash qchain_storage
       qchain_testing)
