"""Hostile and careless input: each case fails with a clear Python
exception and the process lives on. Cases that used to end the process run
in a child interpreter whose exit status is checked."""

import math
import subprocess
import sys
import textwrap

import pytest

import velkdb

from conftest import new_id


def run_child(code, timeout=120, env=None):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout, env=env
    )


def assert_clean_exit(out):
    assert out.returncode == 0, f"exit {out.returncode}\nstdout: {out.stdout}\nstderr: {out.stderr}"
    assert "FATAL" not in out.stderr and "Traceback" not in out.stderr, out.stderr


# ---- interpreter exit with acypher statements in flight ----


@pytest.mark.parametrize("cancel", [True, False], ids=["cancelled", "in-flight"])
def test_interpreter_exit_with_acypher_statements_outstanding(tmp_path, cancel):
    # Each run races 100 statements against the interpreter's exit; a few
    # runs make a lost race likely to show.
    for run in range(4):
        uri = f"file://{tmp_path}?ns=exit{run}"
        out = run_child(
            f"""
            import asyncio, velkdb
            c = velkdb.Client("{uri}")

            async def main():
                futs = [c.acypher("CREATE (:Z {{k: $k}})", {{"k": i}}) for i in range(100)]
                if {cancel}:
                    for f in futs:
                        f.cancel()
                    await asyncio.gather(*futs, return_exceptions=True)

            asyncio.run(main())
            """
        )
        assert_clean_exit(out)
        count = velkdb.Client(uri).cypher("MATCH (z:Z) RETURN count(z) AS c").first()["c"]
        if cancel:
            assert 0 <= count <= 100
        else:
            # Statements nobody awaited still ran to their commit before exit.
            assert count == 100


# ---- allocation failure ----


def test_a_thread_the_system_will_not_start_is_a_runtime_error():
    # Room for a few allocations, none for another thread's stack: opening a
    # client (its runtime's workers) and the first statement (the thread it
    # runs on) fail with an error, and work once the room is back.
    out = run_child(
        """
        import os, resource, velkdb

        def tight():
            mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            resource.setrlimit(resource.RLIMIT_AS, (mapped + (6 << 20), resource.RLIM_INFINITY))

        def loose():
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        def fails(f):
            tight()
            try:
                f()
            except (RuntimeError, MemoryError) as e:
                return str(e)
            finally:
                loose()
            raise SystemExit("no error")

        message = fails(lambda: velkdb.Client("memory://threads"))
        assert message.startswith(("failed to build the client runtime: ", "out of memory")), message
        c = velkdb.Client("memory://threads")
        message = fails(lambda: c.cypher("RETURN 1 AS x"))
        assert message.startswith("out of system resources: "), message
        assert c.cypher("UNWIND range(1, 3) AS i CREATE (:N {i: i}) RETURN count(*) AS n").first()["n"] == 3
        assert c.cypher("MATCH (n:N) RETURN count(n) AS c").first()["c"] == 3
        print("ok")
        """
    )
    assert_clean_exit(out)
    assert out.stdout.strip() == "ok"


def test_allocation_failure_is_a_memory_error_and_the_client_lives_on():
    # The address-space limit makes the statement's allocation fail in the
    # engine; the per-query budget is set out of the way.
    out = run_child(
        """
        import asyncio, os, resource, uuid, velkdb
        c = velkdb.Client("memory://oom")
        c.cypher("UNWIND range(1, 10) AS i CREATE (:N {i: i})")
        c.upsert_node("N", str(uuid.uuid4()), {"i": 11})
        mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.RLIM_INFINITY))
        big = "UNWIND range(1, 100000000) AS x RETURN collect(x) AS c"
        big_write = "UNWIND range(1, 100000000) AS x WITH collect(x) AS c CREATE (:M {c: c})"

        async def via_acypher():
            try:
                await c.acypher(big)
            except MemoryError as e:
                return str(e)

        for attempt in (lambda: c.cypher(big), lambda: c.cypher(big_write)):
            try:
                attempt()
                raise SystemExit("no MemoryError")
            except MemoryError as e:
                assert str(e) == "out of memory: the statement was abandoned", str(e)
        assert asyncio.run(via_acypher()) == "out of memory: the statement was abandoned"
        # Usable afterwards: the failed write's batch (with the staged
        # upsert before it) is gone, new writes commit.
        assert c.cypher("MATCH (n:N) RETURN count(n) AS c").first()["c"] == 10
        assert c.cypher("MATCH (m:M) RETURN count(m) AS c").first()["c"] == 0
        c.upsert_node("N", str(uuid.uuid4()), {"i": 12})
        c.commit()
        assert c.cypher("MATCH (n:N) RETURN count(n) AS c").first()["c"] == 11
        # Converting a large result with little room left: whichever side
        # runs out, the MemoryError says so, and the result stays readable.
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        r = c.cypher("UNWIND range(1, 1000000) AS x RETURN x")
        mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (8 << 20), resource.RLIM_INFINITY))
        try:
            r.rows()
            raise SystemExit("no MemoryError")
        except MemoryError as e:
            message = str(e)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert message, "a MemoryError without a message"
        assert len(r.rows()) == 1000000
        print("ok")
        """,
        env={**__import__("os").environ, "VELKDB_QUERY_MEMORY_BYTES": str(1 << 60)},
    )
    assert_clean_exit(out)
    assert out.stdout.strip() == "ok"


# ---- parameters that refer to themselves or nest too deep ----


def nested(levels, make):
    v = make(None)
    for _ in range(levels - 1):
        v = make(v)
    return v


def as_list(inner):
    return [] if inner is None else [inner]


def as_dict(inner):
    return {} if inner is None else {"k": inner}


def self_list():
    l = [1]
    l.append(l)
    return l


def self_dict():
    d = {"a": 1}
    d["me"] = d
    return {"outer": [d]}


@pytest.mark.parametrize(
    "value, message",
    [
        (self_list(), "parameter `p` refers to itself"),
        (self_dict(), "parameter `p` refers to itself"),
        (nested(128, as_list), "parameter `p` is nested deeper than 127 levels"),
        (nested(27_000, as_list), "parameter `p` is nested deeper than 127 levels"),
        (nested(12_000, as_dict), "parameter `p` is nested deeper than 127 levels"),
    ],
    ids=["self-list", "self-dict", "128-lists", "27000-lists", "12000-dicts"],
)
def test_cyclic_or_too_deep_parameters_are_refused(client, value, message):
    with pytest.raises(ValueError) as e:
        client.cypher("RETURN 1", {"ok": 1, "p": value})
    assert str(e.value) == message


def test_deepest_and_shared_parameters_still_convert(client):
    deepest = nested(127, as_list)
    shared = [1, 2]
    row = client.cypher("RETURN size($d) AS d, $s AS s", {"d": deepest, "s": [shared, shared]}).first()
    assert row == {"d": 1, "s": [[1, 2], [1, 2]]}


# ---- non-finite numbers are never stored ----

NON_FINITE = "holds a non-finite number, which a record cannot store"


@pytest.mark.parametrize("x", [math.nan, math.inf, -math.inf])
def test_non_finite_properties_are_refused_on_every_store_path(client, x):
    a, b = new_id(), new_id()
    client.upsert_node("A", a, {"v": 1})
    client.upsert_node("A", b, {"v": 2})
    client.commit()
    staging = [
        lambda: client.upsert_node("A", new_id(), {"x": x}),
        lambda: client.upsert_node_with_labels(["A"], new_id(), {"x": x}),
        lambda: client.upsert_edge("R", a, b, {"x": x}),
        lambda: client.merge_nodes("A", [{"id": new_id(), "x": x}]),
        lambda: client.merge_edges("R", [{"src": a, "dst": b, "x": x}]),
    ]
    for call in staging:
        with pytest.raises(RuntimeError, match=f"^velkdb storage error: .*property `x` {NON_FINITE}$"):
            call()
    statements = [
        "CREATE (b:B {x: $x}) RETURN b.x",
        "CREATE (b:B {x: [1, $x]})",
        "MATCH (n:A {v: 1}) SET n.x = $x",
        "MATCH (n:A {v: 1}) SET n += {x: $x}",
        "MERGE (n:B {k: 1}) ON CREATE SET n.x = $x",
        "MATCH (s:A {v: 1}), (t:A {v: 2}) CREATE (s)-[:R {x: $x}]->(t)",
    ]
    for q in statements:
        with pytest.raises(RuntimeError, match=f"^Cypher execution error: .*property `x` {NON_FINITE}$"):
            client.cypher(q, {"x": x})
    # Nothing of it reached the store; query values may still be non-finite.
    assert client.cypher("MATCH (n) WHERE n.x IS NOT NULL RETURN count(n) AS c").first()["c"] == 0
    assert client.cypher("MATCH (n:B) RETURN count(n) AS c").first()["c"] == 0
    got = client.cypher("RETURN $x AS x", {"x": x}).first()["x"]
    assert got == x or (math.isnan(got) and math.isnan(x))


# ---- empty labels and edge types ----


def test_empty_label_or_edge_type_is_refused_by_the_staging_calls(client):
    a, b = new_id(), new_id()
    calls = [
        (lambda: client.upsert_node("", a, {}), "label cannot be empty"),
        (lambda: client.upsert_node_with_labels(["A", ""], a, {}), "a label in labels cannot be empty"),
        (lambda: client.merge_nodes("", [{"id": a}]), "label cannot be empty"),
        (lambda: client.upsert_edge("", a, b, {}), "edge_type cannot be empty"),
        (lambda: client.tombstone_edge("", a, b), "edge_type cannot be empty"),
        (lambda: client.merge_edges("", [{"src": a, "dst": b}]), "edge_type cannot be empty"),
    ]
    for call, message in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    assert client.commit() is None
    assert client.scan_label("") == []


def test_empty_label_or_edge_type_is_refused_in_cypher(client):
    for q in ["CREATE (n:``)", "CREATE (:A)-[:``]->(:A)", "MERGE (n:`` {k: 1})", "CREATE (n:A) SET n:``"]:
        with pytest.raises(ValueError, match=r"^Cypher parse error"):
            client.cypher(q)
    assert client.cypher("MATCH (n) RETURN count(n) AS c").first()["c"] == 0


# ---- bad inputs are quoted at most 200 characters long ----


def test_long_bad_inputs_are_quoted_clipped(client):
    with pytest.raises(ValueError) as e:
        client.upsert_node("A", "x" * 5000, {})
    assert str(e.value).startswith("invalid UUID '" + "x" * 200 + "...': ")
    assert len(str(e.value)) < 300
    for uri, start in [("memory://" + "n" * 5000, "bad namespace '" + "n" * 200 + "...': "),
                       ("nope://" + "u" * 5000, "unsupported URI scheme 'nope://" + "u" * 193 + "...'. ")]:
        with pytest.raises(ValueError) as e:
            velkdb.Client(uri)
        assert str(e.value).startswith(start) and len(str(e.value)) < 500
    name = "p" * 5000
    with pytest.raises(ValueError) as e:
        client.cypher("RETURN 1", {name: self_list()})
    assert str(e.value) == "parameter `" + "p" * 200 + "...` refers to itself"
    # Schema commands quote the labels, properties and names they refuse.
    label = "L" * 5000
    client.cypher(f"CREATE INDEX FOR (n:{label}) ON (n.p)")
    with pytest.raises(RuntimeError) as e:
        client.cypher(f"CREATE INDEX FOR (n:{label}) ON (n.p)")
    assert "L" * 200 + "...(p) already exists" in str(e.value)
    assert len(str(e.value)) < 400
