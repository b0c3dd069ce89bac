qchain_fuzz(NAME lorvic_fuzz SRCS lorvic_fuzz.cc DEPS qchain_exec)
# The contract code manager's caches and size cap on outside sequences of loads.
qchain_fuzz(NAME qvm_loader_fuzz SRCS qvm_loader_fuzz.cc DEPS qchain_qvm qchain_crypto_hash)
