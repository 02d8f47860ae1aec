#pragma once

// Helpers for tests of the flush's table build: build inputs from memtable
// maps, the bytes of built objects, and uploads as the flush would do them.

#include <gtest/gtest.h>

#include <string>

#include "storage/lsm_base/flush_types.h"
#include "storage/memtable/memtable.h"
#include "storage/store/spooled_object.h"

namespace velk::flush_test {

// A node id ordered by `first`, its leading byte.
inline NodeId nid(uint8_t first) {
  Uuid::Bytes b{};
  b[0] = first;
  b[15] = 1;
  return NodeId(b);
}

// The build input of a memtable map, grouped as the flush groups it.
inline FlushBuildInput input_of(const MemtableMap& map, const StoreHandle& store, const Schema& schema,
                                std::vector<std::string> labels) {
  FlushBuildInput in;
  in.store = store;
  in.schema = schema;
  in.label_dict = std::move(labels);
  MemtableEntries walk(map.tree());
  while (auto r = walk.next()) {
    if (r->key.is_node()) {
      in.nodes.push_back(FlushNodeEntry{r->key.as_node().id, r->payload, r->lsn});
    } else {
      const auto& e = r->key.as_edge();
      in.edges[e.edge_type].push_back(FlushEdgeEntry{e.src, e.dst, r->payload, r->lsn});
    }
  }
  return in;
}

inline std::string bytes_of(SpooledObject obj) {
  auto reader = rewind_spool_files(std::move(obj));
  EXPECT_TRUE(reader) << reader.error().to_string();
  std::string out;
  while (reader) {
    auto part = reader->next_part(1 << 20);
    EXPECT_TRUE(part) << part.error().to_string();
    if (!part || !*part) break;
    out += (*part)->view();
  }
  return out;
}

inline std::string bytes_of(ObjectPayload payload) {
  if (auto* shared = std::get_if<SharedChunks>(&payload.form)) {
    std::string out;
    for (const auto& c : shared->chunks) out += c.view();
    return out;
  }
  return bytes_of(std::move(std::get<SpooledObject>(payload.form)));
}

inline void put(ObjectStore& store, const ObjectPath& path, std::string bytes) {
  auto r = store.put(path, Bytes(std::move(bytes)));
  EXPECT_TRUE(r.has_value());
}

// Every object of the tables, stored under its path.
inline void upload_all(ObjectStore& store, std::vector<FlushedSst>& tables) {
  for (FlushedSst& t : tables) {
    put(store, t.main.path, bytes_of(std::move(t.main.payload)));
    if (t.bloom) put(store, t.bloom->path, std::string(t.bloom->bytes.view()));
    for (PendingUpload& s : t.sidecars) put(store, s.path, bytes_of(std::move(s.payload)));
  }
}

template <class T>
T ok(StorageResult<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(*r);
}

}  // namespace velk::flush_test
