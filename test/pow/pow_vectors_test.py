#!/usr/bin/env python3
"""Checks the pow kind's target arithmetic against a formulation of its own in Python big
integers: compact decoding and encoding, the proof bound at 2^(256 - t), the retarget step over
random spans and whole chains over random block-time series.

usage: pow_vectors_test.py <pow_oracle binary> [<random rounds>]
"""
import random
import subprocess
import sys

ORACLE = None
ROUNDS = 300


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


# ---- the rules, as the kind's description states them ----

def set_compact(c):
    """(value, negative, overflow) of a compact target."""
    size, word = c >> 24, c & 0x007FFFFF
    value = word >> (8 * (3 - size)) if size <= 3 else word << (8 * (size - 3))
    negative = value != 0 and (c & 0x00800000) != 0
    overflow = word != 0 and (size > 34 or (word > 0xFF and size > 33) or
                              (word > 0xFFFF and size > 32))
    return value, negative, overflow


def get_compact(v):
    """(compact, valid) of a non-negative integer."""
    size = (v.bit_length() + 7) // 8
    if size <= 3:
        word = ((v % 2**64) << (8 * (3 - size))) % 2**32
    else:
        word = (v >> (8 * (size - 3))) % 2**32
    if word & 0x00800000:
        word >>= 8
        size += 1
    return (word | ((size % 256) << 24)) % 2**32, size <= 255


def proofed(default, maximum, t, ident):
    n = int.from_bytes(ident, "big")
    if default <= 256:
        return t <= 256 and n <= 2 ** (256 - t)
    value, neg, ovf = set_compact(t)
    if neg or ovf or value < set_compact(maximum)[0]:
        return False
    return n <= value


def retarget(default, maximum, expected, prev, actual):
    actual = min(max(actual, expected // 4), 4 * expected)
    if default <= 256:
        q = (2 ** prev * expected) // actual
        bits = q.bit_length() - 1 if q else 0
        return min(bits, maximum)
    t = (set_compact(prev)[0] * actual) // expected
    if t < set_compact(maximum)[0]:
        return maximum
    # Above the greatest target a form holds without overflow, 0xffff * 2^240, no block could
    # be proved: that target is taken.
    if t > 0xFFFF * 2**240:
        return 0x2100FFFF
    enc, valid = get_compact(t)
    _, neg, ovf = set_compact(enc)
    assert valid and not neg and not ovf
    return enc


def chain_bits(default, gap, period, maximum, spans_ms):
    """Target bits of heights 1..n; block 0 at time 0, block i spans_ms[i-1] after i-1."""
    times = [0]
    for s in spans_ms:
        times.append(times[-1] + s)
    bits = [0]  # the genesis block carries none
    expected = period * (gap - 1)
    for nxt in range(1, len(spans_ms) + 1):
        if nxt <= gap:
            bits.append(default)
            continue
        base = nxt - 2
        prev = bits[base]
        if nxt % gap != 0:
            bits.append(prev)
            continue
        first = base - (gap - 1)
        actual = times[base] - times[first]  # ms
        bits.append(retarget(default, maximum, expected, prev, actual))
    return bits[1:]


# ---- the oracle ----

class Oracle:
    def __init__(self):
        self.p = subprocess.Popen([ORACLE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        out = self.p.stdout.readline().strip()
        if out.startswith("error"):
            fail(f"{line!r}: {out}")
        return out

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def hexval(v):
    return "-" if v == 0 else format(v, "x").rjust((v.bit_length() + 7) // 8 * 2, "0")


def main():
    global ORACLE, ROUNDS
    ORACLE = sys.argv[1]
    ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS
    rnd = random.Random(46)
    o = Oracle()
    checks = 0

    # Compact vectors of the description, then random ones.
    fixed = [0x1D00FFFF, 0x04123456, 0x01123456, 0x04923456, 0xFF123456, 0x01003456,
             0x2100FFFF, 0x21010000, 0x00000000, 0x80000000, 0x00800000]
    assert set_compact(0x1D00FFFF) == (0xFFFF * 2**208, False, False)
    assert set_compact(0x04123456)[0] == 0x12345600
    assert set_compact(0x01123456)[0] == 0x12
    assert set_compact(0x04923456)[1] and set_compact(0xFF123456)[2]
    assert get_compact(0x800000) == (0x04008000, True)
    for c in fixed + [rnd.getrandbits(32) for _ in range(ROUNDS)] + \
            [(rnd.randrange(0, 40) << 24) | rnd.getrandbits(24) for _ in range(ROUNDS)]:
        value, neg, ovf = set_compact(c)
        got = o.ask(f"decode {c}").split()
        want = [hexval(value) if not ovf else got[0], str(int(neg)), str(int(ovf))]
        if got != want:
            fail(f"decode {c:#x}: got {got}, want {want}")
        checks += 1
    for v in [0, 0x12, 0x80, 0x800000, 0x7FFFFF, 0xFFFF * 2**208, 2**2040, 2**2032] + \
            [rnd.getrandbits(rnd.randrange(1, 300)) for _ in range(ROUNDS)]:
        enc, valid = get_compact(v)
        got = o.ask(f"encode {hexval(v)}")
        if got != f"{enc} {int(valid)}":
            fail(f"encode {v:#x}: got {got}, want {enc} {int(valid)}")
        checks += 1

    # The proof bound, exactly at 2^(256 - t) and beside it.
    for t in [0, 1, 7, 8, 9, 100, 255, 256, 257] + [rnd.randrange(0, 257) for _ in range(50)]:
        at = 2 ** (256 - t) if t <= 256 else 0
        for n in {at, at + 1, max(at - 1, 0), 2**256 - 1}:
            if n >= 2**256:
                continue
            ident = n.to_bytes(32, "big")
            got = o.ask(f"proofed 8 30 {t} {ident.hex()}")
            if got != str(int(proofed(8, 30, t, ident))):
                fail(f"proofed t={t} id={n:#x}: got {got}")
            checks += 1
    for t in [0x1D00FFFF, 0x1E00FFFF, 0x1C00FFFF, 0x1D80FFFF, 0x2300FFFF]:
        value = set_compact(t)[0]
        for n in {value, value + 1, max(value - 1, 0)}:
            if n >= 2**256:
                continue
            ident = n.to_bytes(32, "big")
            got = o.ask(f"proofed {0x1E00FFFF} {0x1D00FFFF} {t} {ident.hex()}")
            if got != str(int(proofed(0x1E00FFFF, 0x1D00FFFF, t, ident))):
                fail(f"compact proofed t={t:#x} id={n:#x}: got {got}")
            checks += 1

    # The retarget step: agreement, at most two bits either way, monotone in the span, never
    # above the maximum.
    for _ in range(ROUNDS):
        expected = rnd.randrange(4, 100000)
        prev = rnd.randrange(0, 60)
        maximum = rnd.randrange(prev, 80)
        spans = sorted(rnd.randrange(-10, 6 * expected) for _ in range(6))
        got = [int(o.ask(f"retarget 8 {maximum} {expected} {prev} {s}")) for s in spans]
        want = [retarget(8, maximum, expected, prev, s) for s in spans]
        if got != want:
            fail(f"retarget e={expected} prev={prev} max={maximum} spans={spans}: {got} != {want}")
        for g in got:
            if g > maximum or (g != maximum and abs(g - prev) > 2):
                fail(f"retarget moved {prev} to {g} (max {maximum})")
        if any(a < b for a, b in zip(got, got[1:])):
            fail(f"retarget not monotone in the span: {spans} -> {got}")
        checks += len(spans)
    cmax = 0x1D00FFFF
    for _ in range(ROUNDS):
        expected = rnd.randrange(4, 100000)
        prev = (rnd.randrange(0x1D, 0x21) << 24) | rnd.randrange(0x8000, 0x7FFFFF)
        spans = sorted(rnd.randrange(-10, 6 * expected) for _ in range(6))
        got = [int(o.ask(f"retarget {0x1E00FFFF} {cmax} {expected} {prev} {s}")) for s in spans]
        want = [retarget(0x1E00FFFF, cmax, expected, prev, s) for s in spans]
        if got != want:
            fail(f"compact retarget prev={prev:#x} spans={spans}: {got} != {want}")
        targets = [set_compact(g)[0] for g in got]
        if any(a > b for a, b in zip(targets, targets[1:])):
            fail(f"compact target not monotone in the span: {spans} -> {got}")
        if any(t < set_compact(cmax)[0] for t in targets):
            fail(f"compact target above the hardest: {got}")
        checks += len(spans)

    # The description's example: gap 10, 20 ms a block, expected 180 ms.
    assert retarget(8, 30, 180, 10, 90) == 11 and retarget(8, 30, 180, 10, 360) == 9
    # Whole chains over random block-time series, both modes.
    for mode in ("leading", "compact"):
        for _ in range(max(ROUNDS // 10, 5)):
            gap = rnd.randrange(2, 12)
            period = rnd.randrange(2, 200)
            if period * (gap - 1) < 4:
                period = 4
            n = rnd.randrange(gap, 6 * gap + 3)
            style = rnd.choice(["fast", "slow", "mixed", "exact"])
            def span():
                if style == "fast":
                    return rnd.randrange(0, period)
                if style == "slow":
                    return rnd.randrange(period, 10 * period)
                if style == "exact":
                    return period
                return rnd.randrange(0, 5 * period)
            spans = [span() for _ in range(n)]
            if mode == "leading":
                default, maximum = rnd.randrange(0, 20), rnd.randrange(20, 257)
            else:
                default, maximum = 0x1E00FFFF, 0x1D00FFFF
            got = o.ask(f"chain {default} {gap} {period} {maximum} " +
                        " ".join(map(str, spans))).split()
            want = [str(b) for b in chain_bits(default, gap, period, maximum, spans)]
            if got != want:
                fail(f"chain {mode} gap={gap} period={period} spans={spans}:\n {got}\n {want}")
            checks += len(spans)
    # Heights 21 and 22 carry the bits of 19 and 20.
    bits = [int(b) for b in o.ask("chain 8 10 20 30 " + " ".join(["10"] * 22)).split()]
    if bits[19] != 9 or bits[20] != bits[18] or bits[21] != bits[19]:
        fail(f"heights 20..22: {bits[19:22]}")
    o.close()
    print(f"ok: {checks} answers agree")


if __name__ == "__main__":
    main()
