/* Emits the event "name" with "body". */
#include "qcsdk.h"

QC_EXPORT("_initialize") void initialize(void) { qc_ok(qc_str("ok")); }

QC_EXPORT("_emit") void emit(void) {
  qc_bytes name, body;
  qc_arg("name", &name);
  qc_arg("body", &body);
  /* Only the success flag comes back; qc_emit_event drops the host's error text, hence the fixed
     message. */
  if (!qc_emit_event(name, body)) {
    qc_error(qc_str("emit failed"));
    return;
  }
  qc_ok(qc_str("emitted"));
}
