qchain_fuzz(NAME acl_fuzz SRCS acl_fuzz.cc DEPS qchain_acl_rule qchain_acl_utils)
