"""search.vector and db.index.vector.queryNodes through cypher() against a numpy
brute force; search.bm25 against a BM25 computed over the live documents."""

import json
import math
import os
import random
import re
import uuid
from collections import Counter

import numpy as np
import pytest

import velkdb

# The flushed pass compacts after every flush, leaving a later compact()
# nothing to do.
FLUSHED_PASS = os.environ.get("VELKDB_TEST_FLUSH") == "1"

N = 300
DIM = 8


def scores(vecs, q, metric):
    """The scores the rows carry and, ascending best first, the sort keys."""
    if metric == "cosine":
        s = vecs @ q / (np.linalg.norm(vecs, axis=1) * np.linalg.norm(q))
    elif metric == "dot":
        s = vecs @ q
    else:
        s = np.linalg.norm(vecs - q, axis=1)
        return s, s
    return s, -s


def best_first(ids, keys):
    return sorted(range(len(ids)), key=lambda i: (keys[i], uuid.UUID(ids[i]).bytes))


def ranking(ids, vecs, q, metric, k, keep=None):
    _, keys = scores(vecs, q, metric)
    return [ids[i] for i in best_first(ids, keys) if keep is None or keep[i]][:k]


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


def test_a_column_yielded_under_two_names_fills_both(docs):
    c, ids, vecs, _ = docs
    q = vecs[3].tolist()
    one = c.cypher("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 5, metric: 'euclidean'}) "
                   "YIELD node, score RETURN id(node) AS id, node.tag AS tag, score", {"q": q}).rows()
    both = c.cypher("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 5, metric: 'euclidean'}) "
                    "YIELD node AS a, score AS s, node AS b, score AS t "
                    "RETURN id(a) AS ia, a.tag AS ta, id(b) AS ib, b.tag AS tb, s, t", {"q": q}).rows()
    assert len(one) == 5
    assert [(r["ia"], r["ta"], r["s"]) for r in both] == [(r["id"], r["tag"], r["score"]) for r in one]
    assert [(r["ib"], r["tb"], r["t"]) for r in both] == [(r["id"], r["tag"], r["score"]) for r in one]


@pytest.mark.parametrize("flt", ["", ", filter: {tag: 'a'}"])
def test_yield_forms_bind_the_same_rows(docs, flt):
    c, _, vecs, _ = docs
    call = ("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 5, metric: 'euclidean'" + flt + "}) ")
    q = {"q": vecs[3].tolist()}
    want = [(r["id"], r["s"]) for r in c.cypher(call + "YIELD node AS n, score AS s RETURN id(n) AS id, s", q).rows()]
    assert len(want) == 5
    forms = [
        ("YIELD node, score RETURN *", "node", "score"),
        ("YIELD score, node RETURN *", "node", "score"),
        ("YIELD score AS s, node RETURN *", "node", "s"),
        ("YIELD node RETURN *", "node", None),
        ("YIELD score RETURN *", None, "score"),
        ("", "node", "score"),
    ]
    for form, node, score in forms:
        rows = c.cypher(call + form, q).rows()
        assert [set(r) for r in rows] == [{k for k in (node, score) if k}] * 5, form
        if node:
            assert [r[node]["id"] for r in rows] == [w[0] for w in want], form
        if score:
            assert [r[score] for r in rows] == [w[1] for w in want], form


def test_query_option_forms_answer_alike(docs):
    c, _, vecs, _ = docs
    params = {"q": vecs[3].tolist(), "other": vecs[9].tolist(), "s": "text"}
    head = "CALL search.vector({label: 'Doc', property: 'emb', k: 5, metric: 'euclidean', "
    tail = "}) YIELD node, score RETURN id(node) AS id, score"
    want = c.cypher(head + "query: [x IN $q | x]" + tail, params).rows()
    other = c.cypher(head + "query: [x IN $other | x]" + tail, params).rows()
    assert len(want) == 5 and want != other
    # Of a repeated key the later entry stands, a parameter or not.
    for form in ["query: $q", "query: $other, query: $q", "query: [1.0], query: $q", "query: $other, query: [x IN $q | x]"]:
        assert c.cypher(head + form + tail, params).rows() == want, form
    for form, message in [
        ("query: $missing", "parameter `$missing` not provided"),
        ("query: 1 / 0, query: $q", "integer division by zero"),
        ("query: $q, bogus: 1", "search.vector does not recognise the option `bogus`"),
        ("query: $s", "search.vector requires a `query` vector"),
    ]:
        with pytest.raises((RuntimeError, ValueError), match=re.escape(message)):
            c.cypher(head + form + tail, params)


def test_errors_reach_python(docs):
    c = docs[0]
    with pytest.raises(RuntimeError, match="no vector index named `DOCS_COSINE`"):
        c.cypher("CALL db.index.vector.queryNodes('DOCS_COSINE', 1, [1.0]) YIELD node RETURN node")
    with pytest.raises(RuntimeError, match="unknown metric `cos`"):
        c.cypher("CALL search.vector({label: 'Doc', property: 'emb', query: [1.0], metric: 'COS'}) YIELD node RETURN node")


# ---- 2,000 nodes through flush, unflushed writes and compaction: the rows
# never depend on where the vectors live.
BIG_N = 2000
BIG_DIM = 16
K = 10
FUNCTIONS = {"cosine": "cosine_similarity", "dot": "dot_product", "euclidean": "euclidean_distance"}


class DocModel:
    """The live Doc nodes as the test wrote them: id -> (vector or None, tag)."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = {}

    def new_id(self):
        return str(uuid.UUID(bytes=self.rng.bytes(16), version=4))

    def rows(self, items):
        out = []
        for i, (v, tag) in items:
            self.nodes[i] = (v, tag)
            row = {"id": i, "tag": tag}
            if v is not None:
                row["emb"] = v.tolist()
            out.append(row)
        return out

    def random_vector(self):
        # f32 as the store keeps them; continuous values make score ties unlikely.
        return self.rng.standard_normal(BIG_DIM).astype(np.float32)

    def ranking(self, q, metric, tag=None):
        ids = [i for i, (v, t) in self.nodes.items() if v is not None and (tag is None or t == tag)]
        vecs = np.array([self.nodes[i][0] for i in ids], dtype=np.float64)
        s, keys = scores(vecs, q.astype(np.float64), metric)
        return [(ids[j], float(s[j])) for j in best_first(ids, keys)]

    def without_vector(self, tag=None):
        return sorted(i for i, (v, t) in self.nodes.items() if v is None and (tag is None or t == tag))


def load_docs(metric, index_first, seed):
    c = velkdb.Client(f"memory://e2e{uuid.uuid4().hex[:10]}")
    c.cypher("CREATE INDEX FOR (n:Doc) ON (n.tag)")
    create = f"CREATE VECTOR INDEX docs ON :Doc(emb) METRIC {metric} DIMENSION {BIG_DIM}"
    if index_first:
        c.cypher(create)
    m = DocModel(seed)
    items = [(m.new_id(), (m.random_vector(), "a" if k % 4 == 0 else "b")) for k in range(BIG_N)]
    c.merge_nodes("Doc", m.rows(items))
    c.commit()
    c.flush()
    if not index_first:
        c.cypher(create)
    # One query from the distribution and one next to a stored vector, whose
    # neighbours sit close together.
    m.queries = [m.random_vector(), (items[0][1][0] + 0.05 * m.random_vector()).astype(np.float32)]
    return c, m


def check_searches(c, m, metric):
    for q in m.queries:
        for tag in (None, "a"):
            want = m.ranking(q, metric, tag)[:K]
            want_ids = [i for i, _ in want]
            params = {"q": q.tolist(), "m": metric}
            flt = ", filter: {tag: 'a'}" if tag else ""
            rows = c.cypher("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 10, metric: $m" + flt +
                            "}) YIELD node, score RETURN node, score", params).rows()
            assert [r["node"]["id"] for r in rows] == want_ids, (metric, tag)
            assert [r["score"] for r in rows] == pytest.approx([s for _, s in want], rel=1e-5, abs=1e-6)

            opts = ", {filter: {tag: 'a'}}" if tag else ""
            rows = c.cypher("CALL db.index.vector.queryNodes('docs', 10, $q" + opts + ") YIELD node RETURN node",
                            params).rows()
            assert [r["node"]["id"] for r in rows] == want_ids, (metric, tag)

            # The ORDER BY form keeps the query's own rows: in a descending
            # order a node without a vector scores null and comes first.
            where = "WHERE n.tag = 'a' " if tag else ""
            direction = "ASC" if metric == "euclidean" else "DESC"
            rows = c.cypher(f"MATCH (n:Doc) {where}RETURN n ORDER BY {FUNCTIONS[metric]}(n.emb, $q) {direction} "
                            "LIMIT 10", params).rows()
            nulls = m.without_vector(tag) if direction == "DESC" else []
            assert [r["n"]["id"] for r in rows] == (nulls + want_ids)[:K], (metric, tag, direction)


def unflushed_changes(c, m, metric):
    """Updates, deletes and inserts over the flushed data, aimed at the
    current answers so that each one moves a row."""
    q0 = m.queries[0]
    best = [i for i, _ in m.ranking(q0, metric)[:4]]
    best_a = [i for i, _ in m.ranking(q0, metric, "a")[:3]]
    best_b = [i for i, _ in m.ranking(q0, metric, "b")[:1]]
    changed = [
        (best[0], (m.random_vector(), m.nodes[best[0]][1])),  # a new vector
        (best_b[0], (m.nodes[best_b[0]][0], "a")),  # now passes the filter
        (best_a[0], (m.nodes[best_a[0]][0], "b")),  # no longer passes it
    ]
    for q in m.queries:
        changed += [(m.new_id(), ((q + 0.01 * m.random_vector()).astype(np.float32), t)) for t in ("a", "b")]
    changed += [(m.new_id(), (m.random_vector(), "a")) for _ in range(30)]
    c.merge_nodes("Doc", m.rows(changed))
    for i in {best[1], best_a[1]} - {best_b[0]}:
        c.tombstone_node("Doc", i)
        del m.nodes[i]
    c.commit()


@pytest.mark.parametrize("metric", ["cosine", "dot", "euclidean"])
@pytest.mark.parametrize("index_first", [True, False], ids=["index-first", "index-over-flushed-data"])
def test_rows_follow_flush_memtable_and_compaction(metric, index_first):
    # An index declared over flushed data has nothing to answer from until a
    # compaction builds it over every node: the scan gives the same rows.
    c, m = load_docs(metric, index_first, seed=391)
    check_searches(c, m, metric)

    unflushed_changes(c, m, metric)
    check_searches(c, m, metric)

    # A Doc without a vector: the procedures skip it, the descending ORDER
    # BY puts it first, flushed or not.
    c.merge_nodes("Doc", m.rows([(m.new_id(), (None, "a"))]))
    c.commit()
    check_searches(c, m, metric)
    c.flush()
    check_searches(c, m, metric)

    assert c.compact()["applied"] or FLUSHED_PASS
    check_searches(c, m, metric)
    # New writes over the compacted index, in the memtable, then flushed.
    unflushed_changes(c, m, metric)
    check_searches(c, m, metric)
    c.flush()
    check_searches(c, m, metric)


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


def test_bm25_huge_k_and_non_finite_options():
    # Without a text index the exact search serves the call: its workspace
    # follows the documents there are, not k.
    c = velkdb.Client(f"memory://k{uuid.uuid4().hex[:10]}")
    docs = {str(uuid.UUID(int=i + 1, version=4)): {"title": f"apple {'pie ' * (i % 3)}n{i}"} for i in range(40)}
    c.merge_nodes("Doc", [{"id": i, **p} for i, p in docs.items()])
    c.commit()
    query = "CALL search.bm25({label: 'Doc', text_property: 'title', query: 'apple pie', k: $k}) " \
            "YIELD node, score RETURN id(node) AS id, score"
    for stage in ("memtable", "tables"):
        want = c.cypher(query, {"k": 100}).rows()
        assert len(want) == 40, stage
        assert c.cypher(query, {"k": 1_000_000_000}).rows() == want, stage
        assert c.cypher(query, {"k": 2**63 - 1}).rows() == want, stage
        c.flush()
        c.compact()

    hybrid = "CALL search.hybrid({label: 'Doc', query_text: 'apple', text_property: 'title', fusion: $f, %s: $x}) " \
             "YIELD node RETURN node"
    for name, fusion in (("rrf_k", "rrf"), ("alpha", "linear")):
        for x in (math.inf, -math.inf, math.nan):
            with pytest.raises(RuntimeError, match=f"search.hybrid `{name}` must be a finite number"):
                c.cypher(hybrid % name, {"f": fusion, "x": x})
    assert len(c.cypher(hybrid % "rrf_k", {"f": "rrf", "x": 1e300}).rows()) == 10


OPENS = ("search::object_open", "search::footer_decode", "search::version_page_read")


def open_counts():
    counts = velkdb._lib._profile_counts()
    return {name: counts.get(name, 0) for name in OPENS}


@pytest.mark.parametrize("state", ["deltas", "compacted"])
def test_repeated_search_opens_nothing_again(tmp_path, monkeypatch, state):
    rng = np.random.default_rng(5)
    c = velkdb.Client(f"file://{tmp_path}?ns=c")
    c.cypher("CREATE VECTOR INDEX v ON :Doc(emb) METRIC euclidean DIMENSION 4")
    c.cypher("CREATE FULLTEXT INDEX t ON :Doc(body)")
    words = ["alpha", "beta", "gamma", "delta", "omega"]
    rows = [{"id": str(uuid.UUID(int=i + 1, version=4)), "emb": rng.standard_normal(4).tolist(),
             "body": " ".join(rng.choice(words, 6))} for i in range(300)]
    for part in (rows[:150], rows[150:]):
        c.merge_nodes("Doc", part)
        c.commit()
        c.flush()
    if state == "compacted":
        monkeypatch.setenv("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
        while c.compact()["applied"]:
            pass
    calls = [
        ("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 5, metric: 'euclidean'}) "
         "YIELD node, score RETURN id(node) AS id, score", {"q": [0.1, 0.2, 0.3, 0.4]}),
        ("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'gamma omega', k: 5}) "
         "YIELD node, score RETURN id(node) AS id, score", {}),
    ]
    for query, params in calls:
        before = open_counts()
        first = c.cypher(query, params).rows()
        opened = open_counts()
        assert len(first) == 5
        assert opened["search::footer_decode"] > before["search::footer_decode"], query
        assert c.cypher(query, params).rows() == first
        assert open_counts() == opened, query


@pytest.mark.skip_flushed_pass("arranges its own flushes and compactions")
def test_kept_document_tables_answer_as_record_reads(tmp_path, monkeypatch):
    # A text segment kept in the cache decodes its document table once and
    # takes its winners' records from it; the answers (ids, scores, order)
    # are those of reading each record by range, over the memtable, deltas
    # and a base, and a write between two identical calls is found.
    rng = np.random.default_rng(3)
    c = velkdb.Client(f"file://{tmp_path}?ns=d")
    c.cypher("CREATE FULLTEXT INDEX t ON :Doc(body)")
    words = ["alpha", "beta", "gamma", "delta", "omega", "sigma"]
    queries = [(f"CALL search.bm25({{label: 'Doc', text_property: 'body', query: $t{k}}}) "
                "YIELD node, score RETURN id(node) AS id, score", t)
               for k in (", k: 1", ", k: 7", "") for t in ("gamma", "alpha omega", "zeta", "sig*")]
    written = [0]

    def write(n, body=None):
        first = written[0]
        written[0] += n
        c.merge_nodes("Doc", [{"id": str(uuid.UUID(int=first + i + 1, version=4)),
                               "body": body or " ".join(rng.choice(words, rng.integers(2, 9)))} for i in range(n)])
        c.commit()

    def answers():
        return [c.cypher(q, {"t": t}).rows() for q, t in queries]

    def reads():
        return velkdb._lib._profile_counts().get("search::document_table_read", 0)

    def same_both_ways(stage):
        monkeypatch.setenv("VELKDB_TEXT_KEEP_DOCUMENT_TABLE", "0")
        want = answers()
        monkeypatch.delenv("VELKDB_TEXT_KEEP_DOCUMENT_TABLE")
        assert answers() == want, stage
        # Kept now: a second round reads no table again.
        before = reads()
        assert answers() == want, stage
        assert reads() == before, stage
        return want

    write(150)
    same_both_ways("memtable")
    c.flush()
    write(150)
    c.flush()
    first = reads()
    deltas = same_both_ways("deltas")
    assert reads() > first
    assert not any(deltas[2::4])

    # A new delta between two identical calls: its document is found.
    write(1, "zeta zeta")
    c.flush()
    found = same_both_ways("new delta")
    assert [len(r) for r in found[2::4]] == [1, 1, 1]

    monkeypatch.setenv("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
    while c.compact()["applied"]:
        pass
    assert same_both_ways("base") == found


def test_kept_search_state_follows_new_manifests(tmp_path, monkeypatch):
    # What a search keeps per index and manifest version must not answer a
    # later version: after a flush, a compaction, and an index dropped and
    # declared again under its name, the answers follow the data.
    rng = np.random.default_rng(9)
    c = velkdb.Client(f"file://{tmp_path}?ns=s")
    c.cypher("CREATE VECTOR INDEX v ON :Doc(emb) METRIC euclidean DIMENSION 4")
    c.cypher("CREATE FULLTEXT INDEX t ON :Doc(body)")
    words = ["alpha", "beta", "gamma", "delta", "omega"]
    embs = {}

    def write(first, n, near=False, zeta=False):
        rows = [{"id": str(uuid.UUID(int=first + i + 1, version=4)),
                 "emb": ((0.1 if near else 3.0) * rng.standard_normal(4)).tolist(),
                 "body": "zeta zeta zeta" if zeta else " ".join(rng.choice(words, 6))} for i in range(n)]
        embs.update((r["id"], r["emb"]) for r in rows)
        c.merge_nodes("Doc", rows)
        return {r["id"] for r in rows}

    vector = ("CALL search.vector({label: 'Doc', property: 'emb', query: [0.0, 0.0, 0.0, 0.0], k: 5, "
              "metric: 'euclidean'}) YIELD node, score RETURN id(node) AS id, score")
    bm25 = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'zeta', k: 5}) "
            "YIELD node, score RETURN id(node) AS id, score")

    def check(zeta_ids):
        ids = list(embs)
        want = ranking(ids, np.array([embs[i] for i in ids]), np.zeros(4), "euclidean", 5)
        for _ in range(2):
            assert [r["id"] for r in c.cypher(vector).rows()] == want
            assert {r["id"] for r in c.cypher(bm25).rows()} == zeta_ids

    write(0, 200)
    c.commit()
    c.flush()
    check(set())
    first = write(1000, 5, near=True, zeta=True)
    c.commit()
    c.flush()
    check(first)
    monkeypatch.setenv("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
    while c.compact()["applied"]:
        pass
    check(first)

    c.cypher("DROP VECTOR INDEX v")
    c.cypher("DROP INDEX t")
    write(1000, 5)
    second = write(2000, 5, near=True, zeta=True)
    c.commit()
    c.cypher("CREATE VECTOR INDEX v ON :Doc(emb) METRIC euclidean DIMENSION 4")
    c.cypher("CREATE FULLTEXT INDEX t ON :Doc(body)")
    c.flush()
    check(second)
    while c.compact()["applied"]:
        pass
    check(second)


def test_bm25_over_unflushed_text_equals_the_simple_road(tmp_path, monkeypatch):
    # The memtable's documents come tokenised from a cache kept across
    # commits; the simple road reads and tokenises every record per query.
    rng = random.Random(11)
    alphabet = "abcdefghij"
    vocab = sorted({"".join(rng.choices(alphabet, k=rng.randint(2, 5))) for _ in range(120)})
    family = sorted({"pre" + "".join(rng.choices(alphabet, k=rng.randint(1, 3))) for _ in range(90)})

    def text(n):
        return " ".join(rng.choices(vocab + family[:20], k=n))

    def doc(i):
        shape = rng.random()
        props = {"id": i, "title": text(rng.randint(1, 3)).title(), "body": text(rng.randint(3, 12))}
        if shape < 0.1:
            props["title"] = 7
        elif shape < 0.15:
            del props["body"]
        elif shape < 0.2:
            props["body"] = "東京tower " + " ".join(rng.choices(family, k=4))
        return props

    def new_ids(n):
        return [str(uuid.UUID(bytes=rng.randbytes(16), version=4)) for _ in range(n)]

    queries = [vocab[0], f"{vocab[1]} {vocab[2]} {vocab[3]}", f'"{vocab[4]} {vocab[5]}"', "pre*",
               f"{vocab[6][:1]}* {vocab[7]}", "東京 tower", f'"{vocab[8]}" {vocab[9]}']

    def ranked():
        # k 1 and 10 cut through groups of tied scores; 1000 keeps every match.
        out = []
        for q in queries:
            for k in (1, 10, 1000):
                rows = c.cypher("CALL search.bm25({label: 'Doc', text_properties: ['title', 'body'], query: $q, k: $k}) "
                                "YIELD node, score RETURN id(node) AS id, score", {"q": q, "k": k}).rows()
                out.append([(r["id"], r["score"]) for r in rows])
        return out

    def same_as_simple_road(stage):
        cached = ranked()
        monkeypatch.setenv("VELKDB_EXACT_BM25_MEMTABLE_DOCS", "0")
        simple = ranked()
        monkeypatch.delenv("VELKDB_EXACT_BM25_MEMTABLE_DOCS")
        assert cached == simple, stage
        assert any(cached), stage

    c = velkdb.Client(f"file://{tmp_path}?ns=u")
    c.cypher("CREATE FULLTEXT INDEX docs ON :Doc(title, body)")
    ids = new_ids(400)
    c.merge_nodes("Doc", [doc(i) for i in ids[:250]])
    c.commit()
    same_as_simple_road("first commit")
    c.merge_nodes("Doc", [doc(i) for i in ids[:40] + ids[250:]])
    c.commit()
    same_as_simple_road("updates and new documents")
    for i in ids[40:70]:
        c.tombstone_node("Doc", i)
    c.commit()
    same_as_simple_road("deletes")
    c.cypher("MATCH (n:Doc) WHERE id(n) IN $ids REMOVE n.body", {"ids": ids[70:90]})
    same_as_simple_road("property removal")
    c.cypher("MATCH (n:Doc) WHERE id(n) IN $ids REMOVE n:Doc SET n:Other", {"ids": ids[90:110]})
    same_as_simple_road("label removal")
    c.flush()
    same_as_simple_road("flushed")
    # Flushed documents changed, deleted or relabelled in the memtable hide
    # their table versions.
    c.merge_nodes("Doc", [doc(i) for i in ids[110:150] + new_ids(30)])
    for i in ids[150:170]:
        c.tombstone_node("Doc", i)
    c.commit()
    c.cypher("MATCH (n:Doc) WHERE id(n) IN $ids REMOVE n:Doc", {"ids": ids[170:180]})
    same_as_simple_road("memtable over a table")
    c.merge_nodes("Doc", [{"id": ids[0], "body": "x " * 300}, {"id": ids[200], "title": "y " * 200}])
    c.commit()
    # Too large for the limit: both roads fail on the same document (over
    # flushed data the index answers instead, and both roads agree too).
    monkeypatch.setenv("VELKDB_BM25_MAX_DOCUMENT_BYTES", "500")
    outcomes = []
    for simple in ("1", "0"):
        monkeypatch.setenv("VELKDB_EXACT_BM25_MEMTABLE_DOCS", simple)
        try:
            outcomes.append(ranked())
        except RuntimeError as e:
            outcomes.append(str(e))
    assert outcomes[0] == outcomes[1]
    if os.environ.get("VELKDB_TEST_FLUSH") != "1":
        assert "exceeding VELKDB_BM25_MAX_DOCUMENT_BYTES=500" in outcomes[0]
    monkeypatch.setenv("VELKDB_BM25_MAX_DOCUMENT_BYTES", "1000")
    monkeypatch.delenv("VELKDB_EXACT_BM25_MEMTABLE_DOCS")
    same_as_simple_road("a larger document limit")


def test_bm25_tied_scores_keep_the_smallest_ids(tmp_path):
    # "aa zz" and "bb zz" score alike for "aa bb" (equal document counts and
    # lengths), and a query meets every "aa" document before any "bb" one:
    # a later document with a smaller id must still displace a kept one.
    rng = random.Random(5)
    ids = [str(uuid.UUID(bytes=rng.randbytes(16), version=4)) for _ in range(60)]
    c = velkdb.Client(f"file://{tmp_path}?ns=ties")
    c.cypher("CREATE FULLTEXT INDEX docs ON :Doc(body)")
    c.merge_nodes("Doc", [{"id": i, "body": "aa zz" if n % 2 else "bb zz"} for n, i in enumerate(ids)])
    c.commit()
    for q in ("aa bb", "bb aa"):
        for k in (1, 7, 30, 60):
            rows = c.cypher("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: $k}) "
                            "YIELD node, score RETURN id(node) AS id, score", {"q": q, "k": k}).rows()
            assert [r["id"] for r in rows] == sorted(ids)[:k], (q, k)
            assert len({r["score"] for r in rows}) == 1


@pytest.mark.parametrize("metric", ["cosine", "dot", "euclidean"])
def test_vector_search_equals_the_plain_road(metric, tmp_path, monkeypatch):
    # The base search scores kept pages in lanes and turns most rows away
    # before building a candidate; the plain road does neither. Components
    # on a coarse grid tie often, small pages make the probes matter, and a
    # base, a delta and unflushed writes (deletes, re-inserts, moves) answer
    # together.
    monkeypatch.setenv("VELKDB_VECTOR_PAGE_ROWS", "37")
    rng = np.random.default_rng(29)
    dim = 6
    c = velkdb.Client(f"file://{tmp_path}?ns=plain")
    c.cypher(f"CREATE VECTOR INDEX docs ON :Doc(emb) METRIC {metric} DIMENSION {dim}")

    def vec():
        v = rng.integers(-1, 2, dim).astype(np.float32)
        v[0] = 1.0 if v[0] == 0 else v[0]  # no zero vector (cosine declines it)
        return v * rng.choice([0.5, 1.0, 3.0])  # rows of different scales

    def write(ids, tag_every=10):
        c.merge_nodes("Doc", [{"id": i, "emb": vec().tolist(), "tag": "a" if n % tag_every == 0 else "b"}
                              for n, i in enumerate(ids)])
        c.commit()

    def new_ids(n):
        return [str(uuid.UUID(bytes=rng.bytes(16), version=4)) for _ in range(n)]

    queries = [vec() for _ in range(3)] + [rng.standard_normal(dim).astype(np.float32)]

    def answers():
        out = []
        for q in queries:
            for k, ef, flt in ((1, 16, ""), (10, 16, ""), (10, 300, ""), (2000, 16, ""), (10, 16, ", filter: {tag: 'a'}")):
                rows = c.cypher("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: $k, ef: $ef, "
                                "metric: $m" + flt + "}) YIELD node, score RETURN id(node) AS id, score",
                                {"q": q.tolist(), "k": k, "ef": ef, "m": metric}).rows()
                out.append([(r["id"], r["score"]) for r in rows])
        return out

    def same_as_plain_road(stage):
        fast = answers()
        monkeypatch.setenv("VELKDB_VECTOR_PLAIN_SEARCH", "1")
        plain = answers()
        monkeypatch.delenv("VELKDB_VECTOR_PLAIN_SEARCH")
        assert fast == plain, stage
        assert all(fast), stage

    ids = new_ids(900)
    write(ids)
    c.flush()
    monkeypatch.setenv("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
    while c.compact()["applied"]:
        pass
    monkeypatch.delenv("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION")
    same_as_plain_road("base")
    for i in ids[:60]:
        c.tombstone_node("Doc", i)
    c.commit()
    write(ids[:20] + ids[100:140] + new_ids(50))  # re-inserted, moved, new
    same_as_plain_road("base and unflushed writes")
    c.flush()
    same_as_plain_road("base and a delta")
    for i in ids[200:230]:
        c.tombstone_node("Doc", i)
    c.commit()
    write(ids[30:40] + ids[210:220] + new_ids(20), tag_every=3)
    same_as_plain_road("base, a delta and unflushed writes")


def test_vector_base_walk_keeps_the_old_roads_answer(tmp_path, monkeypatch):
    # Gaussian rows leave no block passed over by its floor, so the base
    # scores every block and walks them in list order behind a seed: from
    # each block's best two rows, or (the old road) its best one; its codes
    # loaded by halves, or (the old road) whole. Copies tie on every score.
    rng = np.random.default_rng(41)
    dim = 32
    vecs = rng.standard_normal((1000, dim)).astype(np.float32)
    vecs[900:] = vecs[:100]
    ids = [str(uuid.UUID(int=n + 1, version=4)) for n in range(len(vecs))]
    c = velkdb.Client(f"file://{tmp_path}?ns=seed")
    c.cypher(f"CREATE VECTOR INDEX docs ON :Doc(emb) METRIC euclidean DIMENSION {dim}")
    c.merge_nodes("Doc", [{"id": i, "emb": v.tolist()} for i, v in zip(ids, vecs)])
    c.commit()
    queries = [vecs[n] + np.float32(0.3) * rng.standard_normal(dim).astype(np.float32) for n in (0, 5, 950)]

    def answers():
        out = []
        for q in queries:
            for k in (1, 10, 25):
                rows = c.cypher("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: $k, ef: 16, "
                                "metric: 'euclidean'}) YIELD node, score RETURN id(node) AS id, score",
                                {"q": q.tolist(), "k": k}).rows()
                out.append([(r["id"], r["score"]) for r in rows])
        return out

    def same_on_every_road(stage):
        answers()  # a few searches find the floors pass nothing over
        new = answers()
        for road in ("VELKDB_VECTOR_BLOCK_BEST_SEED", "VELKDB_VECTOR_WHOLE_CODE_LOADS", "VELKDB_VECTOR_PLAIN_SEARCH"):
            monkeypatch.setenv(road, "1")
            assert answers() == new, (stage, road)
            monkeypatch.delenv(road)
        assert all(len(rows) == k for rows, k in zip(new, [1, 10, 25] * len(queries))), stage

    same_on_every_road("memtable")
    c.flush()
    same_on_every_road("delta")
    monkeypatch.setenv("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
    while c.compact()["applied"]:
        pass
    monkeypatch.delenv("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION")
    same_on_every_road("base")
