#!/usr/bin/env python3
"""Three real node processes (qchain startup) of one chain over a peer transport on loopback
(the gRPC stream transport "p2pv1" unless "p2pv2" is named): A mines with the "single"
consensus, B and C follow. A transfer signed by the genesis key is posted to B, relayed, mined
by A and confirmed on all three, with equal balances and equal tips; C, stopped and started
again later, catches up.

usage: multinode_test.py <source dir> <build dir> [p2pv1|p2pv2]
"""
import json
import os
import shutil
import sys
import tempfile

SRC, BUILD = sys.argv[1], sys.argv[2]
MODULE = sys.argv[3] if len(sys.argv) > 3 else "p2pv1"
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, run, stop_nodes, wait  # noqa: E402


def sh(*args, cwd=None):
    return run(args, cwd=cwd).stdout


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-multinode-")
    a = Node(BUILD, tmp, "a")
    b = Node(BUILD, tmp, "b")
    c = Node(BUILD, tmp, "c")
    # One chain: B and C start from copies of A's directory made before A mines anything,
    # each with a key of its own; A's key is the genesis miner and owner.
    sh(RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p))
    for n in (b, c):
        shutil.copytree(a.root, n.root)
        shutil.rmtree(os.path.join(n.root, "data/keys"))
        sh(CLI, "account", "newkeys", "-o", os.path.join(n.root, "data/keys"))
    if MODULE == "p2pv2":
        for n in (a, b, c):
            n.make_netkey()
    a.configure([b, c], MODULE)
    b.configure([a, c], MODULE)
    c.configure([a, b], MODULE)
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
        stop_nodes(nodes, tmp, 1500)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
