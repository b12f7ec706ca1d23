"""How long a brute-force remove() takes to stop after a signal (Ctrl-C): an index of
random 64-bit ids, half of them removed in one call, SIGALRM raising KeyboardInterrupt
after a few delays; prints when the exception arrived, that the index kept every vector,
and the time of the same removal uninterrupted. Wall-clock times on a shared machine:
the processor and load average are printed beside them.

    python3 bench/bench_interrupt.py [--n 4000000] [--dim 8]
"""
from __future__ import annotations

import argparse
import os
from machine import processor
import signal
import time

import numpy as np

from kivo import Kivo




def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=4_000_000)
    parser.add_argument("--dim", type=int, default=8)
    args = parser.parse_args()
    print(f"processor: {processor()}, load average at start: {os.getloadavg()}")
    rng = np.random.default_rng(0)
    ids = rng.integers(0, 2**63, args.n, dtype=np.uint64)
    index = Kivo(args.dim, metric="dot")
    index.add(ids, rng.standard_normal((args.n, args.dim)).astype(np.float32))

    def handler(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, handler)
    for delay in (0.05, 0.3, 0.8):
        signal.setitimer(signal.ITIMER_REAL, delay)
        start = time.monotonic()
        try:
            index.remove(ids[::2])
            print(f"signal at {delay:.2f} s: the removal finished first ({time.monotonic() - start:.3f} s)")
        except KeyboardInterrupt:
            print(f"signal at {delay:.2f} s: KeyboardInterrupt at {time.monotonic() - start:.3f} s, "
                  f"{len(index)} vectors kept")
        signal.setitimer(signal.ITIMER_REAL, 0)
    start = time.monotonic()
    removed = index.remove(ids[::2])
    print(f"uninterrupted: {removed} removed in {time.monotonic() - start:.3f} s")
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
