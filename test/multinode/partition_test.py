#!/usr/bin/env python3
"""Four real node processes of one chain over the gRPC stream transport on loopback: A mines
with the "single" consensus, B, C and D follow. D is cut off from the others (restarted on a
peer port nobody dials, with no peers of its own) and accepts transfers while A mines on; after
the heal (D back on its own port and peers) every transfer D accepted is mined, because a node
sends the transactions that stayed unconfirmed to its peers again.

usage: partition_test.py <source dir> <build dir> [seconds cut off, default 30]
"""
import os
import re
import shutil
import sys
import tempfile
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
CUT_SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, free_port, run, stop_nodes, wait  # noqa: E402

WALLETS = 3


def sh(*args, cwd=None):
    return run(args, cwd=cwd).stdout


def txid_of(out):
    return out.stdout.strip().splitlines()[-1]


def set_peer_port(node, port, peers):
    """Rewrites the node's network.yaml: listening on `port`, dialling `peers` (nodes)."""
    path = os.path.join(node.root, "conf/network.yaml")
    with open(path) as f:
        text = f.read()
    text = re.sub(r"/tcp/\d+", f"/tcp/{port}", text)
    peer_list = ", ".join(f'"127.0.0.1:{p.p2p}"' for p in peers)
    text = re.sub(r"qovar: \[[^\]]*\]", f"qovar: [{peer_list}]", text)
    with open(path, "w") as f:
        f.write(text)


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-partition-")
    a, b, c, d = (Node(BUILD, tmp, n) for n in "abcd")
    nodes = [a, b, c, d]
    sh(RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p))
    for n in (b, c, d):
        shutil.copytree(a.root, n.root)
        shutil.rmtree(os.path.join(n.root, "data/keys"))
        sh(CLI, "account", "newkeys", "-o", os.path.join(n.root, "data/keys"))
    for n in nodes:
        n.configure([p for p in nodes if p is not n])
    try:
        for n in nodes:
            n.start()
        wait(lambda: all(n.height() >= 2 for n in nodes), "every node at height 2")

        # Senders funded before the cut, so that D's transfers spend nothing of each other.
        genesis_keys = os.path.join(a.root, "data/keys")
        wallets = []
        for i in range(WALLETS):
            w = os.path.join(tmp, f"w{i}")
            sh(CLI, "account", "newkeys", "-o", w)
            addr = open(os.path.join(w, "address")).read().strip()
            txid = txid_of(a.cli("transfer", "--to", addr, "--amount", "1000", "--fee", "1",
                                 keys=genesis_keys))
            wait(lambda: a.confirmed(txid), f"funding of w{i}")
            wallets.append((w, addr))
        for _, addr in wallets:
            wait(lambda: d.balance(addr) == "1000", "D seeing the funding")
        to_dir = os.path.join(tmp, "to")
        sh(CLI, "account", "newkeys", "-o", to_dir)
        to = open(os.path.join(to_dir, "address")).read().strip()

        # The cut: D on a port nobody dials, dialling nobody.
        own_port = d.p2p
        if d.stop() != 0:
            fail("d did not exit 0 on SIGTERM")
        set_peer_port(d, free_port(), [])
        cut_at = time.time()
        d.start()
        wait(lambda: d.tip() is not None, "D answering while cut off")
        posted = []
        for w, _ in wallets:
            posted.append(txid_of(d.cli("transfer", "--to", to, "--amount", "7", "--fee", "1",
                                        keys=w)))
        h = a.height()
        wait(lambda: a.height() >= h + 2, "A mining on while D is cut off")
        time.sleep(max(0.0, CUT_SECONDS - (time.time() - cut_at)))
        for t in posted:
            if a.confirmed(t):
                fail("a transfer D accepted reached A while D was cut off")

        # The heal: D back on its own port with its peers.
        if d.stop() != 0:
            fail("d did not exit 0 on SIGTERM")
        d.p2p = own_port
        set_peer_port(d, own_port, [a, b, c])
        d.start()
        healed = time.time()
        wait(lambda: all(a.confirmed(t) for t in posted), "every transfer D accepted mined on A",
             timeout=180)
        wait(lambda: all(d.confirmed(t) for t in posted), "D holding them confirmed")
        if a.balance(to) != str(7 * WALLETS):
            fail(f"A shows balance {a.balance(to)} for the receiver")
        print(f"ok: {len(posted)} transfers mined {time.time() - healed:.1f} s after the heal")
    finally:
        stop_nodes(nodes, tmp, 1500)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
