#!/usr/bin/env python3
"""Three real node processes (qchain startup) of one chain over the gRPC stream transport on
loopback: A mines with the "single" consensus, B and C follow. A transfer signed by the genesis
key is posted to B, relayed, mined by A and confirmed on all three, with equal balances and
equal tips; C, stopped and started again later, catches up.

usage: multinode_test.py <source dir> <build dir>
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
QCHAIN = os.path.join(BUILD, "cmd/qchain/qchain")
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sh(*args, cwd=None):
    p = subprocess.run(list(args), cwd=cwd, capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        fail(" ".join(args) + ": " + p.stdout + p.stderr)
    return p.stdout


class Node:
    def __init__(self, root, name):
        self.root, self.name = root, name
        self.rpc, self.metric, self.p2p = free_port(), free_port(), free_port()
        self.proc = None

    def configure(self, peers):
        conf = os.path.join(self.root, "conf")
        with open(os.path.join(conf, "env.yaml"), "w") as f:
            f.write("rootPath: " + self.root + "\n")
        server = open(os.path.join(conf, "server.yaml")).read()
        server = re.sub(r"rpcPort: *\d+", f"rpcPort: {self.rpc}", server)
        server = re.sub(r"metricPort: *\d+", f"metricPort: {self.metric}", server)
        open(os.path.join(conf, "server.yaml"), "w").write(server)
        peer_list = ", ".join(f'"127.0.0.1:{p.p2p}"' for p in peers)
        with open(os.path.join(conf, "network.yaml"), "w") as f:
            f.write(f"module: p2pv1\naddress: /ip4/127.0.0.1/tcp/{self.p2p}\nisTls: false\n"
                    f"timeout: 3\nstaticNodes:\n  qovar: [{peer_list}]\n")
        with open(os.path.join(conf, "qchain-cli.yaml"), "w") as f:
            f.write(f"host: 127.0.0.1:{self.rpc}\nname: qovar\nkeys: ./data/keys\n")

    def start(self):
        self.log = open(os.path.join(os.path.dirname(self.root), self.name + ".out"), "a")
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
        p = subprocess.run(cmd, cwd=self.root, capture_output=True, text=True, timeout=60)
        if ok and p.returncode != 0:
            fail(f"{self.name}: qchain-cli {' '.join(args)}: {p.stdout}")
        return p

    def tip(self):
        p = self.cli("status", "-L", ok=False)
        if p.returncode != 0:
            return None
        return json.loads(p.stdout)[0]["ledger"]

    def confirmed(self, txid):
        p = self.cli("tx", "query", txid, ok=False)
        return p.returncode == 0 and json.loads(p.stdout)["blockid"] != ""

    def balance(self, who):
        return self.cli("account", "balance", who).stdout.strip()


def wait(cond, what, timeout=120):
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
    tmp = tempfile.mkdtemp(prefix="qchain-multinode-")
    a = Node(os.path.join(tmp, "a"), "a")
    b = Node(os.path.join(tmp, "b"), "b")
    c = Node(os.path.join(tmp, "c"), "c")
    # One chain: B and C start from copies of A's directory made before A mines anything,
    # each with a key of its own; A's key is the genesis miner and owner.
    sh(RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p))
    for n in (b, c):
        shutil.copytree(a.root, n.root)
        shutil.rmtree(os.path.join(n.root, "data/keys"))
        sh(CLI, "account", "newkeys", "-o", os.path.join(n.root, "data/keys"))
    a.configure([b, c])
    b.configure([a, c])
    c.configure([a, b])
    nodes = [a, b, c]
    try:
        for n in nodes:
            n.start()
        wait(lambda: all(n.tip() and n.tip()["trunkHeight"] >= 2 for n in nodes),
             "every node at height 2")

        genesis_keys = os.path.join(a.root, "data/keys")
        to_dir = os.path.join(tmp, "to")
        sh(CLI, "account", "newkeys", "-o", to_dir)
        to = open(os.path.join(to_dir, "address")).read().strip()
        # Posted to a follower; only A mines.
        out = b.cli("transfer", "--to", to, "--amount", "77", "--fee", "3", keys=genesis_keys)
        txid = out.stdout.strip().splitlines()[-1]
        wait(lambda: all(n.confirmed(txid) for n in nodes), "the transfer confirmed on every node")
        for n in nodes:
            if n.balance(to) != "77":
                fail(f"{n.name} shows balance {n.balance(to)} for the receiver")
        block = json.loads(a.cli("tx", "query", txid).stdout)["blockid"]
        for n in (b, c):
            if json.loads(n.cli("tx", "query", txid).stdout)["blockid"] != block:
                fail(f"{n.name} holds the transfer in another block")

        # C stops, the chain grows, C comes back and catches up.
        if c.stop() != 0:
            fail("c did not exit 0 on SIGTERM")
        h = a.tip()["trunkHeight"]
        wait(lambda: a.tip()["trunkHeight"] >= h + 3, "A mining on while C is down")
        c.start()
        wait(lambda: c.tip() and c.tip()["trunkHeight"] >= a.tip()["trunkHeight"] - 1,
             "C catching up")
        target = c.tip()["trunkHeight"]
        blk_a = json.loads(a.cli("block", "-N", str(target)).stdout)["blockid"]
        blk_c = json.loads(c.cli("block", "-N", str(target)).stdout)["blockid"]
        if blk_a != blk_c:
            fail(f"A and C differ at height {target}")
        print("ok")
    finally:
        bad = [n.name for n in nodes if n.stop() != 0]
        if bad:
            for n in nodes:
                print(n.name, open(os.path.join(tmp, n.name + ".out")).read()[-1500:])
            fail("nodes that did not exit 0: " + ",".join(bad))
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
