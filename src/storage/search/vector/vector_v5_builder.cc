#include "storage/search/vector/vector_v5_builder.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core/byte_codec.h"

namespace velk {

namespace {

using byte_codec::saturating_add;

StorageError inv(std::string message) { return StorageError::invariant(message); }

}  // namespace

StorageResult<VectorV5ExternalBuilder> VectorV5ExternalBuilder::create(VectorV5ExternalSettings settings) {
  VELK_TRY(prepare_index_build(IndexBuildSettings{settings.spool_dir, settings.memory_budget,
                                                  settings.quantile_sample_rows}));
  VectorV5ExternalBuilder b;
  b.spool_.file = VELK_TRY(vector_v5::create_spool_file(settings.spool_dir));
  b.settings_ = std::move(settings);
  return b;
}

StorageResult<void> VectorV5ExternalBuilder::push_row(const NodeId& node_id, std::span<const float> components,
                                                      const std::map<std::string, Value>& filters) {
  if (last_node_id_ && !(*last_node_id_ < node_id)) {
    return std::unexpected(inv("vector v5 external winner stream must be strictly NodeId ascending"));
  }
  if (components.empty()) return std::unexpected(inv("vector v5 external rows cannot have dimension zero"));
  for (float x : components) {
    if (!std::isfinite(x)) return std::unexpected(inv("vector v5 external row contains a non-finite component"));
  }
  if (!dimension_) {
    dimension_ = components.size();
    VELK_TRY(spool_.file.write_all(vector_v5::kSpoolMagic));
    if (components.size() > UINT32_MAX) return std::unexpected(inv("vector v5 spool dimension exceeds u32"));
    byte_codec::ByteWriter w(4);
    w.u32(static_cast<uint32_t>(components.size()));
    VELK_TRY(spool_.file.write_all(std::string_view(reinterpret_cast<const char*>(w.data().data()), 4)));
    spool_bytes_ = saturating_add(spool_bytes_, vector_v5::kSpoolHeaderLen);
  } else if (components.size() != *dimension_) {
    return std::unexpected(
        inv(fmt::format("vector v5 external row dimension {} != first row dimension {}", components.size(), *dimension_)));
  }
  if (filters.size() > vector_v5::kMaxFilters) return std::unexpected(inv("vector v5 row has too many filters"));
  std::vector<std::pair<const std::string*, std::string>> pairs;
  for (const auto& [name, value] : filters) {
    if (name.size() > vector_v5::kMaxFilterBytes) return std::unexpected(inv("vector v5 filter property is too large"));
    std::string key;
    if (value.is_null()) continue;
    if (const bool* b = value.as_bool()) {
      key = vector_v5::bool_key(*b);
    } else if (const std::string* s = value.as_str()) {
      if (s->size() + 2 > vector_v5::kMaxFilterBytes) return std::unexpected(inv("vector v5 filter value is too large"));
      key = vector_v5::string_key(*s);
    } else {
      return std::unexpected(inv(fmt::format("vector v5 native filter `{}` must be String, Bool, or Null", name)));
    }
    pairs.emplace_back(&name, std::move(key));
  }
  uint64_t len = 20 + 4 * components.size();
  for (const auto& [name, key] : pairs) len += 8 + name->size() + key.size();
  byte_codec::ByteWriter w(len);
  w.raw(node_id.bytes());
  for (float x : components) w.f32(x);
  w.u32(static_cast<uint32_t>(pairs.size()));
  for (const auto& [name, key] : pairs) {
    w.u32(static_cast<uint32_t>(name->size()));
    w.raw(*name);
    w.u32(static_cast<uint32_t>(key.size()));
    w.raw(key);
  }
  uint64_t growth = 0;
  for (const auto& [name, value] : filters) {
    if (!filter_schema_.contains(name)) growth = saturating_add(growth, name.size() + 72);
  }
  const uint64_t new_schema_bytes = saturating_add(filter_schema_bytes_, growth);
  const uint64_t need = saturating_add(len + 8, new_schema_bytes);
  if (need > settings_.memory_budget) {
    return std::unexpected(
        inv(fmt::format("vector v5 spool row + filter schema requires {} bytes, above the configured memory budget {}",
                        need, settings_.memory_budget)));
  }
  VELK_TRY(vector_v5::write_spool_frame(
      spool_.file, std::string_view(reinterpret_cast<const char*>(w.data().data()), w.size())));
  for (const auto& [name, value] : filters) filter_schema_.insert(name);
  filter_schema_bytes_ = new_schema_bytes;
  max_frame_bytes_ = std::max(max_frame_bytes_, len + 8);
  peak_bytes_ = std::max(peak_bytes_, saturating_add(new_schema_bytes, len));
  spool_bytes_ = saturating_add(spool_bytes_, len + 8);
  ++row_count_;
  last_node_id_ = node_id;
  return {};
}

StorageResult<std::optional<VectorV5BuildOutput>> VectorV5ExternalBuilder::finish(
    VectorV5ExternalBuilder builder, const VectorIndexDescriptor& descriptor, const VectorV5BuildParams& params) {
  using Out = std::optional<VectorV5BuildOutput>;
  if (descriptor.dim == 0 || descriptor.dim > vector_v5::kMaxDimension) {
    return std::unexpected(inv(fmt::format("vector v5 dimension {} is invalid", descriptor.dim)));
  }
  if (params.target_rows_per_page == 0 || params.target_rows_per_page > UINT32_MAX) {
    return std::unexpected(inv("vector v5 target_rows_per_page must be in 1..=u32::MAX"));
  }
  if (params.branch_factor < 2 || params.branch_factor > UINT16_MAX) {
    return std::unexpected(inv("vector v5 branch_factor must be in 2..=u16::MAX"));
  }
  if (params.zstd_level < -7 || params.zstd_level > 22) {
    return std::unexpected(inv("vector v5 zstd compression level must be in -7..=22"));
  }
  if (params.branch_factor > 64) {
    return std::unexpected(inv(fmt::format(
        "vector v5 external branch_factor {} exceeds the file-descriptor-safe maximum {}", params.branch_factor, 64)));
  }
  if (!builder.dimension_) return Out();
  const uint64_t dim = *builder.dimension_;
  if (dim != descriptor.dim) {
    return std::unexpected(
        inv(fmt::format("vector v5 external spool dimension {} != descriptor dimension {}", dim, descriptor.dim)));
  }
  const auto& settings = builder.settings_;
  VectorV5BuildStats stats;
  stats.input_rows = builder.row_count_;
  stats.peak_working_bytes = builder.peak_bytes_;
  stats.row_working_bytes = builder.peak_bytes_;
  stats.spool_bytes = builder.spool_bytes_;

  VELK_TRY(vector_v5::read_spool_header(builder.spool_, dim));
  auto copy = VELK_TRY(vector_v5::create_spool(settings.spool_dir, dim));
  stats.spool_bytes = saturating_add(stats.spool_bytes, vector_v5::kSpoolHeaderLen);
  std::optional<NodeId> first, last;
  uint64_t largest_kept = 0;
  while (auto row = VELK_TRY(vector_v5::read_spool_row(builder.spool_, dim, settings.memory_budget))) {
    const uint64_t mem = vector_v5::spool_row_memory(*row);
    stats.row_working_bytes = std::max(stats.row_working_bytes, mem);
    stats.peak_working_bytes = std::max(stats.peak_working_bytes, mem);
    if (descriptor.metric == VectorMetric::Cosine &&
        std::all_of(row->components.begin(), row->components.end(), [](float x) { return x == 0.0f; })) {
      continue;
    }
    if (!first) first = row->node_id;
    last = row->node_id;
    const uint64_t frame = row->payload.size() + 8;
    largest_kept = std::max(largest_kept, frame);
    VELK_TRY(vector_v5::write_spool_frame(copy.file, row->payload));
    ++copy.row_count;
    copy.byte_count += frame;
    stats.spool_bytes = saturating_add(stats.spool_bytes, frame);
  }
  if (copy.row_count == 0) return Out();
  stats.indexed_rows = copy.row_count;
  const uint64_t max_frame = std::max(builder.max_frame_bytes_, largest_kept);
  stats.effective_page_rows = VELK_TRY(
      vector_v5::effective_page_rows(params.target_rows_per_page, dim, max_frame, settings.memory_budget));

  SpoolFile object = VELK_TRY(SpoolFile::create(settings.spool_dir));
  VELK_TRY(object.write_all(vector_v5::kMagic));
  VectorV5BuildContext ctx;
  ctx.settings = settings;
  ctx.dimension = static_cast<uint32_t>(dim);
  ctx.metric = descriptor.metric;
  ctx.object = &object;
  ctx.stats = stats;
  ctx.params = params;
  ctx.page_rows = stats.effective_page_rows;
  const uint32_t root = VELK_TRY(vector_v5::partition(std::move(copy), 0, ctx));
  ctx.stats.pages = ctx.pages.size();

  uint64_t names = 0;
  for (const auto& name : builder.filter_schema_) names = saturating_add(names, name.size() + 24);
  ctx.stats.metadata_bytes = saturating_add(ctx.stats.metadata_bytes, names);
  const uint64_t footprint = saturating_add(ctx.stats.metadata_bytes, ctx.stats.row_working_bytes);
  ctx.stats.peak_working_bytes = std::max(ctx.stats.peak_working_bytes, footprint);
  if (ctx.stats.peak_working_bytes > settings.memory_budget) {
    return std::unexpected(inv(fmt::format("vector v5 footer + working set requires {} logical bytes, above budget {}",
                                           ctx.stats.peak_working_bytes, settings.memory_budget)));
  }
  vector_v5::Footer footer;
  footer.dimension = static_cast<uint32_t>(dim);
  footer.metric = vector_v5::metric_name(descriptor.metric);
  footer.point_count = stats.indexed_rows;
  footer.first_node_id = *first;
  footer.last_node_id = *last;
  footer.root = root;
  footer.nodes = std::move(ctx.nodes);
  footer.pages = std::move(ctx.pages);
  footer.filter_properties.assign(builder.filter_schema_.begin(), builder.filter_schema_.end());
  footer.page_rows = static_cast<uint32_t>(ctx.stats.effective_page_rows);
  footer.branch_factor = static_cast<uint16_t>(params.branch_factor);
  VELK_TRY(vector_v5::write_footer(object, footer));
  ctx.stats.object_bytes = object.len();
  VELK_TRY(object.rewind());

  VectorV5BuildOutput out;
  out.metric = footer.metric;
  out.point_count = stats.indexed_rows;
  out.first_node_id = *first;
  out.last_node_id = *last;
  out.r = descriptor.r;
  out.l_build = descriptor.l_build;
  out.dimension = footer.dimension;
  out.alpha = descriptor.alpha;
  out.root = root;
  out.object_len = ctx.stats.object_bytes;
  out.stats = ctx.stats;
  out.object = std::move(object);
  return Out(std::move(out));
}

}  // namespace velk

namespace velk::vector_v5 {

StorageResult<VectorV5ExternalSettings> external_settings() {
  auto s = VELK_TRY(index_build_settings());
  return VectorV5ExternalSettings{s.spool_dir, s.memory_budget_bytes, s.quantile_sample_rows};
}

Value native_filter_or_null(const Value& v) {
  if (v.is_null() || v.as_bool() || v.as_str()) return v;
  return Value::null();
}

std::map<std::string, Value> row_filters(const PropertyMap& properties, std::span<const std::string> names) {
  std::map<std::string, Value> out;
  for (const std::string& name : names) {
    const Value* v = properties.get(name);
    out.emplace(name, v ? native_filter_or_null(*v) : Value::null());
  }
  return out;
}

std::vector<std::string> filter_properties(const Schema& schema, std::string_view label) {
  std::vector<std::string> out;
  const LabelDef* def = schema.label(label);
  if (!def) return out;
  for (const auto& p : def->properties) {
    const auto kind = p.data_type.kind();
    const bool text_or_bool =
        kind == DataTypeKind::Bool || kind == DataTypeKind::Utf8 || kind == DataTypeKind::LargeUtf8;
    if ((p.indexed || p.unique) && text_or_bool) out.push_back(p.name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

StorageResult<uint64_t> effective_page_rows(uint64_t target_rows_per_page, uint64_t dimension, uint64_t max_frame,
                                            uint64_t memory_budget) {
  const uint64_t fixed = saturating_add(byte_codec::saturating_mul(16, dimension), byte_codec::saturating_mul(2, max_frame));
  if (memory_budget <= fixed) {
    return std::unexpected(inv(fmt::format("vector v5 external dimension/row requires at least {} bytes, above budget {}",
                                           saturating_add(fixed, 1), memory_budget)));
  }
  const uint64_t per_row = saturating_add(saturating_add(dimension, max_frame), 212);
  uint64_t rows = (memory_budget - fixed) / per_row;
  return std::clamp<uint64_t>(rows, 1, std::max<uint64_t>(target_rows_per_page, 1));
}

}  // namespace velk::vector_v5
