"""Smoke test of an installed kivo wheel (run by scripts/wheel.sh in a fresh virtual environment).

Creates each index type, adds, searches one query and a batch, saves and loads; checks the NumPy
accessors against a reference scoring of the exported codes (kivo.gpu's NumPy back end); raises one
error of each kind the module raises (several come from C++ exceptions, which must reach Python
through the C++ runtime linked into the wheel, never end the process); and checks that dispatch
picks, for each kernel family (and code width), the first variant this processor has, and that
every variant the processor runs computes what the portable path does.

With --extra distributed or --extra gpu it instead runs the companion that extra installs: two Ray
shards answering a batch, or kivo.gpu scoring on PyTorch's CPU build.
"""
import os
import pathlib
import signal
import sys
import tempfile

import numpy as np

import kivo
from kivo import Kivo, _kivo


def check(condition, what):
    if not condition:
        sys.exit(f"wheel smoke test failed: {what}")
    print(f"  ok  {what}")


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return None


def raises(kind, call, what):
    try:
        call()
    except kind as e:
        check(True, f"{what}: {kind.__name__}: {e}")
        return
    except BaseException as e:  # noqa: BLE001 - any other outcome is the failure being looked for
        sys.exit(f"wheel smoke test failed: {what}: {type(e).__name__} instead of {kind.__name__}: {e}")
    sys.exit(f"wheel smoke test failed: {what}: no {kind.__name__}")


def check_errors():
    with tempfile.TemporaryDirectory() as tmp:
        damaged = pathlib.Path(tmp) / "damaged.kivo"
        damaged.write_bytes(b"not an index" * 10)
        raises(MemoryError, lambda: Kivo(2**36), "impossible dimension (std::bad_alloc in C++)")
        raises(ValueError, lambda: Kivo(48, metric="bogus"), "unknown metric")
        raises(TypeError, lambda: Kivo("48"), "dimension of the wrong type")
        raises(OSError, lambda: Kivo.load(str(pathlib.Path(tmp) / "missing.kivo")), "missing file")
        raises(OSError, lambda: Kivo.load(str(damaged)), "damaged file")

    # A signal whose handler raises, delivered during a long add, stops it
    # with the handler's exception; the rows added before it stay.
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    n = 100_000
    data = np.random.default_rng(3).standard_normal((n, 64)).astype(np.float32)
    index = Kivo(64, index_type="hnsw")
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        raises(KeyboardInterrupt, lambda: index.add(np.arange(n), data), "SIGALRM during a long HNSW add")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    check(0 < len(index) < n, f"the interrupted add kept {len(index)} complete rows of {n}")


def check_distributed():
    import ray

    from kivo.distributed import ShardedKivo

    data = np.random.default_rng(5).standard_normal((600, 32)).astype(np.float32)
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    try:
        with ShardedKivo(32, shards=2, cpus_per_shard=0.5) as index:
            index.add(np.arange(600), data)
            ids, _ = index.search_batch(data[:8], 3)
            check(len(index) == 600 and ids[:, 0].tolist() == list(range(8)),
                  f"kivo[distributed]: Ray {ray.__version__}, two shards find each query's own vector")
    finally:
        ray.shutdown()


def check_gpu():
    import torch

    from kivo.gpu import Scorer

    check(torch.__version__.endswith("+cpu"), f"kivo[gpu] brought PyTorch's CPU build ({torch.__version__})")
    data = np.random.default_rng(6).standard_normal((1000, 40)).astype(np.float32)
    index = Kivo(40)
    index.add(np.arange(1000), data)
    scorer = Scorer(index)
    ids, _ = scorer.search(data[:8], 5)
    expected = [[r["id"] for r in index.search(q, 5)][0] for q in data[:8]]
    check(scorer.backend == "torch" and ids[:, 0].tolist() == expected,
          f"kivo[gpu]: the {scorer.backend} scorer on {scorer.device} gives the index's best matches")


def main():
    print(f"kivo {kivo.__version__} from {os.path.dirname(kivo.__file__)}")
    check(sys.prefix in kivo.__file__, "kivo is the installed wheel")
    if sys.argv[1:2] == ["--extra"]:
        {"distributed": check_distributed, "gpu": check_gpu}[sys.argv[2]]()
        print(f"kivo[{sys.argv[2]}] smoke test passed")
        return
    rng = np.random.default_rng(7)
    data = rng.standard_normal((2000, 48)).astype(np.float32)
    queries = data[:5] + 0.01 * rng.standard_normal((5, 48)).astype(np.float32)

    with tempfile.TemporaryDirectory() as tmp:
        for index_type, params in [("brute_force", {}), ("ivf_flat", {"ivf_nlist": 16, "ivf_nprobe": 16}),
                                   ("hnsw", {"hnsw_m": 16})]:
            index = Kivo(48, index_type=index_type, **params)
            index.add(np.arange(2000, dtype=np.uint64), data)
            index.build()
            hits = [index.search(q, 5) for q in queries]
            check(all(h[0]["id"] == i for i, h in enumerate(hits)), f"{index_type}: each query finds its own vector")
            path = pathlib.Path(tmp) / f"{index_type}.kivo"
            index.save(path)
            loaded = Kivo.load(str(path))
            check([loaded.search(q, 5) for q in queries] == hits, f"{index_type}: save, load, same results")
            ids, scores = loaded.search_batch(queries, 5)
            check(ids.tolist() == [[h["id"] for h in row] for row in hits]
                  and scores.tolist() == [[h["score"] for h in row] for row in hits],
                  f"{index_type}: search_batch rows equal search")

        mixed = Kivo(48, metric="l2", mixed_ratio=0.5)
        mixed.fit(data[:200])
        mixed.add(np.arange(2000), data)
        check(mixed.packed_data().shape == (2000, mixed.packed_bytes_per_vec), "packed_data shape")
        check(mixed.vector_ids().dtype == np.uint64 and mixed.vector_norms().shape == (2000,), "ids and norms")
        check(Kivo.centroids_4bit().shape == (16,) and Kivo.centroids_2bit().shape == (4,), "centroid tables")
        check(mixed.transform_query_np(queries[0]).shape == (mixed.padded_dim,), "transform_query_np shape")

    sys.modules["torch"] = None  # the NumPy back end, whatever else is installed
    from kivo.gpu import Scorer

    scorer = Scorer(mixed)
    ids, scores = scorer.search(queries, 5)
    expected = [[r["id"] for r in mixed.search(q, 5)] for q in queries]
    check(scorer.backend == "numpy" and ids[:, 0].tolist() == [e[0] for e in expected],
          "exported codes rescored in NumPy give the index's best matches")

    check_errors()

    kernels = _kivo._kernels()
    flags = cpu_flags()
    for row in kernels:
        print(f"      {row['family']:<9} {row['name']:<18} supported={row['supported']!s:<5} "
              f"selected={row['selected']!s:<5} agrees={row['agrees']}")
    for family, bits in dict.fromkeys((r["family"], r["bits"]) for r in kernels):
        rows = [r for r in kernels if (r["family"], r["bits"]) == (family, bits)]
        what = f"{family} {bits}-bit" if bits else family
        supported = [r for r in rows if r["supported"]]
        check([r["name"] for r in rows if r["selected"]] == [supported[0]["name"]],
              f"{what} dispatch picks the first supported variant ({supported[0]['name']})")
        check(all(r["agrees"] for r in supported), f"every supported {what} variant agrees with portable")
    if flags is not None:
        wants = {"avx2": {"avx2", "fma"}, "avx512": {"avx2", "fma", "avx512f", "avx512bw"},
                 "avx512vnni": {"avx2", "fma", "avx512f", "avx512bw", "avx512vl", "avx512_vnni"},
                 "neon": {"asimd"}, "portable": set()}
        for row in kernels:
            isa = row["name"].split("_", 1)[0]
            check(row["supported"] == (wants[isa] <= flags),
                  f"{row['name']} supported exactly when /proc/cpuinfo lists {sorted(wants[isa]) or 'nothing'}")
    print("wheel smoke test passed")


if __name__ == "__main__":
    main()
