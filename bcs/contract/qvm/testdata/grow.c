/* Grows its memory: "pages" more pages, each touched and summed back, the sum stored under
 * "sum"; answers memory.grow's result and the new page count. */
#include "qcsdk.h"

QC_EXPORT("_initialize") void initialize(void) { qc_ok(qc_str("ok")); }

QC_EXPORT("_grow") void grow(void) {
  qc_bytes arg;
  qc_arg("pages", &arg);
  const u32 pages = (u32)qc_atou(arg);
  const u32 before = (u32)__builtin_wasm_memory_size(0);
  const i32 old = (i32)__builtin_wasm_memory_grow(0, pages);
  if (old < 0) {
    qc_error(qc_str("grow refused"));
    return;
  }
  volatile unsigned char* p = (volatile unsigned char*)(before * 65536u);
  u32 sum = 0;
  for (u32 i = 0; i < pages * 65536u; i += 512) p[i] = (unsigned char)(i >> 9);
  for (u32 i = 0; i < pages * 65536u; i += 512) sum = sum * 31u + p[i];
  qc_put(qc_str("sum"), qc_utoa(sum));
  qc_buf out = {0, 0, 0};
  qc_bytes a = qc_utoa((u64)old), b = qc_utoa((u64)__builtin_wasm_memory_size(0));
  qc_buf_put(&out, a.p, a.n);
  qc_buf_put(&out, " ", 1);
  qc_buf_put(&out, b.p, b.n);
  qc_bytes body = {out.p, out.n};
  qc_ok(body);
}

/* A byte `at` past the end of memory: the trap of an access out of bounds. */
QC_EXPORT("_peek") void peek(void) {
  qc_bytes arg;
  qc_arg("at", &arg);
  volatile unsigned char* p = (volatile unsigned char*)(u32)qc_atou(arg);
  qc_ok(qc_utoa(*p));
}
