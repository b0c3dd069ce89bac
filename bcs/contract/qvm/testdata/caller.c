/* Calls another contract: "contract", "method" and "key" name the call. */
#include "qcsdk.h"

QC_EXPORT("_initialize") void initialize(void) { qc_ok(qc_str("ok")); }

QC_EXPORT("_relay") void relay(void) {
  qc_bytes contract, method, key;
  qc_arg("contract", &contract);
  qc_arg("method", &method);
  qc_arg("key", &key);
  qc_bytes keys[1] = {qc_str("key")};
  qc_bytes values[1] = {key};
  i32 status;
  qc_bytes message, body;
  /* Zero means the call itself failed, and message then holds the host's error text. */
  if (!qc_call(qc_str("wasm"), contract, method, keys, values, 1, &status, &message, &body)) {
    qc_error(message);
    return;
  }
  qc_buf out = {0, 0, 0};
  qc_buf_put(&out, "callee:", 7);
  qc_buf_put(&out, body.p, body.n);
  qc_bytes b = {out.p, out.n};
  /* The callee's status is passed on, so a callee that answers 500 makes this contract answer 500
     too. */
  qc_output(status, message, b);
}
