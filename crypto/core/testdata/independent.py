#!/usr/bin/python3
"""Independent computations the cryptography tests compare against (hashlib, cryptography)."""
import hashlib
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    zeros = len(data) - len(data.lstrip(b"\0"))
    return "1" * zeros + out


def ripemd160(data):
    try:
        return hashlib.new("ripemd160", data).digest()
    except ValueError:
        h = hashes.Hash(hashes.RIPEMD160())
        h.update(data)
        return h.finalize()


def address(x, y, version=1):
    key = b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")
    payload = bytes([version]) + ripemd160(hashlib.sha256(key).digest())
    check = hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    return b58(payload + check)


def main():
    cmd = sys.argv[1]
    if cmd == "address":  # x y (decimal)
        print(address(int(sys.argv[2]), int(sys.argv[3])))
    elif cmd == "account":  # mnemonic-file -> seed hex, D, X, Y, address
        sentence = open(sys.argv[2], "rb").read()
        seed = hashlib.pbkdf2_hmac("sha512", sentence, b"mnemonicquartz lamps ferry!", 2048, 40)
        n = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
        d = int.from_bytes(seed, "big") % (n - 1) + 1
        pub = ec.derive_private_key(d, ec.SECP256R1()).public_key().public_numbers()
        print(seed.hex(), d, pub.x, pub.y, address(pub.x, pub.y))
    elif cmd == "verify":  # x y digest-hex der-hex -> ok / bad
        pub = ec.EllipticCurvePublicNumbers(int(sys.argv[2]), int(sys.argv[3]), ec.SECP256R1()).public_key()
        digest = bytes.fromhex(sys.argv[4])
        try:
            pub.verify(bytes.fromhex(sys.argv[5]), digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
            print("ok")
        except Exception:
            print("bad")
    elif cmd == "sign":  # d digest-hex -> der hex
        key = ec.derive_private_key(int(sys.argv[2]), ec.SECP256R1())
        print(key.sign(bytes.fromhex(sys.argv[3]), ec.ECDSA(utils.Prehashed(hashes.SHA256()))).hex())
    elif cmd == "pem":  # d out-private out-public
        key = ec.derive_private_key(int(sys.argv[2]), ec.SECP256R1())
        open(sys.argv[3], "wb").write(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
        open(sys.argv[4], "wb").write(key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))


if __name__ == "__main__":
    main()
