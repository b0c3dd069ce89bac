#!/usr/bin/env python3
"""Seeds for ledger_fuzz: genesis documents (first byte odd) and transactions of versions 1
and 3 with every id-covered field set (first byte even).

  ledger_fuzz.py <python-proto-dir> <corpus-dir>
"""
import os
import sys

sys.path.insert(0, sys.argv[1])

from bcs.ledger.qledger.qldgpb import qledger_pb2  # noqa: E402

GENESIS = (b'{"version":"1","crypto":"default","maxblocksize":"128","award":"1000",'
           b'"award_decay":{"height_gap":2,"ratio":0.5},"nofee":false,'
           b'"predistribution":[{"address":"A","quota":"100"},{"address":"B","quota":"0"}],'
           b'"gas_price":{"cpu_rate":1,"mem_rate":2,"disk_rate":3,"qfee_rate":4},'
           b'"reserved_contracts":[{"module_name":"wasm","contract_name":"c",'
           b'"method_name":"m","args":{"k":"v"}}],"genesis_consensus":{"name":"single"},'
           b'"qtoken_fee":{"m":5}}')


def tx(version):
    t = qledger_pb2.Transaction(version=version, nonce="n<", timestamp=5, desc=b"d",
                                initiator="alice", auth_require=["bob"])
    t.tx_inputs.add(ref_txid=b"\x01" * 32, ref_offset=-1, from_addr=b"alice", amount=b"\x02")
    t.tx_outputs.add(amount=b"\x64", to_addr=b"bob", frozen_height=3)
    t.tx_inputs_ext.add(bucket="b", key=b"k", ref_txid=b"\x02", ref_offset=1)
    t.tx_outputs_ext.add(bucket="b", key=b"k", value=b"v")
    r = t.contract_requests.add(module_name="wasm", contract_name="c", method_name="m",
                                amount="5")
    r.args["b"] = b"2"
    r.args["a"] = b"1"
    r.resource_limits.add(type=2, limit=9)
    t.initiator_signs.add(PublicKey="{}", Sign=b"\x30")
    t.qovar_sign.public_keys.append(b"k")
    t.qovar_sign.signature = b"s"
    t.HD_info.hd_public_key = b"h"
    return t


def main():
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    seeds = {"seed-genesis": b"\x01" + GENESIS,
             "seed-tx-v1": b"\x00" + tx(1).SerializeToString(),
             "seed-tx-v2": b"\x00" + tx(2).SerializeToString(),
             "seed-tx-v3": b"\x00" + tx(3).SerializeToString()}
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as fh:
            fh.write(data)


if __name__ == "__main__":
    main()
