"""Index and constraint commands through cypher(), and uniqueness on every write path."""

import uuid

import pytest

import velkdb


def pointers(root):
    return len(list((root / "t" / "manifest" / "pointer").iterdir()))


@pytest.fixture
def store(tmp_path):
    return tmp_path, f"file://{tmp_path}?ns=t"


def new_id():
    return str(uuid.uuid4())


def test_each_command_publishes_one_version_or_none(store):
    root, uri = store
    c = velkdb.Client(uri)
    before = pointers(root)
    ok = [
        "CREATE CONSTRAINT FOR (n:Person) REQUIRE n.email IS UNIQUE",
        "CREATE INDEX FOR (n:Person) ON (n.age)",
        "CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION 3",
        "CREATE FULLTEXT INDEX ft ON :Doc(title, body, title)",
    ]
    for i, q in enumerate(ok, 1):
        r = c.cypher(q)
        assert (r.columns, r.rows()) == ([], [])
        assert pointers(root) == before + i, q
    published = pointers(root)
    refused = [
        ("CREATE VECTOR INDEX emb2 ON :Doc(emb) METRIC cosine DIMENSION 3",
         "velkdb storage error: precondition failed: a vector index on (Doc:emb) with metric "
         "`cosine_similarity` already exists: `emb`"),
        ("CREATE FULLTEXT INDEX ft2 ON :Doc(body, title)",
         "velkdb storage error: precondition failed: a text index on (Doc:body,title) already exists: `ft`"),
        ("CREATE INDEX FOR (n:L) ON (n.a, n.b, n.a)",
         'velkdb storage error: precondition failed: duplicate property in composite index over L: ["a", "b", "a"]'),
        ("CREATE VECTOR INDEX v9 ON :Doc(e9) METRIC cosine DIMENSION 3 WITH {alpha: 1e400}",
         "velkdb storage error: precondition failed: vector index `v9`: alpha must be a finite number"),
        # Past the bound every later flush failed; zero components is no vector.
        ("CREATE VECTOR INDEX big ON :Doc(e8) METRIC cosine DIMENSION 100000000",
         "velkdb storage error: precondition failed: vector index `big`: dimension 100000000 is outside 1 to 65536"),
        ("CREATE VECTOR INDEX big IF NOT EXISTS ON :Doc(e8) METRIC dot DIMENSION 65537",
         "velkdb storage error: precondition failed: vector index `big`: dimension 65537 is outside 1 to 65536"),
        ("CREATE VECTOR INDEX none ON :Doc(e7) METRIC cosine DIMENSION 0",
         "velkdb storage error: precondition failed: vector index `none`: dimension 0 is outside 1 to 65536"),
    ]
    for q, message in refused:
        with pytest.raises(RuntimeError) as e:
            c.cypher(q)
        assert str(e.value) == message
    c.cypher("DROP INDEX nope IF EXISTS")
    assert pointers(root) == published

    with pytest.raises(ValueError, match="int8 quantization requires METRIC cosine"):
        c.cypher("CREATE VECTOR INDEX q IF NOT EXISTS ON :Doc(e) METRIC dot DIMENSION 3 WITH {quantization: int8}")

    # The largest declarable index flushes.
    c.cypher("CREATE VECTOR INDEX widest ON :Wide(e) METRIC cosine DIMENSION 65536")
    c.upsert_node("Wide", new_id(), {"e": [0.5] * 65536})
    c.flush()

    indexes = {r["name"]: r for r in c.cypher("SHOW INDEXES").rows()}
    assert indexes["ft"]["properties"] == ["body", "title"]
    assert "index_Person_age" in indexes
    assert [r["name"] for r in c.cypher("SHOW CONSTRAINTS").rows()] == ["uniq_Person_email"]


def test_constraint_creation_checks_existing_nodes_and_names(store):
    _, uri = store
    c = velkdb.Client(uri)
    c.cypher("CREATE (:Q {k: 1}), (:Q {k: 1.0})")
    c.cypher("CREATE CONSTRAINT FOR (n:Q) REQUIRE n.k IS UNIQUE")  # 1 and 1.0 differ
    c.cypher("CREATE (:R {k: 'x'}), (:R {k: 'x'})")
    with pytest.raises(RuntimeError, match=r'duplicate \(k=Str\("x"\)\) already exists'):
        c.cypher("CREATE CONSTRAINT FOR (n:R) REQUIRE n.k IS UNIQUE")
    c.cypher("CREATE CONSTRAINT c1 FOR (n:P) REQUIRE n.k IS UNIQUE")
    with pytest.raises(RuntimeError, match="a constraint named 'c1' already exists with a different definition"):
        c.cypher("CREATE CONSTRAINT c1 IF NOT EXISTS FOR (n:P) REQUIRE n.j IS UNIQUE")


DUP = 'Person.email = Str("x") already exists (unique constraint)'


def test_uniqueness_on_every_write_path(store):
    root, uri = store
    c = velkdb.Client(uri)
    c.cypher("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.email IS UNIQUE")
    a, b = new_id(), new_id()
    c.upsert_node("Person", a, {"email": "x"})
    c.upsert_node("Person", a, {"email": "x", "age": 3})  # its own value is no conflict
    with pytest.raises(ValueError, match=DUP.replace("(", r"\(").replace(")", r"\)")):
        c.upsert_node("Person", b, {"email": "x"})
    c.commit()

    with pytest.raises(ValueError):
        c.merge_nodes("Person", [{"id": b, "email": "x"}])  # against the stored node
    with pytest.raises(ValueError):
        c.merge_nodes("Person", [{"id": b, "email": "y"}, {"id": new_id(), "email": "y"}])  # within the batch

    for q in ["CREATE (:Person {email: 'x'})",
              "MATCH (p:Person {email: 'x'}) CREATE (:Person {email: p.email})",
              f"MERGE (p:Person {{email: 'z'}}) SET p.email = 'x'"]:
        with pytest.raises(RuntimeError, match="already (exists|held by another node)"):
            c.cypher(q)
    # Failed statements left nothing behind: 'z' may be created now, once.
    c.cypher("CREATE (:Person {email: 'z'})")
    assert c.cypher("MATCH (p:Person) RETURN count(p) AS n").rows() == [{"n": 2}]
    del c

    reopened = velkdb.Client(uri)
    with pytest.raises(ValueError):
        reopened.upsert_node("Person", new_id(), {"email": "z"})
    with pytest.raises(RuntimeError, match="already exists"):
        reopened.cypher("CREATE (:Person {email: 'x'})")
