"""A LlamaIndex vector store on a Kivo collection.

``KivoVectorStore()`` is an in-memory store for ``VectorStoreIndex``
(``StorageContext.from_defaults(vector_store=...)``); ``persist(path)`` saves
it as a collection directory and ``KivoVectorStore.from_persist_path(path)``
opens it again. Nodes keep their text, metadata and relationships in the
collection's database; ``MetadataFilters`` become the collection's ``where``
filters (operators ==, !=, >, >=, <, <=, in, nin, combined with and/or).

Similarities are the collection's scores (cosine similarity for "cosine"),
estimated from the index's quantized codes.

Needs ``llama-index-core`` (``pip install "kivo[llama-index]"``). Importing
``kivo`` never imports this module.
"""
from __future__ import annotations

import os
from typing import Any

import numpy as np
from llama_index.core.bridge.pydantic import PrivateAttr
from llama_index.core.schema import BaseNode
from llama_index.core.vector_stores.types import (
    BasePydanticVectorStore,
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
    VectorStoreQueryResult,
)
from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict

from kivo.collection import Collection

__all__ = ["KivoVectorStore", "to_where"]

_OPERATORS = {
    FilterOperator.EQ: "$eq", FilterOperator.NE: "$ne", FilterOperator.GT: "$gt", FilterOperator.GTE: "$gte",
    FilterOperator.LT: "$lt", FilterOperator.LTE: "$lte", FilterOperator.IN: "$in", FilterOperator.NIN: "$nin",
}


def to_where(filters: MetadataFilters) -> dict[str, Any]:
    """The collection's ``where`` dict for LlamaIndex ``MetadataFilters``.
    Raises ValueError for operators and conditions it has no equivalent for
    (any, all, contains, text_match, is_empty, not)."""
    clauses: list[dict[str, Any]] = []
    for item in filters.filters:
        if isinstance(item, MetadataFilters):
            clauses.append(to_where(item))
            continue
        operator = item.operator if isinstance(item, MetadataFilter) else FilterOperator.EQ
        if operator not in _OPERATORS:
            raise ValueError(f"filter operator {operator.value!r} is not supported by the Kivo vector store")
        value = list(item.value) if isinstance(item.value, (list, tuple)) else item.value
        clauses.append({item.key: {_OPERATORS[operator]: value}})
    condition = filters.condition or FilterCondition.AND
    if condition not in (FilterCondition.AND, FilterCondition.OR):
        raise ValueError(f"filter condition {condition.value!r} is not supported by the Kivo vector store")
    if len(clauses) == 1:
        return clauses[0]
    return {"$and" if condition == FilterCondition.AND else "$or": clauses}


class KivoVectorStore(BasePydanticVectorStore):
    """LlamaIndex vector store backed by ``kivo.collection.Collection``.

    ``collection`` uses an existing collection; otherwise a new one is made
    from the keyword arguments (``path``, ``metric``, ``index_type``,
    ``bit_width``, ``index_options``, as in ``Collection``).
    """

    stores_text: bool = True
    flat_metadata: bool = False
    _collection: Collection = PrivateAttr()

    def __init__(self, collection: Collection | None = None, *, path: str | os.PathLike[str] | None = None,
                 metric: str = "cosine", index_type: str = "brute_force", bit_width: int = 4,
                 index_options: dict[str, Any] | None = None) -> None:
        super().__init__(stores_text=True)
        if collection is None:
            collection = Collection(path=path, metric=metric, index_type=index_type, bit_width=bit_width,
                                    index_options=index_options)
        self._collection = collection

    @classmethod
    def class_name(cls) -> str:
        return "KivoVectorStore"

    @property
    def client(self) -> Collection:
        """The underlying collection."""
        return self._collection

    def add(self, nodes: list[BaseNode], **kwargs: Any) -> list[str]:  # type: ignore[override]
        """Stores the nodes (an id already present is replaced); returns their ids."""
        if not nodes:
            return []
        ids = [node.node_id for node in nodes]
        vectors = np.asarray([node.get_embedding() for node in nodes], dtype=np.float32)
        texts = [node.get_content() for node in nodes]
        metadatas = [node_to_metadata_dict(node, remove_text=True, flat_metadata=self.flat_metadata)
                     for node in nodes]
        self._collection.upsert(ids, vectors, texts, metadatas)
        return ids

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Deletes every node of the source document ``ref_doc_id``."""
        self._collection.delete(where={"ref_doc_id": ref_doc_id})

    def delete_nodes(self, node_ids: list[str] | None = None, filters: MetadataFilters | None = None,
                     **delete_kwargs: Any) -> None:
        """Deletes nodes by id and/or filter (both: nodes matching both)."""
        if node_ids is None and filters is None:
            return
        self._collection.delete(node_ids, where=None if filters is None else to_where(filters))

    def clear(self) -> None:
        """Deletes every node."""
        self._collection.delete(self._collection.get()["ids"])

    def _nodes(self, ids: list[Any], documents: list[Any], metadatas: list[dict[str, Any]]) -> list[BaseNode]:
        nodes = []
        for id_, text, meta in zip(ids, documents, metadatas):
            node = metadata_dict_to_node(meta, text=text)
            node.node_id = id_
            nodes.append(node)
        return nodes

    def get_nodes(self, node_ids: list[str] | None = None,
                  filters: MetadataFilters | None = None) -> list[BaseNode]:
        """Nodes by id and/or filter."""
        got = self._collection.get(node_ids, where=None if filters is None else to_where(filters))
        return self._nodes(got["ids"], got["documents"], got["metadatas"])

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        """The ``similarity_top_k`` nodes nearest ``query.query_embedding`` among
        those matching ``query.filters``, ``query.doc_ids`` (source documents)
        and ``query.node_ids`` (empty lists restrict nothing)."""
        mode = VectorStoreQueryMode(query.mode)
        if mode != VectorStoreQueryMode.DEFAULT:
            raise ValueError(f"query mode {mode.value!r} is not supported by the Kivo vector store")
        if query.query_embedding is None:
            raise ValueError("the Kivo vector store answers queries with an embedding only")
        clauses = []
        if query.filters is not None:
            clauses.append(to_where(query.filters))
        # Retrievers pass empty lists for "no restriction".
        if query.doc_ids:
            clauses.append({"ref_doc_id": {"$in": list(query.doc_ids)}})
        where = None if not clauses else clauses[0] if len(clauses) == 1 else {"$and": clauses}
        got = self._collection.query(np.asarray(query.query_embedding, dtype=np.float32), query.similarity_top_k,
                                     where=where, ids=query.node_ids or None)
        nodes = self._nodes(got["ids"], got["documents"], got["metadatas"])
        return VectorStoreQueryResult(nodes=nodes, similarities=list(got["scores"]), ids=list(got["ids"]))

    def persist(self, persist_path: str, fs: Any = None) -> None:
        """Saves the collection to the directory ``persist_path`` (atomically;
        see ``Collection.save``). Only the local file system is supported."""
        if fs is not None:
            raise ValueError("the Kivo vector store persists to the local file system only")
        self._collection.save(persist_path)

    @classmethod
    def from_persist_path(cls, persist_path: str, fs: Any = None) -> KivoVectorStore:
        """Opens a store saved with ``persist``."""
        if fs is not None:
            raise ValueError("the Kivo vector store persists to the local file system only")
        return cls(Collection.open(persist_path))

