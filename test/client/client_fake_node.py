#!/usr/bin/env python3
"""The client's requests as a fake node (Python grpcio) records them, and its handling of
answers no real node gives on demand.

- consensus invoke: vdpos posts a call of "$vdpos" with the description's entries, the query
  method only pre-executes, qpoa writes a raw transaction whose arguments carry the account's
  ACL, a number in the description is refused, an unknown type exits 255 having called nothing.
- evm invoke: "input" equals a Python reference of the rule (sorted keys, no blanks, numbers
  through a double, so 20-digit integers are rounded); evm deploy sends the ABI file and needs
  one before any call; wasm deploy with the default arguments sends "{}".
- qkernel invoke --amount pays the contract in an output but carries no amount in the request.
- proposal propose against a status at trunk height 50: stop height 50 refused, 51 accepted; a
  status without chain status or without ledger meta refused; another chain's status accepted.
- The endorsed road against a fake endorser: refused before any call with an amount below
  zero, without an endorser address or when the node selects too little; a silent endorser
  ends the command after the 15 s deadline, a refusal is reported; multisig get writes the
  endorser's signature file and nothing when the reply carries an error; all over TLS, as the
  node connection.
- utxo: the merge's lock signature verifies with python3-cryptography; merge with nothing
  selected, split without a balance entry or above the balance, split
  of another's address without -P (before any call).
- multisig refusals: gen --signtype ring, gen with one public key, sign by a key that is no
  party (nothing written), send with one argument.

usage: client_fake_node.py <source dir> <build dir>
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures
from decimal import Decimal

SRC, BUILD = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import fail, free_port  # noqa: E402
import node_api  # noqa: E402
import grpc  # noqa: E402

CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
TMP = tempfile.mkdtemp(prefix="qchain-client-fake-")
pb, pb_grpc, epb, epb_grpc = node_api.load(SRC, os.path.join(TMP, "py"))


class FakeNode(pb_grpc.QchainServicer):
    """Records every call; answers with echoes and one selected output."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()
        self.gas = 0
        self.selected = 2000  # what PreExecWithSelectUTXO selects
        self.balance = None  # GetBalance answers no chain entry
        self.status = pb.SystemsStatusReply()
        self.acl = pb.AclStatus()

    def record(self, name, req):
        with self.lock:
            self.calls.append((name, req))

    def take(self):
        with self.lock:
            out, self.calls = self.calls, []
        return out

    def _response(self, req):
        r = pb.InvokeResponse(gas_used=self.gas)
        r.requests.extend(req.requests)
        for _ in req.requests:
            r.responses.add(status=200, body=b"fake")
        return r

    def PreExec(self, req, ctx):
        self.record("PreExec", req)
        return pb.InvokeRPCResponse(bcname=req.bcname, response=self._response(req))

    def PreExecWithSelectUTXO(self, req, ctx):
        self.record("PreExecWithSelectUTXO", req)
        out = pb.UtxoOutput(totalSelected=str(self.selected))
        out.utxoList.add(amount=self.selected.to_bytes(2, "big"), toAddr=req.address.encode(),
                         refTxid=b"\x07" * 32, refOffset=0)
        return pb.PreExecWithSelectUTXOResponse(response=self._response(req.request),
                                                utxoOutput=out)

    def SelectUTXO(self, req, ctx):
        self.record("SelectUTXO", req)
        need = int(req.totalNeed or "0") + 5
        out = pb.UtxoOutput(totalSelected=str(need))
        out.utxoList.add(amount=need.to_bytes(8, "big").lstrip(b"\0"), toAddr=req.address.encode(),
                         refTxid=b"\x01" * 32, refOffset=0)
        return out

    def SelectUTXOBySize(self, req, ctx):
        self.record("SelectUTXOBySize", req)
        return pb.UtxoOutput(totalSelected="0")

    def GetBalance(self, req, ctx):
        self.record("GetBalance", req)
        reply = pb.AddressStatus(address=req.address)
        if self.balance is not None:
            reply.bcs.add(bcname=req.bcs[0].bcname, balance=self.balance)
        return reply

    def PostTx(self, req, ctx):
        self.record("PostTx", req)
        return pb.CommonReply(header=pb.Header(logid=req.header.logid))

    def GetSystemStatus(self, req, ctx):
        self.record("GetSystemStatus", req)
        return self.status

    def QueryACL(self, req, ctx):
        self.record("QueryACL", req)
        return self.acl


class FakeEndorser(epb_grpc.qendorserServicer):
    def __init__(self):
        self.mode = "silent"
        self.calls = []

    def EndorserCall(self, req, ctx):
        self.calls.append(req)
        if self.mode == "silent":
            time.sleep(17)
            return epb.EndorserResponse()
        if self.mode == "sign":
            return epb.EndorserResponse(EndorserSign=pb.SignatureInfo(PublicKey="pk", Sign=b"sig"))
        if self.mode == "header":
            return epb.EndorserResponse(header=pb.Header(logid="L1", error=1))
        ctx.abort(grpc.StatusCode.UNKNOWN, "Fee post to chain failed")


def make_tls():
    key, cert = os.path.join(TMP, "tls.key"), os.path.join(TMP, "tls.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "1", "-subj", "/CN=qchain-fake", "-addext", "subjectAltName=DNS:qchain-fake"],
                   check=True, capture_output=True)
    creds = grpc.ssl_server_credentials([(open(key, "rb").read(), open(cert, "rb").read())])
    return creds, cert


class Cli:
    def __init__(self, conf):
        self.conf = conf

    def run(self, *args, ok=True, timeout=60):
        p = subprocess.run([CLI, "-C", self.conf, *args], cwd=TMP, capture_output=True,
                           text=True, timeout=timeout)
        if ok and p.returncode != 0:
            fail(f"qchain-cli {' '.join(args)} exited {p.returncode}: {p.stdout}")
        return p

    def refused(self, want, *args, timeout=60):
        p = self.run(*args, ok=False, timeout=timeout)
        if p.returncode != 255 or want not in p.stdout:
            fail(f"qchain-cli {' '.join(args)}: want {want!r}, got {p.returncode} {p.stdout!r}")
        return p


def names(calls):
    return [n for n, _ in calls]


def write(name, text):
    path = os.path.join(TMP, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def consensus(node, c, own):
    desc = write("vdpos.json", json.dumps({"candidate": own, "height": "20"}))
    c.run("consensus", "invoke", "-t", "vdpos", "--method", "nominateCandidate", "--desc", desc,
          "--fee", "7")
    calls = node.take()
    if names(calls) != ["PreExec", "SelectUTXO", "PostTx"]:
        fail("vdpos invoke calls: " + repr(names(calls)))
    r = calls[0][1].requests[0]
    if (r.module_name, r.contract_name, r.method_name) != ("qkernel", "$vdpos",
                                                           "nominateCandidate") or \
            dict(r.args) != {"candidate": own.encode(), "height": b"20"}:
        fail("vdpos request: " + str(r))
    c.run("consensus", "invoke", "-t", "qpos", "--method", "getVdposInfos")
    calls = node.take()
    if names(calls) != ["PreExec"] or calls[0][1].requests[0].contract_name != "$qpos":
        fail("the vdpos query only pre-executes: " + repr(names(calls)))

    c.run("consensus", "invoke", "-t", "qpoa", "--method", "getValidates")
    calls = node.take()
    if names(calls) != ["PreExec"] or calls[0][1].requests[0].contract_name != "$qpoa":
        fail("the qpoa query only pre-executes: " + repr(names(calls)))
    node.acl = pb.AclStatus(acl=pb.Acl(pm=pb.PermissionModel(rule=1, acceptValue=0.6),
                                       aksWeight={"b": 0.25, "a": 0.5}))
    addrs = write("addrs", own + "\n")
    out = os.path.join(TMP, "qpoa.out")
    desc = write("qpoa.json", json.dumps({"validates": "a;b", "rule": "9"}))
    c.run("consensus", "invoke", "-t", "qpoa", "--method", "editValidates", "--account",
          "QV1234567890123456@qovar", "--desc", desc, "-A", addrs, "-o", out)
    calls = node.take()
    if names(calls) != ["QueryACL", "PreExec", "SelectUTXO"]:
        fail("qpoa invoke calls: " + repr(names(calls)))
    if calls[0][1].accountName != "QV1234567890123456@qovar":
        fail("QueryACL request: " + str(calls[0][1]))
    tx = pb.Transaction()
    tx.ParseFromString(open(out, "rb").read())
    args = dict(tx.contract_requests[0].args)
    want = {"validates": b"a;b", "rule": b"1", "acceptValue": b"0.600000",
            "aksWeight": b'{"a":0.5,"b":0.25}'}
    if args != want or list(tx.auth_require) != [own] or tx.initiator_signs:
        fail("qpoa raw transaction: " + repr(args) + str(list(tx.auth_require)))

    c.refused("bad key n, expect string value, got 5", "consensus", "invoke", "-t", "poa",
              "--method", "editValidates", "--account", "QV1234567890123456@qovar", "--desc",
              write("poa.json", '{"n":5}'), "-A", addrs, "-o", out)
    node.take()
    for t in ("pow", ""):
        c.refused("consensus type error.", "consensus", "invoke", "-t", t, "--method", "x")
    if node.take():
        fail("an unknown consensus type called the node")
    # vdpos with --isMulti writes the file instead of posting.
    multi_out = os.path.join(TMP, "vdpos.out")
    c.run("consensus", "invoke", "-t", "vdpos", "--method", "vote", "--desc",
          write("vote.json", '{"candidate":"x"}'), "--isMulti", "-A", addrs, "-o", multi_out,
          "--fee", "1")
    if "PostTx" in names(node.take()) or not os.path.getsize(multi_out):
        fail("vdpos --isMulti posted or wrote nothing")


def go_number(f):
    """A double in its shortest text, plain for magnitudes in [1e-6, 1e21)."""
    s = repr(f)
    if f == 0 or 1e-6 <= abs(f) < 1e21:
        s = format(Decimal(s), "f")
        if "." in s:
            s = s.rstrip("0").rstrip(".")
    return s.replace("e+0", "e+").replace("e-0", "e-")


def reference_input(v):
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k) + ":" + reference_input(v[k])
                              for k in sorted(v, key=lambda k: k.encode())) + "}"
    if isinstance(v, list):
        return "[" + ",".join(reference_input(x) for x in v) + "]"
    if isinstance(v, bool) or v is None:
        return json.dumps(v)
    if isinstance(v, (int, float)):
        return go_number(float(v))
    return json.dumps(v, ensure_ascii=False)


def contracts(node, c, own):
    text = '{"to":"x","n":12345678901234567891,"f":0.25,"big":1e21,"list":[3,{"b":1,"a":2}]}'
    c.run("evm", "invoke", "token", "--method", "transfer", "-a", text, "--fee", "3")
    calls = node.take()
    args = calls[0][1].requests[0].args
    want = reference_input(json.loads(text))
    if args["input"].decode() != want or args["jsonEncoded"] != b"true" or len(args) != 2:
        fail(f"evm input {args['input']!r}, want {want!r}")
    if '"n":12345678901234567000' not in want:
        fail("the reference does not round: " + want)
    # The same numbers in a wasm call are refused.
    c.refused("expect string value", "wasm", "invoke", "token", "-a", text)
    c.refused("", "evm", "deploy", "-n", "token", write("code.hex", "6080"))
    if node.take():
        fail("evm deploy without an ABI called the node")
    abi = write("token.abi", '[{"type":"constructor","inputs":[]}]')
    c.run("evm", "deploy", "-n", "token", "--abi", abi, "-a", '{"supply":10}',
          write("code.hex", "6080"))
    r = node.take()[0][1].requests[0]
    init = {k: base64.b64decode(v).decode() for k, v in json.loads(r.args["init_args"]).items()}
    desc = pb.WasmCodeDesc()
    desc.ParseFromString(r.args["contract_desc"])
    if r.contract_name != "$contract" or r.method_name != "deployContract" or \
            r.args["contract_abi"] != open(abi, "rb").read() or \
            init != {"input": '{"supply":10}', "jsonEncoded": "true"} or \
            (desc.runtime, desc.contract_type, desc.compiler, desc.digest) != ("c", "evm", "", b""):
        fail("evm deploy request: " + str(r))
    c.run("wasm", "deploy", "-n", "counter", write("c.wasm", "\0asm"))
    r = node.take()[0][1].requests[0]
    if r.args["init_args"] != b"{}" or r.args["contract_abi"] != b"" or \
            r.args["contract_code"] != b"\0asm" or r.args["account_name"] != b"":
        fail("wasm deploy with the default arguments: " + str(r.args))
    c.run("native", "upgrade", "-n", "counter", write("n.bin", "elf"))
    r = node.take()[0][1].requests[0]
    if dict(r.args) != {"contract_name": b"counter", "contract_code": b"elf"}:
        fail("upgrade arguments: " + str(r.args))

    c.run("qkernel", "invoke", "$govern_token", "--method", "TotalSupply", "--amount", "9")
    calls = node.take()
    posted = calls[-1][1].tx
    if calls[0][1].requests[0].amount != "" or \
            (b"\x09", b"$govern_token") not in [(o.amount, o.to_addr) for o in posted.tx_outputs]:
        fail("qkernel invoke --amount: " + str(posted))
    c.run("wasm", "invoke", "counter", "--amount", "9", "--method", "increase")
    if node.take()[0][1].requests[0].amount != "9":
        fail("wasm invoke --amount carries the amount in the request")


def multisig(node, c, own):
    raw = os.path.join(TMP, "ring.out")
    p = c.refused("SignType is not supported", "multisig", "gen", "--signtype", "ring", "-o", raw)
    if "SignType[ring] is not supported" not in p.stdout or os.path.exists(raw):
        fail("gen --signtype ring: " + p.stdout)
    one = write("onekey", open(os.path.join(TMP, "keys/public.key")).read().strip() + "\n")
    p = c.refused("invalid public keys", "multisig", "gen", "--signtype", "multi", "-P", one,
                  "-o", raw)
    if "the number of public keys for multisig should more than 2" not in p.stdout:
        fail("gen with one public key: " + p.stdout)
    if node.take():
        fail("a refused gen called the node")
    # Two other keys: the signer is not one of the parties.
    others = []
    for name in ("o1", "o2"):
        d = os.path.join(TMP, name)
        subprocess.run([CLI, "account", "newkeys", "-o", d], check=True, capture_output=True)
        others.append(open(os.path.join(d, "public.key")).read().strip())
    c.run("multisig", "gen", "--to", own, "--amount", "1", "--signtype", "multi", "-P",
          write("others", "\n".join(others) + "\n"), "-A", write("oaddrs", own + "\n"), "-o",
          raw)
    out = os.path.join(TMP, "ri.json")
    c.refused("Public key not found in multisig data", "multisig", "sign", "--tx", raw,
              "--signtype", "multi", "--output", out)
    if os.path.exists(out) or any(n.startswith("multisig_nonce") for n in
                                  os.listdir(os.path.join(TMP, "keys"))):
        fail("a refused sign wrote a file")
    p = c.refused("Args error, need at least two arguments but got 1", "multisig", "send", "a")
    node.take()


def utxo(node, c, own):
    c.refused("not enough available utxo to merge", "utxo", "merge")
    calls = node.take()
    if names(calls) != ["SelectUTXOBySize"] or not calls[0][1].needLock or \
            calls[0][1].address != own or not calls[0][1].userSign:
        fail("merge selection: " + repr(names(calls)))
    # The lock signature, checked with python3-cryptography: ECDSA over the double SHA-256 of
    # chain, address, "0" and "true".
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, utils as ec_utils
    sel = calls[0][1]
    k = json.loads(sel.publickey)
    key = ec.EllipticCurvePublicNumbers(int(k["X"]), int(k["Y"]), ec.SECP256R1()).public_key()
    msg = ("qovar" + own + "0" + "true").encode()
    digest = hashlib.sha256(hashlib.sha256(msg).digest()).digest()
    key.verify(sel.userSign, digest, ec.ECDSA(ec_utils.Prehashed(hashes.SHA256())))
    c.refused("get totalNeed error", "utxo", "split", "-N", "2")
    if names(node.take()) != ["GetBalance"]:
        fail("split without a balance entry went on")
    node.balance = "3"
    c.refused("illegal splitutxo, splitutxo <= BALANCE required", "utxo", "split", "-N", "4")
    if names(node.take()) != ["GetBalance", "SelectUTXO"]:
        fail("split above the balance")
    c.refused("accountPath can not be null because account is not the address of the keys",
              "utxo", "split", "-A", "SomeoneElsesAddress")
    if node.take():
        fail("split of another address called the node")
    node.balance = None


def proposals(node, c):
    def status(**meta):
        bc = pb.BCStatus(bcname="qovar")
        if meta:
            bc.meta.CopyFrom(pb.LedgerMeta(**meta))
        return pb.SystemsStatusReply(systems_status=pb.SystemsStatus(bcs_status=[bc]))

    def proposal(stop):
        return write(f"p{stop}.json", json.dumps({"args": {"stop_vote_height": str(stop)}}))

    node.status = status(trunk_height=50)
    c.refused("stop voting height must be larger than current trunk height",
              "proposal", "propose", "-p", proposal(50))
    node.take()
    c.run("proposal", "propose", "-p", proposal(51))
    calls = node.take()
    if names(calls) != ["GetSystemStatus", "PreExec", "SelectUTXO", "PostTx"] or \
            calls[1][1].requests[0].args["proposal"] != open(proposal(51), "rb").read():
        fail("an accepted proposal: " + repr(names(calls)))
    node.status = pb.SystemsStatusReply()
    c.refused("holds no chain status", "proposal", "propose", "-p", proposal(51))
    node.status = status()
    c.refused("holds no ledger meta", "proposal", "propose", "-p", proposal(51))
    node.status = status(trunk_height=99)
    node.status.systems_status.bcs_status[0].bcname = "other"
    c.run("proposal", "propose", "-p", proposal(51))
    c.refused("invalid stop_voting_height", "proposal", "propose", "-p",
              write("nostop.json", '{"args":{}}'))
    p = c.run("proposal", "propose", "-p", write("num.json", '{"args":{"stop_vote_height":5}}'),
              ok=False)
    if p.returncode != 255:
        fail("a stop height given as a number")
    node.take()


def endorsed(node, endorser, tls_conf, own):
    e = Cli(tls_conf)
    # Refused before any call: an amount below zero, no endorser to name.
    e.refused("Amount in transaction can not be negative number", "wasm", "invoke", "counter",
              "--amount", "-1000", "--fee", "100")
    bare = write("noendorser.yaml", open(tls_conf).read().replace(
        "complianceCheckEndorseServiceAddr: TheEndorserAddress", ""))
    Cli(bare).refused("complianceCheckEndorseServiceAddr is empty", "wasm", "invoke", "counter",
                      "--amount", "1000", "--fee", "100")
    if node.take() or endorser.calls:
        fail("a refused endorsed road called the node or the endorser")
    start = time.time()
    e.refused("EndorserCall error! Response is: rpc error: code = DeadlineExceeded",
              "wasm", "invoke", "counter", "--method", "increase", "--amount", "1000", "--fee",
              "100", timeout=60)
    took = time.time() - start
    if not 14.5 <= took < 17:
        fail(f"the endorser deadline took {took:.1f} s")
    calls = node.take()
    if names(calls) != ["PreExecWithSelectUTXO"] or calls[0][1].totalAmount != 1500:
        fail("endorsed road calls: " + repr(names(calls)))
    req = endorser.calls[-1]
    status = json.loads(req.RequestData)
    if req.RequestName != "ComplianceCheck" or set(status) != {"bcname", "tx"} or \
            [base64.b64decode(o["amount"]) for o in status["tx"]["tx_outputs"]] != \
            [(500).to_bytes(2, "big"), b"\x64", (1000).to_bytes(2, "big")]:
        fail("the endorser request: " + req.RequestData.decode()[:500])
    fee_outs = [(int.from_bytes(o.amount, "big"), o.to_addr) for o in req.Fee.tx_outputs]
    if fee_outs != [(400, b"TheEndorserFeeAddress"), (1600, own.encode())] or \
            status["tx"]["auth_require"] != [own, "TheEndorserAddress"]:
        fail("the fee transaction: " + repr(fee_outs))
    # The node selecting less than asked: the real transaction would pay out more than it
    # spends, refused before the endorser is called.
    node.selected, calls_before = 1000, len(endorser.calls)
    e.refused("Amount in transaction can not be negative number", "wasm", "invoke", "counter",
              "--amount", "1000", "--fee", "100")
    node.selected = 2000
    if len(endorser.calls) != calls_before or "PostTx" in names(node.take()):
        fail("a real transaction below zero reached the endorser or the node")

    # multisig get over the same TLS settings: the node's host serves the endorser.
    raw = os.path.join(TMP, "get.out")
    e.run("multisig", "gen", "--to", own, "--amount", "3", "-A", write("getaddrs", own + "\n"),
          "-o", raw)
    endorser.mode = "sign"
    out = os.path.join(TMP, "endorser.json")
    e.run("multisig", "get", "--tx", raw, "--output", out)
    if json.load(open(out)) != {"PublicKey": "pk", "Sign": base64.b64encode(b"sig").decode()}:
        fail("multisig get's signature file: " + open(out).read())
    req = endorser.calls[-1]
    if json.loads(req.RequestData)["tx"]["tx_outputs"][0]["to_addr"] != \
            base64.b64encode(own.encode()).decode() or req.Fee.tx_outputs[0].to_addr != \
            b"TheEndorserFeeAddress":
        fail("multisig get's request")
    endorser.mode = "header"
    os.remove(out)
    e.refused("Failed to get sign for tx:UNKNOW_ERROR, logid:L1", "multisig", "get", "--tx", raw,
              "--output", out)
    if os.path.exists(out):
        fail("multisig get wrote a file for a refused call")
    node.take()

    endorser.mode = "refuse"
    e.refused("EndorserCall error! Response is: rpc error: code = Unknown desc = Fee post to "
              "chain failed", "wasm", "invoke", "counter", "--amount", "1000", "--fee", "100")
    if "PostTx" in names(node.take()):
        fail("posted after a refusal")


def main():
    keys = os.path.join(TMP, "keys")
    subprocess.run([CLI, "account", "newkeys", "-o", keys], check=True, capture_output=True)
    own = open(os.path.join(keys, "address")).read().strip()
    node = FakeNode()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    pb_grpc.add_QchainServicer_to_server(node, server)
    port = free_port()
    server.add_insecure_port(f"127.0.0.1:{port}")
    server.start()
    c = Cli(write("cli.yaml", f"host: 127.0.0.1:{port}\nname: qovar\nkeys: {keys}\n"))

    creds, cert = make_tls()
    endorser = FakeEndorser()
    tls_node = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    pb_grpc.add_QchainServicer_to_server(node, tls_node)
    epb_grpc.add_qendorserServicer_to_server(endorser, tls_node)
    tls_port = endorser_port = free_port()
    tls_node.add_secure_port(f"127.0.0.1:{tls_port}", creds)
    tls_node.start()
    tls_conf = write("tls.yaml", f"""host: 127.0.0.1:{tls_port}
name: qovar
keys: {keys}
tls:
  enable: true
  cert: {cert}
  server: qchain-fake
endorseServiceHost: 127.0.0.1:{endorser_port}
complianceCheck:
  isNeedComplianceCheck: true
  complianceCheckEndorseServiceFeeAddr: TheEndorserFeeAddress
  complianceCheckEndorseServiceAddr: TheEndorserAddress
""")
    try:
        # A configuration value that does not fit: named twice, then the load failure.
        bad = Cli(write("bad.yaml", f"host: 127.0.0.1:{port}\ncomplianceCheck:\n"
                                    "  complianceCheckEndorseServiceFee: abc\n"))
        p = bad.refused("load client config failed.config:", "status")
        if not p.stdout.startswith("Unmarshal config from file error! error:") or \
                "loadConfigFile error:" not in p.stdout or node.take():
            fail("a configuration that does not load: " + p.stdout)
        consensus(node, c, own)
        contracts(node, c, own)
        proposals(node, c)
        multisig(node, c, own)
        utxo(node, c, own)
        endorsed(node, endorser, tls_conf, own)
        print("ok")
    finally:
        for s in (server, tls_node):
            s.stop(None)
    shutil.rmtree(TMP, ignore_errors=True)


if __name__ == "__main__":
    main()
