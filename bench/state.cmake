qchain_bench(NAME state_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/state_bench.cc
  DEPS qchain_utxo qchain_qmodel qchain_meta qchain_state_context qchain_storage)
