# The syscall server contracts call through, over the in-memory state of the sandbox.
qchain_fuzz(NAME bridge_fuzz SRCS bridge_fuzz.cc DEPS qchain_bridge qchain_sandbox)
