#!/usr/bin/env python3
"""Four real node processes of one delegated-proof-of-stake chain over the gRPC stream transport
on loopback. Term 1 is served by the initial proposers; governance tokens are initialised and
handed out, candidates nominate themselves and are voted for by transactions signed here and
posted through the node API; a later term is served by the voted proposers on every node, in
the order of their ballots, and every block comes from the proposer of its timestamp's slot as
this script computes it on its own. Besides: the election report as Python's json writes it, a
lock of governance tokens refused outside the kind, a nomination whose read set leaves out the
nomination record refused, a proposer restarted mid-term that rebuilds the proposers in
force, and (without BFT) the initial proposers run on their ledgers from before the votes,
whose longer chain a voted proposer refuses with "invalid proposer". "qpos" adds chained BFT:
every certificate is checked here with python3-cryptography, one proposer is killed and the
others walk back over its slots, then it rejoins.

usage: vdpos_nodes_test.py <source dir> <build dir> [vdpos|qpos]
"""
import json
import os
import shutil
import signal
import sys
import tempfile
import time

SRC, BUILD = sys.argv[1], sys.argv[2]
MODE = sys.argv[3] if len(sys.argv) > 3 else "vdpos"
CLI = os.path.join(BUILD, "cmd/client/qchain-cli")
RUNINIT = os.path.join(BUILD, "cmd/runinit/qchain-runinit")

sys.path.insert(0, os.path.join(SRC, "test/pylib"))
from chain_nodes import Node, fail, log_text, run, sanitized, settle, stop_nodes, wait  # noqa: E402
from chain_api import Chain, stubs  # noqa: E402
from qc_check import check_justify  # noqa: E402

BFT = MODE == "qpos"
PERIOD, ALT, TERM_GAP, BLOCK_NUM = 1000, 1000, 1000, 2
PROPOSERS = 4 if BFT else 2
NAME, BUCKET = ("qpos", "$qpos") if BFT else ("vdpos", "$vdpos")


class Schedule:
    """The term, position and block position of an instant, by the windows of the schedule."""

    def __init__(self, start_ms):
        self.i = start_ms
        self.S = ALT + (BLOCK_NUM - 1) * PERIOD
        self.T = TERM_GAP + PROPOSERS * (BLOCK_NUM - 1) * PERIOD + (PROPOSERS - 1) * ALT

    def at(self, ts_ns):
        m = ts_ns // 1000000
        if m < self.i:
            return 0, 0, 0
        k = (m - self.i) // self.T
        lo = self.i + k * self.T
        for p in range(PROPOSERS):
            f = lo + TERM_GAP + p * self.S
            if f - PERIOD < m < f:
                return k + 1, p, 0
            for b in range(1, BLOCK_NUM):
                if f + (b - 1) * PERIOD <= m < f + b * PERIOD:
                    return k + 1, p, b
        return k + 1, -1, -1


def genesis(init, start_ns):
    config = {"version": "1", "proposer_num": str(PROPOSERS), "period": str(PERIOD),
              "alternate_interval": str(ALT), "term_interval": str(TERM_GAP),
              "block_num": str(BLOCK_NUM), "timestamp": str(start_ns), "vote_unit_price": "1",
              "init_proposer": {"1": init}}
    if BFT:
        config["bft_config"] = {}
    return json.dumps({
        "version": "1", "crypto": "default", "maxblocksize": "128", "award": "1000000", "nofee": True,
        "decimals": "8", "award_decay": {"height_gap": 31536000, "ratio": 1},
        "gas_price": {"cpu_rate": 0, "mem_rate": 0, "disk_rate": 0, "xfee_rate": 0},
        "predistribution": [{"address": init[0], "quota": "100000000000000000000"}],
        "genesis_consensus": {"name": "vdpos", "config": config},
    }, separators=(",", ":"))


def canonical(body):
    """The election report as Python writes it: members keyed by address sorted, compact,
    revocation items in their fixed member order."""
    d = json.loads(body)
    if list(d) != ["nominate", "revoke", "vote"]:
        fail("report members: " + ",".join(d))

    def c(o):
        return json.dumps(o, sort_keys=True, separators=(",", ":"))

    revoke = "{" + ",".join(
        json.dumps(k) + ":[" + ",".join(
            '{"RevokeType":%s,"Ballot":%d,"TargetAddress":%s}' % (
                json.dumps(i["RevokeType"]), i["Ballot"], json.dumps(i["TargetAddress"]))
            for i in v) + "]" for k, v in sorted(d["revoke"].items())) + "}"
    return '{"nominate":' + c(d["nominate"]) + ',"revoke":' + revoke + ',"vote":' + c(
        d["vote"]) + "}"


def main():
    tmp = tempfile.mkdtemp(prefix="qchain-" + MODE + "-")
    stubs(SRC, tmp)
    if os.environ.get("QCHAIN_KEEP"):
        print("keeping", tmp)
    names = ("a", "b", "c", "d")
    nodes = [Node(BUILD, tmp, n) for n in names]
    keys, addrs, pubkeys = {}, {}, {}
    for n in nodes:
        d = os.path.join(tmp, n.name + "-keys")
        run([CLI, "account", "newkeys", "-o", d])
        keys[n.name] = d
        addrs[n.name] = open(os.path.join(d, "address")).read().strip()
        k = json.loads(open(os.path.join(d, "public.key")).read())
        pubkeys[addrs[n.name]] = (int(k["X"]), int(k["Y"]))
    init = [addrs[x] for x in names[:PROPOSERS]]
    # The elected order: candidates by ballots, most first.
    ballots = {"d": 40, "c": 30, "b": 20, "a": 10} if BFT else {"d": 50, "c": 30}
    elected = [addrs[x] for x in sorted(ballots, key=lambda x: -ballots[x])]
    # Term 1 starts now, half a period off the period grid.
    start_ms = time.time_ns() // 1000000 // 1000 * 1000 + 500
    sched = Schedule(start_ms)
    a = nodes[0]
    os.makedirs(os.path.join(a.root, "conf"), exist_ok=True)
    os.makedirs(os.path.join(a.root, "data"), exist_ok=True)
    shutil.copytree(keys["a"], os.path.join(a.root, "data/keys"))
    with open(os.path.join(a.root, "conf/qovar.genesis.json"), "w") as f:
        f.write(genesis(init, start_ms * 1000000))
    run([RUNINIT, a.root, str(a.rpc), str(a.metric), str(a.p2p)])
    for n in nodes[1:]:
        shutil.copytree(a.root, n.root)
        shutil.rmtree(os.path.join(n.root, "data/keys"))
        shutil.copytree(keys[n.name], os.path.join(n.root, "data/keys"))
    for n in nodes:
        n.configure([p for p in nodes if p is not n])
    stale = []  # a and b on their ledgers from before the votes
    try:
        for n in nodes:
            n.start()
        wait(lambda: all(n.height() >= 3 for n in nodes), "every node at height 3", timeout=120)
        api = {x: Chain(a, keys[x]) for x in names}
        b_height = nodes[1].height

        def call(who, contract, method, args):
            return api[who].request("qkernel", contract, method,
                                    {k: v.encode() for k, v in args.items()})

        def post_all(steps):
            txs = [api[who].post([call(who, c, m, args)], []) for who, c, m, args in steps]
            wait(lambda: all(api["a"].confirmed(t) for t in txs), "transactions confirmed",
                 timeout=90)

        # A lock of governance tokens is for the consensus kinds only.
        _, err = api["a"].preexec([call("a", "$govern_token", "Lock", {
            "from": addrs["a"], "amount": "1", "lock_type": "vdpos"})], addrs["a"], [])
        if "no authority to LockGovernTokens" not in err:
            fail("an ordinary Lock was not refused: " + err)
        post_all([("a", "$govern_token", "Init", {})])
        post_all([("a", "$govern_token", "Transfer", {"to": addrs[x], "amount": "1000"})
                  for x in names[1:]])
        # The last nomination comes after the refused one below.
        late = "a" if BFT else "b"
        post_all([(x, BUCKET, "nominateCandidate", {"candidate": addrs[x], "amount": "100"})
                  for x in ballots if x != late])

        # A nomination whose read set leaves out the nomination record would rewrite it from
        # nothing; every verifier refuses it.
        key = (NAME + "_1_nominate").encode()

        def drop(resp):
            keep = [i for i in resp.inputs if not (i.bucket == BUCKET and i.key == key)]
            if len(keep) == len(resp.inputs):
                fail("the nomination's read set does not hold the nomination record")
            del resp.inputs[:]
            resp.inputs.extend(keep)
        why = api[late].post([call(late, BUCKET, "nominateCandidate",
                                   {"candidate": addrs[late], "amount": "5"})], [],
                             edit=drop, expect_error="RWSet of transaction invalid")
        print("a nomination without the record in its read set:", why)
        if late in ballots:
            post_all([(late, BUCKET, "nominateCandidate",
                       {"candidate": addrs[late], "amount": "100"})])
        if not BFT:
            # The initial proposers' ledgers as they stand before any vote: copies of a and b
            # run on them from now on, cut off from the others, as the initial proposers of a
            # chain that never sees the election (in the plain build only: see below).
            for n in nodes[:2]:
                if n.stop() != 0:
                    fail(f"{n.name} did not exit 0 on SIGTERM")
                if not sanitized(BUILD):
                    copy = Node(BUILD, tmp, n.name + "-before")
                    shutil.copytree(n.root, copy.root)
                    shutil.rmtree(os.path.join(copy.root, "logs"), ignore_errors=True)
                    stale.append(copy)
                n.start()
            for n in stale:
                n.configure([p for p in stale if p is not n])
                n.start()
            wait(lambda: a.height() >= 0 and b_height() >= 0, "a and b answering", timeout=60)
        post_all([("a", BUCKET, "voteCandidate", {"candidate": addrs[x], "amount": str(v)})
                  for x, v in ballots.items()])
        voted_at = a.height()

        resp, err = api["a"].preexec([call("a", BUCKET, "getVdposInfos", {})], addrs["a"], [])
        if resp is None:
            fail("getVdposInfos: " + err)
        body = resp.responses[0].body.decode()
        if canonical(body) != body:
            fail("the election report is not canonical: " + body)
        report = json.loads(body)
        if sorted(report["nominate"]) != sorted(addrs[x] for x in ballots):
            fail("nominated: " + ",".join(report["nominate"]))
        for x, v in ballots.items():
            if report["vote"][addrs[x]] != {addrs["a"]: v}:
                fail("votes of %s: %s" % (x, report["vote"][addrs[x]]))

        # The voted proposers take over from a later term, on every node.
        def block_or_none(n, h):
            """Block h of node n, or None while it has none there (a walk-back may have cut
            its tip)."""
            p = n.cli("block", "-N", str(h), ok=False)
            return json.loads(p.stdout) if p.returncode == 0 else None

        settled_blocks = {}

        def switched():
            # Blocks a few below the tips no longer change: each is read once (a client call
            # per block is slow in a sanitized build).
            top = min(n.height() for n in nodes)
            terms = {}
            for h in range(voted_at, top + 1):
                b = settled_blocks.get(h) or block_or_none(a, h)
                if b is None:
                    return False
                if h < top - 3:
                    settled_blocks[h] = b
                t, p, _ = sched.at(int(b["timestamp"]))
                if b["proposer"] == elected[p] and b["proposer"] != init[p]:
                    terms[t] = True
            return len(terms) >= 2
        wait(switched, "two terms served by the voted proposers",
             timeout=450 if sanitized(BUILD) else 150)

        def status(n):
            st = api["a"].pb.ConsensusStatRequest(bcname="qovar")
            return Chain(n, keys[n.name]).api.GetConsensusStatus(st)
        for n in nodes:
            info = json.loads(status(n).validators_info)
            if info["validators"] != elected:
                fail(f"{n.name} reports proposers {info['validators']}")
            if status(n).consensus_name != NAME:
                fail(f"{n.name} reports the kind {status(n).consensus_name}")

        # A proposer restarted mid-term rebuilds the proposers in force before it mines.
        restart = nodes[names.index("c")]
        if restart.stop() != 0:
            fail("c did not exit 0 on SIGTERM")
        restart.start()

        def rebuilt():
            try:
                return json.loads(status(restart).validators_info)["validators"]
            except api["a"].grpc.RpcError:
                return None
        wait(lambda: rebuilt() is not None, "c answering again", timeout=60)
        if rebuilt() != elected:
            fail("c restarted with proposers " + str(rebuilt()))
        after = a.height()
        wait(lambda: any((block_or_none(a, h) or {}).get("proposer") == addrs["c"]
                         for h in range(after + 1, a.height() + 1)),
             "c proposing again after its restart", timeout=90)

        if BFT:
            # One proposer killed: its slots pass without blocks, the others walk back over
            # uncertified blocks and go on; it rejoins and catches up.
            victim = nodes[names.index("b")]
            victim.proc.send_signal(signal.SIGKILL)
            victim.proc.wait()
            victim.proc = None
            victim.log.close()
            h = a.height()
            live = [n for n in nodes if n is not victim]
            wait(lambda: min(n.height() for n in live) >= h + 6, "three proposers going on",
                 timeout=120)
            victim.start()
            wait(lambda: victim.height() >= min(n.height() for n in live) - 1, "b rejoined",
                 timeout=120)

        # Every node holds one chain; every block comes from the proposer of its slot, first
        # the initial proposers, then (once, at a term's start) the voted ones.
        # Below the tips, which a walk-back may still cut.
        top = min(n.height() for n in nodes) - (2 if BFT else 0)
        settle(nodes, top)
        blocks_at_top = nodes[2].block(top)["blockid"]
        switched_term = None
        init_terms = set()
        below = []
        for h in range(1, top + 1):
            blocks = [n.block(h) for n in nodes]
            if len({b["blockid"] for b in blocks}) != 1:
                fail(f"the nodes differ at height {h}")
            b = blocks[0]
            t, p, bp = sched.at(int(b["timestamp"]))
            if bp < 0 or p < 0:
                fail(f"block {h} stamped outside any window")
            if int(b.get("curTerm", 0)) != t:
                fail(f"block {h} stores term {b.get('curTerm')}, its time says {t}")
            if b["proposer"] == init[p] and (switched_term is None or init == elected):
                init_terms.add(t)
            elif b["proposer"] == elected[p]:
                if switched_term is None:
                    switched_term = t
                    if t in init_terms:
                        fail(f"the proposers changed inside term {t}")
                elif t < switched_term:
                    fail(f"block {h} goes back to an earlier term")
            else:
                fail(f"block {h} of term {t} position {p} by {b['proposer']}")
            if BFT and h >= 2:
                check_justify(b, below, pubkeys)
            below.append(b["blockid"])
        if switched_term is None or switched_term < 2:
            fail("the voted proposers never took over")
        if not BFT and sanitized(BUILD):
            # Its timing (c pulling in d's slots from a and b) does not hold under a
            # sanitizer's slowdown: the refusal is shown by the plain build.
            print("the unscheduled proposers' run is left to the plain build")
        elif not BFT:
            # A block from an unscheduled proposer: the copies of a and b, on their ledgers
            # from before the votes and cut off from the others, have gone on as the initial
            # proposers; they make the longer chain while c and d are down, and c, started
            # beside them and beside d, refuses their blocks as the election it holds names d
            # and c for those slots.
            c, d = nodes[2], nodes[3]
            # c's tip, which stays until it starts again: the height the copies must pass.
            tip_c = c.height()
            for n in [c] + [n for n in nodes if n is not c]:
                if n.stop() != 0:
                    fail(f"{n.name} did not exit 0 on SIGTERM")
            held = c.root
            top_c = top
            wait(lambda: stale[0].height() > max(tip_c, top_c) + 3, "a and b past c's height",
                 timeout=120)
            # d up beside c: before each turn c syncs with its fellow proposer, for up to a
            # minute when it cannot reach it, and only then pulls from a and b. With d there
            # that sync ends at once; d reaches only c, so a and b stay apart from it.
            d.configure([c])
            c.configure(stale + [d])
            d.start()
            c.start()

            def refused():
                return any("consensus:vdpos:CheckMinerMatch: invalid proposer" in line and
                           ("have=" + addrs["a"] in line or "have=" + addrs["b"] in line)
                           for line in log_text(held, wf=True).splitlines())
            wait(refused, "c refusing a block of a or b with \"invalid proposer\"", timeout=480)
            wait(lambda: c.height() >= top_c, "c answering", timeout=60)
            if c.block(top_c)["blockid"] != blocks_at_top:
                fail("c left its chain for the unscheduled proposers' one")
            print("the initial proposers' blocks in the voted proposers' slots: refused")
        print("ok", MODE, top, "blocks; voted proposers from term", switched_term)
    finally:
        stop_nodes([n for n in nodes + stale if n.proc is not None], tmp, 3000)
        if not os.environ.get("QCHAIN_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
