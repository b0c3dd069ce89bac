/* A counter per key: initialize stores the creator, increase adds one, get reads. */
#include "qcsdk.h"

QC_EXPORT("_initialize") void initialize(void) {
  qc_bytes creator;
  if (!qc_arg("creator", &creator) || creator.n == 0) {
    qc_error(qc_str("missing creator"));
    return;
  }
  qc_put(qc_str("creator"), creator);
  qc_ok(qc_str("initialize succeed"));
}

QC_EXPORT("_increase") void increase(void) {
  qc_bytes key, value;
  if (!qc_arg("key", &key) || key.n == 0) {
    qc_error(qc_str("missing key"));
    return;
  }
  qc_get(key, &value);
  qc_bytes next = qc_utoa(qc_atou(value) + 1);
  qc_put(key, next);
  qc_ok(next);
}

QC_EXPORT("_get") void get(void) {
  qc_bytes key, value;
  qc_arg("key", &key);
  if (!qc_get(key, &value)) {
    qc_error(value);
    return;
  }
  qc_ok(value);
}

/* Writes the argument "text" to the debug log. */
QC_EXPORT("_log") void log_text(void) {
  qc_bytes text;
  qc_arg("text", &text);
  qc_print(text);
  qc_ok(qc_str("logged"));
}
