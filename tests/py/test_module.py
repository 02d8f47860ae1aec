import ctypes
import inspect

import pytest

import velkdb
from velkdb import _lib

# The module's own surface: under the flushed pass velkdb.Client is the
# pass's flushing subclass, not the binding's class.
pytestmark = pytest.mark.skip_flushed_pass("checks the binding's own Client class, which the pass replaces")


def test_public_names_and_version():
    assert _lib.__all__ == ["Client", "QueryResult", "__version__"]
    assert velkdb.__version__ == "2.4.0"
    assert velkdb.Client is _lib.Client and velkdb.QueryResult is _lib.QueryResult
    assert velkdb.Client.__module__ == "velkdb"
    assert velkdb.QueryResult.__module__ == "velkdb"


def test_client_signature_and_docs():
    assert str(inspect.signature(velkdb.Client)) == "(uri, cache_bytes=None)"
    assert velkdb.Client.__text_signature__ == "(uri, cache_bytes=None)"
    assert velkdb.Client.__doc__.strip()
    assert velkdb.Client.commit.__doc__ == (
        "Durably commit the current batch (WAL append + manifest CAS).\n"
        "Returns the last LSN persisted, or `None` when the batch was empty."
    )
    assert velkdb.Client.upsert_node_with_labels.__doc__.splitlines() == [
        "Stage a multi-label node upsert into the current batch. `labels` is the",
        "full label set the node carries; the node is keyed by `id` alone, so a",
        "later upsert with a different set replaces it (last-write-wins).",
    ]
    assert velkdb.Client.namespace_prefix.__doc__ == ""


@pytest.mark.parametrize(
    "method, params",
    [
        ("upsert_node", ["label", "id", "properties"]),
        ("upsert_node_with_labels", ["labels", "id", "properties"]),
        ("tombstone_node", ["label", "id"]),
        ("upsert_edge", ["edge_type", "src", "dst", "properties"]),
        ("tombstone_edge", ["edge_type", "src", "dst"]),
        ("commit", []),
        ("lookup_node", ["label", "id"]),
        ("out_edges", ["edge_type", "src"]),
        ("in_edges", ["edge_type", "dst"]),
        ("scan_label", ["label"]),
        ("scan_edge_type", ["edge_type"]),
        ("merge_nodes", ["label", "rows"]),
        ("merge_edges", ["edge_type", "rows"]),
        ("scan_label_arrow", ["label"]),
        ("cache_stats", []),
        ("namespace_prefix", []),
        ("store_repr", []),
    ],
)
def test_method_signatures(client, method, params):
    unbound = inspect.signature(getattr(velkdb.Client, method))
    assert list(unbound.parameters) == ["self"] + params
    bound = inspect.signature(getattr(client, method))
    assert list(bound.parameters) == params


@pytest.mark.parametrize(
    "method, signature, doc",
    [
        ("lookup_node", "($self, label, id)", "Look up a single node by `(label, id)`."),
        ("out_edges", "($self, edge_type, src)", "All outgoing edges of `(edge_type, src)`."),
        ("in_edges", "($self, edge_type, dst)", "All incoming edges of `(edge_type, dst)`."),
        ("scan_label", "($self, label)", "All nodes under `label` (memtable + SSTs, last-write-wins)."),
        ("scan_edge_type", "($self, edge_type)", "All edges of `edge_type` (memtable + SSTs, last-write-wins)."),
    ],
)
def test_read_method_docs(client, method, signature, doc):
    unbound = getattr(velkdb.Client, method)
    assert unbound.__text_signature__ == signature
    assert unbound.__doc__ == doc
    params = signature[len("($self, "):-1]
    assert str(inspect.signature(getattr(client, method))) == f"({params})"


def test_scan_label_arrow_doc():
    assert velkdb.Client.scan_label_arrow.__text_signature__ == "($self, label)"
    assert "pyarrow Table" in velkdb.Client.scan_label_arrow.__doc__


def test_load_vault_doc(client):
    sig = '($self, path, label="Note", edge_type="LINKS_TO", commit_every=1000, prune=False, placeholders=False)'
    assert velkdb.Client.load_vault.__text_signature__ == sig
    assert "placeholder: true" in velkdb.Client.load_vault.__doc__
    assert str(inspect.signature(client.load_vault)) == sig.replace("$self, ", "").replace('"', "'")


def test_methods_registered_in_order():
    names = [n for n in vars(velkdb.Client) if not n.startswith("__")]
    assert names == [
        "upsert_node", "upsert_node_with_labels", "tombstone_node", "upsert_edge", "load_parquet_nodes",
        "load_parquet_edges", "tombstone_edge",
        "commit", "flush", "compact", "acompact", "lookup_node", "out_edges", "in_edges", "scan_label", "scan_edge_type",
        "merge_nodes", "merge_edges", "scan_label_arrow", "load_vault", "cypher", "acypher", "cache_stats", "namespace_prefix",
        "store_repr",
    ]


def test_query_result_has_no_constructor():
    with pytest.raises(TypeError, match=r"^No constructor defined for QueryResult$"):
        velkdb.QueryResult()


@pytest.mark.parametrize(
    "method, args",
    [
        ("commit", ()),
        ("flush", ()),
        ("compact", ()),
        ("cache_stats", ()),
        ("upsert_node", ("L", "00112233445566778899aabbccddeeff", {})),
        ("merge_nodes", ("L", [])),
    ],
)
def test_foreign_receiver(method, args):
    with pytest.raises(TypeError) as e:
        getattr(velkdb.Client, method)(object(), *args)
    assert str(e.value) == "'object' object cannot be converted to 'Client'"


def test_subclass_receiver_is_accepted():
    class Mine(velkdb.Client):
        pass

    c = Mine("memory://sub")
    assert velkdb.Client.namespace_prefix(c) == "sub"
    assert c.commit() is None


def test_second_initialisation_raises_import_error():
    lib = ctypes.PyDLL(_lib.__file__)
    init = lib.PyInit__lib
    init.restype = ctypes.py_object
    with pytest.raises(ImportError, match="once"):
        init()
    # The first module stays usable.
    assert _lib.Client("memory://again").commit() is None
