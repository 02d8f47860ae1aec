import os
import re
import uuid

import pytest

import velkdb

# VELKDB_TEST_FLUSH=1 runs the suites over flushed and compacted data: every
# commit and every write statement is followed by flush(), and every flush
# by compact(), so reads go through the level-0 tables and the merged tables
# below them instead of the memtable. A pass over a namespace with nothing
# to merge reads no object, so compacting after each flush stays cheap.
_WRITE_STATEMENT = re.compile(r"\b(CREATE|MERGE|SET|DELETE|REMOVE|DROP)\b", re.IGNORECASE)
FLUSHED_PASS = os.environ.get("VELKDB_TEST_FLUSH") == "1"


# A test that arranges the memtable, its flushes or its compactions itself
# checks a state the pass's automatic flush and compact would replace: it is
# marked `@pytest.mark.skip_flushed_pass("why")` and the pass skips it. The
# reason is required, so every such test says what the pass would change.
def pytest_configure(config):
    config.addinivalue_line(
        "markers", "skip_flushed_pass(reason): the test arranges its own flushes, compactions or memtable "
                   "state, which the flushed pass would change; the pass skips it")


def pytest_collection_modifyitems(config, items):
    for item in items:
        mark = item.get_closest_marker("skip_flushed_pass")
        if mark is None:
            continue
        reason = mark.args[0] if mark.args else mark.kwargs.get("reason")
        if not isinstance(reason, str) or not reason:
            raise pytest.UsageError(f"{item.nodeid}: skip_flushed_pass needs a reason")
        if FLUSHED_PASS:
            item.add_marker(pytest.mark.skip(reason=f"flushed pass: {reason}"))


if FLUSHED_PASS:
    _EngineClient = velkdb.Client
    # A flush after every write gives each declared text or vector index one
    # delta segment per statement, and nothing compacts them between two
    # statements: allow a generation the most segments it may ever hold.
    os.environ.setdefault("VELKDB_SEARCH_LSM_MAX_SEGMENTS", "32")

    # The loaders: a flush commits whatever is staged, so one follows a load
    # only where the load itself committed everything it staged: a vault
    # load always does; a Parquet load when nothing was staged before it and
    # its last batch ended on one of its commits.
    _PARQUET_MAX_BATCH = 8192

    def _parquet_tail_committed(path, commit_every):
        import pyarrow.parquet as pq

        meta = pq.ParquetFile(str(path)).metadata
        rows = meta.num_rows
        if commit_every <= 0 or meta.num_row_groups > 1:
            return rows == 0
        # The loader reads batches of `commit_every` rows (at most the cap)
        # and commits once the rows since its last commit reach it.
        batch = max(1, min(commit_every if commit_every <= _PARQUET_MAX_BATCH else _PARQUET_MAX_BATCH, rows))
        since = 0
        for start in range(0, rows, batch):
            since += min(batch, rows - start)
            if since >= commit_every:
                since = 0
        return since == 0

    class FlushingClient(_EngineClient):
        def _staging(self, result):
            self._staged = True
            return result

        def _raise_deferred(self):
            # A flush after an acypher write runs in the future's callback,
            # where an error would only be logged: the next call raises it.
            error = self.__dict__.pop("_deferred_error", None)
            if error is not None:
                raise error

        def commit(self):
            self._raise_deferred()
            result = super().commit()
            self.flush()
            return result

        def flush(self):
            super().flush()
            self._staged = False
            self.compact()

        def cypher(self, query, params=None):
            self._raise_deferred()
            result = super().cypher(query, params)
            if isinstance(query, str) and _WRITE_STATEMENT.search(query):
                self.flush()
            return result

        def acypher(self, query, params=None):
            # The future stays the engine's own (tests cancel and inspect it);
            # the flush follows a write that completed, from its callback.
            self._raise_deferred()
            future = super().acypher(query, params)
            if isinstance(query, str) and _WRITE_STATEMENT.search(query):
                import asyncio
                import weakref

                # A weak reference: a statement may outlive its client.
                me = weakref.ref(self)

                if not isinstance(future, asyncio.Future):
                    # Called outside a running loop: a coroutine that runs
                    # the statement when awaited; the flush follows it.
                    async def flushed(pending=future):
                        result = await pending
                        client = me()
                        if client is not None:
                            client.flush()
                        return result

                    return flushed()

                def flush_after(done):
                    client = me()
                    if client is None or done.cancelled() or done.exception() is not None:
                        return
                    try:
                        client.flush()
                    except Exception as error:  # raised by the next call
                        client._deferred_error = error

                future.add_done_callback(flush_after)
            return future

        def load_vault(self, path, *args, **kwargs):
            # The load commits its whole batch, anything staged before too.
            try:
                result = super().load_vault(path, *args, **kwargs)
            except BaseException:
                self._staged = True
                raise
            self.flush()
            return result

        def _load_parquet(self, load, name, path, commit_every):
            staged = getattr(self, "_staged", False)
            try:
                result = load(name, path, commit_every)
            except BaseException:
                self._staged = True
                raise
            if not staged and isinstance(commit_every, int) and _parquet_tail_committed(path, commit_every):
                self.flush()
            else:
                self._staged = True
            return result

        def load_parquet_nodes(self, label, path, commit_every=0):
            return self._load_parquet(super().load_parquet_nodes, label, path, commit_every)

        def load_parquet_edges(self, edge_type, path, commit_every=0):
            return self._load_parquet(super().load_parquet_edges, edge_type, path, commit_every)

    # Staging calls mark the batch pending, so no load flushes it.
    _STAGING = ("upsert_node", "upsert_node_with_labels", "tombstone_node", "upsert_edge", "tombstone_edge",
                "merge_nodes", "merge_edges")

    def _staging_method(name):
        engine = getattr(_EngineClient, name)

        def method(self, *args, **kwargs):
            return self._staging(engine(self, *args, **kwargs))

        method.__name__ = name
        return method

    for _name in _STAGING:
        setattr(FlushingClient, _name, _staging_method(_name))

    # The wrappers keep the engine methods' documentation.
    for _name in ("commit", "flush", "cypher", "acypher", "load_vault", "load_parquet_nodes", "load_parquet_edges",
                  *_STAGING):
        _wrapper, _engine = getattr(FlushingClient, _name), getattr(_EngineClient, _name)
        _wrapper.__doc__ = _engine.__doc__
        _wrapper.__text_signature__ = _engine.__text_signature__

    velkdb.Client = FlushingClient


@pytest.fixture
def store_dir(tmp_path):
    return tmp_path / "store"


@pytest.fixture
def file_uri(store_dir):
    store_dir.mkdir()
    return f"file://{store_dir}?ns=test"


# The read suites run once per executor: the row executor, the factorised
# executor, and the factorised executor with cyclic patterns answered by the
# multiway join. Both switches are read afresh on every query.
EXECUTOR_SWITCHES = {
    "rows": {},
    "factorize": {"VELKDB_FACTORIZE": "1"},
    "wcoj": {"VELKDB_FACTORIZE": "1", "VELKDB_WCOJ": "1"},
}


@pytest.fixture(params=list(EXECUTOR_SWITCHES))
def executor(request, monkeypatch):
    for name in ("VELKDB_FACTORIZE", "VELKDB_WCOJ"):
        monkeypatch.delenv(name, raising=False)
    for name, value in EXECUTOR_SWITCHES[request.param].items():
        monkeypatch.setenv(name, value)
    return request.param


@pytest.fixture
def client():
    return velkdb.Client(f"memory://t{uuid.uuid4().hex[:12]}")


def new_id():
    return str(uuid.uuid4())


def add_mixed_age(props, k):
    """Node k's age as users mix them: an integer, a float, a null or none
    at all, in turn."""
    if k % 4 == 0:
        props["age"] = k
    elif k % 4 == 1:
        props["age"] = k + 0.5
    elif k % 4 == 2:
        props["age"] = None
    return props


def stored_files(root):
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file())


ROOT = __import__("pathlib").Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def value_probe(tmp_path_factory):
    """The binding's stored-value conversions as a small test-only
    extension, compiled from the same sources against the engine libraries of
    a build folder, for the values no public write can produce."""
    import importlib.util
    import os
    import shutil
    import subprocess
    import sysconfig

    # The engine libraries of the newest build folder (or the one named).
    if "VELK_TEST_BUILD_DIR" in os.environ:
        build = os.environ["VELK_TEST_BUILD_DIR"]
    else:
        def sanitized(folder):
            # A fuzz build's libraries need the sanitizer runtimes.
            cache = folder / "CMakeCache.txt"
            return cache.exists() and "VELK_FUZZ:BOOL=ON" in cache.read_text(errors="replace")

        found = sorted((p for p in (ROOT / "build").glob("*/libvelk_core.a") if not sanitized(p.parent)),
                       key=lambda p: p.stat().st_mtime)
        build = str(found[-1].parent) if found else str(ROOT / "build" / "py")
    libs = [os.path.join(build, f"libvelk_{n}.a") for n in ("storage", "core")]
    compiler = shutil.which("g++")
    if compiler is None or not all(os.path.exists(p) for p in libs):
        pytest.skip(f"needs g++ and the engine libraries in {build}")
    out = tmp_path_factory.mktemp("probe") / "_value_probe.abi3.so"
    sources = [ROOT / "tests/py/support/value_probe.cc"] + [
        ROOT / "src/py" / f for f in ("value_to_py.cc", "py_to_value.cc", "py_args.cc")
    ]
    # The archives hold files compiled in batches: a batch that one needed
    # file belongs to brings its neighbours' references along, so the probe
    # links everything the storage layer links.
    import pyarrow

    arrow_dir = os.path.dirname(pyarrow.__file__)
    major = pyarrow.__version__.split(".")[0]
    arrow = [os.path.join(arrow_dir, f"lib{n}.so.{major}00") for n in ("parquet", "arrow")]
    cmd = [compiler, "-std=c++23", "-O1", "-shared", "-fPIC", "-fvisibility=hidden",
           f"-I{ROOT / 'src'}", f"-I{sysconfig.get_paths()['include']}",
           *map(str, sources), *libs, "-lfmt", "-lxxhash", "-lz", "-lzstd", "-llz4", "-lcurl", "-lssl",
           "-lcrypto", "-lutf8proc", "-licuuc", *arrow, f"-Wl,-rpath,{arrow_dir}", "-o", str(out)]
    subprocess.run(cmd, check=True, capture_output=True)
    spec = importlib.util.spec_from_file_location("_value_probe", out)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
