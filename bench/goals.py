#!/usr/bin/env python3
"""Prints each throughput goal's measured ratio beside its target.

  bench/goals.py <folder of Google Benchmark JSON files> <openssl speed samples file>

Every figure is the median over the repetitions of its benchmark (or over the `openssl speed`
rounds of the run), printed with its spread (min-max over the samples, n samples); a ratio is
the quotient of two medians.
"""
import json
import os
import statistics
import sys


def load(folder, binary):
    path = os.path.join(folder, binary + ".json")
    try:
        with open(path) as f:
            return json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        return []


def samples(runs, prefix, field, suffix=""):
    """The per-repetition values of `field` of the runs named prefix...suffix."""
    out = []
    for r in runs:
        if r.get("run_type") != "iteration" or r.get("error_occurred"):
            continue
        name = r.get("run_name", r.get("name", ""))
        if not name.startswith(prefix) or not name.endswith(suffix):
            continue
        if field in r:
            out.append(float(r[field]))
    return out


class Figure:
    def __init__(self, values, unit=""):
        self.values = sorted(values)
        self.unit = unit

    @property
    def ok(self):
        return bool(self.values)

    @property
    def median(self):
        return statistics.median(self.values) if self.values else float("nan")

    def __str__(self):
        if not self.values:
            return "not measured"
        v = self.values
        return f"{self.median:,.0f}{self.unit} ({v[0]:,.0f}-{v[-1]:,.0f}, n={len(v)})"


def ssl_samples(path):
    one_sign, one_verify, multi_verify = [], [], []
    try:
        with open(path) as f:
            for line in f:
                kind, *vals = line.split()
                vals = [float(x) for x in vals]
                if kind == "one" and len(vals) == 2:
                    one_sign.append(vals[0])
                    one_verify.append(vals[1])
                elif kind == "multi8" and len(vals) == 2:
                    multi_verify.append(vals[1])
    except OSError:
        pass
    return Figure(one_sign, "/s"), Figure(one_verify, "/s"), Figure(multi_verify, "/s")


def main():
    folder, ssl_path = sys.argv[1], sys.argv[2]
    ssl_sign, ssl_verify, ssl_multi = ssl_samples(ssl_path)
    stateeng = load(folder, "stateeng_bench")
    stateplay = load(folder, "stateplay_bench")
    ledger = load(folder, "ledger_bench")
    pool = load(folder, "pool_bench")
    crypto = load(folder, "crypto_bench")
    engine = load(folder, "engine_bench")

    post1 = Figure(samples(stateeng, "BM_PostSignedTransfers/1/", "tx/s"), " tx/s")
    post8 = Figure(samples(stateeng, "BM_PostSignedTransfers/8/", "tx/s"), " tx/s")
    api1 = Figure(samples(stateeng, "BM_P256VerifyBound", "verify/s", "/threads:1"), "/s")
    api8 = Figure(samples(stateeng, "BM_P256VerifyBound", "verify/s", "/threads:8"), "/s")
    play = Figure(samples(stateplay, "BM_PlayReceived/10000", "tx/s"), " tx/s")
    walk = Figure(samples(stateplay, "BM_WalkBackAndForth", "apply_tx/s"), " tx/s")
    confirm = Figure(samples(ledger, "BM_ConfirmBlockOf10000Txs", "real_time"), " ms")
    rawbatch = Figure(samples(ledger, "BM_BatchWriteOf10000TxsBound", "real_time"), " ms")
    pool1 = Figure(samples(pool, "BM_PutTx", "items_per_second", "/threads:1"), "/s")
    pool16 = Figure(samples(pool, "BM_PutTx", "items_per_second", "/threads:16"), "/s")
    csign = Figure(samples(crypto, "BM_ClientSignECDSA", "sign/s"), "/s")
    cverify = Figure(samples(crypto, "BM_ClientVerifyECDSA", "verify/s"), "/s")
    apisign = Figure(samples(crypto, "BM_OpensslSign", "sign/s"), "/s")
    apiverify = Figure(samples(crypto, "BM_OpensslVerify", "verify/s"), "/s")
    # Pool batch confirmation, ms per call: {batch, chain length, unrelated pool transactions}.
    bc_small = Figure(samples(pool, "BM_BatchConfirm<false>/1000/1/500/", "real_time"), " ms")
    bc_big = Figure(samples(pool, "BM_BatchConfirm<false>/10000/1/5000/", "real_time"), " ms")
    bc_wide = Figure(samples(pool, "BM_BatchConfirm<false>/1000/1/100000/", "real_time"), " ms")
    mine = Figure(samples(engine, "BM_MineBlockOf10000Transfers", "tx/s"), " tx/s")
    play_mem = Figure(samples(stateplay, "BM_PlayReceived/10000", "peak_rss_B/tx"), " B/tx")
    pool_mem = Figure(samples(pool, "BM_PoolPeakMemory", "peak_rss_B/tx"), " B/tx")

    print("Baselines (same run):")
    print(f"  openssl speed ecdsap256, one core  : sign {ssl_sign}  verify {ssl_verify}")
    print(f"  openssl speed -multi 8 ecdsap256   : verify {ssl_multi}")
    print(f"  EVP_PKEY_verify, 1 / 8 threads     : {api1}  /  {api8}")
    print(f"  raw LevelDB batch of 10,000 txs    : {rawbatch}")
    print(f"  EVP_PKEY sign / verify, one thread : {apisign}  /  {apiverify}")
    print("Measured:")
    for label, fig in [("posting, 1 thread", post1), ("posting, 8 threads", post8),
                       ("received block of 10,000 transfers", play), ("walk up, applied", walk),
                       ("miner block (admit, pack, play)", mine),
                       ("ledger confirmation, 10,000 txs", confirm),
                       ("pool admission, 1 thread", pool1), ("pool admission, 16 threads", pool16),
                       ("client sign", csign), ("client verify", cverify),
                       ("pool confirm 1,000 (pool 1,500)", bc_small),
                       ("pool confirm 10,000 (pool 15,000)", bc_big),
                       ("pool confirm 1,000 (pool 101,000)", bc_wide),
                       ("peak RSS, block play", play_mem), ("peak RSS, pool", pool_mem)]:
        print(f"  {label:35s}: {fig}")

    rows = []

    def row(goal, num, den, target, at_least=True, scale=1.0):
        if num.ok and den.ok and den.median > 0:
            ratio = num.median / den.median * scale
            met = ratio >= target if at_least else ratio <= target
            rows.append((goal, f"{ratio:.2f}", ("≥ " if at_least else "≤ ") + f"{target:.2f}",
                         "met" if met else "NOT met"))
        else:
            rows.append((goal, "n/a", ("≥ " if at_least else "≤ ") + f"{target:.2f}",
                         "not measured"))

    row("posting 8 threads / openssl -multi 8 verify", post8, ssl_multi, 0.60)
    row("posting 1 thread / openssl one-core verify", post1, ssl_verify, 0.80)
    row("received 10,000-transfer block / -multi 8 bound", play, ssl_multi, 0.50)
    row("walk up (apply) / -multi 8 bound", walk, ssl_multi, 0.50)
    row("ledger confirm 10,000 / raw LevelDB batch", confirm, rawbatch, 2.0, at_least=False)
    row("pool admission 16 threads / 1 thread", pool16, pool1, 4.0)
    row("pool confirm per tx, 10,000 / 1,000 batch", bc_big, bc_small, 1.5, at_least=False,
        scale=0.1)
    row("pool confirm per tx, pool 101,000 / 1,500", bc_wide, bc_small, 1.5, at_least=False)
    row("client sign / openssl speed sign", csign, ssl_sign, 1.0)
    row("client verify / openssl speed verify", cverify, ssl_verify, 1.0)
    row("client sign / EVP_PKEY_sign, same run", csign, apisign, 1.0)
    row("client verify / EVP_PKEY_verify, same run", cverify, apiverify, 1.0)

    print("Goals (ratio of medians):")
    w = max(len(r[0]) for r in rows)
    print(f"  {'goal':{w}s}  {'ratio':>6s}  {'target':>7s}  result")
    for goal, ratio, target, result in rows:
        print(f"  {goal:{w}s}  {ratio:>6s}  {target:>7s}  {result}")


if __name__ == "__main__":
    main()
