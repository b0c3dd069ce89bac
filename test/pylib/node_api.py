"""The node API's protobuf and gRPC modules for Python tests, compiled from service/pb with
grpc_tools into a temporary directory, and a transaction as the plain dict that
test/ledger/ids_check.py hashes."""
import importlib
import os
import subprocess
import sys


def load(src, out_dir):
    """Compiles the node API schemas into out_dir and returns (qchain_pb2, qchain_pb2_grpc,
    qendorser_pb2, qendorser_pb2_grpc)."""
    pb = os.path.join(src, "service/pb")
    os.makedirs(out_dir, exist_ok=True)
    subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I", pb,
                    "--python_out=" + out_dir, "--grpc_python_out=" + out_dir,
                    "qchain.proto", "qendorser.proto", "chainedbft.proto",
                    "google/api/annotations.proto", "google/api/http.proto"], check=True)
    sys.path.insert(0, out_dir)
    return tuple(importlib.import_module(m) for m in
                 ("qchain_pb2", "qchain_pb2_grpc", "qendorser_pb2", "qendorser_pb2_grpc"))


def tx_dict(tx):
    """A pb.Transaction in the form ids_check.binary_stream reads: bytes as hex."""
    h = lambda b: b.hex()
    t = {
        "tx_inputs": [{"ref_txid": h(i.ref_txid), "ref_offset": i.ref_offset,
                       "from_addr": h(i.from_addr), "amount": h(i.amount),
                       "frozen_height": i.frozen_height} for i in tx.tx_inputs],
        "tx_outputs": [{"amount": h(o.amount), "to_addr": h(o.to_addr),
                        "frozen_height": o.frozen_height} for o in tx.tx_outputs],
        "desc": h(tx.desc), "coinbase": tx.coinbase, "nonce": tx.nonce,
        "timestamp": tx.timestamp, "version": tx.version, "autogen": tx.autogen,
        "tx_inputs_ext": [{"bucket": e.bucket, "key": h(e.key), "ref_txid": h(e.ref_txid),
                           "ref_offset": e.ref_offset} for e in tx.tx_inputs_ext],
        "tx_outputs_ext": [{"bucket": e.bucket, "key": h(e.key), "value": h(e.value)}
                           for e in tx.tx_outputs_ext],
        "contract_requests": [{
            "module_name": r.module_name, "contract_name": r.contract_name,
            "method_name": r.method_name, "args": {k: h(v) for k, v in r.args.items()},
            "resource_limits": [{"type": l.type, "limit": l.limit} for l in r.resource_limits],
            "amount": r.amount} for r in tx.contract_requests],
        "initiator": tx.initiator, "auth_require": list(tx.auth_require),
        "initiator_signs": [{"PublicKey": s.PublicKey, "Sign": h(s.Sign)}
                            for s in tx.initiator_signs],
        "auth_require_signs": [{"PublicKey": s.PublicKey, "Sign": h(s.Sign)}
                               for s in tx.auth_require_signs],
    }
    # Absent messages stay absent: the id streams tell them from empty ones.
    if tx.HasField("qovar_sign"):
        t["qovar_sign"] = {"public_keys": [h(k) for k in tx.qovar_sign.public_keys],
                           "signature": h(tx.qovar_sign.signature)}
    if tx.HasField("HD_info"):
        t["HD_info"] = {"hd_public_key": h(tx.HD_info.hd_public_key),
                        "original_hash": h(tx.HD_info.original_hash)}
    return t
