#!/usr/bin/env python3
"""The client's contract, governance and UTXO commands against a real one-node chain.

Govern tokens are initialised, queried through governToken and qkernel, and moved by both; a
proposal is refused at the trunk height and accepted above it, then voted for and thawed; vote
posts a frozen transfer; a C contract is deployed, invoked and queried, and a raw deployment
decodes with protoc (its description holds runtime and kind only, its init_args decode with
Base64); 10 tokens are split into 3/3/4 and merged back, and split --raw decodes with protoc.

usage: client_gov_e2e.py <source dir> <build dir>
"""
import base64
import codecs
import json
import os
import re
import subprocess
import sys
import tempfile

SRC, BUILD = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import (Cli, fail, finish_node, init_run_folder,  # noqa: E402
                         start_run_node, stop_process)
PROTO_DIR = os.path.join(SRC, "service/pb")
COUNTER = os.path.join(BUILD, "bcs/contract/qvm/testdata/counter.wasm")


class Client(Cli):
    def __init__(self, run_dir):
        super().__init__(BUILD, run_dir)

    def response(self, *args):
        """The body of the one contract response a query prints."""
        out = self.out(*args)
        m = re.search(r"^contract response: (.*)$", out, re.M)
        if not m:
            fail(f"{' '.join(args)}: no contract response in {out}")
        return m.group(1)


def protoc_decode(message, data):
    p = subprocess.run(["protoc", "--decode=pb." + message, "-I", PROTO_DIR,
                        os.path.join(PROTO_DIR, "qchain.proto")], input=data,
                       capture_output=True)
    if p.returncode != 0:
        fail(f"protoc --decode={message}: {p.stderr.decode()}")
    return p.stdout.decode()


def governance(c, a1, a2):
    c.mined(c.txid("governToken", "init", "--fee", "1"))
    held = json.loads(c.response("governToken", "query", "-a", a1))
    if held["total_balance"] != 100000000000000000000:
        fail("the genesis key's govern tokens: " + json.dumps(held))
    if c.response("qkernel", "query", "$govern_token", "--method", "TotalSupply") != \
            "100000000000000000000":
        fail("qkernel query of the total supply")
    c.mined(c.txid("qkernel", "invoke", "$govern_token", "--method", "Transfer", "--fee", "100",
                   "-a", json.dumps({"to": a2, "amount": "5"})))
    c.mined(c.txid("governToken", "transfer", "--to", a2, "--amount", "7", "--fee", "100"))
    if json.loads(c.response("governToken", "query", "-a", a2))["total_balance"] != 12:
        fail("govern tokens moved by qkernel invoke and governToken transfer")
    # No account: refused before any call (the host does not answer).
    p = c.run("governToken", "query", "-H", "127.0.0.1:1", ok=False)
    if p.returncode != 255 or p.stdout.strip() != "no account found":
        fail(f"governToken query without -a: {p.returncode} {p.stdout!r}")

    tmp = c.cwd

    def proposal(stop):
        path = os.path.join(tmp, f"proposal-{stop}.json")
        with open(path, "w") as f:
            json.dump({"args": {"min_vote_percent": "51", "stop_vote_height": str(stop)},
                       "trigger": {"height": stop + 1000, "module": "qkernel",
                                   "contract": "$nothing", "method": "Nothing", "args": {}}}, f)
        return path

    refused = c.run("proposal", "propose", "-p", proposal(c.height()), "--fee", "100", ok=False)
    if refused.returncode != 255 or refused.stdout.strip() != \
            "stop voting height must be larger than current trunk height":
        fail(f"a stop height equal to the trunk height: {refused.stdout!r}")
    # One above the trunk is accepted (a block mined in between refuses it, so try again).
    for _ in range(5):
        p = c.run("proposal", "propose", "-p", proposal(c.height() + 1), "--fee", "100",
                  ok=False)
        if p.returncode == 0:
            break
    else:
        fail("a stop height one above the trunk height: " + p.stdout)
    c.mined(re.search(r"Tx id: ([0-9a-f]{64})", p.stdout).group(1))
    first = json.loads(c.response("proposal", "query"))
    if first["proposer"] != a1 or first["args"]["min_vote_percent"] != "51":
        fail("proposal query of proposal 1: " + json.dumps(first))
    # A second one, voted for; a third one, thawed by its proposer.
    c.mined(c.txid("proposal", "propose", "-p", proposal(c.height() + 200), "--fee", "100"))
    c.mined(c.txid("proposal", "vote", "--pid", "2", "--amount", "10", "--fee", "100"))
    if json.loads(c.response("proposal", "query", "-p", "2"))["vote_amount"] != 10:
        fail("the vote did not count")
    c.mined(c.txid("proposal", "propose", "-p", proposal(c.height() + 200), "--fee", "100"))
    c.mined(c.txid("proposal", "thaw", "--pid", "3", "--fee", "100"))
    if json.loads(c.response("proposal", "query", "-p", "3"))["status"] == "voting":
        fail("the thawed proposal is still voting")
    p = c.run("proposal", "vote", "--pid", "2", ok=False)
    if p.returncode != 255 or p.stdout.strip() != "proposal id or amount is nil":
        fail("vote without amount: " + p.stdout)

    # vote: a transfer to the own address, frozen until height 100, describing the vote.
    vote = c.mined(c.txid("vote", "--frozen", "100", "--amount", "10", "ab" * 32))
    pbfile = os.path.join(tmp, "vote.pb")
    c.out("tx", "query", vote, "--pb", pbfile)
    text = protoc_decode("Transaction", open(pbfile, "rb").read())
    if "frozen_height: 100" not in text or f'to_addr: "{a1}"' not in text:
        fail("the vote's frozen output: " + text)
    tx = json.loads(c.out("tx", "query", vote))
    want = {"module": "proposal", "method": "Vote", "args": {"txid": "ab" * 32},
            "trigger": {"module": "", "method": "", "args": None, "height": 0}}
    if json.loads(tx["desc"]) != want or list(json.loads(tx["desc"])) != list(want):
        fail("the vote's description: " + tx["desc"])


def contracts(c, tmp):
    c.mined(c.txid("account", "new", "--account", "2222222222222222", "--fee", "1000"))
    acc = "QV2222222222222222@qovar"
    c.mined(c.txid("transfer", "--to", acc, "--amount", "1000000"))
    c.mined(c.txid("wasm", "deploy", "--account", acc, "-n", "counter1", "-a",
                   json.dumps({"creator": "me"}), "--fee", "100000", COUNTER))
    c.mined(c.txid("wasm", "invoke", "counter1", "--method", "increase", "-a",
                   json.dumps({"key": "k"}), "--fee", "100000"))
    out = c.out("wasm", "query", "counter1", "-a", json.dumps({"key": "k"}), "-v")
    if not out.startswith("contract response: 1\n") or \
            not re.search(r"^CPU :  \d+\nMEMORY :  \d+\nDISK :  0\nQFEE :  0\n", out, re.M):
        fail("verbose query: " + out)
    p = c.run("wasm", "invoke", "counter1", "-a", json.dumps({"key": 5}), ok=False)
    if p.returncode != 255 or p.stdout.strip() != "bad key key, expect string value, got 5":
        fail("a number as a wasm argument: " + p.stdout)

    # An EVM contract written here: the constructor returns the runtime, which answers 42 to
    # any call; the ABI names one method taking one integer.
    code = os.path.join(tmp, "get.hex")
    with open(code, "w") as f:
        f.write("600a600c600039600a6000f3" + "602a60005260206000f3")
    abi = os.path.join(tmp, "get.abi")
    with open(abi, "w") as f:
        json.dump([{"type": "constructor", "inputs": []},
                   {"type": "function", "name": "get", "stateMutability": "view",
                    "inputs": [{"name": "n", "type": "uint256"}],
                    "outputs": [{"name": "v", "type": "uint256"}]}], f)
    c.mined(c.txid("evm", "deploy", "--account", acc, "-n", "evmget", "--abi", abi, "--fee",
                   "1000", code))
    if json.loads(c.response("evm", "query", "evmget", "--method", "get", "-a", '{"n":"7"}')) != \
            [{"v": "42"}]:
        fail("evm query")
    called = c.mined(c.txid("evm", "invoke", "evmget", "--method", "get", "-a",
                            '{"n":12345678901234567891}', "--fee", "1000"))
    args = json.loads(c.out("tx", "query", called))["contractRequests"][0]["args"]
    if args != {"input": '{"n":12345678901234567000}', "jsonEncoded": "true"}:
        fail("the evm call's arguments as stored: " + json.dumps(args))

    # A raw deployment for several signers: nothing is posted, the file decodes.
    addrs = os.path.join(tmp, "addrs")
    with open(addrs, "w") as f:
        f.write(acc + "/" + open(os.path.join(c.cwd, "data/keys/address")).read().strip() + "\n")
    raw = os.path.join(tmp, "deploy.out")
    c.out("wasm", "deploy", "--account", acc, "-n", "counter2", "-a",
          json.dumps({"creator": "you", "a": "b"}), "--fee", "100000", "-m", "-A", addrs,
          "-o", raw, COUNTER)
    from_file = open(raw, "rb").read()
    text = protoc_decode("Transaction", from_file)
    if f'auth_require: "{acc}/' not in text or "initiator_signs" in text or \
            re.search(r"^txid:", text, re.M):
        fail("the raw deployment: " + text[:2000])
    # The args of the one request, by key, from protoc's text form.
    args = dict(re.findall(r'args \{\s*key: "([a-z_]+)"\s*value: "((?:[^"\\]|\\.)*)"', text))
    args = {k: codecs.escape_decode(v.encode())[0] for k, v in args.items()}
    shown = protoc_decode("WasmCodeDesc", args["contract_desc"]).split("\n")
    if [l for l in shown if l] != ['runtime: "c"', 'contract_type: "wasm"']:
        fail("contract_desc: " + repr(shown))
    init = json.loads(args["init_args"])
    if list(init) != ["a", "creator"] or base64.b64decode(init["creator"]) != b"you":
        fail("init_args: " + json.dumps(init))
    if args.get("contract_abi", b"") != b"" or args["account_name"] != acc.encode() or \
            args["contract_code"] != open(COUNTER, "rb").read():
        fail("deployment args: " + repr(sorted(args)))


def utxos(c, tmp):
    k2 = os.path.join(tmp, "k2")
    c.out("account", "newkeys", "-o", k2)
    a2 = open(os.path.join(k2, "address")).read().strip()
    c.mined(c.txid("transfer", "--to", a2, "--amount", "10"))
    p = c.run("utxo", "split", "-N", "0", ok=False)
    if p.returncode != 255 or p.stdout.strip() != "illegal splitutxo num, num > 0 required":
        fail("split -N 0: " + p.stdout)
    p = c.run("utxo", "split", "-A", "QV2222222222222222@qovar", ok=False)
    if p.stdout.strip() != "accountPath can not be null because account is an Account name":
        fail("split of an account without -P: " + p.stdout)

    raw = os.path.join(tmp, "split.out")
    addrs = os.path.join(tmp, "split-addrs")
    with open(addrs, "w") as f:
        f.write(a2 + "\n\n")
    c.out("utxo", "split", "-N", "3", "--keys", k2, "--raw", "-o", raw, "-M", addrs)
    text = protoc_decode("Transaction", open(raw, "rb").read())
    if text.count("tx_outputs {") != 3 or f'auth_require: "{a2}"' not in text or \
            "initiator_signs" in text:
        fail("split --raw: " + text)

    split = c.mined(c.txid("utxo", "split", "-N", "3", "--keys", k2))
    outs = [(o["amount"], o["toAddr"]) for o in json.loads(c.out("tx", "query", split))["txOutputs"]]
    if outs != [("3", a2), ("3", a2), ("4", a2)]:
        fail("split 10 into 3: " + repr(outs))
    merge = c.mined(c.txid("utxo", "merge", "--keys", k2))
    tx = json.loads(c.out("tx", "query", merge))
    if [(o["amount"], o["toAddr"]) for o in tx["txOutputs"]] != [("10", a2)] or \
            len(tx["txInputs"]) != 3:
        fail("merge back: " + json.dumps(tx["txOutputs"]))


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-client-gov-")
    run_dir = os.path.join(tmp, "run")
    log = open(os.path.join(tmp, "node.out"), "w")
    init_run_folder(BUILD, run_dir)
    node = start_run_node(SRC, BUILD, run_dir, log)
    try:
        c = Client(run_dir)
        c.wait(lambda: c.run("status", "-L", ok=False).returncode == 0, "the node's API", 120)
        c.wait(lambda: c.height() >= 1, "a mined block")
        a1 = open(os.path.join(run_dir, "data/keys/address")).read().strip()
        k = os.path.join(tmp, "receiver")
        c.out("account", "newkeys", "-o", k)
        a2 = open(os.path.join(k, "address")).read().strip()
        governance(c, a1, a2)
        contracts(c, tmp)
        utxos(c, tmp)
        print("ok")
    finally:
        finish_node(stop_process(node), log, tmp)


if __name__ == "__main__":
    main()
