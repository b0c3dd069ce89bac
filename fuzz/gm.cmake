qchain_fuzz(NAME gm_signatures_fuzz SRCS gm_signatures_fuzz.cc
  DEPS qchain_gm_signature qchain_gm_hdapi qchain_gm_keychain)
