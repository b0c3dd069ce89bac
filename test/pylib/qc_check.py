"""The chained-BFT certificate of a block, checked on its own with python3-cryptography."""
import base64
import json

from chain_nodes import fail


def check_justify(block, parent_ids, keys):
    """The block's certificate: its proposal is a block of the chain, and distinct validators'
    signatures over that block's id verify, with the proposer counted once, reaching n - f
    (n when f = 0)."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, utils
    qc = block.get("justify") or {}
    target = qc.get("ProposalId", "")
    if target not in parent_ids:
        fail(f"block {block['height']} certifies {target}, not a block below it")
    digest = bytes.fromhex(target)
    voters = set()
    for s in qc.get("SignInfos", {}).get("QCSignInfos", []):
        addr = s.get("Address", "")
        if addr not in keys:
            continue
        k = json.loads(s.get("PublicKey", "{}"))
        if (int(k["X"]), int(k["Y"])) != keys[addr]:
            fail(f"block {block['height']}: {addr} signs with another key")
        pub = ec.EllipticCurvePublicNumbers(keys[addr][0], keys[addr][1],
                                            ec.SECP256R1()).public_key()
        pub.verify(base64.b64decode(s["Sign"]), digest,
                   ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        voters.add(addr)
    if block["proposer"] in keys:
        voters.add(block["proposer"])
    n = len(keys)
    f = (n - 1) // 3
    need = n if f == 0 else n - f
    if len(voters) < need:
        fail(f"block {block['height']}: {len(voters)} voters of {n}, {need} needed")
