import asyncio
import faulthandler
import os
import subprocess
import sys
import textwrap

import pytest

import velkdb

from conftest import new_id

# Holds the writer mutex for a noticeable while (a few hundred ms).
SLOW_READ = "UNWIND range(1, 1500000) AS x RETURN count(x) AS c"


@pytest.fixture(autouse=True)
def no_hang():
    # A deadlock would otherwise hang the whole run.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def count(client, label):
    return client.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").first()["c"]


def test_without_a_running_loop_it_runs_when_awaited(client):
    # asyncio.run(client.acypher(q)): the call gets its loop when awaited.
    pending = client.acypher("CREATE (:Later {k: $k}) RETURN $k AS k", {"k": 1})
    assert count(client, "Later") == 0
    assert asyncio.run(pending).rows() == [{"k": 1}]
    assert count(client, "Later") == 1
    with pytest.raises(RuntimeError, match="cannot reuse already awaited"):
        asyncio.run(pending)
    with pytest.raises(RuntimeError, match=r"^Cypher execution error: "):
        asyncio.run(client.acypher("RETURN 1 / 0 AS x"))
    # One never awaited runs nothing and holds no place in the writer queue.
    never = client.acypher("CREATE (:Never)")
    never.close()
    assert count(client, "Never") == 0
    # Awaited inside a loop it was not created in.
    later = client.acypher("MATCH (n:Later) RETURN count(n) AS c")

    async def main():
        return await later

    assert asyncio.run(main()).first() == {"c": 1}
    report = asyncio.run(client.acompact())
    assert list(report) == list(client.compact())


def test_cancelling_an_awaitable_made_outside_a_loop(client):
    cancelled = client.acypher("CREATE (:Cancelled)")
    unstarted = client.acypher("CREATE (:Unstarted)")

    async def main():
        slow = client.acypher(SLOW_READ)
        task = asyncio.ensure_future(cancelled)
        await asyncio.sleep(0)  # the task queues its statement behind the read
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Cancelled before its first step: nothing is queued at all.
        never = asyncio.ensure_future(unstarted)
        never.cancel()
        with pytest.raises(asyncio.CancelledError):
            await never
        assert (await slow).first() == {"c": 1500000}
        await asyncio.sleep(0.05)

    asyncio.run(main())
    assert (count(client, "Cancelled"), count(client, "Unstarted")) == (0, 0)
    assert client.cypher("CREATE (:After) RETURN 1 AS one").first() == {"one": 1}


def test_argument_errors_are_raised_by_the_call(client):
    async def main():
        with pytest.raises(TypeError, match=r"^argument 'params': "):
            client.acypher("RETURN 1", [1])
        with pytest.raises(ValueError, match=r"^unsupported Python value for Cypher parameter: tuple$"):
            client.acypher("RETURN 1", {"t": ()})

    asyncio.run(main())


def test_await_yields_what_cypher_returns(client):
    client.cypher("UNWIND range(1, 5) AS i CREATE (:N {i: i})")
    query = "MATCH (n:N) WHERE n.i > $min RETURN n.i AS i, n ORDER BY i"

    async def main():
        fut = client.acypher(query, {"min": 2})
        assert isinstance(fut, asyncio.Future)
        return await fut

    got = asyncio.run(main())
    want = client.cypher(query, {"min": 2})
    assert isinstance(got, velkdb.QueryResult)
    assert (got.columns, got.rows()) == (want.columns, want.rows())


@pytest.mark.parametrize(
    "query, exc, prefix",
    [
        ("MATCH (", ValueError, "Cypher parse error ["),
        ("RETURN nope", ValueError, "Cypher lower error: "),
        ("RETURN 1 / 0 AS x", RuntimeError, "Cypher execution error: "),
    ],
)
def test_errors_are_raised_by_the_await(client, query, exc, prefix):
    async def main():
        fut = client.acypher(query)
        with pytest.raises(exc) as e:
            await fut
        assert str(e.value).startswith(prefix)

    asyncio.run(main())


def test_statements_run_in_the_order_they_were_issued(client):
    async def main():
        pairs = []
        for k in range(20):
            write = client.acypher("CREATE (:Seq {k: $k})", {"k": k})
            read = client.acypher("MATCH (s:Seq) RETURN count(s) AS c")
            pairs.append((write, read))
        return [(await w, await r) for w, r in pairs]

    results = asyncio.run(main())
    # Each read ran after the write issued before it had committed.
    assert [r.first()["c"] for _, r in results] == list(range(1, 21))


def test_cancel_while_waiting_for_the_writer_mutex_prevents_the_write(client):
    async def main():
        slow = client.acypher(SLOW_READ)
        cancelled = client.acypher("CREATE (:Cancelled)")
        after = client.acypher("CREATE (:After) RETURN 1 AS one")
        cancelled.cancel()
        assert (await slow).first() == {"c": 1500000}
        # The withdrawn statement does not hold up the ones behind it.
        assert (await after).first() == {"one": 1}
        with pytest.raises(asyncio.CancelledError):
            await cancelled
        await asyncio.sleep(0.05)

    asyncio.run(main())
    assert (count(client, "Cancelled"), count(client, "After")) == (0, 1)


def test_cancel_after_the_write_started_never_cuts_it(client):
    n = 200000

    async def main():
        slow = client.acypher(SLOW_READ)
        fut = client.acypher("UNWIND range(1, $n) AS i CREATE (:Whole {i: i})", {"n": n})
        # The write takes the writer mutex as the read lets it go; well after
        # that it is running, and far from done.
        await slow
        await asyncio.sleep(0.05)
        assert not fut.done()
        fut.cancel()
        assert fut.cancelled()
        # A synchronous call waits for the statement, which runs to the end.
        return count(client, "Whole")

    assert asyncio.run(main()) == n
    assert client.commit() is None


def test_synchronous_calls_on_the_loop_thread_do_not_deadlock(client):
    staged = new_id()

    async def main():
        fut = client.acypher("UNWIND range(1, 20000) AS i CREATE (:Bulk {i: i}) RETURN count(*) AS c")
        # These block the loop thread (interpreter lock held) on the writer
        # mutex while the statement runs.
        client.upsert_node("Person", staged, {"name": "sync"})
        lsn = client.commit()
        result = await fut
        return lsn, result

    lsn, result = asyncio.run(main())
    assert lsn is not None
    assert result.first() == {"c": 20000}
    assert client.lookup_node("Person", staged) is not None


def test_the_statement_outlives_its_client(file_uri):
    async def main():
        client = velkdb.Client(file_uri)
        fut = client.acypher("CREATE (n:Kept {v: 1}) RETURN n.v AS v")
        del client
        return await fut

    assert asyncio.run(main()).rows() == [{"v": 1}]
    assert count(velkdb.Client(file_uri), "Kept") == 1


CANCELLED_READ_CHILD = """
    import asyncio, os, random, time, uuid, velkdb
    c = velkdb.Client(f"memory://cr{uuid.uuid4().hex[:12]}")
    rng = random.Random(3)
    ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(2000)]
    c.merge_nodes("A", [{"id": n} for n in ids])
    c.merge_edges("R", [{"src": rng.choice(ids), "dst": rng.choice(ids)} for _ in range(8000)])
    c.commit()
    if os.environ.get("VELKDB_TEST_FLUSH") == "1":
        c.flush()
        c.compact()

    async def main():
        forever = c.acypher("CALL algo.pagerank({max_iterations: 1000000000, tolerance: 0}) YIELD score "
                            "RETURN count(*)")
        await asyncio.sleep(0.5)
        assert not forever.done()
        forever.cancel()
        start = time.monotonic()
        after = await c.acypher("MATCH (n:A) RETURN count(n) AS c")
        return after.first()["c"], time.monotonic() - start

    n, waited = asyncio.run(main())
    print(n, waited, c.cypher("RETURN 1 AS one").first()["one"])
"""


def test_cancelling_a_running_read_stops_it():
    # In a child: were the read to run on, the next statement would wait for
    # it forever, and so would the interpreter's exit.
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CANCELLED_READ_CHILD)], capture_output=True,
                          text=True, timeout=60, env=os.environ.copy())
    assert proc.returncode == 0, proc.stderr[-2000:]
    n, waited, one = proc.stdout.split()
    assert (n, one) == ("2000", "1")
    assert float(waited) < 10
