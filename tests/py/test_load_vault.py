import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import velkdb

REPORT_KEYS = [
    "notes_loaded", "links_resolved", "links_dangling", "embeds_resolved", "embeds_dangling",
    "name_collisions", "aliases_registered", "notes_pruned", "links_pruned", "embeds_pruned",
    "placeholders_created", "tags_loaded", "tag_links", "tags_pruned", "tag_links_pruned",
    "subtag_edges", "subtag_edges_pruned", "commit_batches",
]

HOME = """---
title: Home Page
aliases: [Start, Main]
tags: [index, area/topic/sub]
meta:
  owner: ann
  level: 2
rank: 1
rank: 3
related: "[[Projects]]"
---
Welcome [[Projects|shown]] and [[Ideas#Heading]] and [md](Other%20Note.md).
![[diagram.png]] ![[Ideas]]
#area/topic/sub #inline `#notatag`

```
#fenced
```
"""

FILES = {
    "Home.md": HOME,
    "Projects.md": "See [[Start]] and [[Missing Note]]. #project\n",
    "Ideas.md": "---\ntitle: [broken\n---\nIdeas body [[Home]]\n",
    "Other Note.md": "plain other\n",
    "sub/Deep.md": "[[home]] #area/topic\n",
    "Empty.md": "",
    "Tagged.md": "---\ntags: solo\n---\nno inline\n",
    "notes/readme.markdown": "[[Other Note]]\n",
    ".git/config.md": "[[Home]]\n",
    "_templates/T.md": "[[Home]]\n",
    "notes.txt": "not a note",
}


def write_vault(root):
    for rel, text in FILES.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text, encoding="utf-8")
    # A file name that is not UTF-8 and a directory link back to the root.
    with open(os.path.join(os.fsencode(root), b"bad\xffname.md"), "wb") as f:
        f.write(b"[[Deep]]\n")
    os.symlink(root, root / "sub" / "loop")
    return root


@pytest.fixture
def vault(tmp_path):
    return write_vault(tmp_path / "vault")


def by_key(client, label="Note"):
    return {n["properties"]["key"]: n for n in client.scan_label(label)}


def edge_keys(client, edge_type, keys):
    names = {n["id"]: k for k, n in keys.items()}
    return sorted((names.get(e["src"]), names.get(e["dst"])) for e in client.scan_edge_type(edge_type))


BASE_REPORT = {
    "notes_loaded": 9, "links_resolved": 8, "links_dangling": 1, "embeds_resolved": 1, "embeds_dangling": 1,
    "name_collisions": 0, "aliases_registered": 2, "notes_pruned": 0, "links_pruned": 0, "embeds_pruned": 0,
    "placeholders_created": 0, "tags_loaded": 7, "tag_links": 6, "tags_pruned": 0, "tag_links_pruned": 0,
    "subtag_edges": 2, "subtag_edges_pruned": 0, "commit_batches": 0,
}


def test_vault_loads_the_expected_graph(client, vault):
    report = client.load_vault(str(vault))
    assert list(report) == REPORT_KEYS
    assert report == BASE_REPORT

    notes = by_key(client)
    assert sorted(notes) == sorted(
        ["home", "projects", "ideas", "other-note", "deep", "empty", "tagged", "readme", "bad\ufffdname"])
    home = notes["home"]["properties"]
    body = HOME.split("---\n", 2)[2]
    assert home == {
        "title": "Home Page", "aliases": ["Start", "Main"], "tags": ["index", "area/topic/sub", "inline"],
        "meta": {"owner": "ann", "level": 2}, "rank": 3, "related": "[[Projects]]", "path": "Home.md",
        "body": body, "key": "home", "content_hash": home["content_hash"],
    }
    assert len(home["content_hash"]) == 64
    ideas = notes["ideas"]["properties"]
    assert ideas["title"] == "Ideas" and ideas["body"] == "Ideas body [[Home]]\n"
    assert notes["bad\ufffdname"]["properties"]["path"] == "bad\ufffdname.md"
    assert notes["deep"]["properties"]["path"] == "sub/Deep.md"
    assert notes["tagged"]["properties"]["tags"] == "solo"

    assert edge_keys(client, "LINKS_TO", notes) == sorted([
        ("home", "projects"), ("home", "ideas"), ("home", "other-note"), ("projects", "home"),
        ("ideas", "home"), ("deep", "home"), ("bad\ufffdname", "deep"), ("readme", "other-note"),
    ])
    assert edge_keys(client, "EMBEDS", notes) == [("home", "ideas")]

    tags = {n["properties"]["name"]: n["id"] for n in client.scan_label("Tag")}
    assert sorted(tags) == sorted(["index", "area/topic/sub", "area/topic", "area", "inline", "project", "solo"])
    names = {v: k for k, v in tags.items()}
    ids = {n["id"]: k for k, n in notes.items()}
    assert sorted((ids[e["src"]], names[e["dst"]]) for e in client.scan_edge_type("TAGGED")) == sorted([
        ("home", "index"), ("home", "area/topic/sub"), ("home", "inline"), ("projects", "project"),
        ("deep", "area/topic"), ("tagged", "solo"),
    ])
    assert sorted((names[e["src"]], names[e["dst"]]) for e in client.scan_edge_type("SUBTAG_OF")) == [
        ("area/topic", "area"), ("area/topic/sub", "area/topic")]


def test_placeholders_batches_and_reload(client, vault):
    first = client.load_vault(str(vault), placeholders=True, commit_every=0)
    assert first == {**BASE_REPORT, "placeholders_created": 2}
    stubs = {k: n["properties"] for k, n in by_key(client).items() if n["properties"].get("placeholder")}
    assert stubs == {
        "missing-note": {"key": "missing-note", "title": "missing-note", "placeholder": True},
        "diagram.png": {"key": "diagram.png", "title": "diagram.png", "placeholder": True},
    }

    # One commit per staged write: 11 nodes, 9 links, 2 embeds, 7 tags, 6 + 2 tag edges.
    again = client.load_vault(str(vault), placeholders=True, commit_every=1, prune=True)
    assert again == {**first, "commit_batches": 37}
    assert client.commit() is None

    # Removing a note: its node and the edges to and from it are pruned.
    (vault / "Projects.md").unlink()
    pruned = client.load_vault(str(vault), prune=True)
    assert pruned["notes_pruned"] == 3  # projects and both stubs
    assert pruned["links_pruned"] == 3  # home->projects, projects->home, projects->missing-note
    assert pruned["embeds_pruned"] == 1
    assert pruned["tags_pruned"] == 1 and pruned["tag_links_pruned"] == 1
    assert "projects" not in by_key(client)


def test_load_survives_reopen_without_commit(file_uri, vault):
    c = velkdb.Client(file_uri)
    c.load_vault(str(vault))
    del c
    reopened = velkdb.Client(file_uri)
    assert len(reopened.scan_label("Note")) == 9
    assert len(reopened.scan_edge_type("LINKS_TO")) == 8


def test_failures_and_arguments(client, tmp_path, vault):
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "ok.md").write_text("[[x]]")
    (bad / "broken.md").write_bytes(b"not \xff utf-8")
    with pytest.raises(RuntimeError) as e:
        client.load_vault(str(bad))
    assert str(e.value) == (f"vault load failed: walking vault at {bad}: reading {bad / 'broken.md'}: "
                            "not UTF-8 text: invalid utf-8 sequence of 1 bytes from index 4")
    assert client.commit() is None  # nothing staged

    with pytest.raises(RuntimeError) as e:
        client.load_vault("/no/such/dir")
    assert str(e.value) == ("vault load failed: walking vault at /no/such/dir: "
                            "listing /no/such/dir: No such file or directory")
    with pytest.raises(TypeError, match=r"^argument 'path': 'int' object cannot be converted to 'PyString or os.PathLike'$"):
        client.load_vault(7)
    with pytest.raises(TypeError):
        client.load_vault(str(vault), prune=1)
    with pytest.raises(TypeError):
        client.load_vault(str(vault), commit_every=1.0)
    with pytest.raises(OverflowError):
        client.load_vault(str(vault), commit_every=-1)
    assert client.scan_label("Note") == []

    empty = tmp_path / "empty"
    empty.mkdir()
    assert client.load_vault(str(empty)) == dict.fromkeys(REPORT_KEYS, 0)


def test_path_like_paths(client, vault):
    assert client.load_vault(pathlib.Path(vault)) == BASE_REPORT
    assert client.load_vault(os.fsencode(vault), prune=True) == BASE_REPORT
    assert len(by_key(client)) == 9


def test_notes_sharing_a_name_stay_apart(client, tmp_path):
    v = tmp_path / "v"
    files = {
        "Alpha/Plan.md": "[[Beta/Plan|the beta plan]] ![[Beta/Plan]]\n",
        "Beta/Plan.md": "back to [[Plan]]\n",
        "Home.md": "[[Plan]] and [[Beta/Plan]] and [[Nowhere/Plan]]\n",
    }
    for rel, text in files.items():
        (v / rel).parent.mkdir(parents=True, exist_ok=True)
        (v / rel).write_text(text)
    report = client.load_vault(str(v))
    assert report["notes_loaded"] == 3 and report["name_collisions"] == 1
    assert report["links_resolved"] == 4 and report["links_dangling"] == 0
    notes = by_key(client)
    assert {k: n["properties"]["path"] for k, n in notes.items()} == {
        "plan": "Alpha/Plan.md", "beta/plan": "Beta/Plan.md", "home": "Home.md"}
    assert edge_keys(client, "LINKS_TO", notes) == sorted([
        ("plan", "beta/plan"), ("beta/plan", "plan"), ("home", "plan"), ("home", "beta/plan")])
    assert edge_keys(client, "EMBEDS", notes) == [("plan", "beta/plan")]

    # A third note of that name: the others keep their ids, nothing is pruned.
    (v / "Gamma").mkdir()
    (v / "Gamma" / "plan.md").write_text("[[Gamma/Plan]]\n")
    again = client.load_vault(str(v), prune=True)
    assert again["notes_loaded"] == 4 and again["name_collisions"] == 2 and again["notes_pruned"] == 0
    after = by_key(client)
    assert {k: after[k]["id"] for k in notes} == {k: n["id"] for k, n in notes.items()}
    assert edge_keys(client, "LINKS_TO", after) == sorted([
        ("plan", "beta/plan"), ("beta/plan", "plan"), ("home", "plan"), ("home", "beta/plan"),
        ("gamma/plan", "gamma/plan")])


def test_deep_tags_and_front_matter_are_bounded(client, tmp_path):
    v = tmp_path / "v"
    v.mkdir()
    deep = [f"a{i}" for i in range(20000)]
    at_bound = [f"b{i}" for i in range(64)]
    (v / "t.md").write_text("#" + "/".join(deep) + "\n")
    (v / "s.md").write_text("#" + "/".join(at_bound) + "\n")
    (v / "y.md").write_text("---\nok: 1\nx: " + "[" * 300 + "]" * 300 + "\n---\nbody [[t]] #y\n")
    report = client.load_vault(str(v))
    assert report["notes_loaded"] == 3
    # Each tag keeps its node; ancestors up to 63 levels get nodes, and the
    # deep tag's parent is its 63-level ancestor.
    assert report["tags_loaded"] == 64 + 64 + 1 and report["subtag_edges"] == 63 + 63
    tags = {n["id"]: n["properties"]["name"] for n in client.scan_label("Tag")}
    full = "/".join(deep)
    assert sorted(tags.values()) == sorted(
        [full] + ["/".join(deep[:k]) for k in range(1, 64)] + ["/".join(at_bound[:k]) for k in range(1, 65)] + ["y"])
    parents = {tags[e["src"]]: tags[e["dst"]] for e in client.scan_edge_type("SUBTAG_OF")}
    assert parents[full] == "/".join(deep[:63])
    assert parents["/".join(at_bound)] == "/".join(at_bound[:63])
    # Front matter nested past the bound is refused whole; the note stays.
    y = by_key(client)["y"]["properties"]
    assert "ok" not in y and "x" not in y and y["body"] == "body [[t]] #y\n" and y["tags"] == ["y"]


def run_child(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("kind", ["fifo", "device", "dangling", "unreadable", "nul"])
def test_notes_that_cannot_be_read_name_the_file(file_uri, tmp_path, kind):
    v = tmp_path / "v"
    (v / "sub").mkdir(parents=True)
    (v / "ok.md").write_text("[[bad]]")
    bad = v / "sub" / "bad.md"
    root, shown = str(v), str(v)
    if kind == "fifo":
        os.mkfifo(bad)
        cause = f"reading {bad}: a FIFO, not a regular file"
    elif kind == "device":
        os.symlink("/dev/zero", bad)
        cause = f"reading {bad}: a character device, not a regular file"
    elif kind == "dangling":
        os.symlink(v / "gone.md", bad)
        cause = f"reading {bad}: a dangling symbolic link"
    elif kind == "unreadable":
        if os.geteuid() == 0:
            pytest.skip("root reads files without permission")
        bad.write_text("x")
        bad.chmod(0)
        cause = f"reading {bad}: Permission denied"
    else:
        root, shown = str(v) + "\0/sub", str(v) + "\\0/sub"
        cause = "path contains a NUL byte"
    # In a child process: a FIFO blocked the load, /dev/zero exhausted memory.
    r = run_child(f"""
        import resource, velkdb
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
        c = velkdb.Client({file_uri!r})
        try:
            c.load_vault({root!r})
            print("loaded")
        except RuntimeError as e:
            print(e)
        print(len(c.scan_label("Note")))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"vault load failed: walking vault at {shown}: {cause}", "0"]
