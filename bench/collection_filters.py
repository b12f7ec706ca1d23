"""Filtered queries of kivo.collection.Collection: time per query (the SQL
that selects the matching keys, the allowlist search) and recall@10 against
exact cosine over the matching vectors, at several selectivities and index
types, one query at a time.

    python3 bench/collection_filters.py [--n 20000] [--dim 384] [--queries 100]

Synthetic clustered vectors (no real embeddings needed); metadata field
"bucket" is uniform in [0, 1000), so bucket < 500, < 50, < 1 select 50 %,
5 % and 0.1 %. Prints one line per case and the processor and load average.
"""
from __future__ import annotations

import argparse
import os
from machine import processor
import time

import numpy as np

from kivo.collection import Collection


def clustered(rng: np.random.Generator, n: int, dim: int, centres: int = 100) -> np.ndarray:
    c = rng.standard_normal((centres, dim)).astype(np.float32)
    x = c[rng.integers(0, centres, n)] + 0.8 * rng.standard_normal((n, dim)).astype(np.float32)
    return x / np.linalg.norm(x, axis=1, keepdims=True)




def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=100)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    data = clustered(rng, args.n, args.dim)
    queries = clustered(rng, args.queries, args.dim)
    buckets = rng.integers(0, 1000, args.n)
    print(f"processor: {processor()}; load average before: {os.getloadavg()}")
    for index_type, options in [("brute_force", {}), ("hnsw", {"hnsw_m": 16, "hnsw_ef_construction": 100})]:
        c = Collection(args.dim, index_type=index_type, index_options=options)
        start = time.perf_counter()
        c.add([str(i) for i in range(args.n)], data, None, [{"bucket": int(b)} for b in buckets])
        print(f"{index_type}: ingest {time.perf_counter() - start:.1f} s for {args.n} items")
        for label, where in [("unfiltered", None), ("50 %", {"bucket": {"$lt": 500}}),
                             ("5 %", {"bucket": {"$lt": 50}}), ("0.1 %", {"bucket": {"$lt": 1}})]:
            mask = np.ones(args.n, bool) if where is None else buckets < where["bucket"]["$lt"]
            allowed = np.flatnonzero(mask)
            start = time.perf_counter()
            for _ in range(args.queries):
                c._select_keys(None, where, None) if where is not None else None
            sql = (time.perf_counter() - start) / args.queries
            hits = []
            start = time.perf_counter()
            for q in queries:
                hits.append(c.query(q, 10, where=where)["ids"])
            total = (time.perf_counter() - start) / args.queries
            recall = []
            for q, got in zip(queries, hits):
                exact = allowed[np.argsort(-(data[allowed] @ q), kind="stable")[:10]]
                recall.append(len({str(i) for i in exact} & set(got)) / max(1, min(10, len(allowed))))
            print(f"  {label:>10}: {len(allowed):6d} match, {total * 1e3:7.2f} ms/query "
                  f"(SQL {sql * 1e3:6.2f} ms), recall@10 {np.mean(recall):.3f}")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
