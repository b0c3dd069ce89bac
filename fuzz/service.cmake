qchain_fuzz(NAME api_json_fuzz SRCS api_json_fuzz.cc DEPS qchain_service_common)
# The framing of HTTP requests in front of the gateway and the metrics page.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
qchain_fuzz(NAME http_request_fuzz
  SRCS http_request_fuzz.cc ${CMAKE_SOURCE_DIR}/service/rpc/http_front.cc
  DEPS qchain_workpool qchain_utils PkgConfig::CPP_HTTPLIB)
