"""Model of the default MiMC digest: one hex input a line on stdin, one hex digest a line out."""
import hashlib
import sys

R = 0x73EDA753299D7D483339D80809A1D80553BDA402FFFE5BFEFFFFFFFF00000001
C = []
_h = b"seed"
for _ in range(110):
    _h = hashlib.sha3_256(_h).digest()
    C.append(int.from_bytes(_h, "big") % R)


def encrypt(k, x):
    for c in C:
        x = pow(x + k + c, 5, R)
    return (x + k) % R


def digest(data):
    blocks = [data[i:i + 32] for i in range(0, len(data), 32)] or [b""]
    h = 0
    for b in blocks:
        m = int.from_bytes(b, "big") % R
        h = (encrypt(h, m) + h + m) % R
    return h.to_bytes(32, "big").hex()


for line in sys.stdin:
    print(digest(bytes.fromhex(line.strip())))
