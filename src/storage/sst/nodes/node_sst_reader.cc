#include "storage/sst/nodes/node_sst_reader.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <cstring>

#include "storage/sst/nodes/kept_blocks_pool.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"

namespace velk {

namespace node_sst {

arrow::Result<std::unique_ptr<parquet::arrow::FileReader>> open_reader(const SharedBuffer& bytes,
                                                                       std::shared_ptr<parquet::FileMetaData> metadata,
                                                                       int64_t batch_rows) {
  std::unique_ptr<parquet::ParquetFileReader> file;
  try {
    auto source = std::make_shared<arrow::io::BufferReader>(arrow_buffer(bytes));
    file = parquet::ParquetFileReader::Open(source, scan_reader_properties(), std::move(metadata));
  } catch (const std::exception& e) {
    return arrow::Status::IOError(e.what());
  }
  parquet::ArrowReaderProperties props;
  props.set_batch_size(batch_rows);
  props.set_use_threads(false);
  // Pre-buffering reads through Arrow's I/O thread pool; we start no threads.
  props.set_pre_buffer(false);
  return parquet::arrow::FileReader::Make(scan_memory_pool(), std::move(file), props);
}

StorageResult<std::shared_ptr<arrow::RecordBatch>> next_batch(arrow::RecordBatchReader& reader,
                                                              std::string_view read_prefix) {
  std::shared_ptr<arrow::RecordBatch> batch;
  arrow::Status st;
  try {
    st = reader.ReadNext(&batch);
  } catch (const std::exception& e) {
    st = arrow::Status::IOError(e.what());
  }
  if (!st.ok()) return std::unexpected(invariant(read_prefix, st));
  return batch;
}

StorageResult<RecordBatches> drain(arrow::RecordBatchReader& reader, std::string_view read_prefix) {
  RecordBatches out;
  for (;;) {
    auto batch = VELK_TRY(next_batch(reader, read_prefix));
    if (!batch) break;
    if (batch->num_rows() > 0) out.push_back(std::move(batch));
  }
  return out;
}

namespace {

StorageResult<RecordBatches> read_with(const SharedBuffer& bytes, const FileMetadataPtr& metadata,
                                       const std::vector<int>& row_groups, const std::vector<int>* leaves,
                                       std::string_view build_prefix, std::string_view read_prefix) {
  if (row_groups.empty()) return RecordBatches{};
  auto reader = open_reader(bytes, metadata);
  if (!reader.ok()) return std::unexpected(invariant(build_prefix, reader.status()));
  arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> rb;
  try {
    rb = leaves ? (*reader)->GetRecordBatchReader(row_groups, *leaves) : (*reader)->GetRecordBatchReader(row_groups);
  } catch (const std::exception& e) {
    rb = arrow::Status::IOError(e.what());
  }
  if (!rb.ok()) return std::unexpected(invariant(build_prefix, rb.status()));
  return drain(**rb, read_prefix);
}

// Cuts the rows [start, start + count) of the file out of batches that hold
// consecutive rows from `first_row` on.
void take_run(const RecordBatches& batches, uint64_t first_row, uint64_t start, uint64_t count, RecordBatches& out) {
  uint64_t at = first_row;
  for (const auto& b : batches) {
    const uint64_t n = static_cast<uint64_t>(b->num_rows());
    const uint64_t lo = std::max(at, start);
    const uint64_t hi = std::min(at + n, start + count);
    if (lo < hi) out.push_back(b->Slice(static_cast<int64_t>(lo - at), static_cast<int64_t>(hi - lo)));
    at += n;
    if (at >= start + count) break;
  }
}

std::vector<uint64_t> row_group_starts(const parquet::FileMetaData& md) {
  std::vector<uint64_t> starts(static_cast<size_t>(md.num_row_groups()) + 1, 0);
  for (int g = 0; g < md.num_row_groups(); ++g) {
    starts[static_cast<size_t>(g) + 1] = starts[static_cast<size_t>(g)] + static_cast<uint64_t>(md.RowGroup(g)->num_rows());
  }
  return starts;
}

// Byte order over the common length, the shorter first on a tie.
int compare_bytes(std::span<const uint8_t> a, std::string_view b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

StorageResult<RecordBatches> read_row_groups_whole(const SharedBuffer& bytes, const FileMetadataPtr& metadata,
                                                   const std::vector<int>& row_groups, std::string_view build_prefix,
                                                   std::string_view read_prefix) {
  return read_with(bytes, metadata, row_groups, nullptr, build_prefix, read_prefix);
}

StorageResult<FileMetadataPtr> load_metadata(const SharedBuffer& bytes) {
  auto md = read_metadata(bytes);
  if (!md.ok()) return std::unexpected(invariant("parquet open", md.status()));
  return *md;
}

uint64_t total_rows(const parquet::FileMetaData& metadata) { return static_cast<uint64_t>(metadata.num_rows()); }

namespace {

// The node_id bounds of each row group; a group without them is unbounded.
struct GroupBounds {
  bool bounded = false;
  std::string lo, hi;
};
using BoundsList = std::vector<GroupBounds>;

StorageResult<BoundsList> read_group_bounds(const parquet::FileMetaData& metadata) {
  const int leaf = leaf_by_name(*metadata.schema(), kNodeId);
  if (leaf < 0) return std::unexpected(StorageError::invariant("node_id column not in parquet schema"));
  BoundsList out(static_cast<size_t>(std::max(metadata.num_row_groups(), 0)));
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    auto st = chunk_statistics(*metadata.RowGroup(g), leaf);
    if (!st || !st->HasMinMax()) continue;
    out[g] = GroupBounds{true, st->EncodeMin(), st->EncodeMax()};
  }
  return out;
}

std::vector<int> groups_admitting(const BoundsList& bounds, std::span<const NodeId> ids) {
  std::vector<int> out;
  for (size_t g = 0; g < bounds.size(); ++g) {
    const GroupBounds& b = bounds[g];
    if (!b.bounded) {
      out.push_back(static_cast<int>(g));
      continue;
    }
    auto first = std::partition_point(ids.begin(), ids.end(),
                                      [&](const NodeId& id) { return compare_bytes(id.bytes(), b.lo) < 0; });
    if (first != ids.end() && compare_bytes(first->bytes(), b.hi) <= 0) out.push_back(static_cast<int>(g));
  }
  return out;
}

// Bounds decoded once per footer: a point lookup would otherwise decode
// every group's statistics again. An entry is trusted only while its footer
// is alive, so a reused address never answers for another file.
StorageResult<std::shared_ptr<const BoundsList>> memoized_bounds(const FileMetadataPtr& metadata) {
  struct Entry {
    std::weak_ptr<parquet::FileMetaData> owner;
    std::shared_ptr<const BoundsList> bounds;
  };
  static std::mutex mu;
  static std::unordered_map<const parquet::FileMetaData*, Entry> memo;
  constexpr size_t kMaxEntries = 4096;
  {
    std::lock_guard g(mu);
    if (auto it = memo.find(metadata.get()); it != memo.end()) {
      if (it->second.owner.lock() == metadata) return it->second.bounds;
      memo.erase(it);
    }
  }
  auto bounds = std::make_shared<const BoundsList>(VELK_TRY(read_group_bounds(*metadata)));
  std::lock_guard g(mu);
  if (memo.size() >= kMaxEntries) {
    std::erase_if(memo, [](const auto& kv) { return kv.second.owner.expired(); });
    if (memo.size() >= kMaxEntries) memo.clear();
  }
  memo.insert_or_assign(metadata.get(), Entry{metadata, bounds});
  return bounds;
}

}  // namespace

StorageResult<std::vector<int>> candidate_row_groups(const parquet::FileMetaData& metadata, std::span<const NodeId> ids) {
  return groups_admitting(VELK_TRY(read_group_bounds(metadata)), ids);
}

StorageResult<std::vector<int>> candidate_row_groups(const FileMetadataPtr& metadata, std::span<const NodeId> ids) {
  if (!metadata) return std::unexpected(StorageError::invariant("row-group candidates without a footer"));
  return groups_admitting(*VELK_TRY(memoized_bounds(metadata)), ids);
}

StorageResult<std::vector<RowGroupBatches>> split_rows_by_row_group(const parquet::FileMetaData& metadata,
                                                                    const std::vector<int>& selected,
                                                                    RecordBatches batches) {
  std::vector<RowGroupBatches> out;
  out.reserve(selected.size());
  for (int g : selected) out.push_back(RowGroupBatches{g, {}});
  size_t entry = 0;
  uint64_t left = selected.empty() ? 0 : static_cast<uint64_t>(metadata.RowGroup(selected[0])->num_rows());
  for (const auto& batch : batches) {
    const uint64_t n = static_cast<uint64_t>(batch->num_rows());
    uint64_t offset = 0;
    while (offset < n) {
      while (left == 0) {
        if (entry + 1 >= out.size()) {
          return std::unexpected(
              StorageError::invariant("row-group split: decoded more rows than the footer declares"));
        }
        ++entry;
        left = static_cast<uint64_t>(metadata.RowGroup(selected[entry])->num_rows());
      }
      const uint64_t m = std::min(left, n - offset);
      out[entry].batches.push_back(batch->Slice(static_cast<int64_t>(offset), static_cast<int64_t>(m)));
      offset += m;
      left -= m;
    }
  }
  if (!selected.empty() && (entry + 1 != out.size() || left != 0)) {
    return std::unexpected(StorageError::invariant("row-group split: decoded fewer rows than the footer declares"));
  }
  return out;
}

bool is_typed_column(const std::vector<PropertyDefRepr>& properties, const parquet::FileMetaData& metadata,
                     std::string_view name) {
  for (const PropertyDefRepr& p : properties) {
    if (p.name == name) return leaf_by_top_name(*metadata.schema(), column_name(name)) >= 0;
  }
  // An undeclared column holds one kind: the property's other values are in
  // the overflow.
  return false;
}

NodeSstReadPlan projection_mask(const parquet::FileMetaData& metadata, const std::vector<PropertyDefRepr>& properties,
                                const std::vector<Predicate>& predicates,
                                const std::optional<std::vector<std::string>>& requested, EngineColumns engine) {
  const parquet::SchemaDescriptor& schema = *metadata.schema();
  auto declared = [&](std::string_view name) -> const PropertyDefRepr* {
    for (const PropertyDefRepr& p : properties) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  // The typed leaf of each predicate's property, by property name.
  std::map<std::string, std::pair<int, DataType>, std::less<>> predicate_leaves;
  for (const Predicate& p : predicates) {
    const PropertyDefRepr* def = declared(p.property);
    if (!def) continue;
    const int leaf = leaf_by_name(schema, column_name(p.property));
    if (leaf >= 0) predicate_leaves.emplace(p.property, std::make_pair(leaf, def->data_type));
  }
  NodeSstReadPlan plan;
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    bool keep = true;
    if (!predicates.empty()) {
      auto rg = metadata.RowGroup(g);
      for (const Predicate& p : predicates) {
        ChunkStatistics cs{p.property, std::nullopt, std::nullopt, 0};
        if (auto it = predicate_leaves.find(p.property); it != predicate_leaves.end()) {
          if (auto st = chunk_statistics(*rg, it->second.first)) {
            cs.min = from_statistics(*st, it->second.second, StatSide::Min);
            cs.max = from_statistics(*st, it->second.second, StatSide::Max);
            if (st->HasNullCount()) cs.null_count = static_cast<uint64_t>(st->null_count());
          }
        }
        if (!p.may_match_statistics(cs)) {
          keep = false;
          break;
        }
      }
    }
    if (keep) plan.row_groups.push_back(g);
  }
  if (!requested) return plan;
  std::vector<bool> mask(static_cast<size_t>(schema.num_columns()), false);
  auto set = [&](int leaf) {
    if (leaf >= 0) mask[static_cast<size_t>(leaf)] = true;
  };
  for (std::string_view fixed : {kNodeId, kTombstone, kLabels}) set(leaf_by_top_name(schema, fixed));
  if (engine == EngineColumns::All) {
    for (std::string_view fixed : {kLsn, kSchemaVersion}) set(leaf_by_top_name(schema, fixed));
  }
  bool need_overflow = false;
  for (const std::string& name : *requested) need_overflow |= !is_typed_column(properties, metadata, name);
  for (const Predicate& p : predicates) need_overflow |= !is_typed_column(properties, metadata, p.property);
  if (need_overflow) set(leaf_by_top_name(schema, kOverflowJson));
  for (const std::string& name : *requested) {
    // Float vectors are list columns whose leaf is "item": select them by
    // their top-level name like the fixed columns.
    if (declared(name)) set(leaf_by_top_name(schema, column_name(name)));
    else set(leaf_by_name(schema, undeclared_column_name(name)));
  }
  // A predicate's value is read where it is stored, requested or not.
  for (const Predicate& p : predicates) {
    if (!declared(p.property)) set(leaf_by_name(schema, undeclared_column_name(p.property)));
  }
  plan.leaf_mask = std::move(mask);
  return plan;
}

StorageResult<RecordBatches> read_projected_batches(const NodeSst& sst, const std::vector<Predicate>& predicates,
                                                    const std::optional<std::vector<std::string>>& requested) {
  auto md = read_metadata(sst.bytes());
  if (!md.ok()) return std::unexpected(invariant("parquet open", md.status()));
  NodeSstReadPlan plan = projection_mask(**md, sst.label().properties, predicates, requested);
  std::vector<int> leaves;
  if (plan.leaf_mask) {
    for (size_t i = 0; i < plan.leaf_mask->size(); ++i) {
      if ((*plan.leaf_mask)[i]) leaves.push_back(static_cast<int>(i));
    }
  }
  return read_with(sst.bytes(), *md, plan.row_groups, plan.leaf_mask ? &leaves : nullptr, "parquet build",
                   "parquet read");
}

StorageResult<std::vector<RowGroupBatches>> read_row_groups(const NodeSst& sst, const FileMetadataPtr& metadata,
                                                            const std::vector<int>& row_groups) {
  std::vector<RowGroupBatches> out;
  for (int g : row_groups) {
    if (g < 0 || g >= metadata->num_row_groups()) {
      return std::unexpected(StorageError::invariant(fmt::format("parquet build: row group {} out of range", g)));
    }
    auto batches = read_with(sst.bytes(), metadata, {g}, nullptr, "parquet build", "parquet read");
    if (!batches) return std::unexpected(std::move(batches).error());
    out.push_back(RowGroupBatches{g, std::move(*batches)});
  }
  return out;
}

std::vector<int> engine_leaves(const parquet::FileMetaData& metadata) {
  const parquet::SchemaDescriptor& schema = *metadata.schema();
  std::vector<int> leaves;
  for (std::string_view fixed : {kNodeId, kTombstone, kLsn, kSchemaVersion, kLabels}) {
    const int leaf = leaf_by_top_name(schema, fixed);
    if (leaf >= 0) leaves.push_back(leaf);
  }
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

std::vector<int> node_id_leaves(const parquet::FileMetaData& metadata) {
  const int leaf = leaf_by_top_name(*metadata.schema(), kNodeId);
  return leaf >= 0 ? std::vector<int>{leaf} : std::vector<int>{};
}

StorageResult<RecordBatches> read_engine_columns(const NodeSst& sst, const FileMetadataPtr& metadata, int row_group) {
  if (row_group < 0 || row_group >= metadata->num_row_groups()) {
    return std::unexpected(StorageError::invariant(fmt::format("parquet build: row group {} out of range", row_group)));
  }
  const std::vector<int> leaves = engine_leaves(*metadata);
  return read_with(sst.bytes(), metadata, {row_group}, &leaves, "parquet build", "parquet read");
}

bool schema_holds_lookup_columns(const arrow::Schema& schema, const std::vector<PropertyDefRepr>& properties) {
  // As a batch's columns are found: the first field of the name.
  auto field = [&](std::string_view name) -> std::shared_ptr<arrow::Field> {
    for (const auto& f : schema.fields()) {
      if (f->name() == name) return f;
    }
    return nullptr;
  };
  const auto overflow = field(kOverflowJson);
  if (!overflow || overflow->type()->id() != arrow::Type::STRING) return false;
  for (const PropertyDefRepr& p : properties) {
    if (!field(column_name(p.name))) return false;
  }
  return true;
}

StorageResult<bool> holds_lookup_columns(const NodeSst& sst, const FileMetadataPtr& metadata,
                                         const std::vector<PropertyDefRepr>& properties) {
  auto reader = open_reader(sst.bytes(), metadata);
  if (!reader.ok()) return std::unexpected(invariant("parquet build", reader.status()));
  std::shared_ptr<arrow::Schema> schema;
  if (auto st = (*reader)->GetSchema(&schema); !st.ok()) return std::unexpected(invariant("parquet build", st));
  return schema_holds_lookup_columns(*schema, properties);
}

StorageResult<RecordBatches> take_rows_by_ordinals(const parquet::FileMetaData& metadata, std::vector<uint64_t> ordinals,
                                                   const std::function<StorageResult<RecordBatches>(int)>& read_group) {
  auto selection = node_locator::row_selection(total_rows(metadata), std::move(ordinals));
  if (!selection) return std::unexpected(std::move(selection).error());
  const auto starts = row_group_starts(metadata);
  RecordBatches out;
  int loaded = -1;
  RecordBatches group;
  uint64_t cursor = 0;
  for (const auto& sel : *selection) {
    if (sel.skip) {
      cursor += sel.count;
      continue;
    }
    // A run may span row groups: take it group by group.
    uint64_t start = cursor;
    const uint64_t end = cursor + sel.count;
    while (start < end) {
      const int g = static_cast<int>(std::upper_bound(starts.begin(), starts.end(), start) - starts.begin()) - 1;
      if (g != loaded) {
        group = VELK_TRY(read_group(g));
        loaded = g;
      }
      const uint64_t stop = std::min(end, starts[static_cast<size_t>(g) + 1]);
      take_run(group, starts[static_cast<size_t>(g)], start, stop - start, out);
      start = stop;
    }
    cursor = end;
  }
  return out;
}

StorageResult<RecordBatches> read_rows_by_ordinals(const NodeSst& sst, const FileMetadataPtr& metadata,
                                                   std::vector<uint64_t> ordinals) {
  return take_rows_by_ordinals(*metadata, std::move(ordinals), [&](int g) {
    return read_with(sst.bytes(), metadata, {g}, nullptr, "parquet ordinal batch build", "parquet ordinal batch read");
  });
}

StorageResult<RecordBatches> read_sparse_rows(const NodeSst& sst, const FileMetadataPtr& metadata,
                                              const std::vector<int>& row_groups, std::shared_ptr<const NodeIdHashSet> ids) {
  const int leaf = leaf_by_name(*metadata->schema(), kNodeId);
  if (leaf < 0) return std::unexpected(StorageError::invariant("node_id column not in parquet schema"));
  std::vector<int> groups = row_groups;
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  RecordBatches out;
  if (!ids || ids->empty()) return out;
  const std::vector<int> id_leaf = {leaf};
  for (int g : groups) {
    auto id_batches = read_with(sst.bytes(), metadata, {g}, &id_leaf, "parquet sparse batch build",
                                "parquet sparse batch read");
    if (!id_batches) return std::unexpected(std::move(id_batches).error());
    // Runs of matching rows within the group.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t row = 0;
    for (const auto& b : *id_batches) {
      auto col = std::dynamic_pointer_cast<arrow::FixedSizeBinaryArray>(b->column(0));
      if (!col) {
        return std::unexpected(StorageError::invariant(
            "parquet sparse batch read: node_id sparse predicate expected FixedSizeBinary(16)"));
      }
      for (int64_t i = 0; i < b->num_rows(); ++i, ++row) {
        if (col->byte_width() != 16 || col->IsNull(i)) continue;
        if (!ids->contains(NodeId::from_bytes(std::span<const uint8_t, 16>(col->GetValue(i), 16)))) continue;
        if (!runs.empty() && runs.back().first + runs.back().second == row) {
          ++runs.back().second;
        } else {
          runs.emplace_back(row, 1);
        }
      }
    }
    if (runs.empty()) continue;
    auto batches = read_with(sst.bytes(), metadata, {g}, nullptr, "parquet sparse batch build", "parquet sparse batch read");
    if (!batches) return std::unexpected(std::move(batches).error());
    for (const auto& [start, count] : runs) take_run(*batches, 0, start, count, out);
  }
  return out;
}

}  // namespace node_sst

namespace node_locator {

StorageResult<std::vector<RowSelector>> row_selection(uint64_t total_rows, std::vector<uint64_t> ordinals) {
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  std::vector<RowSelector> out;
  if (ordinals.empty()) return out;
  if (ordinals.back() >= total_rows) return std::unexpected(StorageError::invariant("node locator row ordinal exceeds SST"));
  uint64_t cursor = 0;
  size_t i = 0;
  while (i < ordinals.size()) {
    size_t j = i + 1;
    while (j < ordinals.size() && ordinals[j] == ordinals[j - 1] + 1) ++j;
    if (ordinals[i] > cursor) out.push_back(RowSelector{true, ordinals[i] - cursor});
    out.push_back(RowSelector{false, j - i});
    cursor = ordinals[j - 1] + 1;
    i = j;
  }
  return out;
}

}  // namespace node_locator

StorageResult<NodeSst> NodeSst::open_checked(LabelDef label, SharedBuffer bytes) {
  auto md = node_sst::read_metadata(bytes);
  if (!md.ok()) return std::unexpected(node_sst::invariant("parquet open", md.status()));
  auto reader = node_sst::open_reader(bytes, *md);
  if (!reader.ok()) return std::unexpected(node_sst::invariant("parquet open", reader.status()));
  std::shared_ptr<arrow::Schema> schema;
  if (auto st = (*reader)->GetSchema(&schema); !st.ok()) return std::unexpected(node_sst::invariant("parquet open", st));
  auto expected = node_sst::arrow_schema(label.properties, node_sst::undeclared_columns(*schema));
  if (schema->num_fields() != expected->num_fields()) {
    return std::unexpected(StorageError::corrupted(
        "<in-memory>", fmt::format("node SST has {} columns, expected {}", schema->num_fields(), expected->num_fields())));
  }
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& got = schema->field(i);
    const auto& want = expected->field(i);
    if (got->name() != want->name() || !got->type()->Equals(*want->type(), false)) {
      return std::unexpected(StorageError::corrupted(
          "<in-memory>", fmt::format("node SST column mismatch: got {}, want {}", got->ToString(), want->ToString())));
    }
  }
  NodeSst sst;
  sst.label_ = std::move(label);
  sst.bytes_ = std::move(bytes);
  sst.schema_ = std::move(schema);
  return sst;
}

}  // namespace velk
