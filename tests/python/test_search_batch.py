"""Kivo.search_batch: rows equal to search(), NumPy results and padding, the
argument rules and messages, the pre-filter, the released interpreter lock
with the index still borrowed, and Ctrl-C."""
import os
import signal
import threading
import time

import numpy as np
import pytest

from kivo import Kivo

from conftest import clustered, raises_exact

NO_ID = 2**64 - 1

INDEXES = [
    dict(index_type="brute_force"),
    dict(index_type="ivf_flat", ivf_nlist=6, ivf_nprobe=2),
    dict(index_type="hnsw", hnsw_m=6, hnsw_ef_construction=30, hnsw_ef_search=10),
]
MODES = [dict(bit_width=4), dict(bit_width=2), dict(mixed_ratio=0.5)]


def tie_heavy(rng, n, dim):
    """Few distinct integer vectors, each many times: scores tie everywhere."""
    base = rng.integers(-3, 4, (5, dim)).astype(np.float32)
    return base[rng.integers(0, 5, n)]


def built(dim, data, ids=None, **kw):
    index = Kivo(dim, **kw)
    index.add(list(range(len(data))) if ids is None else ids, data)
    index.build()
    return index


@pytest.mark.parametrize("kind", INDEXES, ids=lambda k: k["index_type"])
@pytest.mark.parametrize("metric", ["cosine", "dot", "l2"])
@pytest.mark.parametrize("mode", MODES, ids=["4bit", "2bit", "mixed"])
def test_rows_equal_search_bit_for_bit(rng, kind, metric, mode):
    dim = 20
    data = tie_heavy(rng, 150, dim)
    index = built(dim, data, ids=[int(i) * 31 % 997 for i in range(150)], metric=metric, **kind, **mode)
    queries = np.concatenate([tie_heavy(rng, 9, dim), rng.standard_normal((4, dim)).astype(np.float32)])
    for k in (1, 7, 200):
        for threads in (0, 1, 2, 3):
            ids, scores = index.search_batch(queries, k, threads=threads)
            width = min(k, len(index))
            assert ids.shape == scores.shape == (len(queries), width)
            assert ids.dtype == np.uint64 and scores.dtype == np.float32
            for row, q in enumerate(queries):
                one = index.search(q, k)
                n = len(one)
                assert ids[row, :n].tolist() == [r["id"] for r in one]
                want = np.array([r["score"] for r in one], dtype=np.float32)
                assert scores[row, :n].view(np.uint32).tolist() == want.view(np.uint32).tolist()
                assert (ids[row, n:] == NO_ID).all() and np.isneginf(scores[row, n:]).all()


def test_input_forms_give_the_same_answer(rng):
    dim = 12
    data = clustered(rng, 200, dim)
    index = built(dim, data)
    q = clustered(rng, 5, dim)
    want = index.search_batch(q, 4)
    for form in (q.tolist(), np.asfortranarray(q), q.astype(np.float64), q[::1], np.repeat(q, 2, axis=0)[::2],
                 tuple(map(tuple, q.tolist()))):
        got = index.search_batch(form, 4)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


def test_results_are_new_arrays_and_the_count_is_recoverable(rng):
    index = built(8, clustered(rng, 3, 8))
    q = clustered(rng, 2, 8)
    ids, scores = index.search_batch(q, 10)
    assert ids.shape == (2, 3)  # k' = min(k, len)
    assert ids.flags.c_contiguous and ids.flags.writeable and ids.base is None
    ids, scores = index.search_batch(q, 2, allowlist=[1])
    assert ((ids != NO_ID).sum(axis=1) == 1).all()
    assert ids[:, 0].tolist() == [1, 1] and np.isneginf(scores[:, 1]).all()
    ids, scores = index.search_batch(q, 0)
    assert ids.shape == (2, 0) and scores.shape == (2, 0)
    ids, _ = index.search_batch(q, 3, [])
    assert (ids == NO_ID).all()


@pytest.mark.parametrize("kind", INDEXES, ids=lambda k: k["index_type"])
def test_counts_tell_results_from_padding_when_the_padding_id_is_stored(rng, kind):
    # 2**64 - 1 is a valid caller id; rows are short because of the allowlist.
    dim = 8
    data = clustered(rng, 6, dim)
    index = built(dim, data, **kind)
    index.add([NO_ID], data[:1] * 2.0)
    index.build()
    ids, scores, counts = index.search_batch(data[:3], 4, allowlist=[NO_ID, 2], return_counts=True)
    assert counts.dtype == np.uint64 and counts.shape == (3,)
    assert counts.tolist() == [2, 2, 2]
    for row in range(3):
        assert sorted(ids[row, :2].tolist()) == [2, NO_ID]
        assert np.isfinite(scores[row, :2]).all() and np.isneginf(scores[row, 2:]).all()
    # Without the flag the answer is the pair it always was.
    pair = index.search_batch(data[:3], 4, allowlist=[NO_ID, 2])
    assert len(pair) == 2 and np.array_equal(pair[0], ids)


def test_scores_cannot_mark_padding_but_counts_can(rng):
    # NaN-holding stored vectors have finite codes, so ordinary queries score
    # every stored vector finitely; but a huge query can overflow an l2
    # score to -inf, the padding's score, which is why counts tell rows apart.
    index = Kivo(8, metric="l2")
    stored = clustered(rng, 4, 8)
    stored[1, 3] = np.nan
    with pytest.warns(RuntimeWarning):
        index.add([NO_ID, 1, 2, 3], stored)
    _, scores, counts = index.search_batch(clustered(rng, 5, 8) * 1e3, 4, return_counts=True)
    assert np.isfinite(scores).all() and counts.tolist() == [4] * 5
    query = np.zeros((1, 8), np.float32)
    query[0, 0] = 3e38
    _, scores, counts = index.search_batch(query, 4, return_counts=True)
    assert np.isneginf(scores).any()
    assert counts.tolist() == [4]
