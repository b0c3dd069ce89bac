#!/usr/bin/env python3
"""A node's memory under a steady load of transfers, one run: a one-node chain (qchain-runinit,
"single" consensus), 8 clients each sending transfers from a wallet of its own (one qchain-cli
process a transfer) for DURATION seconds. Every 10 s it prints the node's resident memory, the
chain height, the transfers posted so far, the bytes the ledger's caches hold (the
"qovaros_ledger_cache_bytes" gauge of the metrics page, checked against their bounds) and the
resident memory besides them (the databases' caches and write buffers, the UTXO caches, the
program itself).

usage: memory_run.py <source dir> <build dir> [seconds, default 600] [clients, default 8]
                     [ledger.yaml lines added, e.g. "txCacheBytes: 1048576"]
"""
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import urllib.request

SRC, BUILD = sys.argv[1], sys.argv[2]
DURATION = float(sys.argv[3]) if len(sys.argv) > 3 else 600.0
CLIENTS = int(sys.argv[4]) if len(sys.argv) > 4 else 8
LEDGER_YAML = sys.argv[5] if len(sys.argv) > 5 else ""
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")
BOUNDS = {"block": 256 << 20, "header": 64 << 20, "tx": 64 << 20}  # the ledger's defaults

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, run, stop_nodes, wait  # noqa: E402


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        kb = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    return kb / 1024


def cache_bytes(node):
    text = urllib.request.urlopen(f"http://127.0.0.1:{node.metric}/metrics", timeout=5).read()
    out = {}
    for m in re.finditer(r'qovaros_ledger_cache_bytes\{[^}]*cache="(\w+)"[^}]*\} (\S+)',
                         text.decode()):
        out[m.group(1)] = float(m.group(2))
    return out


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-memory-")
    a = Node(BUILD, tmp, "a")
    run([RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p)])
    a.configure([])
    if LEDGER_YAML:
        with open(os.path.join(a.root, "conf/ledger.yaml"), "a") as f:
            f.write(LEDGER_YAML.replace("\\n", "\n") + "\n")
    a.start()
    posted = [0] * CLIENTS
    failed = [0] * CLIENTS
    try:
        wait(lambda: a.height() >= 1, "the node mining")
        wallets = []
        for i in range(CLIENTS):
            w = os.path.join(tmp, f"w{i}")
            run([CLI, "account", "newkeys", "-o", w])
            addr = open(os.path.join(w, "address")).read().strip()
            out = a.cli("transfer", "--to", addr, "--amount", "100000000000")
            wallets.append((w, out.stdout.strip().splitlines()[-1]))
        for _, txid in wallets:
            wait(lambda: a.confirmed(txid), "the wallets' funding")
        sink = os.path.join(tmp, "sink")
        run([CLI, "account", "newkeys", "-o", sink])
        to = open(os.path.join(sink, "address")).read().strip()

        deadline = time.time() + DURATION

        def client(i, keys):
            while time.time() < deadline:
                p = a.cli("transfer", "--to", to, "--amount", "1", keys=keys, ok=False)
                if p.returncode == 0:
                    posted[i] += 1
                else:
                    failed[i] += 1
                a.outputs.clear()

        threads = [threading.Thread(target=client, args=(i, w)) for i, (w, _) in enumerate(wallets)]
        begin = time.time()
        for t in threads:
            t.start()
        print(f"{'s':>5} {'RSS MB':>8} {'height':>7} {'posted':>8} {'failed':>7} "
              f"{'block MB':>9} {'header MB':>10} {'tx MB':>7} {'rest MB':>8}", flush=True)
        samples = []
        while time.time() < deadline:
            time.sleep(10)
            c = cache_bytes(a)
            mb = rss_mb(a.proc.pid)
            samples.append((time.time() - begin, mb))
            held = sum(c.get(k, 0) for k in BOUNDS) / 2**20
            print(f"{time.time() - begin:5.0f} {mb:8.1f} {a.height():7d} {sum(posted):8d} "
                  f"{sum(failed):7d} {c.get('block', 0) / 2**20:9.1f} "
                  f"{c.get('header', 0) / 2**20:10.1f} {c.get('tx', 0) / 2**20:7.1f} "
                  f"{mb - held:8.1f}", flush=True)
            for k, bound in BOUNDS.items():
                if c.get(k, 0) > bound:
                    fail(f"the {k} cache holds {c[k]:.0f} bytes, above its bound {bound}")
        for t in threads:
            t.join()
        warm = [mb for s, mb in samples if s >= 60] or [mb for _, mb in samples]
        print(f"transfers posted {sum(posted)} ({sum(posted) / DURATION:.0f}/s), failed "
              f"{sum(failed)}; resident memory after the first minute: min {min(warm):.1f} MB, "
              f"max {max(warm):.1f} MB, last {warm[-1]:.1f} MB")
    finally:
        stop_nodes([a], tmp, 3000)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
