/*
 * Gives contracts a small runtime with no C library: memory and string functions, protobuf
 * encoding and decoding, and wrappers over the host's calls. A wrapper builds its request in a
 * qc_buf, sends it with qc_syscall and, where it needs the answer, walks it with qc_pb_next.
 * Slices handed back point into the heap copy of the response and stay valid because memory is
 * never reused. The heap-top word must be set before the first allocation. A contract reads its
 * input with qc_arg and answers through qc_ok or qc_error, which both end in SetOutput.
 */
#include "qcsdk.h"

/* The heap-top word the node sets up before the first call. */
#define QC_HEAP_TOP ((u32*)924)

/* Bump allocator: rounds the top up to 8 and moves it past the block. With the top at 1001, 10
   bytes are placed at 1008 and the top becomes 1018. */
void* malloc(size_t n) {
  u32 top = (*QC_HEAP_TOP + 7u) & ~7u;
  u32 end = top + (u32)n;
  /* end < top catches a sum that wrapped past 32 bits. A refused request leaves the top unchanged. */
  if (end < top || end > qc_total_memory()) return 0;
  *QC_HEAP_TOP = end;
  return (void*)top;
}

QC_EXPORT("_malloc") void* qc_export_malloc(u32 n) { return malloc(n); }
/* The top only moves forward, so there is nothing to give back. */
QC_EXPORT("_free") void qc_export_free(void* p) { (void)p; }

void* memcpy(void* d, const void* s, size_t n) {
  char* dp = (char*)d;
  const char* sp = (const char*)s;
  while (n--) *dp++ = *sp++;
  return d;
}
void* memmove(void* d, const void* s, size_t n) {
  char* dp = (char*)d;
  const char* sp = (const char*)s;
  /* Copying starts at the end that keeps overlapping source bytes from being overwritten before
     they are read. */
  if (dp < sp) {
    while (n--) *dp++ = *sp++;
  } else {
    while (n--) dp[n] = sp[n];
  }
  return d;
}
void* memset(void* d, int c, size_t n) {
  char* dp = (char*)d;
  while (n--) *dp++ = (char)c;
  return d;
}
int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

/* Borrows s without copying, so the string must outlive the result. */
qc_bytes qc_str(const char* s) {
  qc_bytes b = {s, (u32)strlen(s)};
  return b;
}
/* Comparing lengths first keeps memcmp within both slices. */
int qc_eq(qc_bytes a, qc_bytes b) { return a.n == b.n && memcmp(a.p, b.p, a.n) == 0; }

/* Capacity starts at 64 and doubles until the data fits: 60 bytes used plus 200 more goes 128,
   256, 512. Growing moves the data, so earlier copies of b->p go stale. */
void qc_buf_put(qc_buf* b, const void* p, u32 n) {
  if (b->n + n > b->cap) {
    u32 cap = b->cap ? b->cap * 2 : 64;
    while (cap < b->n + n) cap *= 2;
    char* q = (char*)malloc(cap);
    if (!q) qc_abort();
    if (b->n) memcpy(q, b->p, b->n);
    b->p = q;
    b->cap = cap;
  }
  memcpy(b->p + b->n, p, n);
  b->n += n;
}
/* Low seven bits first, with the high bit set while more follow: 300 becomes 0xAC 0x02. Zero still
   takes one byte, and a u64 at most ten. */
void qc_buf_varint(qc_buf* b, u64 v) {
  char tmp[10];
  u32 n = 0;
  do {
    char c = (char)(v & 0x7f);
    v >>= 7;
    if (v) c |= (char)0x80;
    tmp[n++] = c;
  } while (v);
  qc_buf_put(b, tmp, n);
}
void qc_pb_bytes(qc_buf* b, u32 field, qc_bytes v) {
  qc_buf_varint(b, (u64)(field << 3 | 2));
  qc_buf_varint(b, v.n);
  qc_buf_put(b, v.p, v.n);
}
void qc_pb_varint(qc_buf* b, u32 field, u64 v) {
  qc_buf_varint(b, (u64)(field << 3));
  qc_buf_varint(b, v);
}
/* The length is written before the content, so m must be complete by now. */
void qc_pb_msg(qc_buf* b, u32 field, const qc_buf* m) {
  qc_bytes v = {m->p, m->n};
  qc_pb_bytes(b, field, v);
}

static int read_varint(qc_pb_reader* r, u64* v) {
  u64 x = 0;
  u32 shift = 0;
  while (r->p < r->end && shift < 64) {
    unsigned char c = (unsigned char)*r->p++;
    x |= (u64)(c & 0x7f) << shift;
    if (!(c & 0x80)) {
      *v = x;
      return 1;
    }
    shift += 7;
  }
  return 0;
}

/* Returns 1 for each field, filling bytes or varint according to the wire type. The end of input,
   damaged data and any wire type other than 0 and 2 all return 0, so callers cannot tell them
   apart. */
int qc_pb_next(qc_pb_reader* r, u32* field, u32* wire, qc_bytes* bytes, u64* varint) {
  u64 tag, v;
  if (r->p >= r->end || !read_varint(r, &tag)) return 0;
  *field = (u32)(tag >> 3);
  *wire = (u32)(tag & 7);
  if (*wire == 0) {
    if (!read_varint(r, &v)) return 0;
    *varint = v;
    return 1;
  }
  if (*wire == 2) {
    /* Checking the length against the remaining bytes keeps the slice inside the message. */
    if (!read_varint(r, &v) || v > (u64)(r->end - r->p)) return 0;
    bytes->p = r->p;
    bytes->n = (u32)v;
    r->p += v;
    return 1;
  }
  return 0;
}

/* Returns the host's success flag; on 0, resp holds the error text. Responses up to 256 bytes
   arrive in one host call. */
int qc_syscall(const char* method, const qc_buf* req, qc_bytes* resp) {
  char small[256];
  u32 ok = 0;
  u32 n = qc_call_method_v2(method, (u32)strlen(method), req->p, req->n, small, sizeof small, &ok);
  if (n <= sizeof small) {
    char* p = (char*)malloc(n ? n : 1);
    /* small ends with this function, so the response has to move to the heap. */
    memcpy(p, small, n);
    resp->p = p;
    resp->n = n;
    return (int)ok;
  }
  char* p = (char*)malloc(n);
  /* A response that did not fit stays pending on the host, and the fetch must ask for exactly its
     length. The flag comes from this call, as the first one left ok unwritten. */
  ok = qc_fetch_response(p, n);
  resp->p = p;
  resp->n = n;
  return (int)ok;
}

static qc_buf empty_buf(void) {
  qc_buf b = {0, 0, 0};
  return b;
}

/* Asks the host for all arguments on every use and returns the first match. A missing name gives 0
   and an empty value. */
int qc_arg(const char* name, qc_bytes* value) {
  qc_buf req = empty_buf();
  qc_bytes resp;
  qc_bytes want = qc_str(name);
  value->p = "";
  value->n = 0;
  if (!qc_syscall("GetCallArgs", &req, &resp)) return 0;
  qc_pb_reader r = {resp.p, resp.p + resp.n};
  u32 f, w;
  qc_bytes b;
  u64 v;
  while (qc_pb_next(&r, &f, &w, &b, &v)) {
    if (f != 2 || w != 2) continue;
    qc_pb_reader pr = {b.p, b.p + b.n};
    qc_bytes key = {"", 0}, val = {"", 0}, x;
    u32 pf, pw;
    while (qc_pb_next(&pr, &pf, &pw, &x, &v)) {
      if (pf == 1 && pw == 2) key = x;
      if (pf == 2 && pw == 2) val = x;
    }
    if (qc_eq(key, want)) {
      *value = val;
      return 1;
    }
  }
  return 0;
}

int qc_get(qc_bytes key, qc_bytes* value) {
  qc_buf req = empty_buf();
  qc_pb_bytes(&req, 2, key);
  qc_bytes resp;
  value->p = "";
  value->n = 0;
  if (!qc_syscall("GetObject", &req, &resp)) return 0;
  qc_pb_reader r = {resp.p, resp.p + resp.n};
  u32 f, w;
  qc_bytes b;
  u64 v;
  while (qc_pb_next(&r, &f, &w, &b, &v)) {
    /* Without this field the value stays empty while the result is still 1. */
    if (f == 1 && w == 2) *value = b;
  }
  return 1;
}

int qc_put(qc_bytes key, qc_bytes value) {
  qc_buf req = empty_buf();
  qc_pb_bytes(&req, 2, key);
  qc_pb_bytes(&req, 3, value);
  qc_bytes resp;
  return qc_syscall("PutObject", &req, &resp);
}

int qc_del(qc_bytes key) {
  qc_buf req = empty_buf();
  qc_pb_bytes(&req, 2, key);
  qc_bytes resp;
  return qc_syscall("DeleteObject", &req, &resp);
}

/* One host call brings all the pairs; each then runs once per pair, in response order. */
int qc_range(qc_bytes start, qc_bytes limit, u32 cap, void (*each)(qc_bytes, qc_bytes, void*),
             void* arg) {
  qc_buf req = empty_buf();
  qc_pb_bytes(&req, 2, start);
  qc_pb_bytes(&req, 3, limit);
  qc_pb_varint(&req, 4, cap);
  qc_bytes resp;
  if (!qc_syscall("NewIterator", &req, &resp)) return 0;
  qc_pb_reader r = {resp.p, resp.p + resp.n};
  u32 f, w;
  qc_bytes b;
  u64 v;
  while (qc_pb_next(&r, &f, &w, &b, &v)) {
    if (f != 1 || w != 2) continue;
    qc_pb_reader ir = {b.p, b.p + b.n};
    qc_bytes key = {"", 0}, val = {"", 0}, x;
    u32 pf, pw;
    while (qc_pb_next(&ir, &pf, &pw, &x, &v)) {
      if (pf == 1 && pw == 2) key = x;
      if (pf == 2 && pw == 2) val = x;
    }
    each(key, val, arg);
  }
  return 1;
}

int qc_transfer(qc_bytes to, qc_bytes amount) {
  qc_buf req = empty_buf();
  qc_pb_bytes(&req, 3, to);
  qc_pb_bytes(&req, 4, amount);
  qc_bytes resp;
  return qc_syscall("Transfer", &req, &resp);
}

int qc_emit_event(qc_bytes name, qc_bytes body) {
  qc_buf req = empty_buf();
  qc_pb_bytes(&req, 2, name);
  qc_pb_bytes(&req, 3, body);
  qc_bytes resp;
  return qc_syscall("EmitEvent", &req, &resp);
}

int qc_call(qc_bytes module, qc_bytes contract, qc_bytes method, const qc_bytes* keys,
            const qc_bytes* values, u32 nargs, i32* status, qc_bytes* message, qc_bytes* body) {
  qc_buf req = empty_buf();
  qc_pb_bytes(&req, 2, module);
  qc_pb_bytes(&req, 3, contract);
  qc_pb_bytes(&req, 4, method);
  for (u32 i = 0; i < nargs; ++i) {
    qc_buf pair = empty_buf();
    qc_pb_bytes(&pair, 1, keys[i]);
    qc_pb_bytes(&pair, 2, values[i]);
    qc_pb_msg(&req, 5, &pair);
  }
  qc_bytes resp;
  *status = 0;
  message->p = body->p = "";
  message->n = body->n = 0;
  /* Zero is returned only when the syscall fails. A callee that answers with an error status still
     gives 1, so callers must check status too. */
  if (!qc_syscall("ContractCall", &req, &resp)) {
    *message = resp;
    return 0;
  }
  qc_pb_reader r = {resp.p, resp.p + resp.n};
  u32 f, w;
  qc_bytes b;
  u64 v;
  while (qc_pb_next(&r, &f, &w, &b, &v)) {
    if (f != 1 || w != 2) continue;
    qc_pb_reader rr = {b.p, b.p + b.n};
    qc_bytes x;
    u32 pf, pw;
    while (qc_pb_next(&rr, &pf, &pw, &x, &v)) {
      if (pf == 1 && pw == 0) *status = (i32)v;
      if (pf == 2 && pw == 2) *message = x;
      if (pf == 3 && pw == 2) *body = x;
    }
  }
  return 1;
}

void qc_output(i32 status, qc_bytes message, qc_bytes body) {
  qc_buf resp = empty_buf();
  /* Going through u32 keeps a negative status from being sign-extended: -1 takes five bytes and
     not ten. */
  qc_pb_varint(&resp, 1, (u64)(u32)status);
  qc_pb_bytes(&resp, 2, message);
  qc_pb_bytes(&resp, 3, body);
  qc_buf req = empty_buf();
  qc_pb_msg(&req, 2, &resp);
  qc_bytes out;
  qc_syscall("SetOutput", &req, &out);
}

void qc_ok(qc_bytes body) { qc_output(200, qc_str(""), body); }
void qc_error(qc_bytes message) { qc_output(500, message, qc_str("")); }

void qc_print(qc_bytes text) {
  /* The vector has one entry, address and length; args holds descriptor 1, the vector's address
     and its entry count. */
  u32 iov[2] = {(u32)text.p, text.n};
  u32 args[3] = {1, (u32)iov, 1};
  qc_writev(146, args);
}

/* Stops at the first character that is not a digit: "12a3" gives 12, and empty text gives 0.
   Values past 64 bits wrap. */
u64 qc_atou(qc_bytes s) {
  u64 v = 0;
  for (u32 i = 0; i < s.n; ++i) {
    if (s.p[i] < '0' || s.p[i] > '9') break;
    v = v * 10 + (u64)(s.p[i] - '0');
  }
  return v;
}

qc_bytes qc_utoa(u64 v) {
  char tmp[24];
  u32 n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  char* p = (char*)malloc(n);
  /* The digits were produced lowest first, so 905 sits in tmp as "509" and is reversed here. */
  for (u32 i = 0; i < n; ++i) p[i] = tmp[n - 1 - i];
  qc_bytes b = {p, n};
  return b;
}
