"""add, upsert and build on several threads: the interpreter lock released,
other threads' calls waiting, progress reported, interrupts leaving a
searchable index."""
import threading
import time

import numpy as np
import pytest
from conftest import clustered, raises_exact

from kivo import Kivo

DIM = 32


def data(rng, n=3000):
    return clustered(rng, n, DIM, centres=12, spread=0.3).astype(np.float32)


def hnsw(**kw):
    return Kivo(DIM, index_type="hnsw", hnsw_m=8, hnsw_ef_construction=48, **kw)


def recall(index, base, queries, k=10):
    truth = np.argsort(-(queries / np.linalg.norm(queries, axis=1, keepdims=True))
                       @ (base / np.linalg.norm(base, axis=1, keepdims=True)).T, axis=1)[:, :k]
    ids, _ = index.search_batch(queries, k, threads=1)
    return np.mean([len(set(ids[i]) & set(truth[i])) / k for i in range(len(queries))])


def test_one_thread_gives_the_same_index_as_leaving_threads_out(rng):
    x = data(rng, 1500)
    ids = list(range(len(x)))
    plain, one, again = hnsw(), hnsw(), hnsw()
    plain.add(ids, x)
    one.add(ids, x, threads=1)
    again.add(ids, x, threads=1)
    assert one.to_bytes() == plain.to_bytes() == again.to_bytes()


@pytest.mark.parametrize("threads", [2, 0])
def test_several_threads_search_as_well(rng, threads):
    x = data(rng, 4000)
    base, queries = x[:3800], x[3800:]
    one, many = hnsw(), hnsw()
    one.add(list(range(len(base))), base, threads=1)
    many.add(list(range(len(base))), base, threads=threads)
    assert len(many) == len(base)
    for ef in (10, 32, 64):
        one.set_ef_search(ef)
        many.set_ef_search(ef)
        assert recall(many, base, queries) >= recall(one, base, queries) - 0.02, ef


@pytest.mark.parametrize("method", ["add", "upsert"])
@pytest.mark.parametrize("threads", [None, 1, 2])
def test_progress_counts_grow_to_the_total(rng, method, threads):
    x = data(rng, 1200)
    index = hnsw()
    seen = []
    getattr(index, method)(list(range(len(x))), x, threads=threads, progress=lambda d, t: seen.append((d, t)))
    assert len(seen) >= 2
    assert all(t == len(x) for _, t in seen)
    assert all(a[0] < b[0] for a, b in zip(seen, seen[1:]))
    assert seen[-1][0] == len(x)


def test_build_progress_and_threads():
    x = np.random.default_rng(5).standard_normal((300, DIM)).astype(np.float32)
    index = Kivo(DIM, index_type="ivf_flat", ivf_nlist=4)
    index.add(list(range(300)), x)
    seen = []
    index.build(threads=2, progress=lambda d, t: seen.append((d, t)))
    assert seen[0] == (0, 300) and seen[-1] == (300, 300)
    assert len(index) == 300


def test_progress_true_writes_lines_when_not_a_terminal(rng, capsys):
    x = data(rng, 600)
    hnsw().add(list(range(len(x))), x, progress=True)
    err = capsys.readouterr().err
    assert err.rstrip().splitlines()[-1].startswith("add: 600/600 (100%)")


@pytest.mark.parametrize("call, exc, message", [
    (lambda k: k.add([1], [[0.0] * DIM], threads=-1), ValueError,
     "argument 'threads': must be 0 (every core) or a positive count, got -1"),
    (lambda k: k.upsert([1], [[0.0] * DIM], threads=-2), ValueError,
     "argument 'threads': must be 0 (every core) or a positive count, got -2"),
    (lambda k: k.build(threads=-3), ValueError,
     "argument 'threads': must be 0 (every core) or a positive count, got -3"),
    (lambda k: k.add([1], [[0.0] * DIM], progress=3), TypeError,
     "argument 'progress': expected None, a bool or a callable taking (done, total), got 'int'"),
])
def test_bad_arguments(call, exc, message):
    index = hnsw()
    with raises_exact(exc, message):
        call(index)
    assert len(index) == 0


@pytest.mark.parametrize("threads", [None, 1, 2])
def test_a_raising_callback_stops_the_call_with_a_searchable_index(rng, threads):
    x = data(rng, 3000)
    index = hnsw()

    def stop(done, total):
        if done >= 512:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        index.add(list(range(len(x))), x, threads=threads, progress=stop)
    n = len(index)
    assert 512 <= n < len(x)
    ids, _ = index.search_batch(x[:n], 1, threads=1)
    assert np.mean(ids[:, 0] == np.arange(n)) > 0.95
    index.add(list(range(n, len(x))), x[n:], threads=threads)  # goes on where it stopped
    assert len(index) == len(x)


@pytest.mark.parametrize("other", [
    lambda k, x: len(k),
    lambda k, x: k.search(x[0], 3),
    lambda k, x: k.search_batch(x[:5], 3),
    lambda k, x: k.add([10**6], x[:1]),
    lambda k, x: k.remove([10**6]),
    lambda k, x: k.upsert([10**6 + 1], x[:1]),
])
def test_other_threads_wait_for_a_threaded_call(rng, other):
    x = data(rng, 2000)
    index = hnsw()
    started = threading.Event()
    outcome = {}

    def second():
        started.set()
        try:
            outcome["result"] = other(index, x)
            outcome["len"] = len(index)
        except Exception as e:  # noqa: BLE001 - reported below
            outcome["error"] = e

    worker = threading.Thread(target=second)

    def progress(done, total):
        if not worker.is_alive() and "len" not in outcome and "error" not in outcome:
            worker.start()
            started.wait()
            time.sleep(0.05)  # the worker reaches the index and waits

    index.add(list(range(len(x))), x, threads=1, progress=progress)
    worker.join()
    assert "error" not in outcome, outcome.get("error")
    assert outcome["len"] >= len(x)  # it ran after the add


def test_calls_back_from_the_same_thread_still_fail(rng):
    x = data(rng, 600)
    index = hnsw()
    with raises_exact(RuntimeError, "Already mutably borrowed"):
        index.add(list(range(len(x))), x, threads=2, progress=lambda d, t: index.search(x[0], 1))
    with raises_exact(RuntimeError, "Already borrowed"):
        index.upsert([1], x[:1], threads=2, progress=lambda d, t: index.add([5], x[:1]))
