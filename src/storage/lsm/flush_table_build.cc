#include "storage/lsm/flush_table_build.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/timestamp.h"
#include "core/uuid.h"
#include "storage/index/node_locator_sidecar.h"
#include "storage/lsm/flush_edge_tables.h"
#include "storage/lsm/flush_sidecars.h"
#include "storage/lsm/node_index_builds.h"
#include "storage/lsm/node_row_sinks.h"
#include "storage/sst/nodes/exact_node_record.h"
#include "storage/sst/nodes/node_property_limits.h"
#include "storage/sst/nodes/node_property_pages_writer.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_stats.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

constexpr uint64_t kRowBufferRows = 16384;

// Which of two declarations of one name the index set keeps: a text or
// boolean one, else one whose values the equality index keys (see the
// scratch) over a vector or JSON one.
int declaration_rank(const DataType& t) {
  if (t.kind() == DataTypeKind::Bool || t.kind() == DataTypeKind::Utf8 || t.kind() == DataTypeKind::LargeUtf8) return 2;
  return !t.is_vector() && t.kind() != DataTypeKind::Json ? 1 : 0;
}

StorageResult<NodeSstOutput> write_nodes_parquet(const FlushBuildInput& input) {
  auto writer = VELK_TRY(NodeSstWriter::create(LabelDef{}, node_table_writer_options(input.nodes.size()), kRowBufferRows));
  for (const FlushNodeEntry& e : input.nodes) {
    writer->push(NodeSstRow{e.payload, e.id, e.lsn});
    if (writer->pending_full()) {
      if (auto written = writer->write_batch(); !written) {
        NodeSstWriter::release(std::move(writer));
        return std::unexpected(std::move(written).error());
      }
    }
  }
  return NodeSstWriter::finish(std::move(writer));
}

StorageResult<FlushedSst> build_nodes_table(const FlushBuildInput& input) {
  NodeSstOutput table = VELK_TRY(write_nodes_parquet(input));
  const Uuid id = Uuid::new_v7();
  const std::string name = node_sst::flush_object_name(id);

  FlushedSst out;
  SstDescriptor& d = out.descriptor;
  if (auto bloom = build_bloom_sidecar(input.store, id, "nodes", "", table.bloom)) {
    d.bloom = std::move(bloom->descriptor);
    out.bloom = std::move(bloom->object);
  }

  const std::vector<PropertyDefRepr> index_properties = collect_index_property_defs(input.schema);
  NodeRowSinks sinks =
      VELK_TRY(NodeRowSinks::create(VELK_TRY(NodeIndexScratches::create(index_properties, input.schema.indexes)), id));
  for (const FlushNodeEntry& e : input.nodes) VELK_TRY(sinks.push(NodeSstRow{e.payload, e.id, e.lsn}, nullptr));

  NodeIndexBuilds indexes = VELK_TRY(std::move(sinks.indexes).finish(input.store, 0, id, ""));
  d.unique_property_indices = std::move(indexes.unique);
  d.equality_property_indices = std::move(indexes.equality);
  d.composite_equality_indices = std::move(indexes.composite);
  d.label_index = std::move(indexes.label_index);
  out.sidecars = std::move(indexes.uploads);

  NodeLocatorSidecar sidecar = VELK_TRY(std::move(sinks.access.locator).finish());
  std::optional<NodePropertyPagesOutput> pages;
  if (sinks.access.pages) {
    pages = VELK_TRY(std::move(*sinks.access.pages).finish());
    if (Uuid(pages->parent_sst_id) != id || pages->node_count != table.row_count) {
      return std::unexpected(StorageError::invariant("node property pages are not bound to their Nodes SST"));
    }
  }
  NodeAccessObjects access = VELK_TRY(node_access_objects(input.store, 0, id, id, std::move(sidecar), std::move(pages)));
  for (PendingUpload& u : access.uploads) out.sidecars.push_back(std::move(u));
  d.created_at = timestamp::now();

  std::vector<LabelDef> labels;
  labels.reserve(input.schema.labels.size());
  for (const auto& [label, def] : input.schema.labels) labels.push_back(def);
  d.per_label_property_stats = std::move(sinks.stats).build_per_label(labels, input.label_dict);

  d.id = id;
  d.kind = SstKind::Nodes;
  d.level = 0;
  d.path = fmt::format("sst/level0/{}", name);
  describe_nodes_table(d, table);
  d.node_locator = std::move(access.descriptor);
  out.main = PendingUpload::of(paths::sst_level_dir(input.store, 0, name), ObjectPayload::shared(std::move(table.bytes)));
  return out;
}

}  // namespace

void describe_nodes_table(SstDescriptor& d, NodeSstOutput& table) {
  d.size_bytes = table.bytes.size();
  d.row_count = table.row_count;
  d.min_key = table.min_key.bytes();
  d.max_key = table.max_key.bytes();
  d.min_lsn = table.min_lsn;
  d.max_lsn = table.max_lsn;
  d.schema_version_min = table.min_schema_version;
  d.schema_version_max = table.max_schema_version;
  d.property_stats = std::move(table.column_stats);
  d.kind_specific.value = kind_stats::NodesStats{table.tombstone_count};
}

std::vector<PropertyDefRepr> collect_index_property_defs(const Schema& schema) {
  std::map<std::string, PropertyDefRepr, std::less<>> by_name;
  for (const auto& [label, def] : schema.labels) {
    for (const PropertyDefRepr& p : def.properties) {
      if (!p.indexed && !p.unique) continue;
      auto [it, inserted] = by_name.try_emplace(p.name, p);
      if (!inserted && declaration_rank(p.data_type) > declaration_rank(it->second.data_type)) it->second = p;
    }
  }
  std::vector<PropertyDefRepr> out;
  out.reserve(by_name.size());
  for (auto& [name, p] : by_name) {
    p.indexed = true;
    p.unique = false;
    out.push_back(std::move(p));
  }
  return out;
}

StorageResult<std::vector<FlushedSst>> build_flush_tables(const FlushBuildInput& input) {
  std::vector<FlushedSst> out;
  if (!input.nodes.empty()) out.push_back(VELK_TRY(build_nodes_table(input)));
  for (const auto& [type, entries] : input.edges) VELK_TRY(build_flush_edge_tables(input, type, entries, out));
  return out;
}

}  // namespace velk
