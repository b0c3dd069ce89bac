#!/usr/bin/env python3
"""Real node processes of one proof-of-authority chain over the gRPC stream transport on
loopback. "poa": three validators take turns by time slot, every node accepts each block only
from the leader of its slot, and all keep one chain; a fourth node follows until an
"editValidates" transaction of an account whose ACL needs two of the three validators, mined in
block E, adds it: blocks from E + 4 follow the new set's slots (E + 3 still the old set's), the
new validator produces in its slots, and "getValidates" answers alike on every node. "qpoa": four validators with chained BFT;
besides, every block above the first carries a certificate that this script checks on its own
with python3-cryptography (signatures over the certified block's id by distinct validators, the
proposer's own vote counted once, reaching the threshold), and one validator killed and
restarted: the other three go on and it rejoins the same chain. Before that a follower whose
peer for one validator's account is a forger (test/pylib/block_forge.py) is offered blocks over
its tip whose certificates are forged, short, by outsiders, by one validator thrice, or absent:
it refuses each for its certificate, holds none of them, and keeps following the honest chain.

usage: poa_nodes_test.py <source dir> <build dir> [poa|qpoa]
"""
import json
import os
import re
import shutil
import sys
import tempfile
import time
import types

SRC, BUILD = sys.argv[1], sys.argv[2]
MODE = sys.argv[3] if len(sys.argv) > 3 else "poa"
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, run, settle, stop_nodes, wait  # noqa: E402
from qc_check import check_justify  # noqa: E402
import block_forge  # noqa: E402

PERIOD_MS = 1000
BLOCK_NUM = 2


def sh(*args, cwd=None):
    return run(args, cwd=cwd).stdout


def genesis(validators):
    config = {"period": PERIOD_MS, "block_num": BLOCK_NUM,
              "init_proposer": {"address": validators}, "version": "1"}
    if MODE == "qpoa":
        config["bft_config"] = {}
    return json.dumps({
        "version": "1", "crypto": "default", "maxblocksize": "128", "award": "1000000",
        "decimals": "8", "award_decay": {"height_gap": 31536000, "ratio": 1},
        "gas_price": {"cpu_rate": 0, "mem_rate": 0, "disk_rate": 0, "xfee_rate": 0},
        "predistribution": [{"address": validators[0], "quota": "100000000000000000000"}],
        "genesis_consensus": {"name": "qpoa", "config": config},
    }, separators=(",", ":"))


def leader(timestamp_ns, validators):
    """The Part's slot arithmetic, done here on its own."""
    t = timestamp_ns // 1000000
    cycle = len(validators) * PERIOD_MS * BLOCK_NUM
    return validators[(t % cycle) // (PERIOD_MS * BLOCK_NUM)]


def response(out):
    return re.search(r"^contract response: (.*)$", out, re.M)[1]


def get_validates(node):
    return response(node.cli("consensus", "invoke", "-t", "poa", "--method",
                             "getValidates").stdout)


def edit_validates(nodes, validators, tmp):
    """An account whose ACL weighs the three validators alike, two of them reaching its accept
    value, makes the four nodes the set: the transaction is built by A, signed by A and B and
    mined in block E. Returns E + 4, the first height the new set governs, once every node is
    past it by two cycles of the new set."""
    a, b = nodes[0], nodes[1]
    acc_no = "5555555555555555"
    acc = f"QV{acc_no}@qovar"
    acl = {"pm": {"rule": 1, "acceptValue": 1.0},
           "aksWeight": {v: 0.5 for v in validators[:3]}}
    desc = os.path.join(tmp, "account.json")
    with open(desc, "w") as f:
        json.dump({"module_name": "qkernel", "contract_name": "$acl", "method_name": "NewAccount",
                   "args": {"account_name": acc_no, "acl": json.dumps(acl)}}, f)

    def txid(out):
        return re.search(r"(?:Tx id: )?\b([0-9a-f]{64})\b", out)[1]

    made = txid(a.cli("account", "new", "--desc", desc, "--fee", "1000").stdout)
    wait(lambda: a.confirmed(made), "the ACL account mined")
    funded = txid(a.cli("transfer", "--to", acc, "--amount", "100000").stdout)
    wait(lambda: a.confirmed(funded), "the ACL account funded")
    with open(os.path.join(tmp, "validates.json"), "w") as f:
        json.dump({"validates": ";".join(validators)}, f)
    with open(os.path.join(tmp, "addrs"), "w") as f:
        f.write(f"{acc}/{validators[0]}\n{acc}/{validators[1]}\n")
    raw = os.path.join(tmp, "edit.out")
    a.cli("consensus", "invoke", "-t", "poa", "--method", "editValidates", "--account", acc,
          "--desc", os.path.join(tmp, "validates.json"), "-A", os.path.join(tmp, "addrs"),
          "--fee", "1000", "-o", raw)
    signs = []
    for n in (a, b):
        out = os.path.join(tmp, n.name + ".sign")
        n.cli("multisig", "sign", "--tx", raw, "--output", out)
        signs.append(out)
    edit = txid(a.cli("multisig", "send", "--tx", raw, ",".join(signs), ",".join(signs)).stdout)
    wait(lambda: all(n.confirmed(edit) for n in nodes), "the edit mined on every node")
    blockid = json.loads(a.cli("tx", "query", edit).stdout)["blockid"]
    e = next(h for h in range(a.height(), 0, -1) if a.block(h)["blockid"] == blockid)
    past = e + 4 + 2 * len(validators) * BLOCK_NUM
    wait(lambda: all(n.height() >= past for n in nodes), f"every node past height {past}",
         timeout=180)
    return e + 4


def forged_justifies(honest, follower, peer, signers, outsiders, validators):
    """Each forged certificate offered to the follower through the forging peer is refused by
    the consensus check, naming the fault; the follower holds none and keeps up with the
    honest chain."""
    by_addr = {s.address: s for s in signers}

    def leader_now():
        ts = time.time_ns()
        return ts, by_addr[leader(ts, validators)]

    def votes(tip, who, digest=None):
        return [(s.address, s.pub, s.sign(digest or tip.blockid)) for s in who]

    def others(lead):
        return [s for s in signers if s is not lead]

    def case(name, justify_of, want):
        def make(tip):
            ts, lead = leader_now()
            return peer.forger.forge(tip, lead, ts, justify_of(tip, lead))
        block, lines = block_forge.refused(
            peer, make, "consensus check miner match failed", want)
        print("refused", name, "at height", block.height, ":", lines[0].strip()[-160:])

    bad_sign = "Vote sign is invalid compared with its publicKey"
    few = "Parent qc doesn't have enough votes."
    case("a certificate with a signature over another block",
         lambda tip, lead: votes(tip, others(lead)[:2]) +
         votes(tip, others(lead)[2:], digest=tip.pre_hash), bad_sign)
    case("a validator's address signed by another key",
         lambda tip, lead: votes(tip, others(lead)[:1]) +
         [(others(lead)[1].address, outsiders[0].pub, outsiders[0].sign(tip.blockid))], bad_sign)
    case("a short certificate", lambda tip, lead: votes(tip, others(lead)[:1]), few)
    case("a certificate by non-validators", lambda tip, lead: votes(tip, outsiders), few)
    case("one validator's vote three times",
         lambda tip, lead: votes(tip, others(lead)[:1] * 3), few)
    case("no certificate", lambda tip, lead: None, "Justify structure is invalid.")
    h = follower.height()
    wait(lambda: follower.height() >= h + 3, "the follower keeping up after the forgeries",
         timeout=120)
    settle([honest, follower], h + 1)


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-poa-")
    # With "poa" the fourth node follows at first and joins the set by "editValidates".
    names = ("a", "b", "c", "d")
    nodes = [Node(BUILD, tmp, name) for name in names]
    keys, validators, pubkeys = [], [], {}
    for n in nodes:
        d = os.path.join(tmp, n.name + "-keys")
        sh(CLI, "account", "newkeys", "-o", d)
        keys.append(d)
        addr = open(os.path.join(d, "address")).read().strip()
        validators.append(addr)
        k = json.loads(open(os.path.join(d, "public.key")).read())
        pubkeys[addr] = (int(k["X"]), int(k["Y"]))
    a = nodes[0]
    # A's directory with A's key and a genesis naming the three validators, then copies.
    os.makedirs(os.path.join(a.root, "conf"), exist_ok=True)
    os.makedirs(os.path.join(a.root, "data"), exist_ok=True)
    shutil.copytree(keys[0], os.path.join(a.root, "data/keys"))
    initial = validators if MODE == "qpoa" else validators[:3]
    with open(os.path.join(a.root, "conf/qovar.genesis.json"), "w") as f:
        f.write(genesis(initial))
    sh(RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p))
    for n, k in zip(nodes[1:], keys[1:]):
        shutil.copytree(a.root, n.root)
        shutil.rmtree(os.path.join(n.root, "data/keys"))
        shutil.copytree(k, os.path.join(n.root, "data/keys"))
    for n in nodes:
        n.configure([p for p in nodes if p is not n])
    # With "qpoa" a follower whose peer for the last validator's account is a forging peer.
    follower, peer = None, None
    if MODE == "qpoa":
        follower = Node(BUILD, tmp, "f")
        fkeys = os.path.join(tmp, "f-keys")
        sh(CLI, "account", "newkeys", "-o", fkeys)
        shutil.copytree(a.root, follower.root)
        shutil.rmtree(os.path.join(follower.root, "data/keys"))
        shutil.copytree(fkeys, os.path.join(follower.root, "data/keys"))
        forger = block_forge.Forger(SRC, tmp)
        peer = block_forge.ForgingPeer(forger, validators[-1], follower)
        follower.configure(nodes[:-1] + [types.SimpleNamespace(p2p=peer.port)])
    try:
        for n in nodes:
            n.start()
        if follower:
            follower.start()
        wait(lambda: all(n.height() >= 8 for n in nodes), "every node at height 8", timeout=180)
        if follower:
            wait(lambda: follower.height() >= 8, "the follower at height 8", timeout=120)
            outsiders = []
            for i in range(3):
                d = os.path.join(tmp, f"outsider{i}-keys")
                sh(CLI, "account", "newkeys", "-o", d)
                outsiders.append(block_forge.Signer(d))
            forged_justifies(a, follower, peer, [block_forge.Signer(k) for k in keys],
                             outsiders, validators)
        walked_back = 0
        sets = [(0, initial)]  # (first height, validator set in force from there)
        if MODE == "poa":
            sets.append((edit_validates(nodes, validators, tmp), validators))
        if MODE == "qpoa":
            # One validator of four killed: the other three still make the quorum and the
            # chain goes on; restarted, it catches up and holds the same chain.
            d = nodes[-1]
            d.proc.kill()
            d.proc.wait()
            d.proc = None
            d.log.close()
            live = nodes[:-1]
            h0 = max(n.height() for n in live)
            wait(lambda: all(n.height() >= h0 + 6 for n in live),
                 f"the three live validators past height {h0 + 6}", timeout=180)
            d.start()
            wait(lambda: d.height() >= h0 + 6, "the restarted validator caught up", timeout=180)
            for h in range(h0, h0 + 7):
                p = live[0].cli("block", "-N", str(h), ok=False)
                if p.returncode == 0 and int(json.loads(p.stdout).get("targetBits", 0) or 0):
                    walked_back += 1
        # Blocks near the tips may still change (a fork being resolved, a proposal whose
        # certificate went missing): the chain is compared below them, once every node holds
        # one block there. With "qpoa" the live validators may walk back over the dead one's
        # slots, so the rejoined chain is shown equal at one settled height and the blocks are
        # checked one by one below the kill.
        top = min(n.height() for n in nodes) - 3
        if MODE == "qpoa":
            settle(nodes, h0 + 3)
            top = h0 - 3
        settle(nodes, top)
        proposers = set()
        below = []
        for h in range(1, top + 1):
            blocks = [n.block(h) for n in nodes]
            if len({b["blockid"] for b in blocks}) != 1:
                fail(f"the nodes differ at height {h}")
            b = blocks[0]
            ts = int(b["timestamp"])
            in_force = [v for first, v in sets if h >= first][-1]
            if b["proposer"] != leader(ts, in_force):
                fail(f"block {h} by {b['proposer']} outside its slot")
            proposers.add(b["proposer"])
            if MODE == "qpoa" and h >= 2:
                check_justify(b, below, pubkeys)
            below.append(b["blockid"])
        if len(proposers) < 2:
            fail("one validator produced every block: " + ",".join(proposers))
        if MODE == "poa":
            if validators[3] not in proposers:
                fail("the validator added by editValidates produced no block")
            bodies = {get_validates(n) for n in nodes}
            if len(bodies) != 1 or json.loads(bodies.pop())["address"] != validators:
                fail("getValidates differs between the nodes or from the edit")
        print("ok", MODE, top, "blocks from", len(proposers), "validators",
              f"({walked_back} walk-back blocks after a validator was killed)" if MODE == "qpoa"
              else "")
    finally:
        if peer:
            peer.stop()
        stop_nodes(nodes + ([follower] if follower else []), tmp, 3000)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
