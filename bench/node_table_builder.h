#pragma once

// Node tables for the read benchmarks, written as a flush would write them
// (Parquet table, bloom sidecar, property pages) into a store and listed in
// a manifest state of their own.

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/manifest/manifest.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/manifest_store/sst_index.h"
#include "storage/sst/nodes/bloom_filter.h"
#include "storage/sst/nodes/node_property_pages_writer.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/store/store_handle.h"

namespace velk::bench_tables {

struct Row {
  NodeId id;
  uint64_t lsn = 0;
  PropertyMap properties;
};

// A uniformly random id.
inline NodeId random_id(std::mt19937_64& rng) {
  Uuid::Bytes b{};
  const uint64_t hi = rng(), lo = rng();
  for (int k = 0; k < 8; ++k) {
    b[7 - k] = static_cast<uint8_t>(hi >> (8 * k));
    b[15 - k] = static_cast<uint8_t>(lo >> (8 * k));
  }
  return NodeId(b);
}

inline void die(const char* what) {
  fmt::print(stderr, "{}\n", what);
  std::abort();
}

// Rows must ascend by id. Returns the descriptor, already appended to the
// state's manifest (the caller rebuilds the index once at the end).
inline SstDescriptor add_table(const StoreHandle& store, ResolvedManifest& state, const LabelDef& label,
                               const std::vector<Row>& rows, uint32_t number, bool bloom, bool pages) {
  NodeSstWriterOptions options;
  auto writer = NodeSstWriter::create(label, options, 16384);
  if (!writer) die("writer");
  Uuid::Bytes idb{};
  idb[0] = 0x5a;
  idb[14] = static_cast<uint8_t>(number >> 8);
  idb[15] = static_cast<uint8_t>(number);
  auto pp = NodePropertyPagesWriter::create(NodePropertyLimits{}, idb);
  if (!pp) die("pages writer");
  BloomFilter filter = BloomFilter::with_capacity(rows.size(), 10);
  uint64_t ordinal = 0;
  for (const Row& r : rows) {
    auto json = NodeWriteRecord{r.properties, 1, {0}}.to_json();
    (*writer)->push(NodeSstRow{*json, r.id, r.lsn});
    if ((*writer)->pending_full() && !(*writer)->write_batch()) die("write batch");
    if (pages && !pp->push_rows(r.id.bytes(), ordinal++, r.properties)) die("pages row");
    filter.insert(std::span<const uint8_t, 16>(r.id.bytes().data(), 16));
  }
  auto out = NodeSstWriter::finish(std::move(*writer));
  if (!out) die("finish");
  const std::string stem = fmt::format("sst/level0/{:06}", number);
  const std::string root = store.prefix.empty() ? store.namespace_name : store.prefix + "/" + store.namespace_name;
  auto put = [&](const std::string& relative, std::string bytes) {
    if (!store.store->put(ObjectPath::from_text(root + "/" + relative), Bytes(std::move(bytes)))) die("put");
  };
  SstDescriptor d;
  d.id = Uuid(idb);
  d.kind = SstKind::Nodes;
  d.scope = label.name;
  d.path = stem + "-nodes.parquet";
  d.size_bytes = out->bytes.size();
  d.row_count = out->row_count;
  d.min_key = out->min_key.bytes();
  d.max_key = out->max_key.bytes();
  d.min_lsn = out->min_lsn;
  d.max_lsn = out->max_lsn;
  d.kind_specific.value = kind_stats::NodesStats{out->tombstone_count};
  put(d.path, std::string(out->bytes.view()));
  if (bloom) {
    auto bytes = filter.encode();
    put(stem + ".bloom", std::string(bytes.begin(), bytes.end()));
    d.bloom = BloomDescriptor{stem + ".bloom", static_cast<uint32_t>(bytes.size()), rows.size(), 10,
                              static_cast<uint32_t>(filter.block_count()), 0};
  }
  if (pages) {
    auto done = std::move(*pp).finish();
    if (!done) die("pages finish");
    NodePropertyPagesDescriptor desc{d.id, d.id, stem + ".npp", done->object_length, 1, done->node_count,
                                     done->cell_count, done->property_count, done->page_count, done->object_digest};
    auto bytes = std::move(*done).into_bytes();
    if (!bytes) die("pages bytes");
    put(desc.path, std::move(*bytes));
    d.node_locator = NodeLocatorDescriptor{stem + ".nloc2", 0, d.row_count, desc};
  }
  state.manifest.ssts.push_back(d);
  return d;
}

inline void finish_state(ResolvedManifest& state) {
  state.sst_index = std::make_shared<const SstIndex>(SstIndex::build(state.manifest));
}

}  // namespace velk::bench_tables
