"""Merging the shards' top k into the global top k.

Order of the merged answer: score descending; equal scores by id ascending
(unsigned); entries of one id from two shards (an id added twice) keep shard
order. Padding (the entries past a shard row's result count, id 2**64-1 with
score -inf) always comes last. Each shard keeps its own tie rule for which equal-scored
vectors reach its top k, so among vectors tied at the k-th score the merged
answer may keep different ones than a single index would.
"""
from __future__ import annotations

from typing import Sequence

import numpy as np

PAD_ID = np.uint64(0xFFFFFFFFFFFFFFFF)


def merge_counted(
    parts: Sequence[tuple[np.ndarray, np.ndarray, np.ndarray]], k: int, nq: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Merge per-shard (ids [nq, k_s], scores [nq, k_s], counts [nq]) into
    (ids, scores, counts) of [nq, k'] and [nq].

    `parts` are in shard order; k' = min(k, sum of k_s), which equals min(k, len)
    of the whole index because every shard answers with min(k, its len) columns.
    A shard row's first counts[i] entries are results, the rest padding; the
    counts, not the padding values, tell them apart (2**64-1 is a valid id, and
    a stored vector can score -inf).
    """
    width = min(k, sum(ids.shape[1] for ids, _, _ in parts))
    if width == 0:
        return (np.empty((nq, 0), np.uint64), np.empty((nq, 0), np.float32),
                np.zeros(nq, np.uint64))
    ids = np.concatenate([p[0] for p in parts], axis=1)
    scores = np.concatenate([p[1] for p in parts], axis=1)
    padding = np.concatenate(
        [np.arange(p[0].shape[1])[None, :] >= np.asarray(p[2], np.int64)[:, None] for p in parts],
        axis=1)
    # np.lexsort sorts by the last key first: padding last, then score
    # descending (negated; NaN sorts after every number), then id ascending.
    # The sort is stable, so equal keys keep the shard order of the columns.
    order = np.lexsort((ids, -scores, padding), axis=-1)[:, :width]
    found = np.sum([np.asarray(p[2], np.uint64) for p in parts], axis=0, dtype=np.uint64)
    return (np.take_along_axis(ids, order, axis=1),
            np.take_along_axis(scores, order, axis=1),
            np.minimum(found, np.uint64(width)))


def merge_batches(
    parts: Sequence[tuple[np.ndarray, np.ndarray]], k: int, nq: int
) -> tuple[np.ndarray, np.ndarray]:
    """merge_counted for parts without counts: an entry with id 2**64-1 and
    score -inf is taken for padding."""
    counted = [(ids, scores, (~((ids == PAD_ID) & np.isneginf(scores))).sum(axis=1))
               for ids, scores in parts]
    ids, scores, _ = merge_counted(counted, k, nq)
    return ids, scores


def merge_hit_lists(parts: Sequence[list[dict]], k: int) -> list[dict]:
    """Merge per-shard `search` results (lists of {'id', 'score'} dicts) into the top k."""
    hits = [hit for part in parts for hit in part]
    # sorted() is stable: entries equal in score and id keep shard order.
    hits.sort(key=lambda hit: (_descending(hit["score"]), hit["id"]))
    return hits[:k]


def _descending(score: float) -> float:
    # NaN compares false with everything; put it after every number, as the
    # batch merge does.
    return float("inf") if score != score else -score
