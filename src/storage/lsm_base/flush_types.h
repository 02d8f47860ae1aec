#pragma once

// The records a flush passes between its table build, its uploads and its
// publish: what the build reads (FlushBuildInput), the objects it made
// (FlushedSst, PendingUpload, ObjectPayload), and the build's entry point.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/schema.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/record/write_record.h"
#include "storage/store/shared_buffer.h"
#include "storage/storage_error.h"
#include "storage/store/object_store.h"
#include "storage/store/spooled_object.h"
#include "storage/store/store_handle.h"

namespace velk {

// One node of the frozen memtable. The payload is the memtable's own bytes
// of the NodeWriteRecord JSON (shared, never copied); null for a tombstone.
struct FlushNodeEntry {
  NodeId id;
  SharedBytes payload;
  uint64_t lsn = 0;

  bool is_tombstone() const { return payload == nullptr; }
};

// One edge of the frozen memtable; the payload is the EdgeWriteRecord JSON,
// null for a tombstone.
struct FlushEdgeEntry {
  NodeId src;
  NodeId dst;
  SharedBytes payload;
  uint64_t lsn = 0;

  bool is_tombstone() const { return payload == nullptr; }
};

// std::allocator, except that a resize leaves the new elements raw for the
// caller to construct in place (every one of them, before anything reads or
// destroys the list). The flush's grouping sizes a million-edge list once and
// fills it in parts on the pool: zeroing it first was a serial pass that also
// faulted every page in on one thread.
template <class T>
struct RawOnResizeAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = RawOnResizeAllocator<U>;
  };
  RawOnResizeAllocator() = default;
  template <class U>
  RawOnResizeAllocator(const RawOnResizeAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

using FlushNodeList = std::vector<FlushNodeEntry, RawOnResizeAllocator<FlushNodeEntry>>;
// A type's edges in (source, destination) order.
using FlushEdgeList = std::vector<FlushEdgeEntry, RawOnResizeAllocator<FlushEdgeEntry>>;

// Edge entries by edge-type name (byte order).
using FlushEdgeGroups = std::map<std::string, FlushEdgeList, std::less<>>;

struct FlushedSst;
struct PendingUpload;
class ExactRecordsAhead;

// Everything the table build reads. The store handle only names objects:
// the build writes nothing to the store.
struct FlushBuildInput {
  StoreHandle store;
  Schema schema;
  // Label names in id order, as the base manifest holds them.
  std::vector<std::string> label_dict;
  // Ascending by id, one entry per id.
  FlushNodeList nodes;
  FlushEdgeGroups edges;
  // When set, the build hands each table here as soon as it is complete
  // (from any thread, before the build returns), and the flush may take its
  // uploads (main object, sidecars, bloom) to start them while other tables
  // are still being built. A table whose uploads were taken keeps its
  // descriptor and an empty main path.
  std::function<void(FlushedSst&)> table_built;
  // When set with table_built, the parallel build hands a Nodes table's
  // sidecars here as each of them is done, before the table is complete
  // (the node locator is the largest object of a flush and is done long
  // before the Parquet file): the hook takes the uploads out of the vector,
  // and the table is handed over later without them. Called from any
  // thread, with the id of the table the objects belong to.
  std::function<void(const Uuid&, std::vector<PendingUpload>&)> sidecars_built;
  // Exact node records encoded before the build, taken for the rows they
  // match; the build settles it before reading.
  std::shared_ptr<ExactRecordsAhead> exact_ahead;
};

// The bytes of one built object, in one of two forms:
//  - SharedChunks: immutable in-memory chunks, uploaded by one put below
//    5 MiB and as 5 MiB multipart parts from 5 MiB on;
//  - SpooledObject: in-memory chunks followed by spool files (in that
//    order), uploaded through the spooled-object upload, which checks the
//    exact length and verifies the stored size.
// Dropping a payload closes its spool files and frees its chunks.
struct SharedChunks {
  std::vector<SharedBuffer> chunks;
  // When set, an unnamed spool file holding exactly these bytes, which a
  // local store may move into place instead of writing them.
  std::shared_ptr<const SpoolFile> file = nullptr;

  uint64_t size() const {
    uint64_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
  }
};

struct ObjectPayload {
  std::variant<SharedChunks, SpooledObject> form;

  static ObjectPayload shared(SharedBuffer bytes) {
    SharedChunks c;
    c.chunks.push_back(std::move(bytes));
    return ObjectPayload{std::move(c)};
  }
  static ObjectPayload shared(std::vector<SharedBuffer> chunks) { return ObjectPayload{SharedChunks{std::move(chunks)}}; }
  static ObjectPayload spooled(SpooledObject obj) { return ObjectPayload{std::move(obj)}; }

  // The object's length in bytes (the spooled form's declared length).
  uint64_t size() const;
};

// What the spooled upload needs beside the bytes: the part size and how many
// parts may be in flight (both non-zero).
struct MultipartSettings {
  uint64_t part_size = kMinPartBytes;
  uint64_t concurrency = kDefaultUploadConcurrency;
};

// One object to upload: its full object path (paths::join of the store's
// prefix, the namespace and the object's name), its bytes and the spooled
// upload's settings. `expected_length` is the length the stored object must
// have; for the shared form it is the sum of the chunks.
struct PendingUpload {
  ObjectPath path;
  ObjectPayload payload;
  uint64_t expected_length = 0;
  MultipartSettings multipart;
  // Told what the put reported, once the object is in place.
  std::function<void(const PutResult&)> uploaded;

  // A pending upload whose expected length is the payload's size.
  static PendingUpload of(ObjectPath path, ObjectPayload payload, MultipartSettings multipart = {}) {
    const uint64_t n = payload.size();
    return PendingUpload{std::move(path), std::move(payload), n, multipart};
  }
};

// The bloom sidecar of a table, held in memory.
struct BloomSidecarUpload {
  ObjectPath path;
  SharedBuffer bytes;
};

// One table the build produced: its descriptor, the table object itself,
// its sidecars in upload order and its bloom sidecar when it has one.
struct FlushedSst {
  SstDescriptor descriptor;
  PendingUpload main;
  std::vector<PendingUpload> sidecars;
  std::optional<BloomSidecarUpload> bloom;
};

// Builds the level-0 tables of one flush: the Nodes table with its sidecars
// when there is a node entry, then for every edge type its forward and its
// inverse table. Runs to completion on the calling thread and writes nothing
// to the store; every byte lies in memory or in spool files until uploaded.
// On failure nothing is returned and every spool file is closed.
StorageResult<std::vector<FlushedSst>> build_flush_tables(const FlushBuildInput& input);

}  // namespace velk
