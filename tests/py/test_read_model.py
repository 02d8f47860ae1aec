"""Random writes against a dict model: after every commit, after flushes,
after compactions and after reopening the store, every read method agrees
with the model."""

import random
import uuid

import pytest

import velkdb

LABELS = ["A", "B", "C"]
TYPES = ["E", "F"]


# One value kind per property name, so that scan_label_arrow's columns stay
# convertible; None may stand anywhere.
KINDS = {
    "a": lambda rng: rng.randrange(-(2**63), 2**63),
    "b": lambda rng: rng.random() * 100,
    "c": lambda rng: rng.choice(["", "txt", "\u00e9\u4e2d"]),
    "x": lambda rng: bytes(rng.randrange(256) for _ in range(rng.randrange(4))),
    "y": lambda rng: rng.random() < 0.5,
    "Z": lambda rng: [rng.choice([0.5, -2.0, 0.25]) for _ in range(rng.randrange(3))],
}


def random_props(rng):
    names = rng.sample(sorted(KINDS), rng.randrange(4))
    return {n: None if rng.random() < 0.15 else KINDS[n](rng) for n in names}


class Client(velkdb.Client):
    """The client under test, noting whether a compaction pass (its own or
    one a test switch runs after each flush) merged anything."""

    merged = False

    def compact(self):
        report = super().compact()
        self.merged |= report["applied"]
        return report


class Model:
    """Committed state plus the staged batch, with the LSN each mutation takes."""

    def __init__(self, lsn=0):
        self.nodes = {}  # id -> (labels, props, lsn); absent when dead
        self.edges = {}  # (type, src, dst) -> (props, lsn)
        self.staged = []
        self.lsn = lsn
        self.compacted = False
        self.rebase = False

    def reopened(self):
        # A reopened writer continues above the highest LSN still stored. A
        # compaction that dropped every row of a table group took the LSNs
        # only those rows carried with it, so after one the next LSN may be
        # below the model's count, never at or below a live row's LSN.
        self.rebase = self.compacted

    def stage(self, kind, key, value=None):
        self.lsn += 1
        self.staged.append((kind, key, value, self.lsn))

    def commit(self, returned):
        if self.rebase and self.staged:
            self.rebase = False
            first = returned - len(self.staged) + 1
            live = [v[-1] for v in self.nodes.values()] + [v[-1] for v in self.edges.values()]
            assert max(live, default=0) < first <= self.staged[0][3]
            shift = first - self.staged[0][3]
            self.staged = [(kind, key, value, lsn + shift) for kind, key, value, lsn in self.staged]
            self.lsn += shift
        expected = self.staged[-1][3] if self.staged else None
        assert returned == expected
        for kind, key, value, lsn in self.staged:
            table = self.nodes if kind == "node" else self.edges
            if value is None:
                table.pop(key, None)
            else:
                table[key] = (*value, lsn)
        self.staged = []

    def node_dict(self, node_id):
        labels, props, lsn = self.nodes[node_id]
        names = sorted(labels)
        return {"id": node_id, "label": names[0] if names else "", "labels": names, "lsn": lsn,
                "schema_version": 0, "properties": dict(sorted(props.items()))}

    def edge_dict(self, key):
        props, lsn = self.edges[key]
        return {"edge_type": key[0], "src": key[1], "dst": key[2], "lsn": lsn,
                "properties": dict(sorted(props.items()))}


def step(rng, client, model, ids):
    op = rng.randrange(10)
    node = rng.choice(ids)
    if op < 3:
        label = rng.choice(LABELS)
        props = random_props(rng)
        client.upsert_node(label, node, props)
        model.stage("node", node, ({label}, props))
    elif op < 5:
        labels = rng.sample(LABELS, rng.randrange(len(LABELS) + 1))
        props = random_props(rng)
        client.upsert_node_with_labels(labels + labels[:1], node, props)
        model.stage("node", node, (set(labels), props))
    elif op < 6:
        client.tombstone_node(rng.choice(LABELS), node)
        model.stage("node", node)
    elif op < 9:
        key = (rng.choice(TYPES), node, rng.choice(ids))
        props = random_props(rng)
        client.upsert_edge(*key, props)
        model.stage("edge", key, (props,))
    else:
        key = (rng.choice(TYPES), node, rng.choice(ids))
        client.tombstone_edge(*key)
        model.stage("edge", key)


def check(client, model, ids):
    live = sorted(model.nodes)
    for label in LABELS + [""]:
        expected = [model.node_dict(n) for n in live if label == "" or label in model.nodes[n][0]]
        assert client.scan_label(label) == expected
    for label in LABELS + [""]:
        table = client.scan_label_arrow(label)
        nodes = [model.node_dict(n) for n in live if label == "" or label in model.nodes[n][0]]
        names = sorted({k for n in nodes for k in n["properties"]})
        assert table.column_names == ["id", "label", "labels", "lsn", "schema_version"] + names
        assert table.to_pylist() == [
            {k: v for k, v in n.items() if k != "properties"} | {k: n["properties"].get(k) for k in names}
            for n in nodes
        ]
    for node in ids:
        for label in LABELS + [""]:
            present = node in model.nodes and (label == "" or label in model.nodes[node][0])
            assert client.lookup_node(label, node) == (model.node_dict(node) if present else None)
    for edge_type in TYPES:
        keys = sorted(k for k in model.edges if k[0] == edge_type)
        assert client.scan_edge_type(edge_type) == [model.edge_dict(k) for k in keys]
        for node in ids:
            out = sorted((k for k in keys if k[1] == node), key=lambda k: k[2])
            assert client.out_edges(edge_type, node) == [model.edge_dict(k) for k in out]
            into = sorted((k for k in keys if k[2] == node), key=lambda k: k[1])
            assert client.in_edges(edge_type, node) == [model.edge_dict(k) for k in into]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_reads_agree_with_the_model(file_uri, seed):
    rng = random.Random(seed)
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(8)]
    model = Model()
    client = Client(file_uri)
    for _ in range(12):
        for _ in range(rng.randrange(1, 12)):
            step(rng, client, model, ids)
        if rng.random() < 0.3:
            check(client, model, ids)  # staged work stays invisible
        model.commit(client.commit())
        check(client, model, ids)
        if rng.random() < 0.3:
            assert client.flush() is None  # the same answers from level-0 tables
            check(client, model, ids)
        if rng.random() < 0.3:
            report = client.compact()  # and from the tables merged below them
            assert report["applied"] == (report["source_ssts_removed"] > 0)
            check(client, model, ids)
        if rng.random() < 0.25:
            # Staged work is lost with the client, and its LSNs are free again.
            for _ in range(rng.randrange(3)):
                step(rng, client, model, ids)
            model.lsn -= len(model.staged)
            model.staged = []
            model.compacted |= client.merged
            del client
            client = Client(file_uri)
            model.reopened()
            check(client, model, ids)
