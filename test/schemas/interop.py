#!/usr/bin/env python3
"""Independent side of the schema interop test, on python3-protobuf.

  interop.py <python-proto-dir> fill <dir>   writes <dir>/<full name>.bin for every record:
                                             every field set by the rule of
                                             service/pb/testdata/fill_rule.py, then an unknown
                                             field 1999 appended.
  interop.py <python-proto-dir> check <dir>  reads <dir>/echo/*.bin (our decode + re-encode of
                                             those files) and <dir>/ours/*.bin (records filled by
                                             our own code with the same rule) and compares them
                                             with its own records, as deterministic encodings.
                                             Records of lite schema files have no ours file.
                                             Exit status 1 on any mismatch.
"""
import os
import sys

if __name__ == "__main__":
    sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "service",
                                "pb", "testdata"))

import fill_rule  # noqa: E402

MODULES = [
    "protos.ledger_pb2", "protos.contract_pb2", "protos.permission_pb2", "protos.event_pb2",
    "protos.proposal_pb2", "protos.network_pb2", "bcs.ledger.qledger.qldgpb.qledger_pb2",
    "kernel.engines.qovaros.qpb.qpb_pb2", "contract_pb2", "contract_service_pb2",
    "chainedBFTMsg_pb2",
]
LITE_RUNTIME = 3


def same_encoding(got, want):
    return got.SerializeToString(deterministic=True) == want.SerializeToString(deterministic=True)


def lite(d):
    return d.file.GetOptions().optimize_for == LITE_RUNTIME


if __name__ == "__main__":
    sys.exit(fill_rule.run(MODULES, sys.argv[2], sys.argv[3], same=same_encoding,
                           may_lack_ours=lite))
