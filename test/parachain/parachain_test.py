#!/usr/bin/env python3
"""Three real node processes (qchain startup) share the root chain "qovar" ("single", A mines).
Root-chain transactions to "$parachain" create, regroup, stop and reactivate the parallel chain
"para1", and every node follows them: a member creates the chain directory with the genesis
file and loads the chain (A mines it, the others follow), a node outside the group has no
directory or stops the chain, and a stopped chain stays unloaded across restarts until its
administrator edits the group again. Refused calls (a table) change no node's files, and an
engine.yaml with a bad MinNewChainAmount stops start-up.

usage: parachain_test.py <source dir> <build dir>
"""
import json
import os
import re
import shutil
import sys
import tempfile
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, run, stop_nodes, wait  # noqa: E402

# The task worker starts 10 s after the engine and begins at the tip it then finds.
WORKER_DELAY = 15


def sh(*args, cwd=None):
    return run(args, cwd=cwd).stdout


def address(node):
    return open(os.path.join(node.root, "data/keys/address")).read().strip()


def call(node, method, args, keys=None, ok=True):
    """Posts a "$parachain" call through `node` with qchain-cli, signed by `keys` (default the
    node's own key): the client's output."""
    p = node.cli("qkernel", "invoke", "$parachain", "--method", method, "-a", json.dumps(args),
                 "--fee", "1000", keys=keys, ok=False)
    if ok and p.returncode != 0:
        fail(f"{method} {args}: {p.stdout}{p.stderr}")
    return p


def get_group(node, name):
    """getGroup pre-executed as the node's key: (status, body or message)."""
    p = node.cli("qkernel", "query", "$parachain", "--method", "getGroup", "-a",
                 json.dumps({"name": name}), ok=False)
    m = re.search(r"contract response: (.*)", p.stdout)
    if p.returncode == 0 and m:
        return 200, m.group(1)
    m = re.search(r"contract error status:(\d+) message:(.*)", p.stdout)
    if not m:
        fail("getGroup: " + p.stdout)
    return int(m.group(1)), m.group(2).strip()


def txid(out):
    m = re.search(r"Tx id: ([0-9a-f]+)", out.stdout)
    if not m:
        fail("no transaction id in: " + out.stdout)
    return m.group(1)


def chains(node):
    """The node's loaded chains: name -> ledger status; {} while it does not answer."""
    p = node.cli("status", "-L", ok=False)
    if p.returncode != 0:
        return {}
    return {c["name"]: c["ledger"] for c in json.loads(p.stdout)}


def height(node, chain):
    c = chains(node).get(chain)
    return c["trunkHeight"] if c else -1


def block_id(node, chain, h):
    p = node.cli("--name", chain, "block", "-N", str(h), ok=False)
    return json.loads(p.stdout)["blockid"] if p.returncode == 0 else None


def tree(node):
    """Every directory and JSON file below the node's directory and beside it."""
    out = set()
    for top in (node.root, os.path.dirname(node.root)):
        for d, dirs, files in os.walk(top):
            if top != node.root:
                dirs[:] = []  # beside the node: one level only
            out.add(d)
            out.update(os.path.join(d, f) for f in files if f.endswith(".json"))
    return out


def log_has(node, text):
    logs = os.path.join(node.root, "logs")
    for d, _, files in os.walk(logs):
        for f in files:
            with open(os.path.join(d, f), errors="replace") as fh:
                if text in fh.read():
                    return True
    return False


def para_dir(node):
    return os.path.join(node.root, "data/blockchain/para1")


def confirmed_everywhere(nodes, tx):
    wait(lambda: all(n.confirmed(tx) for n in nodes), "the transaction confirmed on every node")


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-parachain-")
    a, b, c = Node(BUILD, tmp, "a"), Node(BUILD, tmp, "b"), Node(BUILD, tmp, "c")
    nodes = [a, b, c]
    sh(RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p))
    for n in (b, c):
        shutil.copytree(a.root, n.root)
        shutil.rmtree(os.path.join(n.root, "data/keys"))
        sh(CLI, "account", "newkeys", "-o", os.path.join(n.root, "data/keys"))
    a.configure([b, c])
    b.configure([a, c])
    c.configure([a, b])
    A, B, C = address(a), address(b), address(c)
    for n in nodes:
        # One white list for every node; the parallel chain reaches the root chain's peers.
        with open(os.path.join(n.root, "conf/engine.yaml"), "a") as f:
            f.write(f"MinNewChainAmount: 100\nnewChainWhiteList:\n  {A}: true\n  {B}: false\n")
    genesis_file = os.path.join(a.root, "conf/qovar.genesis.json")
    genesis = open(genesis_file).read()

    try:
        for n in nodes:
            n.start()
        wait(lambda: all(height(n, "qovar") >= 1 for n in nodes), "every node at height 1")
        time.sleep(WORKER_DELAY)

        # Refusals: each fails in pre-execution, posts nothing and touches no node's files.
        before = {n.name: tree(n) for n in nodes}
        good_group = json.dumps({"name": "para1", "admin": [A], "identities": [B]})
        refusals = [
            ("the root chain's name", {"name": "qovar", "data": genesis}, None, "blockchain exist"),
            ("a white-listed false", {"name": "px", "data": genesis}, b, "no permission to create chain"),
            ("a group of another name",
             {"name": "para1", "data": genesis, "group": json.dumps({"name": "p2", "admin": [A]})},
             None, "group name should be same with the parachain name"),
            ("an empty admin list",
             {"name": "para1", "data": genesis, "group": json.dumps({"name": "para1", "admin": []})},
             None, "no administrator"),
        ]
        for name in ("../x", "a/b", ".x", "a b", "x" * 65):
            refusals.append((f"the name {name!r}", {"name": name, "data": genesis}, None,
                             "chain name must be 1 to 64"))
        refusals.append(("an empty name", {"name": "", "data": genesis}, None,
                         "block chain name is empty"))
        for what, args, signer, error in refusals:
            keys = os.path.join(signer.root, "data/keys") if signer else None
            out = call(a, "createChain", args, keys=keys, ok=False)
            if out.returncode == 0 or error not in out.stdout:
                fail(f"createChain with {what}: expected {error!r}, got {out.stdout}")

        # A creates para1 for {admin A, identities B}; A mines it, B follows, C has nothing.
        created = txid(call(a, "createChain", {"name": "para1", "data": genesis,
                                               "group": good_group}))
        confirmed_everywhere(nodes, created)
        out = call(a, "createChain", {"name": "para1", "data": genesis}, ok=False)
        if "blockchain exist" not in out.stdout:
            fail("a repeated name: " + out.stdout)
        wait(lambda: height(a, "para1") >= 2 and height(b, "para1") >= 1,
             "A mining para1 and B following")
        for n in (a, b):
            with open(os.path.join(para_dir(n), "para1.json")) as f:
                if f.read() != genesis:
                    fail(f"{n.name}'s para1.json differs from the genesis text")
        if os.path.exists(para_dir(c)) or "para1" in chains(c):
            fail("C, outside the group, has para1")
        h = height(b, "para1")
        if block_id(a, "para1", h) != block_id(b, "para1", h):
            fail(f"A and B differ on para1 at height {h}")
        for n in nodes:
            after = tree(n)
            extra = {p for p in after - before[n.name] if "para1" not in p}
            if extra:
                fail(f"{n.name} has new files after the refused calls: {sorted(extra)}")

        # Reading the group: members see it, an outsider gets 403 without an error.
        status, body = get_group(b, "para1")
        if status != 200 or json.loads(body)["identities"] != [B]:
            fail(f"getGroup by B: {status} {body}")
        status, message = get_group(c, "para1")
        if status != 403 or message != "unAuthorized":
            fail(f"getGroup by C: {status} {message}")
        out = call(b, "stopChain", {"name": "para1"}, ok=False)
        if out.returncode == 0 or "unAuthorized" not in out.stdout:
            fail("stopChain by the member B: " + out.stdout)

        # The members become {C}: B stops para1, C creates it and syncs from A.
        edited = txid(call(a, "editGroup", {"name": "para1", "identities": json.dumps([C])}))
        confirmed_everywhere(nodes, edited)
        wait(lambda: "para1" not in chains(b), "B stopping para1")
        wait(lambda: height(c, "para1") >= height(a, "para1") - 1 >= 1, "C loading para1")
        h = height(c, "para1")
        if block_id(a, "para1", h) != block_id(c, "para1", h):
            fail(f"A and C differ on para1 at height {h}")

        # Stopped on every node, and skipped at the next start of each.
        stopped = txid(call(a, "stopChain", {"name": "para1"}))
        confirmed_everywhere(nodes, stopped)
        wait(lambda: all("para1" not in chains(n) for n in nodes), "para1 stopped everywhere")
        stop_nodes(nodes, tmp, 3000)
        for n in nodes:
            n.start()
        wait(lambda: all(height(n, "qovar") >= 1 for n in nodes), "every node back")
        if any("para1" in chains(n) for n in nodes):
            fail("a stopped parallel chain was loaded at start-up")
        time.sleep(WORKER_DELAY)

        # An edit by the administrator makes it active again: A and C load it from their
        # directories.
        again = txid(call(a, "editGroup", {"name": "para1", "identities": json.dumps([C])}))
        confirmed_everywhere(nodes, again)
        wait(lambda: "para1" in chains(a) and "para1" in chains(c), "para1 loaded again")
        if "para1" in chains(b):
            fail("B, outside the group, loaded para1")
        # Log lines reach the file after a flush.
        wait(lambda: log_has(a, "Chain created before, load again"), "A's reload warning", 30)
        h = height(a, "para1")
        wait(lambda: height(a, "para1") > h, "A mining para1 again")

        # B keeps its para1 directory but is no member: its next start leaves para1 alone.
        if b.stop() != 0:
            fail("B did not exit 0 on SIGTERM")
        b.start()
        wait(lambda: height(b, "qovar") >= 1, "B back")
        if "para1" in chains(b) or not os.path.isdir(para_dir(b)):
            fail("B, outside the group, loaded para1 at start-up (or lost its directory)")

        # A MinNewChainAmount that is no decimal, or below 0, stops start-up.
        if c.stop() != 0:
            fail("C did not exit 0 on SIGTERM")
        engine_yaml = os.path.join(c.root, "conf/engine.yaml")
        kept = open(engine_yaml).read()
        for bad in ("abc", '"-5"'):
            with open(engine_yaml, "w") as f:
                f.write(kept.replace("MinNewChainAmount: 100", f"MinNewChainAmount: {bad}"))
            c.start()
            rc = c.proc.wait(timeout=60)
            c.proc = None
            c.log.close()
            text = open(os.path.join(tmp, "c.out")).read()
            if rc == 0 or "create parachain error" not in text:
                fail(f"MinNewChainAmount {bad}: exit {rc}, output {text[-2000:]}")
        with open(engine_yaml, "w") as f:
            f.write(kept)
        print("ok")
    finally:
        stop_nodes(nodes, tmp, 3000)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
