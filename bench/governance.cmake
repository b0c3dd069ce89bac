find_package(leveldb CONFIG REQUIRED)
qchain_bench(NAME governance_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/governance_bench.cc
  DEPS qchain_proposal qchain_manager qchain_sandbox qchain_logs leveldb::leveldb)
