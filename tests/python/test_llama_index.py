"""kivo.llama_index.KivoVectorStore through VectorStoreIndex: adding nodes,
queries with MetadataFilters, deletion by source document, persistence."""
import hashlib

import numpy as np
import pytest

pytest.importorskip("llama_index.core")

from llama_index.core import Document, StorageContext, VectorStoreIndex  # noqa: E402
from llama_index.core.base.embeddings.base import BaseEmbedding  # noqa: E402
from llama_index.core.vector_stores.types import (  # noqa: E402
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
)

from kivo.llama_index import KivoVectorStore, to_where  # noqa: E402


class HashEmbedding(BaseEmbedding):
    """Deterministic fake embeddings: a text's vector is drawn from a
    generator seeded with its hash, so equal texts embed equally (no model)."""

    def _vector(self, text):
        seed = int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little")
        return np.random.default_rng(seed).standard_normal(32).tolist()

    def _get_query_embedding(self, query):
        return self._vector(query)

    async def _aget_query_embedding(self, query):
        return self._vector(query)

    def _get_text_embedding(self, text):
        return self._vector(text)


def build(store=None):
    store = store or KivoVectorStore()
    docs = [Document(text=f"note {i} about {'cats' if i % 2 else 'dogs'}", id_=f"doc{i}",
                     metadata={"n": i, "animal": "cat" if i % 2 else "dog"},
                     excluded_embed_metadata_keys=["n", "animal"]) for i in range(12)]
    index = VectorStoreIndex.from_documents(
        docs, storage_context=StorageContext.from_defaults(vector_store=store), embed_model=HashEmbedding())
    return index, store, docs


def test_retrieval_with_filters_and_deletion():
    index, store, docs = build()
    assert len(store.client) == 12
    hits = index.as_retriever(similarity_top_k=1).retrieve(docs[3].text)
    assert hits[0].node.get_content() == docs[3].text and hits[0].node.ref_doc_id == "doc3"
    assert hits[0].node.metadata == {"n": 3, "animal": "cat"} and 0.97 < hits[0].score <= 1.0
    filters = MetadataFilters(filters=[MetadataFilter(key="animal", value="dog"),
                                       MetadataFilter(key="n", value=6, operator=FilterOperator.GTE)])
    got = index.as_retriever(similarity_top_k=10, filters=filters).retrieve(docs[3].text)
    assert sorted(h.node.metadata["n"] for h in got) == [6, 8, 10]
    index.delete_ref_doc("doc8")
    got = index.as_retriever(similarity_top_k=10, filters=filters).retrieve(docs[3].text)
    assert sorted(h.node.metadata["n"] for h in got) == [6, 10]
    either = MetadataFilters(filters=[MetadataFilter(key="n", value=[1, 2], operator=FilterOperator.IN),
                                      MetadataFilter(key="n", value=11)], condition=FilterCondition.OR)
    assert sorted(n.metadata["n"] for n in store.get_nodes(filters=either)) == [1, 2, 11]


def test_query_restrictions_and_refusals():
    _, store, docs = build()
    q = HashEmbedding()._vector(docs[0].text)
    result = store.query(VectorStoreQuery(query_embedding=q, similarity_top_k=5, doc_ids=["doc4", "doc5"]))
    assert sorted(n.ref_doc_id for n in result.nodes) == ["doc4", "doc5"]
    assert result.similarities == sorted(result.similarities, reverse=True)
    node_id = result.ids[0]
    one = store.query(VectorStoreQuery(query_embedding=q, similarity_top_k=5, node_ids=[node_id]))
    assert one.ids == [node_id]
    with pytest.raises(ValueError, match="filter operator 'text_match' is not supported"):
        to_where(MetadataFilters(filters=[MetadataFilter(key="n", value="x", operator=FilterOperator.TEXT_MATCH)]))
    with pytest.raises(ValueError, match="filter condition 'not' is not supported"):
        to_where(MetadataFilters(filters=[MetadataFilter(key="n", value=1)], condition=FilterCondition.NOT))
    with pytest.raises(ValueError, match="query mode 'mmr' is not supported"):
        store.query(VectorStoreQuery(query_embedding=q, mode="mmr"))
    store.delete_nodes([node_id])
    assert store.get_nodes([node_id]) == []
    store.clear()
    assert len(store.client) == 0


def test_persist_and_reopen(tmp_path):
    index, store, docs = build()
    path = str(tmp_path / "vectors")
    store.persist(path)
    reopened = KivoVectorStore.from_persist_path(path)
    again = VectorStoreIndex.from_vector_store(reopened, embed_model=HashEmbedding())
    hits = again.as_retriever(similarity_top_k=2).retrieve(docs[5].text)
    assert hits[0].node.get_content() == docs[5].text and hits[0].node.ref_doc_id == "doc5"


@pytest.mark.asyncio
async def test_async_retrieval():
    index, _, docs = build()
    hits = await index.as_retriever(similarity_top_k=1).aretrieve(docs[7].text)
    assert hits[0].node.ref_doc_id == "doc7"
