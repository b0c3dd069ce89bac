qchain_fuzz(NAME vdpos_fuzz SRCS vdpos_fuzz.cc DEPS qchain_consensus_vdpos qchain_sandbox)
