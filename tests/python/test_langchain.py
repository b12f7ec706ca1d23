"""kivo.langchain.KivoVectorStore: LangChain's standard vector-store suite
(sync and async), filters, relevance scores, MMR and local save/load."""
import math

import pytest

pytest.importorskip("langchain_core")
langchain_tests = pytest.importorskip("langchain_tests.integration_tests")

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import DeterministicFakeEmbedding  # noqa: E402

from kivo.langchain import KivoVectorStore  # noqa: E402


class TestStandardSuite(langchain_tests.VectorStoreIntegrationTests):
    @pytest.fixture
    def vectorstore(self):
        return KivoVectorStore(embedding=self.get_embeddings())


class TestStandardSuiteHnsw(langchain_tests.VectorStoreIntegrationTests):
    @pytest.fixture
    def vectorstore(self):
        return KivoVectorStore(self.get_embeddings(), index_type="hnsw", index_options={"hnsw_m": 8})


def numbered_store(n=60, **kwargs):
    texts = [f"document {i}" for i in range(n)]
    metadatas = [{"n": i, "user": "ann" if i % 3 == 0 else "bob"} for i in range(n)]
    return KivoVectorStore.from_texts(texts, DeterministicFakeEmbedding(size=32), metadatas,
                                      ids=[f"d{i}" for i in range(n)], **kwargs), texts


def test_filters_reach_every_search(tmp_path):
    store, texts = numbered_store()
    where = {"$and": [{"user": "ann"}, {"n": {"$gte": 30}}]}
    expected = {f"d{i}" for i in range(30, 60, 3)}
    for docs in (store.similarity_search(texts[0], k=50, filter=where),
                 [d for d, _ in store.similarity_search_with_score(texts[0], k=50, filter=where)],
                 store.max_marginal_relevance_search(texts[0], k=5, fetch_k=50, filter=where),
                 store.as_retriever(search_kwargs={"k": 50, "filter": where}).invoke(texts[0])):
        assert {d.id for d in docs} <= expected and docs
    assert {d.id for d in store.similarity_search(texts[0], k=50, filter=where)} == expected
    assert [d.id for d in store.similarity_search(texts[4], k=1, where_document={"$contains": "document 4"})] == ["d4"]


def test_self_match_scores_and_relevance():
    store, texts = numbered_store()
    (doc, score), = store.similarity_search_with_score(texts[7], k=1)
    assert doc.id == "d7" and doc.page_content == texts[7] and doc.metadata == {"n": 7, "user": "bob"}
    assert 0.97 < score <= 1.0
    hits = store.similarity_search_with_relevance_scores(texts[7], k=10)
    assert hits[0][0].id == "d7" and hits[0][1] > 0.98
    assert all(0.0 <= r <= 1.0 for _, r in hits)
    assert [r for _, r in hits] == sorted((r for _, r in hits), reverse=True)


def test_mmr_prefers_diverse_documents():
    embedding = DeterministicFakeEmbedding(size=16)
    store = KivoVectorStore(embedding)
    store.add_texts(["a", "a", "b"], ids=["a1", "a2", "b"])
    # Two identical documents: the second adds nothing new, so MMR with a
    # strong diversity term takes the other one.
    got = store.max_marginal_relevance_search("a", k=2, fetch_k=3, lambda_mult=0.1)
    assert got[0].id in {"a1", "a2"} and got[1].id == "b"
    assert [d.id for d in store.similarity_search("a", k=2)] in (["a1", "a2"], ["a2", "a1"])


def test_save_local_and_load_local(tmp_path):
    store, texts = numbered_store(index_type="hnsw", index_options={"hnsw_m": 8})
    store.delete(["d1"])
    store.save_local(tmp_path / "store")
    again = KivoVectorStore.load_local(tmp_path / "store", DeterministicFakeEmbedding(size=32))
    assert again.get_by_ids(["d1", "d2"]) == [Document(id="d2", page_content=texts[2], metadata={"n": 2, "user": "bob"})]
    assert [d.id for d in again.similarity_search(texts[5], k=1)] == ["d5"]
    assert again.collection.index.index_type == "Hnsw"
    again.delete()
    assert again.similarity_search(texts[5], k=1) == []


def test_add_texts_checks_lengths_and_fills_ids():
    store = KivoVectorStore(DeterministicFakeEmbedding(size=8))
    with pytest.raises(ValueError, match=r"^got 1 metadata dicts for 2 texts$"):
        store.add_texts(["x", "y"], [{}])
    with pytest.raises(ValueError, match=r"^got 1 ids for 2 texts$"):
        store.add_texts(["x", "y"], ids=["a"])
    ids = store.add_texts(["x", "y"], ids=["a", None])
    assert ids[0] == "a" and len(ids[1]) == 36 and store.add_texts([]) == []
    assert {d.id for d in store.get_by_ids(ids)} == set(ids)


@pytest.mark.asyncio
async def test_async_filtered_search_and_mmr():
    store, texts = numbered_store()
    docs = await store.asimilarity_search(texts[9], k=3, filter={"user": "ann"})
    assert docs[0].id == "d9" and all(d.metadata["user"] == "ann" for d in docs)
    docs = await store.amax_marginal_relevance_search(texts[9], k=2, filter={"n": {"$lt": 12}})
    assert len(docs) == 2 and all(d.metadata["n"] < 12 for d in docs)
    assert await store.adelete(["d9"])
    assert await store.aget_by_ids(["d9"]) == []


def test_the_documents_example_runs():
    import pathlib
    import subprocess
    import sys

    script = pathlib.Path(__file__).resolve().parents[2] / "examples" / "documents.py"
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, check=True)
    lines = out.stdout.splitlines()
    assert len(lines) == 4 and "page_content='Filters become allowlists'" in lines[0]
    assert lines[3].startswith("[('b', 0.99")
