"""Replays the token contract's traces in the independent model and compares every step.

Usage: qtoken_model_test.py <qtoken_trace binary>
Each trace is a random call sequence (hostile texts mixed in) that the contract played; the
model must give the same success, body or error text, written keys and fee. After every step
the model's balances of each token add up to its supply and none is negative; with the key
rules off the same comparison holds and the model shows the minting the rules prevent.
"""

import json
import subprocess
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
from qtoken_model import ANY, Model, dec_token  # noqa: E402

HOLDER_EXTRA = ["QV1234567890123456@qtk"]


def as_int(text):
    """A stored balance; 0 for none (and for what a colliding key left there)."""
    try:
        return int(text)
    except ValueError:
        return 0


def supplies(model, holders):
    """(name, supply, Σ balances of holders) of every token the state holds."""
    out = []
    for key, value in model.state.items():
        if key.startswith("TOKEN_") and key.count("_") == 1 and value:
            name = key[len("TOKEN_"):]
            held = sum(as_int(model.state.get("TOKEN_" + name + "_" + h, "")) for h in holders)
            out.append((name, dec_token(value)["totalSupply"], held))
    return out


def run(binary, seed, steps, key_rules):
    args = [binary, str(seed), str(steps)] + ([] if key_rules else ["--no-key-rules"])
    trace = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
    accounts = trace["accounts"]
    holders = accounts + HOLDER_EXTRA
    model = Model(accounts, trace["fees"], key_rules)
    minted = False
    for i, s in enumerate(trace["steps"]):
        ok, text, writes, qfee = model.call(accounts[s["who"]], s["method"], s["args"])
        got = {"ok": ok, "text": text, "writes": writes, "qfee": qfee}
        want = {k: s[k] for k in got}
        if text.endswith(ANY) and not ok and not want["ok"] and want["text"].startswith(text[:-1]):
            got["text"] = want["text"]  # the decoder's own wording
        if got != want:
            return "seed %d step %d %s %s:\n  contract %s\n  model    %s" % (
                seed, i, s["method"], s["args"], want, got), minted
        for name, supply, held in supplies(model, holders):
            if key_rules and name in ("T", "U"):
                if held != supply:
                    return "seed %d step %d: %s holds %d of %d" % (seed, i, name, held,
                                                                   supply), minted
            if name in ("T", "U") and supply is not None and held > supply:
                minted = True
        for key, value in model.state.items():
            if key.startswith("TOKEN_") and value.startswith("-"):
                return "seed %d step %d: negative balance %s=%s" % (seed, i, key, value), minted
    return None, minted


def main():
    binary = sys.argv[1]
    passed = failed = 0
    for seed in range(1, 31):
        err, _ = run(binary, seed, 300, True)
        if err:
            print("FAIL", err)
            failed += 1
        else:
            passed += 1
    minted = False
    for seed in range(1, 201):
        err, m = run(binary, seed, 400, False)
        if err:
            print("FAIL (key rules off)", err)
            failed += 1
            break
        if m:
            minted = True
            print("key rules off: seed %d mints tokens in contract and model alike" % seed)
            break
    if minted:
        passed += 1
    else:
        print("FAIL: with the key rules off no sequence minted")
        failed += 1
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
