"""Standard Cypher answers: relationship uniqueness, comparison chains,
subscripts, zero hops, nested aggregates, NULLs from OPTIONAL MATCH,
pattern predicates, the one value order and three-valued equality."""

import math
import random

import pytest

# One A -[:T {w: 5}]-> B.
F1 = "CREATE (:A {name: 'a'})-[:T {w: 5}]->(:B {name: 'b'})"
# Three N nodes numbered 1..3.
F2 = "UNWIND [1, 2, 3] AS i CREATE (:N {num: i})"


def rows(client, query, params=None):
    return [list(r.values()) for r in client.cypher(query, params or {}).rows()]


def nan_safe(values):
    return ["NaN" if isinstance(v, float) and math.isnan(v) else v for v in values]


@pytest.fixture
def f1(client):
    client.cypher(F1)
    return client


@pytest.fixture
def f2(client):
    client.cypher(F2)
    return client


# ---- answers on F1 ----


@pytest.mark.parametrize(
    "query, expected",
    [
        # A relationship binds once per MATCH, whatever the pattern's shape.
        ("MATCH (x)-[r1]-(y)-[r2]-(z) RETURN count(*)", [[0]]),
        ("MATCH (x)-[r1]-(y)-[r2]-(z) RETURN x.name", []),
        ("MATCH (a)-[r]->(b), (c)-[s]->(d) RETURN count(*)", [[0]]),
        ("MATCH (a)-[*1..2]-(b) RETURN count(*)", [[2]]),
        ("MATCH (a)-[*0..1]-(b)-[r]-(c) RETURN a.name, c.name ORDER BY a.name", [["a", "b"], ["b", "a"]]),
        ("MATCH (a)-[rs*1..2]-(b)-[r]-(c) RETURN count(*)", [[0]]),
        # ... but again in the next MATCH.
        ("MATCH (a)-[r]->(b) MATCH (c)-[s]->(d) RETURN count(*)", [[1]]),
        ("OPTIONAL MATCH (a)-[r]->(b)-[s]->(c) RETURN a, c", [[None, None]]),
        # A type listed twice is one alternative.
        ("MATCH ()-[:T|:T]->() RETURN count(*)", [[1]]),
        ("MATCH ()-[:T|T]->() RETURN count(*)", [[1]]),
        # Subscripts of nodes and relationships read properties.
        ("MATCH (n:A)-[r]->() RETURN n['name'], r['w']", [["a", 5]]),
        ("MATCH (n:A) RETURN n['na' + 'me']", [["a"]]),
        ("MATCH (n:A) RETURN n[1]", [[None]]),
        # Zero hops keep the source's properties.
        ("MATCH (a:A)-[*0..1]->(c) RETURN c.name ORDER BY c.name", [["a"], ["b"]]),
        ("MATCH (a:A)-[*0..1]->(c)-[*0..1]->(d) RETURN d.name ORDER BY d.name", [["a"], ["b"], ["b"]]),
        # NULLs from OPTIONAL MATCH pass through later clauses.
        (
            "MATCH (b:B) OPTIONAL MATCH (b)-->(c) OPTIONAL MATCH (c)-->(d) WHERE d.name = 'x' RETURN c, d",
            [[None, None]],
        ),
        ("OPTIONAL MATCH (a:Nope) WITH a MATCH (a)-->(b) RETURN b", []),
        ("OPTIONAL MATCH (a:Nope) WITH a MATCH (a) RETURN a", []),
        ("OPTIONAL MATCH (a:Nope) WITH a OPTIONAL MATCH (a) RETURN a", [[None]]),
        ("OPTIONAL MATCH (a:Nope) MATCH (b:B) MATCH p = shortestPath((a)-[*..3]-(b)) RETURN p", []),
        ("OPTIONAL MATCH (a:Nope) MATCH (b:B) OPTIONAL MATCH p = shortestPath((a)-[*..3]-(b)) RETURN p", [[None]]),
        # Pattern predicates anywhere.
        ("MATCH (n) WHERE (n)-[:T]->() OR n.name = 'b' RETURN n.name ORDER BY n.name", [["a"], ["b"]]),
        ("MATCH (n) RETURN n.name, exists((n)-->()) ORDER BY n.name", [["a", True], ["b", False]]),
        ("MATCH (n) WHERE NOT ((n)-->() AND (n)<--()) RETURN count(*)", [[2]]),
        ("MATCH (n) RETURN n.name ORDER BY exists((n)<--()), n.name", [["a"], ["b"]]),
        ("MATCH (n) RETURN count(*) AS c, exists((n)-->()) AS out ORDER BY out", [[1, False], [1, True]]),
        ("MATCH (n) RETURN [x IN [1, 2] WHERE (n)-->() | x] AS l ORDER BY l", [[[]], [[1, 2]]]),
        ("MATCH (n) WHERE CASE WHEN exists { MATCH (n)-->(m:B) } THEN true END RETURN n.name", [["a"]]),
        ("MATCH p = (:A)-->() RETURN p = p", [[True]]),
    ],
)
def test_f1_answers(f1, query, expected):
    assert rows(f1, query) == expected


def test_pattern_predicates_in_writes_and_sorts_of_grouped_rows(f1):
    f1.cypher("MATCH (n) SET n.out = exists((n)-->()), n += {inc: (n)<--()}")
    assert rows(f1, "MATCH (n) RETURN n.name, n.out, n.inc ORDER BY n.name") == [["a", True, False], ["b", False, True]]
    # Sorting grouped or paged DISTINCT rows.
    grouped = rows(f1, "MATCH (n) RETURN n.name AS name, n, count(*) ORDER BY exists((n)-->()), name")
    assert [r[0] for r in grouped] == ["b", "a"]
    paged = rows(f1, "MATCH (n) RETURN DISTINCT n.name AS name, n ORDER BY exists((n)-->()) DESC LIMIT 1")
    assert [r[0] for r in paged] == ["a"] and len(paged[0]) == 2
    with pytest.raises(ValueError, match="`n` is not a projected column"):
        f1.cypher("MATCH (n) RETURN n.name AS name, count(*) ORDER BY exists((n)-->())")
    with pytest.raises(ValueError, match="MERGE ON CREATE / ON MATCH"):
        f1.cypher("MATCH (a:A) MERGE (a)-[:U]->(c:C) ON CREATE SET c.x = exists((a)-->())")
    assert rows(f1, "MATCH (n:C) RETURN count(*)") == [[0]]


def test_optional_null_writes_nothing(f1):
    got = rows(f1, "OPTIONAL MATCH (a:Nope) SET a.x = 1, a:L REMOVE a.y RETURN a")
    assert got == [[None]]
    assert rows(f1, "MATCH (n) WHERE n.x IS NOT NULL OR n:L RETURN count(*)") == [[0]]
    with pytest.raises(RuntimeError, match="SET target `x` must be a Node or Relationship"):
        f1.cypher("UNWIND [1] AS x SET x.p = 1")


def test_labels_on_a_bound_create_node_are_refused(f1):
    with pytest.raises(ValueError, match="`a` is already bound"):
        f1.cypher("MATCH (a:A) CREATE (a:Z {x: 5})-[:R]->(:C)")
    with pytest.raises(ValueError, match="`a` is already bound"):
        f1.cypher("MATCH (a:A) CREATE (a {x: 5})-[:R]->(:C)")
    assert rows(f1, "MATCH (n) RETURN count(*)") == [[2]]
    assert rows(f1, "MATCH (n:Z) RETURN count(*)") == [[0]]
    # Bare bound nodes still connect.
    f1.cypher("MATCH (a:A) CREATE (a)-[:R]->(:C)")
    assert rows(f1, "MATCH (:A)-[:R]->(c:C) RETURN count(*)") == [[1]]


def test_pattern_predicate_on_a_comprehension_variable_is_refused(f1):
    with pytest.raises(ValueError, match="comprehension variable `x`"):
        f1.cypher("MATCH (n) RETURN [x IN [n] WHERE (x)-->()] AS l")


# ---- aggregates and chains on F2 ----


@pytest.mark.parametrize(
    "query, expected",
    [
        ("MATCH (n:N) WHERE 1 < n.num < 3 RETURN n.num", [[2]]),
        ("MATCH (n:N) WHERE 1 <= n.num <> 2 RETURN n.num ORDER BY n.num", [[1], [3]]),
        ("MATCH (n:N) RETURN {k: count(n)}, reduce(s = 0, x IN collect(n.num) | s + x)", [[{"k": 3}, 6]]),
        ("MATCH (n:N) RETURN [x IN collect(n.num) WHERE x > 1] AS big, all(x IN collect(n.num) WHERE x > 0)",
         [[[2, 3], True]]),
        ("MATCH (n:Nope) RETURN size([x IN collect(n) | x])", [[0]]),
        # Values equal under `=` group together, inside lists and maps too.
        ("UNWIND [[1], [1.0], [2]] AS l RETURN count(DISTINCT l), size(collect(DISTINCT l))", [[2, 2]]),
        ("UNWIND [[1], [1.0], {k: 1}, {k: 1.0}, 1, 1.0, 1.5] AS x RETURN x, count(*) AS c ORDER BY c, x",
         [[1.5, 1], [{"k": 1}, 2], [[1], 2], [1, 2]]),
        ("UNWIND [[1], [1.0], [null], [null]] AS x RETURN DISTINCT x", [[[1]], [[None]]]),
        ("MATCH (a:N), (b:N) WHERE [a.num] = [b.num * 1.0] RETURN count(*)", [[3]]),
    ],
)
def test_f2_answers(f2, query, expected):
    assert rows(f2, query) == expected


@pytest.mark.parametrize(
    "query",
    [
        "MATCH (n:N) WHERE count(n) > 1 RETURN n",
        "MATCH (n:N) WITH n WHERE count(*) > 1 RETURN n",
        "MATCH (n:N) RETURN [x IN [1] | count(*)]",
        "MATCH (n:N) RETURN any(x IN [1] WHERE count(*) > x)",
        "MATCH (n:N) RETURN sum(count(n))",
        "MATCH (n:N) SET n.c = count(*)",
        "MATCH (n:N) CREATE (:M {c: count(*)})",
        "UNWIND [count(*)] AS x RETURN x",
    ],
)
def test_misplaced_aggregates_fail_before_running(client, query):
    for seeded in (False, True):
        if seeded:
            client.cypher(F2)
        with pytest.raises(ValueError, match=r"aggregate function `(count|sum)` is not allowed here"):
            client.cypher(query)
    assert rows(client, "MATCH (m:M) RETURN count(*)") == [[0]]


@pytest.mark.parametrize(
    "query, aggregate",
    [
        ("MATCH (n:N) WITH n.num AS foo ORDER BY count(1) RETURN foo", "count"),
        ("MATCH (n:N) RETURN n.num ORDER BY max(n.num)", "max"),
        ("MATCH (n:N) RETURN DISTINCT n.num ORDER BY 1 + sum(n.num) SKIP 1", "sum"),
        ("MATCH (n:N) RETURN n.num AS k, count(*) AS c ORDER BY collect(n.num)", "collect"),
    ],
)
def test_aggregates_in_order_by_fail_before_running(client, query, aggregate):
    for seeded in (False, True):
        if seeded:
            client.cypher(F2)
        with pytest.raises(ValueError, match=rf"aggregate function `{aggregate}` in ORDER BY"):
            client.cypher(query)


def test_aggregate_items_read_grouping_keys_from_the_group(client):
    client.cypher(
        "CREATE (:P {age: 1})-[:K]->(:P {age: 2}), (:P {age: 3})-[:K]->(:P {age: 4}),"
        " (:P {age: 2})-[:K]->(:P {age: 1})"
    )
    got = rows(
        client,
        "MATCH (me:P)-[:K]->(you:P) RETURN me.age + you.age AS s, me.age + you.age + count(*) AS t ORDER BY s",
    )
    assert got == [[3, 5], [7, 8]]
    # A key that is a whole variable serves the items that read through it.
    got = rows(client, "MATCH (me:P)-[:K]->(you:P) WITH me, me.age * 10 + count(you) AS v RETURN v ORDER BY v")
    assert got == [[11], [21], [31]]
    got = rows(client, "MATCH (n:P) RETURN n.age % 2 AS odd, collect(n.age % 2) + [n.age % 2] AS l ORDER BY odd")
    assert got == [[0, [0, 0, 0, 0]], [1, [1, 1, 1, 1]]]


# ---- expressions on no graph ----


@pytest.mark.parametrize(
    "query, expected",
    [
        ("RETURN 1 < 2 < 3, 1 < 3 < 2, 1 = 1 = true", [True, False, False]),
        ("RETURN (1 < 2) < 3, 3 > 2 > 1 > 0, 1 < 2 <= 2 < 3", [None, True, True]),
        (
            "RETURN [1] = [null], [null] = [null], {k: null} = {k: null}, [1] = [1.0], null IN [],"
            " single(x IN [2, null] WHERE x = 2)",
            [None, None, None, True, False, None],
        ),
        ("RETURN [1, 2] IN [[null, 2], [1, 3]], [1, 2] IN [[null, 2], [1, 2]], [1, 2] = [null, 3]",
         [None, True, False]),
        ("RETURN [1] <> [null], {a: 1} = {b: 1}, [1, 2] = [1], single(x IN [2, 2, null] WHERE x = 2)",
         [None, False, False, False]),
        ("RETURN null IN [null], 1 IN [null, 1], 2 IN [1, null]", [None, True, None]),
        ("RETURN 1.0 / 0, -1 / 0.0, 0.0 / 0", [math.inf, -math.inf, "NaN"]),
        # Kept: the operator table and NULL for mismatched types.
        ("RETURN 2 ^ 3 ^ 2, -3 ^ 2, false = true IS NULL", [512.0, -9.0, False]),
        ("RETURN 123 AND true, true[0], toInteger('1.7')", [None, None, None]),
        ("RETURN [1] < [2], {a: 1} < {a: 2}, 0.0 / 0.0 < 1, -7 % 3", [None, None, None, 2]),
        # The smallest integer is written with its sign.
        ("RETURN -9223372036854775808, [- 9223372036854775808, 1], -9223372036854775808 + 1, -(-9223372036854775807)",
         [-(2**63), [-(2**63), 1], -(2**63) + 1, 2**63 - 1]),
        ("RETURN toString(-9223372036854775808), -9223372036854775808 < -9223372036854775807, -0009223372036854775808",
         ["-9223372036854775808", True, -(2**63)]),
    ],
)
def test_expression_answers(client, query, expected):
    got = rows(client, query)
    assert len(got) == 1
    assert nan_safe(got[0]) == expected


def test_chain_column_is_rendered_as_written(client):
    assert client.cypher("RETURN 1 < 2 < 3").columns == ["(1 < 2 < 3)"]


@pytest.mark.parametrize(
    "query, message",
    [
        ("RETURN 1 / 0", "integer division by zero"),
        ("RETURN 1 AS a, 2 AS a", "column name `a` is projected more than once"),
        ("WITH 1 AS a, 2 AS a RETURN a", "column name `a` is projected more than once"),
        ("UNWIND [1] AS x RETURN x, x", "column name `x` is projected more than once"),
        # Its magnitude alone is no integer.
        ("RETURN 9223372036854775808", "`9223372036854775808` overflows i64"),
        ("RETURN 1 - 9223372036854775808", "`9223372036854775808` overflows i64"),
        ("RETURN -9223372036854775808 ^ 2", "`9223372036854775808` overflows i64"),
        ("RETURN -9223372036854775809", "`9223372036854775809` overflows i64"),
        ("RETURN - -9223372036854775808", "integer overflow"),
        # Kept refusals.
        ("CREATE (:End)", ""),
        ("CREATE (n)", "CREATE node must carry at least one label"),
        ("MATCH (a)-[*2..1]->(b) RETURN a", ""),
        ("MATCH (a)<-->(b) RETURN a", ""),
        ("MATCH (n) SET (n).x = 1", ""),
        ("MATCH (a)-[r]->(b) MATCH (c)-[r]->(d) RETURN c", "binding `r` is already in scope"),
        ("MATCH (n) WITH n.x AS x WHERE n.y > 1 RETURN x", "binding `n` is not in scope"),
        ("MATCH (n) RETURN size([(n)-->(m) | [(m)-->(k) | k]]) AS s", ""),
    ],
)
def test_refusals(client, query, message):
    with pytest.raises((ValueError, RuntimeError)) as e:
        client.cypher(query)
    assert message in str(e.value)


# ---- the one order of values ----


@pytest.mark.parametrize(
    "query, expected",
    [
        ("UNWIND [[2], [1, 5], [1], []] AS l RETURN l ORDER BY l", [[[]], [[1]], [[1, 5]], [[2]]]),
        (
            "UNWIND [1, 'a', 0.0/0.0, null, true, [1], {k: 1}] AS x RETURN x ORDER BY x",
            [[{"k": 1}], [[1]], ["a"], [True], [1], ["NaN"], [None]],
        ),
        (
            "UNWIND [1, 'a', 0.0/0.0, null, true, [1], {k: 1}] AS x RETURN x ORDER BY x DESC",
            [[None], ["NaN"], [1], [True], ["a"], [[1]], [{"k": 1}]],
        ),
        ("UNWIND [3, 0.0/0.0, 1, 2.5, -1] AS x RETURN x ORDER BY x", [[-1], [1], [2.5], [3], ["NaN"]]),
        ("UNWIND [{b: 1}, {a: 2}, {a: 1, b: 0}, {a: 1}] AS x RETURN x ORDER BY x",
         [[{"a": 1}], [{"a": 1, "b": 0}], [{"a": 2}], [{"b": 1}]]),
        ("UNWIND [[1, 'a'], [1, 0], [null], [1]] AS x RETURN x ORDER BY x", [[[1]], [[1, "a"]], [[1, 0]], [[None]]]),
        ("UNWIND [1, 'a', [1, 2], 0.2] AS x RETURN min(x), max(x)", [[[1, 2], 1]]),
        ("UNWIND [0.2, [1, 2], 'a', 1] AS x RETURN min(x), max(x)", [[[1, 2], 1]]),
        ("UNWIND [1, 0.0/0.0, 2] AS x RETURN min(x)", [[1]]),
    ],
)
def test_value_order(client, query, expected):
    assert [nan_safe(r) for r in rows(client, query)] == expected


def test_order_of_entities(f1):
    # node < relationship < string
    got = rows(f1, "MATCH (n)-[r]->(m) UNWIND [m, 'x', r, n] AS v RETURN v = r, v = 'x' ORDER BY v")
    assert got == [[False, False], [False, False], [True, False], [False, True]]


# ---- operator precedence, randomised ----

# Binding powers as the parser uses them: OR 1, AND 5, NOT (prefix) 7,
# comparisons 7 (chained), + - 9, * / 11, unary minus (prefix) 13, ^ 13
# (right-associative).
ARITH = {"+": 9, "-": 9, "*": 11, "/": 11, "^": 13}
COMPARE = ["=", "<>", "<", ">", "<=", ">="]
INT_LIMIT = 2**52


class Reject(Exception):
    pass


def gen_num(rng, depth):
    if depth == 0 or rng.random() < 0.3:
        if rng.random() < 0.5:
            return ("int", rng.randint(0, 9))
        return ("float", rng.choice([0.5, 1.25, 2.0, 3.5, 0.75, 4.0]))
    if rng.random() < 0.15:
        return ("neg", gen_num(rng, depth - 1))
    op = rng.choice(list(ARITH))
    return ("arith", op, gen_num(rng, depth - 1), gen_num(rng, depth - 1))


def gen_bool(rng, depth):
    r = rng.random()
    if depth == 0 or r < 0.35:
        n = rng.choice([2, 2, 3])
        return ("chain", [rng.choice(COMPARE) for _ in range(n - 1)], [gen_num(rng, 2) for _ in range(n)])
    if r < 0.5:
        return ("not", gen_bool(rng, depth - 1))
    return ("logic", rng.choice(["AND", "OR"]), gen_bool(rng, depth - 1), gen_bool(rng, depth - 1))


def check_num(v):
    if isinstance(v, int):
        if abs(v) >= INT_LIMIT:
            raise Reject
    elif not isinstance(v, float) or not math.isfinite(v) or abs(v) > 1e12:
        raise Reject
    return v


def evaluate(t):
    kind = t[0]
    if kind in ("int", "float"):
        return t[1]
    if kind == "neg":
        return check_num(-evaluate(t[1]))
    if kind == "arith":
        op, a, b = t[1], evaluate(t[2]), evaluate(t[3])
        if op == "+":
            return check_num(a + b)
        if op == "-":
            return check_num(a - b)
        if op == "*":
            return check_num(a * b)
        if op == "/":
            if b == 0:
                raise Reject
            if isinstance(a, int) and isinstance(b, int):
                q = abs(a) // abs(b)  # integer division truncates toward zero
                return q if (a < 0) == (b < 0) else -q
            return check_num(a / b)
        try:
            p = float(a) ** float(b)
        except (OverflowError, ZeroDivisionError):
            raise Reject
        if isinstance(p, complex):
            raise Reject
        return check_num(p)
    if kind == "chain":
        ops, operands = t[1], [evaluate(x) for x in t[2]]
        fns = {"=": lambda x, y: x == y, "<>": lambda x, y: x != y, "<": lambda x, y: x < y,
               ">": lambda x, y: x > y, "<=": lambda x, y: x <= y, ">=": lambda x, y: x >= y}
        return all(fns[op](operands[i], operands[i + 1]) for i, op in enumerate(ops))
    if kind == "not":
        return not evaluate(t[1])
    a, b = evaluate(t[2]), evaluate(t[3])
    return (a and b) if t[1] == "AND" else (a or b)


def literal(t):
    return str(t[1]) if t[0] == "int" else repr(t[1])


def render_full(t):
    kind = t[0]
    if kind in ("int", "float"):
        return literal(t)
    if kind == "neg":
        return f"(-{render_full(t[1])})"
    if kind == "arith":
        return f"({render_full(t[2])} {t[1]} {render_full(t[3])})"
    if kind == "chain":
        parts = [render_full(t[2][0])]
        for op, x in zip(t[1], t[2][1:]):
            parts += [op, render_full(x)]
        return "(" + " ".join(parts) + ")"
    if kind == "not":
        return f"(NOT {render_full(t[1])})"
    return f"({render_full(t[2])} {t[1]} {render_full(t[3])})"


def render_min(t):
    """(text, power): the fewest parentheses the binding powers allow."""
    kind = t[0]
    if kind in ("int", "float"):
        return literal(t), 100

    def wrap(child, need):
        text, power = render_min(child)
        return text if power >= need else f"({text})"

    if kind == "neg":
        # The operand is read at power 13; the result can stand anywhere but
        # left of `^`, which would pull the `^` into the operand.
        text = wrap(t[1], 13)
        return (f"- {text}" if text.startswith("-") else f"-{text}"), 13.5
    if kind == "arith":
        op, p = t[1], ARITH[t[1]]
        if op == "^":
            left_text, left_power = render_min(t[2])
            left = left_text if left_power > 13.5 else f"({left_text})"
            return f"{left} ^ {wrap(t[3], 13)}", 13
        return f"{wrap(t[2], p)} {op} {wrap(t[3], p + 1)}", p
    if kind == "chain":
        parts = [wrap(t[2][0], 8)]
        for op, x in zip(t[1], t[2][1:]):
            parts += [op, wrap(x, 8)]
        return " ".join(parts), 7
    if kind == "not":
        return f"NOT {wrap(t[1], 7)}", 7
    p = 5 if t[1] == "AND" else 1
    return f"{wrap(t[2], p)} {t[1]} {wrap(t[3], p + 1)}", p


def trees(seed, count):
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        t = gen_bool(rng, 3) if rng.random() < 0.5 else gen_num(rng, 4)
        try:
            out.append((t, evaluate(t)))
        except Reject:
            continue
    return out


@pytest.mark.parametrize("seed", [7, 21, 1234])
def test_precedence_matches_a_reference_evaluator(client, seed):
    cases = trees(seed, 1000)
    for render in (render_full, lambda t: render_min(t)[0]):
        for at in range(0, len(cases), 50):
            batch = cases[at : at + 50]
            items = ", ".join(f"{render(t)} AS v{i}" for i, (t, _) in enumerate(batch))
            got = client.cypher(f"RETURN {items}").first()
            for i, (t, want) in enumerate(batch):
                value = got[f"v{i}"]
                assert value == want and type(value) is type(want), (render(t), value, want)
