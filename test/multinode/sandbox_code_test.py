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
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")
CONTRACTS = os.path.join(BUILD, "bcs/contract/qvm/testdata")

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, run, stop_nodes, wait  # noqa: E402
sys.path.insert(0, os.path.join(SRC, "test/ledger"))
import ids_check  # noqa: E402

from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402

ACCOUNT = "QV1111111111111111@qovar"
# WasmCodeDesc{runtime: "c", contract_type: "wasm"} in protobuf form.
C_DESC = b"\x0a\x01c\x2a\x04wasm"


def stubs(tmp):
    gen = os.path.join(tmp, "gen")
    os.makedirs(gen)
    subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I",
                    os.path.join(SRC, "service/pb"), "--python_out=" + gen,
                    "--grpc_python_out=" + gen, "qchain.proto", "chainedbft.proto",
                    "google/api/annotations.proto", "google/api/http.proto"], check=True)
    sys.path.insert(0, gen)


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


class Chain:
    """Signed calls and unsigned pre-executions on one node's API."""

    def __init__(self, node, keys):
        import grpc
        import qchain_pb2
        import qchain_pb2_grpc
        self.pb, self.grpc = qchain_pb2, grpc
        self.api = qchain_pb2_grpc.QchainStub(grpc.insecure_channel(
            "127.0.0.1:%d" % node.rpc, options=[("grpc.max_send_message_length", 64 << 20),
                                                ("grpc.max_receive_message_length", 64 << 20)]))
        self.address = open(os.path.join(keys, "address")).read().strip()
        self.pub = open(os.path.join(keys, "public.key")).read()
        d = json.loads(open(os.path.join(keys, "private.key")).read(), parse_int=int)["D"]
        self.key = ec.derive_private_key(int(d), ec.SECP256R1())

    def request(self, module, contract, method, args):
        return self.pb.InvokeRequest(module_name=module, contract_name=contract,
                                     method_name=method, args=args)

    def preexec(self, reqs, initiator, auth_require):
        """The bodies of the answers, or the error text."""
        try:
            r = self.api.PreExec(self.pb.InvokeRPCRequest(
                bcname="qovar", requests=reqs, initiator=initiator, auth_require=auth_require))
        except self.grpc.RpcError as e:
            return None, e.details()
        if r.header.error != self.pb.SUCCESS:
            return None, self.pb.QchainErrorEnum.Name(r.header.error)
        return r.response, ""

    def post(self, reqs, auth_require):
        """Pre-executes `reqs` as the key's owner, signs and posts the transaction: its id."""
        resp, err = self.preexec(reqs, self.address, auth_require)
        if resp is None:
            fail("pre-execution of the call: " + err)
        fee = resp.gas_used
        t = {"version": 3, "nonce": secrets.token_hex(8), "timestamp": time.time_ns(),
             "initiator": self.address, "auth_require": list(auth_require),
             "tx_inputs": [], "tx_outputs": []}
        if fee > 0:
            sel = self.api.SelectUTXO(self.pb.UtxoInput(bcname="qovar", address=self.address,
                                                        totalNeed=str(fee)))
            if sel.header.error != self.pb.SUCCESS or not sel.utxoList:
                fail("select utxo: %s" % sel)
            t["tx_inputs"] = [{"ref_txid": u.refTxid.hex(), "ref_offset": u.refOffset,
                               "from_addr": self.address.encode().hex(),
                               "amount": u.amount.hex()} for u in sel.utxoList]
            t["tx_outputs"].append({"amount": big(fee), "to_addr": b"$".hex()})
            change = int(sel.totalSelected) - fee
            if change > 0:
                t["tx_outputs"].append({"amount": big(change),
                                        "to_addr": self.address.encode().hex()})
        t["tx_inputs_ext"] = [{"bucket": i.bucket, "key": i.key.hex(), "ref_txid": i.ref_txid.hex(),
                               "ref_offset": i.ref_offset} for i in resp.inputs]
        t["tx_outputs_ext"] = [{"bucket": o.bucket, "key": o.key.hex(), "value": o.value.hex()}
                               for o in resp.outputs]
        t["contract_requests"] = [
            {"module_name": r.module_name, "contract_name": r.contract_name,
             "method_name": r.method_name, "args": {k: v.hex() for k, v in r.args.items()},
             "resource_limits": [{"type": l.type, "limit": l.limit} for l in r.resource_limits],
             "amount": r.amount} for r in resp.requests]
        sig = self.key.sign(ids_check.dsha(ids_check.tx_stream(t, False)),
                            ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        # Nodes admit only the lower S of (r, s) and (r, N - s).
        r, s = utils.decode_dss_signature(sig)
        n = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
        sig = utils.encode_dss_signature(r, min(s, n - s))
        sign = {"PublicKey": self.pub, "Sign": sig.hex()}
        t["initiator_signs"] = [sign]
        t["auth_require_signs"] = [sign] * len(auth_require)
        txid = ids_check.dsha(ids_check.tx_stream(t, True))
        pb = self.pb
        tx = pb.Transaction(
            txid=txid, nonce=t["nonce"], timestamp=t["timestamp"], version=3,
            initiator=self.address, auth_require=list(auth_require),
            tx_inputs=[pb.TxInput(ref_txid=bytes.fromhex(i["ref_txid"]), ref_offset=i["ref_offset"],
                                  from_addr=bytes.fromhex(i["from_addr"]),
                                  amount=bytes.fromhex(i["amount"])) for i in t["tx_inputs"]],
            tx_outputs=[pb.TxOutput(amount=bytes.fromhex(o["amount"]),
                                    to_addr=bytes.fromhex(o["to_addr"])) for o in t["tx_outputs"]],
            tx_inputs_ext=list(resp.inputs), tx_outputs_ext=list(resp.outputs),
            contract_requests=list(resp.requests),
            initiator_signs=[pb.SignatureInfo(PublicKey=self.pub, Sign=sig)],
            auth_require_signs=[pb.SignatureInfo(PublicKey=self.pub, Sign=sig)] * len(auth_require))
        reply = self.api.PostTx(pb.TxStatus(bcname="qovar", txid=txid, tx=tx))
        if reply.header.error != pb.SUCCESS:
            fail("post tx: %s" % reply)
        return txid

    def confirmed(self, txid):
        got = self.api.QueryTx(self.pb.TxStatus(bcname="qovar", txid=txid))
        return got.status == self.pb.CONFIRM


def big(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big").hex()


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-sandbox-code-")
    stubs(tmp)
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


if __name__ == "__main__":
    main()
