#!/usr/bin/env python3
"""A follower in bootNodes mode started before its boot node: real node processes on loopback.
B names A as its only boot node and starts while A is down; A (the miner) starts some seconds
later. B asks A again with back-off, learns it, and syncs A's chain; while it waits it logs at
most one line per retry about the boot node, not a stream of them.

usage: boot_late_test.py <source dir> <build dir> [seconds before A starts, default 20]
"""
import os
import re
import shutil
import sys
import tempfile
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
HEAD_START = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, log_text, run, stop_nodes, wait  # noqa: E402


def boot_mode(node, boot):
    """B's network.yaml: no static nodes, `boot` as its one boot node."""
    path = os.path.join(node.root, "conf/network.yaml")
    with open(path, "w") as f:
        f.write(f"module: p2pv1\naddress: /ip4/127.0.0.1/tcp/{node.p2p}\nisTls: false\n"
                f"timeout: 3\nbootNodes: [\"127.0.0.1:{boot.p2p}\"]\n")


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-bootlate-")
    a, b = Node(BUILD, tmp, "a"), Node(BUILD, tmp, "b")
    run([RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p)])
    shutil.copytree(a.root, b.root)
    shutil.rmtree(os.path.join(b.root, "data/keys"))
    run([CLI, "account", "newkeys", "-o", os.path.join(b.root, "data/keys")])
    # A dials nobody: B can only find A by asking its boot node again.
    a.configure([])
    b.configure([])
    boot_mode(b, a)
    try:
        b.start()
        wait(lambda: b.height() >= 0, "B's API")
        time.sleep(HEAD_START)
        waiting = log_text(b.root)
        a.start()
        wait(lambda: a.height() >= 3, "A mining")
        wait(lambda: b.height() >= 3, "B synced from its late boot node", timeout=120)
        if b.block(2)["blockid"] != a.block(2)["blockid"]:
            fail("B holds another chain than A")
        # While A was down: the retries, each one line, spaced by the back-off.
        retries = re.findall(r'msg="redial boot nodes: no answer"', waiting)
        lines = len(waiting.splitlines())
        print(f"B while A was down for {HEAD_START:.0f} s: {len(retries)} retry lines, "
              f"{lines} log lines in all")
        if not 2 <= len(retries) <= 10:
            fail(f"{len(retries)} retry lines in {HEAD_START:.0f} s")
        boot_lines = [l for l in waiting.splitlines() if f":{a.p2p}" in l]
        if len(boot_lines) > len(retries) + 5:
            fail(f"{len(boot_lines)} lines about the boot node for {len(retries)} retries:\n" +
                 "\n".join(boot_lines[:20]))
        if "redial boot nodes: answered" not in log_text(b.root):
            fail("no line about the boot node answering")
    finally:
        stop_nodes([a, b], tmp, 3000)
    shutil.rmtree(tmp, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
