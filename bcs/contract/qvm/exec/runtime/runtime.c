/*
 * Loads a compiled contract as a shared library, gives it a table of runtime callbacks and runs
 * its exports, turning traps into return codes. A code passes through qvm_new_code and
 * qvm_init_code, then serves contexts that are set up, called and released before the code itself
 * is. A failing callback fills last_trap and long-jumps to the innermost guard, set by
 * qvm_init_code, qvm_init_context or qvm_call. Guards, trap record and host-trap flag are
 * thread-local. The instance record holds the gas count and limit, which deadline runs lower
 * temporarily to get regular looks at the clock.
 */
#define _GNU_SOURCE
#include "bcs/contract/qvm/exec/runtime/runtime.h"

#include <dlfcn.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

/* One guard per entry point running library code on this thread, innermost first. */
typedef struct qvm_guard {
  jmp_buf env;
  /* Guards live in the stack frames of their entry points, so each must be unlinked before its
     function returns. The link lets a nested call trap without ending the outer one. */
  struct qvm_guard* prev;
} qvm_guard;

static _Thread_local qvm_guard* guard_top;
/* Keeps the latest trap until another replaces it; a successful run doesn't clear it, so read it
   only after QVM_TRAPPED. */
static _Thread_local qvm_trap_info_t last_trap;
static _Thread_local int host_trap_pending;

/* Read when a library is loaded, so init_go_trap must run before qvm_new_code to affect that
   library. */
static void (*trap_handler)(wasm_rt_trap_t code);
static int64_t checkpoint_gas = (int64_t)1 << 20;

/* A step of at least 1 keeps the next checkpoint above the gas already used, unless the real limit
   comes first. */
void qvm_set_checkpoint_gas(int64_t gas) { checkpoint_gas = gas > 0 ? gas : 1; }

/* The monotonic clock isn't moved by changes to the system time, and deadline_ns is measured on
   the same clock. */
static int64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* The limit a bounded run's gas checks see next: one checkpoint's gas past `used`, never past
 * the real limit. */
static int64_t next_checkpoint(const qvm_context_t* ctx, int64_t used) {
  int64_t next;
  if (__builtin_add_overflow(used, checkpoint_gas, &next) || next > ctx->real_limit) {
    return ctx->real_limit;
  }
  return next;
}

const qvm_trap_info_t* qvm_last_trap(void) { return &last_trap; }

static void jump_out(void) __attribute__((noreturn));
/* Callers fill last_trap first. Without a guard there is no frame to return to, so the process
   aborts. The guard is unlinked by the setjmp branch that receives the jump, not here. */
static void jump_out(void) {
  if (guard_top == NULL) {
    fprintf(stderr, "panic:%d\n", last_trap.code);
    abort();
  }
  longjmp(guard_top->env, 1);
}

void go_qvm_trap(wasm_rt_trap_t code) {
  last_trap.code = (int)code;
  last_trap.text[0] = 0;
  jump_out();
}

void qvm_raise(const char* msg) {
  last_trap.code = QVM_TRAP_TEXT;
  /* Messages over 255 characters are cut. The fixed format keeps percent signs in msg from being
     interpreted. */
  snprintf(last_trap.text, sizeof last_trap.text, "%s", msg);
  jump_out();
}

/* Only sets a flag, so the host callback returns normally; a jump from inside it would skip the
   cleanup of its frames. */
void qvm_host_trap(void) { host_trap_pending = 1; }

static void check_host_trap(void) {
  if (!host_trap_pending) return;
  /* Cleared before the jump, or the next host callback on this thread would seem to trap as well. */
  host_trap_pending = 0;
  last_trap.code = QVM_TRAP_HOST;
  last_trap.text[0] = 0;
  jump_out();
}

static void _wasm_rt_trap(wasm_rt_trap_t code) {
  fprintf(stderr, "panic:%d\n", (int)code);
  abort();
}

void init_go_trap(void) { trap_handler = go_qvm_trap; }

/* Returns zeroed memory and never NULL: failure raises a trap. Size 0 still asks for one byte,
   because calloc may return NULL for an empty request. */
void* qvm_malloc(uint32_t size) {
  void* p = calloc(1, size == 0 ? 1 : size);
  if (p == NULL) qvm_raise("run out of memory");
  return p;
}

/* Gives equal signatures the same index, counted from 1: a first signature gets 1, a different one
   2, and the first again 1. The type arrays end up owned by the code, or are freed when a match
   exists. */
static uint32_t rt_register_func_type(void* ctx, uint32_t params, uint32_t results, ...) {
  qvm_code_t* code = (qvm_code_t*)ctx;
  wasm_rt_type_t* p = (wasm_rt_type_t*)qvm_malloc(params * sizeof(wasm_rt_type_t));
  wasm_rt_type_t* r = (wasm_rt_type_t*)qvm_malloc(results * sizeof(wasm_rt_type_t));
  va_list ap;
  va_start(ap, results);
  for (uint32_t i = 0; i < params; ++i) p[i] = (wasm_rt_type_t)va_arg(ap, int);
  for (uint32_t i = 0; i < results; ++i) r[i] = (wasm_rt_type_t)va_arg(ap, int);
  va_end(ap);
  for (uint32_t i = 0; i < code->func_type_count; ++i) {
    FuncType* t = &code->func_types[i];
    if (t->param_count == params && t->result_count == results &&
        memcmp(t->params, p, params * sizeof *p) == 0 &&
        memcmp(t->results, r, results * sizeof *r) == 0) {
      free(p);
      free(r);
      return i + 1;
    }
  }
  FuncType* grown =
      (FuncType*)realloc(code->func_types, (code->func_type_count + 1) * sizeof(FuncType));
  /* A failed realloc leaves the old array valid for qvm_release_code. The two new arrays belong to
     nobody yet, so they are freed before the jump. */
  if (grown == NULL) {
    free(p);
    free(r);
    qvm_raise("run out of memory");
  }
  code->func_types = grown;
  grown[code->func_type_count].params = p;
  grown[code->func_type_count].results = r;
  grown[code->func_type_count].param_count = params;
  grown[code->func_type_count].result_count = results;
  return ++code->func_type_count;
}

/* The memory is reserved at its largest and opened as it grows, so its bytes never move. A
 * memory with no page allowed (cap 0) maps nothing. */
static void rt_allocate_memory(void* c, wasm_rt_memory_t* memory, uint32_t initial_pages,
                               uint32_t max_pages) {
  qvm_context_t* ctx = (qvm_context_t*)c;
  /* The cap is the smallest of the context's limit, the module's maximum and 65536. With a limit
     of 3, a maximum of 100 and 2 initial pages, 3 pages are reserved and 2 opened. */
  uint64_t cap = ctx->page_limit;
  if (max_pages < cap) cap = max_pages;
  if (cap > 65536) cap = 65536;
  if (initial_pages > cap) qvm_raise("memory above the page limit");
  memory->data = NULL;
  memory->pages = initial_pages;
  memory->max_pages = (uint32_t)cap;
  memory->size = 0;
  ctx->mem = memory;
  if (cap == 0) return;
  uint64_t reserve = cap * 65536;
  void* p = mmap(NULL, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) qvm_raise("run out of memory");
  /* Address and length are recorded before mprotect can fail, so releasing the context also unmaps
     a reservation that was never opened. */
  memory->data = (uint8_t*)p;
  ctx->mem_reserved = reserve;
  uint64_t len = (uint64_t)initial_pages * 65536;
  if (len != 0 && mprotect(p, len, PROT_READ | PROT_WRITE) != 0) qvm_raise("run out of memory");
  /* 65536 pages make 2^32 bytes: the 32-bit size wraps to 0 as the record's width demands; the
   * generated code reads the size through qvm-side helpers that use the page count. */
  memory->size = (uint32_t)len;
}

/* Grows in place within the reservation: the previous page count, or 0xFFFFFFFF when the
 * memory would pass its cap. */
static uint32_t rt_grow_memory(void* c, wasm_rt_memory_t* memory, uint32_t pages) {
  (void)c;
  /* The 64-bit sum can't wrap, even for a request of 0xFFFFFFFF pages. Asking for 0 pages just
     returns the current count. */
  uint64_t old = memory->pages;
  uint64_t want = old + pages;
  if (want > memory->max_pages || (pages != 0 && memory->data == NULL)) return 0xFFFFFFFFu;
  if (pages != 0) {
    if (mprotect(memory->data + old * 65536, (uint64_t)pages * 65536, PROT_READ | PROT_WRITE) !=
        0) {
      return 0xFFFFFFFFu;
    }
    memory->pages = (uint32_t)want;
    memory->size = (uint32_t)(want * 65536);
  }
  return (uint32_t)old;
}

static void rt_allocate_table(void* c, wasm_rt_table_t* table, uint32_t elements,
                              uint32_t max_elements) {
  qvm_context_t* ctx = (qvm_context_t*)c;
  /* A table declared with no elements still gets 10 zeroed slots. */
  table->size = elements == 0 ? 10 : elements;
  table->max_size = max_elements;
  table->data = (wasm_rt_elem_t*)qvm_malloc(table->size * (uint32_t)sizeof(wasm_rt_elem_t));
  ctx->table = table;
}

/* The instance record is the first block new_handle takes: the context holds it at once, so
 * a trap later in new_handle (a memory above its cap) still frees it with the context. */
static void* rt_malloc(void* c, uint32_t size) {
  qvm_context_t* ctx = (qvm_context_t*)c;
  if (ctx->module_handle != NULL) return qvm_malloc(size);
  /* Megabytes of slots, mostly never touched: zeroed pages from the kernel on first use rather
   * than a zeroing of the whole record at every call. */
  const size_t len = size == 0 ? 1 : size;
  void* p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) qvm_raise("run out of memory");
  ctx->module_handle = p;
  ctx->handle_size = len;
  return p;
}

/* Returns 1 after moving the instance's limit ahead, or 0 when no bounded run is going on or the
   real limit is passed. With used at 1048580 and plenty of gas left, the new limit is 2097156. An
   expired deadline jumps out instead of returning. */
static int rt_gas_checkpoint(void* c, int64_t used) {
  qvm_context_t* ctx = (qvm_context_t*)c;
  if (!ctx->bounded || used > ctx->real_limit) return 0;
  if (monotonic_ns() >= ctx->deadline_ns) {
    last_trap.code = QVM_TRAP_DEADLINE;
    last_trap.text[0] = 0;
    jump_out();
  }
  ((_wasm_rt_handle_t*)ctx->module_handle)->gas.limit = next_checkpoint(ctx, used);
  return 1;
}

static wasm_rt_func_handle_t rt_resolve_func(void* c, const char* module, const char* name) {
  /* The argument is the code, since qvm_init_code passes it to init_import_funcs; the
     function-call and global callbacks receive a context. */
  qvm_code_t* code = (qvm_code_t*)c;
  wasm_rt_func_handle_t h = code->resolver.resolve_func(code->resolver.env, module, name);
  check_host_trap();
  return h;
}

static uint32_t rt_call_func(void* c, wasm_rt_func_handle_t func, uint32_t* params,
                             uint32_t count) {
  qvm_context_t* ctx = (qvm_context_t*)c;
  qvm_resolver_t* r = &ctx->code->resolver;
  /* The host may start a nested qvm_call from here. When it records a trap, its return value is
     dropped. */
  uint32_t v = r->call_func(r->env, func, ctx, params, count);
  check_host_trap();
  return v;
}

static int64_t rt_resolve_global(void* c, const char* module, const char* name) {
  qvm_context_t* ctx = (qvm_context_t*)c;
  qvm_resolver_t* r = &ctx->code->resolver;
  int64_t v = r->resolve_global(r->env, module, name);
  check_host_trap();
  return v;
}

/* RTLD_NOW makes unresolved symbols fail here and not in the middle of a run, and RTLD_LOCAL keeps
   the equally named entry points of different libraries apart. Failures return NULL with the
   library closed. */
qvm_code_t* qvm_new_code(const char* module_path, qvm_resolver_t resolver) {
  void* h = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
  if (h == NULL) {
    fprintf(stderr, "dlopen:%s\n", dlerror());
    return NULL;
  }
  void (*init_rt_ops)(wasm_rt_ops_t*) = (void (*)(wasm_rt_ops_t*))dlsym(h, "init_rt_ops");
  if (init_rt_ops == NULL) {
    fprintf(stderr, "function init_rt_ops not found\n");
    dlclose(h);
    return NULL;
  }
  wasm_rt_ops_t ops;
  ops.wasm_rt_trap = trap_handler != NULL ? trap_handler : _wasm_rt_trap;
  ops.wasm_rt_register_func_type = rt_register_func_type;
  ops.wasm_rt_allocate_memory = rt_allocate_memory;
  ops.wasm_rt_grow_memory = rt_grow_memory;
  ops.wasm_rt_allocate_table = rt_allocate_table;
  ops.wasm_rt_malloc = rt_malloc;
  ops.wasm_rt_resolve_func = rt_resolve_func;
  ops.wasm_rt_call_func = rt_call_func;
  ops.wasm_rt_resolve_global = rt_resolve_global;
  ops.wasm_rt_gas_checkpoint = rt_gas_checkpoint;
  init_rt_ops(&ops);
  static const char* const names[] = {"init_func_types", "init_import_funcs", "new_handle"};
  static const char* const missing[] = {"function init_func_types not found\n",
                                        "function init_import_funcs not found\n",
                                        "new_handle function not found\n"};
  void* found[3];
  for (int i = 0; i < 3; ++i) {
    found[i] = dlsym(h, names[i]);
    if (found[i] == NULL) {
      fputs(missing[i], stderr);
      dlclose(h);
      return NULL;
    }
  }
  /* Zeroed, so qvm_release_code works even if no function type was ever registered. */
  qvm_code_t* code = (qvm_code_t*)calloc(1, sizeof(qvm_code_t));
  if (code == NULL) {
    dlclose(h);
    return NULL;
  }
  code->dlhandle = h;
  code->resolver = resolver;
  code->init_func_types = (void (*)(void*))found[0];
  code->init_import_funcs = (void (*)(void*))found[1];
  code->new_handle_func = (void* (*)(qvm_context_t*))found[2];
  code->checkpoints = dlsym(h, "qvm_gas_checkpoints") != NULL;
  return code;
}

int qvm_init_code(qvm_code_t* code) {
  qvm_guard g;
  g.prev = guard_top;
  /* Returns 0 when set and 1 after a trap. The guard is linked only afterwards, once its jump
     buffer is filled. On a trap the caller still owns the code and must release it. */
  if (setjmp(g.env) != 0) {
    guard_top = g.prev;
    return QVM_TRAPPED;
  }
  guard_top = &g;
  code->init_func_types(code);
  code->init_import_funcs(code);
  guard_top = g.prev;
  return QVM_OK;
}

/* Contexts must be gone by now: they run functions of the library closed here. */
void qvm_release_code(qvm_code_t* code) {
  if (code == NULL) return;
  for (uint32_t i = 0; i < code->func_type_count; ++i) {
    free(code->func_types[i].params);
    free(code->func_types[i].results);
  }
  free(code->func_types);
  if (code->dlhandle != NULL) dlclose(code->dlhandle);
  free(code);
}

int qvm_init_context(qvm_context_t* ctx, qvm_code_t* code, uint64_t gas_limit,
                     uint32_t page_limit) {
  /* The context must arrive zeroed apart from its deadline, since rt_malloc takes a null
     module_handle to mean the first block. The page limit has to be in place before new_handle
     allocates memory. After QVM_TRAPPED, qvm_release_context frees whatever was already attached. */
  ctx->code = code;
  ctx->page_limit = page_limit;
  qvm_guard g;
  g.prev = guard_top;
  if (setjmp(g.env) != 0) {
    guard_top = g.prev;
    return QVM_TRAPPED;
  }
  guard_top = &g;
  void* h = code->new_handle_func(ctx);
  guard_top = g.prev;
  ctx->module_handle = h;
  /* Any negative limit stops every charge, as -1 does (the count is never negative); the
   * generated checks rely on a limit of -1 or above (limit - sum cannot overflow). */
  ((_wasm_rt_handle_t*)h)->gas.limit = gas_limit > INT64_MAX ? -1 : (int64_t)gas_limit;
  return QVM_OK;
}

void qvm_release_context(qvm_context_t* ctx) {
  /* The instance record is unmapped last, because the memory and table records read here may lie
     inside it. */
  if (ctx->mem != NULL && ctx->mem->data != NULL) munmap(ctx->mem->data, ctx->mem_reserved);
  if (ctx->table != NULL) free(ctx->table->data);
  if (ctx->module_handle != NULL) munmap(ctx->module_handle, ctx->handle_size);
  ctx->handle_size = 0;
  ctx->mem = NULL;
  ctx->table = NULL;
  ctx->module_handle = NULL;
  ctx->code = NULL;
  ctx->mem_reserved = 0;
}

uint32_t qvm_call(qvm_context_t* ctx, const char* name, int64_t* params, int64_t param_len,
                  int64_t* ret) {
  int64_t (*fn)(void*, int64_t*, int64_t) =
      (int64_t (*)(void*, int64_t*, int64_t))dlsym(ctx->code->dlhandle, name);
  /* An unknown export is reported before any state changes, and *ret is written only on QVM_OK. */
  if (fn == NULL) return QVM_MISSING;
  _wasm_rt_handle_t* h = (_wasm_rt_handle_t*)ctx->module_handle;
  /* A trap skips the exit code of the abandoned frames, so call depth and stack top are saved here
     and put back by hand. Neither changes after setjmp, so both are still defined after the jump. */
  const uint32_t depth = h->call_stack_depth;
  void* const top = h->stack_top;
  /* The outermost run of a context with a deadline runs between checkpoints; nested runs share
   * them. */
  const int arm = ctx->deadline_ns != 0 && ctx->code->checkpoints && !ctx->bounded;
  if (arm) {
    /* With a limit of 1 << 30 and nothing used, the instance sees 1 << 20 until its first
       checkpoint. Both exits below restore the real limit; otherwise later runs would stop at a
       stale checkpoint. */
    ctx->real_limit = h->gas.limit;
    ctx->bounded = 1;
    h->gas.limit = next_checkpoint(ctx, h->gas.used);
  }
  qvm_guard g;
  g.prev = guard_top;
  if (setjmp(g.env) != 0) {
    guard_top = g.prev;
    h->call_stack_depth = depth;
    h->stack_top = top;
    if (arm) {
      h->gas.limit = ctx->real_limit;
      ctx->bounded = 0;
    }
    return QVM_TRAPPED;
  }
  guard_top = &g;
  int64_t r = fn(ctx->module_handle, params, param_len);
  guard_top = g.prev;
  if (arm) {
    h->gas.limit = ctx->real_limit;
    ctx->bounded = 0;
  }
  *ret = r;
  return QVM_OK;
}

/* This and the accessors below need a context that qvm_init_context set up successfully: they read
   the instance record without a null check. */
uint64_t qvm_gas_used(qvm_context_t* ctx) {
  return (uint64_t)((_wasm_rt_handle_t*)ctx->module_handle)->gas.used;
}
void qvm_reset_gas_used(qvm_context_t* ctx) {
  ((_wasm_rt_handle_t*)ctx->module_handle)->gas.used = 0;
}
int qvm_charge_gas(qvm_context_t* ctx, int64_t amount) {
  wasm_rt_gas_t* g = &((_wasm_rt_handle_t*)ctx->module_handle)->gas;
  /* A bounded run's instance holds a checkpoint: host charges go up to the real limit (a count
   * past the checkpoint sends the library's next gas check to the checkpoint). */
  const int64_t limit = ctx->bounded ? ctx->real_limit : g->limit;
  int64_t sum;
  /* Reaching the limit exactly is allowed: with 90 used of 100, a charge of 10 passes and 11 is
     refused. Under a limit of -1 even a charge of 0 is refused. */
  if (amount < 0 || __builtin_add_overflow(g->used, amount, &sum) || sum > limit) return 1;
  g->used = sum;
  return 0;
}
uint32_t qvm_mem_static_top(qvm_context_t* ctx) {
  return ((_wasm_rt_handle_t*)ctx->module_handle)->static_top;
}
