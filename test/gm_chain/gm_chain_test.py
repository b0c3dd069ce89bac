#!/usr/bin/env python3
"""A chain whose genesis names the crypto kind "gm", end to end with real processes:
qchain-runinit makes it with an SM2 node key, node A (qchain startup) mines it with the
"single" consensus and node B follows, verifying every block; qchain-cli makes gm keys and
posts transfers signed with them (from the genesis key to a new key and back), and the
signature of every block verifies with openssl's SM2 over the block id. No private key
appears in a node's log or the client's output.

The suite signs the value e as given (no identity digest), so openssl 3 checks a block with
  openssl pkeyutl -verify -pubin -keyform DER -inkey pub.der -in blockid.bin -sigfile sig.der
(no -rawin, no -digest, no distid).

usage: gm_chain_test.py <source dir> <build dir>
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SRC, BUILD = sys.argv[1], sys.argv[2]
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")

# SubjectPublicKeyInfo of an SM2 point: id-ecPublicKey with the curve 1.2.156.10197.1.301.
sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, free_port, run, stop_nodes, wait  # noqa: E402

SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d034200")


def read(path):
    with open(path) as f:
        return f.read()


def spki_der(public_key_json):
    k = json.loads(public_key_json)
    if k["Curvname"] != "SM2-P-256":
        fail("block key on curve " + k["Curvname"])
    return SPKI_PREFIX + b"\x04" + int(k["X"]).to_bytes(32, "big") + int(k["Y"]).to_bytes(32, "big")


def openssl_verifies(work, pub_der, message, sig):
    paths = {n: os.path.join(work, n) for n in ("pub.der", "e.bin", "sig.der")}
    for name, data in (("pub.der", pub_der), ("e.bin", message), ("sig.der", sig)):
        with open(paths[name], "wb") as f:
            f.write(data)
    p = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                        paths["pub.der"], "-in", paths["e.bin"], "-sigfile", paths["sig.der"]],
                       capture_output=True, text=True)
    return p.returncode == 0


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-gm-")
    a, b = (Node(BUILD, tmp, n, crypto="gm", gateway=True) for n in ("a", "b"))
    run([RUNINIT, "--crypto=gm", a.root, str(a.rpc), str(a.metric), str(a.p2p), str(free_port())])
    keys = os.path.join(a.root, "data/keys")
    genesis = json.loads(read(os.path.join(a.root, "conf/qovar.genesis.json")))
    if genesis["crypto"] != "gm":
        fail("genesis crypto kind " + genesis["crypto"])
    if json.loads(read(os.path.join(keys, "private.key")))["Curvname"] != "SM2-P-256":
        fail("the node key is not an SM2 key")
    if stat.S_IMODE(os.stat(os.path.join(keys, "private.key")).st_mode) != 0o600:
        fail("the node's private.key is not 0600")
    miner = read(os.path.join(keys, "address")).strip()
    # B starts from a copy made before A mines anything, with a gm key of its own; A's key is
    # the genesis miner and owner, so only A mines and B verifies every block it receives.
    shutil.copytree(a.root, b.root)
    shutil.rmtree(os.path.join(b.root, "data/keys"))
    run([CLI, "--crypto", "gm", "account", "newkeys", "-o", os.path.join(b.root, "data/keys")])
    a.configure([b])
    b.configure([a])
    nodes = [a, b]
    to_dir = os.path.join(tmp, "to")
    try:
        for n in nodes:
            n.start()
        wait(lambda: all(n.height() >= 2 for n in nodes), "both nodes of the gm chain at height 2")

        # A new gm key from the client (its configuration names the kind).
        a.cli("account", "newkeys", "-o", to_dir)
        if json.loads(read(os.path.join(to_dir, "private.key")))["Curvname"] != "SM2-P-256":
            fail("qchain-cli made a key of another curve")
        to = read(os.path.join(to_dir, "address")).strip()

        # Posted to the follower, relayed, mined by A.
        out = b.cli("transfer", "--to", to, "--amount", "77", "--fee", "3", keys=keys)
        txid = out.stdout.strip().splitlines()[-1]
        wait(lambda: all(n.confirmed(txid) for n in nodes), "the transfer from the genesis key")
        # Signed by the new key.
        out = a.cli("transfer", "--to", miner, "--amount", "20", "--fee", "1", keys=to_dir)
        back = out.stdout.strip().splitlines()[-1]
        wait(lambda: all(n.confirmed(back) for n in nodes), "the transfer back from the new key")
        for n in nodes:
            if n.balance(to) != "56":
                fail(f"{n.name} shows balance {n.balance(to)} for the new key")

        tip = a.height()
        wait(lambda: b.height() >= tip, "B at A's height")
        work = os.path.join(tmp, "verify")
        os.makedirs(work)
        checked = 0
        for h in range(1, tip + 1):
            blk = a.block(h)
            if b.block(h)["blockid"] != blk["blockid"]:
                fail(f"A and B differ at height {h}")
            pub = spki_der(blk["pubkey"])
            bid, sig = bytes.fromhex(blk["blockid"]), bytes.fromhex(blk["sign"])
            if not openssl_verifies(work, pub, bid, sig):
                fail(f"openssl refuses the signature of block {h}")
            wrong = bytes([bid[0] ^ 1]) + bid[1:]
            if openssl_verifies(work, pub, wrong, sig):
                fail(f"openssl accepts the signature of block {h} over another id")
            checked += 1
        if checked < 2:
            fail("too few blocks checked")
        print(f"ok: {checked} gm blocks verified with openssl, followed by a second node")
    finally:
        stop_nodes(nodes, tmp, 2000)

    # No private key (its JSON text or its scalar) in a log or an output.
    secrets = []
    for d in (keys, os.path.join(b.root, "data/keys"), to_dir):
        text = read(os.path.join(d, "private.key"))
        secrets += [text, str(json.loads(text)["D"])]
    logs = [read(os.path.join(tmp, n.name + ".out")) for n in nodes]
    for n in nodes:
        for dirpath, _, files in os.walk(os.path.join(n.root, "logs")):
            logs += [read(os.path.join(dirpath, f)) for f in files]
    for text in logs + a.outputs + b.outputs:
        for s in secrets:
            if s in text:
                fail("a private key appears in a log or an output")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
