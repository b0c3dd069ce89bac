#!/usr/bin/env python3
"""Parallel chains over three real node processes (A mines the root chain "qovar" with the
"single" consensus every PERIOD_MS, B and C follow), one run:
- for each member, the time from its confirmation of the root-chain block holding "createChain"
  to its first block of the new chain, beside the root chain's measured block interval;
- root-chain blocks per second on A with no and with 20 parallel chains loaded on every node
  (all three members of each, A mining them all).
Heights and confirmations are polled over the node API every 5 ms.

usage: parachain_nodes.py <source dir> <build dir>
"""
import json
import os
import shutil
import sys
import tempfile
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")
QCHAIN = os.path.join(BUILD, "cmd/qchain/qchain")
PERIOD_MS = 500
CHAINS = 20
MEASURE_S = 20

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, run, stop_nodes, wait  # noqa: E402
import node_api  # noqa: E402


def address(node):
    return open(os.path.join(node.root, "data/keys/address")).read().strip()


class Api:
    def __init__(self, node, pb, grpc_mod):
        import grpc
        self.pb = pb
        self.stub = grpc_mod.QchainStub(grpc.insecure_channel(f"127.0.0.1:{node.rpc}"))

    def heights(self):
        try:
            r = self.stub.GetSystemStatus(self.pb.CommonIn(view_option=self.pb.LEDGER))
        except Exception:  # noqa: BLE001 - a node that does not answer yet
            return {}
        return {s.bcname: s.meta.trunk_height for s in r.systems_status.bcs_status}

    def confirmed(self, txid):
        try:
            r = self.stub.QueryTx(self.pb.TxStatus(bcname="qovar", txid=bytes.fromhex(txid)))
        except Exception:  # noqa: BLE001
            return False
        return r.status == self.pb.CONFIRM


def post(node, method, args):
    p = node.cli("qkernel", "invoke", "$parachain", "--method", method, "-a", json.dumps(args),
                 "--fee", "1000")
    return p.stdout.strip().splitlines()[-1].split()[-1]


def root_rate(api, seconds):
    h0, t0 = api.heights()["qovar"], time.monotonic()
    time.sleep(seconds)
    h1, t1 = api.heights()["qovar"], time.monotonic()
    return (h1 - h0) / (t1 - t0)


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-parachain-bench-")
    pb, grpc_mod, _, _ = node_api.load(SRC, os.path.join(tmp, "gen"))
    a, b, c = Node(BUILD, tmp, "a"), Node(BUILD, tmp, "b"), Node(BUILD, tmp, "c")
    nodes = [a, b, c]
    run([RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p)])
    # The root chain again, with the benchmark's block period.
    genesis_file = os.path.join(a.root, "conf/qovar.genesis.json")
    g = json.loads(open(genesis_file).read())
    g["genesis_consensus"]["config"]["period"] = str(PERIOD_MS)
    genesis = json.dumps(g)
    with open(genesis_file, "w") as f:
        f.write(genesis)
    shutil.rmtree(os.path.join(a.root, "data/blockchain/qovar"))
    run([QCHAIN, "createChain", "-n", "qovar", "-g", genesis_file, "-e", "conf/env.yaml"],
        cwd=a.root)
    for n in (b, c):
        shutil.copytree(a.root, n.root)
        shutil.rmtree(os.path.join(n.root, "data/keys"))
        run([CLI, "account", "newkeys", "-o", os.path.join(n.root, "data/keys")])
    a.configure([b, c])
    b.configure([a, c])
    c.configure([a, b])
    group = lambda name: json.dumps({"name": name, "admin": [address(a)],
                                     "identities": [address(b), address(c)]})
    apis = {n.name: Api(n, pb, grpc_mod) for n in nodes}
    try:
        for n in nodes:
            n.start()
        wait(lambda: all(apis[n.name].heights().get("qovar", -1) >= 1 for n in nodes),
             "every node at height 1")
        # The task worker starts 10 s after the engine; the root chain alone meanwhile.
        alone = root_rate(apis["a"], 15)
        interval = 1 / alone

        txid = post(a, "createChain", {"name": "para1", "data": genesis, "group": group("para1")})
        confirmed, first = {}, {}
        deadline = time.monotonic() + 120
        while len(first) < 3 and time.monotonic() < deadline:
            for n in nodes:
                api = apis[n.name]
                if n.name not in confirmed and api.confirmed(txid):
                    confirmed[n.name] = time.monotonic()
                if n.name in confirmed and n.name not in first and \
                        api.heights().get("para1", -1) >= 1:
                    first[n.name] = time.monotonic()
            time.sleep(0.005)
        if len(first) < 3:
            fail("para1 did not reach height 1 on every member")
        for n in nodes:
            ms = (first[n.name] - confirmed[n.name]) * 1e3
            role = "mines it" if n is a else "follows"
            print(f"createChain confirmed -> first para1 block on {n.name} ({role}): {ms:.0f} ms; "
                  f"root block interval {interval * 1e3:.0f} ms (period {PERIOD_MS} ms)")

        for i in range(1, CHAINS):
            post(a, "createChain", {"name": f"p{i}", "data": genesis, "group": group(f"p{i}")})
        wait(lambda: all(apis[n.name].heights().get(f"p{CHAINS - 1}", -1) >= 1 and
                         len(apis[n.name].heights()) == CHAINS + 1 for n in nodes),
             f"{CHAINS} parallel chains on every node", 300)
        loaded = root_rate(apis["a"], MEASURE_S)
        print(f"root-chain blocks/s on A: {alone:.2f} with no parallel chain (15 s), "
              f"{loaded:.2f} with {CHAINS} ({MEASURE_S} s); the period allows "
              f"{1000 / PERIOD_MS:.2f}")
    finally:
        stop_nodes(nodes, tmp, 2000)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
