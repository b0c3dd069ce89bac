#!/usr/bin/env python3
"""Three real node processes (qchain startup) of one "pow" chain on loopback, every one mining.
Once each holds the wanted number of blocks, an independent checker reads every block through
the node's gRPC API (reflection, Debian's grpcio), recomputes its id from the header's byte
stream with hashlib, checks its proof and its target bits by the retarget rule, and checks that
the three nodes hold one chain, mined by more than one of them.

usage: pow_nodes_test.py <source dir> <build dir> <leading|compact> [<blocks>]
"""
import base64
import hashlib
import json
import os
import shutil
import struct
import sys
import tempfile
import time

SRC, BUILD, MODE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
QCHAIN = os.path.join(BUILD, "cmd/qchain/qchain")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
sys.path.insert(0, os.path.join(SRC, "test/node"))
sys.path.insert(0, os.path.join(SRC, "test/pow"))
from chain_nodes import Node, fail, run, sanitized, stop_nodes, wait  # noqa: E402
import client as reflect  # noqa: E402
from pow_vectors_test import retarget, set_compact  # noqa: E402

import grpc  # noqa: E402

BLOCKS = int(sys.argv[4]) if len(sys.argv) > 4 else int(
    os.environ.get("POW_BLOCKS", "20" if sanitized(BUILD) else "40"))
from google.protobuf import message_factory  # noqa: E402

GAP, PERIOD_MS = 10, 1500
# About one id in 2^19 or 2^20 meets the first target: some tenths of a second of one core.
if MODE == "leading":
    DEFAULT, MAXIMUM = 20, 40
else:
    # 0x0fffff * 2^216, just below 2^236; the hardest allowed is 0xffff * 2^192.
    DEFAULT, MAXIMUM = 0x1E0FFFFF, 0x1B00FFFF


def pow_genesis(path):
    g = json.load(open(path))
    g["genesis_consensus"] = {"name": "pow", "config": {
        "defaultTarget": str(DEFAULT), "adjustHeightGap": str(GAP),
        "expectedPeriod": str(PERIOD_MS), "maxTarget": str(MAXIMUM)}}
    return g


class Api:
    """GetBlockByHeight of one node over one channel."""

    def __init__(self, port):
        self.ch = grpc.insecure_channel(f"127.0.0.1:{port}")
        pool, _ = reflect._pool_for(self.ch, "pb.Qchain")
        m = pool.FindServiceByName("pb.Qchain").FindMethodByName("GetBlockByHeight")
        factory = message_factory.MessageFactory(pool)
        self.req = factory.GetPrototype(m.input_type)
        out = factory.GetPrototype(m.output_type)
        self.call = self.ch.unary_unary("/pb.Qchain/GetBlockByHeight",
                                        request_serializer=self.req.SerializeToString,
                                        response_deserializer=out.FromString)

    def block(self, h):
        return self.call(self.req(bcname="qovar", height=h), timeout=10).block

    def close(self):
        self.ch.close()


def id_stream(b):
    """The block id's byte stream, from the header fields in their order."""
    le = lambda fmt, v: struct.pack("<" + fmt, v)
    s = le("I", b.version % 2**32) + le("I", b.nonce % 2**32) + le("I", b.tx_count % 2**32)
    s += b.proposer + le("Q", b.timestamp % 2**64) + b.pubkey + b.pre_hash + b.merkle_root
    for k in sorted(b.failed_txs):
        s += b.failed_txs[k].encode()
    s += le("Q", b.curTerm % 2**64) + le("Q", b.curBlockNum % 2**64)
    if b.targetBits > 0:
        s += le("I", b.targetBits)
    if b.HasField("Justify"):
        j = b.Justify
        s += j.ProposalId + j.ProposalMsg + le("I", j.Type % 2**32) + le("Q", j.ViewNumber % 2**64)
        if j.HasField("SignInfos"):
            for si in j.SignInfos.QCSignInfos:
                s += si.Address.encode() + si.PublicKey.encode() + si.Sign
    return s


def proved(ident, t):
    n = int.from_bytes(ident, "big")
    if MODE == "leading":
        return t <= 256 and n <= 2 ** (256 - t)
    value, neg, ovf = set_compact(t)
    return not neg and not ovf and value >= set_compact(MAXIMUM)[0] and n <= value


def expected_bits(chain, h):
    """The retarget rule for height h over the chain's blocks (chain[i] at height i)."""
    if h <= GAP:
        return DEFAULT
    base = chain[h - 2]
    prev = base.targetBits % 2**32
    if h % GAP != 0:
        return prev
    first = chain[h - 2 - (GAP - 1)]
    actual = int((base.timestamp - first.timestamp) / 1_000_000)
    return retarget(DEFAULT, MAXIMUM, PERIOD_MS * (GAP - 1), prev, actual)


def main():
    tmp = tempfile.mkdtemp(prefix=f"qchain-pow-{MODE}-")
    a, b, c = (Node(BUILD, tmp, n) for n in "abc")
    run([RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p)])
    # The chain of runinit replaced by a pow chain from the same genesis otherwise.
    genesis = os.path.join(a.root, "conf/qovar.genesis.json")
    pow_file = os.path.join(tmp, "pow.genesis.json")
    json.dump(pow_genesis(genesis), open(pow_file, "w"))
    shutil.rmtree(os.path.join(a.root, "data/blockchain/qovar"))
    run([QCHAIN, "createChain", "--name", "qovar", "--genesis_conf", pow_file, "--env_conf",
         os.path.join(a.root, "conf/env.yaml")], cwd=a.root)
    for n in (b, c):
        shutil.copytree(a.root, n.root)
        shutil.rmtree(os.path.join(n.root, "data/keys"))
        run([CLI, "account", "newkeys", "-o", os.path.join(n.root, "data/keys")])
    a.configure([b, c])
    b.configure([a, c])
    c.configure([a, b])
    nodes = [a, b, c]
    apis = []
    try:
        for n in nodes:
            n.start()
        started = time.time()
        wait(lambda: all(n.height() >= BLOCKS + 3 for n in nodes), f"{BLOCKS} blocks on every node",
             timeout=60 + BLOCKS * 6)
        took = time.time() - started
        apis = [Api(n.rpc) for n in nodes]
        top = min(n.height() for n in nodes) - 3

        # Branches below the tips may still be resolving (a slow node mined on its own for a
        # while): the chains are read once every node holds one block at the top checked.
        def agree(h):
            try:
                return len({api.block(h).blockid for api in apis}) == 1
            except Exception:  # a node walking back answers nothing for a moment
                return False

        wait(lambda: agree(top), f"every node holding one block at height {top}", timeout=120)
        chains = []
        for api in apis:
            chains.append([api.block(h) for h in range(0, top + 1)])
        miners = {}
        for h in range(1, top + 1):
            ids = {ch[h].blockid for ch in chains}
            if len(ids) != 1:
                for n, ch in zip(nodes, chains):
                    print(n.name, "tip", n.height(), "miners",
                          [ch[x].proposer[:6].decode() for x in range(1, top + 1)])
                fail(f"the nodes hold different blocks at height {h}")
            blk = chains[0][h]
            if blk.pre_hash != chains[0][h - 1].blockid:
                fail(f"block {h} does not link to block {h - 1}")
            made = hashlib.sha256(hashlib.sha256(id_stream(blk)).digest()).digest()
            if made != blk.blockid:
                fail(f"block {h}: id {blk.blockid.hex()} but its stream hashes to {made.hex()}")
            t = blk.targetBits % 2**32
            if not proved(blk.blockid, t):
                fail(f"block {h}: id {blk.blockid.hex()} does not meet target bits {t}")
            want = expected_bits(chains[0], h)
            if t != want:
                fail(f"block {h}: target bits {t}, the retarget gives {want}")
            if blk.timestamp < chains[0][h - 1].timestamp:
                fail(f"block {h} stamped before its parent")
            miners[blk.proposer] = miners.get(blk.proposer, 0) + 1
        # A sanitized node hashes and relays slowly enough that the first to find a block can
        # keep the lead for a whole run: the share of miners is checked in the plain build.
        if len(miners) < 2 and not sanitized(BUILD):
            fail(f"one miner made every block: {miners}")
        bits = [chains[0][h].targetBits % 2**32 for h in range(GAP, top + 1, GAP)]
        span = (chains[0][top].timestamp - chains[0][1].timestamp) / 1e9 / max(top - 1, 1)
        print(f"ok: {MODE}: {top} blocks checked on 3 nodes in {took:.0f} s; blocks per miner "
              f"{sorted(miners.values(), reverse=True)}; mean block time {span:.2f} s "
              f"(expected {PERIOD_MS / 1000} s); bits at adjustment heights "
              f"{[hex(x) if MODE == 'compact' else x for x in bits]}")
    finally:
        for api in apis:
            api.close()
        stop_nodes(nodes, tmp, 3000)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
