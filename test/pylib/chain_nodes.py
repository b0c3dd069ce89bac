"""Node processes of one chain for end-to-end tests: a node in its own directory (made by
qchain-runinit), configured on free loopback ports, started and stopped, and qchain-cli run
against it."""
import fcntl
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time


def sanitizer_kinds(build):
    """The sanitizers the build folder was configured with, as CMake was given them
    ("address,undefined", "thread"); "" for a plain build."""
    try:
        for line in open(os.path.join(build, "CMakeCache.txt")):
            if line.startswith("QCHAIN_SANITIZE:"):
                return line.strip().split("=", 1)[1]
    except OSError:
        pass
    return ""


def sanitized(build):
    """Whether the build folder is a sanitizer build (its nodes run slower)."""
    return sanitizer_kinds(build) != ""


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def log_text(root, wf=False):
    """All a node logged under <root>/logs, its main log or (wf) its warnings log: the files the
    hourly rotation set aside, oldest first, then the current one. A test that reads only the
    current file loses what was written before the last full hour."""
    base = os.path.join(root, "logs", "qchain.log.wf" if wf else "qchain.log")
    parts = []
    for path in sorted(glob.glob(base + ".[0-9]*")) + [base]:
        try:
            with open(path, errors="replace") as f:
                parts.append(f.read())
        except FileNotFoundError:
            pass
    return "".join(parts)


_PORT_LOCKS = []  # reservations held until the process exits


def free_port():
    """A loopback port no one listens on and no other test of the suite holds: taken below the
    kernel's ephemeral range and reserved through the same lock files as the C++ tests'
    FreePort() (lib/testing)."""
    first, count = 15000, 17000
    folder = "/tmp/qchain-test-ports"
    os.makedirs(folder, exist_ok=True)
    try:
        os.chmod(folder, 0o1777)
    except OSError:
        pass
    start = (os.getpid() * 2654435761 + int(time.time())) % count
    for i in range(count):
        port = first + (start + i) % count
        try:
            fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                os.close(fd)
                continue
        _PORT_LOCKS.append(fd)
        return port
    fail("no free loopback port")


def run(args, cwd=None, ok=True):
    p = subprocess.run(list(args), cwd=cwd, capture_output=True, text=True, timeout=60)
    if ok and p.returncode != 0:
        fail(" ".join(args) + ": " + p.stdout + p.stderr)
    return p


def spend_node_key(root):
    """Points the client configuration of the run folder `root` (made by qchain-runinit, whose
    client has a key of its own) at the node key, which holds the chain's coins."""
    path = os.path.join(root, "conf/qchain-cli.yaml")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(re.sub(r"keys: *[^\n]*", "keys: ./data/keys", text))


def init_run_folder(build, run_dir, spend=True):
    """Lays out a one-node run folder on free ports with qchain-runinit and, with `spend`,
    points its client at the node key (spend_node_key). Returns the gRPC port."""
    rpc = free_port()
    subprocess.run([os.path.join(build, "cmd/runinit/qchain-runinit"), run_dir, str(rpc),
                    str(free_port()), str(free_port()), str(free_port())],
                   check=True, capture_output=True)
    if spend:
        spend_node_key(run_dir)
    return rpc


def start_run_node(src, build, run_dir, log):
    """Starts scripts/run-node on the run folder `run_dir` (laid out already, or made now on its
    default ports); its output goes to the open file `log`."""
    return subprocess.Popen([os.path.join(src, "scripts/run-node")],
                            env=dict(os.environ, BUILD_DIR=build, RUN_DIR=run_dir), stdout=log,
                            stderr=subprocess.STDOUT, cwd=src)


def wait(cond, what, timeout=120):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if cond():
                return
        except (ValueError, KeyError, IndexError, TypeError):
            pass
        time.sleep(0.3)
    fail("timed out waiting for " + what)


class Cli:
    """qchain-cli of the build `build`, run in the folder `cwd` with the client configuration
    `conf` (relative to `cwd`); a failing command fails the test unless `ok=False`."""

    def __init__(self, build, cwd, conf="conf/qchain-cli.yaml"):
        self.cli = os.path.join(build, "cmd/client/qchain-cli")
        self.cwd, self.conf = cwd, conf

    def run(self, *args, keys=None, ok=True):
        cmd = [self.cli, "-C", self.conf, *args] + (["--keys", keys] if keys else [])
        p = subprocess.run(cmd, cwd=self.cwd, capture_output=True, text=True, timeout=60)
        if ok and p.returncode != 0:
            fail(f"qchain-cli {' '.join(args)} exited {p.returncode}: {p.stdout}{p.stderr}")
        return p

    def out(self, *args, keys=None):
        return self.run(*args, keys=keys).stdout

    def txid(self, *args, keys=None):
        """Runs a command that posts a transaction: the id it printed."""
        out = self.out(*args, keys=keys)
        m = re.search(r"Tx id: ([0-9a-f]{64})", out) or \
            re.search(r"^([0-9a-f]{64})\s*$", out, re.M)
        if not m:
            fail(f"{' '.join(args)} printed no id: {out}")
        return m.group(1)

    def tx(self, txid):
        """The transaction as `tx query` prints it, None when the node has none."""
        p = self.run("tx", "query", txid, ok=False)
        return json.loads(p.stdout) if p.returncode == 0 else None

    def confirmed(self, txid):
        t = self.tx(txid)
        return bool(t and t["blockid"])

    def height(self):
        return json.loads(self.out("status", "-L"))[0]["ledger"]["trunkHeight"]

    def wait(self, cond, what, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                if cond():
                    return
            except (subprocess.TimeoutExpired, ValueError, KeyError, IndexError):
                pass
            time.sleep(0.3)
        fail("timed out waiting for " + what)

    def mined(self, txid, timeout=60):
        """Waits until the transaction is in a block: its id."""
        self.wait(lambda: self.confirmed(txid), "transaction " + txid, timeout)
        return txid


def stop_process(proc, timeout=30):
    """Stops a process with SIGTERM, killed after `timeout` seconds: its exit status, -1 when
    killed."""
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return -1


def finish_node(rc, log, tmp):
    """After a node ended with `rc`: closes its output file `log`; a node that did not exit 0
    fails the test with the output's tail, else `tmp` is removed."""
    log.close()
    if rc != 0:
        print(open(log.name).read()[-3000:])
        fail(f"the node exited {rc} on SIGTERM")
    shutil.rmtree(tmp, ignore_errors=True)


def stop_nodes(nodes, tmp, tail):
    """Stops every node; when one did not exit 0, prints the last `tail` characters of each
    node's output and fails the test."""
    bad = [n.name for n in nodes if n.stop() != 0]
    if bad:
        for n in nodes:
            with open(os.path.join(tmp, n.name + ".out")) as f:
                print(n.name, f.read()[-tail:])
        fail("nodes that did not exit 0: " + ",".join(bad))


class Node:
    """One node process of the chain in tmp/name, its output in tmp/name.out. With `crypto`
    the client is configured for that crypto kind; every node's gateway gets a free port
    (`gateway` kept for callers that name it). Every client output is kept in `outputs`."""

    def __init__(self, build, tmp, name, crypto=None, gateway=False):
        self.qchain = os.path.join(build, "cmd/qchain/qchain")
        self.client = os.path.join(build, "cmd/client/qchain-cli")
        self.tmp, self.name = tmp, name
        self.root = os.path.join(tmp, name)
        self.crypto, self.gateway = crypto, gateway
        self.rpc, self.metric, self.p2p = free_port(), free_port(), free_port()
        self.proc = None
        self.outputs = []

    def make_netkey(self):
        """A network key of this node's own (the libp2p identity of "p2pv2")."""
        keys = os.path.join(self.root, "data/netkeys")
        shutil.rmtree(keys, ignore_errors=True)
        run([self.client, "netURL", "gen", "--path", keys])

    def p2p_address(self):
        """The node's "p2pv2" multiaddress, ending in its peer id."""
        keys = os.path.join(self.root, "data/netkeys")
        p = run([self.client, "netURL", "preview", "--port", str(self.p2p), "--path", keys])
        return p.stdout.strip().splitlines()[-1]

    def configure(self, peers, module="p2pv1"):
        """network.yaml naming `peers` as static nodes over the transport `module`; "p2pv2"
        needs every node's make_netkey first."""
        conf = os.path.join(self.root, "conf")
        with open(os.path.join(conf, "env.yaml"), "w") as f:
            f.write("rootPath: " + self.root + "\n")
        with open(os.path.join(conf, "server.yaml")) as f:
            server = f.read()
        server = re.sub(r"rpcPort: *\d+", f"rpcPort: {self.rpc}", server)
        server = re.sub(r"metricPort: *\d+", f"metricPort: {self.metric}", server)
        # Every node has a gateway port of its own: a port another node holds ends the start.
        server = re.sub(r"gwPort: *\d+", f"gwPort: {free_port()}", server)
        with open(os.path.join(conf, "server.yaml"), "w") as f:
            f.write(server)
        if module == "p2pv2":
            peer_list = ", ".join(f'"{p.p2p_address()}"' for p in peers)
        else:
            peer_list = ", ".join(f'"127.0.0.1:{p.p2p}"' for p in peers)
        with open(os.path.join(conf, "network.yaml"), "w") as f:
            f.write(f"module: {module}\naddress: /ip4/127.0.0.1/tcp/{self.p2p}\nisTls: false\n"
                    f"timeout: 3\nstaticNodes:\n  qovar: [{peer_list}]\n")
        crypto = f"crypto: {self.crypto}\n" if self.crypto else ""
        with open(os.path.join(conf, "qchain-cli.yaml"), "w") as f:
            f.write(f"host: 127.0.0.1:{self.rpc}\nname: qovar\nkeys: ./data/keys\n{crypto}")

    def start(self):
        self.log = open(os.path.join(self.tmp, self.name + ".out"), "a")
        self.proc = subprocess.Popen(
            [self.qchain, "startup", "--conf", os.path.join(self.root, "conf/env.yaml")],
            cwd=self.root, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc is None:
            return 0
        rc = stop_process(self.proc, timeout=60)
        self.proc = None
        self.log.close()
        return rc

    def cli(self, *args, keys=None, ok=True):
        cmd = [self.client, "-C", "conf/qchain-cli.yaml", *args]
        if keys:
            cmd += ["--keys", keys]
        p = run(cmd, cwd=self.root, ok=ok)
        self.outputs.append(p.stdout + p.stderr)
        return p

    def tip(self):
        """The ledger part of the node's status, or None while it does not answer."""
        p = self.cli("status", "-L", ok=False)
        return json.loads(p.stdout)[0]["ledger"] if p.returncode == 0 else None

    def height(self):
        tip = self.tip()
        return tip["trunkHeight"] if tip else -1

    def confirmed(self, txid):
        p = self.cli("tx", "query", txid, ok=False)
        return p.returncode == 0 and json.loads(p.stdout)["blockid"] != ""

    def balance(self, who):
        return self.cli("account", "balance", who).stdout.strip()

    def block(self, height):
        return json.loads(self.cli("block", "-N", str(height)).stdout)

    def block_id(self, height):
        """The id of the block at this height, or None while the node has none there."""
        p = self.cli("block", "-N", str(height), ok=False)
        return json.loads(p.stdout)["blockid"] if p.returncode == 0 else None


def settle(nodes, height, timeout=90):
    """Waits until every node holds one block at this height: blocks near the tips may still
    change while a fork or a walk-back resolves, and one block id there fixes the chain below."""
    wait(lambda: len({n.block_id(height) for n in nodes}) == 1 and
         nodes[0].block_id(height) is not None,
         f"every node holding one block at height {height}", timeout=timeout)
