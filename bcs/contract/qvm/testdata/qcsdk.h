/* The C library of the test contracts: the node's imports, a bump allocator, a small protobuf
 * codec and one function per syscall. Contracts are built with clang --target=wasm32. */
#ifndef QCSDK_H_
#define QCSDK_H_

typedef unsigned int u32;
typedef int i32;
typedef unsigned long long u64;
typedef unsigned long size_t;

#define QC_IMPORT(name) __attribute__((import_module("env"), import_name(name)))
#define QC_EXPORT(name) __attribute__((export_name(name)))

/* Syscalls. */
QC_IMPORT("_call_method")
u32 qc_call_method(const char* method, u32 mlen, const void* req, u32 rlen);
QC_IMPORT("_call_method_v2")
u32 qc_call_method_v2(const char* method, u32 mlen, const void* req, u32 rlen, void* resp,
                      u32 resp_len, u32* success);
QC_IMPORT("_fetch_response") u32 qc_fetch_response(void* buf, u32 len);
/* Runtime imports. */
QC_IMPORT("getTotalMemory") u32 qc_total_memory(void);
QC_IMPORT("_abort") u32 qc_abort(void);
QC_IMPORT("___syscall146") u32 qc_writev(u32 which, u32* varargs);
QC_IMPORT("_emscripten_memcpy_big") u32 qc_memcpy_big(void* dest, const void* src, u32 n);
/* Built-in functions. */
QC_IMPORT("_qvm_hash")
u32 qc_hash(const char* name, const void* in, u32 inlen, void* out, u32 outlen);
QC_IMPORT("_qvm_encode")
u32 qc_encode(const char* name, const void* in, u32 inlen, char** out, u32* outlen);
QC_IMPORT("_qvm_decode")
u32 qc_decode(const char* name, const void* in, u32 inlen, char** out, u32* outlen);
QC_IMPORT("_qvm_ecverify")
i32 qc_ecverify(const void* pub, u32 publen, const void* sig, u32 siglen, const void* hash,
                u32 hashlen);
QC_IMPORT("_qvm_addr_from_pubkey") char* qc_addr_from_pubkey(const void* pub, u32 publen);

void* memcpy(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
void* memmove(void* d, const void* s, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
void* malloc(size_t n);

/* A byte string inside contract memory. */
typedef struct {
  const char* p;
  u32 n;
} qc_bytes;
qc_bytes qc_str(const char* s);
int qc_eq(qc_bytes a, qc_bytes b);

/* A growing output buffer. */
typedef struct {
  char* p;
  u32 n, cap;
} qc_buf;
void qc_buf_put(qc_buf* b, const void* p, u32 n);
void qc_buf_varint(qc_buf* b, u64 v);
void qc_pb_bytes(qc_buf* b, u32 field, qc_bytes v);
void qc_pb_varint(qc_buf* b, u32 field, u64 v);
void qc_pb_msg(qc_buf* b, u32 field, const qc_buf* m);

/* Reading a protobuf message field by field. */
typedef struct {
  const char* p;
  const char* end;
} qc_pb_reader;
/* Next field: 1 with its number, wire type and value (bytes for wire type 2, varint otherwise),
 * 0 at the end or on malformed data. */
int qc_pb_next(qc_pb_reader* r, u32* field, u32* wire, qc_bytes* bytes, u64* varint);

/* Syscalls: each answers 1 on success; on failure *resp holds the error text. */
int qc_syscall(const char* method, const qc_buf* req, qc_bytes* resp);

/* The call's argument `name`, or an empty value with 0. */
int qc_arg(const char* name, qc_bytes* value);
int qc_get(qc_bytes key, qc_bytes* value);
int qc_put(qc_bytes key, qc_bytes value);
int qc_del(qc_bytes key);
/* Up to `cap` keys in [start, limit); `each` sees every key and value. */
int qc_range(qc_bytes start, qc_bytes limit, u32 cap, void (*each)(qc_bytes, qc_bytes, void*),
             void* arg);
int qc_transfer(qc_bytes to, qc_bytes amount);
int qc_emit_event(qc_bytes name, qc_bytes body);
/* Calls another contract; its response status, message and body. */
int qc_call(qc_bytes module, qc_bytes contract, qc_bytes method, const qc_bytes* keys,
            const qc_bytes* values, u32 nargs, i32* status, qc_bytes* message, qc_bytes* body);
void qc_output(i32 status, qc_bytes message, qc_bytes body);
void qc_ok(qc_bytes body);
void qc_error(qc_bytes message);
/* Writes to standard output: the call's debug log. */
void qc_print(qc_bytes text);

/* Decimal helpers. */
u64 qc_atou(qc_bytes s);
qc_bytes qc_utoa(u64 v);

#endif
