#!/usr/bin/env python3
"""Prints each throughput goal's measured ratio beside its target.

  bench/goals.py <folder of Google Benchmark JSON files> [<openssl speed samples file>]

Every figure is the median over the repetitions of its benchmark (or over the `openssl speed`
rounds of the run), printed with its spread (min-max over the samples, n samples); a ratio is
the quotient of two medians. A figure whose benchmark binary, benchmark or counter is absent
is printed as missing, with what was looked for, so a renamed benchmark shows up. A result
whose target lies between the lowest and highest ratio the two spreads allow says so.
The folder may hold load.txt (lines of text about the machine's load), printed first.
"""
import json
import math
import os
import statistics
import sys

TIME_UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
FEW_SAMPLES = 3


def fmt(v):
    """A number with three significant digits at least, thousands grouped."""
    if v is None or math.isnan(v):
        return "nan"
    a = abs(v)
    if a >= 100:
        return f"{v:,.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    if a == 0:
        return "0"
    return f"{v:.3g}"


class Figure:
    """The samples of one measured quantity, or why there are none."""

    def __init__(self, values, unit="", source="", missing=""):
        self.values = sorted(values)
        self.unit = unit
        self.source = source
        self.missing = missing if not self.values else ""
        if not self.values and not self.missing:
            self.missing = "no samples"

    @property
    def ok(self):
        return bool(self.values)

    @property
    def median(self):
        return statistics.median(self.values) if self.values else float("nan")

    def __str__(self):
        if not self.values:
            return f"MISSING ({self.missing})"
        v = self.values
        few = "  FEW SAMPLES" if len(v) < FEW_SAMPLES else ""
        return f"{fmt(self.median)}{self.unit} ({fmt(v[0])}-{fmt(v[-1])}, n={len(v)}){few}"


def parse_name(name):
    """(function, [numeric args], {option: value}) of a benchmark run name."""
    parts = name.split("/")
    args, opts = [], {}
    for p in parts[1:]:
        if ":" in p:
            k, _, v = p.partition(":")
            opts[k] = v
        elif p in ("real_time", "manual_time"):
            opts[p] = ""
        else:
            args.append(p)
    return parts[0], args, opts


class Runs:
    """The runs of one benchmark binary's JSON output (absent when the binary did not write)."""

    def __init__(self, folder, binary):
        self.binary = binary
        self.runs = None
        path = os.path.join(folder, binary + ".json")
        try:
            with open(path) as f:
                self.runs = json.load(f).get("benchmarks", [])
        except OSError:
            self.why = f"{binary}.json not written (binary not built, not run, or it crashed)"
        except ValueError as e:
            self.why = f"{binary}.json unreadable: {e}"

    def figure(self, func, field, unit, args=None, threads=None, per=1.0, named_args=None):
        """The per-repetition values of `field` of benchmark `func` with these args/threads
        and, for benchmarks with argument names, these named arguments ({name: value}).

        `field` is a counter name, or "real_time"/"cpu_time" (converted to milliseconds); each
        value is multiplied by `per`."""
        what = func + ("/" + "/".join(str(a) for a in args) if args else "")
        if threads is not None:
            what += f" threads:{threads}"
        if named_args:
            what += "/" + "/".join(f"{k}:{v}" for k, v in named_args.items())
        source = f"{self.binary}:{what} {field}"
        if self.runs is None:
            return Figure([], unit, source, self.why)
        named, errors, values = 0, [], []
        for r in self.runs:
            if r.get("run_type", "iteration") != "iteration":
                continue
            f, a, o = parse_name(r.get("run_name", r.get("name", "")))
            if f != func or (args is not None and a != [str(x) for x in args]):
                continue
            if named_args and any(o.get(k) != str(v) for k, v in named_args.items()):
                continue
            t = int(r.get("threads", o.get("threads", 1)))
            if threads is not None and t != threads:
                continue
            named += 1
            if r.get("error_occurred"):
                errors.append(r.get("error_message", "error"))
                continue
            if field in ("real_time", "cpu_time"):
                if field not in r:
                    continue
                v = float(r[field]) * TIME_UNIT_MS.get(r.get("time_unit", "ns"), 1e-6)
            elif field in r:
                v = float(r[field])
            else:
                continue
            values.append(v * per)
        if values:
            return Figure(values, unit, source)
        if named == 0:
            return Figure([], unit, source, f"no benchmark {what} in {self.binary}")
        if errors:
            return Figure([], unit, source, f"{what} failed: {errors[0]}")
        return Figure([], unit, source, f"{what} has no '{field}'")


def ssl_samples(path):
    """`openssl speed ecdsap256` rounds of the run script: one-core sign, verify; -multi 8 verify."""
    one_sign, one_verify, multi_verify = [], [], []
    why = "no openssl speed samples file"
    if path:
        try:
            with open(path) as f:
                why = "no openssl speed samples (command missing?)"
                for line in f:
                    kind, *vals = line.split()
                    try:
                        vals = [float(x) for x in vals]
                    except ValueError:
                        continue
                    if kind == "one" and len(vals) == 2:
                        one_sign.append(vals[0])
                        one_verify.append(vals[1])
                    elif kind == "multi8" and len(vals) == 2:
                        multi_verify.append(vals[1])
        except OSError:
            pass
    src = "openssl speed rounds of run-benchmarks"
    return (Figure(one_sign, "/s", src, why), Figure(one_verify, "/s", src, why),
            Figure(multi_verify, "/s", src, why))


def first_ok(*figs):
    """The first figure with samples (the preferred source first), else the first one."""
    for f in figs:
        if f.ok:
            return f
    return figs[0]


def nonzero(fig):
    """The figure without zero samples (a bound benchmark reports 0 when it could not measure)."""
    vals = [v for v in fig.values if v > 0]
    missing = fig.missing or ("only zero samples (openssl missing?)" if not vals else "")
    return Figure(vals, fig.unit, fig.source, missing)


LORVIC_KERNELS = ("fib", "loop", "hash", "heapsort", "mandel")
EVM_WORKLOADS = ("loop", "keccak", "storage", "sort")  # evm_bench's arguments 0-3
# The catch-up shapes whose figures the goals read, the first one run: chains of this many
# blocks of 1,000 transfers, from this many accounts (the many the goal's, the one the worst
# case for the play's locks).
CATCHUP_BLOCKS = (1000, 30)
CATCHUP_ACCOUNTS = 256
# The QC tree sizes the goals compare: the smallest and the largest of the issue.
QCTREE_NODES = (10, 10000)

# The figures the report reads: name -> (binary, benchmark, field, unit, selection). `field` is a
# counter, or "real_time"/"cpu_time" in milliseconds; the selection gives the benchmark's numeric
# arguments, its thread count, a factor per value, and whether zero samples are dropped (a bound
# benchmark reports 0 when it could not measure).
FIGURES = {
    "speed1": ("stateeng_bench", "BM_OpenSSLSpeedVerify", "verify/s", "/s",
               dict(args=[1], nonzero=True)),
    "speed8": ("stateeng_bench", "BM_OpenSSLSpeedVerify", "verify/s", "/s",
               dict(args=[8], nonzero=True)),
    "api1": ("stateeng_bench", "BM_P256VerifyBound", "verify/s", "/s", dict(threads=1)),
    "api8": ("stateeng_bench", "BM_P256VerifyBound", "verify/s", "/s", dict(threads=8)),
    "post1": ("stateeng_bench", "BM_PostSignedTransfers", "tx/s", " tx/s", dict(args=[1])),
    "post8": ("stateeng_bench", "BM_PostSignedTransfers", "tx/s", " tx/s", dict(args=[8])),
    # The same posts and bound again beside busy loops (scripts/run-benchmarks' loaded pass).
    "post8_loaded": ("stateeng_loaded", "BM_PostSignedTransfers", "tx/s", " tx/s",
                     dict(args=[8])),
    "speed8_loaded": ("stateeng_loaded", "BM_OpenSSLSpeedVerify", "verify/s", "/s",
                      dict(args=[8], nonzero=True)),
    "play": ("stateplay_bench", "BM_PlayReceived", "tx/s", " tx/s", dict(args=[10000])),
    "walk": ("stateplay_bench", "BM_WalkBackAndForth", "apply_tx/s", " tx/s", {}),
    "undo": ("stateplay_bench", "BM_WalkBackAndForth", "undo_tx/s", " tx/s", {}),
    "floor": ("stateplay_bench", "BM_BatchWriteFloor", "tx/s", " tx/s", dict(args=[10000])),
    "play_mem": ("stateplay_bench", "BM_PlayReceived", "peak_rss_B/tx", " B/tx",
                 dict(args=[10000])),
    "mine": ("engine_bench", "BM_MineBlockOf10000Transfers", "tx/s", " tx/s", {}),
    "confirm": ("ledger_bench", "BM_ConfirmBlockOf10000Txs", "real_time", " ms", {}),
    "rawbatch": ("ledger_bench", "BM_BatchWriteOf10000TxsBound", "real_time", " ms", {}),
    "pool1": ("pool_bench", "BM_PutTx", "items_per_second", "/s", dict(threads=1)),
    "pool16": ("pool_bench", "BM_PutTx", "items_per_second", "/s", dict(threads=16)),
    "floor1": ("pool_bench", "BM_FloorLockedInsert", "items_per_second", "/s", dict(threads=1)),
    "floor16": ("pool_bench", "BM_FloorLockedInsert", "items_per_second", "/s",
                dict(threads=16)),
    "pool_mem": ("pool_bench", "BM_PoolPeakMemory", "peak_rss_B/tx", " B/tx", {}),
    # Pool batch confirmation, µs per confirmed transaction, by {batch, chain length, others}.
    **{f"bc{a[0]}/{a[1]}/{a[2]}": ("pool_bench", "BM_BatchConfirm<false>", "real_time",
                                   " µs/tx", dict(args=a, per=1e3 / a[0]))
       for a in ([1000, 1, 500], [10000, 1, 5000], [1000, 100, 500], [10000, 100, 5000],
                 [1000, 1, 100000])},
    # A late node catching up 10,000 blocks of 100 transfers (under "vdpos" after the election
    # of 21 candidates by 100 voters), and 100 blocks of 100, by consensus kind.
    **{f"catchup_{kind}{sfx}": ("sync_bench", "BM_CatchUpFromThreePeers", "block/s", " block/s",
                                dict(named=dict(blocks=n, txs=100, verify_once=1, vdpos=v,
                                                accounts=1)))
       for kind, v in (("single", 0), ("vdpos", 1)) for sfx, n in (("", 10000), ("100", 100))},
    "catchup_elected": ("sync_bench", "BM_CatchUpFromThreePeers", "candidates_proposing", "",
                        dict(named=dict(blocks=10000, txs=100, verify_once=1, vdpos=1,
                                        accounts=1))),
    # The peak resident memory of the process while it wrote the source chain of 1,000 blocks
    # of 1,000 transfers.
    "source_rss": ("sync_bench", "BM_CatchUpFromThreePeers", "source_peak_rss_MB", " MB",
                   dict(named=dict(blocks=1000, txs=1000, verify_once=1, vdpos=0,
                                   accounts=CATCHUP_ACCOUNTS))),
    "source_s": ("sync_bench", "BM_CatchUpFromThreePeers", "source_s", " s",
                 dict(named=dict(blocks=1000, txs=1000, verify_once=1, vdpos=0,
                                 accounts=CATCHUP_ACCOUNTS))),
    "vdpos_check": ("vdpos_bench", "BM_VdposCheckNewTerm", "block/s", " block/s", {}),
    "vdpos_decode": ("vdpos_bench", "BM_DecodeRecordsBound", "block/s", " block/s", {}),
    "csign": ("crypto_bench", "BM_ClientSignECDSA", "sign/s", "/s", {}),
    "cverify": ("crypto_bench", "BM_ClientVerifyECDSA", "verify/s", "/s", {}),
    "apisign": ("crypto_bench", "BM_OpensslSign", "sign/s", "/s", {}),
    "apiverify": ("crypto_bench", "BM_OpensslVerify", "verify/s", "/s", {}),
    # Both sides timed in one loop, one ratio per repetition: OpenSSL's median time per
    # operation over the client's.
    "psign": ("crypto_bench", "BM_PairedSignECDSA", "ratio", "x", {}),
    "pverify": ("crypto_bench", "BM_PairedVerifyECDSA", "ratio", "x", {}),
    "psign_c": ("crypto_bench", "BM_PairedSignECDSA", "client/s", "/s", {}),
    "psign_o": ("crypto_bench", "BM_PairedSignECDSA", "openssl/s", "/s", {}),
    "pverify_c": ("crypto_bench", "BM_PairedVerifyECDSA", "client/s", "/s", {}),
    "pverify_o": ("crypto_bench", "BM_PairedVerifyECDSA", "openssl/s", "/s", {}),
    "psign_t": ("crypto_bench", "BM_PairedSignECDSA", "ratio_of_totals", "x", {}),
    "pverify_t": ("crypto_bench", "BM_PairedVerifyECDSA", "ratio_of_totals", "x", {}),
    # BLS12-381 on one core beside mcl-wasm and @noble/curves, timed by one node process in
    # the same binary (BM_Peers: one sample, the median of the script's batches).
    **{f"bls_{op}": ("pairing_bench", fn, "per_s", "/s", {})
       for op, fn in (("pairing", "BM_Pairing"), ("sign", "BM_BlsSign"),
                      ("verify", "BM_BlsVerify"))},
    **{f"{peer}_{op}": ("pairing_bench", "BM_Peers", f"{peer}_{op}_per_s", "/s", {})
       for peer in ("mcl", "noble") for op in ("pairing", "sign", "verify")},
    # The EVM's gas/s on each workload beside @ethereumjs/evm run by one node process per
    # repetition in the same binary.
    **{f"evm_{side}_{i}": ("evm_bench", fn, "gas/s", " gas/s", dict(args=[i]))
       for side, fn in (("ours", "BM_Ours"), ("ejs", "BM_Ethereumjs")) for i in range(4)},
    # The five kernels: the C built by clang -O2, the interpreter with gas, and the contract
    # translator's C with the gas table, in one run.
    **{f"kernel_{k}_{side}": ("lorvic_bench", "Kernel", "real_time", " ms", dict(args=[k, side]))
       for k in LORVIC_KERNELS for side in ("native", "lorvic_gas", "qvm_gas", "wabt_wasm2c")},
    # The post's CPU per transfer on 8 threads, all of its threads' CPU divided by its posts.
    "post8_cpu": ("stateeng_bench", "BM_PostSignedTransfers", "cpu_us/tx", " µs/tx",
                  dict(args=[8])),
    # The same posts on 8 threads without their verification: the post's own work measured.
    "post8u_cpu": ("stateeng_bench", "BM_PostUnverifiedTransfers", "cpu_us/tx", " µs/tx",
                   dict(args=[8])),
    "post8u": ("stateeng_bench", "BM_PostUnverifiedTransfers", "tx/s", " tx/s", dict(args=[8])),
    # The signed posts with each answer taken before the next verification, and the posting
    # threads' time asleep and waiting for a CPU (threads' worth of the run) when they overlap.
    "post8_turn": ("stateeng_bench", "BM_PostSignedTransfersInTurn", "tx/s", " tx/s",
                   dict(args=[8])),
    "post8_asleep": ("stateeng_bench", "BM_PostSignedTransfers", "threads_asleep", " threads",
                     dict(args=[8])),
    # The verification's own CPU per transfer in those posts (VerifyTx on each posting
    # thread's CPU clock, sampled), and the share of each repetition's CPU outside it.
    "post8_verify_cpu": ("stateeng_bench", "BM_PostSignedTransfers", "verify_cpu_us/tx",
                         " µs/tx", dict(args=[8])),
    "post8_outside_own": ("stateeng_bench", "BM_PostSignedTransfers", "outside_verify", "",
                          dict(args=[8])),
    "post8_runnable": ("stateeng_bench", "BM_PostSignedTransfers", "threads_runnable",
                       " threads", dict(args=[8])),
    # A node process posted to by 8 client processes, over gRPC (gateway 0) and the gateway:
    # "tx" the confirmed rate sustained over whole block periods, "run" over the whole run
    # (which moves by the wait for the last block cut).
    **{f"e2e{sfx}_{key}": ("e2e_bench", "BM_EndToEnd8Clients", field, unit,
                           dict(named=dict(gateway=g)))
       for sfx, g in (("", 0), ("_gw", 1))
       for key, field, unit in (("tx", "sustained_tx/s", " tx/s"), ("run", "run_tx/s", " tx/s"),
                                ("admitted", "admitted_tx/s", " tx/s"),
                                ("p50", "p50_ms", " ms"), ("p99", "p99_ms", " ms"),
                                ("period", "period_ms", " ms"),
                                ("node_cpu", "node_cpu_us/tx", " µs/tx"),
                                ("front_cpu", "gateway_cpu_us/tx", " µs/tx"),
                                ("client_cpu", "client_cpu_us/tx", " µs/tx"),
                                ("mem", "peak_rss_B/tx", " B/tx"),
                                ("kept", "kept_rss_B/tx", " B/tx"),
                                ("late", "late_rss_B/tx", " B/tx"))},
    # Four "qpoa" BFT validators (chain 1), four "vdpos" BFT validators (2) and a one-node
    # "single" chain (0), each posted to by 8 client threads; times are the worst node's unless
    # a node is named.
    **{f"bft_{kind}_{key}": ("bft_bench", "BM_Validators8ClientThreads", field, unit,
                             dict(named=dict(chain=arg)))
       for kind, arg in (("single", 0), ("qpoa", 1), ("vdpos", 2))
       for key, field, unit in (("tx", "tx/s", " tx/s"), ("p50", "p50_ms", " ms"),
                                ("p99", "p99_ms", " ms"),
                                ("slot", "slot_to_confirmed_p50_ms", " ms"),
                                ("cpu", "nodes_cpu_us/tx", " µs/tx"),
                                ("unconfirmed", "unconfirmed", " tx"),
                                *((f"p99_{i}", f"p99_ms_node{i}", " ms") for i in range(4)),
                                *((f"slot_{i}", f"slot_to_confirmed_p50_ms_node{i}", " ms")
                                  for i in range(4)),
                                *((f"slot99_{i}", f"slot_to_confirmed_p99_ms_node{i}", " ms")
                                  for i in range(4)))},
    "e2e_speed8": ("e2e_bench", "BM_OpenSSLSpeedVerify", "verify/s", "/s",
                   dict(args=[8], nonzero=True)),
    "e2e_api8": ("e2e_bench", "BM_P256VerifyBound", "verify/s", "/s", dict(threads=8)),
    # Catching up blocks of 1,000 transfers, and the bound at the thread count the node's
    # shared workers use (`openssl speed -multi` with as many processes), in the same binary.
    # The same from one account: every transfer of the chain from the same account.
    **{f"catchup_{key}{n}{sfx}": ("sync_bench", "BM_CatchUpFromThreePeers", field, unit,
                                  dict(named=dict(blocks=n, txs=1000, verify_once=1, vdpos=0,
                                                  accounts=a)))
       for n in CATCHUP_BLOCKS for sfx, a in (("", CATCHUP_ACCOUNTS), ("_one", 1))
       for key, field, unit in (("tx", "tx/s", " tx/s"), ("mem", "peak_rss_B/tx", " B/tx"),
                                ("play", "play_ms/block", " ms"),
                                ("confirm", "confirm_ms/block", " ms"),
                                ("wait", "wait_ms/block", " ms"),
                                ("cpu", "cpu_us/tx", " µs/tx"), ("cores", "cores", ""))},
    "sync_speedw": ("sync_bench", "BM_OpenSSLSpeedVerify", "verify/s", "/s", dict(nonzero=True)),
    "play_speedw": ("stateplay_bench", "BM_OpenSSLSpeedVerify", "verify/s", "/s",
                    dict(nonzero=True)),
    # SM2 of the national suite beside OpenSSL's SM2 (EVP_PKEY_SM2) in the same binary.
    **{f"sm2{op}{who}{t}": ("gm_bench", f"BM_{fn}Sm2{op.capitalize()}", f"{op}/s", "/s",
                            dict(threads=t))
       for op in ("sign", "verify") for who, fn in (("", ""), ("_o", "Openssl")) for t in (1, 8)},
    # The compile pipeline (translator and cc) for the 11 KB events contract and a 2 MB module.
    # Under the driver's default bounds; "built" is 0 where they stopped the build.
    **{f"pipeline{m}_O{o}{sfx}": ("qvm_bench", "BM_Pipeline", field, unit,
                                  dict(named=dict(module=m, O=o)))
       for m in (0, 1) for o in (0, 2)
       for sfx, field, unit in (("", "real_time", " ms"), ("_built", "built", ""))},
    # One secio+yamux stream's bulk MB/s, and OpenSSL sealing and opening its frames (AES-256-CTR
    # and HMAC-SHA256 through its API) on one thread in the same binary: twice that rate is
    # what each side's crypto alone allows.
    "p2p_bulk": ("p2pv2host_bench", "Bulk", "MB/s", " MB/s",
                 dict(args=["secio_yamux"])),
    # Request/reply exchanges between two nodes on each transport (0 p2pv1, 1 p2pv2), and one
    # send to 50 fresh peers without (0) and with (1) one more that refuses connections.
    **{f"p2p_rtt{t}": ("p2pv2_bench", "BM_RoundTrip", "round_trips/s", "/s", dict(args=[t]))
       for t in (0, 1)},
    **{f"p2p_fanout{u}": ("p2pv2_bench", "BM_FanOut", "real_time", " ms", dict(args=[u]))
       for u in (0, 1)},
    "p2p_sealopen": ("p2pv2host_bench", "OpensslSealOpen", "MB/s", " MB/s", {}),
    "p2p_side": ("p2pv2host_bench", "OpensslSealOpen", "MB/s", " MB/s", dict(per=2.0)),
    # Chained-BFT vote checks beside `openssl speed ecdsap256` on one core, in the same binary.
    "cbft_verify": ("chainedbft_bench", "BM_VerifyVoteMsgSign", "verify/s", "/s", {}),
    "cbft_speed1": ("chainedbft_bench", "BM_OpensslSpeedVerify", "verify/s", "/s",
                    dict(args=[1], nonzero=True)),
    # The QC tree's step (two inserts and a commit) and search by tree size, in ns, beside the
    # walk a search without its index makes.
    **{f"qctree_{key}{n}": ("chainedbft_bench", fn, "real_time", " ns",
                            dict(named=dict(nodes=n), per=1e6))
       for n in QCTREE_NODES
       for key, fn in (("step", "BM_TreeInsertAndPruneBySize"), ("search", "BM_TreeSearchBySize"),
                       ("walk", "BM_TreeWalkBySize"))},
}

# Verify bounds, the preferred source first: `openssl speed` run by the posting benchmark itself
# (same binary, same minutes), then the run script's rounds, then OpenSSL's API on threads.
BOUNDS = {
    "bound1": ("speed1", "ssl_verify", "api1"),
    "bound8": ("speed8", "ssl_multi", "api8"),
    "ssl_verify_or_speed1": ("ssl_verify", "speed1"),
    # The end-to-end run's own `openssl speed -multi 8` first, then the other 8-process bounds.
    "e2e_bound8": ("e2e_speed8", "speed8", "ssl_multi", "e2e_api8"),
    # Not bounds: the longest catch-up shape that ran.
    "catchup_tx": tuple(f"catchup_tx{n}" for n in CATCHUP_BLOCKS),
    "catchup_tx_one": tuple(f"catchup_tx{n}_one" for n in CATCHUP_BLOCKS),
    "catchup_mem": tuple(f"catchup_mem{n}" for n in CATCHUP_BLOCKS),
}

BASELINES = [  # (label, figure)
    ("openssl speed ecdsap256, one core, verify (in stateeng_bench)", "speed1"),
    ("openssl speed -multi 8 ecdsap256, verify (in stateeng_bench)", "speed8"),
    ("the same beside busy loops (stateeng_bench, loaded pass)", "speed8_loaded"),
    ("openssl speed ecdsap256, one core, sign (run script)", "ssl_sign"),
    ("openssl speed ecdsap256, one core, verify (run script)", "ssl_verify"),
    ("openssl speed -multi 8 ecdsap256, verify (run script)", "ssl_multi"),
    ("EVP_PKEY_verify, 1 thread (stateeng_bench)", "api1"),
    ("EVP_PKEY_verify, 8 threads (stateeng_bench)", "api8"),
    ("EVP_PKEY_sign, one thread (crypto_bench)", "apisign"),
    ("EVP_PKEY_verify, one thread (crypto_bench)", "apiverify"),
    ("EVP_PKEY_sign, paired with the client (crypto_bench)", "psign_o"),
    ("EVP_PKEY_verify, paired with the client (crypto_bench)", "pverify_o"),
    ("EVP_PKEY_sign SM2, one thread (gm_bench)", "sm2sign_o1"),
    ("EVP_PKEY_verify SM2, one thread (gm_bench)", "sm2verify_o1"),
    ("EVP_PKEY_sign SM2, 8 threads (gm_bench)", "sm2sign_o8"),
    ("EVP_PKEY_verify SM2, 8 threads (gm_bench)", "sm2verify_o8"),
    ("mcl-wasm pairing (pairing_bench)", "mcl_pairing"),
    ("mcl-wasm BLS sign (pairing_bench)", "mcl_sign"),
    ("mcl-wasm BLS verify (pairing_bench)", "mcl_verify"),
    ("@noble/curves pairing (pairing_bench)", "noble_pairing"),
    ("@noble/curves BLS sign (pairing_bench)", "noble_sign"),
    ("@noble/curves BLS verify (pairing_bench)", "noble_verify"),
    ("openssl speed -multi 8 ecdsap256, verify (in e2e_bench)", "e2e_speed8"),
    ("openssl speed -multi <workers> ecdsap256, verify (in stateplay_bench)", "play_speedw"),
    ("openssl speed -multi <workers> ecdsap256, verify (in sync_bench)", "sync_speedw"),
    ("openssl speed ecdsap256, one core, verify (in chainedbft_bench)", "cbft_speed1"),
    ("AES-256-CTR + HMAC-SHA256 seal and open, one thread (p2pv2host_bench)", "p2p_sealopen"),
    ("raw LevelDB batch of 10,000 txs (ledger_bench)", "rawbatch"),
    ("LevelDB batch floor, 10,000 outputs (stateplay_bench)", "floor"),
    ("locked hash map insert, 1 thread (pool_bench)", "floor1"),
    ("locked hash map insert, 16 threads (pool_bench)", "floor16"),
    *((f"kernel {k} in C, clang -O2 (lorvic_bench)", f"kernel_{k}_native")
      for k in LORVIC_KERNELS),
]

MEASURED = [  # (label, figure)
    ("posting, 1 thread", "post1"), ("posting, 8 threads", "post8"),
    ("posting, 8 threads, beside busy loops (loaded pass)", "post8_loaded"),
    ("received block of 10,000 transfers", "play"), ("walk up (apply)", "walk"),
    ("walk down (undo)", "undo"), ("miner block of 10,000 (admit, pack, play)", "mine"),
    ("ledger confirmation, 10,000 txs", "confirm"),
    ("pool admission, 1 thread", "pool1"), ("pool admission, 16 threads", "pool16"),
    ("pool confirm 1,000 (pool +500)", "bc1000/1/500"),
    ("pool confirm 10,000 (pool +5,000)", "bc10000/1/5000"),
    ("pool confirm 1,000 in chains of 100", "bc1000/100/500"),
    ("pool confirm 10,000 in chains of 100", "bc10000/100/5000"),
    ("pool confirm 1,000 (pool +100,000)", "bc1000/1/100000"),
    ("client sign", "csign"), ("client verify", "cverify"),
    ("client sign, paired with EVP_PKEY_sign", "psign_c"),
    ("client verify, paired with EVP_PKEY_verify", "pverify_c"),
    ("paired sign, OpenSSL's summed time over the client's", "psign_t"),
    ("paired verify, OpenSSL's summed time over the client's", "pverify_t"),
    ("peak RSS per tx, block play", "play_mem"), ("peak RSS per tx, pool", "pool_mem"),
    ("catch-up of 10,000 blocks of 100 transfers, single", "catchup_single"),
    ("the same under vdpos, 21 candidates elected by 100 voters", "catchup_vdpos"),
    ("  candidates that proposed blocks of that chain", "catchup_elected"),
    ("catch-up of 100 blocks of 100 transfers, single", "catchup_single100"),
    ("the same under vdpos", "catchup_vdpos100"),
    ("vdpos proposer check, 21 candidates and 100 voters", "vdpos_check"),
    ("BLS12-381 pairing, one core", "bls_pairing"), ("BLS sign, one core", "bls_sign"),
    ("BLS verify, one core", "bls_verify"),
    ("SM2 sign, one thread", "sm2sign1"), ("SM2 verify, one thread", "sm2verify1"),
    ("SM2 sign, 8 threads", "sm2sign8"), ("SM2 verify, 8 threads", "sm2verify8"),
    ("nlohmann::json decoding the same 22 records", "vdpos_decode"),
    *((f"interpreter kernel {k}, with gas", f"kernel_{k}_lorvic_gas") for k in LORVIC_KERNELS),
    ("posting, 8 threads, CPU per transfer", "post8_cpu"),
    ("  of it one OpenSSL verification (1 / EVP_PKEY_verify rate)", "verify_us"),
    ("  of it the posts' own verification (VerifyTx, thread CPU clock)", "post8_verify_cpu"),
    ("  outside one OpenSSL verification / its CPU", "post8_outside"),
    ("posting, 8 threads, unverified, CPU per transfer", "post8u_cpu"),
    ("posting, 8 threads, unverified", "post8u"),
    ("posting, 8 threads, each answer before the next verification", "post8_turn"),
    ("  posting threads asleep (a write or a lock), overlapped", "post8_asleep"),
    ("  posting threads waiting for a CPU, overlapped", "post8_runnable"),
    ("end to end over gRPC, 8 client processes of 32 posts in flight, confirmed, sustained "
     "over whole block periods", "e2e_tx"),
    ("  confirmed over the whole run", "e2e_run"), ("  admitted", "e2e_admitted"),
    ("  p50 submission to confirmation", "e2e_p50"),
    ("  p99 submission to confirmation", "e2e_p99"), ("  block period", "e2e_period"),
    ("  node CPU per transfer", "e2e_node_cpu"), ("  clients' CPU per transfer", "e2e_client_cpu"),
    ("  node peak RSS per transfer", "e2e_mem"), ("  node RSS kept per transfer", "e2e_kept"),
    ("  node RSS growth per transfer, second half of the run", "e2e_late"),
    ("end to end over the gateway, 8 connections per client process, confirmed, sustained "
     "over whole block periods", "e2e_gw_tx"),
    ("  confirmed over the whole run", "e2e_gw_run"), ("  admitted", "e2e_gw_admitted"),
    ("  p99 submission to confirmation", "e2e_gw_p99"),
    ("  node CPU per transfer", "e2e_gw_node_cpu"),
    ("  of it the HTTP front's threads", "e2e_gw_front_cpu"),
    ("  clients' CPU per transfer", "e2e_gw_client_cpu"),
    ("4 qpoa BFT validators, 8 client threads, confirmed on every node", "bft_qpoa_tx"),
    ("  one-node single chain, same accounts, period and clients", "bft_single_tx"),
    ("  p50 submission to confirmed, worst node", "bft_qpoa_p50"),
    ("  p99 submission to confirmed, worst node", "bft_qpoa_p99"),
    *((f"  p99 submission to confirmed, node {i}", f"bft_qpoa_p99_{i}") for i in range(4)),
    ("  p99 submission to confirmed, single", "bft_single_p99"),
    *((f"  period start to block confirmed, node {i}, p50", f"bft_qpoa_slot_{i}")
      for i in range(4)),
    *((f"  period start to block confirmed, node {i}, p99", f"bft_qpoa_slot99_{i}")
      for i in range(4)),
    ("  period start to block confirmed, single, p50", "bft_single_slot_0"),
    ("  CPU of the four nodes per transfer", "bft_qpoa_cpu"),
    ("  transfers a node lacked a minute after the last post", "bft_qpoa_unconfirmed"),
    ("4 vdpos BFT validators, 8 client threads, confirmed on every node", "bft_vdpos_tx"),
    ("  p99 submission to confirmed, worst node", "bft_vdpos_p99"),
    ("  period start to block confirmed, worst node, p50", "bft_vdpos_slot"),
    ("  transfers a node lacked a minute after the last post", "bft_vdpos_unconfirmed"),
    ("  CPU of the single node per transfer", "bft_single_cpu"),
    ("catch-up of 1,000 blocks of 1,000 transfers from 256 accounts", "catchup_tx1000"),
    ("catch-up of 30 blocks of 1,000 transfers from 256 accounts", "catchup_tx30"),
    ("  peak RSS per transfer (the four nodes' process)", "catchup_mem"),
    ("  per block on its confirming thread: the state's play", "catchup_play1000"),
    ("  per block on its confirming thread: the ledger's confirmation", "catchup_confirm1000"),
    ("  per block on its confirming thread: waits for its transfers", "catchup_wait1000"),
    ("  the process's CPU per transfer (the three peers' included)", "catchup_cpu1000"),
    ("  the process's cores in use while it caught up", "catchup_cores1000"),
    ("the same from one account (the worst case)", "catchup_tx1000_one"),
    ("  per block on its confirming thread: the state's play", "catchup_play1000_one"),
    ("  per block on its confirming thread: the ledger's confirmation", "catchup_confirm1000_one"),
    ("  its source chain written in", "source_s"),
    ("  peak RSS of the process while it wrote the source chain", "source_rss"),
    *((f"kernel {k} compiled with gas", f"kernel_{k}_qvm_gas") for k in LORVIC_KERNELS),
    *((f"kernel {k} by wabt's wasm2c, no gas", f"kernel_{k}_wabt_wasm2c")
      for k in LORVIC_KERNELS),
    ("request/reply round trips, p2pv1", "p2p_rtt0"), ("the same, p2pv2", "p2p_rtt1"),
    ("p2pv2 send to 50 fresh peers", "p2p_fanout0"),
    ("  the same with one more that refuses connections", "p2p_fanout1"),
    ("p2pv2 bulk, one secio+yamux stream", "p2p_bulk"),
    ("chained-BFT vote signature check, one core", "cbft_verify"),
    *((f"QC tree {what}, {n:,} nodes", f"qctree_{key}{n}") for n in QCTREE_NODES
      for key, what in (("step", "step (two inserts and a commit)"),
                        ("search", "search (held or not)"),
                        ("walk", "walk of a search without the index"))),
    ("compile pipeline, 11 KB contract, -O0", "pipeline0_O0"),
    ("compile pipeline, 11 KB contract, -O2", "pipeline0_O2"),
    ("compile pipeline, 2 MB module, -O0", "pipeline1_O0"),
    ("compile pipeline, 2 MB module, -O2", "pipeline1_O2"),
]

# (goal, numerator, denominator, target). A denominator of None: the numerator is itself a
# ratio measured in one loop (its median is the result). A target of None: a figure to report.
GOALS = [
    ("posting 8 threads / 8-process verify bound", "post8", "bound8", ("≥", 0.60)),
    ("posting 8 threads beside busy loops / 8-process bound under the same load",
     "post8_loaded", "speed8_loaded", ("≥", 0.60)),
    # No longer a goal (verification is most of a one-thread post); printed for comparison.
    ("posting 1 thread / one-core verify bound", "post1", "bound1", None),
    ("received 10,000-transfer block / 8-process bound", "play", "bound8", ("≥", 0.50)),
    ("walk up (apply) / 8-process bound", "walk", "bound8", ("≥", 0.50)),
    ("ledger confirm 10,000 / raw LevelDB batch", "confirm", "rawbatch", ("≤", 2.0)),
    ("pool admission 16 threads / 1 thread", "pool16", "pool1", ("≥", 4.0)),
    ("pool confirm per tx, batch 10,000 / 1,000", "bc10000/1/5000", "bc1000/1/500",
     ("≤", 1.5)),
    ("pool confirm per tx, chains, 10,000 / 1,000", "bc10000/100/5000", "bc1000/100/500",
     ("≤", 1.5)),
    ("pool confirm per tx, pool 101,000 / 1,500", "bc1000/1/100000", "bc1000/1/500",
     ("≤", 1.5)),
    ("client sign / EVP_PKEY_sign, paired in one loop", "psign", None, ("≥", 1.0)),
    ("client verify / EVP_PKEY_verify, paired in one loop", "pverify", None, ("≥", 1.0)),
    ("client sign / EVP_PKEY_sign, one core", "csign", "apisign", ("≥", 1.0)),
    ("client verify / EVP_PKEY_verify, one core", "cverify", "apiverify", ("≥", 1.0)),
    ("client sign / openssl speed sign, one core", "csign", "ssl_sign", ("≥", 1.0)),
    ("client verify / openssl speed verify, one core", "cverify", "ssl_verify_or_speed1",
     ("≥", 1.0)),
    ("catch-up blocks/s, vdpos / single", "catchup_vdpos", "catchup_single", ("≥", 0.8)),
    ("BLS12-381 pairing / mcl-wasm pairing, one core", "bls_pairing", "mcl_pairing",
     ("≥", 2.0)),
    ("BLS sign / mcl-wasm sign, one core", "bls_sign", "mcl_sign", ("≥", 2.0)),
    ("BLS verify / mcl-wasm verify, one core", "bls_verify", "mcl_verify", ("≥", 2.0)),
    *((f"interpreter with gas / native C, {k}", f"kernel_{k}_lorvic_gas", f"kernel_{k}_native",
       ("≤", 10.0)) for k in LORVIC_KERNELS),
    ("end to end gRPC, 8 client processes / 8-process bound", "e2e_tx", "e2e_bound8",
     ("≥", 0.25)),
    ("end to end p99 submission to confirmation / block period", "e2e_p99", "e2e_period",
     ("≤", 2.0)),
    ("end to end gateway / gRPC", "e2e_gw_tx", "e2e_tx", ("≥", 0.8)),
    ("posting 8 threads, CPU outside verification / its CPU", "post8_outside_own", None,
     ("≤", 0.25)),
    ("catch-up 1,000-transfer blocks / 8-process bound", "catchup_tx", "bound8", ("≥", 0.50)),
    ("catch-up / bound at its workers' count", "catchup_tx", "sync_speedw", ("≥", 0.50)),
    ("catch-up from one account, the worst case (tx/s)", "catchup_tx_one", None, None),
    ("received 10,000-transfer block / bound at its workers' count", "play", "play_speedw",
     ("≥", 0.50)),
    ("walk up (apply) / bound at its workers' count", "walk", "play_speedw", ("≥", 0.50)),
    ("peak RSS per tx, end to end node (B/tx)", "e2e_mem", None, None),
    ("RSS kept per tx, end to end node (B/tx)", "e2e_kept", None, None),
    ("RSS growth per tx past warm-up, end to end node (B/tx)", "e2e_late", None, None),
    ("peak RSS per tx, catch-up (B/tx)", "catchup_mem", None, None),
    ("catch-up source chain, 1,000 blocks of 1,000: peak RSS (MB)", "source_rss", None, None),
    ("4 qpoa BFT validators, confirmed on every node (tx/s)", "bft_qpoa_tx", None,
     ("≥", 10000.0)),
    ("4 qpoa BFT validators, p99 submission to confirmed, worst node (ms)", "bft_qpoa_p99",
     None, ("≤", 2000.0)),
    ("4 qpoa BFT validators / one-node single, confirmed tx/s", "bft_cost", None, None),
    ("4 vdpos BFT validators, confirmed on every node (tx/s)", "bft_vdpos_tx", None,
     ("≥", 10000.0)),
    ("4 vdpos BFT validators, p99 submission to confirmed, worst node (ms)", "bft_vdpos_p99",
     None, ("≤", 2000.0)),
    ("SM2 sign / OpenSSL SM2 sign, one core", "sm2sign1", "sm2sign_o1", ("≥", 5.0)),
    ("SM2 verify / OpenSSL SM2 verify, one core", "sm2verify1", "sm2verify_o1", ("≥", 3.0)),
    ("SM2 sign / OpenSSL SM2 sign, 8 threads each", "sm2sign8", "sm2sign_o8", ("≥", 5.0)),
    ("SM2 verify / OpenSSL SM2 verify, 8 threads each", "sm2verify8", "sm2verify_o8",
     ("≥", 3.0)),
    # Speed of compiled contract code: native time over compiled time.
    *((f"compiled {k} with gas / clang -O2 native, speed", f"kernel_{k}_native",
       f"kernel_{k}_qvm_gas", ("≥", 0.9)) for k in LORVIC_KERNELS),
    ("compile pipeline, 11 KB contract, -O0 (ms)", "pipeline0_O0", None, None),
    ("compile pipeline, 11 KB contract, -O2 (ms)", "pipeline0_O2", None, None),
    ("compile pipeline, 2 MB module, -O0 (ms)", "pipeline1_O0", None, None),
    ("compile pipeline, 2 MB module, -O2 (ms)", "pipeline1_O2", None, None),
    ("2 MB module built at -O0 under the default bounds (1 yes, 0 no)", "pipeline1_O0_built",
     None, None),
    ("2 MB module built at -O2 under the default bounds (1 yes, 0 no)", "pipeline1_O2_built",
     None, None),
    *((f"EVM {w} gas/s / @ethereumjs/evm", f"evm_ours_{i}", f"evm_ejs_{i}", ("≥", 20.0))
      for i, w in enumerate(EVM_WORKLOADS)),
    ("p2pv2 round trips / p2pv1 round trips", "p2p_rtt1", "p2p_rtt0", ("≥", 0.8)),
    ("p2pv2 fan-out to 50 fresh peers, one unreachable / none", "p2p_fanout1", "p2p_fanout0",
     ("≤", 1.2)),
    ("p2pv2 bulk on one secio+yamux stream / one side's AES-CTR+HMAC bound", "p2p_bulk",
     "p2p_side", ("≥", 0.5)),
    ("chained-BFT vote checks / openssl speed verify, one core", "cbft_verify", "cbft_speed1",
     ("≥", 0.9)),
    # Flat in the tree's size: what grows is the memory the tree spans (the walk grows 1,000×).
    ("QC tree step, 10,000 nodes / 10 nodes", "qctree_step10000", "qctree_step10", ("≤", 1.5)),
    ("QC tree search, 10,000 nodes / 10 nodes", "qctree_search10000", "qctree_search10",
     ("≤", 2.0)),
    ("peak RSS per tx, block play (B/tx)", "play_mem", None, None),
    ("peak RSS per tx, pool (B/tx)", "pool_mem", None, None),
]

HOW_TO_READ = f"""\
How to read: each figure is the median over its repetitions, then (lowest-highest, n samples).
A goal's ratio divides the medians of its two sides, both from this run (for a pair timed in one
loop it is the median of the per-repetition ratios); the result compares it with the target.
"within spread": the target lies between the lowest and highest ratio the two spreads allow, so
this run cannot tell them apart; "few samples": a side has fewer than {FEW_SAMPLES}. A missing figure
says which benchmark, counter or file was looked for. The load lines at the top tell how busy
the machine was."""


class Report:
    def __init__(self, folder, ssl_path=None):
        self.lines = []
        self.rows = []  # (goal, ratio text, target text, result, numerator, baseline)
        self.folder = folder
        self.ssl_path = ssl_path

    def row(self, goal, num, den, target):
        """The goal's row: `den` None takes `num` as ratios measured in one loop."""
        op, value = target
        tgt = f"{op} {value:.2f}"
        figs = [num] if den is None else [num, den]
        gone = [f.missing for f in figs if not f.ok]
        if gone or (den is not None and den.median <= 0):
            self.rows.append((goal, "-", tgt, "MISSING: " + "; ".join(gone), num, den))
            return
        if den is None:
            ratio, lo, hi = num.median, num.values[0], num.values[-1]
        else:
            ratio = num.median / den.median
            # The ratios the two spreads allow; a target among them is not told apart.
            lo = num.values[0] / den.values[-1] if den.values[-1] > 0 else ratio
            hi = num.values[-1] / den.values[0] if den.values[0] > 0 else ratio
        met = ratio >= value if op == "≥" else ratio <= value
        notes = (["few samples"] if any(len(f.values) < FEW_SAMPLES for f in figs) else []) + (
            ["within spread"] if lo <= value <= hi else [])
        result = ("met" if met else "NOT met") + (f" ({', '.join(notes)})" if notes else "")
        self.rows.append((goal, f"{ratio:.2f}", tgt, result, num, den))

    def info(self, goal, fig, den=None):
        """A figure the issue asks to print, with no target; given `den`, its ratio to that."""
        if den is None:
            self.rows.append((goal, fmt(fig.median) if fig.ok else "-", "report",
                              "reported" if fig.ok else "MISSING: " + fig.missing, fig, None))
            return
        gone = [f.missing for f in (fig, den) if not f.ok]
        if gone or den.median <= 0:
            self.rows.append((goal, "-", "report", "MISSING: " + "; ".join(gone), fig, den))
            return
        self.rows.append((goal, f"{fig.median / den.median:.2f}", "report", "reported", fig, den))

    def figures(self):
        """Every figure of the tables by name, with the `openssl speed` rounds and the bounds."""
        runs = {}
        figs = dict(zip(("ssl_sign", "ssl_verify", "ssl_multi"), ssl_samples(self.ssl_path)))
        for name, (binary, func, field, unit, sel) in FIGURES.items():
            if binary not in runs:
                runs[binary] = Runs(self.folder, binary)
            fig = runs[binary].figure(func, field, unit, args=sel.get("args"),
                                      threads=sel.get("threads"), per=sel.get("per", 1.0),
                                      named_args=sel.get("named"))
            figs[name] = nonzero(fig) if sel.get("nonzero") else fig
        for name, prefs in BOUNDS.items():
            figs[name] = first_ok(*(figs[p] for p in prefs))
        # One verification's time from OpenSSL's one-thread rate, and the share of each 8-thread
        # post repetition's CPU per transfer spent outside that.
        api1, cpu = figs["api1"], figs["post8_cpu"]
        figs["verify_us"] = Figure([1e6 / v for v in api1.values if v > 0], " µs/tx",
                                   api1.source, api1.missing)
        vus = figs["verify_us"]
        figs["post8_outside"] = Figure(
            [(v - vus.median) / v for v in cpu.values if v > 0] if vus.ok else [], "",
            cpu.source, cpu.missing or vus.missing)
        # What four BFT nodes cost: each repetition's rate over the single node's median.
        q, one = figs["bft_qpoa_tx"], figs["bft_single_tx"]
        figs["bft_cost"] = Figure([v / one.median for v in q.values] if one.ok else [], "",
                                  q.source, q.missing or one.missing)
        return figs

    def build(self):
        figs = self.figures()
        out = self.lines
        try:
            with open(os.path.join(self.folder, "load.txt")) as f:
                out.extend(line.rstrip("\n") for line in f)
        except OSError:
            pass
        out.append("Baselines (same run, raw OpenSSL and LevelDB):")
        out.extend(f"  {label:62s}: {figs[name]}" for label, name in BASELINES)
        out.append(f"  one-core verify bound used: {figs['bound1'].source or 'none'}")
        out.append(f"  8-process verify bound used: {figs['bound8'].source or 'none'}")
        out.append("Measured:")
        out.extend(f"  {label:62s}: {figs[name]}" for label, name in MEASURED)

        for goal, num, den, target in GOALS:
            if target is None:
                self.info(goal, figs[num], figs[den] if den else None)
            else:
                self.row(goal, figs[num], figs[den] if den else None, target)

        out.append("Goals (ratio of medians; each side's median (min-max, n) beside; \"within "
                   "spread\": the target lies between the ratios the two spreads allow):")
        w = max(len(r[0]) for r in self.rows)
        out.append(f"  {'goal':{w}s}  {'ratio':>6s}  {'target':>7s}  result")
        for goal, ratio, target, result, num, den in self.rows:
            out.append(f"  {goal:{w}s}  {ratio:>6s}  {target:>7s}  {result}")
            if num.ok and (den is None or den.ok):
                sides = f"{num}" + (f"  vs  {den}" if den is not None else "")
                out.append(f"  {'':{w}s}  {'':6s}  {'':7s}    {sides}")
        out.extend(HOW_TO_READ.splitlines())
        return self


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    report = Report(argv[1], argv[2] if len(argv) > 2 else None).build()
    print("\n".join(report.lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
