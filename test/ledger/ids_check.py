#!/usr/bin/env python3
"""Independent computation of transaction ids and digests, block ids and Merkle trees.

Written from the byte-stream description with hashlib only; compares every stream, id and
tree with the output of the ledger_ids tool for the same fixture file.
    ids_check.py <ledger_ids binary> <fixtures.json>
"""
import base64
import hashlib
import json
import struct
import subprocess
import sys


def dsha(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def hx(s):
    return bytes.fromhex(s or "")


# ---- binary stream (version 3 and above) ---------------------------------------------

def i64(v):
    return struct.pack(">q", v)


def blob(b):
    return i64(len(b)) + b


def text(s):
    return blob(s.encode("utf-8"))


def binary_stream(t, signs):
    out = [i64(len(t.get("tx_inputs", [])))]
    for i in t.get("tx_inputs", []):
        out += [blob(hx(i.get("ref_txid"))), i64(i.get("ref_offset", 0)),
                blob(hx(i.get("from_addr"))), blob(hx(i.get("amount"))),
                i64(i.get("frozen_height", 0))]
    out.append(i64(len(t.get("tx_outputs", []))))
    for o in t.get("tx_outputs", []):
        out += [blob(hx(o.get("amount"))), blob(hx(o.get("to_addr"))),
                i64(o.get("frozen_height", 0))]
    out += [blob(hx(t.get("desc"))), i64(1 if t.get("coinbase") else 0),
            text(t.get("nonce", "")), i64(t.get("timestamp", 0)), i64(t.get("version", 0)),
            i64(1 if t.get("autogen") else 0)]
    out.append(i64(len(t.get("tx_inputs_ext", []))))
    for i in t.get("tx_inputs_ext", []):
        out += [text(i.get("bucket", "")), blob(hx(i.get("key"))), blob(hx(i.get("ref_txid"))),
                i64(i.get("ref_offset", 0))]
    out.append(i64(len(t.get("tx_outputs_ext", []))))
    for o in t.get("tx_outputs_ext", []):
        out += [text(o.get("bucket", "")), blob(hx(o.get("key"))), blob(hx(o.get("value")))]
    out.append(i64(len(t.get("contract_requests", []))))
    for r in t.get("contract_requests", []):
        out += [text(r.get("module_name", "")), text(r.get("contract_name", "")),
                text(r.get("method_name", ""))]
        args = r.get("args", {})
        keys = sorted(args, key=lambda k: k.encode("utf-8"))
        out.append(i64(len(keys)))
        for k in keys:
            out += [text(k), blob(hx(args[k]))]
        lims = r.get("resource_limits", [])
        out.append(i64(len(lims)))
        for l in lims:
            out += [i64(l.get("type", 0)), i64(l.get("limit", 0))]
        out.append(text(r.get("amount", "")))
    out.append(text(t.get("initiator", "")))
    out.append(i64(len(t.get("auth_require", []))))
    out += [text(a) for a in t.get("auth_require", [])]
    if signs:
        for field in ("initiator_signs", "auth_require_signs"):
            out.append(i64(len(t.get(field, []))))
            for s in t.get(field, []):
                out += [text(s.get("PublicKey", "")), blob(hx(s.get("Sign")))]
        qs = t.get("qovar_sign") or {}
        out.append(i64(len(qs.get("public_keys", []))))
        out += [blob(hx(k)) for k in qs.get("public_keys", [])]
        out.append(blob(hx(qs.get("signature"))))
    hd = t.get("HD_info") or {}
    out += [blob(hx(hd.get("hd_public_key"))), blob(hx(hd.get("original_hash")))]
    return b"".join(out)


# ---- JSON stream (version 2 and below) -----------------------------------------------

def jstr(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif c < 0x20 or ch in "<>&" or c in (0x2028, 0x2029):
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def jbytes(b):
    return jstr(base64.b64encode(b).decode("ascii"))


def jobj(members):
    """members: list of (key, encoded value or None); None and empty are left out."""
    return "{" + ",".join(jstr(k) + ":" + v for k, v in members if v is not None) + "}"


def opt_bytes(h):
    b = hx(h)
    return jbytes(b) if b else None


def opt_int(v):
    return str(v) if v else None


def opt_str(s):
    return jstr(s) if s else None


def jarray_or_null(items):
    return "[" + ",".join(items) + "]" if items else "null"


def json_stream(t, signs):
    items = []
    for i in t.get("tx_inputs", []):
        if hx(i.get("ref_txid")):
            items.append(jbytes(hx(i.get("ref_txid"))))
        items.append(str(i.get("ref_offset", 0)))
        if hx(i.get("from_addr")):
            items.append(jbytes(hx(i.get("from_addr"))))
        if hx(i.get("amount")):
            items.append(jbytes(hx(i.get("amount"))))
        items.append(str(i.get("frozen_height", 0)))
    items.append(jarray_or_null([
        jobj([("amount", opt_bytes(o.get("amount"))), ("to_addr", opt_bytes(o.get("to_addr"))),
              ("frozen_height", opt_int(o.get("frozen_height", 0)))])
        for o in t.get("tx_outputs", [])]))
    if hx(t.get("desc")):
        items.append(jbytes(hx(t.get("desc"))))
    items += [jstr(t.get("nonce", "")), str(t.get("timestamp", 0)), str(t.get("version", 0))]
    for i in t.get("tx_inputs_ext", []):
        items.append(jstr(i.get("bucket", "")))
        if hx(i.get("key")):
            items.append(jbytes(hx(i.get("key"))))
        if hx(i.get("ref_txid")):
            items.append(jbytes(hx(i.get("ref_txid"))))
        items.append(str(i.get("ref_offset", 0)))
    for o in t.get("tx_outputs_ext", []):
        items.append(jstr(o.get("bucket", "")))
        if hx(o.get("key")):
            items.append(jbytes(hx(o.get("key"))))
        if hx(o.get("value")):
            items.append(jbytes(hx(o.get("value"))))
    reqs = []
    for r in t.get("contract_requests", []):
        args = r.get("args", {})
        keys = sorted(args, key=lambda k: k.encode("utf-8"))
        args_enc = ("{" + ",".join(jstr(k) + ":" + jbytes(hx(args[k])) for k in keys) + "}"
                    if keys else None)
        lims = r.get("resource_limits", [])
        lims_enc = ("[" + ",".join(jobj([("type", opt_int(l.get("type", 0))),
                                         ("limit", opt_int(l.get("limit", 0)))]) for l in lims)
                    + "]" if lims else None)
        reqs.append(jobj([("module_name", opt_str(r.get("module_name", ""))),
                          ("contract_name", opt_str(r.get("contract_name", ""))),
                          ("method_name", opt_str(r.get("method_name", ""))),
                          ("args", args_enc), ("resource_limits", lims_enc),
                          ("amount", opt_str(r.get("amount", "")))]))
    items.append(jarray_or_null(reqs))
    items.append(jstr(t.get("initiator", "")))
    items.append(jarray_or_null([jstr(a) for a in t.get("auth_require", [])]))
    if signs:
        for field in ("initiator_signs", "auth_require_signs"):
            items.append(jarray_or_null([
                jobj([("PublicKey", opt_str(s.get("PublicKey", ""))),
                      ("Sign", opt_bytes(s.get("Sign")))]) for s in t.get(field, [])]))
        if "qovar_sign" in t:
            qs = t["qovar_sign"]
            keys = [jbytes(hx(k)) for k in qs.get("public_keys", [])]
            items.append(jobj([("public_keys", "[" + ",".join(keys) + "]" if keys else None),
                               ("signature", opt_bytes(qs.get("signature")))]))
    items += ["true" if t.get("coinbase") else "false", "true" if t.get("autogen") else "false"]
    if t.get("version", 0) >= 2:
        if "HD_info" in t:
            hd = t["HD_info"]
            items.append(jobj([("hd_public_key", opt_bytes(hd.get("hd_public_key"))),
                               ("original_hash", opt_bytes(hd.get("original_hash")))]))
        else:
            items.append("null")
    return "".join(x + "\n" for x in items).encode("utf-8")


def tx_stream(t, signs):
    return binary_stream(t, signs) if t.get("version", 0) > 2 else json_stream(t, signs)


# ---- blocks --------------------------------------------------------------------------

def merkle(txids):
    n = len(txids)
    if n == 0:
        return []
    leaves = 1
    while leaves < n:
        leaves *= 2
    tree = [(t + b"\0" * 32)[:32] for t in txids] + [b""] * (leaves - n)
    for k in range(leaves - 1):
        left, right = tree[2 * k], tree[2 * k + 1]
        if not left:
            tree.append(b"")
        else:
            tree.append(dsha(left + (right if right else left)))
    return tree


def le(v, fmt):
    return struct.pack(fmt, v)


def block_stream(b, txids):
    tree = merkle(txids)
    out = [le(b.get("version", 0), "<i"), le(b.get("nonce", 0), "<i"), le(len(txids), "<i"),
           hx(b.get("proposer")), le(b.get("timestamp", 0), "<q"), hx(b.get("pubkey")),
           hx(b.get("pre_hash")), tree[-1] if tree else b""]
    failed = b.get("failed_txs", {})
    for k in sorted(failed, key=lambda k: k.encode("utf-8")):
        out.append(failed[k].encode("utf-8"))
    out += [le(b.get("curTerm", 0), "<q"), le(b.get("curBlockNum", 0), "<q")]
    if b.get("targetBits", 0) > 0:
        out.append(le(b["targetBits"], "<i"))
    if "Justify" in b:
        j = b["Justify"]
        out += [hx(j.get("ProposalId")), hx(j.get("ProposalMsg")), le(j.get("Type", 0), "<i"),
                le(j.get("ViewNumber", 0), "<q")]
        for s in j.get("SignInfos", []):
            out += [s.get("Address", "").encode(), s.get("PublicKey", "").encode(),
                    hx(s.get("Sign"))]
    return b"".join(out), tree


def main():
    tool, fixtures = sys.argv[1], sys.argv[2]
    doc = json.load(open(fixtures, encoding="utf-8"))
    got = json.loads(subprocess.run([tool, fixtures], check=True, capture_output=True).stdout)
    failures = []

    def check(what, ours, theirs):
        if ours != theirs:
            failures.append("%s:\n  python %s\n  tool   %s" % (what, ours, theirs))

    txids = {}
    got_txs = {t["name"]: t for t in got["transactions"]}
    for t in doc["transactions"]:
        g = got_txs[t["name"]]
        ids, dig = tx_stream(t, True), tx_stream(t, False)
        check(t["name"] + " id stream", ids.hex(), g["id_stream"])
        check(t["name"] + " digest stream", dig.hex(), g["digest_stream"])
        check(t["name"] + " txid", dsha(ids).hex(), g["txid"])
        check(t["name"] + " digest", dsha(dig).hex(), g["digest"])
        txids[t["name"]] = dsha(ids)
    # The worked stream lengths of the one-output version-3 transaction.
    one = next(t for t in doc["transactions"] if t["name"] == "v3_one_output")
    check("digest stream length", len(tx_stream(one, False)), 146)
    check("id stream length", len(tx_stream(one, True)), 178)
    check("tool digest stream length", len(bytes.fromhex(got_txs["v3_one_output"]["digest_stream"])), 146)
    check("tool id stream length", len(bytes.fromhex(got_txs["v3_one_output"]["id_stream"])), 178)

    got_blocks = {b["name"]: b for b in got["blocks"]}
    for b in doc["blocks"]:
        g = got_blocks[b["name"]]
        stream, tree = block_stream(b, [txids[n] for n in b["txs"]])
        check(b["name"] + " stream", stream.hex(), g["stream"])
        check(b["name"] + " blockid", dsha(stream).hex(), g["blockid"])
        check(b["name"] + " tree", [e.hex() for e in tree], g["merkle_tree"])
    check("block stream length", len(bytes.fromhex(got_blocks["one_tx_100"]["stream"])), 100)

    if failures:
        print("\n".join(failures))
        return 1
    print("ids_check: %d transactions, %d blocks agree" % (len(doc["transactions"]),
                                                           len(doc["blocks"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
