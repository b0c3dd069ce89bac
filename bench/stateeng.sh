#!/usr/bin/env bash
# Signed transfers verified and posted per second on 1 and 8 threads, beside the P-256
# verifications per second of `openssl speed -multi 8 ecdsap256` measured in the same run.
#   bench/stateeng.sh [build-dir]
set -euo pipefail
build="${1:-build}"
bin="$build/bench/stateeng_bench"
[ -x "$bin" ] || { echo "stateeng.sh: $bin not built"; exit 1; }

verify_rate() {
  openssl speed -seconds 2 -multi 8 ecdsap256 2>/dev/null |
    awk '/256 bits ecdsa \(nistp256\)/ {v=$NF} END {print v}'
}
ssl="$(verify_rate)"
json="$("$bin" --benchmark_format=json 2>/dev/null)"
python3 - "$ssl" "$json" <<'PY'
import json, sys
ssl = float(sys.argv[1] or 0)
runs = {b["name"]: b for b in json.loads(sys.argv[2])["benchmarks"]}
print(f"openssl speed -multi 8 ecdsap256: verify {ssl:10.0f}/s")
for name, b in sorted(runs.items()):
    threads = name.split("/")[1]
    share = b["tx/s"] / ssl if ssl else 0
    print(f"posted signed transfers, {threads} thread(s): {b['tx/s']:10.0f} tx/s "
          f"({share:.1%} of the 8-process verify bound), failed {b['failed']:.0f}")
PY
