#!/usr/bin/env python3
"""kivo.collection.Collection against the embedded stores applications pick for
the same job (Chroma's persistent client, LanceDB, Qdrant's local mode), side
by side in one run on the same real embeddings with metadata: ingest time, disk
bytes, resident memory, queries/s and recall@10, unfiltered and with filters
that select 50 %, 5 % and 0.1 % of the items.

    pip install -r bench/requirements.txt chromadb==1.5.9 lancedb==0.40.0 qdrant-client==1.20.0
    python3 bench/collection_peers.py [--n 100000] [--queries 200] [--only kivo,chroma]

Every store runs in fresh processes: one ingests the items and persists them
(ingest time, disk bytes), another opens the directory and runs the queries
(resident growth from before the open, with the library imported, to after
a warm-up query per case,
split into anonymous and file-backed memory; queries/s one query per call;
recall@10 against exact cosine over the items the filter selects, out of
min(10, items selected)). Thread
pools are pinned to one thread where a library offers it. Metadata per item:
"bucket" uniform in [0, 1000) (bucket < 500, < 50 and == 7 select 50 %, 5 %
and 0.1 %), "lang" one of four strings and "year" in [2000, 2026); the
document is the passage's text.
"""
from __future__ import annotations

import argparse
import datetime as dt
import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import kb_libs  # noqa: E402

kb_libs.single_thread_env()
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import numpy as np  # noqa: E402

K = 10
FILTERS = {  # name -> (where as the collection and Chroma take it, SQL for LanceDB, NumPy mask)
    "unfiltered": (None, None, lambda b: np.ones(len(b), bool)),
    "50 %": ({"bucket": {"$lt": 500}}, "bucket < 500", lambda b: b < 500),
    "5 %": ({"bucket": {"$lt": 50}}, "bucket < 50", lambda b: b < 50),
    "0.1 %": ({"bucket": {"$eq": 7}}, "bucket = 7", lambda b: b == 7),
}
LANGS = ("en", "de", "fr", "ja")
MODULES = {"kivo-hnsw": "kivo.collection", "kivo-brute": "kivo.collection", "kivo-hnsw-f16": "kivo.collection",
           "kivo-brute-f16": "kivo.collection", "chroma": "chromadb",
           "lancedb": "lancedb", "qdrant": "qdrant_client"}
STORES = ("kivo-hnsw", "kivo-hnsw-f16", "kivo-brute", "kivo-brute-f16", "chroma", "lancedb", "qdrant")
SECONDS_PER_CASE = 20.0  # a slow store answers fewer queries rather than stalling the run


def memory() -> dict:
    out = {}
    with open("/proc/self/status") as fh:
        for line in fh:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon", "RssFile", "VmHWM"):
                out[key] = int(line.split()[1]) * 1024
    return out


def dir_bytes(path: str) -> int:
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            total += os.path.getsize(os.path.join(root, f))
    return total


def metadata(n: int, seed: int = 3) -> list[dict]:
    rng = np.random.default_rng(seed)
    buckets = rng.integers(0, 1000, n)
    langs = rng.integers(0, len(LANGS), n)
    years = rng.integers(2000, 2026, n)
    return [{"bucket": int(b), "lang": LANGS[l], "year": int(y)} for b, l, y in zip(buckets, langs, years)]


def data_dir(n: int, data: str = "") -> Path:
    """The cached real set of n base vectors (built on first use), or `data`."""
    if data:
        return Path(data)
    import kb_data
    return kb_data.real_dataset(n, 1000, 7, 2)["dir"]


def load_set(n: int, nq: int, data: str = "") -> tuple[np.ndarray, np.ndarray, Path]:
    """The set's base vectors, its first nq held-out queries and its directory (texts)."""
    d = data_dir(n, data)
    base = np.load(d / "base.npy", mmap_mode="r")[:n].astype(np.float32)
    return base, np.load(d / "queries.npy")[:nq].astype(np.float32), d


def texts(data_dir: Path, n: int) -> list[str]:
    out = []
    with open(data_dir / "texts.jsonl", encoding="utf-8") as fh:
        for line in fh:
            row = json.loads(line)
            if row["role"] == "base":
                out.append(row["text"])
    return out[:n]


# ---- one store each: ingest(path, vectors, ids, docs, metas) and open(path) -> query(q, k, case)


class KivoStore:
    def __init__(self, index_type: str, rescore: str | None = None):
        self.index_type, self.rescore = index_type, rescore

    def ingest(self, path, vectors, ids, docs, metas):
        from kivo.collection import Collection
        options = {"hnsw_m": 16, "hnsw_ef_construction": 100} if self.index_type == "hnsw" else {}
        if self.rescore:
            options["rescore"] = self.rescore
        c = Collection(vectors.shape[1], path=path, index_type=self.index_type, index_options=options)
        for s in range(0, len(ids), 20000):
            c.add(ids[s:s + 20000], vectors[s:s + 20000], docs[s:s + 20000], metas[s:s + 20000])
        c.save()

    def open(self, path):
        from kivo.collection import Collection
        self.c = Collection.open(path)
        if self.index_type == "hnsw":
            self.c.index.set_ef_search(64)

    def query(self, q, case):
        return self.c.query(q, K, where=FILTERS[case][0])["ids"]


class ChromaStore:
    def ingest(self, path, vectors, ids, docs, metas):
        import chromadb
        client = chromadb.PersistentClient(path=path)
        col = client.create_collection("items", metadata={"hnsw:space": "cosine"})
        step = min(5000, client.get_max_batch_size())
        for s in range(0, len(ids), step):
            col.add(ids=ids[s:s + step], embeddings=vectors[s:s + step], documents=docs[s:s + step],
                    metadatas=metas[s:s + step])

    def open(self, path):
        import chromadb
        self.col = chromadb.PersistentClient(path=path).get_collection("items")

    def query(self, q, case):
        where = FILTERS[case][0]
        kwargs = {} if where is None else {"where": where}
        r = self.col.query(query_embeddings=[q], n_results=K, include=["documents", "metadatas", "distances"],
                           **kwargs)
        return r["ids"][0]


class LanceStore:
    def ingest(self, path, vectors, ids, docs, metas):
        import lancedb
        import pyarrow as pa
        db = lancedb.connect(path)
        dim = vectors.shape[1]
        table = None
        for s in range(0, len(ids), 20000):
            e = min(s + 20000, len(ids))
            batch = pa.table({
                "id": pa.array(ids[s:e]),
                "vector": pa.FixedSizeListArray.from_arrays(pa.array(vectors[s:e].ravel()), dim),
                "document": pa.array(docs[s:e]),
                "bucket": pa.array([m["bucket"] for m in metas[s:e]], pa.int64()),
                "lang": pa.array([m["lang"] for m in metas[s:e]]),
                "year": pa.array([m["year"] for m in metas[s:e]], pa.int64()),
            })
            if table is None:
                table = db.create_table("items", data=batch)
            else:
                table.add(batch)
        table.create_scalar_index("bucket")

    def open(self, path):
        import lancedb
        self.table = lancedb.connect(path).open_table("items")

    def query(self, q, case):
        search = self.table.search(q).distance_type("cosine").limit(K)
        sql = FILTERS[case][1]
        if sql is not None:
            search = search.where(sql, prefilter=True)
        return search.to_arrow().column("id").to_pylist()


class QdrantStore:
    def ingest(self, path, vectors, ids, docs, metas):
        from qdrant_client import QdrantClient, models
        client = QdrantClient(path=path)
        client.create_collection("items", vectors_config=models.VectorParams(size=vectors.shape[1],
                                                                            distance=models.Distance.COSINE))
        for s in range(0, len(ids), 5000):
            e = min(s + 5000, len(ids))
            client.upsert("items", points=models.Batch(
                ids=list(range(s, e)), vectors=vectors[s:e].tolist(),
                payloads=[{**metas[i], "id": ids[i], "document": docs[i]} for i in range(s, e)]))
        client.close()

    def open(self, path):
        from qdrant_client import QdrantClient
        self.client = QdrantClient(path=path)

    def query(self, q, case):
        from qdrant_client import models
        where = FILTERS[case][0]
        flt = None
        if where is not None:
            (op, value), = where["bucket"].items()
            cond = (models.FieldCondition(key="bucket", match=models.MatchValue(value=value)) if op == "$eq"
                    else models.FieldCondition(key="bucket", range=models.Range(lt=value)))
            flt = models.Filter(must=[cond])
        r = self.client.query_points("items", query=q, limit=K, query_filter=flt, with_payload=["id"])
        return [p.payload["id"] for p in r.points]


def make_store(name: str):
    return {"kivo-hnsw": lambda: KivoStore("hnsw"), "kivo-brute": lambda: KivoStore("brute_force"),
            "kivo-hnsw-f16": lambda: KivoStore("hnsw", "float16"),
            "kivo-brute-f16": lambda: KivoStore("brute_force", "float16"),
            "chroma": ChromaStore, "lancedb": LanceStore, "qdrant": QdrantStore}[name]()


# ---- the two phases, each in a fresh process


def phase_ingest(args) -> dict:
    vectors, _, data_dir = load_set(args.n, args.nq, args.data)
    ids = [f"doc-{i}" for i in range(len(vectors))]
    docs = texts(data_dir, len(vectors))
    metas = metadata(len(vectors))
    store = make_store(args.store)
    before = memory()
    start = time.perf_counter()
    store.ingest(args.path, vectors, ids, docs, metas)
    seconds = time.perf_counter() - start
    after = memory()
    return {"ingest_s": seconds, "disk_bytes": dir_bytes(args.path),
            "ingest_peak_growth": after["VmHWM"] - before["VmRSS"]}


def truth_file(args) -> str:
    """Exact top 10 per query and filter (by cosine over the items the filter
    selects), computed once by the parent, so that the query process frees no
    large arrays before it measures (freed heap would hide the store's growth)."""
    vectors, queries, _ = load_set(args.n, args.nq, args.data)
    buckets = np.array([m["bucket"] for m in metadata(len(vectors))])
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    truth = {}
    for case, (_, _, mask) in FILTERS.items():
        allowed = np.flatnonzero(mask(buckets))
        top = np.argsort(-(queries @ unit[allowed].T), axis=1, kind="stable")[:, :K]
        truth[case] = [[f"doc-{allowed[j]}" for j in row] for row in top]
    path = os.path.join(tempfile.mkdtemp(prefix="kivo-peers-truth-"), "truth.json")
    with open(path, "w") as fh:
        json.dump(truth, fh)
    return path


def phase_query(args) -> dict:
    queries = np.load(data_dir(args.n, args.data) / "queries.npy")[:args.nq].astype(np.float32)
    with open(args.truth) as fh:
        truth = {case: [set(row) for row in rows] for case, rows in json.load(fh).items()}
    store = make_store(args.store)
    # The library's modules are loaded before the baseline: the growth is the
    # opened store's, not the import's.
    importlib.import_module(MODULES[args.store])
    before = memory()
    store.open(args.path)
    for case in FILTERS:
        store.query(queries[0], case)
    after = memory()
    out = {"rss_growth": after["VmRSS"] - before["VmRSS"], "anon_growth": after["RssAnon"] - before["RssAnon"],
           "file_growth": after["RssFile"] - before["RssFile"], "cases": {}}
    for case in FILTERS:
        hits, expected, done = 0, 0, 0
        start = time.perf_counter()
        for i, q in enumerate(queries):
            got = store.query(q, case)
            hits += len(truth[case][i] & {str(g) for g in got})
            expected += len(truth[case][i])
            done += 1
            if time.perf_counter() - start > SECONDS_PER_CASE:
                break
        seconds = time.perf_counter() - start
        out["cases"][case] = {"qps": done / seconds, "recall": hits / max(expected, 1), "queries": done}
    return out


def run_worker(phase: str, store: str, path: str, args) -> dict:
    cmd = [sys.executable, __file__, "--worker", phase, "--store", store, "--path", path, "--n", str(args.n),
           "--nq", str(args.nq), "--data", args.data, "--truth", args.truth]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        return {"error": [f"{phase} did not finish in {args.timeout:.0f} s"]}
    if proc.returncode != 0:
        return {"error": (proc.stderr or proc.stdout).strip().splitlines()[-1:]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def report(results: dict, args, started: str, load_start, load_end) -> str:
    from machine import processor
    lines = [f"# Collection vs Chroma, LanceDB and Qdrant (local)", "",
             f"Run of {started} (UTC) on {processor()}, {os.cpu_count()} cores; "
             f"load average {load_start} at the start, {load_end} at the end. "
             f"Command: `python3 bench/collection_peers.py --n {args.n} --queries {args.nq}`.", "",
             f"{args.n:,} real passage embeddings (384-d, all-MiniLM-L6-v2, cosine) with their texts and three "
             "metadata fields; queries are held-out passages; k = 10, one query per call. Kivo's collection "
             "with HNSW (M 16, ef_construction 100, ef_search 64) and with brute force, each from the codes "
             "alone and with a float16 rescoring copy (`-f16`, `rescore=\"float16\"`, factor 4); Chroma's persistent "
             "client (its HNSW, default parameters, cosine); LanceDB without a vector index (an exact scan; "
             "a scalar index on the filtered field); Qdrant's local mode (no server).", "",
             "| store | ingest s | disk MiB | resident MiB (anon / file) |"
             + "".join(f" {c} q/s (recall) |" for c in FILTERS),
             "|---|---|---|---|" + "---|" * len(FILTERS)]
    for store, r in results.items():
        if "error" in r:
            lines.append(f"| {store} | failed: {r['error']} |")
            continue
        i, q = r["ingest"], r["query"]
        row = (f"| {store} | {i['ingest_s']:.1f} | {i['disk_bytes'] / 2**20:.1f} | "
               f"{q['rss_growth'] / 2**20:.1f} ({q['anon_growth'] / 2**20:.1f} / {q['file_growth'] / 2**20:.1f}) |")
        for c in FILTERS:
            case = q["cases"][c]
            row += f" {case['qps']:,.0f} ({case['recall']:.3f}) |"
        lines.append(row)
    lines += ["", "Resident is the query process's growth from before the open to after one warm-up query "
              "per case; a store that maps its files shows them as file-backed memory. A store answers at "
              f"most {SECONDS_PER_CASE:.0f} s of queries per case (the count is in the JSON beside this file)."]
    return "\n".join(lines) + "\n"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--nq", "--queries", type=int, default=200, dest="nq")
    ap.add_argument("--only", default=",".join(STORES))
    ap.add_argument("--data", default="", help="a directory with base.npy, queries.npy and texts.jsonl "
                    "instead of the cached real set")
    ap.add_argument("--timeout", type=float, default=1800, help="seconds per phase of one store")
    ap.add_argument("--worker", choices=("ingest", "query"))
    ap.add_argument("--store", default="")
    ap.add_argument("--path", default="")
    ap.add_argument("--truth", default="", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        result = (phase_ingest if args.worker == "ingest" else phase_query)(args)
        print(json.dumps(result))
        return
    started = dt.datetime.now(dt.timezone.utc).isoformat(timespec="seconds")
    args.truth = truth_file(args)
    load_start = [round(x, 2) for x in os.getloadavg()]
    results = {}
    for store in args.only.split(","):
        work = tempfile.mkdtemp(prefix=f"kivo-peers-{store}-")
        path = os.path.join(work, "store")
        try:
            ingest = run_worker("ingest", store, path, args)
            results[store] = ({"error": ingest["error"]} if "error" in ingest
                              else {"ingest": ingest, "query": run_worker("query", store, path, args)})
            if "query" in results[store] and "error" in results[store]["query"]:
                results[store] = {"error": results[store]["query"]["error"]}
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print(store, json.dumps(results[store]), flush=True)
    load_end = [round(x, 2) for x in os.getloadavg()]
    out = HERE / "results"
    stem = f"collection_peers-{args.n}"
    (out / f"{stem}.json").write_text(json.dumps({"started": started, "n": args.n, "queries": args.nq,
                                                  "load": [load_start, load_end], "results": results}, indent=1))
    text = report(results, args, started, load_start, load_end)
    (out / f"{stem}.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
