"""The event service of a real node, subscribed to by an independent grpc-js client.

The node is laid out by scripts/run-node over a key and a genesis made here, so that blocks
come every 200 ms. A range from 10 to 12 streams exactly the heights 10 and 11 and ends
normally; five open subscriptions from one address make a sixth fail with
"maximum connections exceeded", and a new one is admitted once one of the five ends.

    events_e2e.py <source dir> <build dir> <npm dir>
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

SRC, BUILD, NPM = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import fail, finish_node, free_port, stop_process  # noqa: E402
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")


def genesis(miner):
    return json.dumps({
        "version": "1", "crypto": "default", "maxblocksize": "128", "award": "1000000",
        "decimals": "8", "award_decay": {"height_gap": 31536000, "ratio": 1},
        "gas_price": {"cpu_rate": 0, "mem_rate": 0, "disk_rate": 0, "xfee_rate": 0},
        "predistribution": [{"address": miner, "quota": "100000000000000000000"}],
        "genesis_consensus": {"name": "single",
                              "config": {"miner": miner, "period": "200", "version": "1"}}})


def subscriber(rpc, *args):
    p = subprocess.run(["node", os.path.join(SRC, "test/events/subscribe.js"),
                        os.path.join(SRC, "service/pb"), f"127.0.0.1:{rpc}", *args],
                       env=dict(os.environ, NODE_PATH=os.path.join(NPM, "node_modules")),
                       capture_output=True, text=True, timeout=90)
    if p.returncode != 0:
        fail(f"subscribe.js {args}: {p.stdout}{p.stderr}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-events-e2e-")
    run_dir = os.path.join(tmp, "run")
    keys = os.path.join(run_dir, "data/keys")
    subprocess.run([CLI, "account", "newkeys", "-o", keys], check=True, capture_output=True)
    os.chmod(keys, 0o700)
    miner = open(os.path.join(keys, "address")).read().strip()
    os.makedirs(os.path.join(run_dir, "conf"))
    with open(os.path.join(run_dir, "conf/qovar.genesis.json"), "w") as f:
        f.write(genesis(miner))

    rpc = free_port()
    log = open(os.path.join(tmp, "node.out"), "w")
    env = dict(os.environ, BUILD_DIR=BUILD, RUN_DIR=run_dir, RPC_PORT=str(rpc),
               METRIC_PORT=str(free_port()), P2P_PORT=str(free_port()), GW_PORT=str(free_port()))
    node = subprocess.Popen([os.path.join(SRC, "scripts/run-node")], env=env, stdout=log,
                            stderr=subprocess.STDOUT, cwd=SRC)
    try:
        deadline = time.time() + 60
        while True:
            try:
                with socket.create_connection(("127.0.0.1", rpc), timeout=1):
                    break
            except OSError:
                if time.time() > deadline or node.poll() is not None:
                    fail("the node did not start: " + open(log.name).read())
                time.sleep(0.2)

        # Waits for heights the chain has not reached yet, then ends at the range's end.
        got = subscriber(rpc, "range", "qovar", "10", "12")
        if (got.get("heights"), got.get("code")) != ([10, 11], 0):
            fail("range 10 to 12: " + json.dumps(got))

        got = subscriber(rpc, "limit", "qovar")
        if got.get("sixth") != {"code": 2, "details": "maximum connections exceeded"}:
            fail("sixth subscription: " + json.dumps(got))
        if not isinstance(got.get("after"), int) or got["after"] < 10:
            fail("a subscription after one ended: " + json.dumps(got))
        print("ok", json.dumps(got))
    finally:
        finish_node(stop_process(node), log, tmp)


if __name__ == "__main__":
    main()
