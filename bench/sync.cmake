qchain_bench(NODE_ALLOCATOR NAME sync_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cc
  DEPS qchain_qovaros qchain_p2pv1 qchain_consensus_single qchain_ledger_utils qchain_state
       qchain_network qchain_acl_utils qchain_crypto_client qchain_crypto_core qchain_txhash
       qchain_storage qchain_metrics qchain_testing)
