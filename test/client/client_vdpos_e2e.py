#!/usr/bin/env python3
"""consensus invoke against a real one-node chain of the delegated proof of stake: the query
method only pre-executes and answers the election report, a nomination described by a JSON file
is posted and mined and then shows in the report, and consensus status names the kind.

usage: client_vdpos_e2e.py <source dir> <build dir>
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import fail, finish_node, free_port, stop_process  # noqa: E402
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")


def genesis(miner):
    start_ms = time.time_ns() // 1000000 // 1000 * 1000 + 500
    config = {"version": "1", "proposer_num": "1", "period": "1000",
              "alternate_interval": "1000", "term_interval": "1000", "block_num": "2",
              "timestamp": str(start_ms * 1000000), "vote_unit_price": "1",
              "init_proposer": {"1": [miner]}}
    return json.dumps({
        "version": "1", "crypto": "default", "maxblocksize": "128", "award": "1000000",
        "nofee": True, "decimals": "8", "award_decay": {"height_gap": 31536000, "ratio": 1},
        "gas_price": {"cpu_rate": 0, "mem_rate": 0, "disk_rate": 0, "xfee_rate": 0},
        "predistribution": [{"address": miner, "quota": "100000000000000000000"}],
        "genesis_consensus": {"name": "vdpos", "config": config}})


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-client-vdpos-")
    run_dir = os.path.join(tmp, "run")
    keys = os.path.join(run_dir, "data/keys")
    os.makedirs(os.path.join(run_dir, "conf"))
    subprocess.run([CLI, "account", "newkeys", "-o", keys], check=True, capture_output=True)
    os.chmod(keys, 0o700)
    miner = open(os.path.join(keys, "address")).read().strip()
    with open(os.path.join(run_dir, "conf/qovar.genesis.json"), "w") as f:
        f.write(genesis(miner))
    subprocess.run([os.path.join(BUILD, "cmd/runinit/qchain-runinit"), run_dir,
                    str(free_port()), str(free_port()), str(free_port()), str(free_port())],
                   check=True, capture_output=True)
    log = open(os.path.join(tmp, "node.out"), "w")
    node = subprocess.Popen([os.path.join(SRC, "scripts/run-node")],
                            env=dict(os.environ, BUILD_DIR=BUILD, RUN_DIR=run_dir), stdout=log,
                            stderr=subprocess.STDOUT, cwd=SRC)

    def cli(*args, ok=True):
        p = subprocess.run([CLI, "-C", "conf/qchain-cli.yaml", *args], cwd=run_dir,
                           capture_output=True, text=True, timeout=60)
        if ok and p.returncode != 0:
            fail(f"qchain-cli {' '.join(args)} exited {p.returncode}: {p.stdout}")
        return p.stdout

    def wait(cond, what):
        deadline = time.time() + 90
        while time.time() < deadline:
            try:
                if cond():
                    return
            except (ValueError, KeyError, IndexError):
                pass
            time.sleep(0.3)
        fail("timed out waiting for " + what + ": " + open(log.name).read()[-1500:])

    def mined(txid):
        wait(lambda: json.loads(cli("tx", "query", txid, ok=False))["blockid"], txid)

    def report():
        out = cli("consensus", "invoke", "-t", "vdpos", "--method", "getVdposInfos")
        return json.loads(re.search(r"^contract response: (.*)$", out, re.M)[1])

    try:
        wait(lambda: json.loads(cli("status", "-L", ok=False))[0]["ledger"]["trunkHeight"] >= 2,
             "two blocks")
        if "vdpos" not in cli("consensus", "status"):
            fail("consensus status does not name vdpos")
        mined(re.search(r"Tx id: ([0-9a-f]{64})", cli("governToken", "init"))[1])
        first = report()
        if first.get("nominate"):
            fail("a nomination before any was made: " + json.dumps(first))
        desc = os.path.join(tmp, "nominate.json")
        with open(desc, "w") as f:
            json.dump({"candidate": miner, "amount": "30"}, f)
        out = cli("consensus", "invoke", "-t", "vdpos", "--method", "nominateCandidate",
                  "--desc", desc)
        mined(re.search(r"Tx id: ([0-9a-f]{64})", out)[1])
        nominated = report()["nominate"]
        if miner not in nominated:
            fail("the nomination is not in the report: " + json.dumps(nominated))
        locked = json.loads(re.search(r"^contract response: (.*)$", cli(
            "governToken", "query", "-a", miner), re.M)[1])["locked_balances"]
        if locked.get("vdpos") != 30:
            fail("the nomination locked no govern tokens: " + json.dumps(locked))
        print("ok")
    finally:
        finish_node(stop_process(node), log, tmp)


if __name__ == "__main__":
    main()
