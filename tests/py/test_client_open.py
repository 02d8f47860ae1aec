import subprocess
import sys
import textwrap

import pytest

import velkdb


def test_uri_must_be_str():
    with pytest.raises(TypeError) as e:
        velkdb.Client(1)
    assert str(e.value) == "argument 'uri': 'int' object cannot be converted to 'PyString'"
    assert isinstance(e.value.__cause__, TypeError)
    assert str(e.value.__cause__) == "'int' object cannot be converted to 'PyString'"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, r"^Client.__new__\(\) missing 1 required positional argument: 'uri'$"),
        (("memory://a", None, 3), {}, r"^Client.__new__\(\) takes from 1 to 2 positional arguments but 3 were given$"),
        (("memory://a",), {"bogus": 1}, r"^Client.__new__\(\) got an unexpected keyword argument 'bogus'$"),
        (("memory://a",), {"uri": "memory://b"}, r"^Client.__new__\(\) got multiple values for argument 'uri'$"),
    ],
)
def test_constructor_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        velkdb.Client(*args, **kwargs)


def test_cache_bytes_conversion():
    assert velkdb.Client(uri="memory://a", cache_bytes=None).commit() is None
    assert velkdb.Client("memory://a", 0).cache_stats() == (0, 0, 0, 0)
    with pytest.raises(OverflowError):
        velkdb.Client("memory://a", -1)
    with pytest.raises(OverflowError):
        velkdb.Client("memory://a", 2**64)
    with pytest.raises(TypeError, match=r"^argument 'cache_bytes': ") as e:
        velkdb.Client("memory://a", 1.5)
    assert isinstance(e.value.__cause__, TypeError)
    with pytest.raises(UnicodeEncodeError):
        velkdb.Client("memory://\ud800")


@pytest.mark.parametrize(
    "uri, message",
    [
        (
            "ftp://x?ns=a",
            "unsupported URI scheme 'ftp://x?ns=a'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, "
            "`s3://<bucket>[/<prefix>]?ns=<ns>`, `gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`",
        ),
        ("memory://Bad_NS", "bad namespace 'Bad_NS': "),
        ("file:///tmp/x", "URI 'file:///tmp/x' is missing required parameter: ns"),
    ],
)
def test_bad_uri_is_value_error(uri, message):
    with pytest.raises(ValueError) as e:
        velkdb.Client(uri)
    assert str(e.value).startswith(message)


def test_unusable_backend_is_runtime_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(RuntimeError):
        velkdb.Client(f"file://{blocker}/sub?ns=a")


def test_direct_readers(store_dir, file_uri):
    c = velkdb.Client(file_uri)
    assert c.cache_stats() == (0, 0, 0, 0)
    assert c.namespace_prefix() == "test"
    assert c.store_repr() == f"LocalFileObjectStore({store_dir})"
    assert velkdb.Client("memory://acme").namespace_prefix() == "acme"
    with pytest.raises(TypeError):
        c.cache_stats(1)


def run_python(code, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


def test_dropping_a_client_with_staged_work_returns(tmp_path):
    # Dropping with a large uncommitted batch, and leaving a client alive at
    # interpreter exit, must neither hang nor crash.
    out = run_python(
        f"""
        import uuid, velkdb
        c = velkdb.Client("file://{tmp_path}?ns=drop")
        c.merge_nodes("N", [{{"id": str(uuid.uuid4()), "v": i}} for i in range(20000)])
        del c
        keep = velkdb.Client("file://{tmp_path}?ns=drop")
        keep.upsert_node("N", str(uuid.uuid4()), {{}})
        print("done")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == "done\n"
