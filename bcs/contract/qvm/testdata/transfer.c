/* Pays "amount" from the contract's own account to "to". */
#include "qcsdk.h"

QC_EXPORT("_initialize") void initialize(void) { qc_ok(qc_str("ok")); }

QC_EXPORT("_pay") void pay(void) {
  qc_bytes to, amount;
  qc_arg("to", &to);
  qc_arg("amount", &amount);
  qc_bytes err;
  qc_buf req = {0, 0, 0};
  qc_pb_bytes(&req, 3, to);
  qc_pb_bytes(&req, 4, amount);
  if (!qc_syscall("Transfer", &req, &err)) {
    qc_error(err);
    return;
  }
  qc_ok(amount);
}
