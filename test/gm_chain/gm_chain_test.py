#!/usr/bin/env python3
"""A chain whose genesis names the crypto kind "gm", end to end with real processes:
qchain-runinit makes it with an SM2 node key, the node (qchain startup) mines it with the
"single" consensus, qchain-cli makes gm keys and posts transfers signed with them (from the
genesis key to a new key and back), and the signature of every block verifies with openssl's
SM2 over the block id. No private key appears in the node's log or the client's output.

The suite signs the value e as given (no identity digest), so openssl 3 checks a block with
  openssl pkeyutl -verify -pubin -keyform DER -inkey pub.der -in blockid.bin -sigfile sig.der
(no -rawin, no -digest, no distid).

usage: gm_chain_test.py <source dir> <build dir>
"""
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
QCHAIN = os.path.join(BUILD, "cmd/qchain/qchain")
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")

# SubjectPublicKeyInfo of an SM2 point: id-ecPublicKey with the curve 1.2.156.10197.1.301.
SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d034200")


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, cwd=None, ok=True):
    p = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=60)
    if ok and p.returncode != 0:
        fail(" ".join(args) + ": " + p.stdout + p.stderr)
    return p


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


def wait(cond, what, timeout=90):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if cond():
                return
        except (ValueError, KeyError, IndexError, TypeError):
            pass
        time.sleep(0.3)
    fail("timed out waiting for " + what)


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-gm-")
    root = os.path.join(tmp, "node")
    rpc, metric, p2p, gw = (str(free_port()) for _ in range(4))
    run([RUNINIT, "--crypto=gm", root, rpc, metric, p2p, gw])
    keys = os.path.join(root, "data/keys")
    genesis = json.loads(read(os.path.join(root, "conf/qovar.genesis.json")))
    if genesis["crypto"] != "gm":
        fail("genesis crypto kind " + genesis["crypto"])
    if json.loads(read(os.path.join(keys, "private.key")))["Curvname"] != "SM2-P-256":
        fail("the node key is not an SM2 key")
    if stat.S_IMODE(os.stat(os.path.join(keys, "private.key")).st_mode) != 0o600:
        fail("the node's private.key is not 0600")
    miner = read(os.path.join(keys, "address")).strip()

    outputs = []

    def cli(*args, keys=None, ok=True):
        cmd = [CLI, "-C", "conf/qchain-cli.yaml", *args]
        if keys:
            cmd += ["--keys", keys]
        p = run(cmd, cwd=root, ok=ok)
        outputs.append(p.stdout + p.stderr)
        return p

    def height():
        p = cli("status", "-L", ok=False)
        return json.loads(p.stdout)[0]["ledger"]["trunkHeight"] if p.returncode == 0 else -1

    def confirmed(txid):
        p = cli("tx", "query", txid, ok=False)
        return p.returncode == 0 and json.loads(p.stdout)["blockid"] != ""

    log = open(os.path.join(tmp, "node.out"), "w")
    node = subprocess.Popen([QCHAIN, "startup", "--conf", os.path.join(root, "conf/env.yaml")],
                            cwd=root, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait(lambda: height() >= 2, "the gm chain at height 2")

        # A new gm key from the client (its configuration names the kind).
        to_dir = os.path.join(tmp, "to")
        cli("account", "newkeys", "-o", to_dir)
        if json.loads(read(os.path.join(to_dir, "private.key")))["Curvname"] != "SM2-P-256":
            fail("qchain-cli made a key of another curve")
        to = read(os.path.join(to_dir, "address")).strip()

        out = cli("transfer", "--to", to, "--amount", "77", "--fee", "3", keys=keys)
        txid = out.stdout.strip().splitlines()[-1]
        wait(lambda: confirmed(txid), "the transfer from the genesis key")
        if cli("account", "balance", to).stdout.strip() != "77":
            fail("receiver balance " + cli("account", "balance", to).stdout)
        # Signed by the new key.
        out = cli("transfer", "--to", miner, "--amount", "20", "--fee", "1", keys=to_dir)
        back = out.stdout.strip().splitlines()[-1]
        wait(lambda: confirmed(back), "the transfer back from the new key")
        if cli("account", "balance", to).stdout.strip() != "56":
            fail("sender balance " + cli("account", "balance", to).stdout)
        tip = height()
        work = os.path.join(tmp, "verify")
        os.makedirs(work)
        checked = 0
        for h in range(1, tip + 1):
            b = json.loads(cli("block", "-N", str(h)).stdout)
            pub = spki_der(b["pubkey"])
            bid, sig = bytes.fromhex(b["blockid"]), bytes.fromhex(b["sign"])
            if not openssl_verifies(work, pub, bid, sig):
                fail(f"openssl refuses the signature of block {h}")
            wrong = bytes([bid[0] ^ 1]) + bid[1:]
            if openssl_verifies(work, pub, wrong, sig):
                fail(f"openssl accepts the signature of block {h} over another id")
            checked += 1
        if checked < 2:
            fail("too few blocks checked")
        print(f"ok: {checked} gm blocks verified with openssl")
    finally:
        node.send_signal(signal.SIGTERM)
        try:
            rc = node.wait(timeout=60)
        except subprocess.TimeoutExpired:
            node.kill()
            rc = -1
        log.close()
        if rc != 0:
            print(read(os.path.join(tmp, "node.out"))[-2000:])
            fail(f"the node exited with {rc}")

    # No private key (its JSON text or its scalar) in a log or an output.
    secrets = []
    for d in (keys, to_dir):
        text = read(os.path.join(d, "private.key"))
        secrets += [text, str(json.loads(text)["D"])]
    logs = [read(os.path.join(tmp, "node.out"))]
    for dirpath, _, files in os.walk(os.path.join(root, "logs")):
        logs += [read(os.path.join(dirpath, f)) for f in files]
    for text in logs + outputs:
        for s in secrets:
            if s in text:
                fail("a private key appears in a log or an output")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
