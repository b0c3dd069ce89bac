# Posting under one key, and the number rules of verification (amounts, digit bounds, gas).
qchain_fuzz(NAME posting_fuzz SRCS posting_fuzz.cc DEPS qchain_state qchain_crypto_core qchain_testing)
qchain_fuzz(NAME numbers_fuzz SRCS numbers_fuzz.cc
  DEPS qchain_state qchain_txgen qchain_state_fee qchain_bigint)
# Blocks played and walked back over the state.
qchain_fuzz(NAME play_walk_fuzz SRCS play_walk_fuzz.cc DEPS qchain_state qchain_crypto_core
  qchain_testing)
