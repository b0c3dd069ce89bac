#!/usr/bin/env python3
"""consensus invoke against a real one-node chain.

vdpos: the query method only pre-executes and answers the election report, a nomination
described by a JSON file is posted and mined, shows in the report and locks govern tokens.
poa: getValidates only pre-executes; editValidates with an account whose ACL is the validator
set writes a raw transaction carrying that ACL's weights, threshold and rule, which multisig
sign and send complete and the chain mines; the validator set then reads as edited.

usage: client_consensus_e2e.py <source dir> <build dir> vdpos|poa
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
from chain_nodes import (fail, finish_node, init_run_folder,  # noqa: E402
                         start_run_node, stop_process)
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
MODE = sys.argv[3]


def genesis(miner):
    start_ms = time.time_ns() // 1000000 // 1000 * 1000 + 500
    if MODE == "vdpos":
        config = {"version": "1", "proposer_num": "1", "period": "1000",
                  "alternate_interval": "1000", "term_interval": "1000", "block_num": "2",
                  "timestamp": str(start_ms * 1000000), "vote_unit_price": "1",
                  "init_proposer": {"1": [miner]}}
    else:
        config = {"period": 1000, "block_num": 2, "init_proposer": {"address": [miner]},
                  "version": "1"}
    return json.dumps({
        "version": "1", "crypto": "default", "maxblocksize": "128", "award": "1000000",
        "nofee": True, "decimals": "8", "award_decay": {"height_gap": 31536000, "ratio": 1},
        "gas_price": {"cpu_rate": 0, "mem_rate": 0, "disk_rate": 0, "xfee_rate": 0},
        "predistribution": [{"address": miner, "quota": "100000000000000000000"}],
        "genesis_consensus": {"name": "vdpos" if MODE == "vdpos" else "qpoa",
                              "config": config}})


def vdpos(cli, mined, txid, response, miner, tmp):
    def report():
        return json.loads(response(cli("consensus", "invoke", "-t", "vdpos", "--method",
                                       "getVdposInfos")))

    if "vdpos" not in cli("consensus", "status"):
        fail("consensus status does not name vdpos")
    mined(txid(cli("governToken", "init")))
    first = report()
    if first.get("nominate"):
        fail("a nomination before any was made: " + json.dumps(first))
    desc = os.path.join(tmp, "nominate.json")
    with open(desc, "w") as f:
        json.dump({"candidate": miner, "amount": "30"}, f)
    mined(txid(cli("consensus", "invoke", "-t", "vdpos", "--method", "nominateCandidate",
                   "--desc", desc)))
    nominated = report()["nominate"]
    if miner not in nominated:
        fail("the nomination is not in the report: " + json.dumps(nominated))
    locked = json.loads(response(cli("governToken", "query", "-a", miner)))["locked_balances"]
    if locked.get("vdpos") != 30:
        fail("the nomination locked no govern tokens: " + json.dumps(locked))


def poa(cli, mined, txid, response, miner, tmp):
    def validates():
        return response(cli("consensus", "invoke", "-t", "poa", "--method", "getValidates"))

    if miner not in validates():
        fail("getValidates: " + validates())
    acc = "QV4444444444444444@qovar"
    mined(txid(cli("account", "new", "--account", "4444444444444444")))
    desc = os.path.join(tmp, "validates.json")
    with open(desc, "w") as f:
        json.dump({"validates": miner}, f)
    addrs = os.path.join(tmp, "addrs")
    with open(addrs, "w") as f:
        f.write(f"{acc}/{miner}\n")
    raw = os.path.join(tmp, "edit.out")
    cli("consensus", "invoke", "-t", "poa", "--method", "editValidates", "--account", acc,
        "--desc", desc, "-A", addrs, "-o", raw)
    shown = json.loads(cli("multisig", "check", "-i", raw, "-o", os.path.join(tmp, "vis")))
    req = shown["contractRequests"][0]
    if (req["contractName"], req["methodName"]) != ("$poa", "editValidates") or \
            json.loads(req["args"]["aksWeight"]) != {miner: 1} or \
            req["args"]["acceptValue"] != "1.000000" or req["args"]["rule"] != "1" or \
            req["args"]["validates"] != miner:
        fail("the raw request: " + json.dumps(req))
    sign = os.path.join(tmp, "sign.json")
    cli("multisig", "sign", "--tx", raw, "--output", sign)
    mined(txid(cli("multisig", "send", "--tx", raw, sign, sign)))
    if miner not in validates():
        fail("getValidates after the edit: " + validates())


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
    init_run_folder(BUILD, run_dir)
    log = open(os.path.join(tmp, "node.out"), "w")
    node = start_run_node(SRC, BUILD, run_dir, log)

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

    def txid(out):
        return re.search(r"Tx id: ([0-9a-f]{64})", out)[1]

    def response(out):
        return re.search(r"^contract response: (.*)$", out, re.M)[1]

    try:
        wait(lambda: json.loads(cli("status", "-L", ok=False))[0]["ledger"]["trunkHeight"] >= 2,
             "two blocks")
        if MODE == "vdpos":
            vdpos(cli, mined, txid, response, miner, tmp)
        else:
            poa(cli, mined, txid, response, miner, tmp)
        print("ok")
    finally:
        finish_node(stop_process(node), log, tmp)


if __name__ == "__main__":
    main()
