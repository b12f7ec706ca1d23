"""kivo.collection: ids, documents and metadata beside an index; filters as
bound SQL; exactly k filtered results on every index type; scores in the
metric's range."""
import json
import math
import sqlite3
import subprocess
import sys

import numpy as np
import pytest

from kivo.collection import Collection, relevance

from conftest import clustered, raises_exact

INDEX_TYPES = [
    ("brute_force", None),
    ("hnsw", {"hnsw_m": 8, "hnsw_ef_construction": 40}),
    ("ivf_flat", {"ivf_nlist": 8, "ivf_nprobe": 1}),
]


def filled(rng, n=300, dim=16, index_type="brute_force", options=None, metric="cosine"):
    vectors = clustered(rng, n, dim)
    c = Collection(metric=metric, index_type=index_type, index_options=options)
    c.add([f"id{i}" for i in range(n)], vectors, [f"text {i} {'even' if i % 2 == 0 else 'odd'}" for i in range(n)],
          [{"n": i, "group": "abc"[i % 3], "flag": i % 5 == 0, "x": i / 10} for i in range(n)])
    return c, vectors


def test_import_kivo_does_not_import_the_collection():
    code = "import sys, kivo; print('kivo.collection' in sys.modules, 'sqlite3' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "False"]


# ---- items ----------------------------------------------------------------------------

def test_add_get_upsert_delete_round_trip(rng):
    c = Collection()
    assert c.dim is None and len(c) == 0 and c.query(np.ones(4), 3)["ids"] == []
    v = rng.standard_normal((3, 4)).astype(np.float32)
    c.add(["a", 7, "c"], v, ["doc a", None, "doc c"], [{"k": 1}, None, {"nested": {"l": [1, "x"]}}])
    assert c.dim == 4 and len(c) == 3 and len(c.index) == 3
    assert c.get([7, "a", "missing"]) == {
        "ids": [7, "a"], "documents": [None, "doc a"], "metadatas": [{}, {"k": 1}]}
    assert c.get(["c"])["metadatas"] == [{"nested": {"l": [1, "x"]}}]
    # A string id and an integer id that print alike are different ids.
    c.add(["7"], v[:1])
    assert c.get(["7", 7])["ids"] == ["7", 7]
    c.upsert(["a", "new"], v[1:3], ["A", "N"], [{"k": 2}, {"k": 3}])
    assert len(c) == 5 and len(c.index) == 5
    assert c.get(where={"k": {"$gte": 2}})["ids"] == ["a", "new"]
    assert c.query(v[1], 1)["ids"] in (["a"], [7])
    assert c.delete(["a", "nope", 7]) == 2
    assert c.delete() == 0
    assert sorted(map(str, c.get()["ids"])) == ["7", "c", "new"] and len(c.index) == 3
    assert c.delete(where={"k": 3}) == 1 and c.get()["ids"] == ["c", "7"]
    assert c.get(limit=1, offset=1)["ids"] == ["7"]


@pytest.mark.parametrize("call, exc, message", [
    (lambda c, v: c.add(["a"], v[:1]), ValueError, "ids already present: ['a'] (use upsert to replace)"),
    (lambda c, v: c.add(["x", "x"], v[:2]), ValueError, "ids must be unique within one call"),
    (lambda c, v: c.add(["x", "y"], v[:1]), ValueError, "expected 2 vectors, got an array of shape (1, 4)"),
    (lambda c, v: c.add(["x"], np.ones((1, 5))), ValueError,
     "vectors have 5 values, the collection's dimension is 4"),
    (lambda c, v: c.add(["x"], [[1, float("nan"), 0, 0]]), ValueError, "vectors must hold finite numbers only"),
    (lambda c, v: c.add(["x"], v[:1], ["d", "e"]), ValueError, "expected 1 documents, got 2"),
    (lambda c, v: c.add(["x"], v[:1], [3]), TypeError, "documents are strings or None, got int"),
    (lambda c, v: c.add(["x"], v[:1], None, [{"v": float("inf")}]), ValueError, "metadata: inf is not a finite number"),
    (lambda c, v: c.add(["x"], v[:1], None, [{"v": 2**64}]), ValueError,
     "metadata: integer 18446744073709551616 does not fit in 64 bits"),
    (lambda c, v: c.add(["x"], v[:1], None, [{"v": {1: 2}}]), TypeError, "metadata: keys must be strings, got int"),
    (lambda c, v: c.add(["x"], v[:1], None, [{"v": b"x"}]), TypeError, "metadata: bytes is not JSON-compatible"),
    (lambda c, v: c.add(["x"], v[:1], None, [{"$gt": 1}]), ValueError, "metadata keys must not start with '$': '$gt'"),
    (lambda c, v: c.add([1.5], v[:1]), TypeError, "ids are strings or integers, got 1.5"),
    (lambda c, v: c.add([True], v[:1]), TypeError, "ids are strings or integers, got True"),
    (lambda c, v: c.upsert(["a", "x"], v[:3]), ValueError, "expected 2 vectors, got an array of shape (3, 4)"),
])
def test_refused_writes_change_nothing(rng, call, exc, message):
    c = Collection()
    v = rng.standard_normal((3, 4)).astype(np.float32)
    c.add(["a", "b"], v[:2], ["A", "B"], [{"n": 1}, {"n": 2}])
    before = c.get(), len(c.index)
    with raises_exact(exc, message):
        call(c, v)
    assert (c.get(), len(c.index)) == before


def test_an_interrupted_index_write_leaves_rows_and_vectors_agreeing(rng, monkeypatch):
    c = Collection(4)
    v = rng.standard_normal((4, 4)).astype(np.float32)
    c.add(["a"], v[:1])

    class Refusing:
        """Stands in for the index: adds the first row, then fails as an
        interrupted add does."""
        def __init__(self, inner):
            self.inner = inner

        def add(self, ids, vectors):
            self.inner.add(ids[:1], vectors[:1])
            raise KeyboardInterrupt

        def __getattr__(self, name):
            return getattr(self.inner, name)

    real = c._index
    c._index = Refusing(real)
    with pytest.raises(KeyboardInterrupt):
        c.add(["b", "c"], v[1:3])
    c._index = real
    assert c.get()["ids"] == ["a"] and len(real) == 1
    c.add(["b"], v[1:2])
    assert c.query(v[1], 2)["ids"][0] == "b"


# ---- filters --------------------------------------------------------------------------

def _kind(v):
    return "b" if isinstance(v, bool) else "n" if isinstance(v, (int, float)) else "s" if isinstance(v, str) else None


def _eq(meta, key, v):
    return key in meta and _kind(meta[key]) == _kind(v) and meta[key] == v


def _matches(meta, where):
    """Reference semantics of a where filter, evaluated in Python."""
    ops = {"$gt": lambda a, b: a > b, "$gte": lambda a, b: a >= b, "$lt": lambda a, b: a < b, "$lte": lambda a, b: a <= b}
    for key, cond in where.items():
        if key == "$and":
            ok = all(_matches(meta, c) for c in cond)
        elif key == "$or":
            ok = any(_matches(meta, c) for c in cond)
        else:
            cond = cond if isinstance(cond, dict) else {"$eq": cond}
            ok = True
            for op, v in cond.items():
                if op == "$eq":
                    ok &= _eq(meta, key, v)
                elif op == "$ne":
                    ok &= not _eq(meta, key, v)
                elif op == "$in":
                    ok &= any(_eq(meta, key, x) for x in v)
                elif op == "$nin":
                    ok &= not any(_eq(meta, key, x) for x in v)
                else:
                    ok &= key in meta and _kind(meta[key]) == _kind(v) and ops[op](meta[key], v)
        if not ok:
            return False
    return True


FILTERS = [
    {"group": "a"},
    {"group": {"$eq": "b"}},
    {"group": {"$ne": "b"}},
    {"n": {"$gt": 250}},
    {"n": {"$gte": 10, "$lt": 20}},
    {"n": {"$lte": 3}},
    {"x": {"$gt": 29.95}},
    {"x": 1},                       # 1.0 stored as a float matches the integer 1
    {"flag": True},
    {"flag": 1},                    # a bool is not a number
    {"n": True},
    {"group": {"$gte": "b"}},       # strings order among strings only
    {"n": {"$gte": "b"}},
    {"n": {"$in": [1, 2, 3, "1", True]}},
    {"group": {"$nin": ["a", "c"]}},
    {"n": {"$in": []}},
    {"n": {"$nin": []}},
    {"missing": {"$ne": 1}},        # $ne and $nin hold for items without the key
    {"missing": {"$eq": 1}},
    {"$or": [{"n": {"$lt": 5}}, {"$and": [{"group": "c"}, {"n": {"$gt": 290}}]}]},
    {"$and": [{"flag": False}, {"group": "a"}], "n": {"$lt": 60}},
    {"list": "x"},                  # lists and objects are stored, not filterable
]


def test_filters_select_what_the_reference_semantics_select(rng):
    c, _ = filled(rng)
    c.upsert(["id5"], np.ones(16), None, [{"list": ["x"], "n": 5, "group": "a", "flag": True, "x": 1.0}])
    items = c.get()
    for where in FILTERS:
        expected = [i for i, m in zip(items["ids"], items["metadatas"]) if _matches(m, where)]
        assert c.get(where=where)["ids"] == expected, where


@pytest.mark.parametrize("where_document, expected", [
    ({"$contains": "text 1 "}, ["id1"]),
    ({"$contains": "odd"}, [f"id{i}" for i in range(1, 20, 2)]),
    ({"$not_contains": "odd"}, [f"id{i}" for i in range(0, 20, 2)]),
    ({"$contains": "%"}, []),  # no LIKE wildcards
    ({"$contains": "_"}, []),
    ({"$contains": "TEXT"}, []),  # case-sensitive
    ({"$or": [{"$contains": "text 3 "}, {"$contains": "text 4 "}]}, ["id3", "id4"]),
    ({"$and": [{"$contains": "1"}, {"$contains": "even"}]}, ["id10", "id12", "id14", "id16", "id18"]),
])
def test_document_filters(rng, where_document, expected):
    c, _ = filled(rng, n=20)
    assert c.get(where_document=where_document)["ids"] == expected


@pytest.mark.parametrize("where, message", [
    ({}, "a where filter is a non-empty dict, got {}"),
    ([], "a where filter is a non-empty dict, got []"),
    ({"$not": {"n": 1}}, "unknown operator '$not' (known at this level: $and, $or)"),
    ({"n": {"$regex": "x"}}, "unknown operator '$regex' (known: $eq, $ne, $in, $nin, $gt, $gte, $lt, $lte)"),
    ({"n": {}}, "the condition on 'n' is empty"),
    ({"n": {"$gt": True}}, "$gt compares numbers or strings, got True"),
    ({"n": {"$eq": [1]}}, "$eq takes a string, number or bool, got [1]"),
    ({"n": {"$in": 1}}, "$in takes a list, got 1"),
    ({"n": {"$eq": float("nan")}}, "$eq: nan is not a finite number"),
    ({"$and": []}, "$and takes a non-empty list of filters, got []"),
    ({"$or": {"n": 1}}, "$or takes a non-empty list of filters, got {'n': 1}"),
    ({1: 2}, "filter keys are strings, got 1"),
])
def test_bad_filters_are_refused(rng, where, message):
    c, v = filled(rng, n=10)
    with raises_exact(ValueError, message):
        c.get(where=where)
    with raises_exact(ValueError, message):
        c.query(v[0], 3, where=where)


def test_bad_document_filters_are_refused(rng):
    c, _ = filled(rng, n=10)
    with raises_exact(ValueError, "unknown document operator '$regex' (known: $contains, $not_contains, $and, $or)"):
        c.get(where_document={"$regex": "x"})
    with raises_exact(ValueError, "$contains takes a string, got 1"):
        c.get(where_document={"$contains": 1})


HOSTILE = [
    "'", '"', "a'); DROP TABLE items; --", "\"; DROP TABLE fields; --", "x' OR '1'='1", "ключ ✓ 名前",
    "a.b", "a[0]", "a.$b", "a\\b", "%", "_", "?", ":name", "\x00nul", "a\nb", "json_each(?)",
]


def test_hostile_keys_and_values_are_data(rng):
    c = Collection(4)
    v = rng.standard_normal((len(HOSTILE), 4)).astype(np.float32)
    c.add(HOSTILE, v, HOSTILE, [{h: h, "other": 1} for h in HOSTILE])
    for i, h in enumerate(HOSTILE):
        assert c.get(where={h: h})["ids"] == [h], h
        assert c.get(where={h: {"$in": [h, "'"]}})["ids"] == [h], h
        assert c.get(where={"other": 1, h: {"$ne": h}})["ids"] == [x for x in HOSTILE if x != h], h
        assert h in c.get(where_document={"$contains": h})["ids"], h
        assert c.query(v[i], 1, where={h: {"$gte": h}})["ids"] == [h]
        assert c.get([h])["metadatas"] == [{h: h, "other": 1}]
    assert c.delete([HOSTILE[2]]) == 1
    tables = {row[0] for row in c._db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert tables == {"items", "fields", "settings"} and len(c) == len(HOSTILE) - 1


# ---- filtered queries ---------------------------------------------------------------

@pytest.mark.parametrize("index_type, options", INDEX_TYPES, ids=[t for t, _ in INDEX_TYPES])
def test_filtered_queries_return_exactly_k_matching_items(rng, index_type, options):
    c, v = filled(rng, n=600, index_type=index_type, options=options)
    items = c.get()
    meta = dict(zip(items["ids"], items["metadatas"]))
    for where, matching in [({"n": {"$in": [3, 400, 599]}}, 3), ({"n": {"$lt": 6}}, 6),
                            ({"group": "b"}, 200), ({"flag": True, "n": {"$gte": 300}}, 60)]:
        for k in (1, 5, 10, 50):
            result = c.query(v[:4], k, where=where)
            for ids, scores in zip(result["ids"], result["scores"]):
                assert len(ids) == min(k, matching), (where, k)
                assert len(set(ids)) == len(ids)
                assert all(_matches(meta[i], where) for i in ids), (where, k)
                assert scores == sorted(scores, reverse=True)
    assert c.query(v[0], 10, where={"n": -1}) == {"ids": [], "scores": [], "documents": [], "metadatas": []}


@pytest.mark.parametrize("index_type, options", INDEX_TYPES, ids=[t for t, _ in INDEX_TYPES])
def test_collection_edits_reach_every_index_type(rng, index_type, options):
    c, v = filled(rng, n=300, index_type=index_type, options=options)
    c.delete([f"id{i}" for i in range(0, 300, 2)])
    c.upsert(["id1"], v[2], ["moved"])
    got = c.query(v[:10], 3)
    assert all(i not in {f"id{j}" for j in range(0, 300, 2)} for row in got["ids"] for i in row)
    assert c.query(v[2], 1)["ids"] == ["id1"]
    assert len(c.index) == len(c) == 150


# ---- scores -------------------------------------------------------------------------

@pytest.mark.parametrize("rescore", [None, "float32"])
@pytest.mark.parametrize("metric", ["cosine", "dot", "l2"])
@pytest.mark.parametrize("dim", [6, 384])
def test_scores_estimate_the_metric(rng, metric, dim, rescore):
    vectors = rng.standard_normal((200, dim)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    if metric == "l2":  # norms near 1, where the codebook holds the coordinates (see fit() otherwise)
        vectors *= rng.uniform(0.5, 1.5, (200, 1)).astype(np.float32)
    c = Collection(metric=metric, index_options={"rescore": rescore})
    c.add(list(range(200)), vectors)
    queries = vectors[:20] + 0.3 * rng.standard_normal((20, dim)).astype(np.float32) / math.sqrt(dim)
    got = c.query(queries, 10)
    errors = []
    for q, ids, scores in zip(queries, got["ids"], got["scores"]):
        x = vectors[ids]
        if metric == "cosine":
            exact = x @ q / (np.linalg.norm(x, axis=1) * np.linalg.norm(q))
            assert all(-1.0 <= s <= 1.0 for s in scores)
        elif metric == "dot":
            exact = x @ q
        else:
            exact = -np.linalg.norm(x - q, axis=1)
        errors.extend(np.abs(np.asarray(scores) - exact) / max(1.0, float(np.abs(exact).max())))
    # 4-bit codes: a few per cent of the scale of the scores, far below the
    # factor of sqrt(padded_dim) or padded_dim the raw index scores carry; a
    # float32 rescoring copy: exact up to float32 rounding.
    assert float(np.mean(errors)) < (0.05 if rescore is None else 1e-5), float(np.mean(errors))


@pytest.mark.parametrize("metric, score, expected", [
    ("cosine", 1.0, 1.0), ("cosine", -1.0, 0.0), ("cosine", 0.0, 0.5), ("dot", 0.5, 0.75), ("dot", 3.0, 1.0),
    ("l2", 0.0, 1.0), ("l2", -math.sqrt(2), 0.0), ("l2", -5.0, 0.0),
])
def test_relevance_maps_scores_into_unit_range(metric, score, expected):
    assert relevance(metric, score) == pytest.approx(expected)


# ---- metadata storage -----------------------------------------------------------------

def test_metadata_lives_in_indexed_sqlite_tables(rng):
    c, _ = filled(rng, n=50)
    plan = " ".join(row[-1] for row in c._db.execute(
        "EXPLAIN QUERY PLAN SELECT key FROM fields WHERE name = ? AND kind = ? AND value > ?", ("n", "n", 3)))
    assert "USING PRIMARY KEY" in plan or "USING COVERING INDEX" in plan, plan
    assert json.loads(c._db.execute("SELECT metadata FROM items WHERE id = 'id3'").fetchone()[0])["n"] == 3
    assert isinstance(c._db, sqlite3.Connection)


def test_repeated_filters_see_every_write(rng):
    """Filters' selected keys are reused between queries: writes must show."""
    c, v = filled(rng, n=50)
    where = {"group": "z"}
    assert c.query(v[0], 5, where=where)["ids"] == []
    c.add(["z1"], v[0], None, [{"group": "z"}])
    assert c.query(v[0], 5, where=where)["ids"] == ["z1"]
    c.upsert(["z2", "z1"], v[:2], None, [{"group": "z"}, {"group": "y"}])
    assert c.query(v[0], 5, where=where)["ids"] == ["z2"]
    c.delete(["z2"])
    assert c.query(v[0], 5, where=where)["ids"] == []
    c.upsert(["z3"], v[3], None, [{"group": "z"}])
    c.delete(where={"group": "y"})
    assert c.query(v[0], 5, where=where)["ids"] == ["z3"]
