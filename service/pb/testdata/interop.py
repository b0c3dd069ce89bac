#!/usr/bin/env python3
"""Independent side of the node API interop test, on python3-protobuf.

  interop.py <python-proto-dir> fill <dir>    writes <dir>/<full name>.bin for every record of
                                              the four API schema files, every field set by the
                                              rule below, then an unknown field 1999 appended.
  interop.py <python-proto-dir> check <dir>   decodes <dir>/echo/*.bin (our decode and
                                              re-encode of those files) and <dir>/ours/*.bin
                                              (records our code filled by the same rule) and
                                              compares them with its own. Exit status 1 on any
                                              mismatch.

The fill rule, for field f at nesting depth d and element i of a repeated field, with
seed = f.number + 100 * i + 1000 * d: int32 -7 * seed, int64 -1000000007000 * seed, bool true,
double seed + 0.25, string "s<seed>-é<&>", bytes 00 ff and seed as two big-endian bytes, enum
its largest value (1 if that is 0); repeated fields and maps two elements (map keys "k0",
"k1"); records below depth 3 filled, deeper ones left absent.
"""
import importlib
import os
import sys

if __name__ == "__main__":
    sys.path.insert(0, sys.argv[1])

from google.protobuf import descriptor  # noqa: E402
from google.protobuf import symbol_database  # noqa: E402

MODULES = ["chainedbft_pb2", "qchain_pb2", "event_pb2", "qendorser_pb2"]
UNKNOWN_TAIL = bytes([0xF8, 0x7C, 42])  # field 1999, varint 42
MAX_DEPTH = 3
FD = descriptor.FieldDescriptor


def all_messages():
    out = []

    def walk(d):
        if d.GetOptions().map_entry:
            return
        out.append(d)
        for n in d.nested_types:
            walk(n)

    for name in MODULES:
        for d in importlib.import_module(name).DESCRIPTOR.message_types_by_name.values():
            walk(d)
    return out


def scalar(f, seed):
    t = f.type
    if t == FD.TYPE_INT32:
        return -7 * seed
    if t == FD.TYPE_INT64:
        return -1000000007000 * seed
    if t == FD.TYPE_BOOL:
        return True
    if t == FD.TYPE_DOUBLE:
        return seed + 0.25
    if t == FD.TYPE_STRING:
        return "s%d-é<&>" % seed
    if t == FD.TYPE_BYTES:
        return b"\x00\xff" + seed.to_bytes(2, "big")
    if t == FD.TYPE_ENUM:
        return max(v.number for v in f.enum_type.values) or 1
    raise ValueError("unhandled type %d in %s" % (t, f.full_name))


def fill(msg, depth=0):
    for f in msg.DESCRIPTOR.fields:
        is_msg = f.type == FD.TYPE_MESSAGE
        if f.label == FD.LABEL_REPEATED and is_msg and f.message_type.GetOptions().map_entry:
            vf = f.message_type.fields_by_name["value"]
            m = getattr(msg, f.name)
            for i in range(2):
                if vf.type == FD.TYPE_MESSAGE:
                    sub = m["k%d" % i]
                    if depth + 1 < MAX_DEPTH:
                        fill(sub, depth + 1)
                else:
                    m["k%d" % i] = scalar(vf, f.number + 100 * i + 1000 * depth)
        elif f.label == FD.LABEL_REPEATED:
            if is_msg and depth + 1 >= MAX_DEPTH:
                continue
            r = getattr(msg, f.name)
            for i in range(2):
                if is_msg:
                    fill(r.add(), depth + 1)
                else:
                    r.append(scalar(f, f.number + 100 * i + 1000 * depth))
        elif is_msg:
            if depth + 1 < MAX_DEPTH:
                fill(getattr(msg, f.name), depth + 1)
                getattr(msg, f.name).SetInParent()
        else:
            setattr(msg, f.name, scalar(f, f.number + 1000 * depth))
    return msg


def main():
    mode, root = sys.argv[2], sys.argv[3]
    db = symbol_database.Default()
    msgs = all_messages()
    bad = 0
    if mode == "fill":
        os.makedirs(root, exist_ok=True)
        for d in msgs:
            m = fill(db.GetSymbol(d.full_name)())
            unset = [f.name for f in d.fields if f.name not in {x.name for x, _ in m.ListFields()}]
            if unset:
                print("%s: fill left %s unset" % (d.full_name, unset))
                bad += 1
            with open(os.path.join(root, d.full_name + ".bin"), "wb") as fh:
                fh.write(m.SerializeToString() + UNKNOWN_TAIL)
        print("filled %d records" % len(msgs))
        return 1 if bad else 0
    checked = 0
    for d in msgs:
        want = fill(db.GetSymbol(d.full_name)())
        for kind in ("echo", "ours"):
            path = os.path.join(root, kind, d.full_name + ".bin")
            if not os.path.exists(path):
                print("%s: no %s file" % (d.full_name, kind))
                bad += 1
                continue
            data = open(path, "rb").read()
            got = db.GetSymbol(d.full_name)()
            try:
                got.ParseFromString(data)
            except Exception as e:  # noqa: BLE001
                print("%s/%s: does not decode: %s" % (kind, d.full_name, e))
                bad += 1
                continue
            if kind == "echo" and not data.endswith(UNKNOWN_TAIL):
                print("echo/%s: unknown field 1999 lost" % d.full_name)
                bad += 1
            got.DiscardUnknownFields()
            if got != want:
                print("%s/%s: differs: %s" % (kind, d.full_name, got))
                bad += 1
            checked += 1
    print("checked %d files, %d mismatches" % (checked, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
