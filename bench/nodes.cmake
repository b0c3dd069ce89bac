# Benchmarks that start node processes and post to them over the API: the BFT validators and
# the one node end to end. They run the node program.
foreach(name bft e2e)
  qchain_bench(NAME ${name}_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/${name}_bench.cc
    DEPS qchain_service_rpc qchain_qovaros qchain_consensus_single qchain_ledger_utils
         qchain_state qchain_network qchain_crypto_client qchain_crypto_core qchain_txhash
         qchain_storage qchain_testing PkgConfig::CPP_HTTPLIB)
  if(TARGET ${name}_bench)
    add_dependencies(${name}_bench qchain)
  endif()
endforeach()
qchain_test(NAME qchain_bench_trunk_watch_test SRCS ${CMAKE_CURRENT_LIST_DIR}/trunk_watch_test.cc)
