qchain_fuzz(NAME envelope_fuzz SRCS envelope_fuzz.cc
  DEPS qchain_protos qchain_qldgpb qchain_qpb qchain_chainedbft_pb)
qchain_fuzz(NAME transaction_fuzz SRCS transaction_fuzz.cc DEPS qchain_qldgpb)
