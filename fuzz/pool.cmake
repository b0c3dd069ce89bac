qchain_fuzz(NAME pool_fuzz SRCS pool_fuzz.cc DEPS qchain_tx)
