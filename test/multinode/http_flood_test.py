#!/usr/bin/env python3
"""Floods of a real node's HTTP ports (qchain startup with the gateway): many slow clients on
the gateway and on the metrics page, idle connections, and a chunked body sent without end.
Honest requests keep being answered within a few seconds, the chunked body is refused as soon
as it passes the body cap, and the node's resident memory stays within a stated bound (printed).

usage: http_flood_test.py <source dir> <build dir>
"""
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, run, sanitizer_kinds, stop_nodes, wait  # noqa: E402

# The body cap the test configures (maxRecvMsgSize), and what the node may grow by while
# flooded: the cap twice over (a request and the framing around it) and room for its own work.
BODY_CAP = 8 << 20
RSS_GROWTH_BOUND = 64 << 20


def growth_bound():
    """The bound above; under AddressSanitizer it also allows for the quarantine, where freed
    memory stays resident before it is reused (quarantine_size_mb, 256 MiB unless set). None
    under ThreadSanitizer, whose shadow memory grows with every byte the node touches."""
    kinds = sanitizer_kinds(BUILD)
    if "thread" in kinds:
        return None
    if "address" not in kinds:
        return RSS_GROWTH_BOUND
    m = re.search(r"quarantine_size_mb=(\d+)", os.environ.get("ASAN_OPTIONS", ""))
    return RSS_GROWTH_BOUND + ((int(m.group(1)) if m else 256) << 20)


def rss(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def request(port, raw, timeout=5):
    """Sends `raw` on a fresh connection and returns the reply (until the peer closes or the
    time-out)."""
    with socket.create_connection(("127.0.0.1", port), timeout) as s:
        s.sendall(raw)
        out = b""
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                out += b
                if b"\r\n\r\n" in out:
                    head, _, body = out.partition(b"\r\n\r\n")
                    m = re.search(rb"Content-Length: (\d+)", head, re.I)
                    if m and len(body) >= int(m.group(1)):
                        break
        except socket.timeout:
            pass
        return out


def honest(gw, metric):
    """One gateway call and one metrics page, each on a new connection, answered 200."""
    t0 = time.time()
    try:
        status = request(gw, b"POST /v1/get_bcstatus HTTP/1.1\r\nHost: x\r\n"
                             b"Content-Type: application/json\r\nContent-Length: 18\r\n\r\n"
                             b'{"bcname":"qovar"}')
        page = request(metric, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    except OSError as e:
        return False, time.time() - t0, repr(e), b""
    took = time.time() - t0
    ok = status.startswith(b"HTTP/1.1 200") and page.startswith(b"HTTP/1.1 200")
    return ok, took, status[:80], page[:80]


def slow_clients(port, n):
    """`n` connections, each with half a request head sent and the rest withheld."""
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), 5)
        s.sendall(b"POST /v1/get_bcstatus HTTP/1.1\r\nHo")
        socks.append(s)
    return socks


def chunked_flood(port, result):
    """Chunks of 1 MiB, up to 1 GiB, until the node answers or closes."""
    s = socket.create_connection(("127.0.0.1", port), 10)
    s.sendall(b"POST /v1/post_tx HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n")
    chunk = b"100000\r\n" + b"[" * (1 << 20) + b"\r\n"
    sent = 0
    try:
        for _ in range(1024):
            s.sendall(chunk)
            sent += 1 << 20
    except OSError:
        pass
    s.settimeout(5)
    try:
        result["reply"] = s.recv(200)
    except OSError as e:
        result["reply"] = repr(e).encode()
    result["sent"] = sent
    s.close()


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-httpflood-")
    a = Node(BUILD, tmp, "a", gateway=True)
    run([RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p)])
    a.configure([])
    server = os.path.join(a.root, "conf/server.yaml")
    text = open(server).read()
    gw = int(re.search(r"gwPort: *(\d+)", text).group(1))
    text = re.sub(r"maxRecvMsgSize: *\d+\n?", "", text) + f"maxRecvMsgSize: {BODY_CAP}\n"
    open(server, "w").write(text)
    try:
        a.start()
        wait(lambda: honest(gw, a.metric)[0], "the gateway and the metrics page answering", 60)
        pid = a.proc.pid
        base = rss(pid)
        print(f"resident memory at rest: {base >> 20} MiB")

        # 1. Slow and idle clients: more than any serving pool has threads.
        slow = slow_clients(gw, 40) + slow_clients(a.metric, 14)
        idle = [socket.create_connection(("127.0.0.1", p), 5) for p in (gw, a.metric)]
        for _ in range(3):
            ok, took, s1, s2 = honest(gw, a.metric)
            if not ok:
                fail(f"honest requests not served beside slow clients: {s1!r} {s2!r}")
            print(f"honest gateway call and metrics page beside 54 slow and 2 idle clients: "
                  f"{took:.2f} s")
        # Past the metrics page's per-address cap (16) a client is refused at once.
        extra = slow_clients(a.metric, 5)
        refused = 0
        for s in extra:
            s.settimeout(2)
            try:
                refused += s.recv(64).startswith(b"HTTP/1.1 429")
            except OSError:
                pass
        if refused == 0:
            fail("no connection refused past the per-client cap")
        print(f"connections past the metrics page's per-client cap refused: {refused} of 5")
        for s in slow + idle + extra:
            s.close()

        # 2. A chunked body without end, several at once.
        results = [{} for _ in range(4)]
        floods = [threading.Thread(target=chunked_flood, args=(gw, r)) for r in results]
        peak = [base]

        def sample():
            while any(t.is_alive() for t in floods):
                peak[0] = max(peak[0], rss(pid))
                time.sleep(0.01)
        for t in floods:
            t.start()
        sampler = threading.Thread(target=sample)
        sampler.start()
        for t in floods:
            t.join()
        sampler.join()
        for r in results:
            if not r.get("reply", b"").startswith(b"HTTP/1.1 413"):
                fail(f"chunked flood not refused with 413: {r.get('reply')!r}")
        growth, bound = peak[0] - base, growth_bound()
        print(f"4 chunked floods: refused with 413 after at most "
              f"{max(r['sent'] for r in results) >> 20} MiB sent each; resident memory peak "
              f"{peak[0] >> 20} MiB, growth {growth >> 20} MiB (bound "
              f"{'none under ThreadSanitizer' if bound is None else f'{bound >> 20} MiB'})")
        if bound is not None and growth > bound:
            fail(f"resident memory grew by {growth >> 20} MiB under the chunked flood")
        ok, took, s1, s2 = honest(gw, a.metric)
        if not ok:
            fail(f"honest requests not served after the floods: {s1!r} {s2!r}")
        print("ok")
    finally:
        stop_nodes([a], tmp, 3000)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
