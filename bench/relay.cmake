qchain_bench(NODE_ALLOCATOR NAME relay_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cc
  DEPS qchain_qovaros qchain_p2pv1 qchain_consensus_single qchain_ledger_utils qchain_state
       qchain_network qchain_crypto_client qchain_txhash qchain_storage qchain_testing GTest::gtest)
