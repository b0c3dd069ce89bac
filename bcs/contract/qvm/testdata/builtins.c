/* The built-in host functions: sha256 as hex, ECDSA verification and the address of a key. */
#include "qcsdk.h"

QC_EXPORT("_initialize") void initialize(void) { qc_ok(qc_str("ok")); }

QC_EXPORT("_sha256") void sha256(void) {
  qc_bytes data;
  qc_arg("data", &data);
  char digest[32];
  qc_hash("sha256", data.p, data.n, digest, 32);
  char* hex;
  u32 n;
  qc_encode("hex", digest, 32, &hex, &n);
  qc_bytes b = {hex, n};
  qc_ok(b);
}

/* "pub" (key JSON), "sig" (DER, hex) and "hash" (hex): "0" when the signature verifies. */
QC_EXPORT("_verify") void verify(void) {
  qc_bytes pub, sig_hex, hash_hex;
  qc_arg("pub", &pub);
  qc_arg("sig", &sig_hex);
  qc_arg("hash", &hash_hex);
  char *sig, *hash;
  u32 sn, hn;
  if (qc_decode("hex", sig_hex.p, sig_hex.n, &sig, &sn) != 0 ||
      qc_decode("hex", hash_hex.p, hash_hex.n, &hash, &hn) != 0) {
    qc_error(qc_str("bad hex"));
    return;
  }
  i32 r = qc_ecverify(pub.p, pub.n, sig, sn, hash, hn);
  qc_ok(r == 0 ? qc_str("0") : qc_str("-1"));
}

QC_EXPORT("_address") void address(void) {
  qc_bytes pub;
  qc_arg("pub", &pub);
  char* a = qc_addr_from_pubkey(pub.p, pub.n);
  if (!a) {
    qc_error(qc_str("bad key"));
    return;
  }
  qc_ok(qc_str(a));
}
