# Contract bytecode on the EVM, and the ABI codec on outside specifications and data.
qchain_fuzz(NAME evm_fuzz SRCS evm_fuzz.cc DEPS qchain_evm_vm qchain_evm_abi)
