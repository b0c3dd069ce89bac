qchain_fuzz(NAME api_json_fuzz SRCS api_json_fuzz.cc DEPS qchain_service_common)
