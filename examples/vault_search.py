"""velkdb vault search: a small Markdown vault as a searchable graph.

Writes a vault of a few notes into a temporary folder, loads it (notes
become :Note nodes, [[wikilinks]] LINKS_TO edges, tags :Tag nodes), gives
every note a toy embedding, declares a full-text and a vector index,
flushes, then asks the graph with BM25, vector and hybrid search and ranks
the notes with PageRank.

The embedding counts a few topic words per note: a stand-in for a real
embedding model, so the example runs anywhere without one.
"""

import math
import pathlib
import re
import sys
import tempfile

import velkdb

NOTES = {
    "Graph databases.md": "---\ntags: [databases]\n---\n"
    "A graph database stores nodes and edges. See [[Cypher]] for queries and [[Indexes]] for speed.\n",
    "Cypher.md": "---\ntags: [databases, query]\n---\n"
    "Cypher matches graph patterns of nodes and edges. It runs on [[Graph databases]].\n",
    "Indexes.md": "---\ntags: [databases]\n---\n"
    "A full-text index ranks words with BM25; a vector index finds nearest embeddings. "
    "Both serve [[Graph databases]] and [[Semantic search]].\n",
    "Semantic search.md": "---\ntags: [search]\n---\n"
    "Semantic search compares embedding vectors instead of words. It needs [[Indexes]].\n",
    "Sourdough.md": "---\ntags: [kitchen]\n---\n"
    "Bread from flour, water and salt, baked slowly. Nothing to do with [[Graph databases]].\n",
}

TOPICS = ["graph", "nodes", "edges", "cypher", "index", "vector", "embedding", "search", "words", "bread"]


def embed(text: str) -> list[float]:
    """Counts of topic words (by prefix), scaled to unit length."""
    words = re.findall(r"[a-z]+", text.lower())
    counts = [float(sum(w.startswith(t) for w in words)) for t in TOPICS]
    norm = math.sqrt(sum(c * c for c in counts)) or 1.0
    return [c / norm for c in counts]


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="velkdb-vault-") as root:
        vault = pathlib.Path(root, "vault")
        vault.mkdir()
        for name, text in NOTES.items():
            (vault / name).write_text(text)

        db = velkdb.Client(f"file://{root}/store?ns=notes")
        report = db.load_vault(vault)
        print(f"loaded {report['notes_loaded']} notes, {report['links_resolved']} links, "
              f"{report['tags_loaded']} tags")
        assert report["notes_loaded"] == len(NOTES) and report["links_dangling"] == 0

        rows = [{"key": r["key"], "emb": embed(r["body"])}
                for r in db.cypher("MATCH (n:Note) RETURN n.key AS key, n.body AS body").rows()]
        db.cypher("UNWIND $rows AS r MATCH (n:Note {key: r.key}) SET n.embedding = vector(r.emb)", {"rows": rows})
        db.cypher("CREATE FULLTEXT INDEX note_text IF NOT EXISTS ON :Note(title, body)")
        db.cypher(f"CREATE VECTOR INDEX note_embedding IF NOT EXISTS ON :Note(embedding) "
                  f"METRIC cosine DIMENSION {len(TOPICS)}")
        db.flush()  # the tables and both index segments are written here

        bm25 = db.cypher("CALL search.bm25({label: 'Note', text_properties: ['title', 'body'], query: $q, k: 3}) "
                         "YIELD node, score RETURN node.title AS title, score", {"q": "graph edges"}).rows()
        print("BM25 'graph edges':", [(r["title"], round(r["score"], 3)) for r in bm25])
        assert bm25[0]["title"] in ("Graph databases", "Cypher")

        question = "which index finds the nearest embedding vector"
        vector = db.cypher("CALL db.index.vector.queryNodes('note_embedding', 3, $v) "
                           "YIELD node, score RETURN node.title AS title, score", {"v": embed(question)}).rows()
        print("vector:", [(r["title"], round(r["score"], 3)) for r in vector])
        assert vector[0]["title"] in ("Indexes", "Semantic search")

        hybrid = db.cypher("CALL search.hybrid({label: 'Note', query_text: $q, text_property: 'body', "
                           "query_vector: $v, vector_property: 'embedding', k: 3}) "
                           "YIELD node, score RETURN node.title AS title, score",
                           {"q": question, "v": embed(question)}).rows()
        print("hybrid:", [(r["title"], round(r["score"], 4)) for r in hybrid])
        assert {r["title"] for r in hybrid} & {"Indexes", "Semantic search"}

        ranked = db.cypher("CALL algo.pagerank({labels: ['Note'], edge_types: ['LINKS_TO']}) "
                           "YIELD node_id, score RETURN node_id.title AS title, score").rows()
        print("PageRank:", [(r["title"], round(r["score"], 3)) for r in ranked])
        assert ranked[0]["title"] == "Graph databases"
    return 0


if __name__ == "__main__":
    sys.exit(main())
