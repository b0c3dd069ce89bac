#!/usr/bin/env bash
# 1,000 signed transfers through qchain-cli against a one-node chain started by scripts/run-node:
# the rate of whole client runs (process start, key reading, UTXO selection with a lock
# signature, signing, posting) and the time until the last one is confirmed.
#   bench/client.sh [build-dir] [count]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
count="${2:-1000}"
cli="$build/cmd/client/qchain-cli"
[ -x "$cli" ] || { echo "client.sh: $cli not built"; exit 1; }
src="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'kill $node 2>/dev/null; wait $node 2>/dev/null; rm -rf "$tmp"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
BUILD_DIR="$build" RUN_DIR="$tmp/run" RPC_PORT="$(port)" METRIC_PORT="$(port)" P2P_PORT="$(port)" GW_PORT="$(port)" \
  "$src/scripts/run-node" >"$tmp/node.out" 2>&1 &
node=$!
for _ in $(seq 600); do [ -f "$tmp/run/conf/qchain-cli.yaml" ] && break; sleep 0.1; done
cd "$tmp/run"
# The node key holds the coins; the client's own key (client/keys) holds none.
c() { "$cli" -C conf/qchain-cli.yaml --keys data/keys "$@"; }
for _ in $(seq 600); do c status -L >/dev/null 2>&1 && break; sleep 0.1; done
c account newkeys -o "$tmp/to" >/dev/null
to="$(cat "$tmp/to/address")"
start=$(date +%s.%N)
last=""
for i in $(seq "$count"); do
  last="$(c transfer --to "$to" --amount 1 | tail -1)"
done
posted=$(date +%s.%N)
until c tx query "$last" | grep -q '"blockid": "[0-9a-f]'; do sleep 0.1; done
done_at=$(date +%s.%N)
python3 - "$count" "$start" "$posted" "$done_at" "$(c account balance "$to")" <<'PY'
import sys
n, t0, t1, t2, bal = int(sys.argv[1]), *map(float, sys.argv[2:5]), sys.argv[5]
print(f"qchain-cli transfer: {n} runs in {t1 - t0:.1f} s = {n / (t1 - t0):.0f} transfers/s "
      f"(one process each); last confirmed {t2 - t1:.1f} s after it was posted; "
      f"receiver balance {bal}")
PY
