#!/usr/bin/env bash
# Parallel chains over three real node processes: creation to first block on each member, and
# root-chain blocks per second with 0 and 20 parallel chains (bench/parachain_nodes.py).
#   bench/parachain_nodes.sh [build-dir]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"
exec /usr/bin/python3 "$src/bench/parachain_nodes.py" "$src" "$build"
