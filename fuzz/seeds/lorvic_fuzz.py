#!/usr/bin/env python3
"""Seeds for lorvic_fuzz: the modules of a few WebAssembly core test scripts (control flow,
calls, tables, memory growth), converted with wabt's wast2json when both are present.

  lorvic_fuzz.py <python-proto-dir> <corpus-dir>
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

# The shared test data beside the source tree, unless LORVIC_WAST_DIR names the scripts' folder.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SPEC = os.environ.get("LORVIC_WAST_DIR",
                      os.path.join(ROOT, "..", "shared", "testdata", "wasm-spec-1.0"))
SCRIPTS = ["block", "br", "br_if", "br_table", "loop", "call", "call_indirect", "fac",
           "memory_grow", "memory_trap", "globals", "stack", "unwind"]
FLAGS = ["--disable-sign-extension", "--disable-saturating-float-to-int",
         "--disable-multi-value", "--disable-bulk-memory", "--disable-reference-types"]


def main():
    corpus = sys.argv[2]
    if shutil.which("wast2json") is None or not os.path.isdir(SPEC):
        return
    with tempfile.TemporaryDirectory() as tmp:
        for name in SCRIPTS:
            src = os.path.join(SPEC, name + ".wast")
            if not os.path.exists(src):
                continue
            subprocess.run(["wast2json", *FLAGS, src, "-o", os.path.join(tmp, name + ".json")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        for f in sorted(glob.glob(os.path.join(tmp, "*.wasm"))):
            shutil.copy(f, os.path.join(corpus, os.path.basename(f)))


if __name__ == "__main__":
    main()
