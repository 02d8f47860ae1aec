#pragma once

// Edge tables written with the table writer, uploaded to the fixture's
// memory store and listed in its manifest, so snapshot reads meet real
// forward and inverse tables (no flush involved), with the edge-point
// sidecar of forward tables whose path ends in ".ep.csr".

#include <map>
#include <string>
#include <vector>

#include "snapshot/snapshot_fixture.h"
#include "sst_edges/edge_test_util.h"
#include "storage/manifest_store/sst_index.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/sst/nodes/bloom_filter.h"

namespace velk::snapshot_test {

// One stored version of an edge: none for a tombstone.
struct StoredEdge {
  NodeId src;
  NodeId dst;
  uint64_t lsn = 0;
  std::optional<PropertyMap> props;
};

// Writes the table of `edges` (any order) for one direction, uploads it as
// "ns/<path>" and returns its manifest record. Properties named in
// `declared` go to their columns, the others to the overflow object.
inline SstDescriptor write_edge_table(Fixture& f, const std::string& path, const std::string& type,
                                      EdgeDirection direction, std::vector<StoredEdge> edges,
                                      const std::vector<std::string>& declared = {}, uint8_t min_offsets_bits = 24) {
  const bool fwd = direction == EdgeDirection::Outgoing;
  auto key = [&](const StoredEdge& e) { return std::make_pair(fwd ? e.src : e.dst, fwd ? e.dst : e.src); };
  std::sort(edges.begin(), edges.end(), [&](const StoredEdge& a, const StoredEdge& b) { return key(a) < key(b); });
  EdgeSstWriterOptions o;
  o.edge_type = type;
  o.property_names = declared;
  o.direction = fwd ? EdgeSstDirection::Forward : EdgeSstDirection::Inverse;
  o.min_offsets_bits = min_offsets_bits;
  auto w = EdgeSstWriter::create(std::move(o));
  for (const StoredEdge& e : edges) {
    EdgeSstRecord r;
    r.key = key(e).first.bytes();
    r.partner = key(e).second.bytes();
    r.lsn = e.lsn;
    r.tombstone = !e.props;
    r.property_values.resize(declared.size());
    if (e.props) {
      std::vector<PropertyMap::Entry> rest;
      for (const auto& [name, value] : *e.props) {
        auto it = std::find(declared.begin(), declared.end(), name);
        if (it != declared.end()) {
          r.property_values[it - declared.begin()] = value.to_json_string();
        } else {
          rest.push_back({name, value});
        }
      }
      if (!rest.empty()) {
        std::string text;
        PropertyMap::from_entries(std::move(rest)).to_json(text);
        r.overflow_json = text;
      }
    }
    auto pushed = w.push_edge(r);
    EXPECT_TRUE(pushed) << pushed.error().to_string();
  }
  auto out = std::move(w).finish();
  EXPECT_TRUE(out) << out.error().to_string();
  const std::string bytes = edgetest::object_bytes(*out);
  EXPECT_TRUE(f.store.store->put(ObjectPath::from_text("ns/" + path), Bytes(bytes)));

  SstDescriptor d;
  d.kind = fwd ? SstKind::EdgesFwd : SstKind::EdgesInv;
  d.scope = type;
  d.path = path;
  d.size_bytes = bytes.size();
  d.row_count = out->edge_count;
  d.min_key = out->min_key;
  d.max_key = out->max_key;
  d.min_lsn = out->min_lsn;
  d.max_lsn = out->max_lsn;
  kind_stats::EdgesStats st;
  st.key_count = out->key_count;
  st.tombstone_count = out->tombstone_count;
  d.kind_specific.value = st;
  // A forward table named "<stem>.ep.csr" gets its edge-point sidecar
  // beside it, as flush writes them.
  if (auto sidecar = edge_point_sidecar_path(d); sidecar && out->edge_point_sidecar) {
    SpooledObject obj = std::move(*out->edge_point_sidecar).into_object();
    std::string body;
    for (const SpoolFile& file : obj.files) body += edgetest::read_spool(file);
    EXPECT_TRUE(f.store.store->put(ObjectPath::from_text("ns/" + *sidecar), Bytes(std::move(body))));
  }
  return d;
}

// A bloom sidecar over `keys`, uploaded beside the table and recorded in it.
inline void attach_bloom(Fixture& f, SstDescriptor& d, const std::vector<NodeId>& keys) {
  BloomFilter bloom = BloomFilter::with_capacity(keys.size(), 10);
  for (const NodeId& k : keys) bloom.insert(k.bytes());
  const auto body = bloom.encode();
  BloomDescriptor b;
  b.path = d.path + ".bloom";
  b.size_bytes = static_cast<uint32_t>(body.size());
  b.key_count = keys.size();
  b.bits_per_key = 10;
  b.block_count = static_cast<uint32_t>(bloom.block_count());
  EXPECT_TRUE(f.store.store->put(ObjectPath::from_text("ns/" + b.path),
                                 Bytes(std::string(body.begin(), body.end()))));
  d.bloom = b;
}

inline void list_tables(Fixture& f, std::vector<SstDescriptor> ssts) {
  f.manifest->manifest.ssts = std::move(ssts);
  f.manifest->sst_index = std::make_shared<const SstIndex>(SstIndex::build(f.manifest->manifest));
}

}  // namespace velk::snapshot_test
