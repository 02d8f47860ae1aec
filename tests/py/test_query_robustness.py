"""Queries that used to crash the process, wrap silently or fail for no good
reason: each now answers or raises a clear exception."""
import os
import subprocess
import sys
import textwrap
import uuid

import pytest

import velkdb


def run_child(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter: a crash there shows as its exit
    status instead of ending the test run."""
    proc = subprocess.run(
        [sys.executable, "-"],
        input=textwrap.dedent(code),
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, **(env or {})},
    )
    assert proc.returncode == 0, f"exit {proc.returncode}: {proc.stderr[-2000:]}"
    return proc.stdout


# ---- integer arithmetic ----

I64_MIN = "(-9223372036854775807 - 1)"


@pytest.mark.parametrize(
    "expr",
    [
        "9223372036854775807 + 1",
        f"{I64_MIN} - 1",
        "3037000500 * 3037000500",
        f"{I64_MIN} * -1",
        f"{I64_MIN} / -1",
        f"-{I64_MIN}",
        f"abs({I64_MIN})",
        "$big + $big",
    ],
)
def test_integer_overflow_is_an_error(client, expr):
    with pytest.raises(RuntimeError, match="EvalError: integer overflow"):
        client.cypher(f"RETURN {expr} AS x", {"big": 2**62})


@pytest.mark.parametrize(
    "expr, want",
    [
        ("9223372036854775806 + 1", 2**63 - 1),
        (f"{I64_MIN} + 9223372036854775807", -1),
        ("3037000499 * 3037000499", 3037000499**2),
        (f"{I64_MIN} / 1", -(2**63)),
        (f"{I64_MIN} % -1", 0),
        ("-9223372036854775807", -(2**63) + 1),
        ("abs(-9223372036854775807)", 2**63 - 1),
        ("9223372036854775807 + 1.0", 2.0**63),
    ],
)
def test_integer_arithmetic_at_the_edges(client, expr, want):
    assert client.cypher(f"RETURN {expr} AS x").first()["x"] == want


def test_overflow_inside_a_write_leaves_nothing_behind(client):
    client.cypher("CREATE (:Acc {n: 9223372036854775807})")
    with pytest.raises(RuntimeError, match="integer overflow"):
        client.cypher("MATCH (a:Acc) SET a.n = a.n + 1")
    assert client.cypher("MATCH (a:Acc) RETURN a.n AS n").first()["n"] == 2**63 - 1


# ---- a declared vector index answers like the scan it replaces ----


def docs_client(with_index, metric):
    c = velkdb.Client(f"memory://v{uuid.uuid4().hex[:12]}")
    if with_index:
        c.cypher(f"CREATE VECTOR INDEX emb ON :Doc(emb) METRIC {metric} DIMENSION 3")
    for i in range(12):
        c.cypher("CREATE (:Doc {k: $k, emb: $e})", {"k": i, "e": [1.0, float(i % 5), 0.25 * i]})
    c.cypher("CREATE (:Doc {k: 99})")  # no vector: its score is null
    c.cypher("CREATE (:Other {k: 7, emb: [1.0, 1.0, 1.0]})")
    return c


FUNCTIONS = {"cosine": "cosine_similarity", "dot": "dot_product", "euclidean": "euclidean_distance"}


@pytest.mark.parametrize("metric", ["cosine", "dot", "euclidean"])
@pytest.mark.parametrize(
    "query",
    [
        "MATCH (d:Doc) RETURN d ORDER BY {fn}(d.emb, $q) {dir} LIMIT 5",
        "MATCH (d:Doc) RETURN d.k AS k, {fn}(d.emb, $q) AS score ORDER BY score {dir} LIMIT 4",
        "MATCH (d:Doc) WHERE d.k > 3 RETURN d.k AS k ORDER BY {fn}($q, d.emb) {dir} LIMIT 3",
        "MATCH (d:Doc) WITH d, {fn}(d.emb, $q) AS s ORDER BY s {dir} LIMIT $k RETURN d.k AS k, s",
    ],
)
def test_vector_index_gives_the_rows_of_the_exact_scan(metric, query):
    text = query.format(fn=FUNCTIONS[metric], dir="ASC" if metric == "euclidean" else "DESC")
    params = {"q": [1.0, 2.0, 0.5], "k": 6}
    want = docs_client(False, metric).cypher(text, params)
    got = docs_client(True, metric).cypher(text, params)
    assert got.columns == want.columns
    assert [without_ids(r) for r in got.rows()] == [without_ids(r) for r in want.rows()]
    assert len(got) > 0


def without_ids(row):
    # The two stores mint different ids for the same nodes.
    return {k: {f: x for f, x in v.items() if f != "id"} if isinstance(v, dict) else v for k, v in row.items()}


# ---- the per-query memory budget ----

NODES_2000 = """
    import uuid, velkdb
    c = velkdb.Client(f"memory://m{uuid.uuid4().hex[:12]}")
    c.cypher("UNWIND range(1, 2000) AS i CREATE (:N {i: i})")
"""


def test_count_over_a_triple_product_neither_aborts_nor_materialises():
    out = run_child(NODES_2000 + """
    print(c.cypher("MATCH (a:N), (b:N), (c:N) RETURN count(*) AS n").first()["n"])
    """, timeout=60)
    assert out.split() == ["8000000000"]


def test_a_query_past_the_budget_fails_cleanly_and_stays_small():
    # About 10 GB of rows were it allowed to finish; peak RSS is measured in
    # the child itself.
    out = run_child(NODES_2000 + """
    queries = [
        "UNWIND range(1, 100000) AS x UNWIND range(1, 1000) AS y RETURN x, y",
        "MATCH (a:N), (b:N), (c:N) RETURN a, b, c",
        "MATCH (a:N) WITH a UNWIND range(1, 50000) AS y RETURN a, y",
    ]
    for q in queries:
        try:
            c.cypher(q)
            print("finished")
        except RuntimeError as e:
            print("refused" if "memory budget of 268435456 bytes" in str(e) else str(e))
    # The client is still usable, and the budget holds for writes.
    try:
        c.cypher("UNWIND range(1, 3000000) AS x CREATE (:Big {x: x})")
        print("finished")
    except RuntimeError as e:
        print("refused" if "memory budget" in str(e) else str(e))
    print(c.cypher("MATCH (n:N) RETURN count(*) AS n").first()["n"], c.cypher("MATCH (n:Big) RETURN count(*) AS n").first()["n"])
    # VmHWM is this process image's own peak; ru_maxrss would also count the
    # parent's peak, which a vfork'ed exec carries over.
    with open("/proc/self/status") as f:
        print(next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")))
    """, env={"VELKDB_QUERY_MEMORY_BYTES": str(256 << 20)})
    lines = out.split("\n")
    assert lines[:4] == ["refused"] * 4
    assert lines[4] == "2000 0"
    assert int(lines[5]) * 1024 < 1 << 30


def test_rows_within_the_budget_are_unaffected():
    out = run_child(NODES_2000 + """
    print(len(c.cypher("MATCH (a:N), (b:N) WHERE a.i <= 20 RETURN a.i, b.i")))
    """, env={"VELKDB_QUERY_MEMORY_BYTES": str(256 << 20)})
    assert out.split() == ["40000"]


def test_filtered_products_hold_only_the_pairs_they_keep():
    # Made whole, the 4M pairs would pass the budget many times over; walked
    # pair by pair, only the pairs that pass are held, and counts and groups
    # hold none.
    out = run_child(NODES_2000 + """
    import os
    if os.environ.get("VELKDB_TEST_FLUSH") == "1":
        c.flush()
        c.compact()
    print(c.cypher("MATCH (a:N), (b:N) WHERE a.i < b.i RETURN count(*) AS n").first()["n"])
    print(len(c.cypher("MATCH (a:N), (b:N) WHERE a.i < b.i RETURN a.i % 7 AS g, count(*) AS n")))
    print(len(c.cypher("MATCH (a:N), (b:N) WHERE a.i < b.i AND b.i <= a.i + 2 RETURN a.i, b.i")))
    """, env={"VELKDB_QUERY_MEMORY_BYTES": str(64 << 20)})
    assert out.split() == ["1999000", "7", "3997"]


@pytest.fixture
def small_graph(client):
    client.cypher("UNWIND range(1, 30) AS i CREATE (:P {i: i})")
    client.cypher("MATCH (a:P), (b:P) WHERE b.i = a.i + 1 OR b.i = a.i * 2 CREATE (a)-[:T]->(b)")
    client.cypher("MATCH (a:P {i: 3}), (b:P {i: 1}) CREATE (a)-[:T]->(b), (a)-[:U]->(b)")
    client.cypher("CREATE (:Q {i: 1}), (:Q {i: 2})")
    return client


@pytest.mark.parametrize(
    "pattern",
    [
        "(a:P), (b:Q)",
        "(a:P), (b:Q), (c:Q)",
        "(a:P), (z:Missing)",
        "(a:P {i: 3}), (b:P)",
        "(a:P)-[:T]->(b)",
        "(a:P)-[:T]->(b)-[:T]->(c)",
        "(a:P)-[r]-(b)-[s]-(c)",
        "(a:P)-[:T*1..3]->(b)",
        "(a:P)-[:T*0..2]-(b:P)",
        "(a:P)-[:T]->(b), (q:Q)",
        "(a:P)-[:T]->(b)<-[:T]-(c)",
    ],
)
def test_streamed_counts_equal_the_rows_they_count(small_graph, pattern):
    counted = small_graph.cypher(f"MATCH {pattern} RETURN count(*) AS n").first()["n"]
    rows = small_graph.cypher(f"MATCH {pattern} RETURN *")
    assert counted == len(rows)


def test_streamed_count_under_optional_match_and_with(small_graph):
    q = "MATCH (q:Q) OPTIONAL MATCH (q)-[:T]->(x) WITH q MATCH (a:P)-[:T]->(b) RETURN count(*) AS n"
    n = small_graph.cypher(q).first()["n"]
    assert n == 2 * small_graph.cypher("MATCH (a:P)-[:T]->(b) RETURN count(b) AS n").first()["n"]


# ---- long but shallow statements ----

LIMIT = 2048  # clauses, UNION parts, MATCH patterns, pattern steps and labels


def long_statements(extra):
    """Each shape at exactly the limit (extra=0) or one past it (extra=1)."""
    n = LIMIT + extra
    return {
        "with": "WITH 1 AS x " * (n - 1) + "RETURN x",
        "labels": "MATCH (a" + "".join(f":L{i}" for i in range(n - 2)) + ") RETURN a",
        # k parts count 2k - 1: at the limit one short of it.
        "union": " UNION ".join(["RETURN 1 AS x"] * ((n + 1) // 2)),
        "unwind": "".join(f"UNWIND [1] AS x{i} " for i in range(n - 1)) + "RETURN 1 AS one",
        "hops": "MATCH (a)" + "-->()" * (n - 2) + " RETURN a",
        "commas": "MATCH " + ", ".join(f"(a{i})" for i in range(n - 1)) + " RETURN 1",
        "foreach": "FOREACH (i IN [1] | " + "SET x.a = 1 " * (n - 1) + ")",
    }


def test_statements_one_past_the_limit_fail_cleanly():
    out = run_child(f"""
    import uuid, velkdb
    c = velkdb.Client(f"memory://s{{uuid.uuid4().hex[:12]}}")
    for name, q in {long_statements(1)!r}.items():
        try:
            c.cypher(q)
            print(name, "ran")
        except ValueError as e:
            print(name, "RecursionLimit" in str(e) and "limit of {LIMIT}" in str(e))
    """)
    assert out.split("\n")[:-1] == [f"{name} True" for name in long_statements(1)]


def test_statements_at_the_limit_run_whatever_stack_the_caller_has():
    shapes = {k: v for k, v in long_statements(0).items() if k != "foreach"}
    out = run_child(f"""
    import threading, uuid, velkdb
    c = velkdb.Client(f"memory://s{{uuid.uuid4().hex[:12]}}")
    shapes = {shapes!r}
    for name, q in shapes.items():
        print(name, len(c.cypher(q)))
    # A thread with a small stack: a long statement never runs on it.
    threading.stack_size(512 * 1024)
    seen = []
    t = threading.Thread(target=lambda: seen.extend(len(c.cypher(q)) for q in shapes.values()))
    t.start()
    t.join()
    print("thread", seen)
    """, timeout=300)
    lines = out.split("\n")
    assert lines[:6] == ["with 1", "labels 0", "union 1", "unwind 1", "hops 0", "commas 0"]
    assert lines[6] == "thread [1, 0, 1, 1, 0, 0]"


# ---- tall expressions run on a stack that fits them ----


def tall_expressions():
    """Expression shapes as tall as the parser accepts, with their answers."""
    n = 4000
    deep = 120
    return {
        "sum": ("RETURN " + " + ".join(["1"] * n) + " AS x", n),
        "product": ("RETURN " + " * ".join(["1"] * n) + " AS x", 1),
        "and": ("RETURN " + " AND ".join(["true"] * n) + " AS x", True),
        "or": ("RETURN " + " OR ".join(["false"] * n) + " AS x", False),
        "concat": ("RETURN " + " + ".join(["'a'"] * n) + " AS x", "a" * n),
        "compare": ("RETURN " + " < ".join(str(i) for i in range(n // 2)) + " AS x", True),
        "filter": ("UNWIND [1, 2] AS v WITH v WHERE " + " + ".join(["v"] * n) + f" = {2 * n} RETURN v AS x", 2),
        "sorted": ("UNWIND [2, 1] AS v RETURN v AS x ORDER BY " + " + ".join(["v"] * n) + " LIMIT 1", 1),
        "parens": ("RETURN " + "(" * deep + "1" + ")" * deep + " AS x", 1),
        "lists": ("RETURN size(" + "[" * deep + "1" + "]" * deep + ") AS x", 1),
        "maps": ("RETURN " + "{a: " * deep + "1" + "}" * deep + " IS NULL AS x", False),
        "negations": ("RETURN " + "- " * deep + "1 AS x", 1),
        "nots": ("RETURN " + "NOT " * deep + "true AS x", True),
        "cases": ("RETURN " + "CASE WHEN true THEN " * deep + "1" + " END" * deep + " AS x", 1),
        "explain": ("EXPLAIN RETURN " + " - ".join(["1"] * n) + " AS x", 2 - n),
    }


def test_tall_expressions_answer_in_cypher_and_acypher_on_any_stack():
    shapes = tall_expressions()
    out = run_child(f"""
    import asyncio, threading, uuid, velkdb
    c = velkdb.Client(f"memory://t{{uuid.uuid4().hex[:12]}}")
    shapes = {shapes!r}

    def answer(result):
        return result.first()["x"]

    for name, (q, want) in shapes.items():
        print(name, answer(c.cypher(q)) == want)
    async def run_async():
        for name, (q, want) in shapes.items():
            print("async", name, answer(await c.acypher(q)) == want)
    asyncio.run(run_async())
    threading.stack_size(512 * 1024)
    seen = []
    t = threading.Thread(target=lambda: seen.extend(answer(c.cypher(q)) for q, _ in shapes.values()))
    t.start()
    t.join()
    print("thread", seen == [want for _, want in shapes.values()] or seen)
    """, timeout=300)
    names = list(tall_expressions())
    assert out.split("\n")[:-1] == (
        [f"{name} True" for name in names] + [f"async {name} True" for name in names] + ["thread True"]
    )


# ---- long projections are prepared in time near their length ----


def test_a_return_of_a_hundred_thousand_items_answers():
    # Preparing this took minutes while each item searched the ones before it.
    out = run_child("""
    import uuid, velkdb
    c = velkdb.Client(f"memory://p{uuid.uuid4().hex[:12]}")
    n = 100_000
    r = c.cypher("RETURN " + ", ".join(f"{i} * 2 AS c{i}" for i in range(n)))
    row = r.first()
    print(r.columns == [f"c{i}" for i in range(n)], all(row[f"c{i}"] == 2 * i for i in range(n)))
    """, timeout=30)
    assert out == "True True\n"


def test_long_projections_over_rows_keep_every_value(client):
    # Long item lists are gathered and sorted once per row; later bindings
    # and ORDER BY over the kept input still see each value.
    items = ", ".join(f"v * {i} AS c{i:02d}" for i in range(40))
    got = client.cypher(f"UNWIND [3, 1, 2] AS v WITH v, {items} ORDER BY v RETURN *").rows()
    assert got == [{"v": v, **{f"c{i:02d}": v * i for i in range(40)}} for v in (1, 2, 3)]
    got = client.cypher(f"UNWIND [3, 1, 2] AS v RETURN {items} ORDER BY v DESC").rows()
    assert [r["c01"] for r in got] == [3, 2, 1] and all(r[f"c{i:02d}"] == r["c01"] * i for r in got for i in range(40))


def test_a_long_set_on_one_node_equals_the_same_items_one_clause_each(client):
    # A run of property items on one node is staged once; values that read
    # the node still see the items before them.
    client.cypher("CREATE (:S {id: 1, base: 10}), (:S {id: 2, base: 10})")
    items = ["t.p0 = t.base + 1"] + [f"t.p{i} = t.p{i - 1} * 2" for i in range(1, 12)]
    items += ["t.k = $k", "t.base = null", "t.after = coalesce(t.base, -1)", "t.n = size(keys(t))"]
    client.cypher("MATCH (t:S {id: 1}) SET " + ", ".join(items), {"k": "v"})
    client.cypher("MATCH (t:S {id: 2}) " + " ".join(f"SET {i}" for i in items), {"k": "v"})
    one, two = (client.cypher(f"MATCH (t:S {{id: {i}}}) RETURN properties(t) AS p").first()["p"] for i in (1, 2))
    assert (one.pop("id"), two.pop("id")) == (1, 2)
    assert one == two and one["p11"] == 11 * 2**11 and one["after"] == -1 and one.get("base") is None


def test_a_long_set_that_breaks_a_constraint_midway_writes_nothing(client):
    client.cypher("CREATE CONSTRAINT FOR (n:U) REQUIRE n.email IS UNIQUE")
    client.cypher("CREATE (:U {id: 1, email: 'a'}), (:U {id: 2, email: 'b'})")
    items = [f"t.p{i} = {i}" for i in range(10)] + ["t.email = 'a'"] + [f"t.q{i} = {i}" for i in range(10)]
    with pytest.raises(RuntimeError, match="unique constraint"):
        client.cypher("MATCH (t:U {id: 2}) SET " + ", ".join(items))
    assert client.cypher("MATCH (t:U {id: 2}) RETURN properties(t) AS p").first()["p"] == {"id": 2, "email": "b"}


def test_a_set_of_eight_thousand_items_answers():
    # Each item restaged the whole node: 8,000 items took over 20 seconds.
    out = run_child("""
    import uuid, velkdb
    c = velkdb.Client(f"memory://s{uuid.uuid4().hex[:12]}")
    c.cypher("CREATE (:T {id: 1})")
    n = 8000
    c.cypher("MATCH (t:T) SET " + ", ".join(f"t.p{i} = {i}" for i in range(n)))
    p = c.cypher("MATCH (t:T) RETURN properties(t) AS p").first()["p"]
    print(len(p) == n + 1 and all(p[f"p{i}"] == i for i in range(n)))
    """, timeout=15)
    assert out == "True\n"


# ---- Ctrl-C during a long statement ----

# The child builds a graph, says "ready", runs the statement, and reports
# whether it was interrupted and how long after the signal; then it shows the
# client still answers. VELKDB_TEST_FLUSH=1 runs it over tables.
INTERRUPTED_CHILD = """
    import os, random, sys, time, uuid, velkdb
    c = velkdb.Client(f"memory://int{uuid.uuid4().hex[:12]}")
    rng = random.Random(7)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(NODES)]
    c.merge_nodes("A", [{"id": n, "i": k} for k, n in enumerate(ids)])
    c.merge_edges("R", [{"src": rng.choice(ids), "dst": rng.choice(ids)} for _ in range(4 * NODES)])
    c.commit()
    if os.environ.get("VELKDB_TEST_FLUSH") == "1":
        c.flush()
        c.compact()
    print("ready", flush=True)
    try:
        c.cypher(QUERY)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    print(c.cypher("MATCH (n:A) RETURN count(n) AS c").first()["c"], flush=True)
"""


def interrupt_child(query, nodes, delay=1.0, code=INTERRUPTED_CHILD):
    """Runs `query` in a child, sends SIGINT `delay` seconds after it starts,
    and returns the child's lines after "ready" and the seconds between the
    signal and the interrupt."""
    import signal
    import time
    code = textwrap.dedent(code).replace("NODES", str(nodes)).replace("QUERY", repr(query))
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0, err[-2000:]
    lines = out.split("\n")
    word, _, at = lines[0].partition(" ")
    return word, float(at) - sent if at else None, lines[1:]


@pytest.mark.parametrize("query, nodes", [
    ("CALL algo.pagerank({max_iterations: 1000000000, tolerance: 0}) YIELD score RETURN count(*)", 2000),
    ("CALL algo.betweenness() YIELD score RETURN max(score)", 200000),
])
def test_ctrl_c_stops_a_long_read_and_the_client_goes_on(query, nodes):
    word, after, rest = interrupt_child(query, nodes)
    assert word == "interrupted"
    assert after < 10
    assert rest[0] == str(nodes)


# The child times one whole scan first and says so; the scan it runs next is
# interrupted a fifth of that time in.
INTERRUPTED_SCAN_CHILD = """
    import os, random, sys, time, uuid, velkdb
    c = velkdb.Client(f"memory://int{uuid.uuid4().hex[:12]}")
    rng = random.Random(7)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(NODES)]
    c.merge_nodes("A", [{"id": n, "i": k, "t": f"text {k} " * 8} for k, n in enumerate(ids)])
    c.merge_edges("R", [{"src": rng.choice(ids), "dst": rng.choice(ids), "w": k} for k in range(NODES)])
    c.commit()
    if os.environ.get("VELKDB_TEST_FLUSH") == "1":
        c.flush()
        c.compact()
    start = time.monotonic()
    whole = len(SCAN)
    print("ready", time.monotonic() - start, flush=True)
    try:
        # Scans again until the signal comes: a later scan may be quicker
        # than the timed one and end before it.
        for _ in range(20):
            SCAN
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    print(len(SCAN) == whole, flush=True)
"""


def interrupt_timed_child(code):
    """Runs `code` in a child, sends it Ctrl-C a fifth of the way into the
    work it timed, and returns how long after the signal it stopped, that
    work's whole time and the lines it printed after stopping."""
    import signal
    import time
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        word, _, took = proc.stdout.readline().partition(" ")
        assert word == "ready", proc.stderr.read()
        whole = float(took)
        time.sleep(whole / 5)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0, err[-2000:]
    (word, _, at), rest = out.split("\n")[0].partition(" "), out.split("\n")[1:]
    assert word == "interrupted", out
    return float(at) - sent, whole, rest


@pytest.mark.parametrize("scan", ['c.scan_label("A")', 'c.scan_edge_type("R")', 'c.scan_label_arrow("A")'])
def test_ctrl_c_stops_a_long_scan_and_the_client_goes_on(scan):
    code = textwrap.dedent(INTERRUPTED_SCAN_CHILD).replace("NODES", "400000").replace("SCAN", scan)
    took, whole, rest = interrupt_timed_child(code)
    # Stopped where it stood, not once the whole scan was done.
    assert took < whole / 2, (took, whole)
    assert rest[0] == "True"


def test_ctrl_c_during_a_write_lets_it_commit_whole_first():
    query = "UNWIND range(1, 300000) AS i CREATE (:W {i: i})"
    code = INTERRUPTED_CHILD + """
    print(c.cypher("MATCH (w:W) RETURN count(w) AS c").first()["c"], flush=True)
    """
    word, _, rest = interrupt_child(query, 10, delay=0.3, code=code)
    # The interrupt is raised once the statement has committed.
    assert word == "interrupted"
    assert rest[:2] == ["10", "300000"]


# The statement runs whole once (so its plan is kept) and says how long it
# took; the second run is interrupted a fifth of that time in.
KEPT_PLAN_CHILD = """
    import os, random, sys, time, uuid, velkdb
    c = velkdb.Client(f"memory://int{uuid.uuid4().hex[:12]}")
    rng = random.Random(7)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(NODES)]
    c.merge_nodes("A", [{"id": n, "i": k} for k, n in enumerate(ids)])
    c.commit()
    if os.environ.get("VELKDB_TEST_FLUSH") == "1":
        c.flush()
        c.compact()
    query = QUERY
"""

# The end of a child for interrupt_timed_child: `query` is timed, run again
# to be interrupted, then once more to compare.
TIMED_QUERY_TAIL = """
    start = time.monotonic()
    whole = c.cypher(query).rows()
    print("ready", time.monotonic() - start, flush=True)
    try:
        c.cypher(query)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    print(c.cypher(query).rows() == whole, flush=True)
"""


def test_ctrl_c_stops_a_long_read_whose_plan_is_kept():
    # Kept plans of short reads run on the calling thread, where Ctrl-C
    # waits for the statement; a long one must still stop where it stands.
    # 9M pairs: long enough that the interrupt lands mid-walk on a slow
    # machine, where a walk that never looks for it runs to its end.
    query = "MATCH (a:A), (b:A) WHERE a.i < b.i RETURN count(*) AS n"
    code = textwrap.dedent(KEPT_PLAN_CHILD + TIMED_QUERY_TAIL).replace("NODES", "3000").replace("QUERY", repr(query))
    took, whole, rest = interrupt_timed_child(code)
    # Sent a fifth of the way in: a walk that never looks stops near the end.
    assert took < whole / 4, (took, whole)
    assert rest[0] == "True"
