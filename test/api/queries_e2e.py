#!/usr/bin/env python3
"""The node's read methods over gRPC against a real node (scripts/run-node), driven by grpcio
with stubs that protoc generates from the schema.

The chain is given known contents first through qchain-cli: an address with 100 spendable and
7 frozen coins, two contract accounts of the node key (one with an ACL naming a second key, the
other with a deployed contract), so every answer is checked against what was put in:
balances per chain and their errors, blocks by id and by height against the ledger's status,
the chain list and the system status by view, the node's peer URL, ACLs by account and by
method, accounts of a key, contracts of an account and of a key, the contract statistics, the
consensus status, the refused delegated-proof-of-stake queries, and the checks a chain name
and a signed output selection pass before the chain is asked.

usage: queries_e2e.py <source dir> <build dir>
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import traceback

SRC, BUILD = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import (Cli, fail, finish_node, init_run_folder,  # noqa: E402
                         start_run_node, stop_process, wait)

from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402

COUNTER = os.path.join(BUILD, "bcs/contract/qvm/testdata/counter.wasm")
ACC_ACL = "QV1111111111111111@qovar"   # ACL: the node key and a second key
ACC_CODE = "QV3333333333333333@qovar"  # ACL: the node key; holds the contract "counter1"

# The API errors as the status details carry them ("...-<code>-...").
PARAM, UNAUTHORIZED, FORBIDDEN = 40001, 40002, 40000
INTERNAL, UNKNOWN, CHAIN_NOT_EXIST, BLOCK_NOT_EXIST = 50000, 50001, 50205, 50300


def stubs(tmp):
    gen = os.path.join(tmp, "gen")
    os.makedirs(gen)
    pb_dir = os.path.join(SRC, "service/pb")
    subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I", pb_dir,
                    "--python_out=" + gen, "--grpc_python_out=" + gen, "qchain.proto",
                    "chainedbft.proto", "google/api/annotations.proto", "google/api/http.proto"],
                   check=True)
    sys.path.insert(0, gen)


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-queries-")
    run_dir = os.path.join(tmp, "run")
    rpc = init_run_folder(BUILD, run_dir)
    p2p_port = int(re.search(r"/tcp/(\d+)",
                             open(os.path.join(run_dir, "conf/network.yaml")).read()).group(1))
    stubs(tmp)
    log = open(os.path.join(tmp, "node.out"), "w")
    node = start_run_node(SRC, BUILD, run_dir, log)
    try:
        check(run_dir, rpc, p2p_port, tmp)
    except Exception:
        traceback.print_exc()  # before the node's stop, which may end the test itself
        raise
    finally:
        finish_node(stop_process(node), log, tmp)


def check(run_dir, rpc, p2p_port, tmp):
    import grpc
    import qchain_pb2 as pb
    import qchain_pb2_grpc
    api = qchain_pb2_grpc.QchainStub(grpc.insecure_channel("127.0.0.1:%d" % rpc))

    def call(method, req):
        return getattr(api, method)(req, timeout=30)

    def refused(what, code, method, req, text=None):
        try:
            got = call(method, req)
        except grpc.RpcError as e:
            if f"-{code}-" not in e.details() or (text and text not in e.details()):
                fail(f"{what}: {e.code()} {e.details()!r}, expected the error {code}")
            return
        fail(f"{what}: answered {got} where the error {code} was expected")

    def mined(txid):
        wait(lambda: call("QueryTx", pb.TxStatus(bcname="qovar",
                                                 txid=bytes.fromhex(txid))).status ==
             pb.CONFIRM, "transaction " + txid, timeout=90)
        return txid

    def status():
        return call("GetBlockChainStatus", pb.BCStatus(bcname="qovar"))

    def contract_stat():
        return call("QueryContractStatData", pb.ContractStatDataRequest(bcname="qovar")).data

    def mining():
        try:
            return status().meta.trunk_height >= 1
        except grpc.RpcError:  # not serving yet
            return False

    wait(mining, "the first block", timeout=120)
    c = Cli(BUILD, run_dir)
    keys = os.path.join(run_dir, "data/keys")
    a1 = open(os.path.join(keys, "address")).read().strip()
    pub_json = open(os.path.join(keys, "public.key")).read()
    d = json.loads(open(os.path.join(keys, "private.key")).read(), parse_int=int)["D"]
    key = ec.derive_private_key(int(d), ec.SECP256R1())
    addrs = {}
    for name in ("a2", "a3", "other"):
        k = os.path.join(tmp, name)
        c.out("account", "newkeys", "-o", k)
        addrs[name] = open(os.path.join(k, "address")).read().strip()
    a2, a3 = addrs["a2"], addrs["a3"]
    stat0 = contract_stat()

    # ---- the chain's contents
    mined(c.txid("transfer", "--to", a2, "--amount", "100"))
    mined(c.txid("transfer", "--to", a2, "--amount", "7", "--frozen", "1000000000"))
    acl = {"pm": {"rule": 1, "acceptValue": 1.0},
           "aksWeight": {a1: 0.5, addrs["other"]: 0.5}}
    desc = os.path.join(tmp, "account.json")
    with open(desc, "w") as f:
        json.dump({"module_name": "qkernel", "contract_name": "$acl",
                   "method_name": "NewAccount",
                   "args": {"account_name": "1111111111111111", "acl": json.dumps(acl)}}, f)
    mined(c.txid("account", "new", "--desc", desc, "--fee", "1000"))
    mined(c.txid("account", "new", "--account", "3333333333333333", "--fee", "1000"))
    mined(c.txid("transfer", "--to", ACC_CODE, "--amount", "1000000"))
    deployed = mined(c.txid("wasm", "deploy", "--account", ACC_CODE, "-n", "counter1", "-a",
                            json.dumps({"creator": "me"}), "--fee", "100000", COUNTER))

    # ---- balances, per chain in request order
    got = call("GetBalance", pb.AddressStatus(address=a2, bcs=[
        pb.TokenDetail(bcname="qovar", balance="999", error=pb.UNKNOW_ERROR),
        pb.TokenDetail(bcname="nothing"), pb.TokenDetail(bcname=""),
        pb.TokenDetail(bcname="QOVAR")]))
    entries = [(e.bcname, e.balance, e.error) for e in got.bcs]
    if got.address != a2 or entries != [
            ("qovar", "107", pb.SUCCESS), ("nothing", "", pb.BLOCKCHAIN_NOTEXIST),
            ("", "", pb.BLOCKCHAIN_NOTEXIST), ("QOVAR", "", pb.BLOCKCHAIN_NOTEXIST)]:
        fail(f"GetBalance over four chains: {got}")
    got = call("GetBalance", pb.AddressStatus(address=a2))
    if got.address != a2 or got.bcs:
        fail(f"GetBalance over no chain: {got}")
    got = call("GetFrozenBalance", pb.AddressStatus(address=a2, bcs=[
        pb.TokenDetail(bcname="qovar"), pb.TokenDetail(bcname="nothing")]))
    if [(e.balance, e.error) for e in got.bcs] != [("7", pb.SUCCESS),
                                                  ("", pb.BLOCKCHAIN_NOTEXIST)]:
        fail(f"GetFrozenBalance: {got}")
    for who, want in ((a2, [("7", True), ("100", False)]),
                      (a3, [("0", True), ("0", False)])):
        got = call("GetBalanceDetail", pb.AddressBalanceStatus(address=who, tfds=[
            pb.TokenFrozenDetails(bcname="qovar")]))
        entry = got.tfds[0]
        if len(got.tfds) != 1 or entry.error != pb.SUCCESS or entry.bcname != "qovar" or \
                [(t.balance, t.isFrozen) for t in entry.tfd] != want:
            fail(f"GetBalanceDetail of {who}: {got}, expected {want}")
    for method, req in (("GetBalance", pb.AddressStatus(bcs=[pb.TokenDetail(bcname="qovar")])),
                        ("GetFrozenBalance", pb.AddressStatus()),
                        ("GetBalanceDetail", pb.AddressBalanceStatus())):
        refused(f"{method} without an address", PARAM, method, req)

    # ---- blocks: by id and by height, against the ledger's status
    st = status()
    tip_id, tip_height = st.block.blockid, st.block.height
    if st.meta.trunk_height < tip_height or st.meta.tip_blockid != tip_id or \
            not st.utxoMeta.utxo_total:
        fail(f"GetBlockChainStatus: meta {st.meta}, tip {tip_height}")
    dep = call("QueryTx", pb.TxStatus(bcname="qovar", txid=bytes.fromhex(deployed)))
    blk = call("GetBlock", pb.BlockID(bcname="qovar", blockid=dep.tx.blockid,
                                      need_content=False))
    if blk.status != pb.Block.TRUNK or blk.blockid != dep.tx.blockid or \
            blk.bcname != "qovar" or bytes.fromhex(deployed) not in \
            [t.txid for t in blk.block.transactions] or blk.block.blockid != dep.tx.blockid:
        fail(f"GetBlock without content of the deployment's block: {blk}")
    by_height = call("GetBlockByHeight", pb.BlockHeight(bcname="qovar",
                                                        height=blk.block.height))
    if by_height.blockid != blk.blockid or by_height.block != blk.block or \
            by_height.status != pb.Block.TRUNK:
        fail(f"GetBlockByHeight {blk.block.height}: another block {by_height.blockid.hex()}")
    # Each block names its parent, down to the genesis block at height 0.
    parent = call("GetBlockByHeight", pb.BlockHeight(bcname="qovar",
                                                     height=blk.block.height - 1))
    if parent.blockid != blk.block.pre_hash:
        fail("the block below is not the parent")
    genesis = call("GetBlockByHeight", pb.BlockHeight(bcname="qovar", height=0))
    if genesis.block.height != 0 or genesis.block.pre_hash or \
            genesis.blockid != st.meta.root_blockid:
        fail(f"the block at height 0 is not the root: {genesis.blockid.hex()}")
    refused("GetBlockByHeight above the tip", INTERNAL, "GetBlockByHeight",
            pb.BlockHeight(bcname="qovar", height=st.meta.trunk_height + 1000))
    refused("GetBlock of an unknown id", BLOCK_NOT_EXIST, "GetBlock",
            pb.BlockID(bcname="qovar", blockid=hashlib.sha256(b"none").digest()))
    refused("GetBlock without an id", PARAM, "GetBlock", pb.BlockID(bcname="qovar"))
    refused("GetBlockChainStatus of a chain not loaded", CHAIN_NOT_EXIST,
            "GetBlockChainStatus", pb.BCStatus(bcname="nothing"))
    refused("a chain name differing in case", CHAIN_NOT_EXIST, "GetBlockChainStatus",
            pb.BCStatus(bcname="Qovar"))
    refused("GetBlockChainStatus without a name", PARAM, "GetBlockChainStatus",
            pb.BCStatus())

    # ---- node-wide: chains, system status by view, the peer URL
    if list(call("GetBlockChains", pb.CommonIn()).blockchains) != ["qovar"]:
        fail("GetBlockChains")
    for view in (pb.NONE, pb.LEDGER, pb.PEERS):
        sys_st = call("GetSystemStatus", pb.CommonIn(view_option=view)).systems_status
        names = [b.bcname for b in sys_st.bcs_status]
        if names != ["qovar"] or sys_st.bcs_status[0].meta.trunk_height < tip_height or \
                sys_st.speeds.SumSpeeds or sys_st.speeds.BcSpeeds:
            fail(f"GetSystemStatus view {view}: {sys_st}")
        if view == pb.LEDGER and sys_st.peerUrls:
            fail("the ledger view lists peers")
    url = call("GetNetURL", pb.CommonIn()).rawUrl
    if str(p2p_port) not in url:
        fail(f"GetNetURL {url!r}: the network listens on port {p2p_port}")

    # ---- ACLs
    want_acl = call("QueryACL", pb.AclStatus(bcname="qovar", accountName=ACC_ACL))
    if not want_acl.confirmed or want_acl.accountName != ACC_ACL or \
            want_acl.bcname != "qovar" or dict(want_acl.acl.aksWeight) != \
            {a1: 0.5, addrs["other"]: 0.5} or want_acl.acl.pm.rule != 1:
        fail(f"QueryACL of the account: {want_acl}")
    # With an account name the method's names are not read.
    both = call("QueryACL", pb.AclStatus(bcname="qovar", accountName=ACC_ACL,
                                         contractName="counter1", methodName="increase"))
    if both.acl != want_acl.acl or both.contractName != "counter1":
        fail(f"QueryACL with account and method names: {both}")
    for what, req in (
            ("an account without an ACL", pb.AclStatus(bcname="qovar",
                                                        accountName="QV9999999999999999@qovar")),
            ("a method without an ACL", pb.AclStatus(bcname="qovar", contractName="counter1",
                                                     methodName="increase"))):
        got = call("QueryACL", req)
        if got.confirmed or got.accountName or got.contractName or got.bcname or \
                got.HasField("acl"):
            fail(f"QueryACL of {what}: {got}")
    refused("QueryACL with a contract name alone", PARAM, "QueryACL",
            pb.AclStatus(bcname="qovar", contractName="counter1"), "param error")
    refused("QueryACL without a chain name", PARAM, "QueryACL",
            pb.AclStatus(accountName=ACC_ACL))

    # ---- accounts and contracts of a key
    accounts = call("GetAccountByAK", pb.AK2AccountRequest(bcname="qovar", address=a1))
    if sorted(accounts.account) != [ACC_ACL, ACC_CODE] or accounts.bcname != "qovar":
        fail(f"GetAccountByAK of the node key: {accounts}")
    none = call("GetAccountByAK", pb.AK2AccountRequest(bcname="qovar", address=a3))
    if none.account or none.bcname != "qovar":
        fail(f"GetAccountByAK of a key in no account: {none}")
    refused("GetAccountByAK of an account name", UNKNOWN, "GetAccountByAK",
            pb.AK2AccountRequest(bcname="qovar", address=ACC_ACL), "address is not valid")
    owned = call("GetAccountContracts", pb.GetAccountContractsRequest(bcname="qovar",
                                                                      account=ACC_CODE))
    if [s.contract_name for s in owned.contracts_status] != ["counter1"]:
        fail(f"GetAccountContracts of the deploying account: {owned}")
    if call("GetAccountContracts", pb.GetAccountContractsRequest(
            bcname="qovar", account=ACC_ACL)).contracts_status:
        fail("GetAccountContracts of an account without contracts")
    refused("GetAccountContracts without an account", PARAM, "GetAccountContracts",
            pb.GetAccountContractsRequest(bcname="qovar"))
    by_key = call("GetAddressContracts", pb.AddressContractsRequest(bcname="qovar",
                                                                    address=a1))
    if {k: [s.contract_name for s in v.contract_status] for k, v in
            by_key.contracts.items()} != {ACC_CODE: ["counter1"]}:
        fail(f"GetAddressContracts of the node key: {by_key}")
    refused("GetAddressContracts of a chain not loaded", CHAIN_NOT_EXIST,
            "GetAddressContracts", pb.AddressContractsRequest(bcname="nothing", address=a1))
    stat1 = contract_stat()
    if (stat1.accountCount - stat0.accountCount, stat1.contractCount - stat0.contractCount) \
            != (2, 1):
        fail(f"QueryContractStatData: {stat0} before, {stat1} after two accounts and one "
             "contract")

    # ---- consensus status; a failure of either kind is refused as forbidden
    cons = call("GetConsensusStatus", pb.ConsensusStatRequest(bcname="qovar"))
    if cons.consensus_name != "single" or not cons.version.isdigit() or \
            not cons.start_height.isdigit():
        fail(f"GetConsensusStatus: {cons}")
    refused("GetConsensusStatus of a chain not loaded", FORBIDDEN, "GetConsensusStatus",
            pb.ConsensusStatRequest(bcname="nothing"))
    refused("GetConsensusStatus without a name", PARAM, "GetConsensusStatus",
            pb.ConsensusStatRequest())

    # ---- the delegated-proof-of-stake queries are refused once their request is complete
    for method, needs_address in (("DposCandidates", False), ("DposNominateRecords", True),
                                  ("DposNomineeRecords", True), ("DposVoteRecords", True),
                                  ("DposVotedRecords", True), ("DposCheckResults", False),
                                  ("DposStatus", False)):
        req_type = getattr(pb, method + "Request")
        full = req_type(bcname="qovar", **({"address": a1} if needs_address else {}))
        refused(f"{method}", FORBIDDEN, method, full)
        refused(f"{method} without a chain name", PARAM, method,
                req_type(**({"address": a1} if needs_address else {})))
        if needs_address:
            refused(f"{method} without an address", PARAM, method, req_type(bcname="qovar"))

    # ---- a signed output selection: the message is chain name, account, amount, "true"
    def sign(*parts):
        digest = hashlib.sha256(hashlib.sha256("".join(parts).encode()).digest()).digest()
        return key.sign(digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))

    def select(method, address, need="10", lock=True, pk=pub_json, signature=b""):
        return pb.UtxoInput(bcname="qovar", address=address, totalNeed=need, needLock=lock,
                            publickey=pk, userSign=signature)

    for what, method, req, ok in (
            ("the node key's own signature", "SelectUTXO",
             select("SelectUTXO", a1, signature=sign("qovar", a1, "10", "true")), True),
            ("a signature over the amount with a leading zero", "SelectUTXO",
             select("SelectUTXO", a1, need="010",
                    signature=sign("qovar", a1, "010", "true")), False),
            ("the canonical amount where the request has a leading zero", "SelectUTXO",
             select("SelectUTXO", a1, need="010",
                    signature=sign("qovar", a1, "10", "true")), True),
            ("the node key's signature for another address", "SelectUTXO",
             select("SelectUTXO", a2, signature=sign("qovar", a2, "10", "true")), False),
            ("a signature over another chain name", "SelectUTXO",
             select("SelectUTXO", a1, signature=sign("Qovar", a1, "10", "true")), False),
            ("a malformed key without locking", "SelectUTXO",
             select("SelectUTXO", a1, lock=False, pk="{not json"), True),
            ("a QV name without 16 digits, unsigned", "SelectUTXO",
             select("SelectUTXO", "QV123@qovar", pk=""), False),
            ("selection by size signed over 0", "SelectUTXOBySize",
             select("SelectUTXOBySize", a1, need="", signature=sign("qovar", a1, "0", "true")),
             True),
            ("selection by size signed over an amount", "SelectUTXOBySize",
             select("SelectUTXOBySize", a1, signature=sign("qovar", a1, "10", "true")),
             False)):
        if ok:
            got = call(method, req)
            if not got.utxoList or int(got.totalSelected) <= 0:
                fail(f"{method} with {what}: {got}")
        else:
            refused(f"{method} with {what}", UNAUTHORIZED, method, req)
    print("ok")


if __name__ == "__main__":
    main()
