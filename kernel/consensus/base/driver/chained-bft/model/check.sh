#!/usr/bin/env bash
# Checks the quorum model with spin: the leader counted twice must give a counterexample, the
# leader counted once none. Prints the closing line of each run.
set -euo pipefail
model="$(cd "$(dirname "$0")" && pwd)/quorum.pml"
command -v spin >/dev/null || { echo "spin is not installed (scripts/install-deps)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
run() {
  rm -f pan pan.* ./*.trail
  spin -a "$@" "$model" >/dev/null
  cc -O2 -DSAFETY -o pan pan.c
  ./pan -m100000 > out.txt 2>&1 || true
  grep -E "errors: [0-9]+" out.txt | head -1 | sed 's/.*errors: \([0-9]*\).*/\1/'
}
twice="$(run -DLEADER_COUNTED_TWICE)"
once="$(run)"
echo "leader counted twice: ${twice} error(s); leader counted once: ${once} error(s)"
[[ "$twice" != "0" ]] || { echo "expected a counterexample with the leader counted twice"; exit 1; }
[[ "$once" == "0" ]] || { echo "the claim fails with the leader counted once"; exit 1; }
echo "1 passed, 0 failed"
