find_package(leveldb CONFIG REQUIRED)
qchain_bench(NAME ledger_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/ledger_bench.cc
  DEPS qchain_ledger qchain_txgen leveldb::leveldb)
