"""Envelopes of "/qovar/2.0.0" built and read without the node's code (python3-protobuf, zlib's
CRC-32).

  envelope.py build <from> <logid> <ask-id> [size]
                                              hex of a GET_BLOCK asking with a PeerInfo body,
                                              padded to an encoding of exactly `size` bytes
  envelope.py read <hex>                      the reply as JSON: from, logid, type, id, account
"""
import json
import sys
import zlib

from protos import network_pb2 as pb


def build(sender, logid, ask_id, size=None):
    if size is None:
        print(envelope(sender, logid, ask_id, "python").SerializeToString().hex())
        return
    size = int(size)
    # The padding's own length prefixes grow by steps: try a few lengths of the log id too.
    for extra in range(8):
        lid = logid + "0" * extra
        pad = size - len(envelope(sender, lid, ask_id, "").SerializeToString())
        for p in range(max(0, pad - 8), pad + 1):
            msg = envelope(sender, lid, ask_id, "x" * p)
            if len(msg.SerializeToString()) == size:
                print(msg.SerializeToString().hex())
                return
    raise SystemExit("no envelope of that size")


def envelope(sender, logid, ask_id, address):
    body = pb.PeerInfo(id=ask_id, address=address, account="python-client").SerializeToString()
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
    return msg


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
        build(*sys.argv[2:6])
    else:
        read(sys.argv[2])
