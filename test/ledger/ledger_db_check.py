#!/usr/bin/env python3
"""Reads a chain's "ledger" database with plyvel and checks its invariants.

    ledger_db_check.py <python proto dir> <ledger db dir> [--tip HEX] [--height N] [--tips HEX,...]

Invariants: the meta tip and height agree with the tip block; following pre_hash from the tip
reaches the meta root; the "ZH" index holds exactly the trunk path; in_trunk is set exactly on
it and next_hash links it; every block's height is its parent's plus one and at most the trunk
height; the "ZI" table holds exactly the blocks without children, with their heights; every
transaction of a trunk block has its "C" record naming that block.
"""
import argparse
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("protodir")
    ap.add_argument("db")
    ap.add_argument("--tip")
    ap.add_argument("--height", type=int)
    ap.add_argument("--tips")
    a = ap.parse_args()
    sys.path.insert(0, a.protodir)
    import plyvel
    from bcs.ledger.qledger.qldgpb import qledger_pb2 as pb

    db = plyvel.DB(a.db, create_if_missing=False)
    errors = []
    meta = pb.LedgerMeta()
    meta.ParseFromString(db.get(b"M"))
    blocks = {}
    for k, v in db.iterator(prefix=b"B"):
        b = pb.InternalBlock()
        b.ParseFromString(v)
        if k[1:] != b.blockid:
            errors.append("B key %s holds block %s" % (k[1:].hex(), b.blockid.hex()))
        blocks[b.blockid] = b
    zh = {int(k[2:].decode()): v for k, v in db.iterator(prefix=b"ZH")}
    zi = {k[2:]: int(v.decode()) for k, v in db.iterator(prefix=b"ZI") if len(k) > 2}
    bare_zi = db.get(b"ZI")
    if bare_zi is not None:
        errors.append("bare ZI key holds an entry")

    tip = blocks.get(meta.tip_blockid)
    if tip is None:
        errors.append("meta tip %s not stored" % meta.tip_blockid.hex())
    else:
        if tip.height != meta.trunk_height:
            errors.append("tip height %d != meta height %d" % (tip.height, meta.trunk_height))
        path = []
        cur = tip
        while cur is not None:
            path.append(cur)
            cur = blocks.get(cur.pre_hash) if cur.pre_hash else None
        path.reverse()
        if path[0].blockid != meta.root_blockid:
            errors.append("trunk path does not start at the root")
        trunk_ids = [b.blockid for b in path]
        want_zh = {b.height: b.blockid for b in path}
        if zh != want_zh:
            errors.append("ZH index %s != trunk path %s" % (
                {h: v.hex()[:8] for h, v in sorted(zh.items())},
                {h: v.hex()[:8] for h, v in sorted(want_zh.items())}))
        for i, b in enumerate(path):
            if i + 1 < len(path) and b.next_hash != path[i + 1].blockid:
                errors.append("next_hash of trunk block %s" % b.blockid.hex()[:8])
        on_trunk = set(trunk_ids)
        for bid, b in blocks.items():
            if b.in_trunk != (bid in on_trunk):
                errors.append("in_trunk of %s is %s" % (bid.hex()[:8], b.in_trunk))
        for b in path:
            for txid in b.merkle_tree[:b.tx_count]:
                raw = db.get(b"C" + txid)
                if raw is None:
                    errors.append("tx %s of trunk block has no C record" % txid.hex()[:8])
                    continue
                tx = pb.Transaction()
                tx.ParseFromString(raw)
                if tx.blockid != b.blockid:
                    errors.append("tx %s names %s, not trunk block %s" % (
                        txid.hex()[:8], tx.blockid.hex()[:8], b.blockid.hex()[:8]))

    children = {}
    for bid, b in blocks.items():
        if b.pre_hash:
            parent = blocks.get(b.pre_hash)
            if parent is None:
                errors.append("parent of %s missing" % bid.hex()[:8])
            elif b.height != parent.height + 1:
                errors.append("height of %s" % bid.hex()[:8])
            children.setdefault(b.pre_hash, []).append(bid)
        if b.height > meta.trunk_height:
            errors.append("block %s above the trunk height" % bid.hex()[:8])
    want_tips = {bid: b.height for bid, b in blocks.items() if bid not in children}
    if zi != want_tips:
        errors.append("ZI %s != tips %s" % (
            sorted((k.hex()[:8], v) for k, v in zi.items()),
            sorted((k.hex()[:8], v) for k, v in want_tips.items())))

    if a.tip is not None and meta.tip_blockid.hex() != a.tip:
        errors.append("tip %s, expected %s" % (meta.tip_blockid.hex(), a.tip))
    if a.height is not None and meta.trunk_height != a.height:
        errors.append("height %d, expected %d" % (meta.trunk_height, a.height))
    if a.tips is not None and set(k.hex() for k in zi) != set(a.tips.split(",")):
        errors.append("tips %s, expected %s" % (sorted(k.hex()[:8] for k in zi),
                                                sorted(t[:8] for t in a.tips.split(","))))
    db.close()
    if errors:
        print("\n".join(errors))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
