"""Envelopes of "/qovar/2.0.0" built and read without the node's code (python3-protobuf, zlib's
CRC-32).

  envelope.py build <from> <logid> <ask-id>   hex of a GET_BLOCK asking with a PeerInfo body
  envelope.py read <hex>                      the reply as JSON: from, logid, type, id, account
"""
import json
import sys
import zlib

from protos import network_pb2 as pb


def build(sender, logid, ask_id):
    body = pb.PeerInfo(id=ask_id, address="python", account="python-client").SerializeToString()
    msg = pb.QovarMessage()
    h = msg.Header
    h.version = "3.0.0"
    h.logid = logid
    setattr(h, "from", sender)
    h.bcname = "qovar"
    h.type = pb.QovarMessage.GET_BLOCK
    h.errorType = pb.QovarMessage.NONE
    h.enableCompress = False
    h.dataCheckSum = zlib.crc32(body) & 0xFFFFFFFF
    msg.Data.msgInfo = body
    print(msg.SerializeToString().hex())


def read(hex_text):
    import snappy

    msg = pb.QovarMessage()
    msg.ParseFromString(bytes.fromhex(hex_text))
    h = msg.Header
    body = msg.Data.msgInfo
    assert zlib.crc32(body) & 0xFFFFFFFF == h.dataCheckSum, "checksum"
    if h.enableCompress:
        body = snappy.uncompress(body)
    info = pb.PeerInfo()
    info.ParseFromString(body)
    print(json.dumps({"from": getattr(h, "from"), "logid": h.logid, "type": h.type,
                      "id": info.id, "account": info.account}))


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build(*sys.argv[2:5])
    else:
        read(sys.argv[2])
