"""Reads a file of JSON lines and prints, per line, the members in file order."""
import json
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        if not line.strip():
            continue
        pairs = json.loads(line, object_pairs_hook=lambda p: p)
        print(json.dumps(pairs, ensure_ascii=True))
