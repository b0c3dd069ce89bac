qchain_bench(NAME pairing_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/pairing_bench.cc
  DEPS qchain_crypto_core qchain_bls12381 qchain_snark)
target_compile_definitions(pairing_bench PRIVATE
  QCHAIN_NPM_DIR="${CMAKE_BINARY_DIR}/npm" QCHAIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
