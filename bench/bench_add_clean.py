"""What add() costs on clean data (no NaN or infinity), for comparing two builds of the
module: the NaN/infinity warning reads every value once before the engine encodes them.

Each build runs in its own process, the runs interleaved (A B A B ...) so that load on a
shared machine falls on both alike; each run adds the same float32 matrix to a new
brute-force index and the CPU time of add() alone is kept (time.process_time). Prints the
processor, the load average and, per build, the median and the minimum over the runs.

    python3 bench/bench_add_clean.py [--n 200000] [--dim 384] [--rounds 7] DIR_A [DIR_B]

DIR is a directory holding the package `kivo` (an installed site-packages, or a tree with
kivo/__init__.py and the built kivo/_kivo*.so).
"""
from __future__ import annotations

import argparse
import os
from machine import processor
import statistics
import subprocess
import sys

CHILD = """
import sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np
from kivo import Kivo
n, dim = int(sys.argv[2]), int(sys.argv[3])
data = np.random.default_rng(0).standard_normal((n, dim)).astype(np.float32)
ids = np.arange(n, dtype=np.uint64)
index = Kivo(dim)
start = time.process_time()
index.add(ids, data)
print(time.process_time() - start)
"""




def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=200000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("dirs", nargs="+")
    args = parser.parse_args()
    print(f"processor: {processor()}, load average at start: {os.getloadavg()}")
    times: dict[str, list[float]] = {d: [] for d in args.dirs}
    for _ in range(args.rounds):
        for d in args.dirs:
            out = subprocess.run([sys.executable, "-c", CHILD, d, str(args.n), str(args.dim)],
                                 capture_output=True, text=True, check=True)
            times[d].append(float(out.stdout))
    print(f"load average at end: {os.getloadavg()}")
    for d, t in times.items():
        print(f"{d}: add of {args.n} x {args.dim}: median {statistics.median(t):.4f} s, "
              f"min {min(t):.4f} s over {len(t)} runs")


if __name__ == "__main__":
    main()
