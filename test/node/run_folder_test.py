#!/usr/bin/env python3
"""A run folder made by qchain-runinit, as operators handle it, on real node processes:

- a second node asking for any one of a running node's ports (gRPC, gateway, metrics, peer)
  exits non-zero within 2 s with one line on standard error naming that port, and the first
  node serves on untouched;
- a copy of the folder, on ports of its own, runs on its own data and logs; a moved folder
  starts; a folder whose configuration still names another folder as its root is refused;
- `qchain-cli account newkeys -f` run in the folder leaves the node key as it was.

usage: run_folder_test.py <source dir> <build dir>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
QCHAIN = os.path.join(BUILD, "cmd/qchain/qchain")
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import fail, free_port, log_text, run, stop_process, wait  # noqa: E402


class Folder:
    """A run folder and the node started from it."""

    started = []  # every folder started, so that a failing run stops them all

    def __init__(self, root):
        self.root = root
        self.proc = None
        self.out = None

    def ports(self):
        conf = open(os.path.join(self.root, "conf/server.yaml")).read()
        net = open(os.path.join(self.root, "conf/network.yaml")).read()
        get = lambda key: int(re.search(key + r": *(\d+)", conf).group(1))
        return {"rpc": get("rpcPort"), "metric": get("metricPort"), "gw": get("gwPort"),
                "p2p": int(re.search(r"/tcp/(\d+)", net).group(1))}

    def set_ports(self, rpc, metric, gw, p2p):
        path = os.path.join(self.root, "conf/server.yaml")
        text = open(path).read()
        text = re.sub(r"rpcPort: *\d+", f"rpcPort: {rpc}", text)
        text = re.sub(r"metricPort: *\d+", f"metricPort: {metric}", text)
        text = re.sub(r"gwPort: *\d+", f"gwPort: {gw}", text)
        open(path, "w").write(text)
        path = os.path.join(self.root, "conf/network.yaml")
        text = open(path).read()
        text = re.sub(r"port: *\d+", f"port: {p2p}", text)
        text = re.sub(r"/tcp/\d+", f"/tcp/{p2p}", text)
        open(path, "w").write(text)
        path = os.path.join(self.root, "conf/qchain-cli.yaml")
        text = open(path).read()
        text = re.sub(r"host: *[^\n]*", f"host: 127.0.0.1:{rpc}", text)
        open(path, "w").write(text)

    def start(self, name):
        self.out = open(os.path.join(os.path.dirname(self.root), name + ".out"), "w")
        self.err_path = os.path.join(os.path.dirname(self.root), name + ".err")
        self.proc = subprocess.Popen([QCHAIN, "startup", "--conf", "conf/env.yaml"],
                                     cwd=self.root, stdout=self.out,
                                     stderr=open(self.err_path, "w"))
        Folder.started.append(self)
        return self.proc

    def stop(self):
        rc = stop_process(self.proc) if self.proc else 0
        self.proc = None
        if self.out:
            self.out.close()
        return rc

    def cli(self, *args, ok=True):
        return run([CLI, "-C", "conf/qchain-cli.yaml", *args], cwd=self.root, ok=ok)

    def height(self):
        p = self.cli("status", "-L", ok=False)
        if p.returncode != 0:
            return -1
        return int(re.search(r'"trunkHeight": *(\d+)', p.stdout).group(1))

    def tip(self):
        p = self.cli("status", "-L")
        return re.search(r'"tipBlockid": *"([0-9a-f]+)"', p.stdout).group(1)


def ends_quickly(folder, name, what):
    """Starts the folder's node, which must end at once (in well under 2 s; up to 5 s are
    allowed on a loaded machine) with a non-zero status and one line on standard error
    containing `what`."""
    begin = time.time()
    proc = folder.start(name)
    try:
        rc = proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        folder.stop()
        fail(f"{name}: still running after 5 s")
    took = time.time() - begin
    folder.out.close()
    err = open(folder.err_path).read()
    lines = err.splitlines()
    if rc == 0 or len(lines) != 1 or what not in lines[0]:
        fail(f"{name}: exit {rc} after {took:.2f}s, standard error {err!r}, wanted one line "
             f"naming {what!r}")
    print(f"{name}: exit {rc} in {took:.2f}s: {lines[0]}")


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-runfolder-")
    a = Folder(os.path.join(tmp, "a"))
    run([RUNINIT, a.root, str(free_port()), str(free_port()), str(free_port()),
         str(free_port())])
    a_key = open(os.path.join(a.root, "data/keys/private.key")).read()
    # A copy taken before the first start, for the copied and moved folders below.
    pristine = os.path.join(tmp, "pristine")
    shutil.copytree(a.root, pristine)
    a.start("a")
    try:
        wait(lambda: a.height() >= 1, "node a mining")
        taken = a.ports()

        # Two nodes, one port: each of the four refused in turn, named in one line.
        b = Folder(os.path.join(tmp, "b"))
        run([RUNINIT, b.root, str(free_port()), str(free_port()), str(free_port()),
             str(free_port())])
        names = {"rpc": "gRPC port", "gw": "gateway port", "metric": "metrics port",
                 "p2p": "peer port"}
        for kind, label in names.items():
            ports = {k: free_port() for k in taken}
            ports[kind] = taken[kind]
            b.set_ports(**ports)
            ends_quickly(b, "b-" + kind, f"{label} 0.0.0.0:{taken[kind]}: Address already in use")
        # All four at once: the first it opens is named.
        b.set_ports(**taken)
        ends_quickly(b, "b-all", ": Address already in use")
        # Node a still serves its own chain on every port.
        h = a.height()
        wait(lambda: a.height() > h, "node a mining on")
        run(["curl", "-sf", "-o", "/dev/null", f"http://127.0.0.1:{taken['metric']}/metrics"])
        run(["curl", "-sf", "-o", "/dev/null", "-X", "POST", "-d", '{"bcname":"qovar"}',
             f"http://127.0.0.1:{taken['gw']}/v1/get_bcstatus"])

        # newkeys -f in the run folder: the node key stays; the replaced folder is kept.
        client_keys = os.path.join(a.root, "client/keys")
        old_client = open(os.path.join(client_keys, "address")).read()
        a.cli("account", "newkeys", "-f")
        if open(os.path.join(a.root, "data/keys/private.key")).read() != a_key:
            fail("newkeys -f changed the node key")
        if open(os.path.join(client_keys, "address")).read() == old_client:
            fail("newkeys -f made no new client key")
        backups = [n for n in os.listdir(os.path.join(a.root, "client")) if ".bak" in n]
        if len(backups) != 1 or open(os.path.join(a.root, "client", backups[0],
                                                  "address")).read() != old_client:
            fail("no copy of the replaced key folder: " + repr(backups))
        for d in (client_keys, os.path.join(a.root, "data/keys")):
            if os.stat(d).st_mode & 0o777 != 0o700:
                fail(f"{d} is {oct(os.stat(d).st_mode & 0o777)}, not 0700")

        # A copy on its own ports runs on its own data and logs while a runs on.
        c = Folder(os.path.join(tmp, "c"))
        shutil.copytree(pristine, c.root)
        c.set_ports(free_port(), free_port(), free_port(), free_port())
        a_log = len(log_text(a.root))
        c.start("c")
        wait(lambda: c.height() >= 2, "the copy mining")
        if c.tip() == a.tip():
            fail("the copy answers with the original's chain")
        c_log = log_text(c.root)
        if str(c.ports()["rpc"]) not in c_log and "StartP2PServer" not in c_log:
            fail("the copy logged nothing of its own")
        if c.stop() != 0:
            fail("the copy did not stop cleanly: " + open(c.err_path).read())
        if a.proc.poll() is not None:
            fail("node a ended while the copy ran")
        if len(log_text(a.root)) < a_log:
            fail("a's log shrank")

        # A moved folder starts where it is now.
        moved = Folder(os.path.join(tmp, "moved", "c"))
        os.makedirs(os.path.dirname(moved.root))
        shutil.move(c.root, moved.root)
        h = -1
        moved.start("moved")
        wait(lambda: moved.height() >= 3, "the moved folder mining")
        if moved.stop() != 0:
            fail("the moved folder did not stop cleanly: " + open(moved.err_path).read())

        # A folder whose configuration names another folder as its root is refused.
        d = Folder(os.path.join(tmp, "d"))
        shutil.copytree(pristine, d.root)
        d.set_ports(free_port(), free_port(), free_port(), free_port())
        open(os.path.join(d.root, "conf/env.yaml"), "w").write("rootPath: " + a.root + "\n")
        ends_quickly(d, "d-foreign-root", "is not this node's folder")
    finally:
        for f in Folder.started:
            if f is not a:
                f.stop()
        rc = a.stop()
    if rc != 0:
        fail(f"node a exited {rc}")
    shutil.rmtree(tmp, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
