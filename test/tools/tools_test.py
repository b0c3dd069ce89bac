#!/usr/bin/env python3
"""The node program's offline tools on a chain mined by a real node (scripts/run-node).

createChain: the root chain made by it is loaded and mined by the node; a second chain is made; a second run fails with
"blockchain exist" and changes nothing; a broken genesis or a name with a slash leaves nothing.
offlineQuery: status, block by id and by height, tx query, get of a key never written and of an
account's record now and in the snapshots at and below the height that wrote it; a --crypto that
contradicts the chain's genesis is refused.
pruneLedger: no target, an odd-length id, an unknown id and an unknown chain are refused and
change nothing; the tip as target removes nothing; the chain is cut back below the block of a
transfer: status shows the new tip, the transfer is no longer confirmed, and the restarted node
mines on from there and confirms the transfer again; cut back to the root block, the account is
gone and the node mines from the root again.

usage: tools_test.py <source dir> <build dir>
"""
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import fail, free_port, spend_node_key  # noqa: E402
QCHAIN = os.path.join(BUILD, "cmd/qchain/qchain")
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")


def tree_digest(path):
    h = hashlib.sha256()
    for root, dirs, files in sorted(os.walk(path)):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(root, f)
            h.update(p.encode())
            h.update(open(p, "rb").read())
    return h.hexdigest()


def run(args, cwd, ok=True):
    p = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120)
    if ok and p.returncode != 0:
        fail(f"{' '.join(args)} exited {p.returncode}: {p.stdout}{p.stderr}")
    return p


def start_node(tmp, run_dir, log):
    env = dict(os.environ, BUILD_DIR=BUILD, RUN_DIR=run_dir, RPC_PORT=str(free_port()),
               METRIC_PORT=str(free_port()), P2P_PORT=str(free_port()), GW_PORT=str(free_port()))
    return subprocess.Popen([os.path.join(SRC, "scripts/run-node")], env=env, stdout=log,
                            stderr=subprocess.STDOUT, cwd=SRC)


def cli(run_dir, *args, ok=True):
    return run([CLI, "-C", "conf/qchain-cli.yaml", *args], run_dir, ok)


def wait(cond, what, timeout=90):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if cond():
                return
        except (ValueError, KeyError, IndexError):
            pass
        time.sleep(0.3)
    fail("timed out waiting for " + what)


def stop(node):
    node.send_signal(signal.SIGTERM)
    if node.wait(timeout=60) != 0:
        fail("the node did not exit 0 on SIGTERM")


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-tools-")
    run_dir = os.path.join(tmp, "run")
    # The root chain itself is made by createChain; the node started on the directory loads it.
    sh_out = run([os.path.join(BUILD, "cmd/runinit/qchain-runinit"), run_dir, str(free_port()),
                  str(free_port()), str(free_port()), str(free_port())], tmp)
    shutil.rmtree(os.path.join(run_dir, "data/blockchain/qovar"))
    made = run([QCHAIN, "createChain", "--name", "qovar", "--genesis_conf",
                os.path.join(run_dir, "conf/qovar.genesis.json"), "--env_conf",
                os.path.join(run_dir, "conf/env.yaml")], run_dir)
    if "create ledger succ.bc_name:qovar" not in made.stderr:
        fail("createChain of the root chain: " + made.stderr)
    log = open(os.path.join(tmp, "node.out"), "w")
    node = start_node(tmp, run_dir, log)
    try:
        wait(lambda: os.path.exists(os.path.join(run_dir, "conf/qchain-cli.yaml")), "the node dir")
        spend_node_key(run_dir)
        height = lambda: json.loads(cli(run_dir, "status", "-L", ok=False).stdout)[0]["ledger"]["trunkHeight"]
        wait(lambda: height() >= 2, "blocks")
        addr = open(os.path.join(run_dir, "data/keys/address")).read().strip()
        cli(run_dir, "account", "newkeys", "-o", os.path.join(tmp, "k2"))
        to = open(os.path.join(tmp, "k2/address")).read().strip()
        txid = cli(run_dir, "transfer", "--to", to, "--amount", "9").stdout.strip().splitlines()[-1]
        wait(lambda: json.loads(cli(run_dir, "tx", "query", txid).stdout)["blockid"], "confirmation")
        tx_block = json.loads(cli(run_dir, "block", json.loads(cli(run_dir, "tx", "query", txid).stdout)["blockid"]).stdout)
        # An account: a state key written at a known height.
        made = cli(run_dir, "account", "new", "--account", "1111111111111111", "--fee", "1000").stdout
        acc_tx = made.split("Tx id: ")[1].split()[0]
        wait(lambda: json.loads(cli(run_dir, "tx", "query", acc_tx).stdout)["blockid"], "the account")
        acc_height = json.loads(cli(run_dir, "block", json.loads(cli(run_dir, "tx", "query", acc_tx).stdout)["blockid"]).stdout)["height"]
        wait(lambda: height() >= max(tx_block["height"], acc_height) + 2, "blocks above the transfer")
    finally:
        stop(node)
        log.close()

    env = os.path.join(run_dir, "conf/env.yaml")
    q = lambda *a, ok=True: run([QCHAIN, "offlineQuery", *a, "-e", env], run_dir, ok)

    # offlineQuery
    status = json.loads(q("status").stdout)
    if status["trunk_height"] < 2 or len(status["tip_blockid"]) != 64:
        fail("status: " + json.dumps(status))
    tip = json.loads(q("block", status["tip_blockid"]).stdout)
    if tip["height"] != status["trunk_height"] or json.loads(q("block", "-N", str(tip["height"])).stdout)["blockid"] != status["tip_blockid"]:
        fail("block by id and by height differ")
    missing = q("block", "00", ok=False)
    if missing.returncode == 0 or "query block by blockId 00 failed. err:block not exist in this chain" not in missing.stderr:
        fail("missing block: " + missing.stderr)
    tx = json.loads(q("tx", "query", txid).stdout)
    if tx["txid"] != txid or to not in [o["toAddr"] for o in tx["txOutputs"]]:
        fail("tx query: " + json.dumps(tx))
    if q("get", "-b", "nobucket", "-k", "nokey").stdout != "val is nil\n":
        fail("get of a key never written")
    # The account's record now and in the snapshots at its block and the one below.
    acc = ["get", "-b", "QVAccount", "-k", "QV1111111111111111@qovar"]
    now = q(*acc, "-d", "json").stdout
    if addr not in now or q(*acc, "-N", str(acc_height), "-d", "json").stdout != now:
        fail("the account's record now and at its height: " + now)
    if q(*acc, "-N", str(acc_height - 1)).stdout != "val is nil\n":
        fail("the account's record below the height that wrote it")
    bad = q("status", "-c", "gm", ok=False)
    if bad.returncode == 0 or "contradicts" not in bad.stderr:
        fail("--crypto gm on a default chain: " + bad.stderr)

    # createChain
    genesis = os.path.join(run_dir, "conf/qovar.genesis.json")
    chains = os.path.join(run_dir, "data/blockchain")
    made = run([QCHAIN, "createChain", "--name", "side", "--genesis_conf", genesis, "--env_conf", env], run_dir)
    if "create ledger succ.bc_name:side" not in made.stderr:
        fail("createChain: " + made.stderr)
    before = tree_digest(os.path.join(chains, "side"))
    again = run([QCHAIN, "createChain", "--name", "side", "--genesis_conf", genesis, "--env_conf", env], run_dir, ok=False)
    if again.returncode == 0 or "blockchain exist" not in again.stderr:
        fail("second createChain: " + again.stderr)
    if tree_digest(os.path.join(chains, "side")) != before:
        fail("a second createChain changed the existing chain")
    broken = os.path.join(tmp, "broken.json")
    open(broken, "w").write("{not json")
    if run([QCHAIN, "createChain", "--name", "broken", "--genesis_conf", broken, "--env_conf", env], run_dir, ok=False).returncode == 0:
        fail("a broken genesis was accepted")
    if os.path.exists(os.path.join(chains, "broken")):
        fail("a broken genesis left a directory")
    if run([QCHAIN, "createChain", "--name", "a/b", "--genesis_conf", genesis, "--env_conf", env], run_dir, ok=False).returncode == 0:
        fail("a name with a slash was accepted")
    side = json.loads(run([QCHAIN, "offlineQuery", "status", "-n", "side", "-e", env], run_dir).stdout)
    if "trunk_height" in side or side["root_blockid"] != side["tip_blockid"]:
        fail("the new chain's status: " + json.dumps(side))
    # pruneLedger refusals leave the ledger as it was; the tip as target removes nothing.
    before = q("status").stdout
    for args, said in ((["--name", "qovar"], "query target block error:block not exist in this chain"),
                       (["--target", "abc"], "odd length hex"),
                       (["--target", "00" * 32], "query target block error:block not exist in this chain"),
                       (["--name", "nothing", "--target", status["tip_blockid"]], "invalid name:nothing")):
        p = run([QCHAIN, "pruneLedger", *args, "--env_conf", env], run_dir, ok=False)
        if p.returncode == 0 or said not in p.stderr:
            fail(f"pruneLedger {args}: {p.returncode} {p.stderr}")
        if q("status").stdout != before:
            fail(f"pruneLedger {args} changed the ledger")
    same = run([QCHAIN, "pruneLedger", "--target", status["tip_blockid"], "--env_conf", env], run_dir)
    if "prune ledger success" not in same.stderr or q("status").stdout != before or \
            json.loads(q("block", "-N", str(status["trunk_height"])).stdout)["blockid"] != status["tip_blockid"]:
        fail("pruneLedger to the tip: " + same.stderr)
    # pruneLedger below the transfer's block.
    cut = tx_block["height"] - 1
    target = json.loads(q("block", "-N", str(cut)).stdout)["blockid"]
    pruned = run([QCHAIN, "pruneLedger", "--name", "qovar", "--target", target, "--env_conf", env], run_dir)
    if "prune ledger success" not in pruned.stderr:
        fail("pruneLedger: " + pruned.stderr)
    status = json.loads(q("status").stdout)
    if status["tip_blockid"] != target or status["trunk_height"] != cut:
        fail("status after pruning: " + json.dumps(status))
    if q("block", "-N", str(cut + 1), ok=False).returncode == 0:
        fail("a block above the new tip is still found by height")
    gone = q("tx", "query", txid, ok=False)
    if gone.returncode == 0 and not gone.stdout.startswith("txid:"):
        fail("the removed block's transfer still reads as confirmed: " + gone.stdout)
    log = open(os.path.join(tmp, "node2.out"), "w")
    node = start_node(tmp, run_dir, log)
    try:
        wait(lambda: height() >= cut + 1, "mining after the prune")
        wait(lambda: json.loads(cli(run_dir, "tx", "query", txid).stdout)["blockid"], "the transfer confirmed again")
    finally:
        stop(node)
        log.close()
    # pruneLedger to the root block: nothing above it stays, the node mines from it again.
    root = status["root_blockid"]
    to_root = run([QCHAIN, "pruneLedger", "--target", root, "--env_conf", env], run_dir)
    status = json.loads(q("status").stdout)
    if "prune ledger success" not in to_root.stderr or status["tip_blockid"] != root or \
            status.get("trunk_height", 0) != 0 or q("block", "-N", "1", ok=False).returncode == 0:
        fail("pruneLedger to the root: " + json.dumps(status) + to_root.stderr)
    if q(*acc).stdout != "val is nil\n":
        fail("the account's record outlived a prune to the root")
    log = open(os.path.join(tmp, "node3.out"), "w")
    node = start_node(tmp, run_dir, log)
    try:
        wait(lambda: height() >= 2, "mining on from the root")
    finally:
        stop(node)
        log.close()
    shutil.rmtree(tmp, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
