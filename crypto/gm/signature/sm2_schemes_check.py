#!/usr/bin/env python3
"""Independent verifier of the national suite's multi-, Schnorr and ring signatures, in plain
Python SM2 arithmetic with hashlib's SM3. Reads one JSON request per line on stdin and prints
"valid" or "invalid" for each:
  {"kind": "multisig" | "schnorr" | "ring", "keys": [[x, y], ...], "envelope": text,
   "message": hex}
"""
import base64
import hashlib
import json
import sys

P = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF
A = P - 3
B = 0x28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93
N = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123
G = (0x32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7,
     0xBC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0)


def sm3(b):
    return hashlib.new("sm3", b).digest()


def on_curve(p):
    x, y = p
    return 0 <= x < P and 0 <= y < P and (y * y - (x * x * x + A * x + B)) % P == 0


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = (3 * a[0] * a[0] + A) * pow(2 * a[1], -1, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def mul(k, p):
    k %= N
    r = None
    while k:
        if k & 1:
            r = add(r, p)
        p = add(p, p)
        k >>= 1
    return r


def enc(p):
    if p is None:
        return b"\x04" + bytes(64)
    return b"\x04" + p[0].to_bytes(32, "big") + p[1].to_bytes(32, "big")


def dec(b):
    if len(b) != 65 or b[0] != 4:
        return None
    p = (int.from_bytes(b[1:33], "big"), int.from_bytes(b[33:], "big"))
    return p if on_curve(p) else None


def h(b):
    return int.from_bytes(sm3(b), "big")


def content(envelope, sig_type):
    env = json.loads(envelope)
    if env["SigType"] != sig_type:
        return None
    return json.loads(base64.b64decode(env["SigContent"]))


def multisig(keys, env, m):
    rec = content(env, "MultiSig")
    encs = [enc(k) for k in keys]
    joined = b"".join(sorted(encs))
    c = None
    for k, e in zip(keys, encs):
        c = add(c, mul(h(joined + e) % N, k))
    r_bytes = base64.b64decode(rec["R"])
    r = dec(r_bytes)
    s = int.from_bytes(base64.b64decode(rec["S"]), "big")
    e = h(enc(c) + r_bytes + m)
    return r is not None and add(mul(s, G), mul(N - e % N, c)) == r


def schnorr(keys, env, m):
    rec = content(env, "Schnorr")
    x = add(mul(rec["S"], G), mul(rec["E"], keys[0]))
    return h(m + enc(x)) == rec["E"]


def ring(keys, env, m):
    rec = content(env, "SchnorrRing")
    members = [(mb["X"], mb["Y"]) for mb in rec["Members"]]
    if sorted(members) != sorted(keys) or len(rec["S"]) != len(members):
        return False
    e = rec["E"]
    for mb, s in zip(members, rec["S"]):
        e = h(m + enc(add(mul(s, G), mul(e, mb))))
    return e == rec["E"]


def main():
    assert on_curve(G) and mul(N, G) is None and mul(N - 1, G) == (G[0], P - G[1])
    for line in sys.stdin:
        req = json.loads(line)
        keys = [tuple(k) for k in req["keys"]]
        m = bytes.fromhex(req["message"])
        verify = {"multisig": multisig, "schnorr": schnorr, "ring": ring}[req["kind"]]
        print("valid" if verify(keys, req["envelope"], m) else "invalid")


if __name__ == "__main__":
    main()
