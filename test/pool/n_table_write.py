#!/usr/bin/env python3
"""Writes a state database's "N" table of unconfirmed transactions with plyvel.

    n_table_write.py <python proto dir> <db dir> <expect.json> <count> <seed>

Keys are "N" followed by the raw transaction id; values are the binary encoding of the
ledger Transaction. Ids are random, so key order is unrelated to dependency order. Each
transaction spends an output of the confirmed root "L" (10000 outputs) or the first output
of an earlier one; one in twenty spends an output of a transaction stored nowhere, which
makes it and its descendants orphans. The expectation file maps each hex id to "u"
(unconfirmed) or "o" (orphan) and gives the number of missing parents.
"""
import json
import random
import sys


def main():
    protodir, dbdir, expect_path, count, seed = sys.argv[1:6]
    sys.path.insert(0, protodir)
    import plyvel
    from bcs.ledger.qledger.qldgpb import qledger_pb2 as pb

    rnd = random.Random(int(seed))
    db = plyvel.DB(dbdir, create_if_missing=True)
    txs = []  # (id, orphan)
    unspent = []  # ids whose first output is free
    missing = set()
    root_next = 0
    for i in range(int(count)):
        tx = pb.Transaction()
        tx.txid = bytes(rnd.getrandbits(8) for _ in range(32))
        tx.nonce = str(i)
        tx.timestamp = 1700000000000000000 + i
        tx.received_timestamp = 1700000000000000000 + 1000 * i
        orphan = False
        inp = tx.tx_inputs.add()
        r = rnd.random()
        if r < 0.05:
            parent = bytes(rnd.getrandbits(8) for _ in range(32))
            missing.add(parent)
            inp.ref_txid, inp.ref_offset = parent, 0
            orphan = True
        elif r < 0.3 or not unspent:
            inp.ref_txid, inp.ref_offset = b"L", root_next
            root_next += 1
        else:
            k = rnd.randrange(len(unspent))
            pid, porphan = unspent.pop(k)
            inp.ref_txid, inp.ref_offset = pid, 0
            orphan = porphan
        inp.amount = b"\x01"
        for _ in range(2):
            out = tx.tx_outputs.add()
            out.amount = b"\x01"
            out.to_addr = b"addr"
        db.put(b"N" + tx.txid, tx.SerializeToString())
        txs.append((tx.txid, orphan))
        unspent.append((tx.txid, orphan))
    db.close()
    with open(expect_path, "w") as f:
        json.dump({"txs": {t.hex(): ("o" if o else "u") for t, o in txs},
                   "missing": len(missing)}, f)


if __name__ == "__main__":
    main()
