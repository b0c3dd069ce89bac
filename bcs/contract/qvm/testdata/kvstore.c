/* Keys and values: put, get, del, and a range read as "key=value;" pairs. */
#include "qcsdk.h"

QC_EXPORT("_initialize") void initialize(void) { qc_ok(qc_str("ok")); }

QC_EXPORT("_put") void put(void) {
  qc_bytes k, v;
  qc_arg("key", &k);
  qc_arg("value", &v);
  if (!qc_put(k, v)) {
    qc_error(qc_str("put failed"));
    return;
  }
  qc_ok(v);
}

QC_EXPORT("_get") void get(void) {
  qc_bytes k, v;
  qc_arg("key", &k);
  if (!qc_get(k, &v)) {
    /* On failure qc_get leaves v empty, so the error carries no text. */
    qc_error(v);
    return;
  }
  qc_ok(v);
}

QC_EXPORT("_del") void del(void) {
  qc_bytes k;
  qc_arg("key", &k);
  qc_ok(qc_del(k) ? qc_str("deleted") : qc_str("failed"));
}

/* Called by qc_range for each pair; arg is the qc_buf that range passed in. */
static void append(qc_bytes k, qc_bytes v, void* arg) {
  qc_buf* out = (qc_buf*)arg;
  qc_buf_put(out, k.p, k.n);
  qc_buf_put(out, "=", 1);
  qc_buf_put(out, v.p, v.n);
  qc_buf_put(out, ";", 1);
}

QC_EXPORT("_range") void range(void) {
  qc_bytes start, limit, cap;
  qc_arg("start", &start);
  qc_arg("limit", &limit);
  qc_arg("cap", &cap);
  qc_buf out = {0, 0, 0};
  /* Putting zero bytes into an empty buffer allocates nothing, so out.p is still null here. */
  qc_buf_put(&out, "", 0);
  if (!qc_range(start, limit, (u32)qc_atou(cap), append, &out)) {
    qc_error(qc_str("range failed"));
    return;
  }
  /* When the range has no pairs out.p stays null, and the body points at an empty string instead. */
  qc_bytes body = {out.p ? out.p : "", out.n};
  qc_ok(body);
}
