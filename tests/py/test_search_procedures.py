"""search.vector and db.index.vector.queryNodes through cypher() against a numpy brute force."""

import uuid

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
