"""Saved collections: round trips, atomic saves under injected failures and
killed processes, and directories whose parts disagree."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from kivo import Kivo
from kivo.collection import Collection, CollectionError

from conftest import clustered, raises_exact

CHILD_TIMEOUT = 120


def small(rng, n=40, dim=8, **kwargs):
    c = Collection(**kwargs)
    c.add([f"d{i}" for i in range(n)], clustered(rng, n, dim), [f"text {i}" for i in range(n)],
          [{"n": i, "gen": 0} for i in range(n)])
    return c


def snapshot(c, queries):
    return c.get(), c.query(queries, 5, where={"n": {"$gte": 3}})


@pytest.mark.parametrize("index_type, options", [
    ("brute_force", None), ("hnsw", {"hnsw_m": 8}), ("ivf_flat", {"ivf_nlist": 4})])
def test_save_and_open_round_trip(rng, tmp_path, index_type, options):
    c = small(rng, index_type=index_type, index_options=options, metric="dot")
    queries = clustered(rng, 3, 8)
    c.save(tmp_path / "c")
    opened = Collection.open(tmp_path / "c")
    assert snapshot(opened, queries) == snapshot(c, queries)
    assert (opened.dim, opened.metric, opened.index.index_type) == (8, "dot", c.index.index_type)
    # Edits after opening keep their keys apart from the saved ones, and a
    # second save replaces the first generation.
    opened.add(["new"], np.ones(8), ["fresh"], [{"n": 100}])
    opened.delete(["d0"])
    opened.save()
    assert sorted(os.listdir(tmp_path / "c")) == ["index-2.kivo", "manifest.json", "meta-2.sqlite"]
    again = Collection.open(tmp_path / "c")
    assert again.get(["new", "d0"])["ids"] == ["new"] and len(again) == len(again.index) == 40


def test_empty_collections_and_paths(tmp_path):
    Collection(path=tmp_path / "empty").save()
    c = Collection.open(tmp_path / "empty")
    assert (c.dim, len(c), c.index) == (None, 0, None)
    c.add(["a"], [1.0, 2.0])
    c.save()
    assert Collection.open(tmp_path / "empty").get()["ids"] == ["a"]
    with raises_exact(ValueError, "this collection has no directory: pass save(path)"):
        Collection().save()
    with pytest.raises(FileExistsError, match="already exists"):
        Collection(path=tmp_path / "empty")
    (tmp_path / "other.txt").write_text("kept")
    with raises_exact(FileNotFoundError, f"no collection in {str(tmp_path)!r}: manifest.json is missing"):
        Collection.open(tmp_path)


def _part(directory, prefix):
    return next(p for p in directory.iterdir() if p.name.startswith(prefix))


def _edit_manifest(directory, change):
    path = directory / "manifest.json"
    data = json.loads(path.read_text())
    change(data)
    path.write_text(json.dumps(data))


DAMAGE = [
    ("index file missing", lambda d: _part(d, "index-").unlink(), "index-1.kivo named by the manifest is missing"),
    ("database cut short", lambda d: os.truncate(_part(d, "meta-"), 100),
     "meta-1.sqlite holds 100 bytes, the manifest says {db_bytes}"),
    ("index byte flipped", lambda d: _flip(_part(d, "index-"), 200), "index-1.kivo does not match the manifest's checksum"),
    ("manifest not JSON", lambda d: (d / "manifest.json").write_text("{"), None),
    ("manifest of another format", lambda d: _edit_manifest(d, lambda m: m.update(format="x")),
     "manifest.json is not a collection manifest"),
    ("manifest of a later version", lambda d: _edit_manifest(d, lambda m: m.update(version=2)),
     "manifest version 2 is not supported (this release reads version 1)"),
    ("part outside the directory", lambda d: _edit_manifest(d, lambda m: m.update(db_file="../x.sqlite")),
     "manifest.json names an invalid part '../x.sqlite'"),
    ("count disagrees", lambda d: _edit_manifest(d, lambda m: m.update(count=41)),
     "the database holds 40 items, the manifest says 41"),
]


def _flip(path, offset):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0xFF
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("case, damage, message", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damaged_directories_name_what_is_wrong(rng, tmp_path, case, damage, message):
    directory = tmp_path / "c"
    small(rng).save(directory)
    db_bytes = _part(directory, "meta-").stat().st_size
    damage(directory)
    with pytest.raises(CollectionError) as info:
        Collection.open(directory)
    text = str(info.value)
    assert text.startswith(f"collection {str(directory)!r}: ")
    if message is None:
        assert "manifest.json is damaged" in text
    else:
        assert text.endswith(message.format(db_bytes=db_bytes)), text


def test_parts_from_different_collections_are_refused(rng, tmp_path):
    """A database and an index that are each whole but do not belong together
    (the manifest rewritten to match them) are refused by their contents."""
    a, b = tmp_path / "a", tmp_path / "b"
    small(rng, n=40).save(a)
    other = small(rng, n=40)
    other.delete(["d3"])
    other.add(["z"], np.ones(8))
    other.save(b)
    shutil.copy(b / "meta-1.sqlite", a / "meta-1.sqlite")
    _edit_manifest(a, lambda m: m["parts"].update({"meta-1.sqlite": json.loads((b / "manifest.json").read_text())
                                                   ["parts"]["meta-1.sqlite"]}))
    with raises_exact(CollectionError, f"collection {str(a)!r}: the index's ids differ from the database's keys"):
        Collection.open(a)


# ---- failures during a save ------------------------------------------------------------

class FailingIndex:
    """Wraps an index; its save fails as a full disk would."""

    def __init__(self, inner):
        self.inner = inner

    def save(self, path):
        raise OSError("io error: No space left on device (os error 28)")

    def __getattr__(self, name):
        return getattr(self.inner, name)


def _fail_nth(monkeypatch, module, name, n):
    real = getattr(module, name)
    calls = [0]

    def failing(*args, **kwargs):
        calls[0] += 1
        if calls[0] == n:
            raise OSError(f"injected failure of {name}")
        return real(*args, **kwargs)
    monkeypatch.setattr(module, name, failing)


# Every write step of a save: the index file, the database copy's fsync and
# rename, the manifest's fsync and rename, the directory's fsync.
STEPS = [("index", None), ("fsync", 1), ("replace", 1), ("fsync", 2), ("replace", 2), ("fsync", 3)]


@pytest.mark.parametrize("step, n", STEPS, ids=[f"{s}-{n}" for s, n in STEPS])
def test_a_failed_save_leaves_the_last_committed_collection(rng, tmp_path, monkeypatch, step, n):
    directory = tmp_path / "c"
    c = small(rng)
    queries = clustered(rng, 2, 8)
    c.save(directory)
    committed = snapshot(Collection.open(directory), queries)
    c.upsert(["d1", "extra"], clustered(rng, 2, 8), None, [{"n": 7, "gen": 1}, {"n": 8, "gen": 1}])
    c.delete(["d2"])
    edited = snapshot(c, queries)
    with monkeypatch.context() as m:
        if step == "index":
            m.setattr(c, "_index", FailingIndex(c._index))
        else:
            _fail_nth(m, os, step, n)
        with pytest.raises(OSError):
            c.save()
        if step == "index":
            m.setattr(c, "_index", c._index.inner)
    opened = Collection.open(directory)
    # The manifest's rename is the commit: a failure after it (the directory's
    # fsync) leaves the new collection, every earlier one the old.
    assert snapshot(opened, queries) == (edited if (step, n) == ("fsync", 3) else committed)
    c.save()
    assert snapshot(Collection.open(directory), queries) == edited
    generation = json.loads((directory / "manifest.json").read_text())["generation"]
    assert sorted(p.name for p in directory.iterdir()) == [
        f"index-{generation}.kivo", "manifest.json", f"meta-{generation}.sqlite"]


SAVER = """
    import sys
    import numpy as np
    from kivo.collection import Collection
    directory = sys.argv[1]
    rng = np.random.default_rng(5)
    c = Collection.open(directory)
    n = int(sys.argv[2])
    start = len(c) - n + 1
    print("ready", flush=True)
    for gen in range(start, start + 10000):
        # Every save changes vectors, rows and the count together.
        c.upsert([f"d{i}" for i in range(n)], rng.standard_normal((n, 64)).astype(np.float32), None,
                 [{"n": i, "gen": gen} for i in range(n)])
        c.add([f"g{gen}"], rng.standard_normal(64).astype(np.float32), None, [{"gen": gen}])
        c.save()
        print("saved", flush=True)
"""


def test_a_save_killed_at_any_moment_leaves_a_whole_collection(rng, tmp_path):
    directory = tmp_path / "c"
    n = 20000
    c = Collection(64, metric="dot")
    c.add([f"d{i}" for i in range(n)], rng.standard_normal((n, 64)).astype(np.float32), None,
          [{"n": i, "gen": 0} for i in range(n)])
    c.save(directory)
    seen = set()
    for round_ in range(5):
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SAVER), str(directory), str(n)],
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            # Kill it during a later save, at a random moment: the time one
            # save takes depends on the machine and its load, so count them.
            for _ in range(int(rng.integers(1, 3))):
                assert child.stdout.readline().strip() == "saved"
            time.sleep(float(rng.uniform(0.0, 0.4)))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=CHILD_TIMEOUT)
        opened = Collection.open(directory)
        gens = {m["gen"] for m in opened.get(where={"n": {"$gte": 0}})["metadatas"]}
        assert len(gens) == 1, f"round {round_}: items of several saves {sorted(gens)[:5]}"
        # The save of generation g wrote g extra items: rows, vectors and
        # count come from one and the same save.
        extra = len(opened) - n
        assert len(opened.index) == len(opened) and gens == {extra}
        assert opened.get(where={"gen": extra, "n": {"$nin": list(range(n))}})["ids"] == (
            [f"g{g}" for g in range(1, extra + 1)][-1:] if extra else [])
        assert len(opened.query(np.ones(64, dtype=np.float32), 3, where={"gen": extra})["ids"]) == 3
        assert extra > max(seen, default=0), f"round {round_}: the saves did not advance"
        seen.add(extra)
