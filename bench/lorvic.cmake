# The native kernels are built with clang -O2 when clang is present (the reference the
# interpreter is measured against), else with the tree's C compiler; each kernel starts on a
# 64-byte boundary, so the reference does not move with where the link puts it (fib ran 0.22 or
# 0.26 ms by its address alone).
find_program(LORVIC_BENCH_CLANG NAMES clang clang-14)
set(_kernels ${CMAKE_CURRENT_SOURCE_DIR}/lorvic_kernels.c)
if(LORVIC_BENCH_CLANG)
  set(_kernels_obj ${CMAKE_CURRENT_BINARY_DIR}/lorvic_kernels.o)
  add_custom_command(OUTPUT ${_kernels_obj}
                     COMMAND ${LORVIC_BENCH_CLANG} -O2 -fno-fast-math -falign-functions=64 -c ${_kernels}
                             -o ${_kernels_obj}
                     DEPENDS ${_kernels} COMMENT "clang -O2 lorvic_kernels.c")
  set_source_files_properties(${_kernels_obj} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(_kernels ${_kernels_obj})
endif()
qchain_bench(NAME lorvic_bench SRCS lorvic_bench.cc ${_kernels}
  DEPS qchain_exec qchain_testwat qchain_qvm_wasm2c qchain_qvm_compile qchain_qvm_exec)
