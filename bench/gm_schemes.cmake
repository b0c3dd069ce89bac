find_package(OpenSSL 3 REQUIRED)
qchain_bench(NAME gm_schemes_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/gm_schemes_bench.cc
  DEPS qchain_gm_signature qchain_gm_multisign qchain_gm_schnorr_sign qchain_gm_schnorr_ring_sign
       qchain_gm_sign qchain_gm_hash OpenSSL::Crypto)
