/* The methods of the counter with other code: increase stores "999" whatever the key held. */
#include "qcsdk.h"

QC_EXPORT("_initialize") void initialize(void) { qc_ok(qc_str("initialize succeed")); }

QC_EXPORT("_increase") void increase(void) {
  qc_bytes key;
  if (!qc_arg("key", &key) || key.n == 0) {
    qc_error(qc_str("missing key"));
    return;
  }
  qc_put(key, qc_str("999"));
  qc_ok(qc_str("999"));
}

QC_EXPORT("_get") void get(void) { qc_ok(qc_str("999")); }
