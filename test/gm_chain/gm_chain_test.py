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


class Node:
    """One node process of the chain in its own directory."""

    def __init__(self, tmp, name):
        self.tmp, self.name = tmp, name
        self.root = os.path.join(tmp, name)
        self.rpc, self.metric, self.p2p = free_port(), free_port(), free_port()
        self.proc = None
        self.outputs = []

    def configure(self, peers):
        conf = os.path.join(self.root, "conf")
        with open(os.path.join(conf, "env.yaml"), "w") as f:
            f.write("rootPath: " + self.root + "\n")
        server = read(os.path.join(conf, "server.yaml"))
        server = re.sub(r"rpcPort: *\d+", f"rpcPort: {self.rpc}", server)
        server = re.sub(r"metricPort: *\d+", f"metricPort: {self.metric}", server)
        server = re.sub(r"gwPort: *\d+", f"gwPort: {free_port()}", server)
        with open(os.path.join(conf, "server.yaml"), "w") as f:
            f.write(server)
        peer_list = ", ".join(f'"127.0.0.1:{p.p2p}"' for p in peers)
        with open(os.path.join(conf, "network.yaml"), "w") as f:
            f.write(f"module: p2pv1\naddress: /ip4/127.0.0.1/tcp/{self.p2p}\nisTls: false\n"
                    f"timeout: 3\nstaticNodes:\n  qovar: [{peer_list}]\n")
        with open(os.path.join(conf, "qchain-cli.yaml"), "w") as f:
            f.write(f"host: 127.0.0.1:{self.rpc}\nname: qovar\nkeys: ./data/keys\ncrypto: gm\n")

    def start(self):
        self.log = open(os.path.join(self.tmp, self.name + ".out"), "a")
        self.proc = subprocess.Popen(
            [QCHAIN, "startup", "--conf", os.path.join(self.root, "conf/env.yaml")],
            cwd=self.root, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc is None:
            return 0
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = -1
        self.proc = None
        self.log.close()
        return rc

    def cli(self, *args, keys=None, ok=True):
        cmd = [CLI, "-C", "conf/qchain-cli.yaml", *args]
        if keys:
            cmd += ["--keys", keys]
        p = run(cmd, cwd=self.root, ok=ok)
        self.outputs.append(p.stdout + p.stderr)
        return p

    def height(self):
        p = self.cli("status", "-L", ok=False)
        return json.loads(p.stdout)[0]["ledger"]["trunkHeight"] if p.returncode == 0 else -1

    def confirmed(self, txid):
        p = self.cli("tx", "query", txid, ok=False)
        return p.returncode == 0 and json.loads(p.stdout)["blockid"] != ""

    def balance(self, who):
        return self.cli("account", "balance", who).stdout.strip()

    def block(self, height):
        return json.loads(self.cli("block", "-N", str(height)).stdout)


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-gm-")
    a, b = Node(tmp, "a"), Node(tmp, "b")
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
        bad = [n.name for n in nodes if n.stop() != 0]
        if bad:
            for n in nodes:
                print(n.name, read(os.path.join(tmp, n.name + ".out"))[-2000:])
            fail("nodes that did not exit 0: " + ",".join(bad))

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
