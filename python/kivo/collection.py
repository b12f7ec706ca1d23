"""Documents with ids and metadata on top of a ``Kivo`` index.

``Collection`` keeps, per item, a caller id (a string or an integer), a
vector, a document text and a JSON-compatible metadata dict. Vectors go into a
``Kivo`` index under integer keys the collection assigns; ids, documents and
metadata live in a SQLite database (the standard library's ``sqlite3``) keyed
by the same integers, with every scalar metadata value indexed for filters.

Filters (``where`` on metadata, ``where_document`` on texts) are translated
to SQL with bound parameters; the keys they select become the index's
allowlist, so a filtered query returns ``k`` results whenever ``k`` items
match, on every index type.

``save()`` writes the collection as one directory (index file, database and a
manifest written last) that a crash at any moment leaves at the last
committed state; ``Collection.open(path)`` reads it back and refuses a
directory whose parts disagree, saying which.

Scores are the metric's similarity estimated from the index's quantized codes
(see ``Collection.query``). Importing ``kivo`` never imports this module.
"""
from __future__ import annotations

import functools
import json
import math
import os
import sqlite3
import threading
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, TypeVar, Union, cast

import numpy as np
import numpy.typing as npt

from kivo import Kivo
from kivo import _store
from kivo._filters import check_json, scalar_kind, where_document_sql, where_sql
from kivo._store import CollectionError

__all__ = ["Collection", "CollectionError", "relevance"]

Id = Union[str, int]
Metadata = Mapping[str, Any]

_PAD = np.uint64(2**64 - 1)
_F = TypeVar("_F", bound=Callable[..., Any])


def _locked(method: _F) -> _F:
    """Runs the method under the collection's lock: the index and the database
    change together, and a collection may be shared between threads (the
    frameworks' async methods run the sync ones on worker threads)."""
    @functools.wraps(method)
    def wrapper(self: Collection, *args: Any, **kwargs: Any) -> Any:
        with self._lock:
            return method(self, *args, **kwargs)
    return cast(_F, wrapper)
_SCHEMA = """
CREATE TABLE items (
    key INTEGER PRIMARY KEY,          -- the vector's id in the index
    id NOT NULL UNIQUE,               -- the caller's id, text or integer (no type: no conversion)
    document TEXT,
    metadata TEXT NOT NULL            -- JSON object
);
-- One row per scalar metadata value; filters read it through its primary key.
CREATE TABLE fields (
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    value NOT NULL,
    key INTEGER NOT NULL,
    PRIMARY KEY (name, kind, value, key)
) WITHOUT ROWID;
CREATE INDEX fields_by_key ON fields (key);
CREATE TABLE settings (name TEXT PRIMARY KEY, value);
"""
_SQL_CHUNK = 500  # keys per statement when fetching rows by key
_ALLOWLIST_CACHE = 8  # filters whose selected keys are kept until the next write


def relevance(metric: str, score: float) -> float:
    """Maps a collection score to a relevance in [0, 1] (1 = identical), as the
    retrieval frameworks expect: ``(1 + s) / 2`` for cosine and dot (dot as
    for unit vectors), ``1 - d / sqrt(2)`` for l2 with ``d = -score`` the
    Euclidean distance (unit vectors again), both clipped to [0, 1]."""
    if metric == "l2":
        value = 1.0 - (-score) / math.sqrt(2.0)
    else:
        value = (1.0 + score) / 2.0
    return min(1.0, max(0.0, value))


def _as_ids(ids: Any, what: str = "ids") -> list[Id]:
    if isinstance(ids, (str, int)) and not isinstance(ids, bool):
        ids = [ids]
    out = list(ids)
    for item in out:
        if isinstance(item, bool) or not isinstance(item, (str, int)):
            raise TypeError(f"{what} are strings or integers, got {item!r}")
        if isinstance(item, int) and not -(2**63) <= item < 2**63:
            raise ValueError(f"integer id {item} does not fit in 64 bits")
    return out


class Collection:
    """Items with ids, vectors, documents and metadata, searchable with filters.

    ``Collection(dim=None, *, path=None, metric="cosine", index_type="brute_force",
    bit_width=4, index_options=None)`` starts an empty collection. ``dim`` may
    be left out: the first ``add`` fixes it. ``index_options`` go to the
    ``Kivo`` constructor (for example ``{"hnsw_m": 16}``). ``path`` is the
    directory ``save()`` writes to; it must not hold a collection already
    (open that one with ``Collection.open``).
    """

    def __init__(
        self,
        dim: int | None = None,
        *,
        path: str | os.PathLike[str] | None = None,
        metric: str = "cosine",
        index_type: str = "brute_force",
        bit_width: int = 4,
        index_options: Mapping[str, Any] | None = None,
    ) -> None:
        if path is not None and os.path.exists(os.path.join(os.fspath(path), _store.MANIFEST)):
            raise FileExistsError(
                f"a collection already exists in {os.fspath(path)!r}; open it with Collection.open(path)")
        if metric not in ("cosine", "dot", "l2"):
            raise ValueError(f"metric must be 'cosine', 'dot' or 'l2', got {metric!r}")
        self._settings: dict[str, Any] = {
            "dim": None, "metric": metric, "index_type": index_type, "bit_width": int(bit_width),
            "index_options": dict(index_options or {}),
        }
        self._path = None if path is None else os.fspath(path)
        self._lock = threading.RLock()
        self._allowlists: dict[str, np.ndarray] = {}
        self._generation = 0
        self._index: Kivo | None = None
        self._unbuilt = False  # IVF-Flat vectors added since the last build()
        self._db = sqlite3.connect(":memory:", check_same_thread=False)
        self._db.executescript(_SCHEMA)
        self._next_key = 0
        if dim is not None:
            self._create_index(int(dim))

    # ---- construction and persistence ---------------------------------------------------

    def _create_index(self, dim: int) -> None:
        s = self._settings
        self._index = Kivo(dim, metric=s["metric"], bit_width=s["bit_width"], index_type=s["index_type"],
                           **s["index_options"])
        s["dim"] = dim

    @classmethod
    def open(cls, path: str | os.PathLike[str]) -> Collection:
        """Opens the collection saved in the directory ``path``.

        Raises FileNotFoundError when the directory holds no collection and
        ``CollectionError`` (a ValueError) naming the part that is missing,
        damaged or disagrees with the others."""
        directory = os.fspath(path)
        manifest = _store.read_manifest(directory)
        _store.verify_parts(directory, manifest)
        self = cls.__new__(cls)
        self._settings = manifest.settings
        self._path = directory
        self._lock = threading.RLock()
        self._allowlists = {}
        self._generation = manifest.generation
        self._unbuilt = False
        self._index = None
        if manifest.index_file is not None:
            self._index = Kivo.load(os.path.join(directory, manifest.index_file))
        try:
            self._db = _store.read_db(os.path.join(directory, manifest.db_file))
            keys = [row[0] for row in self._db.execute("SELECT key FROM items ORDER BY key")]
            next_key = self._db.execute("SELECT value FROM settings WHERE name = 'next_key'").fetchone()
        except sqlite3.DatabaseError as e:
            raise CollectionError(f"collection {directory!r}: {manifest.db_file} is not a readable database ({e})") \
                from None
        self._next_key = int(next_key[0]) if next_key else 0
        self._check_agreement(directory, manifest, keys)
        return self

    def _check_agreement(self, directory: str, manifest: _store.Manifest, keys: list[int]) -> None:
        where = f"collection {directory!r}"
        n_index = 0 if self._index is None else len(self._index)
        if len(keys) != manifest.count:
            raise CollectionError(f"{where}: the database holds {len(keys)} items, the manifest says {manifest.count}")
        if n_index != manifest.count:
            raise CollectionError(f"{where}: the index holds {n_index} vectors, the manifest says {manifest.count}")
        if self._index is not None:
            if self._index.dim != self._settings.get("dim") or self._index.metric != self._settings.get("metric"):
                raise CollectionError(f"{where}: the index's dimension or metric differs from the manifest's")
            if self._index.index_type == "BruteForce":
                stored = np.sort(self._index.vector_ids())
                if not np.array_equal(stored, np.asarray(keys, dtype=np.uint64)):
                    raise CollectionError(f"{where}: the index's ids differ from the database's keys")
        if keys and keys[-1] >= self._next_key:
            raise CollectionError(f"{where}: the database's next key is below its largest key")

    @_locked
    def save(self, path: str | os.PathLike[str] | None = None) -> None:
        """Writes the collection to the directory ``path`` (default: the one it
        was created with or opened from), atomically: after a crash at any
        point the directory holds either the previous save or this one, whole.

        The directory is created when missing; files in it that are not the
        collection's are left alone."""
        if path is not None:
            target = os.fspath(path)
            if target != self._path:
                self._generation = 0
                if os.path.exists(os.path.join(target, _store.MANIFEST)):
                    self._generation = _store.read_manifest(target).generation
                self._path = target
        if self._path is None:
            raise ValueError("this collection has no directory: pass save(path)")
        directory = self._path
        os.makedirs(directory, exist_ok=True)
        self._build_if_needed()
        generation = self._generation + 1
        # Leftovers of an interrupted save could carry this generation's names.
        current = None
        if os.path.exists(os.path.join(directory, _store.MANIFEST)):
            current = _store.read_manifest(directory)
            generation = max(generation, current.generation + 1)
        _store.remove_stale(directory, current)
        index_file = None
        if self._index is not None:
            index_file = f"index-{generation}.kivo"
            self._index.save(os.path.join(directory, index_file))
        db_file = f"meta-{generation}.sqlite"
        self._set_setting("next_key", self._next_key)
        _store.write_db(self._db, os.path.join(directory, db_file))
        manifest = _store.Manifest(generation=generation, settings=self._settings, count=self.count(),
                                   index_file=index_file, db_file=db_file, parts={})
        _store.commit(directory, manifest)
        self._generation = generation

    def _set_setting(self, name: str, value: Any) -> None:
        with self._db:
            self._db.execute("INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?)", (name, value))

    # ---- properties ---------------------------------------------------------------------

    @property
    def path(self) -> str | None:
        """The directory ``save()`` writes to, or None."""
        return self._path

    @property
    def dim(self) -> int | None:
        """Vector dimension (None until the first ``add`` when not given)."""
        return self._settings["dim"]

    @property
    def metric(self) -> str:
        """Metric of the index: 'cosine', 'dot' or 'l2'."""
        return str(self._settings["metric"])

    @property
    def index(self) -> Kivo | None:
        """The underlying ``Kivo`` index (None until the dimension is known).
        Change it only through the collection."""
        return self._index

    @_locked
    def count(self) -> int:
        """Number of items."""
        return int(self._db.execute("SELECT count(*) FROM items").fetchone()[0])

    def __len__(self) -> int:
        return self.count()

    def __repr__(self) -> str:
        return (f"Collection(dim={self.dim}, metric={self.metric!r}, "
                f"index_type={self._settings['index_type']!r}, count={self.count()}, path={self._path!r})")

    # ---- writing ------------------------------------------------------------------------

    def _prepare(self, ids: Any, vectors: Any, documents: Any, metadatas: Any) -> tuple[list[Id], np.ndarray,
                                                                                      list[str | None], list[str]]:
        id_list = _as_ids(ids)
        if len(set(id_list)) != len(id_list):
            raise ValueError("ids must be unique within one call")
        matrix = np.asarray(vectors, dtype=np.float32)
        if matrix.ndim == 1 and len(id_list) == 1:
            matrix = matrix[None, :]
        if matrix.ndim != 2 or matrix.shape[0] != len(id_list):
            raise ValueError(f"expected {len(id_list)} vectors, got an array of shape {matrix.shape}")
        if not np.isfinite(matrix).all():
            raise ValueError("vectors must hold finite numbers only")
        dim = self._settings["dim"]
        if dim is not None and matrix.shape[1] != dim:
            raise ValueError(f"vectors have {matrix.shape[1]} values, the collection's dimension is {dim}")
        n = len(id_list)
        docs = [None] * n if documents is None else list(documents)
        if len(docs) != n:
            raise ValueError(f"expected {n} documents, got {len(docs)}")
        for doc in docs:
            if doc is not None and not isinstance(doc, str):
                raise TypeError(f"documents are strings or None, got {type(doc).__name__}")
        metas = [{}] * n if metadatas is None else list(metadatas)
        if len(metas) != n:
            raise ValueError(f"expected {n} metadata dicts, got {len(metas)}")
        encoded = []
        for meta in metas:
            meta = {} if meta is None else meta
            if not isinstance(meta, Mapping):
                raise TypeError(f"metadata is a dict, got {type(meta).__name__}")
            for key in meta:
                if isinstance(key, str) and key.startswith("$"):
                    raise ValueError(f"metadata keys must not start with '$': {key!r}")
            check_json(dict(meta), "metadata")
            encoded.append(json.dumps(dict(meta), ensure_ascii=False, allow_nan=False))
        return id_list, np.ascontiguousarray(matrix), docs, encoded

    def _insert_rows(self, keys: Sequence[int], ids: Sequence[Id], docs: Sequence[str | None],
                     metas: Sequence[str]) -> None:
        self._db.executemany("INSERT INTO items (key, id, document, metadata) VALUES (?, ?, ?, ?)",
                             zip(keys, ids, docs, metas))
        rows = []
        for key, meta in zip(keys, metas):
            for name, value in json.loads(meta).items():
                kind = scalar_kind(value)
                if kind is not None:
                    rows.append((name, kind, int(value) if isinstance(value, bool) else value, key))
        self._db.executemany("INSERT INTO fields (name, kind, value, key) VALUES (?, ?, ?, ?)", rows)

    def _keys_of(self, ids: Sequence[Id]) -> dict[Id, int]:
        found: dict[Id, int] = {}
        for start in range(0, len(ids), _SQL_CHUNK):
            chunk = list(ids[start:start + _SQL_CHUNK])
            marks = ",".join("?" * len(chunk))
            for key, id_ in self._db.execute(f"SELECT key, id FROM items WHERE id IN ({marks})", chunk):
                found[id_] = key
        return found

    @_locked
    def add(self, ids: Id | Iterable[Id], vectors: npt.ArrayLike, documents: Iterable[str | None] | None = None,
            metadatas: Iterable[Metadata | None] | None = None) -> None:
        """Adds new items. Refuses, changing nothing, ids already present or
        repeated, vectors of the wrong shape or holding NaN/infinity, and
        metadata that is not JSON-compatible (keys starting with '$' are
        reserved for operators)."""
        id_list, matrix, docs, metas = self._prepare(ids, vectors, documents, metadatas)
        present = self._keys_of(id_list)
        if present:
            raise ValueError(f"ids already present: {sorted(map(str, present))[:10]} (use upsert to replace)")
        self._write(id_list, matrix, docs, metas, replace={})

    @_locked
    def upsert(self, ids: Id | Iterable[Id], vectors: npt.ArrayLike, documents: Iterable[str | None] | None = None,
               metadatas: Iterable[Metadata | None] | None = None) -> None:
        """Adds items, replacing the vector, document and metadata of ids already
        present."""
        id_list, matrix, docs, metas = self._prepare(ids, vectors, documents, metadatas)
        self._write(id_list, matrix, docs, metas, replace=self._keys_of(id_list))

    def _write(self, ids: list[Id], matrix: np.ndarray, docs: list[str | None], metas: list[str],
               replace: dict[Id, int]) -> None:
        if not ids:
            return
        self._allowlists.clear()
        if self._index is None:
            self._create_index(int(matrix.shape[1]))
        assert self._index is not None
        keys = [replace.get(id_, -1) for id_ in ids]
        for i, key in enumerate(keys):
            if key < 0:
                keys[i] = self._next_key
                self._next_key += 1
        # The database changes in one transaction that is rolled back when the
        # index refuses the vectors, so rows and vectors never part.
        try:
            with self._db:
                old = [replace[id_] for id_ in ids if id_ in replace]
                self._delete_rows(old)
                self._insert_rows(keys, ids, docs, metas)
                key_array = np.asarray(keys, dtype=np.uint64)
                if old:
                    self._index.upsert(key_array, matrix)
                else:
                    self._index.add(key_array, matrix)
        except BaseException:
            self._repair_index(keys)
            raise
        self._unbuilt = self._settings["index_type"] == "ivf_flat"

    def _repair_index(self, keys: list[int]) -> None:
        # add keeps the rows accepted before a failure: take them out again so
        # the index holds exactly the keys of the database's committed rows.
        assert self._index is not None
        present = {row[0] for row in self._db.execute(
            "SELECT key FROM items WHERE key IN (SELECT value FROM json_each(?))", (json.dumps(keys),))}
        stray = [k for k in keys if k not in present]
        if stray:
            self._index.remove(np.asarray(stray, dtype=np.uint64))

    def _delete_rows(self, keys: Sequence[int]) -> None:
        if keys:
            payload = (json.dumps(list(keys)),)
            self._db.execute("DELETE FROM fields WHERE key IN (SELECT value FROM json_each(?))", payload)
            self._db.execute("DELETE FROM items WHERE key IN (SELECT value FROM json_each(?))", payload)

    @_locked
    def delete(self, ids: Id | Iterable[Id] | None = None, *, where: Mapping[str, Any] | None = None,
               where_document: Mapping[str, Any] | None = None) -> int:
        """Deletes the items with the given ids (missing ids are ignored) and/or
        matching the filters; returns how many were deleted. With neither ids
        nor filters nothing is deleted."""
        if ids is None and where is None and where_document is None:
            return 0
        keys = self._select_keys(None if ids is None else _as_ids(ids), where, where_document)
        if not keys:
            return 0
        self._allowlists.clear()
        with self._db:
            self._delete_rows(keys)
            assert self._index is not None
            self._index.remove(np.asarray(keys, dtype=np.uint64))
        return len(keys)

    # ---- reading ------------------------------------------------------------------------

    def _condition(self, ids: list[Id] | None, where: Any, where_document: Any, params: list[Any]) -> str:
        parts = []
        if ids is not None:
            params.append(json.dumps(sorted(self._keys_of(ids).values())))
            parts.append("key IN (SELECT value FROM json_each(?))")
        if where is not None:
            parts.append(where_sql(where, params))
        if where_document is not None:
            parts.append(where_document_sql(where_document, params))
        return " AND ".join(parts) if parts else "1"

    def _select_keys(self, ids: list[Id] | None, where: Any, where_document: Any) -> list[int]:
        params: list[Any] = []
        condition = self._condition(ids, where, where_document, params)
        return [row[0] for row in self._db.execute(f"SELECT key FROM items WHERE {condition} ORDER BY key", params)]

    @_locked
    def get(self, ids: Id | Iterable[Id] | None = None, *, where: Mapping[str, Any] | None = None,
            where_document: Mapping[str, Any] | None = None, limit: int | None = None,
            offset: int = 0) -> dict[str, list[Any]]:
        """Items by id and/or filter: ``{"ids": [...], "documents": [...],
        "metadatas": [...]}``. Given ids come back in the order given (missing
        ones left out); otherwise items come in the order they were added.
        Vectors are not returned: the index keeps only their quantized codes."""
        id_list = None if ids is None else _as_ids(ids)
        params: list[Any] = []
        condition = self._condition(id_list, where, where_document, params)
        sql = f"SELECT id, document, metadata FROM items WHERE {condition} ORDER BY key"
        if limit is not None or offset:
            sql += " LIMIT ? OFFSET ?"
            params += [-1 if limit is None else int(limit), int(offset)]
        rows = self._db.execute(sql, params).fetchall()
        if id_list is not None:
            position = {id_: i for i, id_ in reversed(list(enumerate(id_list)))}
            rows.sort(key=lambda row: position[row[0]])
        return {"ids": [r[0] for r in rows], "documents": [r[1] for r in rows],
                "metadatas": [json.loads(r[2]) for r in rows]}

    def _build_if_needed(self) -> None:
        if self._unbuilt and self._index is not None:
            self._index.build()
            self._unbuilt = False

    @_locked
    def query(self, vectors: npt.ArrayLike, k: int = 10, *, where: Mapping[str, Any] | None = None,
              where_document: Mapping[str, Any] | None = None,
              ids: Id | Iterable[Id] | None = None) -> dict[str, Any]:
        """The ``k`` nearest items of each query vector among those matching the
        filters (and, when ``ids`` is given, among those ids).

        For one vector (a 1-D array) returns ``{"ids": [...], "scores": [...],
        "documents": [...], "metadatas": [...]}``, best first; for a 2-D batch
        each value is a list with one such list per query. Fewer than ``k``
        come back only when fewer than ``k`` items match.

        Scores, higher is better: cosine similarity in [-1, 1] for "cosine",
        the inner product for "dot", the negated Euclidean distance for "l2"
        (in standardized space when the index was fitted). They are estimated
        from the index's 4-bit (or 2-bit) codes, not from the original
        vectors, so two results can swap places against exact scores when
        their scores lie close together. ``relevance(metric, score)`` maps a
        score to [0, 1].
        """
        queries = np.asarray(vectors, dtype=np.float32)
        single = queries.ndim == 1
        if single:
            queries = queries[None, :]
        if queries.ndim != 2:
            raise ValueError(f"query vectors are a 1-D vector or a 2-D batch, got shape {queries.shape}")
        k = int(k)
        if k < 0:
            raise ValueError(f"k must be non-negative, got {k}")
        dim = self._settings["dim"]
        if dim is not None and queries.shape[1] != dim:
            raise ValueError(f"query vectors have {queries.shape[1]} values, the collection's dimension is {dim}")
        allowlist = None
        if where is not None or where_document is not None or ids is not None:
            allowlist = self._allowlist(None if ids is None else _as_ids(ids), where, where_document)
        empty = self._index is None or len(self._index) == 0 or k == 0 or (allowlist is not None and not allowlist.size)
        if empty:
            hits: list[tuple[list[int], list[float]]] = [([], []) for _ in range(len(queries))]
        else:
            self._build_if_needed()
            hits = self._search(np.ascontiguousarray(queries), k, allowlist)
        results = [self._rows_for(keys, scores) for keys, scores in hits]
        if single:
            return results[0]
        return {name: [r[name] for r in results] for name in ("ids", "scores", "documents", "metadatas")}

    def _allowlist(self, ids: list[Id] | None, where: Any, where_document: Any) -> np.ndarray:
        """The keys a filter selects, as an allowlist. Selecting many keys costs
        more than searching among them, and applications repeat the same
        filters (one user's documents), so the last few are kept until the
        next write."""
        try:
            cache_key = json.dumps([ids, where, where_document], sort_keys=True, allow_nan=False)
        except (TypeError, ValueError):
            cache_key = None  # not JSON (and so refused by the translation below)
        if cache_key is not None and cache_key in self._allowlists:
            return self._allowlists[cache_key]
        keys = np.asarray(self._select_keys(ids, where, where_document), dtype=np.uint64)
        if cache_key is not None:
            if len(self._allowlists) >= _ALLOWLIST_CACHE:
                self._allowlists.pop(next(iter(self._allowlists)))
            self._allowlists[cache_key] = keys
        return keys

    def _search(self, queries: np.ndarray, k: int, allowlist: np.ndarray | None) -> list[tuple[list[int], list[float]]]:
        assert self._index is not None
        # search_batch pre-filters on every index type, so a filter never
        # costs results; one query stays on the calling thread.
        ids, raw = self._index.search_batch(queries, k, allowlist, threads=1 if len(queries) == 1 else 0)
        scores = self._similarities(queries, raw)
        out = []
        for row_ids, row_scores in zip(ids, scores):
            keep = row_ids != _PAD
            out.append(([int(i) for i in row_ids[keep]], [float(s) for s in row_scores[keep]]))
        return out

    def _similarities(self, queries: np.ndarray, raw: np.ndarray) -> np.ndarray:
        """The metric's similarity from the index's raw scores.

        The index scores a query q' = sqrt(P) * R(q) (R a rotation that divides
        by sqrt(P), P the padded dimension) against the code c of x with the
        same transform: cosine gives q'.c / |c| = sqrt(P) * cos, dot gives
        q'.c = P * (q . x), and l2 gives q'.c - |c|^2 / 2 = P * (q . x - |x|^2 / 2),
        from which |q - x|^2 = (|q'|^2 - 2 * score) / P.
        """
        assert self._index is not None
        metric = self.metric
        if self._index.rescore is not None:
            # An index with a rescoring copy already returns the metric's own
            # values at the copy's precision: cosine and dot as they are, l2 as
            # q . x - |x|^2 / 2 on the vectors as given (never fitted here).
            if metric != "l2":
                return raw
            q = np.asarray(queries, dtype=np.float32)
            with np.errstate(invalid="ignore"):
                return -np.sqrt(np.maximum(np.einsum("ij,ij->i", q, q)[:, None] - 2.0 * raw, 0.0))
        padded = np.float32(self._index.padded_dim)
        with np.errstate(invalid="ignore"):
            if metric == "cosine":
                return np.clip(raw / np.sqrt(padded), -1.0, 1.0)
            if metric == "dot":
                return raw / padded
            norms = np.array([np.dot(t, t) for t in map(self._index.transform_query_np, queries)], dtype=np.float32)
            squared = (norms[:, None] - 2.0 * raw) / padded
            return -np.sqrt(np.maximum(squared, 0.0))

    def _rows_for(self, keys: list[int], scores: list[float]) -> dict[str, list[Any]]:
        rows: dict[int, tuple[Any, Any, Any]] = {}
        for start in range(0, len(keys), _SQL_CHUNK):
            chunk = keys[start:start + _SQL_CHUNK]
            for key, id_, doc, meta in self._db.execute(
                    "SELECT key, id, document, metadata FROM items WHERE key IN (SELECT value FROM json_each(?))",
                    (json.dumps(chunk),)):
                rows[key] = (id_, doc, meta)
        found = [(rows[key], score) for key, score in zip(keys, scores) if key in rows]
        return {"ids": [r[0] for r, _ in found], "scores": [s for _, s in found],
                "documents": [r[1] for r, _ in found], "metadatas": [json.loads(r[2]) for r, _ in found]}
