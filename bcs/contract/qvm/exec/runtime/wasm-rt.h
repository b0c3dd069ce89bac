/* The interface between a compiled contract library and the node's C runtime. The node writes
 * this file beside every translation it compiles. */
#ifndef WASM_RT_H_
#define WASM_RT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The call depth at which generated code traps with WASM_RT_TRAP_EXHAUSTION. */
#ifndef WASM_RT_MAX_CALL_STACK_DEPTH
#define WASM_RT_MAX_CALL_STACK_DEPTH 500
#endif

typedef enum {
  WASM_RT_TRAP_NONE = 0,
  WASM_RT_TRAP_OOB = 1,
  WASM_RT_TRAP_INT_OVERFLOW = 2,
  WASM_RT_TRAP_DIV_BY_ZERO = 3,
  WASM_RT_TRAP_INVALID_CONVERSION = 4,
  WASM_RT_TRAP_UNREACHABLE = 5,
  WASM_RT_TRAP_CALL_INDIRECT = 6,
  WASM_RT_TRAP_EXHAUSTION = 7,
  WASM_RT_TRAP_GAS_EXHAUSTION = 8,
  WASM_RT_TRAP_INVALID_ARGUMENT = 9
} wasm_rt_trap_t;

typedef enum { WASM_RT_I32 = 0, WASM_RT_I64 = 1, WASM_RT_F32 = 2, WASM_RT_F64 = 3 } wasm_rt_type_t;

typedef void (*wasm_rt_anyfunc_t)(void);

typedef struct {
  uint32_t func_type;
  wasm_rt_anyfunc_t func;
} wasm_rt_elem_t;

typedef struct {
  uint8_t* data;
  uint32_t pages;
  uint32_t max_pages;
  uint32_t size;
} wasm_rt_memory_t;

typedef struct {
  wasm_rt_elem_t* data;
  uint32_t max_size;
  uint32_t size;
} wasm_rt_table_t;

/* The gas count (never negative) and the limit a charge may reach (never below -1). */
typedef struct {
  int64_t used;
  int64_t limit;
} wasm_rt_gas_t;

typedef void* wasm_rt_func_handle_t;

typedef struct {
  void (*wasm_rt_trap)(wasm_rt_trap_t code);
  uint32_t (*wasm_rt_register_func_type)(void* ctx, uint32_t params, uint32_t results, ...);
  void (*wasm_rt_allocate_memory)(void* ctx, wasm_rt_memory_t* memory, uint32_t initial_pages,
                                  uint32_t max_pages);
  uint32_t (*wasm_rt_grow_memory)(void* ctx, wasm_rt_memory_t* memory, uint32_t pages);
  void (*wasm_rt_allocate_table)(void* ctx, wasm_rt_table_t* table, uint32_t elements,
                                 uint32_t max_elements);
  void* (*wasm_rt_malloc)(void* ctx, uint32_t size);
  wasm_rt_func_handle_t (*wasm_rt_resolve_func)(void* ctx, const char* module, const char* name);
  uint32_t (*wasm_rt_call_func)(void* ctx, wasm_rt_func_handle_t func, uint32_t* params,
                                uint32_t count);
  int64_t (*wasm_rt_resolve_global)(void* ctx, const char* module, const char* name);
  /* Called by a gas check whose count `used` passed the instance's limit: 1 when the charge
   * goes on (the limit was a checkpoint of a run bound by a deadline that has not passed, and
   * the next checkpoint is set), 0 when the run ends in a gas trap. */
  int (*wasm_rt_gas_checkpoint)(void* ctx, int64_t used);
} wasm_rt_ops_t;

/* The fixed beginning of every instance record a library's new_handle returns. The runtime
 * puts call_stack_depth and stack_top (where a run entered from a host function places its
 * frame) back as they were when a run it started ends in a trap. */
typedef struct {
  void* user_ctx;
  wasm_rt_gas_t gas;
  uint32_t call_stack_depth;
  uint32_t static_top;
  void* stack_top;
} _wasm_rt_handle_t;

#ifdef __cplusplus
}
#endif

#endif /* WASM_RT_H_ */
