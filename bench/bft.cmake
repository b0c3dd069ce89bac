qchain_bench(NAME bft_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/bft_bench.cc
  DEPS qchain_service_rpc qchain_qovaros qchain_consensus_single qchain_ledger_utils qchain_state
       qchain_network qchain_crypto_client qchain_crypto_core qchain_txhash qchain_storage
       qchain_testing PkgConfig::CPP_HTTPLIB)
if(TARGET bft_bench)
  # The benchmark runs the node program.
  add_dependencies(bft_bench qchain)
endif()
