#!/usr/bin/env python3
"""Seeds for vdpos_fuzz: step configurations (with and without chained BFT, edge durations)
and election records of each kind.

  vdpos_fuzz.py <python-proto-dir> <corpus-dir>
"""
import json
import os
import sys

out = sys.argv[2]


def config(**kw):
    c = {"version": "1", "proposer_num": "2", "period": "3000", "alternate_interval": "6000",
         "term_interval": "9000", "block_num": "4", "timestamp": "1700000000000000000",
         "vote_unit_price": "1", "init_proposer": {"1": ["a", "b"]}}
    c.update(kw)
    return json.dumps(c).encode()


SEEDS = [
    config(),
    config(bft_config={}),
    config(alternate_interval="0", term_interval="0", block_num="1", proposer_num="1",
           init_proposer={"1": ["a"]}),
    config(period="9223372036854775807"),
    config(timestamp="-9223372036854775808"),
    b'{"c1":{"c1":100},"B2":{"n0":50}}',
    b'{"v1":60,"V2":5}',
    b'{"n0":[{"RevokeType":"nominate","Ballot":50,"TargetAddress":"B2"}],'
    b'"v1":[{"RevokeType":"vote","Ballot":10,"TargetAddress":"B2"}]}',
]

for i, s in enumerate(SEEDS):
    with open(os.path.join(out, "seed%d" % i), "wb") as f:
        f.write(s)
