"""Signed transactions and unsigned pre-executions through a node's gRPC API, built and signed
here with python3-cryptography (ids and digests by test/ledger/ids_check.py)."""
import json
import os
import secrets
import sys
import time

from chain_nodes import fail
import node_api

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../ledger"))
import ids_check  # noqa: E402

from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402


def stubs(src, tmp):
    """Python stubs of the node API, generated into tmp/gen and importable."""
    node_api.load(src, os.path.join(tmp, "gen"))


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

    def post(self, reqs, auth_require, edit=None, expect_error=None):
        """Pre-executes `reqs` as the key's owner, signs and posts the transaction: its id.
        `edit(resp)` may change the pre-execution's answer (its read set) before signing; with
        `expect_error` the post must be refused with a text containing it: that text is returned."""
        resp, err = self.preexec(reqs, self.address, auth_require)
        if resp is None:
            fail("pre-execution of the call: " + err)
        if edit:
            edit(resp)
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
        try:
            reply = self.api.PostTx(pb.TxStatus(bcname="qovar", txid=txid, tx=tx))
        except self.grpc.RpcError as e:
            if expect_error is not None and expect_error in (e.details() or ""):
                return e.details()
            fail("post tx: " + (e.details() or ""))
        if expect_error is not None:
            text = pb.QchainErrorEnum.Name(reply.header.error)
            if reply.header.error != pb.SUCCESS and expect_error in text:
                return text
            fail("post tx: %s, expected a refusal with %s" % (text, expect_error))
        if reply.header.error != pb.SUCCESS:
            fail("post tx: %s" % reply)
        return txid

    def confirmed(self, txid):
        """Whether the node holds the transaction in a block; False while it does not know it
        (a node the transaction has not reached yet answers "tx not exist")."""
        try:
            got = self.api.QueryTx(self.pb.TxStatus(bcname="qovar", txid=txid))
        except self.grpc.RpcError as e:
            if "tx not exist" in (e.details() or ""):
                return False
            raise
        return got.status == self.pb.CONFIRM


def big(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big").hex()


