import os
import subprocess
import sys

import pytest

# Each case runs in its own interpreter: the process-wide caches read the
# environment once.
SCRIPT = """
import uuid
import velkdb
from velkdb import _lib

c = velkdb.Client(f"memory://c{uuid.uuid4().hex[:8]}")
nid = str(uuid.uuid4())
c.upsert_node("Person", nid, {"name": "a"})
c.commit()
counters = [_lib._shared_cache_counters()["node_cache"]]
answers = []
for _ in range(2):
    answers.append(c.lookup_node("Person", nid))
    counters.append(_lib._shared_cache_counters()["node_cache"])
assert answers[0] == answers[1] and answers[0] is not None
print(repr(counters))
"""


def run(env_extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELKDB_")}
    env.update(env_extra)
    out = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, check=True)
    return eval(out.stdout.strip())


def test_second_lookup_is_served_by_the_shared_node_cache():
    before, first, second = run({})
    # The first lookup misses and fills the cache, the second one hits it.
    assert first[1] == before[1] + 1 and first[2] == before[2] + 1
    assert second[0] == first[0] + 1 and second[1:] == first[1:]


@pytest.mark.parametrize(
    "env",
    [
        {"VELKDB_NODE_CACHE_BUDGET_MIB": "0"},
        {"VELKDB_NODE_CACHE": "0"},
        {"VELKDB_CACHE_MAX_BYTES": "0"},
    ],
)
def test_a_zero_budget_leaves_no_shared_node_cache(env):
    assert run(env) == [None, None, None]


def test_client_stats_come_from_the_clients_own_set():
    import velkdb

    env_off = velkdb.Client("memory://stats", 1024)
    assert env_off.cache_stats() == (0, 0, 0, 0)
