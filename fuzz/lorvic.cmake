qchain_fuzz(NAME lorvic_fuzz SRCS lorvic_fuzz.cc DEPS qchain_exec)
