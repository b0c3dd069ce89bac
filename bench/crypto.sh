#!/usr/bin/env bash
# ECDSA P-256 through CryptoClient against `openssl speed ecdsap256` run in the same script,
# and the overhead of the client over the library.
#   bench/crypto.sh [build-dir]
set -euo pipefail
build="${1:-build}"
bin="$build/bench/crypto_bench"
[ -x "$bin" ] || { echo "crypto.sh: $bin not built"; exit 1; }

# The machine may be shared: both sides are measured twice, interleaved, and the best run of
# each kept, so a burst of outside load does not land on one side only.
speed() { openssl speed -seconds 2 ecdsap256 2>/dev/null | awk '/256 bits ecdsa \(nistp256\)/ {print $(NF-1), $NF}'; }
bench() { "$bin" --benchmark_min_time=1 --benchmark_format=json 2>/dev/null; }
s1="$(speed)"; j1="$(bench)"; s2="$(speed)"; j2="$(bench)"
ssl_sign="$(printf '%s\n%s\n' "${s1% *}" "${s2% *}" | sort -g | tail -1)"
ssl_verify="$(printf '%s\n%s\n' "${s1#* }" "${s2#* }" | sort -g | tail -1)"
rate() { printf '%s\n%s\n' "$j1" "$j2" | python3 -c "
import json,sys
text=sys.stdin.read()
dec=json.JSONDecoder(); pos=0; best=0.0
while pos < len(text):
    while pos < len(text) and text[pos].isspace(): pos+=1
    if pos >= len(text): break
    d,pos=dec.raw_decode(text,pos)
    for b in d['benchmarks']:
        if b['name']=='$1': best=max(best,float(b['$2']))
print(best)"; }
c_sign="$(rate BM_ClientSignECDSA sign/s)"
c_verify="$(rate BM_ClientVerifyECDSA verify/s)"
e_sign="$(rate BM_OpensslSign sign/s)"
e_verify="$(rate BM_OpensslVerify verify/s)"

python3 - "$ssl_sign" "$ssl_verify" "$c_sign" "$c_verify" "$e_sign" "$e_verify" <<'PY'
import sys
ss, sv, cs, cv, es, ev = map(float, sys.argv[1:])
print(f"openssl speed ecdsap256 : sign {ss:10.0f}/s  verify {sv:10.0f}/s")
print(f"EVP, key held ready     : sign {es:10.0f}/s  verify {ev:10.0f}/s")
print(f"CryptoClient            : sign {cs:10.0f}/s  verify {cv:10.0f}/s")
print(f"client overhead vs openssl speed: sign {ss/cs-1:+.1%}  verify {sv/cv-1:+.1%}  (goal within 10%)")
PY
