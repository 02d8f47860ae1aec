import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

import velkdb


def run_python(code, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


def committed_store(tmp_path, ns="s"):
    """A file store with one committed node; returns (uri, namespace dir)."""
    uri = f"file://{tmp_path}?ns={ns}"
    c = velkdb.Client(uri)
    c.cypher("CREATE (:N {k: 1})")
    del c
    return uri, tmp_path / ns


@pytest.mark.skip_flushed_pass("damages a log segment that the pass's flush has already retired")
def test_special_files_never_block_opening(tmp_path):
    uri, ns = committed_store(tmp_path)
    # A FIFO in place of the snapshot is an unusable snapshot: the log is
    # replayed. In place of a WAL segment it fails the open. Either way the
    # constructor returns; a blocking open would run into the timeout.
    os.mkfifo(ns / "memtable_snapshot.bin")
    segment = next((ns / "wal").glob("*.wal"))
    out = run_python(
        f"""
        import velkdb
        print(velkdb.Client({uri!r}).cypher("MATCH (n:N) RETURN n.k AS k").rows())
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == "[{'k': 1}]\n"

    segment.unlink()
    os.mkfifo(segment)
    out = run_python(
        f"""
        import velkdb
        try:
            velkdb.Client({uri!r})
        except RuntimeError as e:
            print(e)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("velkdb storage error: ")
    assert f"{segment} is a FIFO, not a regular file" in out.stdout


def test_damaged_manifest_chain_is_refused(tmp_path):
    uri, ns = committed_store(tmp_path)
    velkdb.Client(uri).cypher("CREATE (:N {k: 2})")
    shutil.rmtree(ns / "manifest" / "pointer")
    (ns / "manifest" / "current.json").unlink()
    with pytest.raises(RuntimeError) as e:
        velkdb.Client(uri)
    text = str(e.value)
    assert text.startswith("velkdb storage error: corrupted artefact at s: no manifest pointer resolves")
    assert "WAL segment(s) (first s/wal/0000000000000001.wal)" in text
    assert "manifest body(ies)" in text
    # Nothing was bootstrapped over the data.
    assert not (ns / "manifest" / "pointer").exists()

    shutil.rmtree(ns / "manifest")
    with pytest.raises(RuntimeError, match=r"holds 2 WAL segment\(s\) .*; its manifest chain is damaged"):
        velkdb.Client(uri)


@pytest.mark.skip_flushed_pass("damages a log segment that the pass's flush has already retired")
def test_replaced_wal_segment_fails_its_hash(tmp_path):
    uri, ns = committed_store(tmp_path)
    segment = next((ns / "wal").glob("*.wal"))
    # A segment of another namespace decodes as well as the right one would.
    _, other = committed_store(tmp_path, "t")
    shutil.copyfile(next((other / "wal").glob("*.wal")), segment)
    with pytest.raises(RuntimeError, match=r"wal segment 1 hashes to xxh3=\d+ but the manifest records xxh3=\d+"):
        velkdb.Client(uri)


@pytest.mark.parametrize(
    "uri, shown",
    [
        ("file://user:secret@/tmp/x?ns=a", "invalid URI 'file://***@/tmp/x?ns=a': file:// takes no user-info"),
        ("file:///tmp/a\0b?ns=a", "invalid URI 'file:///tmp/a\\0b?ns=a': file:// path contains a NUL byte"),
        ("s3://b?endpoint=http://key:secret@127.0.0.1:1", "URI 's3://b?endpoint=http://***@127.0.0.1:1'"),
    ],
)
def test_uris_with_secrets_or_nul_are_refused_without_echo(uri, shown):
    with pytest.raises(ValueError) as e:
        velkdb.Client(uri)
    assert shown in str(e.value)
    assert "secret" not in str(e.value)


def test_endpoint_credentials_are_redacted_in_backend_errors():
    with pytest.raises(RuntimeError) as e:
        velkdb.Client("s3://b?ns=a&endpoint=http%3A%2F%2Fkey%3Asecret%40127.0.0.1%3A1")
    assert "endpoint 'http://***@127.0.0.1:1' uses plain http" in str(e.value)
    assert "secret" not in str(e.value)


def test_killed_writers_staging_files_are_removed_by_the_next_writer(tmp_path):
    # The child commits, leaves a staging file the way a put cut short does,
    # and is killed while it waits.
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                f"""
                import pathlib, sys, velkdb
                c = velkdb.Client("file://{tmp_path}?ns=w")
                c.cypher("CREATE (:N)")
                owners = pathlib.Path({str(tmp_path)!r}) / ".velkdb" / "owners"
                for lock in owners.glob("*.lock"):
                    (owners.parent / "tmp" / (lock.stem + ".7")).write_bytes(b"half")
                print("ready", flush=True)
                sys.stdin.read()
                """
            ),
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        tmp = tmp_path / ".velkdb" / "tmp"
        left = sorted(p.name for p in tmp.iterdir())
        assert len(left) == 1
        # A writer of another namespace leaves a live writer's files alone.
        velkdb.Client(f"file://{tmp_path}?ns=other")
        assert sorted(p.name for p in tmp.iterdir()) == left
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        child.stdin.close()
    c = velkdb.Client(f"file://{tmp_path}?ns=w")
    assert list(tmp.iterdir()) == []
    assert c.cypher("MATCH (n:N) RETURN count(n) AS n").rows() == [{"n": 1}]
