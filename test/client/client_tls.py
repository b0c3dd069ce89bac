#!/usr/bin/env python3
"""The client's TLS settings against a node whose gRPC server requires TLS with client
certificates, all made by the openssl command line: with "tls" enabled in its configuration the
client is answered; in plain text, or with a certificate from another authority, it fails with
status 255. The node's HTTP gateway, which calls the gRPC server from inside the node, answers
as well.

usage: client_tls.py <source dir> <build dir>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

SRC, BUILD = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import fail, free_port, stop_process  # noqa: E402
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")


def sh(*args, cwd=None):
    p = subprocess.run(list(args), cwd=cwd, capture_output=True, text=True)
    if p.returncode != 0:
        fail(" ".join(args) + ": " + p.stderr)
    return p.stdout


def make_ca(d, name):
    os.makedirs(d, exist_ok=True)
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=" + name, "-keyout", os.path.join(d, "ca.key"), "-out", os.path.join(d, "ca.crt"))


def issue(ca, d, cn, san):
    os.makedirs(d, exist_ok=True)
    ext = os.path.join(d, "ext.cnf")
    open(ext, "w").write("subjectAltName=" + san + "\n")
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-keyout",
       os.path.join(d, "private.key"), "-out", os.path.join(d, "req.csr"))
    sh("openssl", "x509", "-req", "-in", os.path.join(d, "req.csr"), "-CA",
       os.path.join(ca, "ca.crt"), "-CAkey", os.path.join(ca, "ca.key"), "-CAcreateserial",
       "-days", "2", "-extfile", ext, "-out", os.path.join(d, "key.pem"))
    shutil.copy(os.path.join(ca, "ca.crt"), os.path.join(d, "cert.crt"))


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-client-tls-")
    run_dir = os.path.join(tmp, "run")
    rpc, gw = free_port(), free_port()
    env_file = sh(os.path.join(BUILD, "cmd/runinit/qchain-runinit"), run_dir, str(rpc),
                  str(free_port()), str(free_port()), str(gw)).strip()
    make_ca(os.path.join(tmp, "ca"), "qchain test ca")
    make_ca(os.path.join(tmp, "other"), "another ca")
    issue(os.path.join(tmp, "ca"), os.path.join(run_dir, "data/tls"), "node", "DNS:localhost")
    issue(os.path.join(tmp, "ca"), os.path.join(tmp, "client"), "client", "DNS:client")
    issue(os.path.join(tmp, "other"), os.path.join(tmp, "stranger"), "stranger", "DNS:stranger")
    with open(os.path.join(run_dir, "conf/server.yaml"), "a") as f:
        f.write("\nenableTls: true\n")
    log = open(os.path.join(tmp, "node.out"), "w")
    node = subprocess.Popen([os.path.join(BUILD, "cmd/qchain/qchain"), "startup", "--conf",
                             env_file], cwd=run_dir, stdout=log, stderr=subprocess.STDOUT)

    def conf(name, tls_dir):
        path = os.path.join(tmp, name + ".yaml")
        body = f"host: 127.0.0.1:{rpc}\nname: qovar\n"
        if tls_dir:
            body += f"tls:\n  enable: true\n  cert: {tls_dir}\n  server: localhost\n"
        open(path, "w").write(body)
        return path

    def status(path):
        return subprocess.run([CLI, "-C", path, "status", "-L"], capture_output=True, text=True,
                              timeout=30)

    try:
        good = conf("good", os.path.join(tmp, "client"))
        deadline = time.time() + 60
        while status(good).returncode != 0:
            if time.time() > deadline or node.poll() is not None:
                fail("no TLS answer: " + status(good).stdout + open(log.name).read()[-2000:])
            time.sleep(0.3)
        if '"trunkHeight"' not in status(good).stdout:
            fail("status over TLS: " + status(good).stdout)
        for name, tls_dir in (("plain", None), ("stranger", os.path.join(tmp, "stranger"))):
            p = status(conf(name, tls_dir))
            if p.returncode != 255 or not p.stdout.strip():
                fail(f"{name} client: {p.returncode} {p.stdout!r}")
        with urllib.request.urlopen(f"http://127.0.0.1:{gw}/v1/get_bcchains", timeout=30) as r:
            body = json.loads(r.read())
        if "qovar" not in body.get("blockchains", []):
            fail("the gateway of a TLS node: " + json.dumps(body))
        print("ok")
    finally:
        stop_process(node)
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
