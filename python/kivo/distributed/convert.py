"""Arguments checked once on the driver, before any shard is called, by the
extension's own conversion: each value goes through the Kivo method that takes
it (on an empty brute-force index kept for the purpose), so a caller switching
from Kivo to ShardedKivo meets the same rules, in the same order, with the
same messages. Only then is the value turned into the NumPy array that routing
and the shards use.
"""
from __future__ import annotations

import operator
from typing import Any, Optional

import numpy as np

from kivo import Kivo

# What an empty index answers once every argument of a search was accepted.
_EMPTY = "index is empty"


class Checker:
    """The conversions of one dimension, through an empty cosine brute-force
    index (whose fit() converts its sample and then does nothing)."""

    def __init__(self, dim: int):
        self.dim = dim
        self._probe = Kivo(dim)
        self._zero = np.zeros(dim, np.float32)

    def ids(self, value: Any) -> np.ndarray:
        """The ids of add: a one-dimensional uint64 array (order and duplicates kept)."""
        self._probe.remove(value)  # converts `ids` as add does, removes nothing
        return _uint64(value)

    def vectors(self, value: Any, name: str = "vectors") -> np.ndarray:
        """A batch of vectors (add's `vectors`, fit's sample): a C-ordered float32 [n, dim]."""
        if _plain_matrix(value):
            # Read in place by add: only the width is checked, at no copy.
            self._probe.fit(value[:0])
            return value
        self._probe.fit(value)
        return _float32_rows(value, self.dim)

    def search(self, query: Any, k: Any, allowlist: Any,
               rescore_factor: Any = None) -> tuple[np.ndarray, int, Optional[np.ndarray]]:
        """search's arguments, converted in its order (k, allowlist, query, rescore_factor)."""
        self._expect_empty(lambda: self._probe.search(query, k, allowlist, rescore_factor=rescore_factor))
        vector = _float32_rows([query], self.dim)[0] if not _plain_vector(query) else query
        return vector, operator.index(k), None if allowlist is None else _uint64(allowlist)

    def search_batch(self, queries: Any, k: Any, allowlist: Any, threads: Any,
                     rescore_factor: Any = None) -> tuple[np.ndarray, int, Optional[np.ndarray]]:
        """search_batch's arguments, converted in its order (k, allowlist, queries, threads,
        rescore_factor)."""
        options: dict[str, Any] = {"rescore_factor": rescore_factor}
        if threads is not None:
            options["threads"] = threads
        self._expect_empty(lambda: self._probe.search_batch(queries, k, allowlist, **options))
        matrix = queries if _plain_matrix(queries) else _float32_rows(queries, self.dim)
        return matrix, operator.index(k), None if allowlist is None else _uint64(allowlist)

    def ef(self, value: Any) -> int:
        self._probe.set_ef_search(value)  # converts `ef`; a no-op on brute force
        return operator.index(value)

    def nprobe(self, value: Any) -> int:
        self._probe.set_nprobe(value)  # converts `nprobe`; a no-op before build()
        return operator.index(value)

    def rescore_factor(self, value: Any) -> int:
        self._probe.set_rescore_factor(value)  # converts `factor` (at least 1)
        return operator.index(value)

    @staticmethod
    def _expect_empty(call: Any) -> None:
        try:
            call()
        except RuntimeError as e:
            if str(e) != _EMPTY:
                raise
            return
        raise AssertionError("an empty index answered a search")  # pragma: no cover


def to_count(value: Any, name: str) -> int:
    """A count of the distributed layer itself (shards): an integer of at least 0."""
    try:
        number = operator.index(value)
    except TypeError as e:
        raise TypeError(f"argument '{name}': {e}") from None
    if number < 0:
        raise OverflowError("can't convert negative int to unsigned")
    return number


def _plain_matrix(value: Any) -> bool:
    return (type(value) is np.ndarray and value.dtype == np.float32 and value.ndim == 2
            and value.flags.c_contiguous)


def _plain_vector(value: Any) -> bool:
    return (type(value) is np.ndarray and value.dtype == np.float32 and value.ndim == 1
            and value.flags.c_contiguous)


def _uint64(value: Any) -> np.ndarray:
    """Ids the extension accepted, as uint64 (every int 0 ... 2**64-1 exactly)."""
    if isinstance(value, np.ndarray) and value.dtype.kind in "ui" and value.ndim == 1:
        return value.astype(np.uint64)
    return np.fromiter((operator.index(item) for item in value), np.uint64)


def _float32_rows(value: Any, dim: int) -> np.ndarray:
    """Rows the extension accepted, as a C-ordered float32 [n, dim] (each element
    through float(), rounded to float32 as the extension rounds it)."""
    if isinstance(value, np.ndarray) and value.dtype.kind in "fiub":
        # Through float64 first, as each element's float() would go.
        return np.ascontiguousarray(value.astype(np.float64).astype(np.float32).reshape(-1, dim))
    rows = [np.fromiter((float(x) for x in row), np.float64, count=dim) for row in value]
    if not rows:
        return np.empty((0, dim), np.float32)
    return np.ascontiguousarray(np.stack(rows).astype(np.float32))
