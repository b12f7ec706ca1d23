#!/usr/bin/env python3
"""Kivo with and without exact rescoring against hnswlib, FAISS and USearch, one core, one run.

Every configuration is built by a process of its own (or taken from a file an
earlier configuration saved), then measured by another fresh process, so that
memory the build freed cannot be reused by the load and hide its cost. The
measuring process loads the index and reports what it holds in anonymous and
file-backed resident memory (/proc/self/status RssAnon, RssFile, before and
after the load), then sweeps its knobs over the queries in one-thread batch
calls: recall@10 against the exact cosine top 10, queries per second (best of
--reps runs), and bytes read through system calls per query (/proc/self/io
rchar: the disk-mode rescoring reads its rows with pread, so they show there
and not in resident memory).

    PYTHONPATH=build/kivo-site /work/benchvenv/bin/python bench/rescore_compare.py --real

writes bench/results/rescore/<set>.json and .md (processor, load average before
and after, every point, and the issue's goals read off the curves).
"""

from __future__ import annotations

import argparse
import datetime as dt
import gc
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

from machine import processor  # noqa: E402

K = 10
M, EFC, NLIST = 32, 200, 256
EF_KIVO = [16, 24, 32, 48, 64, 96, 128]
EF_PEER = [10, 12, 14, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256]
NPROBE = [1, 2, 4, 8, 16, 32, 64]
# --short: fewer points per curve, for a loaded machine.
SHORT = {"EF_KIVO": [16, 32, 48, 64, 96], "EF_PEER": [10, 14, 20, 32, 48, 64, 96, 128, 256],
         "NPROBE": [1, 2, 4, 8, 16, 32, 64], "FACTORS": [1, 2, 4, 8]}
TARGETS = [0.95, 0.99, 0.995, 0.998]


def status_kib(field: str) -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rchar() -> int:
    with open("/proc/self/io") as fh:
        for line in fh:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def normalized(x: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(x / np.linalg.norm(x, axis=1, keepdims=True), dtype=np.float32)


# ---- files: each built once per run, in a process of its own -------------------------

def kivo_path(work: Path, kind: str, store: str) -> Path:
    return work / f"kivo-{kind}-{store}.kivo"


def build_kivo(work: Path, kind: str, store: str, base: np.ndarray) -> None:
    import kivo

    if store == "none":
        # The same index without its rescoring rows: the float16 file cut
        # before its section (24 header bytes, ids, rows, the 8-byte
        # checksum), which loads as a plain index with the same codes and graph.
        source = kivo_path(work, kind, "float16")
        build_kivo(work, kind, "float16", base)
        path = kivo_path(work, kind, "none")
        if not path.exists():
            data = source.read_bytes()
            n, dim = base.shape
            section = 24 + n * (8 + 2 * dim) + 8
            assert data[len(data) - section: len(data) - section + 4] == b"KVRS"
            path.write_bytes(data[: len(data) - section])
        return
    path = kivo_path(work, kind, store)
    if path.exists():
        return
    params = {"index_type": kind, "rescore": store}
    if kind == "hnsw":
        params.update(hnsw_m=M, hnsw_ef_construction=EFC)
    if kind == "ivf_flat":
        params.update(ivf_nlist=NLIST)
    index = kivo.Kivo(base.shape[1], **params)
    index.add(np.arange(len(base), dtype=np.uint64), np.ascontiguousarray(base))
    index.build()
    index.save(str(path))


def build(cfg: dict) -> None:
    base = np.load(cfg["base"])
    work = Path(cfg["work"])
    n, dim = base.shape
    lib = cfg["lib"]
    if lib == "kivo":
        build_kivo(work, cfg["kind"], cfg["store"], base)
    elif lib == "hnswlib":
        import hnswlib

        path = work / "hnswlib.bin"
        if not path.exists():
            index = hnswlib.Index(space="ip", dim=dim)
            index.init_index(max_elements=n, M=M, ef_construction=EFC, random_seed=1)
            index.set_num_threads(1)
            index.add_items(normalized(base), np.arange(n))
            index.save_index(str(path))
    elif lib == "faiss":
        import faiss

        faiss.omp_set_num_threads(1)
        path = work / f"faiss-{cfg['kind']}.index"
        if not path.exists():
            x = normalized(base)
            if cfg["kind"] == "hnsw":
                index = faiss.IndexHNSWFlat(dim, M, faiss.METRIC_INNER_PRODUCT)
                index.hnsw.efConstruction = EFC
            else:
                index = faiss.IndexIVFFlat(faiss.IndexFlatIP(dim), dim, NLIST, faiss.METRIC_INNER_PRODUCT)
                index.train(x)
            index.add(x)
            faiss.write_index(index, str(path))
    else:
        from usearch.index import Index

        path = work / f"usearch-{cfg['dtype']}.usearch"
        if not path.exists():
            index = Index(ndim=dim, metric="cos", dtype=cfg["dtype"], connectivity=M, expansion_add=EFC,
                          expansion_search=64)
            index.add(np.arange(n, dtype=np.uint64), normalized(base), threads=1)
            index.save(str(path))


# ---- one configuration measured, in a fresh process ------------------------------------

def measure(cfg: dict) -> dict:
    queries = normalized(np.load(cfg["queries"]))
    truth = np.load(cfg["truth"])[:, :K]
    work = Path(cfg["work"])
    n = cfg["n"]
    lib = cfg["lib"]
    # The library is imported (and its code mapped) before the baseline, so
    # the figures are what the loaded index holds.
    module = {"kivo": "kivo", "hnswlib": "hnswlib", "faiss": "faiss", "usearch": "usearch.index"}[lib]
    __import__(module)
    gc.collect()
    anon0, file0 = status_kib("RssAnon"), status_kib("RssFile")
    if lib == "kivo":
        import kivo

        kind, store = cfg["kind"], cfg["store"]
        index = kivo.Kivo.load(str(kivo_path(work, kind, store)), rescore_on_disk=cfg.get("disk", False))

        def search(factor):
            extra = {} if factor is None else {"rescore_factor": factor}
            return index.search_batch(queries, K, threads=1, **extra)[0]

        def set_knob(v):
            (index.set_ef_search if kind == "hnsw" else index.set_nprobe)(v)
    elif lib == "hnswlib":
        import hnswlib

        index = hnswlib.Index(space="ip", dim=queries.shape[1])
        index.load_index(str(work / "hnswlib.bin"), max_elements=n)
        index.set_num_threads(1)

        def search(factor):
            return index.knn_query(queries, k=K, num_threads=1)[0]

        def set_knob(v):
            index.set_ef(v)
    elif lib == "faiss":
        import faiss

        faiss.omp_set_num_threads(1)
        index = faiss.read_index(str(work / f"faiss-{cfg['kind']}.index"))

        def search(factor):
            return index.search(queries, K)[1]

        def set_knob(v):
            if cfg["kind"] == "hnsw":
                index.hnsw.efSearch = v
            else:
                index.nprobe = v
    else:
        from usearch.index import Index

        index = Index.restore(str(work / f"usearch-{cfg['dtype']}.usearch"), view=False)

        def search(factor):
            return index.search(queries, K, threads=1).keys

        def set_knob(v):
            index.expansion_search = v

    gc.collect()
    anon, file_backed = status_kib("RssAnon") - anon0, status_kib("RssFile") - file0
    rows = []
    for knob in cfg["knobs"] or [None]:
        if knob is not None:
            set_knob(knob)
        for factor in cfg.get("factors", [None]):
            search(factor)  # warm
            best, read = None, 0
            for _ in range(cfg["reps"]):
                read0 = rchar()
                t0 = time.perf_counter()
                ids = search(factor)
                seconds = time.perf_counter() - t0
                read = rchar() - read0
                best = seconds if best is None else min(best, seconds)
            ids = np.asarray(ids)
            hits = sum(len(set(map(int, ids[i])) & set(map(int, truth[i]))) for i in range(len(queries)))
            rows.append({"knob": knob, "factor": factor, "recall": hits / (K * len(queries)),
                         "qps": len(queries) / best, "bytes_read_per_query": read / len(queries)})
    return {"name": cfg["name"], "anon_bytes_per_vector": anon * 1024 / n,
            "file_bytes_per_vector": file_backed * 1024 / n, "rows": rows}


# ---- driver ------------------------------------------------------------------------

def configs(short: bool = False) -> list[dict]:
    if short:
        global EF_KIVO, EF_PEER
        EF_KIVO, EF_PEER = SHORT["EF_KIVO"], SHORT["EF_PEER"]
    f16 = SHORT["FACTORS"] if short else [1, 2, 3, 4, 8]
    return [
        {"name": "hnswlib f32", "lib": "hnswlib", "knobs": EF_PEER},
        {"name": "FAISS HNSWFlat", "lib": "faiss", "kind": "hnsw", "knobs": EF_PEER},
        {"name": "FAISS IVFFlat", "lib": "faiss", "kind": "ivf", "knobs": NPROBE},
        {"name": "USearch i8", "lib": "usearch", "dtype": "i8", "knobs": EF_PEER},
        {"name": "Kivo HNSW 4-bit", "lib": "kivo", "kind": "hnsw", "store": "none", "knobs": EF_KIVO},
        {"name": "Kivo HNSW + float16", "lib": "kivo", "kind": "hnsw", "store": "float16", "knobs": EF_KIVO,
         "factors": f16},
        {"name": "Kivo HNSW + float16 on disk", "lib": "kivo", "kind": "hnsw", "store": "float16", "disk": True,
         "knobs": EF_KIVO, "factors": [2, 4, 8]},
        {"name": "Kivo HNSW + int8", "lib": "kivo", "kind": "hnsw", "store": "int8", "knobs": EF_KIVO,
         "factors": [2, 4, 8]},
        {"name": "Kivo brute force 4-bit", "lib": "kivo", "kind": "brute_force", "store": "none", "knobs": []},
        {"name": "Kivo brute force + float16", "lib": "kivo", "kind": "brute_force", "store": "float16",
         "knobs": [], "factors": [1, 2, 4]},
        {"name": "Kivo IVF 4-bit", "lib": "kivo", "kind": "ivf_flat", "store": "none", "knobs": NPROBE},
        {"name": "Kivo IVF + float16", "lib": "kivo", "kind": "ivf_flat", "store": "float16", "knobs": NPROBE,
         "factors": [2, 4]},
    ]


def best_at(rows: list[dict], target: float):
    ok = [r for r in rows if r["recall"] >= target]
    return max(ok, key=lambda r: r["qps"]) if ok else None


def resident(r: dict) -> float:
    return r["anon_bytes_per_vector"] + r["file_bytes_per_vector"]


def point(b) -> str:
    if b is None:
        return "-"
    knob = "" if b["knob"] is None else f"knob {b['knob']}"
    factor = "" if b["factor"] is None else f"x{b['factor']}"
    return f"{b['qps']:,.0f} ({' '.join(x for x in (knob, factor) if x)})"


def goals(by_name: dict) -> list[str]:
    """The issue's goals, read off the curves of this run."""
    out = ["## Goals", ""]
    hn, f16 = by_name.get("hnswlib f32"), by_name.get("Kivo HNSW + float16")
    if hn and f16:
        for target, want in ((0.95, 1.3), (0.99, 1.5), (0.995, 1.5)):
            a, b = best_at(f16["rows"], target), best_at(hn["rows"], target)
            if a and b:
                ratio = a["qps"] / b["qps"]
                out.append(f"- HNSW + float16 at recall {target}: {point(a)} against hnswlib {point(b)}: "
                           f"{ratio:.2f}x (goal {want}x: {'met' if ratio >= want else 'missed'})")
            else:
                out.append(f"- HNSW + float16 at recall {target}: Kivo {point(a)}, hnswlib {point(b)}")
        top = max(r["recall"] for r in f16["rows"])
        out.append(f"- HNSW + float16 highest recall {top:.3f} (goal 0.998 reachable: "
                   f"{'met' if top >= 0.998 else 'missed'})")
    disk, i8 = by_name.get("Kivo HNSW + float16 on disk"), by_name.get("Kivo HNSW + int8")
    if hn and disk:
        ratio = resident(disk) / resident(hn)
        out.append(f"- resident memory, float16 store on disk: {resident(disk):,.0f} B/vector against hnswlib "
                   f"{resident(hn):,.0f}: {ratio:.2f}x (goal at most 0.3x: {'met' if ratio <= 0.3 else 'missed'})")
    if hn and i8:
        ratio = resident(i8) / resident(hn)
        top = max(r["recall"] for r in i8["rows"])
        out.append(f"- resident memory, int8 store in memory: {resident(i8):,.0f} B/vector: {ratio:.2f}x hnswlib, "
                   f"highest recall {top:.3f} (goal at most 0.5x while reaching 0.99: "
                   f"{'met' if ratio <= 0.5 and top >= 0.99 else 'missed'})")
    bf, bf16 = by_name.get("Kivo brute force 4-bit"), by_name.get("Kivo brute force + float16")
    if bf and bf16:
        plain = max(r["qps"] for r in bf["rows"])
        b = best_at(bf16["rows"], 0.999)
        if b:
            ratio = b["qps"] / plain
            out.append(f"- brute force + float16 at recall 0.999: {point(b)} against {plain:,.0f} q/s without: "
                       f"{ratio:.2f}x (goal at least 0.9x: {'met' if ratio >= 0.9 else 'missed'})")
        else:
            out.append("- brute force + float16 does not reach recall 0.999 (goal missed)")
    ivf, fivf = by_name.get("Kivo IVF + float16"), by_name.get("FAISS IVFFlat")
    if ivf and fivf:
        a, b = best_at(ivf["rows"], 0.99), best_at(fivf["rows"], 0.99)
        if a and b:
            ratio = a["qps"] / b["qps"]
            out.append(f"- IVF + float16 at recall 0.99: {point(a)} against FAISS IVFFlat {point(b)}: {ratio:.2f}x "
                       f"(goal at least 1x: {'met' if ratio >= 1 else 'missed'})")
        else:
            out.append(f"- IVF + float16 at recall 0.99: Kivo {point(a)}, FAISS IVFFlat {point(b)}")
    return out


def report(results: list[dict], meta: dict) -> str:
    lines = [f"# Exact rescoring against hnswlib, FAISS and USearch ({meta['data']} set)", "",
             f"{meta['date']}, {meta['cpu']}, load average before the run {meta['load']}, after it "
             f"{meta['load_after']}; {meta['n']:,} x {meta['dim']} vectors, {meta['nq']:,} queries, cosine, "
             f"k = {K}, one thread, M {M}, ef_construction {EFC}, IVF nlist {NLIST}; best of {meta['reps']} "
             f"runs per point. Command: `{meta['command']}`.", "",
             "Resident memory per vector of the loaded index (anonymous / file-backed), the highest recall@10 "
             "of the sweep, and the most queries/s at each recall (the setting in brackets: knob = ef_search "
             "or nprobe, xF = rescoring factor, k x F candidates).", "",
             "| configuration | anon B/vec | file B/vec | max recall | " +
             " | ".join(f"q/s at {t}" for t in TARGETS) + " |",
             "|---|---|---|---|" + "---|" * len(TARGETS)]
    for r in results:
        cells = [point(best_at(r["rows"], t)) for t in TARGETS]
        top = max(x["recall"] for x in r["rows"])
        lines.append(f"| {r['name']} | {r['anon_bytes_per_vector']:,.0f} | {r['file_bytes_per_vector']:,.0f} | "
                     f"{top:.3f} | " + " | ".join(cells) + " |")
    disk = [row for r in results if "on disk" in r["name"] for row in r["rows"] if row["knob"] == 64]
    if disk:
        lines += ["", "Bytes read per query by the disk-mode store (rchar, ef 64): " +
                  ", ".join(f"x{row['factor']} {row['bytes_read_per_query']:,.0f} B" for row in disk) + "."]
    lines += [""] + goals({r["name"]: r for r in results}) + [""]
    return "\n".join(lines)


def run(mode: str, cfg: dict) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, __file__, f"--{mode}", json.dumps(cfg)], capture_output=True, text=True)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--real", action="store_true", help="the real text-embedding set of kb_data (cached)")
    ap.add_argument("--n", type=int, default=30000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--seed", type=int, default=7, help="the data set's seed (7: the set other benchmarks use)")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--short", action="store_true", help="fewer points per curve (a loaded machine)")
    ap.add_argument("--only", default="", help="run only configurations whose name contains this text")
    ap.add_argument("--build", help=argparse.SUPPRESS)
    ap.add_argument("--measure", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.build:
        build(json.loads(args.build))
        return
    if args.measure:
        print(json.dumps(measure(json.loads(args.measure))))
        return

    import kb_data

    ds = (kb_data.real_dataset(args.n, args.queries, args.seed, 1) if args.real
          else kb_data.synthetic_dataset(args.n, args.queries, args.dim, args.seed))
    truth = kb_data.ground_truth(ds)["cosine"]
    work = ds["dir"] / "rescore-work"
    work.mkdir(exist_ok=True)
    meta = {"data": ds["name"], "n": args.n, "nq": args.queries, "dim": int(np.load(ds["base"], mmap_mode="r").shape[1]), "reps": args.reps,
            "date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "load": " ".join(f"{x:.2f}" for x in os.getloadavg()), "cpu": processor(),
            "command": " ".join(["bench/rescore_compare.py"] + sys.argv[1:])}
    results = []
    for cfg in configs(args.short):
        if args.only and args.only not in cfg["name"]:
            continue
        cfg.update(base=str(ds["base"]), queries=str(ds["queries"]), truth=str(truth), work=str(work),
                   reps=args.reps, n=args.n)
        t0 = time.time()
        built = run("build", cfg)
        t1 = time.time()
        out = run("measure", cfg) if built.returncode == 0 else built
        if out.returncode != 0:
            print(f"{cfg['name']}: failed\n{out.stderr}", file=sys.stderr)
            continue
        results.append(json.loads(out.stdout.strip().splitlines()[-1]))
        print(f"{cfg['name']}: build {t1 - t0:.0f} s, measure {time.time() - t1:.0f} s", file=sys.stderr)
    meta["load_after"] = " ".join(f"{x:.2f}" for x in os.getloadavg())
    out_dir = HERE / "results" / "rescore"
    out_dir.mkdir(parents=True, exist_ok=True)
    stem = f"{ds['name']}-{args.n // 1000}k" + (f"-only-{args.only.replace(' ', '_')}" if args.only else "")
    (out_dir / f"{stem}.json").write_text(json.dumps({"meta": meta, "results": results}, indent=1))
    text = report(results, meta)
    (out_dir / f"{stem}.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
