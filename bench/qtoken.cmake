find_package(leveldb CONFIG REQUIRED)
qchain_bench(NAME qtoken_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/qtoken_bench.cc
  DEPS qchain_qtoken qchain_manager qchain_sandbox qchain_crypto_client leveldb::leveldb)
