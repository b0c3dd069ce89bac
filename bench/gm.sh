#!/usr/bin/env bash
# SM2 sign/verify and SM3 throughput against `openssl speed sm2` and `openssl speed -evp sm3`
# run in the same script, plus OpenSSL's SM2 and SM3 through EVP inside the benchmark.
#   bench/gm.sh [build-dir] [output-dir]
# With an output folder the benchmark's JSON goes to gm_bench.json there, for bench/goals.py.
set -euo pipefail
build="${1:-build}"
bin="$build/bench/gm_bench"
[ -x "$bin" ] || { echo "gm.sh: $bin not built"; exit 1; }
echo "== openssl speed sm2 (1 thread)"
openssl speed -seconds 2 sm2 2>/dev/null | tail -2
echo "== openssl speed -multi 4 sm2"
openssl speed -seconds 2 -multi 4 sm2 2>/dev/null | tail -2
for n in 64 1024 1048576; do
  echo "== openssl speed -evp sm3 -bytes $n"
  openssl speed -seconds 2 -evp sm3 -bytes "$n" 2>/dev/null | tail -1
done
echo "== qchain (medians of 5 repetitions)"
out=()
[ -n "${2:-}" ] && out=(--benchmark_out="$2/gm_bench.json" --benchmark_out_format=json)
# Repetitions interleave at random, so a change of load slows both sides alike.
"$bin" --benchmark_repetitions=5 --benchmark_display_aggregates_only=true --benchmark_min_time=0.1 \
  --benchmark_enable_random_interleaving=true "${out[@]}"
