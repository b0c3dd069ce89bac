#!/usr/bin/python3
"""Independent computations of national-suite accounts and addresses (hashlib SM3, plain
Python arithmetic on the published SM2 curve).

  account_check.py account FILE [PASSPHRASE]  seed hex, D, X, Y, address of a mnemonic file
  account_check.py address X Y VERSION        address of one key
  account_check.py keyset X Y [X Y ...]       version-2 address of a key set
"""
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "core", "testdata"))
from independent import b58, ripemd160  # noqa: E402

P = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF
A = P - 3
N = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123
G = (0x32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7,
     0xBC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0)


def add(p, q):
    if p is None:
        return q
    if q is None:
        return p
    if p[0] == q[0] and (p[1] + q[1]) % P == 0:
        return None
    if p == q:
        lam = (3 * p[0] * p[0] + A) * pow(2 * p[1], -1, P) % P
    else:
        lam = (q[1] - p[1]) * pow(q[0] - p[0], -1, P) % P
    x = (lam * lam - p[0] - q[0]) % P
    return (x, (lam * (p[0] - x) - p[1]) % P)


def mul(k, p):
    r = None
    while k:
        if k & 1:
            r = add(r, p)
        p = add(p, p)
        k >>= 1
    return r


def sm3(data):
    return hashlib.new("sm3", data).digest()


def address_of(data, version):
    payload = bytes([version]) + ripemd160(sm3(data))
    return b58(payload + sm3(payload)[:4])


def point_address(x, y, version):
    return address_of(b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big"), version)


def main():
    cmd = sys.argv[1]
    if cmd == "account":
        sentence = open(sys.argv[2], "rb").read()
        passphrase = sys.argv[3] if len(sys.argv) > 3 else "quartz lamps ferry!"
        seed = hashlib.pbkdf2_hmac("sha512", sentence, b"mnemonic" + passphrase.encode(), 2048, 40)
        d = int.from_bytes(seed, "big") % (N - 1) + 1
        x, y = mul(d, G)
        print(seed.hex(), d, x, y, point_address(x, y, 2))
    elif cmd == "address":
        print(point_address(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    elif cmd == "keyset":
        nums = sys.argv[2:]
        members = {nums[i]: nums[i + 1] for i in range(0, len(nums), 2)}
        text = json.dumps(dict(sorted(members.items())), separators=(",", ":"))
        print(address_of(text.encode(), 2))


if __name__ == "__main__":
    main()
