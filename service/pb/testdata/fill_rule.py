"""The fill rule of the interop tests, on python3-protobuf, and the fill and check modes their
scripts share.

For field f at nesting depth d and element i of a repeated field, with
seed = f.number + 100 * i + 1000 * d: int32 -7 * seed, int64 -1000000007000 * seed, uint32
4000000000 - seed, uint64 2^63 + seed, bool true, double and float seed + 0.25, string
"s<seed>-é<&>", bytes 00 ff and seed as two big-endian bytes, enum its largest value (1 if that
is 0); repeated fields and maps two elements (map keys "k0", "k1"); records below depth 3
filled, deeper ones left absent.

The generated modules must be importable (their folder on sys.path) before this is imported.
"""
import importlib
import os

from google.protobuf import descriptor
from google.protobuf import symbol_database

UNKNOWN_TAIL = bytes([0xF8, 0x7C, 42])  # field 1999, varint 42
MAX_DEPTH = 3
FD = descriptor.FieldDescriptor


def all_messages(modules):
    out = []

    def walk(d):
        if d.GetOptions().map_entry:
            return
        out.append(d)
        for n in d.nested_types:
            walk(n)

    for name in modules:
        mod = importlib.import_module(name)
        for d in mod.DESCRIPTOR.message_types_by_name.values():
            walk(d)
    return out


def scalar(f, seed):
    t = f.type
    if t in (FD.TYPE_INT32, FD.TYPE_SINT32, FD.TYPE_SFIXED32):
        return -7 * seed
    if t in (FD.TYPE_INT64, FD.TYPE_SINT64, FD.TYPE_SFIXED64):
        return -1000000007000 * seed
    if t in (FD.TYPE_UINT32, FD.TYPE_FIXED32):
        return 4000000000 - seed
    if t in (FD.TYPE_UINT64, FD.TYPE_FIXED64):
        return 2**63 + seed
    if t == FD.TYPE_BOOL:
        return True
    if t in (FD.TYPE_DOUBLE, FD.TYPE_FLOAT):
        return seed + 0.25
    if t == FD.TYPE_STRING:
        return "s%d-é<&>" % seed
    if t == FD.TYPE_BYTES:
        return b"\x00\xff" + seed.to_bytes(2, "big")
    if t == FD.TYPE_ENUM:
        # An enumeration whose only value is 0 gets the unnamed 1, which an open enum keeps.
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


def unset_fields(msg):
    names = {f.name for f, _ in msg.ListFields()}
    return [f.name for f in msg.DESCRIPTOR.fields if f.name not in names]


def run(modules, mode, root, same=lambda got, want: got == want, may_lack_ours=lambda d: False):
    """fill: writes <root>/<full name>.bin for every record of `modules`, filled, with the unknown
    field appended. check: compares <root>/echo/*.bin and <root>/ours/*.bin with its own
    records by `same`; a record for which `may_lack_ours` holds may have no ours file. Returns
    the exit status: 1 on any mismatch."""
    db = symbol_database.Default()
    msgs = all_messages(modules)
    bad = 0
    if mode == "fill":
        os.makedirs(root, exist_ok=True)
        for d in msgs:
            m = fill(db.GetSymbol(d.full_name)())
            unset = unset_fields(m)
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
                if kind == "echo" or not may_lack_ours(d):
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
            if not same(got, want):
                print("%s/%s: differs: %s" % (kind, d.full_name, got))
                bad += 1
            checked += 1
    print("checked %d files, %d mismatches" % (checked, bad))
    return 1 if bad else 0
