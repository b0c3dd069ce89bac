qchain_bench(NAME native_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/native_bench.cc
  DEPS qchain_native qchain_sandbox qchain_testing)
if(TARGET native_bench)
  add_dependencies(native_bench qchain_native_testprog qchain_bridge_pb_python)
  target_compile_definitions(native_bench PRIVATE
    QCHAIN_NATIVE_TESTPROG="$<TARGET_FILE:qchain_native_testprog>"
    QCHAIN_NATIVE_TESTDATA="${CMAKE_SOURCE_DIR}/bcs/contract/native/testdata"
    QCHAIN_PYTHON_PROTO_DIR="${QCHAIN_PYTHON_PROTO_DIR}")
  if(TARGET qchain_native_java_contract)
    add_dependencies(native_bench qchain_native_java_contract)
    target_compile_definitions(native_bench PRIVATE
      QCHAIN_NATIVE_JAVA_JAR="${CMAKE_BINARY_DIR}/bcs/contract/native/native_counter.jar")
  endif()
endif()
