#!/usr/bin/env python3
"""Independent check of the record JSON form, on python3-protobuf and the json module.

  record_json_check.py <python-proto-dir> <dir>

<dir> holds, for records our code filled, <full name>.bin (the protobuf encoding) and
<full name>.json (our record JSON of it). For each pair this script decodes the .bin with
python3-protobuf, builds the record JSON by the rule below and compares it with ours, member
by member and in order. Exit status 1 on any mismatch.

The rule: one member per declared field under its declared name, in declaration order; zero
values (0, false, empty text or bytes, empty list or map) and absent records left out, present
records always written; integers and enum values as numbers; doubles as numbers; bytes as
standard Base64 with padding; records as objects, repeated fields as arrays, maps as objects
in ascending key order.
"""
import base64
import json
import os
import sys

if __name__ == "__main__":
    sys.path.insert(0, sys.argv[1])

from google.protobuf import descriptor  # noqa: E402
from google.protobuf import symbol_database  # noqa: E402

import chainedbft_pb2  # noqa: E402,F401
import event_pb2  # noqa: E402,F401
import qchain_pb2  # noqa: E402,F401
import qendorser_pb2  # noqa: E402,F401

FD = descriptor.FieldDescriptor


def value(f, v):
    if f.type == FD.TYPE_MESSAGE:
        return record(v)
    if f.type == FD.TYPE_BYTES:
        return base64.b64encode(v).decode()
    return v


def is_zero(f, v):
    if f.type == FD.TYPE_BYTES or f.type == FD.TYPE_STRING:
        return len(v) == 0
    return v == 0 or v is False


def record(msg):
    out = []
    for f in msg.DESCRIPTOR.fields:  # declaration order
        v = getattr(msg, f.name)
        if f.label == FD.LABEL_REPEATED and f.message_type and f.message_type.GetOptions().map_entry:
            if len(v) == 0:
                continue
            vf = f.message_type.fields_by_name["value"]
            out.append((f.name, [(k, value(vf, v[k])) for k in sorted(v)]))
        elif f.label == FD.LABEL_REPEATED:
            if len(v) == 0:
                continue
            out.append((f.name, [value(f, e) for e in v]))
        elif f.type == FD.TYPE_MESSAGE:
            if msg.HasField(f.name):
                out.append((f.name, record(v)))
        elif not is_zero(f, v):
            out.append((f.name, value(f, v)))
    return out


def pairs(obj):
    """JSON objects as lists of (name, value) in their order."""
    return json.loads(obj, object_pairs_hook=lambda kv: list(kv))


def normal(x):
    # Objects became lists of pairs on both sides; arrays of records are lists of such lists.
    if isinstance(x, list):
        return [normal(e) for e in x]
    if isinstance(x, tuple):
        return (x[0], normal(x[1]))
    return x


def main():
    root = sys.argv[2]
    db = symbol_database.Default()
    bad = checked = 0
    for name in sorted(os.listdir(root)):
        if not name.endswith(".bin"):
            continue
        full = name[:-4]
        msg = db.GetSymbol(full)()
        msg.ParseFromString(open(os.path.join(root, name), "rb").read())
        want = normal(record(msg))
        got = normal([tuple(p) for p in pairs(open(os.path.join(root, full + ".json")).read())])
        got = json.loads(json.dumps(got))
        want = json.loads(json.dumps(want))
        if got != want:
            print("%s differs:\n ours %s\n want %s" % (full, got, want))
            bad += 1
        checked += 1
    print("checked %d records, %d mismatches" % (checked, bad))
    return 1 if bad or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
