"""search.vector and db.index.vector.queryNodes through cypher() against a numpy
brute force; search.bm25 against a BM25 computed over the live documents."""

import json
import math
import random
import re
import uuid
from collections import Counter

import numpy as np
import pytest

import velkdb

N = 300
DIM = 8


def ranking(ids, vecs, q, metric, k, keep=None):
    if metric == "cosine":
        s = vecs @ q / (np.linalg.norm(vecs, axis=1) * np.linalg.norm(q))
    elif metric == "dot":
        s = vecs @ q
    else:
        s = -np.linalg.norm(vecs - q, axis=1)
    order = sorted(range(len(ids)), key=lambda i: (-s[i], uuid.UUID(ids[i]).bytes))
    return [ids[i] for i in order if keep is None or keep[i]][:k]


@pytest.fixture(scope="module")
def docs():
    rng = np.random.default_rng(39)
    vecs = rng.standard_normal((N, DIM)).astype(np.float32)
    tags = ["a" if i % 3 == 0 else "b" for i in range(N)]
    c = velkdb.Client(f"memory://search{uuid.uuid4().hex[:10]}")
    for metric in ("cosine", "dot", "euclidean"):
        c.cypher(f"CREATE VECTOR INDEX docs_{metric} ON :Doc(emb) METRIC {metric} DIMENSION {DIM}")
    ids = [str(uuid.UUID(bytes=rng.bytes(16), version=4)) for _ in range(N)]
    c.merge_nodes("Doc", [{"id": i, "emb": v.tolist(), "tag": t} for i, v, t in zip(ids, vecs, tags)])
    c.commit()
    c.flush()
    return c, ids, vecs, np.array([t == "a" for t in tags])


@pytest.mark.parametrize("metric", ["cosine", "dot", "euclidean"])
@pytest.mark.parametrize("filtered", [False, True])
def test_procedures_match_brute_force(docs, metric, filtered):
    c, ids, vecs, is_a = docs
    q = np.random.default_rng(7).standard_normal(DIM).astype(np.float32)
    # The rows carry f32 components; rank them as the store holds them.
    want = ranking(ids, vecs.astype(np.float64), q.astype(np.float64), metric, 10, is_a if filtered else None)
    flt = ", filter: {tag: 'a'}" if filtered else ""
    rows = c.cypher("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 10, metric: $m" + flt + "}) "
                    "YIELD node, score RETURN node, score", {"q": q.tolist(), "m": metric}).rows()
    assert [r["node"]["id"] for r in rows] == want
    assert all(r["node"]["properties"]["tag"] == "a" for r in rows) or not filtered
    by_name = c.cypher(f"CALL db.index.vector.queryNodes('docs_{metric}', 10, $q" + (", {filter: {tag: 'a'}}" if filtered else "") +
                       ") YIELD node RETURN node", {"q": q.tolist()}).rows()
    assert [r["node"]["id"] for r in by_name] == want


def test_errors_reach_python(docs):
    c = docs[0]
    with pytest.raises(RuntimeError, match="no vector index named `DOCS_COSINE`"):
        c.cypher("CALL db.index.vector.queryNodes('DOCS_COSINE', 1, [1.0]) YIELD node RETURN node")
    with pytest.raises(RuntimeError, match="unknown metric `cos`"):
        c.cypher("CALL search.vector({label: 'Doc', property: 'emb', query: [1.0], metric: 'COS'}) YIELD node RETURN node")


# --- search.bm25 against a BM25 computed here over the live documents ----------

def tokens(text):
    return re.findall(r"[a-z0-9]+", text.lower())


def text_query(q):
    """The query string of {terms, phrases, prefixes}."""
    parts = list(q.get("terms", []))
    parts += ['"' + " ".join(p) + '"' for p in q.get("phrases", [])]
    parts += [p + "*" for p in q.get("prefixes", [])]
    return " ".join(parts)


def bm25_top(docs, q, k=10):
    """Top k (id, score) of the documents: k1 1.5, b 0.75, the properties
    read as one token stream in name order, every phrase required, each
    prefix standing for the 64 byte-smallest terms the corpus holds; ties by
    id bytes."""
    streams = {}
    for i, props in docs.items():
        texts = [props[p] for p in ("body", "title") if isinstance(props.get(p), str)]
        if texts:
            streams[i] = [t for s in texts for t in tokens(s)]
    n = len(streams)
    avg = sum(map(len, streams.values())) / n if n else 1.0
    counts = {i: Counter(s) for i, s in streams.items()}
    df = Counter(t for c in counts.values() for t in c)
    terms = {t.lower() for t in q.get("terms", [])} | {t for p in q.get("phrases", []) for t in p}
    for p in q.get("prefixes", []):
        terms |= set(sorted(t for t in df if t.startswith(p))[:64])
    idf = {t: math.log((n - df[t] + 0.5) / (df[t] + 0.5) + 1.0) for t in terms}

    def has(seq, phrase):
        return any(seq[j:j + len(phrase)] == phrase for j in range(len(seq) - len(phrase) + 1))

    scored = []
    for i, c in counts.items():
        if not all(has(streams[i], p) for p in q.get("phrases", [])):
            continue
        dl = len(streams[i])
        s = 0.0
        for t in sorted(terms):
            if c[t]:
                s += c[t] * 2.5 * idf[t] / ((dl / max(avg, 1.0) * 0.75 + 0.25) * 1.5 + c[t])
        if s > 0:
            scored.append((i, s))
    scored.sort(key=lambda e: (-e[1], uuid.UUID(e[0]).bytes))
    return scored[:k]


def bm25_rows(c, q):
    rows = c.cypher("CALL search.bm25({label: 'Doc', text_properties: ['title', 'body'], query: $q, k: 10}) "
                    "YIELD node, score RETURN id(node) AS id, score", {"q": text_query(q)}).rows()
    return [(r["id"], r["score"]) for r in rows]


def assert_same_ranking(c, docs, queries, stage):
    for q in queries:
        got, want = bm25_rows(c, q), bm25_top(docs, q)
        assert [i for i, _ in got] == [i for i, _ in want], (stage, q)
        assert all(math.isclose(a, b, rel_tol=1e-9) for (_, a), (_, b) in zip(got, want)), (stage, q)


def text_segment_roles(root):
    pointer = json.loads((root / "t" / "manifest" / "current.json").read_text())
    states = json.loads((root / pointer["manifest_path"]).read_text())["search_lsm"]
    assert len(states) == 1
    return states[0]["status"], [s["role"] for s in states[0]["segments"]]


def test_bm25_matches_exact_scores_through_writes_flushes_and_compactions(tmp_path, monkeypatch):
    rng = random.Random(38)
    alphabet = "abcdefghijklmnopqrstuvwxyz"
    vocab = sorted({"".join(rng.choices(alphabet, k=rng.randint(3, 8))) for _ in range(400)})
    rng.shuffle(vocab)
    weights = [1.0 / (r + 1) ** 1.1 for r in range(len(vocab))]
    # More words under one prefix than a prefix expands to; "preaa" is the
    # byte-smallest and leaves the corpus with the deletes below.
    family = sorted({"pre" + "".join(rng.choices(alphabet, k=rng.randint(2, 4))) for _ in range(100)} - {"preaa"})

    def words(n, cap=False):
        out = rng.choices(vocab, weights, k=n)
        if rng.random() < 0.4:
            out += rng.choices(family, k=rng.randint(1, 3))
        rng.shuffle(out)
        if cap:
            out[0] = out[0].capitalize()
        return out

    def doc(i):
        shape = rng.random()
        props = {"title": " ".join(words(rng.randint(1, 4), cap=True)),
                 "body": ", ".join(" ".join(words(rng.randint(2, 8))) for _ in range(rng.randint(1, 5))) + "."}
        if shape < 0.05:
            del props["title"]
        elif shape < 0.1:
            del props["body"]
        elif shape < 0.12:
            props["title"] = 7  # not text: only the body counts
        elif shape < 0.13:
            props = {"title": 7}  # no text at all: not a document
        return {"id": i, **props}

    def new_ids(n):
        return [str(uuid.UUID(bytes=rng.randbytes(16), version=4)) for _ in range(n)]

    ids = new_ids(2000)
    rows = [doc(i) for i in ids]
    for r in rows[:3]:
        r["body"] = r.get("body", "") + " preaa"
    # Two documents the same: a tie the id breaks.
    rows[11] = {**rows[10], "id": rows[11]["id"]}
    docs = {r["id"]: {k: v for k, v in r.items() if k != "id"} for r in rows}

    body = tokens(rows[20]["body"])
    queries = [
        {"terms": [vocab[0]]},
        {"terms": [vocab[25]]},
        {"terms": [vocab[300], vocab[2]]},
        {"terms": [vocab[5], vocab[40], vocab[120]]},
        {"terms": [vocab[1].upper(), "zzzzzz"]},
        {"phrases": [body[:2]]},
        {"phrases": [[vocab[0], vocab[1]]], "terms": [vocab[3]]},
        {"prefixes": ["pre"]},
        {"prefixes": [vocab[30][:2]], "terms": [vocab[7]]},
        {"prefixes": [vocab[4]]},
        {"terms": tokens(rows[10]["title"])},
    ]

    root = tmp_path
    uri = f"file://{root}?ns=t"
    c = velkdb.Client(uri)
    c.cypher("CREATE FULLTEXT INDEX docs ON :Doc(title, body)")
    c.merge_nodes("Doc", rows)
    c.flush()
    assert text_segment_roles(root) == ("active", ["delta"])
    assert_same_ranking(c, docs, queries, "first flush")

    # Updates and deletes aimed at the current answers, so that stale or
    # deleted versions would show; new documents beside them.
    top = [i for q in queries for i, _ in bm25_top(docs, q)]
    gone = set(top[::3]) | set(rng.sample(ids, 100)) | set(ids[:3])
    changed = (set(top[1::3]) | set(rng.sample(ids, 150))) - gone
    for i in sorted(gone):
        c.tombstone_node("Doc", i)
        del docs[i]
    updates = [doc(i) for i in sorted(changed)] + [doc(i) for i in new_ids(50)]
    c.merge_nodes("Doc", updates)
    c.commit()
    for r in updates:
        docs[r["id"]] = {k: v for k, v in r.items() if k != "id"}
    # Unflushed: the index cannot know these, the live documents answer.
    assert_same_ranking(c, docs, queries, "memtable")

    c.flush()
    assert text_segment_roles(root) == ("active", ["delta", "delta"])
    assert_same_ranking(c, docs, queries, "second flush")

    monkeypatch.setenv("VELKDB_SEARCH_LSM_COMPACT_SEGMENTS", "2")
    assert c.compact()["applied"] is True
    assert text_segment_roles(root) == ("active", ["delta"])
    assert_same_ranking(c, docs, queries, "merged deltas")

    monkeypatch.setenv("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
    assert c.compact()["applied"] is True
    assert text_segment_roles(root) == ("active", ["base"])
    assert_same_ranking(c, docs, queries, "base")

    del c
    assert_same_ranking(velkdb.Client(uri), docs, queries, "reopened")
