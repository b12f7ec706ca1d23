"""Kivo.to_bytes / Kivo.from_bytes and pickling: the bytes of a saved file,
made and read in memory, with the checks of load."""
import pickle
import subprocess
import sys

import numpy as np
import pytest

from kivo import Kivo

from conftest import clustered, raises_exact

KINDS = [
    ("brute_force", {}),
    ("ivf_flat", {"ivf_nlist": 4, "ivf_nprobe": 2}),
    ("hnsw", {"hnsw_m": 8, "hnsw_ef_construction": 32}),
]


def made(rng, index_type, options, metric="l2", n=300, dim=24):
    index = Kivo(dim, metric=metric, index_type=index_type, **options)
    data = clustered(rng, n, dim)
    if metric == "l2":
        index.fit(data[:100])
    index.add(np.arange(n), data)
    if index_type == "ivf_flat":
        index.build()
    return index, data


@pytest.mark.parametrize("index_type, options", KINDS, ids=[k for k, _ in KINDS])
def test_bytes_are_the_saved_file_and_read_back_alike(rng, tmp_path, index_type, options):
    index, data = made(rng, index_type, options)
    path = tmp_path / "i.kivo"
    index.save(path)
    blob = index.to_bytes()
    assert isinstance(blob, bytes) and blob == path.read_bytes()
    queries = data[:16]
    expected = index.search_batch(queries, 10, threads=1)
    for form in (blob, bytearray(blob), memoryview(blob), np.frombuffer(blob, dtype=np.uint8)):
        again = Kivo.from_bytes(form)
        got = again.search_batch(queries, 10, threads=1)
        assert np.array_equal(got[0], expected[0]) and np.array_equal(got[1], expected[1])
        assert again.to_bytes() == blob
    copied = pickle.loads(pickle.dumps(index))
    assert type(copied) is Kivo and copied.to_bytes() == blob


def test_pickled_index_answers_alike_in_another_process(rng):
    index, data = made(rng, "hnsw", {"hnsw_m": 8}, metric="cosine")
    code = ("import pickle, sys; index, queries = pickle.load(sys.stdin.buffer); "
            "pickle.dump(index.search_batch(queries, 5, threads=1), sys.stdout.buffer)")
    child = subprocess.run([sys.executable, "-c", code], input=pickle.dumps((index, data[:8])),
                           capture_output=True, timeout=120, check=True)
    ids, scores = pickle.loads(child.stdout)
    expected = index.search_batch(data[:8], 5, threads=1)
    assert np.array_equal(ids, expected[0]) and np.array_equal(scores, expected[1])


def test_damaged_bytes_fail_as_damaged_files_do(rng, tmp_path):
    index, _ = made(rng, "brute_force", {}, n=5, dim=4)
    blob = index.to_bytes()
    path = tmp_path / "cut.kivo"
    for cut in sorted({0, 3, 4, 8, 30, 56, 57, len(blob) - 1}):
        path.write_bytes(blob[:cut])
        with pytest.raises(OSError) as from_file:
            Kivo.load(path)
        with raises_exact(type(from_file.value), str(from_file.value)):
            Kivo.from_bytes(blob[:cut])
    bad = b"KIVX" + blob[4:]
    path.write_bytes(bad)
    with pytest.raises(OSError) as from_file:
        Kivo.load(path)
    with raises_exact(OSError, str(from_file.value)):
        Kivo.from_bytes(bad)


def test_refusals(rng):
    with raises_exact(TypeError, "argument 'data': a bytes-like object is required, not 'int'"):
        Kivo.from_bytes(3)
    with raises_exact(TypeError, "argument 'data': a bytes-like object is required, not 'str'"):
        Kivo.from_bytes("KIVO")
    with raises_exact(ValueError, "unknown hnsw_selection 'x': use 'diverse' or 'closest'"):
        Kivo.from_bytes(b"", hnsw_selection="x")
    pending = Kivo(8, index_type="ivf_flat")
    pending.add([1], np.ones((1, 8), np.float32))
    with raises_exact(RuntimeError, "call build() before search() for IvfFlat indexes"):
        pending.to_bytes()
    with raises_exact(RuntimeError, "call build() before search() for IvfFlat indexes"):
        pickle.dumps(pending)
