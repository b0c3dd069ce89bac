#!/usr/bin/env python3
"""Seeds for envelope_fuzz: one envelope per message type, carrying a fully filled body record
(the fill rule of service/pb/testdata/fill_rule.py), and one with an empty body.

  envelope_fuzz.py <python-proto-dir> <corpus-dir>
"""
import os
import sys

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "service", "pb", "testdata"))

import fill_rule  # noqa: E402
from bcs.ledger.qledger.qldgpb import qledger_pb2  # noqa: E402
from kernel.engines.qovaros.qpb import qpb_pb2  # noqa: E402
from protos import network_pb2  # noqa: E402
import chainedBFTMsg_pb2  # noqa: E402

M = network_pb2.QovarMessage
BODIES = {
    M.SENDBLOCK: qledger_pb2.InternalBlock, M.POSTTX: qledger_pb2.Transaction,
    M.BATCHPOSTTX: qpb_pb2.Transactions, M.GET_BLOCK: qpb_pb2.BlockID,
    M.GET_BLOCK_RES: qpb_pb2.BlockInfo, M.GET_BLOCKCHAINSTATUS_RES: qpb_pb2.ChainStatus,
    M.CONFIRM_BLOCKCHAINSTATUS: qledger_pb2.InternalBlock,
    M.CONFIRM_BLOCKCHAINSTATUS_RES: qpb_pb2.TipStatus,
    M.CHAINED_BFT_NEW_PROPOSAL_MSG: chainedBFTMsg_pb2.ProposalMsg,
    M.CHAINED_BFT_VOTE_MSG: chainedBFTMsg_pb2.VoteMsg, M.NEW_BLOCKID: qledger_pb2.InternalBlock,
    M.GET_PEER_INFO: network_pb2.PeerInfo, M.GET_PEER_INFO_RES: network_pb2.PeerInfo,
    M.GET_BLOCK_HEADERS: qpb_pb2.GetBlockHeaderRequest,
    M.GET_BLOCKS_HEADERS_RES: qpb_pb2.GetBlockHeaderResponse,
    M.GET_BLOCK_TXS: qpb_pb2.GetBlockTxsRequest, M.GET_BLOCKS_TXS_RES: qpb_pb2.GetBlockTxsResponse,
}


def envelope(t, body):
    m = M()
    h = m.Header
    h.version, h.logid, h.bcname, h.type, h.errorType = "3.0.0", "log", "qovar", t, M.NONE
    if body:
        m.Data.msgInfo = body
    return m.SerializeToString()


def main():
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for t, cls in BODIES.items():
        body = fill_rule.fill(cls()).SerializeToString()
        with open(os.path.join(out, "seed-%d" % t), "wb") as fh:
            fh.write(envelope(t, body))
    with open(os.path.join(out, "seed-empty"), "wb") as fh:
        fh.write(envelope(M.GET_BLOCKCHAINSTATUS, b""))


if __name__ == "__main__":
    main()
