#!/usr/bin/env python3
"""Endorsed transactions and multi-signature files against a real node with its endorser on.

- Endorsed road (endorser fee 400, fee 100, amount 1000, one output of 2000 selected): the fee
  transaction pays 400 to the fee address and 1600 back, the real transaction spends the 1600,
  pays 500 back, 100 to "$" and 1000 to the contract, names the endorser, and both are mined. A
  fee address left empty is refused before any call.
- multisig get writes the endorser's signature file, which completes an ordinary multisig send
  whose auth_require names the endorser; two ordinary signs and a send are accepted.
- Three-party "multi" form: gen, two rounds of sign, send; the posted envelope verifies on the
  node and in Python integers (coefficients over the sorted keys, C, e = SHA-256(C || R || M),
  S*G = R + e*C, with M and the id computed by test/ledger/ids_check.py); no file left holds any
  party's nonce; a used nonce, a transaction changed after signing, a repeated party and
  partial signatures over different R are refused.

usage: client_multisig_e2e.py <source dir> <build dir>
"""
import base64
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SRC, "test/pylib"))
sys.path.insert(0, os.path.join(SRC, "test/ledger"))
from chain_nodes import (Cli, fail, finish_node, init_run_folder,  # noqa: E402
                         start_run_node, stop_process)
import ids_check  # noqa: E402
import node_api  # noqa: E402
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
COUNTER = os.path.join(BUILD, "bcs/contract/qvm/testdata/counter.wasm")

# NIST P-256.
P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff
N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551
A = P - 3
G = (0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,
     0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5)


def ec_add(p, q):
    if p is None:
        return q
    if q is None:
        return p
    if p[0] == q[0] and (p[1] + q[1]) % P == 0:
        return None
    if p == q:
        m = (3 * p[0] * p[0] + A) * pow(2 * p[1], -1, P) % P
    else:
        m = (q[1] - p[1]) * pow(q[0] - p[0], -1, P) % P
    x = (m * m - p[0] - q[0]) % P
    return x, (m * (p[0] - x) - p[1]) % P


def ec_mul(k, p):
    r = None
    while k:
        if k & 1:
            r = ec_add(r, p)
        p = ec_add(p, p)
        k >>= 1
    return r


def enc(p):
    return b"\x04" + p[0].to_bytes(32, "big") + p[1].to_bytes(32, "big")


def dec(b):
    if len(b) != 65 or b[0] != 4:
        fail("not an uncompressed point: " + b.hex())
    return int.from_bytes(b[1:33], "big"), int.from_bytes(b[33:], "big")


def sha_int(b):
    return int.from_bytes(hashlib.sha256(b).digest(), "big")


class Client(Cli):
    def __init__(self, cwd, conf):
        super().__init__(BUILD, cwd, conf)

    def mined(self, txid, timeout=60):
        """Waits until the transaction is in a block: the transaction."""
        super().mined(txid, timeout)
        return self.tx(txid)

    def newkeys(self, path):
        self.out("account", "newkeys", "-o", path)
        os.chmod(path, 0o700)
        return open(os.path.join(path, "address")).read().strip()


def outs(t):
    return [(o["amount"], o["toAddr"]) for o in t["txOutputs"]]


def endorsed(c, tmp, endorser_addr, conf_dir):
    # A contract to pay, and a payer holding exactly one output of 2000.
    c.txid("account", "new", "--account", "3333333333333333", "--fee", "1000")
    acc = "QV3333333333333333@qovar"
    c.mined(c.txid("transfer", "--to", acc, "--amount", "1000000"))
    c.mined(c.txid("wasm", "deploy", "--account", acc, "-n", "counter1", "-a",
                   json.dumps({"creator": "me"}), "--fee", "100000", COUNTER))
    payer = os.path.join(tmp, "payer")
    payer_addr = c.newkeys(payer)
    fee_addr = c.newkeys(os.path.join(tmp, "feeaddr"))
    c.mined(c.txid("transfer", "--to", payer_addr, "--amount", "2000"))

    rpc = re.search(r"host: *(\S+)", open(os.path.join(conf_dir, "qchain-cli.yaml")).read())[1]

    def conf(name, fee_addr_line):
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.write(f"host: {rpc}\nname: qovar\nkeys: {payer}\nendorseServiceHost: {rpc}\n"
                    "complianceCheck:\n  isNeedComplianceCheck: true\n"
                    "  complianceCheckEndorseServiceFee: 400\n" + fee_addr_line +
                    f"  complianceCheckEndorseServiceAddr: {endorser_addr}\n")
        return path

    # No fee address: refused before any call (neither host answers).
    bare = conf("nofeeaddr.yaml", "")
    p = subprocess.run([CLI, "-C", bare, "-H", "127.0.0.1:1", "wasm", "invoke", "counter1",
                        "--method", "increase", "-a", '{"key":"k"}', "--amount", "1000",
                        "--fee", "100"], capture_output=True, text=True, timeout=60)
    if p.returncode != 255 or "complianceCheckEndorseServiceFeeAddr is empty" not in p.stdout:
        fail("endorsed road without a fee address: " + p.stdout)

    e = Client(tmp, conf("endorsed.yaml", f"  complianceCheckEndorseServiceFeeAddr: {fee_addr}\n"))
    out = e.out("wasm", "invoke", "counter1", "--method", "increase", "-a", '{"key":"k"}',
                "--amount", "1000", "--fee", "100")
    fee_id = re.search(r"ComplianceCheck txid: ([0-9a-f]{64})", out)[1]
    real_id = re.search(r"Tx id: ([0-9a-f]{64})", out)[1]
    fee_tx, real = c.mined(fee_id), c.mined(real_id)
    if outs(fee_tx) != [("400", fee_addr), ("1600", payer_addr)] or \
            [i["amount"] for i in fee_tx["txInputs"]] != ["2000"]:
        fail("the fee transaction: " + json.dumps(fee_tx["txOutputs"]))
    if outs(real) != [("500", payer_addr), ("100", "$"), ("1000", "counter1")] or \
            [(i["refTxid"], i["amount"]) for i in real["txInputs"]] != [(fee_id, "1600")]:
        fail("the real transaction: " + json.dumps(real["txOutputs"]))
    if real["authRequire"] != [payer_addr, endorser_addr] or len(real["authRequireSigns"]) != 2:
        fail("the real transaction's auth_require: " + json.dumps(real["authRequire"]))
    if c.out("account", "balance", fee_addr).strip() != "400":
        fail("the endorser fee did not arrive")
    return e, payer


def addr_trans(c, addr):
    """An address there and back through evm addr-trans."""
    m = re.fullmatch(r"result, ([0-9A-F]{40})\tqchain\n", c.out("evm", "addr-trans", "-t", "x2e",
                                                                  "-f", addr))
    if not m:
        fail("addr-trans x2e of " + addr)
    if c.out("evm", "addr-trans", "-f", m[1].lower()) != f"result, {addr}\tqchain\n":
        fail("addr-trans e2x back to " + addr)


def ordinary(c, tmp, endorser_addr, e, payer):
    k1 = os.path.join(c.cwd, "data/keys")
    k2 = os.path.join(tmp, "m2")
    a1 = open(os.path.join(k1, "address")).read().strip()
    a2 = c.newkeys(k2)
    # Two signers.
    addrs = os.path.join(tmp, "addrs2")
    with open(addrs, "w") as f:
        f.write(f"{a1}\n\n{a2}\n")
    raw = os.path.join(tmp, "two.out")
    c.out("multisig", "gen", "--to", a2, "--amount", "11", "-A", addrs, "-o", raw)
    s1, s2 = os.path.join(tmp, "s1.json"), os.path.join(tmp, "s2.json")
    c.out("multisig", "sign", "--tx", raw, "--output", s1)
    c.out("multisig", "sign", "--tx", raw, "--output", s2, keys=k2)
    if oct(os.stat(s1).st_mode & 0o777) != "0o755" or set(json.load(open(s1))) != \
            {"PublicKey", "Sign"}:
        fail("the signature file")
    t = c.mined(c.txid("multisig", "send", "--tx", raw, s1, f"{s1},{s2}"))
    if t["authRequire"] != [a1, a2]:
        fail("two signers: " + json.dumps(t["authRequire"]))

    # The endorser's signature from multisig get completes a transaction that names it; the
    # endorser's fee comes from another key directory than the transaction's inputs.
    with open(addrs, "w") as f:
        f.write(f"{a1}\n{endorser_addr}\n")
    raw = os.path.join(tmp, "endorsed.out")
    c.out("multisig", "gen", "--to", a2, "--amount", "13", "-A", addrs, "-o", raw)
    got = os.path.join(tmp, "endorser.json")
    e.out("multisig", "get", "--tx", raw, "--output", got)
    sig = json.load(open(got))
    if '"Curvname"' not in sig["PublicKey"] or not base64.b64decode(sig["Sign"]):
        fail("multisig get: " + json.dumps(sig))
    s1 = os.path.join(tmp, "e1.json")
    c.out("multisig", "sign", "--tx", raw, "--output", s1)
    t = c.mined(c.txid("multisig", "send", "--tx", raw, s1, f"{s1},{got}"))
    if t["authRequire"] != [a1, endorser_addr]:
        fail("the endorsed multisig transaction: " + json.dumps(t["authRequire"]))


def multi(c, pb2, tmp):
    keys = [os.path.join(c.cwd, "data/keys"), os.path.join(tmp, "p2"), os.path.join(tmp, "p3")]
    addrs = [open(os.path.join(keys[0], "address")).read().strip()]
    addrs += [c.newkeys(k) for k in keys[1:]]
    work = os.path.join(tmp, "multi")
    os.makedirs(work)
    pubkeys = os.path.join(work, "pubkeys")
    with open(pubkeys, "w") as f:
        for k in keys:
            f.write(open(os.path.join(k, "public.key")).read().strip() + "\n")
    addr_file = os.path.join(work, "addrs")
    with open(addr_file, "w") as f:
        f.write("\n".join(addrs[1:]) + "\n")
    raw = os.path.join(work, "tx.out")

    def gen():
        c.out("multisig", "gen", "--to", addrs[1], "--amount", "17", "-A", addr_file, "-P",
              pubkeys, "--signtype", "multi", "-o", raw)

    def sign(i, nonces=None, ok=True):
        args = ["multisig", "sign", "--tx", raw, "--signtype", "multi", "--output",
                os.path.join(work, ("si" if nonces else "ri") + str(i) + ".json")]
        if nonces:
            args += ["--nonces", nonces]
        return c.run(*args, keys=keys[i], ok=ok)

    gen()
    side = json.load(open(raw + ".ext"))
    if list(side) != ["C", "PubKeys"] or oct(os.stat(raw + ".ext").st_mode & 0o777) != "0o600":
        fail("the side file holds more than C and PubKeys: " + json.dumps(list(side)))
    for i in range(3):
        sign(i)
    nonce_files = [glob.glob(os.path.join(k, "multisig_nonce_*")) for k in keys]
    if any(len(f) != 1 for f in nonce_files) or \
            any(oct(os.stat(f[0]).st_mode & 0o777) != "0o600" for f in nonce_files):
        fail("one nonce file of mode 0600 per signer: " + repr(nonce_files))
    nonces = [bytes.fromhex(open(f[0]).read().strip()) for f in nonce_files]
    ri = ",".join(os.path.join(work, f"ri{i}.json") for i in range(3))

    # A transaction changed after the first round: no nonce belongs to its digest.
    shutil.copy(raw, raw + ".keep")
    shutil.copy(raw + ".ext", raw + ".ext.keep")
    gen()
    p = sign(0, ri, ok=False)
    if p.returncode != 255 or "no nonce of party 0 for this transaction" not in p.stdout:
        fail("a changed transaction in the second round: " + p.stdout)
    shutil.copy(raw + ".keep", raw)
    shutil.copy(raw + ".ext.keep", raw + ".ext")

    for i in range(3):
        sign(i, ri)
    # A nonce signs once.
    p = sign(1, ri, ok=False)
    if p.returncode != 255 or "it was used or never drawn" not in p.stdout:
        fail("a used nonce: " + p.stdout)
    if any(glob.glob(os.path.join(k, "multisig_nonce_*")) for k in keys):
        fail("a nonce file outlived its signature")
    si = [os.path.join(work, f"si{i}.json") for i in range(3)]
    # Repeated and missing parties are refused before anything is posted.
    p = c.run("multisig", "send", "--tx", raw, "--signtype", "multi",
              ",".join([si[0], si[0], si[2]]), ok=False)
    if p.returncode != 255 or "party 0 is given twice" not in p.stdout:
        fail("a repeated partial signature: " + p.stdout)
    # Partial signatures over different R values are refused.
    forged = os.path.join(work, "forged.json")
    rec = json.load(open(si[2]))
    rec["R"] = json.load(open(os.path.join(work, "ri0.json")))["Ri"]
    json.dump(rec, open(forged, "w"))
    p = c.run("multisig", "send", "--tx", raw, "--signtype", "multi",
              ",".join([si[0], si[1], forged]), ok=False)
    if p.returncode != 255 or "made over different R" not in p.stdout:
        fail("partial signatures over different R: " + p.stdout)
    # A transaction changed after the signatures: the envelope does not verify.
    other = os.path.join(work, "other.out")
    c.out("multisig", "gen", "--to", addrs[1], "--amount", "18", "-A", addr_file, "-P", pubkeys,
          "--signtype", "multi", "-o", other)
    p = c.run("multisig", "send", "--tx", other, "--signtype", "multi", ",".join(si), ok=False)
    if p.returncode != 255 or "does not verify over this transaction" not in p.stdout:
        fail("partial signatures of another transaction: " + p.stdout)

    txid = c.txid("multisig", "send", "--tx", raw, "--signtype", "multi", ",".join(si))
    c.mined(txid)
    pbfile = os.path.join(work, "posted.pb")
    c.out("tx", "query", txid, "--pb", pbfile)
    tx = pb2.Transaction()
    tx.ParseFromString(open(pbfile, "rb").read())

    # The id and digest as ids_check computes them.
    t = node_api.tx_dict(tx)
    if ids_check.dsha(ids_check.binary_stream(t, True)).hex() != txid:
        fail("the independent id differs from the posted one")
    m = ids_check.dsha(ids_check.binary_stream(t, False))
    env = json.loads(tx.qovar_sign.signature)
    if env["SigType"] != "MultiSig":
        fail("envelope: " + json.dumps(env))
    rec = json.loads(base64.b64decode(env["SigContent"]))
    s, r = int.from_bytes(base64.b64decode(rec["S"]), "big"), base64.b64decode(rec["R"])
    points = []
    for text in tx.qovar_sign.public_keys:
        k = json.loads(text)
        points.append((int(k["X"]), int(k["Y"])))
    encs = [enc(p) for p in points]
    listing = b"".join(sorted(encs))
    c_point = None
    for p, e in zip(points, encs):
        c_point = ec_add(c_point, ec_mul(sha_int(listing + e) % N, p))
    if enc(c_point) != base64.b64decode(side["C"]):
        fail("C differs from the side file's")
    e = sha_int(enc(c_point) + r + m)
    if enc(ec_mul(s, G)) != enc(ec_add(dec(r), ec_mul(e, c_point))):
        fail("S*G != R + e*C")
    if s >= N:
        fail("S is not reduced mod n")

    # No file anywhere holds a nonce, in any of its forms.
    forms = [f for k in nonces for f in (k, k.hex().encode(), base64.b64encode(k))]
    for root, _, files in os.walk(tmp):
        for name in files:
            data = open(os.path.join(root, name), "rb").read()
            if any(f in data for f in forms):
                fail("a nonce is left in " + os.path.join(root, name))


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-client-multisig-")
    run_dir = os.path.join(tmp, "run")
    log = open(os.path.join(tmp, "node.out"), "w")
    init_run_folder(BUILD, run_dir)
    server = os.path.join(run_dir, "conf/server.yaml")
    text = open(server).read().replace("enableEndorser: false", "enableEndorser: true")
    open(server, "w").write(text)
    c = Client(run_dir, "conf/qchain-cli.yaml")
    os.makedirs(os.path.join(run_dir, "data/endorser"))
    endorser_addr = c.newkeys(os.path.join(run_dir, "data/endorser/keys"))
    node = start_run_node(SRC, BUILD, run_dir, log)
    try:
        pb2 = node_api.load(SRC, os.path.join(tmp, "py"))[0]
        deadline = time.time() + 120
        while c.run("status", "-L", ok=False).returncode != 0 or \
                json.loads(c.out("status", "-L"))[0]["ledger"]["trunkHeight"] < 1:
            if time.time() > deadline or node.poll() is not None:
                fail("the node did not start: " + open(log.name).read()[-2000:])
            time.sleep(0.3)
        e, payer = endorsed(c, tmp, endorser_addr, os.path.join(run_dir, "conf"))
        addr_trans(c, endorser_addr)
        ordinary(c, tmp, endorser_addr, e, payer)
        multi(c, pb2, tmp)
        print("ok")
    finally:
        finish_node(stop_process(node), log, tmp)


if __name__ == "__main__":
    main()
