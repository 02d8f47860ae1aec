"""Statements repeated verbatim reuse their plan and the planner statistics
until a commit, flush, compaction or schema change; the answers are always
those of the data as it is now."""

import os
import uuid

import pytest
from velkdb import _lib


def kept():
    return _lib._profile_counts().get("query::kept_plan", 0)


def statistics():
    return _lib._profile_counts().get("query::planner_statistics", 0)


LOOKUP = "MATCH (p:P {k: $k}) RETURN p.name AS name"
JOIN = "MATCH (a:P), (b:Q) WHERE a.k = b.k RETURN a.name AS a, b.name AS b ORDER BY a, b"


def test_repeated_statements_are_planned_again_after_every_change(client):
    client.cypher("CREATE (:P {k: 1, name: 'one'}), (:Q {k: 1, name: 'q1'})")
    names = {1: ["one"]}
    pairs = [{"a": "one", "b": "q1"}]
    steps = [
        ("commit", lambda: client.cypher("CREATE (:P {k: 2, name: 'two'}), (:Q {k: 2, name: 'q2'})"),
         {2: ["two"]}, [{"a": "two", "b": "q2"}]),
        ("flush", client.flush, {}, []),
        ("staged commit", lambda: (client.upsert_node("P", str(uuid.uuid4()), {"k": 3, "name": "three"}), client.commit()),
         {3: ["three"]}, []),
        ("second flush", client.flush, {}, []),
        ("compact", client.compact, {}, []),
        ("constraint", lambda: client.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.k IS UNIQUE"), {}, []),
        ("index", lambda: client.cypher("CREATE INDEX FOR (q:Q) ON (q.k)"), {}, []),
        ("delete", lambda: client.cypher("MATCH (p:P {k: 1}) DELETE p"), {1: []}, None),
    ]
    # In the flushed pass every write is already flushed and compacted: the
    # explicit flushes and compaction change nothing, and plans stay.
    flushing = os.environ.get("VELKDB_TEST_FLUSH") == "1"
    for name, step, new_names, new_pairs in steps:
        step()
        changed = not (flushing and name in ("flush", "second flush", "compact"))
        names.update(new_names)
        pairs = [p for p in pairs if p["a"] != "one"] if new_pairs is None else pairs + new_pairs
        for attempt in range(2):
            before = kept()
            for k, expected in names.items():
                assert [r["name"] for r in client.cypher(LOOKUP, {"k": k}).rows()] == expected, (name, k)
            assert client.cypher(JOIN).rows() == sorted(pairs, key=lambda r: (r["a"], r["b"])), name
            # The first round after a change plans each text once, then reuses it.
            reused = len(names) + 1 if attempt or not changed else len(names) - 1
            assert kept() - before == reused, (name, attempt)


@pytest.mark.parametrize("declared", [False, True])
def test_one_text_with_parameters_of_every_kind(client, declared):
    if declared:
        client.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.k IS UNIQUE")
    client.cypher("CREATE (:P {k: 1, name: 'int'}), (:P {k: 2.5, name: 'float'}), (:P {k: '1', name: 'str'}), "
                  "(:P {k: true, name: 'bool'}), (:P {name: 'none'})")
    cases = [(1, ["int"]), (1.0, ["int"]), ("1", ["str"]), (2.5, ["float"]), (2, []), (True, ["bool"]),
             (None, []), ([1], []), (1, ["int"])]
    for value, expected in cases:
        assert [r["name"] for r in client.cypher(LOOKUP, {"k": value}).rows()] == expected, value


def test_statistics_are_collected_once_per_manifest(client):
    client.cypher("CREATE (:P {k: 1, name: 'one'})")
    client.flush()
    before = statistics()
    for q in ["RETURN 1 AS x", "MATCH (p:P) RETURN count(*) AS n", "MATCH (p:P {k: 1}) RETURN p.name AS name"]:
        client.cypher(q).rows()
    assert statistics() - before == 1
    client.cypher("CREATE (:P {k: 2, name: 'two'})")
    client.cypher("RETURN 1 AS x")
    assert statistics() - before == 2


def inline():
    return _lib._profile_counts().get("py::inline_statement", 0)


def test_kept_short_reads_skip_the_statement_thread_and_answer_freshly(client, monkeypatch):
    """A kept lookup by a unique property and a kept RETURN run on the
    calling thread; a scan never does. Between every pair of rounds the data
    or the schema changes, and each round answers as the model says and as
    the statement thread does."""
    client.cypher("CREATE (:P {k: 1, name: 'one'}), (:P {k: 2.0, name: 'two'})")
    model = {1: "one", 2: "two"}
    scan = "MATCH (p:P) RETURN p.name AS name ORDER BY name"
    arith = "RETURN $k * 2 AS twice, toString($k) AS text"

    def answers():
        rows = [client.cypher(LOOKUP, {"k": k}).rows() for k in (1, 2, 3, 2.0)]
        rows += [client.cypher(arith, {"k": k}).rows() for k in (1, 2.5)]
        return rows, client.cypher(scan).rows()

    def expected():
        rows = [[{"name": model[k]}] if k in model else [] for k in (1, 2, 3, 2)]
        rows += [[{"twice": 2, "text": "1"}], [{"twice": 5.0, "text": "2.5"}]]
        return rows, [{"name": n} for n in sorted(model.values())]

    def delete_two():
        client.cypher("MATCH (p:P {k: 2}) DELETE p")
        del model[2]

    def rename_one():
        client.cypher("MATCH (p:P {k: 1}) SET p.name = 'uno'")
        model[1] = "uno"

    def add_three():
        client.upsert_node("P", str(uuid.uuid4()), {"k": 3, "name": "three"})
        client.commit()
        model[3] = "three"

    unique = False

    def constrain():
        nonlocal unique
        client.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.k IS UNIQUE")
        unique = True

    steps = [("none", lambda: None), ("constraint", constrain), ("commit", add_three), ("flush", client.flush), ("set", rename_one),
             ("compact", client.compact), ("delete", delete_two), ("index", lambda: client.cypher("CREATE INDEX FOR (q:Q) ON (q.k)"))]
    for name, step in steps:
        step()
        monkeypatch.setenv("VELKDB_STATEMENT_THREAD", "1")
        before = inline()
        on_thread = answers()
        assert inline() == before, name
        monkeypatch.delenv("VELKDB_STATEMENT_THREAD")
        # The round above kept every plan: the short reads skip the handoff
        # (the lookup only once its property is unique), the scan does not.
        assert answers() == on_thread == expected(), name
        assert inline() - before == (6 if unique else 2), name
