qchain_fuzz(NAME qtoken_fuzz SRCS qtoken_fuzz.cc
  DEPS qchain_qtoken qchain_manager qchain_sandbox qchain_crypto_client qchain_json)
