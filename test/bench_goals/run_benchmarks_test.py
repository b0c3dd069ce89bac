#!/usr/bin/env python3
"""scripts/run-benchmarks over a build folder of stand-in benchmark binaries and a stand-in
`openssl` on PATH: which binaries run and with what flags, gm_bench run once (by gm.sh), the
`openssl speed` rounds parsed into the samples file, the load and wall-time lines, and the goals
report with its closing note, whatever the caller's working folder.

usage: run_benchmarks_test.py <source dir>
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SRC = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                      os.path.join(os.path.dirname(__file__), "../.."))
SCRIPT = os.path.join(SRC, "scripts", "run-benchmarks")

# A benchmark binary: logs its arguments and writes the JSON it is given, with rows of `rows`.
FAKE_BENCH = """#!/usr/bin/env bash
echo "$(basename "$0") $*" >> "$CALLS"
out=""
for a; do case "$a" in --benchmark_out=*) out="${a#*=}" ;; esac; done
[ -z "$out" ] || cp "$(dirname "$0")/$(basename "$0").rows" "$out"
"""

# `openssl speed` as OpenSSL 3 prints it (wall-clock with -elapsed; -multi prints the
# summed rates last); other commands print a line.
FAKE_OPENSSL = r"""#!/usr/bin/env bash
echo "openssl $*" >> "$CALLS"
case " $* " in
  *" speed "*" -multi "*) rates="300000.0  90000.0" ;;
  *" speed "*" ecdsap256 "*) rates="40000.0  12000.0" ;;
  *) echo "openssl stand-in: $*"; exit 0 ;;
esac
echo "version: 3.0.19"
echo "                              sign    verify    sign/s verify/s"
echo " 256 bits ecdsa (nistp256)   0.0000s   0.0001s  $rates"
"""


def run(name, **counters):
    return {"name": name, "run_name": name, "run_type": "iteration", "repetitions": 3,
            "threads": 1, "iterations": 1, "real_time": 1.0, "cpu_time": 1.0,
            "time_unit": "ms", **counters}


class RunBenchmarksTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        d = self.tmp.name
        self.build = os.path.join(d, "build")
        self.out = os.path.join(d, "out")
        self.calls = os.path.join(d, "calls.txt")
        os.makedirs(os.path.join(self.build, "bench"))
        os.makedirs(os.path.join(d, "bin"))
        rows = {
            "crypto_bench": [run("BM_ClientSignECDSA/min_time:0.050/repeats:25", **{"sign/s": v})
                             for v in (41000, 42000, 43000)],
            "gm_bench": [], "other_bench": [],
            "stateeng_bench": [run("BM_PostSignedTransfers/8/iterations:1/repeats:5/manual_time",
                                   **{"tx/s": 80000})],
        }
        for name, runs in rows.items():
            path = os.path.join(self.build, "bench", name)
            with open(path, "w") as f:
                f.write(FAKE_BENCH)
            os.chmod(path, 0o755)
            with open(path + ".rows", "w") as f:
                json.dump({"benchmarks": runs}, f)
        with open(os.path.join(d, "bin", "openssl"), "w") as f:
            f.write(FAKE_OPENSSL)
        os.chmod(os.path.join(d, "bin", "openssl"), 0o755)
        self.env = dict(os.environ, CALLS=self.calls,
                        PATH=os.path.join(d, "bin") + ":" + os.environ["PATH"])
        for k in ("BENCH_ONLY", "BENCH_REPETITIONS", "BENCH_MIN_TIME"):
            self.env.pop(k, None)

    def tearDown(self):
        self.tmp.cleanup()

    def script(self, **env):
        # Run from an unrelated folder: the script finds its sources by its own path.
        p = subprocess.run([SCRIPT, self.build, self.out], cwd=self.tmp.name,
                           env=dict(self.env, **env), capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(self.calls) as f:
            return p.stdout, f.read().splitlines()

    def test_selected_binaries_flags_rounds_and_report(self):
        os.makedirs(self.out)
        with open(os.path.join(self.out, "times.txt"), "w") as f:
            f.write("== stale_bench took 1 s\n")
        stdout, calls = self.script(BENCH_ONLY="crypto_bench gm_bench gm.sh")
        benches = [c for c in calls if not c.startswith("openssl ")]
        # Only the named binaries; gm_bench once, from gm.sh, its JSON in the output folder.
        self.assertEqual([c.split()[0] for c in benches], ["crypto_bench", "gm_bench"], calls)
        crypto, gm = benches
        for flag in ("--benchmark_min_time=0.1", "--benchmark_repetitions=5",
                     "--benchmark_enable_random_interleaving=true",
                     f"--benchmark_out={self.out}/crypto_bench.json"):
            self.assertIn(flag, crypto.split())
        self.assertIn(f"--benchmark_out={self.out}/gm_bench.json", gm.split())
        # One `openssl speed` round before crypto_bench and one at the end, parsed.
        with open(os.path.join(self.out, "openssl.txt")) as f:
            self.assertEqual(f.read().splitlines(),
                             ["one 40000.0 12000.0", "multi8 300000.0 90000.0"] * 2)
        with open(os.path.join(self.out, "times.txt")) as f:
            times = f.read()
        self.assertRegex(times, r"^== crypto_bench took \d+ s\n== bench/gm.sh took \d+ s\n$")
        with open(os.path.join(self.out, "load.txt")) as f:
            load = f.read().splitlines()
        self.assertRegex(load[0], r"^machine: \d+ cores; load average \(1, 5, 15 min\) at start: ")
        self.assertRegex(load[1], r"^load average at end: .*; the run took \d+ s$")
        # The report: load lines first, the sign goal from the parsed rounds, the note last.
        report = stdout[stdout.index("== goals\n") + len("== goals\n"):]
        self.assertEqual(report.splitlines()[:2], load)
        self.assertRegex(report, r"client sign / openssl speed sign, one core +1\.05 +≥ 1\.00")
        self.assertTrue(report.rstrip().endswith("the machine was."), report[-300:])

    def test_repetitions_and_time_are_settable(self):
        _, calls = self.script(BENCH_ONLY="other_bench", BENCH_REPETITIONS="7",
                               BENCH_MIN_TIME="0.3")
        benches = [c for c in calls if not c.startswith("openssl ")]
        self.assertEqual(len(benches), 1, calls)
        self.assertIn("--benchmark_repetitions=7", benches[0].split())
        self.assertIn("--benchmark_min_time=0.3", benches[0].split())
        self.assertNotIn("--benchmark_enable_random_interleaving=true", benches[0].split())
        # Without crypto, posting or play binaries, the end round alone.
        with open(os.path.join(self.out, "openssl.txt")) as f:
            self.assertEqual(len(f.read().splitlines()), 2)

    def test_posting_runs_again_beside_busy_loops(self):
        # The loops a pass starts are gone once it ends: no shell loop outlives the script.
        def loops():
            me = os.getpid()
            found = []
            for pid in os.listdir("/proc"):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        stat = f.read()
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        env = f.read()
                except OSError:
                    continue
                if pid.isdigit() and int(pid) != me and f"CALLS={self.calls}".encode() in env:
                    found.append(stat)
            return found

        stdout, calls = self.script(BENCH_ONLY="stateeng_bench", BENCH_LOADED_LOOPS="2")
        benches = [c.split() for c in calls if c.startswith("stateeng_bench ")]
        self.assertEqual(len(benches), 2, calls)
        loaded = benches[1]
        self.assertIn("--benchmark_filter=BM_PostSignedTransfers/8/|BM_OpenSSLSpeedVerify/8/",
                      loaded)
        self.assertIn("--benchmark_enable_random_interleaving=true", loaded)
        self.assertIn(f"--benchmark_out={self.out}/stateeng_loaded.json", loaded)
        self.assertTrue(os.path.exists(os.path.join(self.out, "stateeng_loaded.json")))
        with open(os.path.join(self.out, "load.txt")) as f:
            self.assertRegex(f.read(), r"\nloaded pass: 2 busy loops; load average at its end: ")
        self.assertIn("posting 8 threads beside busy loops / 8-process bound under the same load",
                      stdout)
        self.assertEqual(loops(), [])
        # None asked: the pass is skipped and says so.
        _, calls = self.script(BENCH_ONLY="stateeng_bench", BENCH_LOADED_LOOPS="0")
        self.assertEqual(len([c for c in calls if c.startswith("stateeng_bench ")]), 3, calls)
        with open(os.path.join(self.out, "load.txt")) as f:
            self.assertIn("loaded pass: skipped", f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
