#!/usr/bin/env python3
"""The client against a real one-node chain started by scripts/run-node.

Keys are made, the genesis key pays a new address with a fee, balances move, the block and the
transaction are queried (the --pb file decodes with protoc), an account is made and pays with
two signers (one signer alone is refused), and an unknown command exits 255.

usage: client_e2e.py <source dir> <build dir>
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SRC, BUILD = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import (Cli, fail, finish_node, init_run_folder,  # noqa: E402
                         start_run_node, stop_process)


class Client(Cli):
    def __init__(self, run_dir):
        super().__init__(BUILD, run_dir)

    def balance(self, who):
        return int(self.out("account", "balance", who).strip() or "0")


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-client-e2e-")
    run_dir = os.path.join(tmp, "run")
    log = open(os.path.join(tmp, "node.out"), "w")
    init_run_folder(BUILD, run_dir)
    node = start_run_node(SRC, BUILD, run_dir, log)
    try:
        c = Client(run_dir)
        c.wait(lambda: c.run("status", "-L", ok=False).returncode == 0 or
               node.poll() is not None, "the node's API", timeout=120)
        if node.poll() is not None:
            fail("the node did not start: " + open(log.name).read())
        c.wait(lambda: c.height() >= 1, "a mined block")

        # Block events: two heights from the current one, each once, then the end.
        h = c.height()
        watched = c.out("watch", "--oneline", "-f",
                        json.dumps({"range": {"start": str(h), "end": str(h + 2)}}))
        heights = [int(json.loads(line)["block_height"]) for line in watched.splitlines() if line]
        if heights != [h, h + 1]:
            fail(f"watch from {h} to {h + 2}: {watched}")

        # Keys, and a transfer with a fee from the genesis key.
        k2 = os.path.join(tmp, "k2")
        c.out("account", "newkeys", "-o", k2)
        for name, mode in (("private.key", 0o600), ("public.key", 0o644), ("address", 0o644)):
            got = os.stat(os.path.join(k2, name)).st_mode & 0o777
            if got != mode:
                fail(f"{name} has mode {oct(got)}, want {oct(mode)}")
        a2 = open(os.path.join(k2, "address")).read().strip()
        txid = c.out("transfer", "--to", a2, "--amount", "100", "--fee", "5").strip().splitlines()[-1]
        if len(txid) != 64:
            fail("transfer printed no id: " + txid)
        if c.balance(a2) != 100:
            fail("the receiver's balance")
        c.wait(lambda: c.confirmed(txid), "the confirmation")

        # The transaction and its block.
        tx = json.loads(c.out("tx", "query", txid, "--pb", os.path.join(tmp, "tx.pb")))
        if tx["txid"] != txid or not tx["blockid"]:
            fail("tx query: " + json.dumps(tx))
        amounts = sorted(o["amount"] for o in tx["txOutputs"] if o["toAddr"] in (a2, "$"))
        if amounts != ["100", "5"]:
            fail("outputs to the receiver and the fee: " + json.dumps(tx["txOutputs"]))
        decoded = subprocess.run(
            ["protoc", "--decode=pb.Transaction", "-I", os.path.join(SRC, "service/pb"),
             os.path.join(SRC, "service/pb/qchain.proto")],
            stdin=open(os.path.join(tmp, "tx.pb"), "rb"), capture_output=True, text=True)
        if decoded.returncode != 0 or a2 not in decoded.stdout:
            fail("protoc --decode of the --pb file: " + decoded.stderr)
        block = json.loads(c.out("block", tx["blockid"]))
        if txid not in [t["txid"] for t in block["transactions"]]:
            fail("the block does not hold the transaction")
        by_height = json.loads(c.out("block", "-N", str(block["height"])))
        if by_height["blockid"] != tx["blockid"]:
            fail("block by height differs from block by id")

        # An account paying with two signers; one of them alone is not enough.
        keys = os.path.join(run_dir, "data/keys")
        a1 = open(os.path.join(keys, "address")).read().strip()
        acl = json.dumps({"pm": {"rule": 1, "acceptValue": 1.0}, "aksWeight": {a1: 0.5, a2: 0.5}})
        desc = os.path.join(tmp, "account.json")
        with open(desc, "w") as f:
            json.dump({"module_name": "qkernel", "contract_name": "$acl",
                       "method_name": "NewAccount",
                       "args": {"account_name": "1111111111111111", "acl": acl}}, f)
        out = c.out("account", "new", "--desc", desc, "--fee", "1000")
        acc = "QV1111111111111111@qovar"
        if "account name: " + acc not in out:
            fail("account new: " + out)
        new_tx = out.split("Tx id: ")[1].split()[0]
        c.wait(lambda: c.confirmed(new_tx), "the new account")
        if acc not in c.out("account", "query"):
            fail("account query does not list the new account")
        fund = c.out("transfer", "--to", acc, "--amount", "500").strip().splitlines()[-1]
        c.wait(lambda: c.confirmed(fund), "coins in the account")
        if c.balance(acc) != 500:
            fail("the account's balance")
        both, one = os.path.join(tmp, "both"), os.path.join(tmp, "one")
        shutil.copytree(keys, os.path.join(both, "a"))
        shutil.copytree(k2, os.path.join(both, "b"))
        shutil.copytree(keys, os.path.join(one, "a"))
        c.out("transfer", "--from", acc, "--accountPath", both, "--to", a2, "--amount", "50")
        c.wait(lambda: c.balance(acc) == 450 and c.balance(a2) == 150, "the account's payment")
        # A selection locks what it picks, so the refused payment comes last.
        refused = c.run("transfer", "--from", acc, "--accountPath", one, "--to", a2,
                        "--amount", "50", ok=False)
        if refused.returncode != 255 or "ACL not enough" not in refused.stdout:
            fail("one signer of two: " + refused.stdout)

        # The account's ACL as the chain holds it, and the queries' own errors.
        got = c.out("acl", "query", "--account", acc).strip().splitlines()
        if len(got) < 2 or got[-1] != "confirmed":
            fail("acl query: " + "\n".join(got))
        held = json.loads("\n".join(got[:-1]))
        if held["pm"]["rule"] != 1 or held["aksWeight"] != {a1: 0.5, a2: 0.5}:
            fail("acl query: the list differs from the one made: " + "\n".join(got))
        bad = c.run("acl", "query", ok=False)
        if bad.returncode != 255 or "param error" not in bad.stdout:
            fail(f"acl query without a name: {bad.returncode} {bad.stdout!r}")

        # The node's own peer address (the stream transport's host:port) on the port its
        # network configuration names.
        net = open(os.path.join(run_dir, "conf/network.yaml")).read()
        port = re.search(r"^address: */ip4/[^/]+/tcp/(\d+)", net, re.M).group(1)
        url = json.loads(c.out("netURL", "get"))
        if url != "127.0.0.1:" + port:
            fail(f"netURL get: {url!r}, the network listens on port {port}")


        # Errors: on standard output, status 255.
        bad = c.run("no-such-command", ok=False)
        if bad.returncode != 255 or not bad.stdout.strip() or bad.stderr.strip():
            fail(f"unknown command: {bad.returncode} {bad.stdout!r} {bad.stderr!r}")
        bad = c.run("tx", "query", "zz", ok=False)
        if bad.returncode != 255 or bad.stdout.strip() != "bad txid:zz":
            fail(f"bad txid: {bad.returncode} {bad.stdout!r}")
        print("ok")
    finally:
        finish_node(stop_process(node), log, tmp)


if __name__ == "__main__":
    main()
