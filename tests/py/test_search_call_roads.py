"""Search procedure calls whose plan is kept run on the calling thread when
what they will search is bounded, and are handed to the statement thread
otherwise; either way they answer as the statement thread does."""

import math
import os
import random
import sys
import textwrap

import pytest
from velkdb import _lib

DIM = 8
WORDS = ["apple", "pear", "plum", "fig", "kiwi", "lime"]

VECTOR = "CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 5, metric: 'euclidean'}) YIELD node, score "
# Read only for its id, the node comes without its properties.
VECTOR_IDS = VECTOR + "RETURN id(node) AS id, score"
VECTOR_FULL = VECTOR + "RETURN id(node) AS id, score, node.n AS n"
VECTOR_NAMES = ("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 5, ef: 32, metric: 'euclidean'}) "
                "YIELD node RETURN node.name AS name, node.n AS n")
BM25 = "CALL search.bm25({label: 'Doc', text_property: 'body', query: $t, k: 4}) YIELD node, score "
BM25_IDS = BM25 + "RETURN id(node) AS id, score"
BM25_FULL = BM25 + "RETURN id(node) AS id, score, node.name AS name"
HYBRID = ("CALL search.hybrid({label: 'Doc', query_vector: $q, vector_property: 'emb', metric: 'euclidean', "
          "query_text: $t, text_property: 'body', k: 4}) YIELD node, score RETURN node.name AS name, score")
# Without k every match is a row: never bounded.
EVERY_MATCH = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: $t}) "
               "YIELD node RETURN node.name AS name ORDER BY name")
QUERIES = [VECTOR_IDS, VECTOR_NAMES, VECTOR_FULL, BM25_IDS, BM25_FULL, HYBRID, EVERY_MATCH]
# Calls on the calling thread per round: every bounded one, the vector ones
# alone (the text search scores Doc writes in the memtable exactly, over
# every Doc node), or none (the memtable holds more entries than the bound).
INLINE = {"all": 6, "vector": 3, "none": 0}


def inline():
    return _lib._profile_counts().get("py::inline_statement", 0)


def doc(rng, i):
    return {"name": f"d{i}", "n": i, "emb": [rng.uniform(-1, 1) for _ in range(DIM)],
            "body": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6)))}


def test_search_calls_answer_alike_on_both_threads_as_the_data_changes(client, monkeypatch):
    rng = random.Random(11)
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(emb) METRIC euclidean DIMENSION {DIM}")
    client.cypher("CREATE FULLTEXT INDEX body ON :Doc(body)")
    model = {}

    def create(docs):
        client.cypher("UNWIND $docs AS d CREATE (:Doc {name: d.name, n: d.n, emb: d.emb, body: d.body})", {"docs": docs})
        model.update({d["name"]: d for d in docs})

    def update():
        for name in ["d3", "d7", "d11"]:
            model[name] = dict(doc(rng, model[name]["n"]), name=name)
            client.cypher("MATCH (d:Doc {name: $name}) SET d.emb = $emb, d.body = $body", model[name])

    def delete():
        for name in ["d1", "d5"]:
            client.cypher("MATCH (d:Doc {name: $name}) DELETE d", {"name": name})
            del model[name]

    def relabel():
        # Gone from the label, not from the index's segments.
        client.cypher("MATCH (d:Doc {name: 'd9'}) REMOVE d:Doc SET d:Gone")
        del model["d9"]

    def compact_into_a_base():
        monkeypatch.setenv("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
        while client.compact()["applied"]:
            pass
        monkeypatch.delenv("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION")

    def crowd():
        # Unflushed entries past the bound, under another label.
        client.cypher("UNWIND range(1, 1100) AS i CREATE (:Other {i: i})")

    create([doc(rng, i) for i in range(40)])
    flushing = os.environ.get("VELKDB_TEST_FLUSH") == "1"
    # Before the first flush the vector index has nothing to search: the
    # exact road reads every Doc node.
    steps = [("memtable", lambda: None, "none"), ("flush", client.flush, "all"), ("update", update, "vector"),
             ("delete", delete, "vector"), ("relabel", relabel, "vector"),
             ("flush after the changes", client.flush, "all"),
             ("compact", client.compact, "all"),
             ("create", lambda: create([doc(rng, i) for i in range(40, 60)]), "vector"),
             ("flush again", client.flush, "all"), ("one base", compact_into_a_base, "all"),
             ("crowd", crowd, "none"), ("flush the crowd", client.flush, "all")]
    for name, step, bounded in steps:
        step()
        expected_inline = INLINE["all" if flushing else bounded]
        for _ in range(3):
            params = {"q": [rng.uniform(-1, 1) for _ in range(DIM)], "t": rng.choice(WORDS)}
            monkeypatch.setenv("VELKDB_STATEMENT_THREAD", "1")
            before = inline()
            on_thread = [client.cypher(q, params).rows() for q in QUERIES]
            assert inline() == before
            monkeypatch.delenv("VELKDB_STATEMENT_THREAD")
            assert [client.cypher(q, params).rows() for q in QUERIES] == on_thread, name
            assert inline() - before == expected_inline, name
            # The index finds the exact nearest neighbours of so few vectors.
            nearest = sorted(model.values(), key=lambda d: math.dist(d["emb"], params["q"]))[:5]
            assert on_thread[1] == [{"name": d["name"], "n": d["n"]} for d in nearest], name
            assert len(on_thread[0]) == 5 and [r["score"] for r in on_thread[0]] == pytest.approx(
                [math.dist(d["emb"], params["q"]) for d in nearest], rel=1e-5), name
            matching = sorted(d["name"] for d in model.values() if params["t"] in d["body"].split())
            assert on_thread[6] == [{"name": n} for n in matching], name
            # Deleted and updated nodes the index still holds drop out alike.
            assert on_thread[0] == [{"id": r["id"], "score": r["score"]} for r in on_thread[2]], name
            assert on_thread[3] == [{"id": r["id"], "score": r["score"]} for r in on_thread[4]], name


# A large unflushed delta is searched exactly; the memtable's tokenised
# documents are not kept, so every call scores every record again.
CROWDED_SEARCH_CHILD = """
    import os, random, sys, time, uuid, velkdb
    os.environ["VELKDB_EXACT_BM25_MEMTABLE_DOCS"] = "0"
    c = velkdb.Client(f"memory://int{uuid.uuid4().hex[:12]}")
    c.cypher("CREATE FULLTEXT INDEX body ON :Doc(body)")
    rng = random.Random(3)
    words = [f"w{i}" for i in range(2000)]
    c.merge_nodes("Doc", [{"id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
                           "body": " ".join(rng.choice(words) for _ in range(30))} for _ in range(NODES)])
    c.commit()
    query = "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'w1 w2', k: 5}) YIELD node, score RETURN score"
"""


def test_ctrl_c_stops_a_search_over_a_large_unflushed_delta():
    # The kept plan of a search call is short only when the call finds its
    # work bounded; this one is handed to the statement thread and stops.
    sys.path.insert(0, os.path.dirname(__file__))
    from test_query_robustness import TIMED_QUERY_TAIL, interrupt_timed_child

    code = textwrap.dedent(CROWDED_SEARCH_CHILD + TIMED_QUERY_TAIL).replace("NODES", "200000")
    took, whole, rest = interrupt_timed_child(code)
    assert took < whole / 2, (took, whole)
    assert rest[0] == "True"
