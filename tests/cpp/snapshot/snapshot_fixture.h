#pragma once

// Memtable maps built by hand, so reads can be checked against exact LSNs,
// labels and staged overlays without a writer session.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/store/memory_store.h"
#include "storage/memtable/memtable.h"
#include "storage/snapshot/snapshot.h"
#include "storage/record/write_record.h"

namespace velk::snapshot_test {

// An id whose first byte is `first` and last byte is `last`.
inline NodeId id(uint8_t first, uint8_t last = 0) {
  Uuid::Bytes b{};
  b[0] = first;
  b[15] = last;
  return NodeId(b);
}

inline SharedBytes node_payload(std::vector<uint32_t> labels, PropertyMap props = {}) {
  auto r = NodeWriteRecord{std::move(props), 1, std::move(labels)}.to_json();
  EXPECT_TRUE(r.has_value());
  return *r;
}

inline SharedBytes edge_payload(PropertyMap props = {}) {
  auto r = encode_edge_write_record(props, 1);
  EXPECT_TRUE(r.has_value());
  return *r;
}

// Labels known to every fixture: A = 0, B = 1, C = 2.
struct Fixture {
  MemtableMap committed;
  MemtableMap staged;
  std::shared_ptr<ResolvedManifest> manifest = [] {
    auto m = std::make_shared<ResolvedManifest>();
    m->manifest.label_dict = LabelDict::from_names({"A", "B", "C"});
    m->manifest.version = 7;
    return m;
  }();
  LabelDict working = LabelDict::from_names({"A", "B", "C"});
  StoreHandle store{InMemoryStore::create(), "", "ns"};
  std::shared_ptr<MemtableIndexState> state = std::make_shared<MemtableIndexState>(1);
  EngineCaches caches{std::nullopt, nullptr, std::make_shared<NodeCache>(1 << 20)};
  bool node_staged = false;

  void node(MemtableMap& m, const NodeId& n, uint64_t lsn, std::vector<uint32_t> labels, PropertyMap props = {}) {
    m.insert(MemKey::node(n), lsn, node_payload(std::move(labels), std::move(props)));
  }
  void tomb(MemtableMap& m, const NodeId& n, uint64_t lsn) { m.insert(MemKey::node(n), lsn, nullptr); }
  void edge(MemtableMap& m, const std::string& t, const NodeId& s, const NodeId& d, uint64_t lsn,
            PropertyMap props = {}) {
    m.insert(MemKey::edge(t, s, d), lsn, edge_payload(std::move(props)));
  }
  void edge_tomb(MemtableMap& m, const std::string& t, const NodeId& s, const NodeId& d, uint64_t lsn) {
    m.insert(MemKey::edge(t, s, d), lsn, nullptr);
  }

  SnapshotSource source() const {
    SnapshotSource s;
    s.store = &store;
    s.manifest_state = manifest;
    s.memtable_map = &committed;
    s.staged_map = &staged;
    s.working_labels = &working;
    s.has_staged_writes = node_staged;
    s.memtable = state;
    s.caches = &caches;
    return s;
  }
  Snapshot read() const { return Snapshot::capture(source()); }
  Snapshot write() const { return Snapshot::capture_for_write(source()); }
};

template <class T>
T ok(StorageResult<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(*r);
}

}  // namespace velk::snapshot_test
