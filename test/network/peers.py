"""Many peers of the gRPC stream transport in one process, written with grpcio and
python3-protobuf only: each serves "/protos.p2pService/SendP2pMessage" on a port of its own,
answers GET_PEER_INFO and GET_BLOCK with its own PeerInfo and counts the POSTTX it receives.

  peers.py <n>     prints the n ports on one line, then takes commands on standard input:
                   count   the POSTTX received, per port, as JSON
                   quit
"""
import json
import sys
import threading
import zlib
from concurrent import futures

import grpc

from protos import network_pb2 as pb


def envelope(req, reply_type, body):
    msg = pb.QovarMessage()
    h = msg.Header
    h.version = req.Header.version
    h.logid = req.Header.logid
    h.bcname = req.Header.bcname
    h.type = reply_type
    h.errorType = pb.QovarMessage.SUCCESS
    h.enableCompress = False
    h.dataCheckSum = zlib.crc32(body) & 0xFFFFFFFF
    msg.Data.msgInfo = body
    return msg


class Peer:
    def __init__(self, index):
        self.account = f"peer{index}"
        self.posttx = 0
        self.lock = threading.Lock()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        handler = grpc.stream_stream_rpc_method_handler(
            self.exchange,
            request_deserializer=pb.QovarMessage.FromString,
            response_serializer=pb.QovarMessage.SerializeToString)
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
            "protos.p2pService", {"SendP2pMessage": handler}),))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def info(self):
        me = f"127.0.0.1:{self.port}"
        return pb.PeerInfo(id=me, address=me, account=self.account).SerializeToString()

    def exchange(self, requests, context):
        for req in requests:
            t = req.Header.type
            if t == pb.QovarMessage.POSTTX:
                with self.lock:
                    self.posttx += 1
            elif t == pb.QovarMessage.GET_PEER_INFO:
                yield envelope(req, pb.QovarMessage.GET_PEER_INFO_RES, self.info())
            elif t == pb.QovarMessage.GET_BLOCK:
                yield envelope(req, pb.QovarMessage.GET_BLOCK_RES, self.info())


def main():
    peers = [Peer(i) for i in range(int(sys.argv[1]))]
    print(" ".join(str(p.port) for p in peers), flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "count":
            counts = {}
            for p in peers:
                with p.lock:
                    counts[str(p.port)] = p.posttx
            print(json.dumps(counts), flush=True)
        elif cmd == "quit":
            break
    for p in peers:
        p.server.stop(0)


if __name__ == "__main__":
    main()
