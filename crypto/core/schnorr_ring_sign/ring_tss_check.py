#!/usr/bin/env python3
"""Independent verifier of ring and threshold signature envelopes, in plain Python P-256
arithmetic. Reads one JSON request per line on stdin and prints "valid" or "invalid":
  {"kind": "ring", "keys": [[x, y], ...], "envelope": text, "message": hex}
  {"kind": "tss", "key": [x, y], "envelope": text, "message": hex}
"""
import base64
import hashlib
import json
import sys

P = 2**256 - 2**224 + 2**192 + 2**96 - 1
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)


def on_curve(p):
    x, y = p
    return 0 <= x < P and 0 <= y < P and (y * y - (x * x * x - 3 * x + B)) % P == 0


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = (3 * a[0] * a[0] - 3) * pow(2 * a[1], -1, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def mul(k, p):
    r = None
    k %= N
    while k:
        if k & 1:
            r = add(r, p)
        p = add(p, p)
        k >>= 1
    return r


def enc(p):
    x, y = p if p is not None else (0, 0)
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def h(data):
    return int.from_bytes(hashlib.sha256(data).digest(), "big")


def record(envelope, sig_type):
    env = json.loads(envelope)
    if env["SigType"] != sig_type:
        return None
    return json.loads(base64.b64decode(env["SigContent"], validate=True))


def ring_valid(req, msg):
    rec = record(req["envelope"], "SchnorrRing")
    if rec is None or rec["CurveName"] != "P-256":
        return False
    members = [(m["X"], m["Y"]) for m in rec["Members"]]
    if sorted(members) != sorted(tuple(k) for k in req["keys"]) or len(rec["S"]) != len(members):
        return False
    if not all(on_curve(m) for m in members):
        return False
    e = rec["E"]
    for m, s in zip(members, rec["S"]):
        e = h(msg + enc(add(mul(abs(s), G), mul(abs(e), m))))
    return e == rec["E"]


def tss_valid(req, msg):
    rec = record(req["envelope"], "TssSig")
    if rec is None:
        return False
    s = int.from_bytes(base64.b64decode(rec["S"]), "big")
    r = base64.b64decode(rec["R"])
    key = tuple(req["key"])
    e = h(enc(key) + r + msg)
    neg = mul(e, key)
    neg = None if neg is None else (neg[0], (-neg[1]) % P)
    return enc(add(mul(s, G), neg)) == r


for line in sys.stdin:
    req = json.loads(line)
    msg = bytes.fromhex(req["message"])
    ok = ring_valid(req, msg) if req["kind"] == "ring" else tss_valid(req, msg)
    print("valid" if ok else "invalid", flush=True)
