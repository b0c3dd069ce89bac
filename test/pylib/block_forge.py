"""Blocks forged over a node's tip and a peer of the gRPC stream transport that offers them to
the node's synchroniser as a validator's chain: ids by test/ledger/ids_check.py, signatures by
python3-cryptography, envelopes as protos/network.proto lays them out. The node's verdict is
read from its log."""
import glob
import json
import os
import secrets
import subprocess
import sys
import threading
import time
import zlib
from concurrent import futures

import node_api
from chain_nodes import fail, free_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../ledger"))
import ids_check  # noqa: E402

from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402

N_P256 = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


class Signer:
    """A key folder as `account newkeys` writes it."""

    def __init__(self, folder):
        self.address = open(os.path.join(folder, "address")).read().strip()
        self.pub = open(os.path.join(folder, "public.key")).read()
        d = json.loads(open(os.path.join(folder, "private.key")).read(), parse_int=int)["D"]
        self.key = ec.derive_private_key(int(d), ec.SECP256R1())

    def sign(self, digest):
        """ECDSA over a 32-byte digest, DER, the lower S (the only form nodes admit)."""
        r, s = utils.decode_dss_signature(
            self.key.sign(digest, ec.ECDSA(utils.Prehashed(hashes.SHA256()))))
        return utils.encode_dss_signature(r, min(s, N_P256 - s))


def field(number, body):
    """One length-delimited protobuf field."""
    n, head = len(body), bytes([number << 3 | 2])
    while n >= 0x80:
        head += bytes([n & 0x7F | 0x80])
        n >>= 7
    return head + bytes([n]) + body


def varints(body):
    """The varint fields of a protobuf record by number (the last of each); others skipped."""
    out, i = {}, 0

    def varint():
        nonlocal i
        v, shift = 0, 0
        while True:
            c = body[i]
            i += 1
            v |= (c & 0x7F) << shift
            shift += 7
            if c < 0x80:
                return v

    while i < len(body):
        key = varint()
        if key & 7 == 0:
            out[key >> 3] = varint()
        elif key & 7 == 2:
            n = varint()
            i += n
        elif key & 7 == 1:
            i += 8
        elif key & 7 == 5:
            i += 4
        else:
            break
    return out


class Forger:
    def __init__(self, src, tmp):
        gen = os.path.join(tmp, "gen")
        self.pb = node_api.load(src, gen)[0]
        subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I",
                        os.path.join(src, "protos"), "--python_out=" + gen, "network.proto"],
                       check=True)
        import grpc
        import network_pb2
        import qchain_pb2_grpc
        self.grpc, self.net, self.stubs = grpc, network_pb2, qchain_pb2_grpc

    def api(self, node):
        return self.stubs.QchainStub(self.grpc.insecure_channel("127.0.0.1:%d" % node.rpc))

    def block_at(self, node, height):
        """The node's trunk block at this height with its transactions."""
        return self.api(node).GetBlockByHeight(
            self.pb.BlockHeight(bcname="qovar", height=height)).block

    def tip(self, node):
        return self.block_at(node, node.height())

    def holds(self, node, blockid):
        try:
            got = self.api(node).GetBlock(self.pb.BlockID(bcname="qovar", blockid=blockid))
        except self.grpc.RpcError as e:
            if "block not exist" in (e.details() or ""):
                return False
            raise
        return got.status in (self.pb.Block.TRUNK, self.pb.Block.BRANCH)

    def forge(self, tip, signer, timestamp_ns, justify=None):
        """A block over `tip` holding a coinbase like the tip's, awarded to and signed by
        `signer`; `justify` is a list of (address, public key, signature) votes over the tip,
        or None for no certificate."""
        pb = self.pb
        coinbase = pb.Transaction()
        coinbase.CopyFrom(next(t for t in tip.transactions if t.coinbase))
        again = ids_check.dsha(ids_check.tx_stream(node_api.tx_dict(coinbase), True))
        if again != coinbase.txid:
            fail("tip coinbase id %s, recomputed %s" % (coinbase.txid.hex(), again.hex()))
        coinbase.timestamp = timestamp_ns
        coinbase.nonce = secrets.token_hex(8) if coinbase.nonce else ""
        for o in coinbase.tx_outputs:
            o.to_addr = signer.address.encode()
        coinbase.txid = ids_check.dsha(ids_check.tx_stream(node_api.tx_dict(coinbase), True))
        b = pb.InternalBlock(version=tip.version, nonce=tip.nonce, pre_hash=tip.blockid,
                             proposer=signer.address.encode(), pubkey=signer.pub.encode(),
                             height=tip.height + 1, timestamp=timestamp_ns,
                             curTerm=tip.curTerm, curBlockNum=tip.curBlockNum)
        b.transactions.append(coinbase)
        b.tx_count = 1
        d = {"version": b.version, "nonce": b.nonce, "proposer": b.proposer.hex(),
             "timestamp": b.timestamp, "pubkey": b.pubkey.hex(), "pre_hash": b.pre_hash.hex(),
             "curTerm": b.curTerm, "curBlockNum": b.curBlockNum}
        if justify is not None:
            q = b.Justify
            q.ProposalId = tip.blockid
            q.ViewNumber = tip.height
            q.Type = tip.Justify.Type
            q.ProposalMsg = type(q)(ProposalId=tip.pre_hash,
                                    ViewNumber=tip.height - 1).SerializeToString()
            for address, pub, sign in justify:
                s = q.SignInfos.QCSignInfos.add()
                s.Address, s.PublicKey, s.Sign = address, pub, sign
            d["Justify"] = {"ProposalId": q.ProposalId.hex(), "ProposalMsg": q.ProposalMsg.hex(),
                            "Type": q.Type, "ViewNumber": q.ViewNumber,
                            "SignInfos": [{"Address": s.Address, "PublicKey": s.PublicKey,
                                           "Sign": s.Sign.hex()}
                                          for s in q.SignInfos.QCSignInfos]}
        stream, tree = ids_check.block_stream(d, [coinbase.txid])
        b.merkle_tree.extend(tree)
        b.merkle_root = tree[-1]
        b.blockid = ids_check.dsha(stream)
        b.sign = signer.sign(b.blockid)
        return b


class ForgingPeer:
    """A gRPC stream-transport peer on a free loopback port that calls itself `account`. Asked
    for the chain's status it reports a chain well above the victim's tip; asked for the headers
    from the victim's next height it answers `offer(tip)`'s block over the victim's tip, and
    below that the victim's own blocks, so that a fork search ends at once. Every block it
    handed out is kept in `served`."""

    def __init__(self, forger, account, victim):
        import grpc
        self.forger, self.account, self.victim = forger, account, victim
        self.port = free_port()
        self.offer = None
        self.served = []
        self.mu = threading.Lock()
        net = forger.net
        self.res = {net.QovarMessage.GET_PEER_INFO: net.QovarMessage.GET_PEER_INFO_RES,
                    net.QovarMessage.GET_BLOCKCHAINSTATUS:
                        net.QovarMessage.GET_BLOCKCHAINSTATUS_RES,
                    net.QovarMessage.GET_BLOCK_HEADERS: net.QovarMessage.GET_BLOCKS_HEADERS_RES,
                    net.QovarMessage.GET_BLOCK_TXS: net.QovarMessage.GET_BLOCKS_TXS_RES}
        handler = grpc.method_handlers_generic_handler("protos.p2pService", {
            "SendP2pMessage": grpc.stream_stream_rpc_method_handler(
                self.handle, request_deserializer=net.QovarMessage.FromString,
                response_serializer=lambda m: m.SerializeToString())})
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
        self.server.add_generic_rpc_handlers((handler,))
        self.server.add_insecure_port("127.0.0.1:%d" % self.port)
        self.server.start()

    def stop(self):
        self.server.stop(0)

    def body(self, req):
        net, pb = self.forger.net, self.forger.pb
        t = req.Header.type
        ask = req.Data.msgInfo
        if req.Header.enableCompress and ask:
            import snappy
            ask = snappy.uncompress(ask)
        if t == net.QovarMessage.GET_PEER_INFO:
            return net.PeerInfo(id="127.0.0.1:%d" % self.port, address="127.0.0.1:%d" % self.port,
                                account=self.account).SerializeToString()
        if t == net.QovarMessage.GET_BLOCKCHAINSTATUS:
            # A fresh tip id each time: the victim remembers the tips of refused chains.
            meta = pb.LedgerMeta(root_blockid=self.forger.block_at(self.victim, 0).blockid,
                                 tip_blockid=secrets.token_bytes(32),
                                 trunk_height=max(self.victim.height(), 0) + 50)
            return field(1, meta.SerializeToString())
        if t == net.QovarMessage.GET_BLOCK_HEADERS:
            height = varints(ask).get(2, 0)  # GetBlockHeaderRequest.height
            top = self.victim.height()
            if height <= top:
                blocks = [self.forger.block_at(self.victim, height)]
            elif height == top + 1 and self.offer is not None:
                blocks = [self.offer(self.forger.block_at(self.victim, top))]
                with self.mu:
                    self.served.append(blocks[0])
            else:
                blocks = []
            return b"".join(field(1, b.SerializeToString()) for b in blocks)
        if t == net.QovarMessage.GET_BLOCK_TXS:
            with self.mu:
                served = list(self.served)
            want = ask
            for b in served:
                if field(2, b.blockid) in want:
                    return b"".join(field(4, tx.SerializeToString()) for tx in b.transactions)
            return b""
        return None

    def handle(self, requests, context):
        net = self.forger.net
        for req in requests:
            try:
                body = self.body(req)
            except Exception as e:  # the victim busy or stopping: no answer
                print("forging peer:", type(e).__name__, e)
                body = None
            if body is None:
                continue
            msg = net.QovarMessage()
            h = msg.Header
            h.version = req.Header.version or "3.0.0"
            h.logid = req.Header.logid
            h.bcname = req.Header.bcname
            h.type = self.res[req.Header.type]
            h.errorType = net.QovarMessage.SUCCESS
            h.dataCheckSum = zlib.crc32(body) & 0xFFFFFFFF
            msg.Data.msgInfo = body
            yield msg


def log_lines(node, needle):
    """The lines of the node's log files that hold `needle`."""
    out = []
    for path in glob.glob(os.path.join(node.root, "logs", "**", "*"), recursive=True):
        if os.path.isfile(path):
            with open(path, errors="replace") as f:
                out += [line for line in f if needle in line]
    return out


def refused(peer, make, *want, timeout=60):
    """Offers `make(tip)` over the victim's tip through `peer` until a line of the victim's log
    names a block it served with every text of `want`; fails when it does not within `timeout` seconds, or when the
    victim holds a block the peer served. Returns the refused block and its log lines."""
    node = peer.victim
    with peer.mu:
        peer.served = []
    peer.offer = make
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            with peer.mu:
                served = list(peer.served)
            for b in served:
                lines = log_lines(node, b.blockid.hex())
                hit = [line for line in lines if all(w in line for w in want)]
                if hit:
                    for s in served:
                        if peer.forger.holds(node, s.blockid):
                            fail(f"the refused block {s.blockid.hex()} is held")
                    return b, hit
            time.sleep(0.3)
    finally:
        peer.offer = None
    about = [l.strip() for b in served for l in log_lines(node, b.blockid.hex())]
    if not about:  # nothing served: what the victim said of the peer
        about = [l.strip() for l in log_lines(node, "127.0.0.1:%d" % peer.port)]
    fail(f"no refusal with {want!r} of {len(served)} served blocks: " +
         "; ".join(about)[-3000:])
