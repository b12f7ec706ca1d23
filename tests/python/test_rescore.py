"""Exact rescoring: a second copy of each vector rescoring the codes' candidates."""
import os

import numpy as np
import pytest

import kivo
from conftest import raises_exact

DIM = 24
K = 5


def stored(vectors, precision, metric):
    """The copy as the index keeps it, restated in NumPy."""
    x = vectors.astype(np.float32)
    if metric == "cosine":
        x = x / np.linalg.norm(x, axis=1, keepdims=True)
    if precision == "float32":
        return x, np.ones(len(x), np.float32)
    if precision == "float16":
        return x.astype(np.float16).astype(np.float32), np.ones(len(x), np.float32)
    scale = (np.abs(x).max(axis=1) / np.float32(127)).astype(np.float32)
    return np.clip(np.rint(x / scale[:, None]), -127, 127).astype(np.float32), scale


def reference_scores(vectors, query, precision, metric):
    rows, scale = stored(vectors, precision, metric)
    q = query.astype(np.float64)
    if metric == "cosine":
        q = q / np.linalg.norm(q)
    s = (rows.astype(np.float64) @ q) * scale
    if metric == "cosine":
        s = np.clip(s, -1, 1)
    if metric == "l2":
        s = s - 0.5 * (rows.astype(np.float64) ** 2).sum(axis=1) * scale.astype(np.float64) ** 2
    return s


def filled(index_type, vectors, **kwargs):
    index = kivo.Kivo(DIM, index_type=index_type, ivf_nlist=4, ivf_nprobe=2, hnsw_m=8, **kwargs)
    index.add(list(range(100, 100 + len(vectors))), vectors)
    index.build()
    return index


@pytest.fixture
def data(rng):
    return rng.standard_normal((300, DIM)).astype(np.float32), rng.standard_normal((6, DIM)).astype(np.float32)


@pytest.mark.parametrize("precision", ["float32", "float16", "int8"])
@pytest.mark.parametrize("metric", ["cosine", "dot", "l2"])
@pytest.mark.parametrize("index_type", ["brute_force", "ivf_flat", "hnsw"])
def test_rescoring_returns_the_reference_top_k_of_its_candidates(data, precision, metric, index_type):
    vectors, queries = data
    plain = filled(index_type, vectors, metric=metric)
    index = filled(index_type, vectors, metric=metric, rescore=precision)
    for factor in (1, 3):
        for q in queries:
            # The candidates are what the codes alone give for k * factor.
            candidates = [r["id"] - 100 for r in plain.search(q, K * factor)]
            scores = reference_scores(vectors[candidates], q, precision, metric)
            order = np.argsort(-scores, kind="stable")[:K]
            got = index.search(q, K, rescore_factor=factor)
            assert [r["id"] - 100 for r in got] == [candidates[i] for i in order]
            np.testing.assert_allclose([r["score"] for r in got], scores[order], rtol=2e-5, atol=2e-5)


def test_factor_one_changes_only_the_scores(data):
    vectors, queries = data
    for index_type in ("brute_force", "hnsw"):
        plain = filled(index_type, vectors)
        index = filled(index_type, vectors, rescore="float16")
        index.set_rescore_factor(1)
        for q in queries:
            assert {r["id"] for r in index.search(q, K)} == {r["id"] for r in plain.search(q, K)}
            assert all(-1.0 <= r["score"] <= 1.0 for r in index.search(q, K))


def test_a_wide_factor_gives_the_exact_top_k(data):
    vectors, queries = data
    index = filled("brute_force", vectors, metric="dot", rescore="float32")
    for q in queries:
        want = np.argsort(-(vectors @ q), kind="stable")[:K] + 100
        assert [r["id"] for r in index.search(q, K, rescore_factor=len(vectors))] == list(want)


@pytest.mark.parametrize("index_type", ["brute_force", "ivf_flat", "hnsw"])
def test_search_batch_rows_equal_search(data, index_type):
    vectors, queries = data
    index = filled(index_type, vectors, rescore="int8")
    ids, scores = index.search_batch(queries, K, threads=2, rescore_factor=2)
    for i, q in enumerate(queries):
        one = index.search(q, K, rescore_factor=2)
        assert list(ids[i]) == [r["id"] for r in one]
        assert list(scores[i]) == [np.float32(r["score"]) for r in one]


def test_memory_and_disk_modes_answer_alike_and_survive_a_save_over_the_file(tmp_path, data):
    vectors, queries = data
    path = str(tmp_path / "r.kivo")
    filled("hnsw", vectors, rescore="float16", rescore_on_disk=True).save(path)
    on_disk = kivo.Kivo.load(path)  # the file's choice
    in_memory = kivo.Kivo.load(path, rescore_on_disk=False)
    assert (on_disk.rescore, on_disk.rescore_on_disk) == ("float16", True)
    assert (in_memory.rescore, in_memory.rescore_on_disk) == ("float16", False)
    want = [in_memory.search(q, K) for q in queries]
    assert [on_disk.search(q, K) for q in queries] == want
    # Another index saved over the path does not change the loaded one.
    filled("hnsw", vectors[:20], rescore="float16").save(path)
    assert [on_disk.search(q, K) for q in queries] == want
    # A file cut short under a disk-mode index: searches raise OSError.
    os.truncate(path, 0)
    filled("hnsw", vectors, rescore="float16").save(str(tmp_path / "cut.kivo"))
    victim = kivo.Kivo.load(str(tmp_path / "cut.kivo"), rescore_on_disk=True)
    os.truncate(str(tmp_path / "cut.kivo"), 100)
    with pytest.raises(OSError, match="cut short"):
        victim.search(queries[0], K)
    with pytest.raises(OSError, match="cut short"):
        victim.search_batch(queries, K)


def test_remove_and_upsert_keep_the_copy_in_step(data):
    vectors, queries = data
    for index_type in ("brute_force", "ivf_flat", "hnsw"):
        index = filled(index_type, vectors, rescore="float16")
        assert index.remove([100, 101]) == 2
        index.upsert([102], vectors[299:300] * -1)
        index.build()
        found = [r["id"] for r in index.search(vectors[0], 10, rescore_factor=30)]
        assert 100 not in found and 101 not in found
        assert index.search(vectors[299] * -1, 1, rescore_factor=30)[0]["id"] == 102


def test_save_and_load_keep_the_copy_and_plain_files_stay_as_they_were(tmp_path, data):
    vectors, queries = data
    plain_path, rescored_path = str(tmp_path / "p.kivo"), str(tmp_path / "r.kivo")
    filled("brute_force", vectors).save(plain_path)
    index = filled("brute_force", vectors, rescore="int8")
    index.save(rescored_path)
    plain_bytes = open(plain_path, "rb").read()
    rescored_bytes = open(rescored_path, "rb").read()
    # The index body is the same bytes; the copy follows it.
    assert rescored_bytes[: len(plain_bytes)] == plain_bytes
    assert rescored_bytes[len(plain_bytes): len(plain_bytes) + 4] == b"KVRS"
    assert kivo.Kivo.load(plain_path).rescore is None
    loaded = kivo.Kivo.load(rescored_path)
    assert loaded.rescore == "int8" and loaded.rescore_factor == 4
    assert [loaded.search(q, K) for q in queries] == [index.search(q, K) for q in queries]
    # A damaged copy is refused at load, naming what is wrong.
    damaged = bytearray(rescored_bytes)
    damaged[-30] ^= 0xFF
    open(rescored_path, "wb").write(bytes(damaged))
    with pytest.raises(OSError, match="rescore store checksum does not match its contents"):
        kivo.Kivo.load(rescored_path)
    damaged = bytearray(rescored_bytes)
    damaged[len(plain_bytes) + 12] = DIM + 1
    open(rescored_path, "wb").write(bytes(damaged))
    with pytest.raises(OSError, match=f"rescore store dimension {DIM + 1} does not match the index's {DIM}"):
        kivo.Kivo.load(rescored_path)


def test_without_rescore_the_factor_is_ignored(data):
    vectors, queries = data
    index = filled("hnsw", vectors)
    assert index.rescore is None and index.rescore_on_disk is False
    index.set_rescore_factor(9)
    assert index.search(queries[0], K, rescore_factor=3) == index.search(queries[0], K)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: kivo.Kivo(4, rescore="bfloat16"), ValueError,
         "unknown rescore 'bfloat16': use None, 'float32', 'float16' or 'int8'"),
        (lambda: kivo.Kivo(4, rescore=16), TypeError, "argument 'rescore': 'int' object cannot be converted to 'PyString'"),
        (lambda: kivo.Kivo(4, rescore_on_disk=True), ValueError,
         "rescore_on_disk=True needs rescore='float32', 'float16' or 'int8'"),
        (lambda: kivo.Kivo(4, rescore="int8", rescore_on_disk=1), TypeError,
         "argument 'rescore_on_disk': 'int' object cannot be converted to 'bool'"),
        (lambda: kivo.Kivo(4, rescore="int8").set_rescore_factor(0), ValueError,
         "argument 'factor': the rescoring factor must be at least 1"),
        (lambda: kivo.Kivo(4, rescore="int8").search([0.0] * 4, 1, rescore_factor=0), ValueError,
         "argument 'rescore_factor': the rescoring factor must be at least 1"),
        (lambda: kivo.Kivo(4).search([0.0] * 4, 1, None, 2), TypeError,
         "Kivo.search() takes from 2 to 3 positional arguments but 4 were given"),
    ],
)
def test_argument_errors(call, exc, message):
    with raises_exact(exc, message):
        call()


def test_the_option_is_case_insensitive_and_reported(data):
    index = kivo.Kivo(DIM, rescore="Float16")
    assert index.rescore == "float16" and index.rescore_factor == 4
    index.set_rescore_factor(7)
    assert index.rescore_factor == 7


def test_bytes_and_pickling_carry_the_copy_and_hold_it_in_memory(tmp_path, data):
    import pickle

    vectors, queries = data
    path = str(tmp_path / "p.kivo")
    index = filled("hnsw", vectors, rescore="float16", rescore_on_disk=True)
    index.save(path)
    on_disk = kivo.Kivo.load(path)
    assert on_disk.rescore_on_disk is True
    want = [index.search(q, K) for q in queries]
    for copy in (kivo.Kivo.from_bytes(on_disk.to_bytes()), pickle.loads(pickle.dumps(on_disk))):
        assert (copy.rescore, copy.rescore_on_disk) == ("float16", False)
        assert [copy.search(q, K) for q in queries] == want
    # The rows were copied out of the file: the copies answer without it.
    os.truncate(path, 0)
    assert [copy.search(q, K) for q in queries] == want
