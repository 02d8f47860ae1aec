#include "storage/lsm/flush_edge_tables.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "core/timestamp.h"
#include "storage/lsm/flush_sidecars.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

uint64_t distinct_keys(std::span<const EdgeSstRecord> rows) {
  uint64_t n = 1;
  for (size_t i = 1; i < rows.size(); ++i) n += rows[i].key != rows[i - 1].key;
  return n;
}

// Distinct destinations of forward rows taken in inverse order.
uint64_t distinct_partners(std::span<const EdgeSstRecord> rows, std::span<const size_t> order) {
  uint64_t n = 1;
  for (size_t i = 1; i < order.size(); ++i) n += rows[order[i]].partner != rows[order[i - 1]].partner;
  return n;
}

}  // namespace

const char* edge_direction_word(EdgeSstDirection d) {
  return d == EdgeSstDirection::Forward ? "edges-fwd" : "edges-inv";
}

EdgeTableNames edge_table_names(const Uuid& id, EdgeSstDirection direction, std::string_view edge_type,
                                bool has_point_sidecar) {
  const std::string text = id.to_string();
  const char* dir = edge_direction_word(direction);
  const std::string type_part = paths::object_name_part(edge_type);
  return EdgeTableNames{fmt::format("{}-{}-{}.{}csr", text, dir, type_part, has_point_sidecar ? "ep." : ""),
                        fmt::format("{}-{}-{}.epidx", text, dir, type_part)};
}

namespace {

// Decodes entries [begin, end) into rows at the same positions of `out`.
struct EdgeRowsPart {
  std::optional<StorageError> error;
  bool any_live = false;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
};

EdgeRowsPart decode_edge_rows(std::span<const std::string_view> names, std::span<const FlushEdgeEntry> entries,
                              std::span<EdgeSstRecord> out) {
  EdgeRowsPart part;
  for (size_t i = 0; i < entries.size(); ++i) {
    const FlushEdgeEntry& e = entries[i];
    EdgeSstRecord& row = out[i];
    row.property_values.resize(names.size());
    row.key = e.src.bytes();
    row.partner = e.dst.bytes();
    row.lsn = e.lsn;
    row.tombstone = e.is_tombstone();
    if (row.tombstone) continue;
    auto record = EdgeWriteRecord::from_json(*e.payload);
    if (!record) {
      part.error = StorageError(std::move(record).error());
      return part;
    }
    if (names.empty()) {
      // Nothing declared: the overflow object is the whole map, written as
      // it is rather than copied entry by entry into a new one.
      if (!record->properties.empty()) {
        std::string text;
        text.reserve(128);
        record->properties.to_json(text);
        row.overflow_json = std::move(text);
      }
    } else {
      std::vector<PropertyMap::Entry> rest;
      for (const PropertyMap::Entry& entry : record->properties) {
        auto slot = std::find(names.begin(), names.end(), entry.first);
        if (slot == names.end()) {
          rest.push_back(entry);
          continue;
        }
        std::string text;
        text.reserve(128);
        entry.second.to_json(text);
        row.property_values[slot - names.begin()] = std::move(text);
      }
      if (!rest.empty()) {
        std::string text;
        text.reserve(128);
        PropertyMap::from_entries(std::move(rest)).to_json(text);
        row.overflow_json = std::move(text);
      }
    }
    const uint64_t v = record->schema_version;
    part.schema_version_min = part.any_live ? std::min(part.schema_version_min, v) : v;
    part.schema_version_max = part.any_live ? std::max(part.schema_version_max, v) : v;
    part.any_live = true;
  }
  return part;
}

// Types from this many edges are decoded in parts at once.
constexpr size_t kEdgeRowsPerPart = 4096;

}  // namespace

StorageResult<FlushEdgeRows> flush_edge_rows(const EdgeTypeDef* declared, std::span<const FlushEdgeEntry> entries,
                                             runtime::Runtime* rt) {
  std::vector<std::string_view> names;
  if (declared) {
    for (const PropertyDef& p : declared->properties) names.push_back(p.name);
  }
  FlushEdgeRows out;
  out.rows.resize(entries.size());
  const size_t n = entries.size();
  const size_t parts =
      rt ? std::clamp<size_t>(n / kEdgeRowsPerPart, 1, std::max<size_t>(rt->worker_count(), 1)) : 1;
  std::vector<EdgeRowsPart> done(parts);
  auto run = [&](size_t p) {
    const size_t begin = n * p / parts, end = n * (p + 1) / parts;
    done[p] = decode_edge_rows(names, entries.subspan(begin, end - begin),
                               std::span<EdgeSstRecord>(out.rows).subspan(begin, end - begin));
  };
  {
    // Each part writes only its own rows and slot; all are joined before the
    // rows are read. One no pool thread can take at once (the caller is a
    // pool thread itself), or dropped with the runtime, is decoded here.
    std::vector<std::pair<size_t, runtime::Future<void>>> spawned;
    for (size_t p = 1; p < parts; ++p) spawned.emplace_back(p, rt->spawn_blocking_or_inline([&run, p] { run(p); }));
    run(0);
    for (auto& [p, f] : spawned) {
      if (!f.try_get()) run(p);
    }
  }
  // The first failing entry in order, as one pass over the type meets it.
  bool any_live = false;
  for (EdgeRowsPart& part : done) {
    if (part.error) return std::unexpected(std::move(*part.error));
    if (!part.any_live) continue;
    out.schema_version_min = any_live ? std::min(out.schema_version_min, part.schema_version_min) : part.schema_version_min;
    out.schema_version_max = any_live ? std::max(out.schema_version_max, part.schema_version_max) : part.schema_version_max;
    any_live = true;
  }
  return out;
}

namespace {

// A row's place in the inverse order: its destination and source as
// big-endian halves (integer order is their byte order), then its position.
struct InverseSortKey {
  uint64_t partner_hi, partner_lo, key_hi, key_lo;
  size_t row;
  bool operator<(const InverseSortKey& o) const {
    if (partner_hi != o.partner_hi) return partner_hi < o.partner_hi;
    if (partner_lo != o.partner_lo) return partner_lo < o.partner_lo;
    if (key_hi != o.key_hi) return key_hi < o.key_hi;
    if (key_lo != o.key_lo) return key_lo < o.key_lo;
    return row < o.row;
  }
};

uint64_t big_endian_half(const EdgeKey& k, size_t at) {
  uint64_t v;
  std::memcpy(&v, k.data() + at, 8);
  return __builtin_bswap64(v);
}

}  // namespace

std::vector<size_t> inverse_edge_order(std::span<const EdgeSstRecord> rows) {
  // (source, destination) pairs are unique within a type, so the order is
  // total and equals a stable sort of the exchanged rows. Sorted as packed
  // keys rather than positions compared through the rows: the comparisons
  // stay in cache.
  std::vector<InverseSortKey> keys(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const EdgeSstRecord& r = rows[i];
    keys[i] = InverseSortKey{big_endian_half(r.partner, 0), big_endian_half(r.partner, 8), big_endian_half(r.key, 0),
                             big_endian_half(r.key, 8), i};
  }
  std::sort(keys.begin(), keys.end());
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = keys[i].row;
  return order;
}

EdgeSstWriterOptions edge_table_writer_options(std::string_view edge_type, const EdgeTypeDef* declared,
                                               uint64_t expected_keys, EdgeSstDirection direction) {
  EdgeSstWriterOptions o;
  o.edge_type = std::string(edge_type);
  if (declared) {
    o.src_label = declared->src_label;
    o.dst_label = declared->dst_label;
    for (const PropertyDef& p : declared->properties) o.property_names.push_back(p.name);
  }
  o.expected_keys = std::max<uint64_t>(expected_keys, 1);
  o.bloom_bits_per_key = 10;
  o.fence_interval = 256;
  o.fence_min_keys = 65536;
  o.compress_property_pages = true;
  o.direction = direction;
  return o;
}

namespace {

// The first failing row of one consumer of a table's rows, with its error.
struct RowFailure {
  size_t row = 0;
  StorageError error;
};

}  // namespace

StorageResult<EdgeSstOutput> build_flushed_edge_table(std::string_view edge_type, const EdgeTypeDef* declared,
                                                      std::span<const EdgeSstRecord> rows,
                                                      EdgeSstDirection direction, std::optional<Uuid> id,
                                                      runtime::Runtime* rt) {
  EdgeSstWriterOptions options = edge_table_writer_options(edge_type, declared, distinct_keys(rows), direction);
  options.uuid = id;
  const bool beside = rt && direction == EdgeSstDirection::Forward;
  if (!beside) {
    EdgeSstWriter writer = EdgeSstWriter::create(std::move(options));
    for (const EdgeSstRecord& row : rows) VELK_TRY(writer.push_edge(row));
    return std::move(writer).finish();
  }

  // The writer pushes an edge's sidecar record before the edge itself, so
  // of two failures the one at the earlier row wins, the sidecar's at the
  // same row; the table's closing checks come before the sidecar's.
  options.point_sidecar = false;
  const std::vector<std::string> names = options.property_names;
  struct SidecarBuilt {
    std::optional<EdgePointSidecarBuilder> builder;
    std::optional<RowFailure> failure;
  };
  auto build_sidecar = [rows, &names, type = std::string(edge_type)] {
    SidecarBuilt out;
    out.builder.emplace(EdgePointSidecarLimits::from_env(), type, OverflowText::Canonical);
    for (size_t i = 0; i < rows.size(); ++i) {
      const EdgeSstRecord& r = rows[i];
      auto pushed = out.builder->push(r.key, r.partner, r.lsn, r.tombstone, r.overflow_json, names, r.property_values);
      if (!pushed) {
        out.failure = RowFailure{i, std::move(pushed).error()};
        break;
      }
    }
    return out;
  };
  auto sidecar = rt->spawn_blocking_or_inline(build_sidecar);
  EdgeSstWriter writer = EdgeSstWriter::create(std::move(options));
  std::optional<RowFailure> table_failure;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto pushed = writer.push_edge(rows[i]);
    if (!pushed) {
      table_failure = RowFailure{i, std::move(pushed).error()};
      break;
    }
  }
  // Joined before anything returns: the task reads the rows. One dropped
  // with the runtime never ran, and is built here.
  std::optional<SidecarBuilt> built = sidecar.try_get();
  if (!built) built = build_sidecar();
  if (built->failure && (!table_failure || built->failure->row <= table_failure->row)) {
    return std::unexpected(std::move(built->failure->error));
  }
  if (table_failure) return std::unexpected(std::move(table_failure->error));
  EdgeSstOutput out = VELK_TRY(std::move(writer).finish());
  out.edge_point_sidecar = VELK_TRY(std::move(*built->builder).finish(out.edge_count));
  return out;
}

StorageResult<EdgeSstOutput> build_inverse_edge_table(std::string_view edge_type, const EdgeTypeDef* declared,
                                                      std::span<const EdgeSstRecord> rows,
                                                      std::span<const size_t> order, std::optional<Uuid> id) {
  EdgeSstWriterOptions options =
      edge_table_writer_options(edge_type, declared, distinct_partners(rows, order), EdgeSstDirection::Inverse);
  options.uuid = id;
  EdgeSstWriter writer = EdgeSstWriter::create(std::move(options));
  for (const size_t i : order) VELK_TRY(writer.push_edge(rows[i], rows[i].partner, rows[i].key));
  return std::move(writer).finish();
}

SstDescriptor describe_edge_table(const EdgeSstOutput& table, std::string_view edge_type, uint32_t level,
                                  std::string_view name) {
  SstDescriptor d;
  d.id = table.uuid;
  d.kind = table.direction == EdgeSstDirection::Forward ? SstKind::EdgesFwd : SstKind::EdgesInv;
  d.scope = std::string(edge_type);
  d.level = level;
  d.path = fmt::format("sst/level{}/{}", level, name);
  d.created_at = timestamp::now();
  d.size_bytes = table.size;
  d.row_count = table.edge_count;
  d.min_key = table.min_key;
  d.max_key = table.max_key;
  d.min_lsn = table.min_lsn;
  d.max_lsn = table.max_lsn;
  d.kind_specific.value = kind_stats::EdgesStats{table.key_count, table.tombstone_count, table.histogram};
  return d;
}

FlushedSst bind_flushed_edge_table(const StoreHandle& store, std::string_view edge_type, EdgeSstOutput table,
                                   uint64_t schema_version_min, uint64_t schema_version_max) {
  const char* dir = edge_direction_word(table.direction);
  const std::string type_part = paths::object_name_part(edge_type);
  const bool has_point_sidecar = table.edge_point_sidecar.has_value();
  const EdgeTableNames names = edge_table_names(table.uuid, table.direction, edge_type, has_point_sidecar);
  const std::string& name = names.table;

  FlushedSst out;
  if (has_point_sidecar) {
    out.sidecars.push_back(PendingUpload::of(paths::sst_level_dir(store, 0, names.point_sidecar),
                                             ObjectPayload::spooled(std::move(*table.edge_point_sidecar).into_object())));
    table.edge_point_sidecar.reset();
  }
  std::optional<BloomSidecar> bloom = build_bloom_sidecar(store, table.uuid, dir, type_part, table.bloom);

  SstDescriptor& d = out.descriptor;
  d = describe_edge_table(table, edge_type, 0, name);
  d.schema_version_min = schema_version_min;
  d.schema_version_max = schema_version_max;
  if (bloom) {
    d.bloom = std::move(bloom->descriptor);
    out.bloom = std::move(bloom->object);
  }
  out.main = PendingUpload::of(paths::sst_level_dir(store, 0, name),
                               ObjectPayload::spooled(std::move(table).into_object()));
  return out;
}

}  // namespace velk
