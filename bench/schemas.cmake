qchain_bench(NAME schemas_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/schemas_bench.cc
  DEPS qchain_qldgpb qchain_service_common qchain_service_rpc_wire)
