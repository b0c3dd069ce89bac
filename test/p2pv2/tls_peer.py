"""A TLS peer of "/tls/1.0.0" made of Python's ssl module: TCP, a scripted multistream-select
exchange that agrees on "/tls/1.0.0", then the TLS handshake with the key folder's certificate.

  tls_peer.py <port> <key folder>

Prints one JSON line: "handshake" (whether TLS completed on this side), "server_id" (the base58
peer id of the RSA key the node's certificate holds), "closed" (whether the node ended the
connection within two seconds after the handshake), "error".
"""
import hashlib
import json
import socket
import ssl
import sys

from cryptography.hazmat.primitives import serialization

A = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    return out + bytes([n])


def read_msg(s):
    n, shift = 0, 0
    while True:
        b = s.recv(1)
        if not b:
            raise EOFError("closed during multistream")
        n |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("closed during multistream")
        data += chunk
    return data


def peer_id(cert_der):
    from cryptography import x509
    key = x509.load_der_x509_certificate(cert_der).public_key()
    der = key.public_bytes(serialization.Encoding.DER,
                           serialization.PublicFormat.SubjectPublicKeyInfo)
    record = b"\x08\x00\x12" + varint(len(der)) + der
    mh = b"\x12\x20" + hashlib.sha256(record).digest()
    x = int.from_bytes(mh, "big")
    out = ""
    while x:
        x, r = divmod(x, 58)
        out = A[r] + out
    return out


def main(port, keys):
    out = {"handshake": False, "closed": False}
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    for proto in (b"/multistream/1.0.0\n", b"/tls/1.0.0\n"):
        s.sendall(varint(len(proto)) + proto)
    got = [read_msg(s), read_msg(s)]
    if got != [b"/multistream/1.0.0\n", b"/tls/1.0.0\n"]:
        out["error"] = "multistream: " + repr(got)
        print(json.dumps(out))
        return
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(keys + "/cacert.pem")
    ctx.load_cert_chain(keys + "/cert.pem", keys + "/private.key")
    try:
        t = ctx.wrap_socket(s, server_hostname="localhost")
    except (ssl.SSLError, OSError) as e:
        out["error"] = str(e)
        print(json.dumps(out))
        return
    out["handshake"] = True
    out["server_id"] = peer_id(t.getpeercert(binary_form=True))
    t.settimeout(2)
    try:
        out["closed"] = t.recv(1) == b""
    except socket.timeout:
        out["closed"] = False
    except (ssl.SSLError, OSError) as e:
        out["closed"] = True
        out["error"] = str(e)
    print(json.dumps(out))


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])
