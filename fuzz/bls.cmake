qchain_fuzz(NAME bls_fuzz SRCS bls_fuzz.cc DEPS qchain_crypto_core qchain_bls12381)
