qchain_bench(NAME p2pv2_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/p2pv2_bench.cc
  DEPS qchain_p2pv2 qchain_p2pv1 qchain_network qchain_network_p2p qchain_testing)
