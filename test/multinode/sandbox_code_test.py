#!/usr/bin/env python3
"""Code an outsider pre-executes never reaches other calls. Two real node processes of one
chain: A mines, B follows. The counter contract is deployed by a signed transaction; then, while
honest pre-executions of counter.increase run on several threads and honest increase
transactions are posted, an outsider keeps sending unsigned PreExec requests of
$contract.upgradeContract that claim the owner's account and carry other code (whose increase
stores "999"). Every honest answer and every mined write comes from the deployed code, the
follower plays every block, and both nodes end on the same block with the count of the posted
increases.

usage: sandbox_code_test.py <source dir> <build dir>
"""
import base64
import json
import os
import shutil
import sys
import tempfile
import threading

SRC, BUILD = sys.argv[1], sys.argv[2]
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")
CONTRACTS = os.path.join(BUILD, "bcs/contract/qvm/testdata")

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, run, stop_nodes, wait  # noqa: E402
from chain_api import Chain, stubs  # noqa: E402

ACCOUNT = "QV1111111111111111@qovar"
# WasmCodeDesc{runtime: "c", contract_type: "wasm"} in protobuf form.
C_DESC = b"\x0a\x01c\x2a\x04wasm"


def padded(code, size):
    """`code` with a custom section of about `size` bytes appended: the same module, slower to
    copy and parse."""
    name = b"pad"
    payload = bytes([len(name)]) + name + b"\0" * size
    n, leb = len(payload), b""
    while True:
        byte = n & 0x7F
        n >>= 7
        leb += bytes([byte | (0x80 if n else 0)])
        if not n:
            break
    return code + b"\x00" + leb + payload


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-sandbox-code-")
    stubs(SRC, tmp)
    a, b = Node(BUILD, tmp, "a"), Node(BUILD, tmp, "b")
    run([RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p)])
    shutil.copytree(a.root, b.root)
    shutil.rmtree(os.path.join(b.root, "data/keys"))
    run([CLI, "account", "newkeys", "-o", os.path.join(b.root, "data/keys")])
    a.configure([b])
    b.configure([a])
    nodes = [a, b]
    try:
        for n in nodes:
            n.start()
        wait(lambda: all(n.height() >= 2 for n in nodes), "both nodes at height 2")
        keys = os.path.join(a.root, "data/keys")
        ca, cb = Chain(a, keys), Chain(b, keys)

        # The owner's account and the deployed counter.
        acl = json.dumps({"pm": {"rule": 1, "acceptValue": 1.0},
                          "aksWeight": {ca.address: 1.0}})
        desc = os.path.join(tmp, "account.json")
        with open(desc, "w") as f:
            json.dump({"module_name": "qkernel", "contract_name": "$acl",
                       "method_name": "NewAccount",
                       "args": {"account_name": ACCOUNT[2:18], "acl": acl}}, f)
        out = a.cli("account", "new", "--desc", desc, "--fee", "1000").stdout
        acc_tx = bytes.fromhex(out.split("Tx id: ")[1].split()[0])
        wait(lambda: ca.confirmed(acc_tx), "the owner's account")
        owner = [ACCOUNT + "/" + ca.address]
        genuine = open(os.path.join(CONTRACTS, "counter.wasm"), "rb").read()
        impostor = padded(open(os.path.join(CONTRACTS, "impostor.wasm"), "rb").read(), 3 << 20)
        init = json.dumps({"creator": base64.b64encode(b"owner").decode()})
        deploy = ca.post([ca.request("qkernel", "$contract", "deployContract", {
            "account_name": ACCOUNT.encode(), "contract_name": b"counter",
            "contract_code": genuine, "contract_desc": C_DESC, "init_args": init.encode()})],
            owner)
        wait(lambda: ca.confirmed(deploy) and cb.confirmed(deploy), "the deployed counter")

        increase = [ca.request("wasm", "counter", "increase", {"key": b"k"})]
        resp, err = ca.preexec(increase, ca.address, [])
        if resp is None or resp.responses[0].body != b"1":
            fail("the counter before the attack: %s %s" % (resp, err))

        # The outsider: an address of its own, no signature, the owner's account claimed.
        run([CLI, "account", "newkeys", "-o", os.path.join(tmp, "outsider")])
        outsider = open(os.path.join(tmp, "outsider/address")).read().strip()
        upgrade = [ca.request("qkernel", "$contract", "upgradeContract",
                              {"contract_name": b"counter", "contract_code": impostor})]
        stop = threading.Event()
        answers, errors = [], []

        def attack():
            while not stop.is_set():
                ca.preexec(upgrade, outsider, owner)

        def honest(chain):
            while not stop.is_set():
                r, e = chain.preexec(increase, chain.address, [])
                if r is None:
                    errors.append(e)
                else:
                    answers.append((r.responses[0].body, [o.value for o in r.outputs
                                                          if o.key == b"k"]))

        threads = [threading.Thread(target=attack) for _ in range(3)]
        threads += [threading.Thread(target=honest, args=(ca,)) for _ in range(6)]
        for t in threads:
            t.start()
        posted = []
        try:
            # Honest increases posted while the attack runs, one a block.
            for i in range(3):
                txid = ca.post(increase, [])
                posted.append(txid)
                wait(lambda: ca.confirmed(txid), "increase %d mined" % (i + 1))
        finally:
            stop.set()
            for t in threads:
                t.join()
        # Each answer is the committed count plus one, and the write set holds that answer.
        bad = [x for x in answers if x[0] not in (b"1", b"2", b"3", b"4") or x[1] != [x[0]]]
        if bad:
            fail("%d of %d honest pre-executions ran the outsider's code, e.g. %s" %
                 (len(bad), len(answers), bad[0]))
        if not answers:
            fail("no honest pre-execution answered: %s" % errors[:3])

        # The follower plays every block and agrees on the state.
        wait(lambda: all(cb.confirmed(t) for t in posted), "the increases on the follower")
        h = a.height()
        wait(lambda: b.height() >= h and a.height() >= h + 1, "both nodes past the increases")
        if a.block(h)["blockid"] != b.block(h)["blockid"]:
            fail("A and B differ at height %d" % h)
        get = [ca.request("wasm", "counter", "get", {"key": b"k"})]
        for chain, name in ((ca, "A"), (cb, "B")):
            r, e = chain.preexec(get, chain.address, [])
            if r is None or r.responses[0].body != b"3":
                fail("%s reads the counter as %s %s" % (name, r and r.responses[0].body, e))
        print("ok: %d honest answers during the attack, all from the deployed code" %
              len(answers))
    finally:
        stop_nodes(nodes, tmp, 2000)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
