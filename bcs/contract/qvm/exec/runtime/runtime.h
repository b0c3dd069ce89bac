/* The node's side of the C runtime of compiled contracts: loading a library, making instances,
 * running exports and reading gas. Traps never unwind through the caller: every entry point that
 * runs library code returns QVM_TRAPPED when the run ended in a trap, and qvm_last_trap tells
 * which. A thread runs one contract call at a time; nested calls from host functions are
 * allowed. */
#ifndef QVM_RUNTIME_H_
#define QVM_RUNTIME_H_

#include <stdint.h>

#include "bcs/contract/qvm/exec/runtime/wasm-rt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qvm_context qvm_context_t;

typedef struct {
  void* env;
  wasm_rt_func_handle_t (*resolve_func)(void* env, const char* module, const char* name);
  int64_t (*resolve_global)(void* env, const char* module, const char* name);
  uint32_t (*call_func)(void* env, wasm_rt_func_handle_t func, qvm_context_t* ctx,
                        uint32_t* params, uint32_t count);
} qvm_resolver_t;

typedef struct {
  wasm_rt_type_t* params;
  wasm_rt_type_t* results;
  uint32_t param_count;
  uint32_t result_count;
} FuncType;

typedef struct {
  void* dlhandle;
  FuncType* func_types;
  uint32_t func_type_count;
  qvm_resolver_t resolver;
  void* (*new_handle_func)(qvm_context_t* ctx);
  void (*init_func_types)(void* code);
  void (*init_import_funcs)(void* code);
  /* Whether the library's gas checks call the checkpoint (older builds do not). */
  int checkpoints;
} qvm_code_t;

struct qvm_context {
  qvm_code_t* code;
  void* module_handle;
  wasm_rt_memory_t* mem;
  wasm_rt_table_t* table;
  /* The most pages the instance's memory may reach; set before new_handle runs. */
  uint32_t page_limit;
  /* Bytes reserved for the memory at its largest (mem->data spans them). */
  uint64_t mem_reserved;
  /* A wall-clock bound on the context's runs, in CLOCK_MONOTONIC nanoseconds; 0: none. Only
   * libraries whose gas checks call the checkpoint see it. */
  int64_t deadline_ns;
  /* While a bounded run goes on: the real gas limit (the instance's holds a checkpoint). */
  int64_t real_limit;
  int bounded;
  /* Bytes mapped for the instance record (module_handle), which holds the operand-stack slots:
   * an anonymous mapping, so a context costs only the pages its run touches. */
  uint64_t handle_size;
};

/* Results of the entry points that run library code. */
enum { QVM_MISSING = 0, QVM_OK = 1, QVM_TRAPPED = 2 };

/* What ended the last trapped run on this thread: a wasm_rt_trap_t code, QVM_TRAP_TEXT with
 * `text`, or QVM_TRAP_HOST when the host recorded its own trap (qvm_host_trap). */
enum { QVM_TRAP_TEXT = -1, QVM_TRAP_HOST = -2, QVM_TRAP_DEADLINE = -3 };
typedef struct {
  int code;
  char text[256];
} qvm_trap_info_t;
const qvm_trap_info_t* qvm_last_trap(void);

qvm_code_t* qvm_new_code(const char* module_path, qvm_resolver_t resolver);
int qvm_init_code(qvm_code_t* code);
void qvm_release_code(qvm_code_t* code);
int qvm_init_context(qvm_context_t* ctx, qvm_code_t* code, uint64_t gas_limit,
                     uint32_t page_limit);
void qvm_release_context(qvm_context_t* ctx);
uint32_t qvm_call(qvm_context_t* ctx, const char* name, int64_t* params, int64_t param_len,
                  int64_t* ret);
uint64_t qvm_gas_used(qvm_context_t* ctx);
void qvm_reset_gas_used(qvm_context_t* ctx);
/* Adds `amount` to the gas used; 0, or 1 (nothing added) when the sum would pass the limit. */
int qvm_charge_gas(qvm_context_t* ctx, int64_t amount);
uint32_t qvm_mem_static_top(qvm_context_t* ctx);
/* The gas between two looks at the clock in a run bound by a deadline (default 1 << 20, about a
 * millisecond of compiled code); for tests. */
void qvm_set_checkpoint_gas(int64_t gas);
void* qvm_malloc(uint32_t size);
void init_go_trap(void);

/* Ends the run in progress with a text trap (generated code and the runtime's own failures). */
void qvm_raise(const char* msg) __attribute__((noreturn));
void go_qvm_trap(wasm_rt_trap_t code) __attribute__((noreturn));
/* Called by a host callback before it returns: the run ends with QVM_TRAP_HOST as soon as the
 * callback is back in the runtime. */
void qvm_host_trap(void);

#ifdef __cplusplus
}
#endif

#endif /* QVM_RUNTIME_H_ */
