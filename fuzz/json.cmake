qchain_fuzz(NAME json_fuzz SRCS json_fuzz.cc DEPS qchain_json)
