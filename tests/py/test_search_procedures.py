"""search.vector and db.index.vector.queryNodes through cypher() against a numpy brute force."""

import uuid

import numpy as np
import pytest

import velkdb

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

    assert c.compact()["applied"]
    check_searches(c, m, metric)
    # New writes over the compacted index, in the memtable, then flushed.
    unflushed_changes(c, m, metric)
    check_searches(c, m, metric)
    c.flush()
    check_searches(c, m, metric)
