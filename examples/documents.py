"""Texts to answers in ten lines: first through LangChain, then with the
collection API directly. A deterministic fake embedding stands in for a real
model, so the script runs offline; swap in any LangChain `Embeddings`.

Run (in a virtual environment):  pip install ".[langchain]" && python3 examples/documents.py
"""
import tempfile

from langchain_core.embeddings import DeterministicFakeEmbedding

from kivo.collection import Collection
from kivo.langchain import KivoVectorStore

texts = ["Kivo stores 4-bit codes", "SQLite keeps the metadata", "Filters become allowlists"]
metadatas = [{"topic": "index", "year": 2026}, {"topic": "metadata", "year": 2025}, {"topic": "index", "year": 2025}]
embedding = DeterministicFakeEmbedding(size=384)

# LangChain: a vector store, a filtered search, a retriever, a local save.
store = KivoVectorStore.from_texts(texts, embedding, metadatas, ids=["a", "b", "c"])
print(store.similarity_search("Filters become allowlists", k=1, filter={"topic": "index"}))
print(store.as_retriever(search_kwargs={"k": 2, "filter": {"year": {"$gte": 2026}}}).invoke("codes"))
with tempfile.TemporaryDirectory() as folder:
    store.save_local(folder)
    print(KivoVectorStore.load_local(folder, embedding).get_by_ids(["b"]))

# The same with the collection API: ids, vectors, documents, metadata, where.
collection = Collection(384)
collection.add(["a", "b", "c"], embedding.embed_documents(texts), texts, metadatas)
hits = collection.query(embedding.embed_query("SQLite keeps the metadata"), k=2, where={"year": 2025})
print(list(zip(hits["ids"], hits["scores"], hits["documents"])))
