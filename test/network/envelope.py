"""Envelopes built and checked without the node's code: python3-protobuf, python3-snappy and
zlib's CRC-32.

  envelope.py build <good.bin> <bad.bin> <ask-id>   a GET_BLOCK asking with a PeerInfo body; the
                                                    bad one has one body bit flipped
  envelope.py check <replies.json> <account> <ask-id>
"""
import base64
import json
import sys
import zlib

import snappy

from protos import network_pb2 as pb


def build(good_path, bad_path, ask_id):
    ask = pb.PeerInfo(id=ask_id, address="python", account="python-client")
    body = snappy.compress(ask.SerializeToString())
    msg = pb.QovarMessage()
    h = msg.Header
    h.version = "3.0.0"
    h.logid = "1700000000_42"
    h.bcname = "qovar"
    h.type = pb.QovarMessage.GET_BLOCK
    h.errorType = pb.QovarMessage.NONE
    h.enableCompress = True
    h.dataCheckSum = zlib.crc32(body) & 0xFFFFFFFF
    msg.Data.msgInfo = body
    open(good_path, "wb").write(msg.SerializeToString())
    # One bit of the block's length header: decompressing it would fail or mislead, so the
    # receiver must notice before it decompresses.
    flipped = bytearray(body)
    flipped[0] ^= 0x40
    msg.Data.msgInfo = bytes(flipped)
    # Another log id: the same header would be taken for the envelope handled just before.
    h.logid = "1700000000_43"
    open(bad_path, "wb").write(msg.SerializeToString())


def check(replies_path, account, ask_id):
    got = json.load(open(replies_path))
    assert got.get("path") == "/protos.p2pService/SendP2pMessage", got
    good, bad = got["good"], got["bad"]
    assert "error" not in good and len(good["replies"]) == 1, good
    r = good["replies"][0]
    h = r["Header"]
    assert h["type"] == pb.QovarMessage.GET_BLOCK_RES, h
    assert h.get("errorType", 0) == pb.QovarMessage.SUCCESS, h
    assert h["logid"] == "1700000000_42", h
    assert h["enableCompress"] is True, h
    body = base64.b64decode(r["Data"]["msgInfo"])
    assert zlib.crc32(body) & 0xFFFFFFFF == int(h["dataCheckSum"]), h
    info = pb.PeerInfo()
    info.ParseFromString(snappy.uncompress(body))
    assert info.account == account, info
    assert info.id == ask_id, info
    assert "error" not in bad and len(bad["replies"]) == 1, bad
    bh = bad["replies"][0]["Header"]
    assert bh["errorType"] == pb.QovarMessage.CHECK_SUM_ERROR, bh
    assert bh["logid"] == "1700000000_43", bh
    assert "msgInfo" not in bad["replies"][0].get("Data", {}), bad
    print("OK")


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        check(sys.argv[2], sys.argv[3], sys.argv[4])
