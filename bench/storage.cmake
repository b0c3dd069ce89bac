find_package(leveldb CONFIG REQUIRED)
qchain_bench(NAME storage_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cc
  DEPS qchain_storage leveldb::leveldb)
