#!/usr/bin/env python3
"""Seeds for transaction_fuzz: a fully filled transaction and block (the fill rule of
service/pb/testdata/fill_rule.py) and a small plain transfer.

  transaction_fuzz.py <python-proto-dir> <corpus-dir>
"""
import os
import sys

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "service", "pb", "testdata"))

import fill_rule  # noqa: E402
from bcs.ledger.qledger.qldgpb import qledger_pb2  # noqa: E402


def main():
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "seed-tx": fill_rule.fill(qledger_pb2.Transaction()),
        "seed-block": fill_rule.fill(qledger_pb2.InternalBlock()),
    }
    tx = qledger_pb2.Transaction(txid=b"\x01" * 32, version=3, initiator="alice", nonce="n")
    tx.tx_outputs.add(amount=b"\x01\x00", to_addr=b"bob")
    tx.tx_outputs.add(amount=b"\x0a", to_addr=b"$")
    seeds["seed-transfer"] = tx
    for name, msg in seeds.items():
        with open(os.path.join(out, name), "wb") as fh:
            fh.write(msg.SerializeToString())


if __name__ == "__main__":
    main()
