"""Two builds of bench_leaves side by side: each case runs in turn on build A
and build B (A B A B ...), in fresh processes, so that both see the same
machine; prints each figure's median for both and B's speed-up over A per
pair (A's time over B's for times per item, B's rate over A's for rates).

    python bench/leaf_speed.py OLD_BUILD_DIR NEW_BUILD_DIR [--nets DIR] [--rounds N] [--seconds S] [CASE ...]

A build directory is a CMake tree built with benchmarks (scripts/dev_build.sh)
holding bench/bench_leaves; a tree older than bench/bench_leaves.cpp needs the
file copied into its bench/ before it is built. The networks come from
bench/make_bench_networks.py. The checksums of the two
builds must agree: a faster build that chose other moves is no faster build.
"""
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASES = ["choice1", "choice1_nn", "choice2", "choice3", "rollout", "td_gameplan", "td_single", "breakdown"]
LINE = re.compile(r"^(.*?): (-?[0-9.]+) (\S+)$")


def run(build, nets, case, seconds):
    exe = os.path.join(build, "bench", "bench_leaves")
    out = subprocess.run([exe, nets, case, str(seconds)], check=True, capture_output=True, text=True).stdout
    figures, checks = {}, {}
    for line in out.splitlines():
        if line.startswith("checksum"):
            k, v = line.split(":", 1)
            checks[k] = v.strip()
            continue
        m = LINE.match(line)
        if m and not line.startswith("load average"):
            figures[m.group(1)] = (float(m.group(2)), m.group(3))
    load = re.search(r"load average ([0-9.]+)", out)
    return figures, checks, float(load.group(1)) if load else 0.0


def main(argv):
    args = list(argv)

    def option(name, default):
        if name in args:
            i = args.index(name)
            v = args[i + 1]
            del args[i:i + 2]
            return v
        return default

    nets = option("--nets", os.path.join(ROOT, "build", "bench-nets"))
    rounds = int(option("--rounds", "3"))
    seconds = float(option("--seconds", "2"))
    a, b = args[0], args[1]
    cases = args[2:] or CASES
    print(f"A = {a}\nB = {b}\nnetworks {nets}; {rounds} rounds of {seconds} s per case and build")
    for case in cases:
        fa, fb, ratios, loads = {}, {}, {}, []
        for _ in range(rounds):
            ra, ca, la = run(a, nets, case, seconds)
            rb, cb, lb = run(b, nets, case, seconds)
            loads += [la, lb]
            if ca != cb:
                print(f"  !! {case}: checksums differ: A {ca} B {cb}")
            for k, (v, unit) in ra.items():
                fa.setdefault(k, []).append(v)
                if k in rb and v and rb[k][0]:
                    fb.setdefault(k, []).append(rb[k][0])
                    ratios.setdefault(k, []).append(v / rb[k][0] if unit == "us" else rb[k][0] / v)
        print(f"\n[{case}] load average {min(loads):.1f}-{max(loads):.1f}")
        for k in fa:
            r = ratios.get(k, [0])
            print(f"  {k[:64]:<64} A {statistics.median(fa[k]):>10.1f}  B {statistics.median(fb.get(k, [0])):>10.1f}"
                  f"  speed-up {statistics.median(r):5.2f}x (min {min(r):.2f}, max {max(r):.2f})")


if __name__ == "__main__":
    main(sys.argv[1:])
