"""A LangChain vector store on a Kivo collection.

``KivoVectorStore(embedding=...)`` is a working in-memory store; pass
``path=`` (or call ``save_local``) to keep it on disk. Documents, ids and
metadata live in a ``kivo.collection.Collection``; ``filter=`` takes the
collection's ``where`` dict (``{"user": "ann"}``, ``{"n": {"$gte": 10}}``,
``{"$and": [...]}``) and ``where_document=`` its document filter.

Scores are the collection's: cosine similarity in [-1, 1] for "cosine", the
inner product for "dot", the negated Euclidean distance for "l2", estimated
from the index's quantized codes; ``similarity_search_with_relevance_scores``
maps them to [0, 1] with ``kivo.collection.relevance``.

Needs ``langchain-core`` (``pip install "kivo[langchain]"``). Importing
``kivo`` never imports this module.
"""
from __future__ import annotations

import os
import uuid
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

import numpy as np
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores import VectorStore
from langchain_core.vectorstores.utils import maximal_marginal_relevance

from kivo.collection import Collection, relevance

__all__ = ["KivoVectorStore"]


class KivoVectorStore(VectorStore):
    """LangChain ``VectorStore`` backed by ``kivo.collection.Collection``.

    ``embedding`` turns texts into vectors. The other arguments are
    keyword-only: ``collection`` uses an existing collection; otherwise a new
    one is made with ``path`` (the directory ``save_local()`` writes by
    default), ``metric``, ``index_type``, ``bit_width`` and ``index_options``
    as in ``Collection``.
    """

    def __init__(
        self,
        embedding: Embeddings,
        *,
        collection: Collection | None = None,
        path: str | os.PathLike[str] | None = None,
        metric: str = "cosine",
        index_type: str = "brute_force",
        bit_width: int = 4,
        index_options: Mapping[str, Any] | None = None,
    ) -> None:
        self._embedding = embedding
        if collection is None:
            collection = Collection(path=path, metric=metric, index_type=index_type, bit_width=bit_width,
                                    index_options=index_options)
        self.collection = collection

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    # ---- writing ------------------------------------------------------------------------

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        """Embeds and stores the texts; an id that is already present is
        replaced (its text, vector and metadata). Ids left out (or None) get
        new UUIDs. Returns the ids."""
        text_list = list(texts)
        if metadatas is not None and len(metadatas) != len(text_list):
            raise ValueError(f"got {len(metadatas)} metadata dicts for {len(text_list)} texts")
        if ids is not None and len(ids) != len(text_list):
            raise ValueError(f"got {len(ids)} ids for {len(text_list)} texts")
        id_list = [str(uuid.uuid4()) if ids is None or ids[i] is None else ids[i] for i in range(len(text_list))]
        if not text_list:
            return []
        vectors = np.asarray(self._embedding.embed_documents(text_list), dtype=np.float32)
        self.collection.upsert(id_list, vectors, text_list, metadatas)
        return id_list

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool | None:
        """Deletes the documents with these ids (missing ones are ignored);
        ``ids=None`` deletes every document. ``filter=``/``where_document=``
        delete what they match instead."""
        where = kwargs.get("filter")
        where_document = kwargs.get("where_document")
        if ids is None and where is None and where_document is None:
            self.collection.delete(self.collection.get()["ids"])
            return True
        self.collection.delete(ids, where=where, where_document=where_document)
        return True

    # ---- reading ------------------------------------------------------------------------

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The documents with these ids, in the order given; missing ids are
        left out."""
        got = self.collection.get(list(ids))
        return [Document(id=i, page_content=d or "", metadata=m)
                for i, d, m in zip(got["ids"], got["documents"], got["metadatas"])]

    def similarity_search_by_vector_with_score(
        self, embedding: Sequence[float], k: int = 4, filter: Mapping[str, Any] | None = None,
        where_document: Mapping[str, Any] | None = None, **kwargs: Any,
    ) -> list[tuple[Document, float]]:
        """The ``k`` best documents for a query vector with their scores
        (higher is better), among those matching the filters."""
        got = self.collection.query(np.asarray(embedding, dtype=np.float32), k, where=filter,
                                    where_document=where_document)
        return [(Document(id=i, page_content=d or "", metadata=m), s)
                for i, s, d, m in zip(got["ids"], got["scores"], got["documents"], got["metadatas"])]

    def similarity_search_with_score(
        self, query: str, k: int = 4, filter: Mapping[str, Any] | None = None, **kwargs: Any,
    ) -> list[tuple[Document, float]]:
        return self.similarity_search_by_vector_with_score(
            self._embedding.embed_query(query), k, filter=filter, **kwargs)

    def similarity_search(
        self, query: str, k: int = 4, filter: Mapping[str, Any] | None = None, **kwargs: Any,
    ) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter=filter, **kwargs)]

    def similarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: Mapping[str, Any] | None = None, **kwargs: Any,
    ) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_by_vector_with_score(embedding, k, filter=filter,
                                                                              **kwargs)]

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        metric = self.collection.metric
        return lambda score: relevance(metric, score)

    def max_marginal_relevance_search_by_vector(
        self, embedding: list[float], k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5,
        filter: Mapping[str, Any] | None = None, **kwargs: Any,
    ) -> list[Document]:
        """Diverse results: the ``fetch_k`` best candidates, re-ranked by
        maximal marginal relevance. The index keeps only quantized codes, so
        the candidates' texts are embedded again for the diversity term."""
        candidates = self.similarity_search_by_vector_with_score(embedding, max(fetch_k, k), filter=filter,
                                                                 **kwargs)
        if not candidates:
            return []
        docs = [doc for doc, _ in candidates]
        vectors = self._embedding.embed_documents([doc.page_content for doc in docs])
        chosen = maximal_marginal_relevance(np.asarray(embedding, dtype=np.float32), vectors, lambda_mult=lambda_mult,
                                            k=k)
        return [docs[i] for i in chosen]

    def max_marginal_relevance_search(
        self, query: str, k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5,
        filter: Mapping[str, Any] | None = None, **kwargs: Any,
    ) -> list[Document]:
        return self.max_marginal_relevance_search_by_vector(
            self._embedding.embed_query(query), k, fetch_k, lambda_mult, filter=filter, **kwargs)

    # ---- construction and persistence ---------------------------------------------------

    @classmethod
    def from_texts(
        cls,
        texts: list[str],
        embedding: Embeddings,
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str] | None = None,
        **kwargs: Any,
    ) -> KivoVectorStore:
        """A new store (keyword arguments as for the constructor) holding the
        texts."""
        store = cls(embedding, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store

    def save_local(self, folder_path: str | os.PathLike[str] | None = None) -> None:
        """Saves the store's collection to a directory (atomically; see
        ``Collection.save``). Without a path, to the one it was made with."""
        self.collection.save(folder_path)

    @classmethod
    def load_local(cls, folder_path: str | os.PathLike[str], embedding: Embeddings) -> KivoVectorStore:
        """Opens a store saved with ``save_local``."""
        return cls(embedding, collection=Collection.open(folder_path))
