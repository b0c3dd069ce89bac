qchain_bench(NODE_ALLOCATOR NAME stateplay_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/stateplay_bench.cc
  DEPS qchain_state qchain_acl_utils qchain_crypto_core)
