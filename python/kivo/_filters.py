"""Translation of collection filters (``where`` on metadata, ``where_document``
on document texts) into SQL conditions over the collection's tables.

Only operator names and fixed SQL fragments are ever written into the SQL text;
every key and value a caller supplies travels as a bound parameter.
"""
from __future__ import annotations

import math
from typing import Any

# The scalar kinds a metadata value can take in the ``fields`` table: bools are
# kept apart from numbers so that ``True`` never matches ``1``.
KIND_STR, KIND_NUM, KIND_BOOL = "s", "n", "b"

_COMPARE = {"$gt": ">", "$gte": ">=", "$lt": "<", "$lte": "<="}
_FIELD_OPS = ("$eq", "$ne", "$in", "$nin", *_COMPARE)
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def scalar_kind(value: Any) -> str | None:
    """The kind under which a metadata value is indexed, or None for values
    that are stored but not filterable (None, lists, dicts)."""
    if isinstance(value, bool):
        return KIND_BOOL
    if isinstance(value, (int, float)):
        return KIND_NUM
    if isinstance(value, str):
        return KIND_STR
    return None


def check_json(value: Any, where: str) -> None:
    """Refuses values JSON cannot hold exactly: NaN, infinities, integers
    beyond 64 bits, non-string keys and types other than JSON's."""
    if value is None or isinstance(value, (bool, str)):
        return
    if isinstance(value, int):
        if not _INT64_MIN <= value <= _INT64_MAX:
            raise ValueError(f"{where}: integer {value} does not fit in 64 bits")
        return
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"{where}: {value} is not a finite number")
        return
    if isinstance(value, (list, tuple)):
        for item in value:
            check_json(item, where)
        return
    if isinstance(value, dict):
        for key, item in value.items():
            if not isinstance(key, str):
                raise TypeError(f"{where}: keys must be strings, got {type(key).__name__}")
            check_json(item, where)
        return
    raise TypeError(f"{where}: {type(value).__name__} is not JSON-compatible")


def _operand(value: Any, op: str) -> tuple[str, Any]:
    kind = scalar_kind(value)
    if kind is None:
        raise ValueError(f"{op} takes a string, number or bool, got {value!r}")
    check_json(value, op)
    return kind, int(value) if kind == KIND_BOOL else value


def _field_condition(name: str, op: str, value: Any, params: list[Any]) -> str:
    """SQL for one operator on one metadata field (a condition on items.key)."""
    if op in ("$eq", "$ne"):
        kind, operand = _operand(value, op)
        params += [name, kind, operand]
        sql = "SELECT key FROM fields WHERE name = ? AND kind = ? AND value = ?"
        return f"key {'IN' if op == '$eq' else 'NOT IN'} ({sql})"
    if op in _COMPARE:
        kind, operand = _operand(value, op)
        if kind == KIND_BOOL:
            raise ValueError(f"{op} compares numbers or strings, got {value!r}")
        params += [name, kind, operand]
        sql = f"SELECT key FROM fields WHERE name = ? AND kind = ? AND value {_COMPARE[op]} ?"
        return f"key IN ({sql})"
    if op in ("$in", "$nin"):
        if not isinstance(value, (list, tuple)):
            raise ValueError(f"{op} takes a list, got {value!r}")
        by_kind: dict[str, list[Any]] = {}
        for item in value:
            kind, operand = _operand(item, op)
            by_kind.setdefault(kind, []).append(operand)
        if not by_kind:
            return "0" if op == "$in" else "1"
        alternatives = []
        params.append(name)
        # One bound parameter per value: text through json_each() would stop at a NUL character.
        for kind, operands in sorted(by_kind.items()):
            alternatives.append(f"(kind = ? AND value IN ({','.join('?' * len(operands))}))")
            params += [kind, *operands]
        sql = f"SELECT key FROM fields WHERE name = ? AND ({' OR '.join(alternatives)})"
        return f"key {'IN' if op == '$in' else 'NOT IN'} ({sql})"
    raise ValueError(f"unknown operator {op!r} (known: {', '.join(_FIELD_OPS)})")


def _logical(op: str, clauses: Any, translate: Any, params: list[Any]) -> str:
    if not isinstance(clauses, list) or not clauses:
        raise ValueError(f"{op} takes a non-empty list of filters, got {clauses!r}")
    joiner = " AND " if op == "$and" else " OR "
    return "(" + joiner.join(translate(clause, params) for clause in clauses) + ")"


def where_sql(where: Any, params: list[Any]) -> str:
    """SQL condition on ``items`` for a metadata filter such as
    ``{"user": "ann", "n": {"$gte": 10}}`` or ``{"$or": [...]}``; appends the
    bound values to ``params``."""
    if not isinstance(where, dict) or not where:
        raise ValueError(f"a where filter is a non-empty dict, got {where!r}")
    parts = []
    for key, cond in where.items():
        if not isinstance(key, str):
            raise ValueError(f"filter keys are strings, got {key!r}")
        if key in ("$and", "$or"):
            parts.append(_logical(key, cond, where_sql, params))
        elif key.startswith("$"):
            raise ValueError(f"unknown operator {key!r} (known at this level: $and, $or)")
        elif isinstance(cond, dict):
            if not cond:
                raise ValueError(f"the condition on {key!r} is empty")
            parts.extend(_field_condition(key, op, value, params) for op, value in cond.items())
        else:
            parts.append(_field_condition(key, "$eq", cond, params))
    return "(" + " AND ".join(parts) + ")"


def where_document_sql(where: Any, params: list[Any]) -> str:
    """SQL condition on ``items`` for a document filter:
    ``{"$contains": text}``, ``{"$not_contains": text}``, ``$and``/``$or``."""
    if not isinstance(where, dict) or not where:
        raise ValueError(f"a where_document filter is a non-empty dict, got {where!r}")
    parts = []
    for key, cond in where.items():
        if key in ("$and", "$or"):
            parts.append(_logical(key, cond, where_document_sql, params))
        elif key in ("$contains", "$not_contains"):
            if not isinstance(cond, str):
                raise ValueError(f"{key} takes a string, got {cond!r}")
            params.append(cond)
            # instr() is a plain, case-sensitive substring test: no LIKE wildcards to escape.
            test = "coalesce(instr(document, ?), 0) > 0"
            parts.append(test if key == "$contains" else f"NOT {test}")
        else:
            raise ValueError(f"unknown document operator {key!r} (known: $contains, $not_contains, $and, $or)")
    return "(" + " AND ".join(parts) + ")"
