qchain_bench(NAME lorvic_bench SRCS lorvic_bench.cc DEPS qchain_exec)
