"""HNSW build: Kivo before and after insertion from the codes, at 1 and 2 threads,
against hnswlib (float32) and USearch (i8), M 32, ef_construction 200, in one run.

Each configuration builds in a fresh process: build seconds, the growth of resident
memory during the build (the peak, VmHWM after resetting it, minus the resident size
before) and after it (final), per vector; then, for the graphs that search one query
at a time from Python, recall@10 and queries/s at ef 10-64. Processor and load
averages are recorded with every configuration.

  PYTHONPATH=build/kivo-site python bench/hnsw_build.py --set real \\
      --kivo-before build/kivo-site-main --out bench/results/hnsw_build-real

`--set real` reads the cached 30,000 x 384 passage embeddings (bench/kb_data.py; it
refuses to embed them itself when they are absent), `--set synthetic --n 100000`
draws the seeded Gaussian mixture of kb_data.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import kb_data  # noqa: E402
from machine import processor  # noqa: E402

EFS = [10, 16, 24, 32, 48, 64]
M, EFC, K = 32, 200, 10


def rss_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def worker(args) -> None:
    base = np.ascontiguousarray(np.load(args.base), dtype=np.float32)
    queries = np.ascontiguousarray(np.load(args.queries), dtype=np.float32)
    truth = np.load(args.truth)[:, :K]
    n, dim = base.shape
    lib = args.lib
    if lib.startswith("kivo"):
        from kivo import Kivo
    elif lib == "hnswlib":
        import hnswlib
    else:
        from usearch.index import Index
    # Resident size with the data loaded and the library imported; then the
    # peak is reset so that VmHWM measures this build alone.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = rss_kib("VmRSS")
    load0 = os.getloadavg()
    t0 = time.perf_counter()
    c0 = time.process_time()
    if lib.startswith("kivo"):
        index = Kivo(dim, metric="cosine", index_type="hnsw", hnsw_m=M, hnsw_ef_construction=EFC)
        kw = {} if args.threads is None else {"threads": args.threads}
        index.add(np.arange(n, dtype=np.uint64), base, **kw)
        index.build()
    elif lib == "hnswlib":
        index = hnswlib.Index(space="cosine", dim=dim)
        index.init_index(max_elements=n, M=M, ef_construction=EFC, random_seed=7)
        index.add_items(base, np.arange(n), num_threads=args.threads or 1)
    else:
        index = Index(ndim=dim, metric="cos", dtype="i8", connectivity=M, expansion_add=EFC)
        index.add(np.arange(n), base, threads=args.threads or 1)
    seconds = time.perf_counter() - t0
    cpu = time.process_time() - c0
    peak = rss_kib("VmHWM")
    after = rss_kib("VmRSS")
    load1 = os.getloadavg()
    out = {"lib": lib, "threads": args.threads, "n": n, "dim": dim, "build_s": seconds, "build_cpu_s": cpu,
           "peak_B_per_vec": (peak - before) * 1024 / n, "final_B_per_vec": (after - before) * 1024 / n,
           "load_before": load0, "load_after": load1, "processor": processor()}
    if args.curve:
        curve = []
        for ef in EFS:
            if lib.startswith("kivo"):
                index.set_ef_search(ef)
                search = lambda q: [r["id"] for r in index.search(q, K)]  # noqa: E731
            elif lib == "hnswlib":
                index.set_ef(ef)
                search = lambda q: index.knn_query(q, k=K)[0][0].tolist()  # noqa: E731
            else:
                index.expansion_search = ef
                search = lambda q: index.search(q, K).keys.tolist()  # noqa: E731
            best = float("inf")
            for _ in range(2):
                t = time.perf_counter()
                got = [search(q) for q in queries]
                best = min(best, time.perf_counter() - t)
            hits = sum(len(set(g) & set(truth[i].tolist())) for i, g in enumerate(got))
            curve.append({"ef": ef, "recall": hits / (K * len(queries)), "qps": len(queries) / best})
        out["curve"] = curve
    print(json.dumps(out))


def run(args, ds, gt, lib, threads, curve, pythonpath):
    cmd = [sys.executable, __file__, "--worker", "--lib", lib, "--base", str(ds["base"]),
           "--queries", str(ds["queries"]), "--truth", str(gt)]
    if threads is not None:
        cmd += ["--threads", str(threads)]
    if curve:
        cmd.append("--curve")
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print(done.stderr, file=sys.stderr)
        return {"lib": lib, "threads": threads, "error": done.stderr[-500:]}
    r = json.loads(done.stdout.strip().splitlines()[-1])
    print(f"{lib:12} threads={threads}: build {r['build_s']:.1f} s (cpu {r['build_cpu_s']:.1f}), "
          f"peak {r['peak_B_per_vec']:.0f} B/vec, final {r['final_B_per_vec']:.0f} B/vec, "
          f"load {r['load_before'][0]:.1f}->{r['load_after'][0]:.1f}", flush=True)
    return r


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--lib")
    p.add_argument("--base")
    p.add_argument("--queries")
    p.add_argument("--truth")
    p.add_argument("--threads", type=int)
    p.add_argument("--curve", action="store_true")
    p.add_argument("--set", choices=["real", "synthetic"], default="real")
    p.add_argument("--n", type=int, default=100_000, help="synthetic base size")
    p.add_argument("--kivo-before", help="PYTHONPATH of the Kivo build to compare against")
    p.add_argument("--only", default="", help="comma-separated subset of configurations")
    p.add_argument("--out", default=None, help="path prefix for .json and .md results")
    args = p.parse_args()
    if args.worker:
        worker(args)
        return

    if args.set == "real":
        d = kb_data.CACHE_DIR / "real-docstrings-30000-1000-s7"
        if not (d / "base.npy").exists():
            raise SystemExit(f"{d} holds no embeddings yet; build them with bench/kb_data.py first")
        ds = kb_data.real_dataset(30000, 1000, 7, 1)
    else:
        ds = kb_data.synthetic_dataset(args.n, 1000, 384, 7)
    gt = kb_data.ground_truth(ds)["cosine"]
    here = os.environ.get("PYTHONPATH")
    configs = [
        ("kivo-before", None, True, args.kivo_before),
        ("kivo", None, True, here),
        ("kivo", 1, False, here),
        ("kivo", 2, True, here),
        ("hnswlib", 1, True, None),
        ("usearch-i8", 1, True, None),
        ("hnswlib", 2, False, None),
        ("usearch-i8", 2, False, None),
    ]
    only = {s for s in args.only.split(",") if s}
    results = {"set": args.set, "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
               "processor": processor(), "cores": os.cpu_count(), "load_start": os.getloadavg(), "runs": []}
    for lib, threads, curve, path in configs:
        if lib == "kivo-before" and path is None:
            continue
        if only and f"{lib}:{threads}" not in only and lib not in only:
            continue
        results["runs"].append(run(args, ds, gt, lib, threads, curve, path))
    results["load_end"] = os.getloadavg()
    if args.out:
        Path(args.out + ".json").write_text(json.dumps(results, indent=1))
        Path(args.out + ".md").write_text(report(results))
    print(report(results))


def report(res) -> str:
    lines = [f"# HNSW build, {res['set']} set ({res['runs'][0].get('n', '?')} x {res['runs'][0].get('dim', '?')}), "
             f"M {M}, ef_construction {EFC}", "",
             f"Run {res['started']} on {res['processor']}, {res['cores']} cores (shared); load averages "
             f"{', '.join(f'{x:.1f}' for x in res['load_start'])} at the start, "
             f"{', '.join(f'{x:.1f}' for x in res['load_end'])} at the end. Fresh process per row; peak and final "
             "are resident growth during and after the build, per vector.", "",
             "| library | threads | build s | CPU s | peak B/vec | final B/vec | peak/final | load (1 min) |",
             "|---|---|---|---|---|---|---|---|"]
    for r in res["runs"]:
        if "error" in r:
            lines.append(f"| {r['lib']} | {r['threads']} | failed | | | | | |")
            continue
        ratio = r["peak_B_per_vec"] / r["final_B_per_vec"] if r["final_B_per_vec"] > 0 else float("nan")
        lines.append(f"| {r['lib']} | {r['threads'] or 'left out'} | {r['build_s']:.1f} | {r['build_cpu_s']:.1f} | "
                     f"{r['peak_B_per_vec']:.0f} | {r['final_B_per_vec']:.0f} | {ratio:.2f} | "
                     f"{r['load_before'][0]:.1f} -> {r['load_after'][0]:.1f} |")
    lines += ["", "Recall@10 / queries per second (one query per call, one thread):", "",
              "| ef | " + " | ".join(f"{r['lib']} ({r['threads'] or 'left out'})" for r in res["runs"] if "curve" in r) + " |",
              "|---|" + "---|" * sum(1 for r in res["runs"] if "curve" in r)]
    for i, ef in enumerate(EFS):
        cells = [f"{r['curve'][i]['recall']:.3f} / {r['curve'][i]['qps']:,.0f}" for r in res["runs"] if "curve" in r]
        lines.append(f"| {ef} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
