#!/usr/bin/env python3
"""Independent HD derivation on SM2 in plain Python: prints, for the seed in argv[1], the
parent fingerprint and scalar of child 9 of the master, the scalar of its hardened child
0x80000002, and the point form of child 9's normal child 5."""
import hashlib
import hmac
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "signature"))
from sm2_schemes_check import G, N, add, mul  # noqa: E402


def form(p):
    return b"\x04\x02" + p[0].to_bytes(32, "big") + p[1].to_bytes(32, "big")


def i4(i):
    return i.to_bytes(4, "big")


def minimal(k):
    return k.to_bytes((k.bit_length() + 7) // 8, "big")


I = hmac.new(b"Lantern HD Root!", sys.argv[1].encode(), hashlib.sha512).digest()
k, c = int.from_bytes(I[:32], "big"), I[32:]
I = hmac.new(c, form(mul(k, G)) + i4(9), hashlib.sha512).digest()
fp = hashlib.new("ripemd160", form(mul(k, G))).digest()[:4]
k9, c9 = (int.from_bytes(I[:32], "big") + k) % N, I[32:]
I = hmac.new(c9, b"\x00" + minimal(k9) + i4(0x80000002), hashlib.sha512).digest()
hardened = (int.from_bytes(I[:32], "big") + k9) % N
p9 = mul(k9, G)
I = hmac.new(c9, form(p9) + i4(5), hashlib.sha512).digest()
p5 = add(mul(int.from_bytes(I[:32], "big"), G), p9)
print(fp.hex(), minimal(k9).hex(), minimal(hardened).hex(), form(p5).hex())
