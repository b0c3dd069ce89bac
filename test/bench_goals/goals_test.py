#!/usr/bin/env python3
"""bench/goals.py on small Google Benchmark JSON fixtures: ratios are quotients of medians over
repetitions, the verify bounds come from the in-run `openssl speed` benchmark first, and a
benchmark that is renamed, fails, lacks its counter or whose binary wrote nothing shows as
MISSING with what was looked for.

usage: goals_test.py <source dir>
"""
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

SRC = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../..")
GOALS = os.path.join(SRC, "bench", "goals.py")
spec = importlib.util.spec_from_file_location("goals", GOALS)
goals = importlib.util.module_from_spec(spec)
spec.loader.exec_module(goals)


def run(name, threads=1, time_unit="ms", real_time=1.0, **counters):
    return {"name": name, "run_name": name, "run_type": "iteration", "repetitions": 3,
            "threads": threads, "iterations": 1, "real_time": real_time, "cpu_time": real_time,
            "time_unit": time_unit, **counters}


def reps(name, field, values, **kw):
    """One run per repetition, `field` taking each value ("real_time" sets the time)."""
    out = []
    for v in values:
        if field == "real_time":
            out.append(run(name, real_time=v, **kw))
        else:
            out.append(run(name, **{field: v}, **kw))
    return out


def aggregate(name, field, value):
    r = run(name + "_median", **{field: value})
    r.update(run_name=name, run_type="aggregate", aggregate_name="median")
    return r


def fixture():
    """Every binary the report reads; among the goals pool admission (3x < 4x), the interpreter
    on fib (12x > 10x) and compiled code on fib, hash, heapsort and mandel are not met."""
    mt = "/iterations:1/repeats:5/manual_time"
    return {
        "stateeng_bench": [
            *reps("BM_PostSignedTransfers/1" + mt, "tx/s", [9000, 8500, 1]),
            *[dict(r, **{"cpu_us/tx": c, "outside_verify": o, "verify_cpu_us/tx": 90,
                         "threads_asleep": 0.5, "threads_runnable": 0.2}) for r, c, o in zip(
                reps("BM_PostSignedTransfers/8" + mt, "tx/s", [40000, 41000, 39000]),
                [120, 110, 130], [0.24, 0.22, 0.26])],
            *reps("BM_PostSignedTransfersInTurn/8" + mt, "tx/s", [30000, 31000, 29000]),
            aggregate("BM_PostSignedTransfers/8" + mt, "tx/s", 1e9),
            *[dict(r, **{"cpu_us/tx": c}) for r, c in zip(
                reps("BM_PostUnverifiedTransfers/8" + mt, "tx/s", [80000, 82000, 78000]),
                [30, 28, 32])],
            *reps("BM_P256VerifyBound/min_time:0.500/repeats:5/real_time", "verify/s",
                  [11000, 11000, 11000], threads=1),
            *reps("BM_P256VerifyBound/min_time:0.500/repeats:5/real_time", "verify/s",
                  [70000, 70000, 70000], threads=8),
            *reps("BM_OpenSSLSpeedVerify/1/iterations:1/repeats:3", "verify/s",
                  [10000, 10000, 10000]),
            *reps("BM_OpenSSLSpeedVerify/8/iterations:1/repeats:3", "verify/s",
                  [60000, 62000, 58000]),
        ],
        # The loaded pass: posting and the bound again, both slower beside busy loops.
        "stateeng_loaded": [
            *reps("BM_PostSignedTransfers/8" + mt, "tx/s", [22000, 23000, 21000]),
            *reps("BM_OpenSSLSpeedVerify/8/iterations:1/repeats:3", "verify/s",
                  [40000, 41000, 39000]),
        ],
        "stateplay_bench": [
            *[dict(r, **{"peak_rss_B/tx": m}) for r, m in zip(
                reps("BM_PlayReceived/10000/iterations:5/repeats:5/manual_time", "tx/s",
                     [31000, 30000, 32000]), [2100, 2000, 2200])],
            *reps("BM_PlayReceived/1000/iterations:20/repeats:5/manual_time", "tx/s",
                  [1, 1, 1]),
            *[dict(r, **{"undo_tx/s": 50000}) for r in reps(
                "BM_WalkBackAndForth/100/100/iterations:1/repeats:5/manual_time", "apply_tx/s",
                [35000, 36000, 34000])],
            *reps("BM_BatchWriteFloor/10000/iterations:5/repeats:5/manual_time", "tx/s",
                  [500000, 510000, 490000]),
            *reps("BM_OpenSSLSpeedVerify/16/iterations:1/repeats:3", "verify/s",
                  [100000, 100000, 100000]),
        ],
        "sync_bench": [
            # Named arguments select the run; the verify_once:0 run of the same shape is not it.
            *reps("BM_CatchUpFromThreePeers/blocks:100/txs:100/verify_once:1/vdpos:0/accounts:1"
                  + mt, "block/s", [40, 41, 39]),
            *reps("BM_CatchUpFromThreePeers/blocks:100/txs:100/verify_once:0/vdpos:0/accounts:1"
                  + mt, "block/s", [1, 1, 1]),
            *reps("BM_CatchUpFromThreePeers/blocks:100/txs:100/verify_once:1/vdpos:1/accounts:1"
                  + mt, "block/s", [1, 1, 1]),
            # The vdpos goal reads the chains of 10,000 blocks.
            *reps("BM_CatchUpFromThreePeers/blocks:10000/txs:100/verify_once:1/vdpos:0/accounts:1"
                  + mt, "block/s", [40, 41, 39]),
            *[dict(r, candidates_proposing=21) for r in reps(
                "BM_CatchUpFromThreePeers/blocks:10000/txs:100/verify_once:1/vdpos:1/accounts:1"
                + mt, "block/s", [36, 37, 35])],
            # The longer chain is the one the catch-up goals read, the one of many accounts;
            # the one of a single account is reported beside it.
            *[dict(r, **{"peak_rss_B/tx": 3000, "source_peak_rss_MB": 900, "source_s": 60,
                         "play_ms/block": 15, "confirm_ms/block": 7, "wait_ms/block": 1,
                         "cpu_us/tx": 120, "cores": 4})
              for r in reps(
                "BM_CatchUpFromThreePeers/blocks:1000/txs:1000/verify_once:1/vdpos:0/accounts:256"
                + mt, "tx/s", [30000, 31000, 29000])],
            *[dict(r, **{"peak_rss_B/tx": 8000, "play_ms/block": 25, "confirm_ms/block": 8})
              for r in reps(
                "BM_CatchUpFromThreePeers/blocks:1000/txs:1000/verify_once:1/vdpos:0/accounts:1"
                + mt, "tx/s", [20000, 21000, 19000])],
            *[dict(r, **{"peak_rss_B/tx": 9000}) for r in reps(
                "BM_CatchUpFromThreePeers/blocks:30/txs:1000/verify_once:1/vdpos:0/accounts:256"
                + mt, "tx/s", [1, 1, 1])],
            *reps("BM_OpenSSLSpeedVerify/16/iterations:1/repeats:3", "verify/s",
                  [90000, 100000, 110000]),
        ],
        # gRPC and the gateway; the clients' CPU and the memory are reported beside them. The
        # goals take the rate sustained over whole periods; the whole-run rate (0.5 of gRPC's
        # over the gateway) is printed beside it.
        "e2e_bench": [
            *[dict(r, **{"p99_ms": p99, "period_ms": 2000, "admitted_tx/s": 16000,
                         "run_tx/s": 14000,
                         "p50_ms": 900, "node_cpu_us/tx": 300, "client_cpu_us/tx": 60,
                         "peak_rss_B/tx": 5000, "kept_rss_B/tx": 100,
                         "late_rss_B/tx": 10})
              for r, p99 in zip(reps("BM_EndToEnd8Clients/gateway:0/iterations:1/repeats:3"
                                     "/manual_time", "sustained_tx/s",
                                     [16000, 17000, 15000]),
                                [3000, 3500, 3900])],
            *[dict(r, **{"p99_ms": 5000, "period_ms": 2000, "admitted_tx/s": 11000,
                         "run_tx/s": 7000,
                         "p50_ms": 900, "node_cpu_us/tx": 400, "gateway_cpu_us/tx": 90,
                         "client_cpu_us/tx": 80,
                         "peak_rss_B/tx": 5000, "kept_rss_B/tx": 100,
                         "late_rss_B/tx": 10})
              for r in reps("BM_EndToEnd8Clients/gateway:1/iterations:1/repeats:3/manual_time",
                            "sustained_tx/s", [12000, 12000, 12000])],
            *reps("BM_OpenSSLSpeedVerify/8/iterations:1/repeats:3", "verify/s",
                  [64000, 64000, 64000]),
            *reps("BM_P256VerifyBound/min_time:0.200/repeats:5/real_time", "verify/s",
                  [70000, 70000, 70000], threads=8),
        ],
        # Four BFT validators beside one single node: times of the worst node and of each.
        "bft_bench": [
            *[dict(r, **{"p99_ms": p99, "p50_ms": 700, "slot_to_confirmed_p50_ms": 600,
                         "nodes_cpu_us/tx": 900, "unconfirmed": 0,
                         **{f"{c}_node{i}": v for i in range(4)
                            for c, v in (("p99_ms", p99 - 10 * i),
                                         ("slot_to_confirmed_p50_ms", 600),
                                         ("slot_to_confirmed_p99_ms", 900))}})
              for r, p99 in zip(reps("BM_Validators8ClientThreads/chain:1/iterations:1"
                                     "/repeats:3/manual_time", "tx/s", [6000, 6500, 5500]),
                                [1500, 1800, 2100])],
            *[dict(r, **{"p99_ms": 1200, "p50_ms": 500, "slot_to_confirmed_p50_ms": 300,
                         "nodes_cpu_us/tx": 250, "p99_ms_node0": 1200,
                         "slot_to_confirmed_p50_ms_node0": 300,
                         "slot_to_confirmed_p99_ms_node0": 400})
              for r in reps("BM_Validators8ClientThreads/chain:0/iterations:1/repeats:3"
                            "/manual_time", "tx/s", [12000, 12000, 12000])],
            *[dict(r, **{"p99_ms": 2500, "slot_to_confirmed_p50_ms": 700, "unconfirmed": 0})
              for r in reps("BM_Validators8ClientThreads/chain:2/iterations:1/repeats:3"
                            "/manual_time", "tx/s", [11000, 10500, 12000])],
        ],
        "vdpos_bench": [
            *reps("BM_VdposCheckNewTerm/repeats:5", "block/s", [6000, 6100, 5900]),
            *reps("BM_DecodeRecordsBound/repeats:5", "block/s", [5500, 5600, 5400]),
        ],
        "ledger_bench": [
            # 150 ms in microseconds: the report reads each run's time unit.
            *reps("BM_ConfirmBlockOf10000Txs/iterations:10/repeats:5/real_time", "real_time",
                  [150000, 140000, 160000], time_unit="us"),
            *reps("BM_BatchWriteOf10000TxsBound/iterations:10/repeats:5/real_time",
                  "real_time", [90, 100, 110]),
        ],
        "pool_bench": [
            *reps("BM_PutTx/iterations:20000/repeats:5/real_time", "items_per_second",
                  [100000, 100000, 100000], threads=1),
            *reps("BM_PutTx/iterations:1250/repeats:5/real_time", "items_per_second",
                  [300000, 300000, 300000], threads=16),
            *reps("BM_BatchConfirm<false>/1000/1/500/repeats:5/manual_time", "real_time",
                  [0.4, 0.5, 0.6]),
            *reps("BM_BatchConfirm<false>/10000/1/5000/repeats:5/manual_time", "real_time",
                  [5.0, 5.5, 6.0]),
            *reps("BM_BatchConfirm<false>/1000/100/500/repeats:5/manual_time", "real_time",
                  [0.5, 0.5, 0.5]),
            *reps("BM_BatchConfirm<false>/10000/100/5000/repeats:5/manual_time", "real_time",
                  [5.0, 5.0, 5.0]),
            *reps("BM_BatchConfirm<false>/1000/1/100000/repeats:5/manual_time", "real_time",
                  [0.5, 0.6, 0.7]),
            *reps("BM_FloorLockedInsert/iterations:20000/repeats:5/real_time",
                  "items_per_second", [2e6, 2e6, 2e6], threads=1),
            *reps("BM_FloorLockedInsert/iterations:1250/repeats:5/real_time",
                  "items_per_second", [1e6, 1e6, 1e6], threads=16),
            *reps("BM_PoolPeakMemory/iterations:1/repeats:3", "peak_rss_B/tx", [900, 1000, 1100]),
        ],
        "crypto_bench": [
            *reps("BM_ClientSignECDSA/min_time:0.500/repeats:5", "sign/s", [41000, 42000, 40000]),
            *reps("BM_OpensslSign/min_time:0.500/repeats:5", "sign/s", [40000, 40000, 40000]),
            *reps("BM_ClientVerifyECDSA/min_time:0.500/repeats:5", "verify/s",
                  [12500, 12400, 12600]),
            *reps("BM_OpensslVerify/min_time:0.500/repeats:5", "verify/s", [12000, 12000, 12000]),
            *[dict(r, **{"client/s": 40000, "openssl/s": 39000, "ratio_of_totals": 1.0})
              for r in reps(
                "BM_PairedSignECDSA/min_time:0.400/repeats:9/manual_time", "ratio",
                [1.01, 1.03, 0.99])],
            *[dict(r, **{"client/s": 12000, "openssl/s": 11000, "ratio_of_totals": 1.0})
              for r in reps(
                "BM_PairedVerifyECDSA/min_time:0.400/repeats:9/manual_time", "ratio",
                [0.97, 0.98, 1.2])],
        ],
        # Vote checks at 0.95 of openssl speed; the tree's search grows past 2x at 10,000 nodes.
        "chainedbft_bench": [
            *reps("BM_VerifyVoteMsgSign/min_time:0.050/repeats:25", "verify/s",
                  [13800, 13900, 14000]),
            *reps("BM_OpensslSpeedVerify/1/iterations:1/repeats:5", "verify/s",
                  [14600, 14630, 14700]),
            *(r for n, step, search, walk in ((10, 1.8e-3, 5.0e-5, 1.7e-4),
                                              (1000, 9, 9, 9),
                                              (10000, 1.9e-3, 1.2e-4, 0.17))
              for fn, t in (("BM_TreeInsertAndPruneBySize", step),
                            ("BM_TreeSearchBySize", search), ("BM_TreeWalkBySize", walk))
              for r in reps(f"{fn}/nodes:{n}/repeats:5", "real_time", [t * 0.99, t, t * 1.01]))
        ],
        # Round trips at 0.9 of p2pv1's; the unreachable peer costs the fan-out 1.5x.
        "p2pv2_bench": [
            *reps("BM_RoundTrip/0/real_time", "round_trips/s", [10000, 10000, 10000]),
            *reps("BM_RoundTrip/1/real_time", "round_trips/s", [9000, 9000, 9000]),
            *reps("BM_FanOut/0/iterations:5/real_time", "real_time", [200, 200, 200]),
            *reps("BM_FanOut/1/iterations:5/real_time", "real_time", [300, 300, 300]),
        ],
        # The secio+yamux stream at 0.58 of one side's bound; the mplex stream is not it.
        "p2pv2host_bench": [
            *reps("Bulk/secio_yamux/iterations:2/repeats:5/real_time", "MB/s", [700, 720, 740]),
            *reps("Bulk/secio_mplex/iterations:2/repeats:5/real_time", "MB/s", [1, 1, 1]),
            *reps("OpensslSealOpen/repeats:5", "MB/s", [610, 620, 630]),
        ],
        "engine_bench": [
            *reps("BM_MineBlockOf10000Transfers/iterations:1/repeats:3", "tx/s",
                  [20000, 21000, 22000]),
        ],
        # The 2 MB module built at -O0, refused at -O2.
        "qvm_bench": [
            *(dict(r, built=1) for r in reps(
                "BM_Pipeline/module:0/O:0/iterations:1/repeats:3/real_time", "real_time",
                [900, 1000, 1100])),
            *(dict(r, built=1) for r in reps(
                "BM_Pipeline/module:0/O:2/iterations:1/repeats:3/real_time", "real_time",
                [3000, 3000, 3000])),
            dict(run("BM_Pipeline/module:1/O:0/iterations:1/repeats:1/real_time",
                     real_time=90000), built=1),
            dict(run("BM_Pipeline/module:1/O:2/iterations:1/repeats:1/real_time",
                     real_time=120000), built=0),
        ],
        "pairing_bench": [
            *reps("BM_Pairing/repeats:5/real_time", "per_s", [1000, 1100, 900]),
            *reps("BM_BlsSign/repeats:5/real_time", "per_s", [2000, 2100, 1900]),
            *reps("BM_BlsVerify/repeats:5/real_time", "per_s", [500, 510, 490]),
            run("BM_Peers/iterations:1", mcl_pairing_per_s=100.0, mcl_sign_per_s=500.0,
                mcl_verify_per_s=80.0, noble_pairing_per_s=13.0, noble_sign_per_s=55.0,
                noble_verify_per_s=14.0),
        ],
        # One core and 8 threads of each side; sign meets its 5x, verify misses its 3x.
        "gm_bench": [
            *reps("BM_Sm2Sign/repeats:5/real_time", "sign/s", [12000, 12500, 11500], threads=1),
            *reps("BM_OpensslSm2Sign/repeats:5/real_time", "sign/s", [2000, 2000, 2000],
                  threads=1),
            *reps("BM_Sm2Verify/repeats:5/real_time", "verify/s", [5000, 5000, 5000], threads=1),
            *reps("BM_OpensslSm2Verify/repeats:5/real_time", "verify/s", [2000, 2000, 2000],
                  threads=1),
            *reps("BM_Sm2Sign/repeats:5/real_time", "sign/s", [90000, 90000, 90000], threads=8),
            *reps("BM_OpensslSm2Sign/repeats:5/real_time", "sign/s", [15000, 15000, 15000],
                  threads=8),
            *reps("BM_Sm2Verify/repeats:5/real_time", "verify/s", [48000, 48000, 48000],
                  threads=8),
            *reps("BM_OpensslSm2Verify/repeats:5/real_time", "verify/s", [15000, 15000, 15000],
                  threads=8),
        ],
        # Our EVM 50 times @ethereumjs/evm on each workload but sort (15 times).
        "evm_bench": [
            r for i, ours, ejs in ((0, 5e9, 1e8), (1, 5e9, 1e8), (2, 5e9, 1e8), (3, 1.5e9, 1e8))
            for r in (*reps(f"BM_Ours/{i}/repeats:5", "gas/s", [ours * 0.98, ours, ours * 1.02]),
                      *reps(f"BM_Ethereumjs/{i}/iterations:1/repeats:5/manual_time", "gas/s",
                            [ejs * 0.99, ejs, ejs * 1.01]))
        ],
        # The interpreter's kernels beside the same kernels in C: fib misses its 10x.
        # Compiled kernels: fib at a quarter of native speed, loop at 0.94.
        "lorvic_bench": [
            r for k, native, gas, compiled in (("fib", 0.25, 3.0, 1.0), ("loop", 1.6, 15.0, 1.7),
                                               ("hash", 1.5, 12.0, 3.0),
                                               ("heapsort", 9.0, 80.0, 15.0),
                                               ("mandel", 3.4, 30.0, 7.0))
            for r in (*reps(f"Kernel/{k}/native/min_time:0.200/repeats:5", "real_time",
                            [native * 0.98, native, native * 1.02]),
                      *reps(f"Kernel/{k}/lorvic_gas/iterations:1/repeats:5", "real_time",
                            [gas * 0.99, gas, gas * 1.01]),
                      *reps(f"Kernel/{k}/qvm_gas/min_time:0.200/repeats:5/real_time", "real_time",
                            [compiled * 0.9, compiled, compiled * 1.1]),
                      *reps(f"Kernel/{k}/wabt_wasm2c/min_time:0.200/repeats:5/real_time",
                            "real_time", [native * 0.95, native, native * 1.05]))
        ],
    }


SSL = ("one 39000 9000\none 41000 9500\none 40000 9250\n"
       "multi8 300000 50000\nmulti8 310000 52000\nmulti8 305000 51000\n")


class GoalsTest(unittest.TestCase):
    # Results name a target that lies between the lowest and highest ratio the spreads allow
    # ("within spread"): posting on 8 threads, 40,000 (39,000-41,000) against 60,000
    # (58,000-62,000) at ≥ 0.60, is not. Posting on one thread has no target: its ratio is
    # reported.

    def report(self, data, ssl=SSL, load=None):
        with tempfile.TemporaryDirectory() as d:
            for binary, runs in data.items():
                with open(os.path.join(d, binary + ".json"), "w") as f:
                    json.dump({"context": {}, "benchmarks": runs}, f)
            ssl_path = None
            if ssl is not None:
                ssl_path = os.path.join(d, "openssl.txt")
                with open(ssl_path, "w") as f:
                    f.write(ssl)
            if load is not None:
                with open(os.path.join(d, "load.txt"), "w") as f:
                    f.write(load)
            r = goals.Report(d, ssl_path).build()
        return r, {row[0]: row for row in r.rows}

    def test_every_goal_of_the_issue_has_a_row_with_a_ratio(self):
        r, rows = self.report(fixture())
        want = {
            # goal: (ratio, result)
            "posting 8 threads / 8-process verify bound": ("0.67", "met"),
            # Against the bound measured beside the same loops.
            "posting 8 threads beside busy loops / 8-process bound under the same load": (
                "0.55", "NOT met"),
            "posting 1 thread / one-core verify bound": ("0.85", "reported"),
            "received 10,000-transfer block / 8-process bound": ("0.52", "met (within spread)"),
            "walk up (apply) / 8-process bound": ("0.58", "met"),
            "ledger confirm 10,000 / raw LevelDB batch": ("1.50", "met"),
            "pool admission 16 threads / 1 thread": ("3.00", "NOT met"),
            "pool confirm per tx, batch 10,000 / 1,000": ("1.10", "met (within spread)"),
            "pool confirm per tx, chains, 10,000 / 1,000": ("1.00", "met"),
            "pool confirm per tx, pool 101,000 / 1,500": ("1.20", "met (within spread)"),
            "client sign / EVP_PKEY_sign, one core": ("1.02", "met (within spread)"),
            "client verify / EVP_PKEY_verify, one core": ("1.04", "met"),
            # The median of the per-repetition ratios.
            "client sign / EVP_PKEY_sign, paired in one loop": ("1.01", "met (within spread)"),
            "client verify / EVP_PKEY_verify, paired in one loop": ("0.98",
                                                                   "NOT met (within spread)"),
            "catch-up blocks/s, vdpos / single": ("0.90", "met"),
            # Beside the one sample of each peer (FEW SAMPLES is printed, the ratio stands).
            "BLS12-381 pairing / mcl-wasm pairing, one core": ("10.00", "met (few samples)"),
            "BLS sign / mcl-wasm sign, one core": ("4.00", "met (few samples)"),
            "BLS verify / mcl-wasm verify, one core": ("6.25", "met (few samples)"),
            # The end-to-end run's own 8-process bound; the gateway beside gRPC.
            "end to end gRPC, 8 client processes / 8-process bound": ("0.25",
                                                                      "met (within spread)"),
            "end to end p99 submission to confirmation / block period": ("1.75", "met"),
            "end to end gateway / gRPC": ("0.75", "NOT met (within spread)"),
            # The share each repetition measured outside its own verification: the median.
            "posting 8 threads, CPU outside verification / its CPU": ("0.24",
                                                                      "met (within spread)"),
            "catch-up 1,000-transfer blocks / 8-process bound": ("0.50", "met (within spread)"),
            "catch-up / bound at its workers' count": ("0.30", "NOT met"),
            "catch-up from one account, the worst case (tx/s)": ("20,000", "reported"),
            "received 10,000-transfer block / bound at its workers' count": ("0.31", "NOT met"),
            "walk up (apply) / bound at its workers' count": ("0.35", "NOT met"),
            "peak RSS per tx, end to end node (B/tx)": ("5,000", "reported"),
            "peak RSS per tx, catch-up (B/tx)": ("3,000", "reported"),
            "catch-up source chain, 1,000 blocks of 1,000: peak RSS (MB)": ("900", "reported"),
            # Rates and times against fixed targets; the four nodes' rate over the single one's.
            "4 qpoa BFT validators, confirmed on every node (tx/s)": ("6000.00", "NOT met"),
            "4 qpoa BFT validators, p99 submission to confirmed, worst node (ms)": (
                "1800.00", "met (within spread)"),
            "4 qpoa BFT validators / one-node single, confirmed tx/s": ("0.5", "reported"),
            "4 vdpos BFT validators, confirmed on every node (tx/s)": ("11000.00", "met"),
            "4 vdpos BFT validators, p99 submission to confirmed, worst node (ms)": (
                "2500.00", "NOT met"),
            # The thread count selects the run.
            "SM2 sign / OpenSSL SM2 sign, one core": ("6.00", "met"),
            "SM2 verify / OpenSSL SM2 verify, one core": ("2.50", "NOT met"),
            "SM2 sign / OpenSSL SM2 sign, 8 threads each": ("6.00", "met"),
            "SM2 verify / OpenSSL SM2 verify, 8 threads each": ("3.20", "met"),
            # Each kernel's time with gas over its time in C.
            "interpreter with gas / native C, fib": ("12.00", "NOT met"),
            "interpreter with gas / native C, loop": ("9.38", "met"),
            "interpreter with gas / native C, hash": ("8.00", "met"),
            "interpreter with gas / native C, heapsort": ("8.89", "met"),
            "interpreter with gas / native C, mandel": ("8.82", "met"),
            # Native time over compiled time.
            "compiled fib with gas / clang -O2 native, speed": ("0.25", "NOT met"),
            "compiled loop with gas / clang -O2 native, speed": ("0.94",
                                                               "met (within spread)"),
            # The arguments select the module and the level.
            "compile pipeline, 11 KB contract, -O2 (ms)": ("3,000", "reported"),
            "compile pipeline, 2 MB module, -O0 (ms)": ("90,000", "reported"),
            "2 MB module built at -O2 under the default bounds (1 yes, 0 no)": ("0", "reported"),
            # Gas per second beside the reference, workload by workload.
            "EVM loop gas/s / @ethereumjs/evm": ("50.00", "met"),
            "EVM sort gas/s / @ethereumjs/evm": ("15.00", "NOT met"),
            "p2pv2 round trips / p2pv1 round trips": ("0.90", "met"),
            "p2pv2 fan-out to 50 fresh peers, one unreachable / none": ("1.50", "NOT met"),
            # Against twice the in-run seal-and-open rate, OpenSSL doing both sides' crypto.
            "p2pv2 bulk on one secio+yamux stream / one side's AES-CTR+HMAC bound": ("0.58",
                                                                                 "met"),
            # Against the in-run `openssl speed`; the tree sizes select the runs.
            "chained-BFT vote checks / openssl speed verify, one core": ("0.95", "met"),
            "QC tree step, 10,000 nodes / 10 nodes": ("1.06", "met"),
            "QC tree search, 10,000 nodes / 10 nodes": ("2.40", "NOT met"),
            "peak RSS per tx, block play (B/tx)": ("2,100", "reported"),
            "peak RSS per tx, pool (B/tx)": ("1,000", "reported"),
        }
        for goal, (ratio, result) in want.items():
            self.assertIn(goal, rows)
            self.assertEqual(rows[goal][1], ratio, goal)
            self.assertEqual(rows[goal][3], result, goal)
        text = "\n".join(r.lines)
        self.assertNotIn("MISSING", text)
        # The medians of both sides are printed beside the ratio, with spread and count.
        self.assertIn("40,000 tx/s (39,000-41,000, n=3)  vs  60,000/s (58,000-62,000, n=3)", text)
        self.assertRegex(text, r"over the gateway.*sustained.*: 12,000 tx/s \(12,000-12,000")
        self.assertRegex(text, r"  confirmed over the whole run *: 7,000 tx/s")

    def test_bounds_prefer_the_in_run_openssl_speed_benchmark(self):
        r, rows = self.report(fixture())
        text = "\n".join(r.lines)
        self.assertIn("8-process verify bound used: stateeng_bench:BM_OpenSSLSpeedVerify/8", text)
        # The run script's rounds are printed too.
        self.assertRegex(text, r"-multi 8 ecdsap256, verify \(run script\) *: 51,000/s")

        # Zero samples (openssl missing when the benchmark ran): the script's rounds are used.
        data = fixture()
        for run_ in data["stateeng_bench"]:
            if run_["name"].startswith("BM_OpenSSLSpeedVerify"):
                run_["verify/s"] = 0
        r, rows = self.report(data)
        self.assertIn("8-process verify bound used: openssl speed rounds", "\n".join(r.lines))
        self.assertEqual(rows["posting 8 threads / 8-process verify bound"][1], "0.78")

        # Neither: OpenSSL's API on as many threads.
        r, rows = self.report(data, ssl=None)
        self.assertIn("8-process verify bound used: stateeng_bench:BM_P256VerifyBound threads:8",
                      "\n".join(r.lines))
        self.assertEqual(rows["posting 8 threads / 8-process verify bound"][1], "0.57")

    def test_gaps_show_what_was_looked_for(self):
        data = fixture()
        for run_ in data["stateeng_bench"]:  # renamed
            run_["name"] = run_["run_name"] = run_["name"].replace("PostSigned", "PostPlain")
        for run_ in data["crypto_bench"]:  # failed
            if run_["name"].startswith("BM_OpensslVerify"):
                run_.update(error_occurred=True, error_message="no key")
        for run_ in data["pool_bench"]:  # counter dropped
            run_.pop("peak_rss_B/tx", None)
        del data["ledger_bench"]  # binary wrote nothing
        r, rows = self.report(data)
        cases = {
            "posting 8 threads / 8-process verify bound":
                "no benchmark BM_PostSignedTransfers/8 in stateeng_bench",
            "posting 1 thread / one-core verify bound":
                "no benchmark BM_PostSignedTransfers/1 in stateeng_bench",
            "client verify / EVP_PKEY_verify, one core": "BM_OpensslVerify failed: no key",
            "peak RSS per tx, pool (B/tx)": "BM_PoolPeakMemory has no 'peak_rss_B/tx'",
            "ledger confirm 10,000 / raw LevelDB batch": "ledger_bench.json not written",
        }
        for goal, why in cases.items():
            self.assertEqual(rows[goal][1], "-", goal)
            self.assertTrue(rows[goal][3].startswith("MISSING"), rows[goal][3])
            self.assertIn(why, rows[goal][3], goal)
        # The rest is unaffected.
        self.assertEqual(rows["client verify / EVP_PKEY_verify, paired in one loop"][3],
                         "NOT met (within spread)")

    def test_arguments_and_threads_select_the_run(self):
        data = fixture()
        # Only the 1-thread admission is there: the 16-thread side is missing, not taken
        # from the 1-thread runs.
        data["pool_bench"] = [r for r in data["pool_bench"] if r["threads"] != 16]
        # Only the 1,000-wide play: the 10,000-wide one is missing.
        data["stateplay_bench"] = [r for r in data["stateplay_bench"]
                                   if "/10000/" not in r["name"]]
        _, rows = self.report(data)
        self.assertIn("threads:16", rows["pool admission 16 threads / 1 thread"][3])
        self.assertIn("BM_PlayReceived/10000",
                      rows["received 10,000-transfer block / 8-process bound"][3])

    def test_small_figures_keep_their_digits_and_few_samples_are_flagged(self):
        self.assertEqual(goals.fmt(0.0123), "0.0123")
        self.assertEqual(goals.fmt(0.35), "0.35")
        self.assertEqual(goals.fmt(4.5), "4.50")
        self.assertEqual(goals.fmt(12345.6), "12,346")
        r, _ = self.report(fixture())
        text = "\n".join(r.lines)
        self.assertIn("pool confirm 1,000 (pool +500)", text)
        self.assertRegex(text, r"pool confirm 1,000 \(pool \+500\) *: 0.5 µs/tx \(0.4-0.6, n=3\)")
        data = fixture()
        data["crypto_bench"] = [r for r in data["crypto_bench"]
                                if r["name"] != "BM_ClientSignECDSA/min_time:0.500/repeats:5"
                                or r["sign/s"] == 41000]
        _, rows = self.report(data)
        # One sample of 41,000/s against 40,000/s every time: met, on too few samples.
        self.assertEqual(rows["client sign / EVP_PKEY_sign, one core"][3], "met (few samples)")

    def test_command_line_prints_load_and_table(self):
        with tempfile.TemporaryDirectory() as d:
            for binary, runs in fixture().items():
                with open(os.path.join(d, binary + ".json"), "w") as f:
                    json.dump({"benchmarks": runs}, f)
            with open(os.path.join(d, "load.txt"), "w") as f:
                f.write("load average at start: 1.00 2.00 3.00\n")
            with open(os.path.join(d, "broken_bench.json"), "w") as f:
                f.write("{")
            p = subprocess.run([sys.executable, GOALS, d], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith("load average at start: 1.00 2.00 3.00\n"))
        self.assertIn("Goals (ratio of medians", p.stdout)
        self.assertIn("posting 8 threads / 8-process verify bound", p.stdout)
        # The note on reading the table closes the output, after the last goal.
        tail = p.stdout[p.stdout.index("peak RSS per tx, pool (B/tx)"):]
        self.assertIn("\nHow to read: ", tail)
        self.assertTrue(p.stdout.rstrip().endswith("how busy\nthe machine was."))


if __name__ == "__main__":
    unittest.main(verbosity=2)
