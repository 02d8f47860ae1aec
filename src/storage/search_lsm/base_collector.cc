#include "storage/search_lsm/base_collector.h"

#include <algorithm>
#include <utility>

#include "core/byte_codec.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/search/index_build_config.h"
#include "storage/search/text_v4_frame_reuse.h"
#include "storage/search/text_v4_reader.h"
#include "storage/search/text_v4_payload.h"
#include "storage/search/vector/vector_payload.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/delta_run_source.h"
#include "storage/search_lsm/search_lsm_settings.h"

namespace velk {

namespace {

constexpr std::string_view kWinnerDomain = "VelkDB/SearchLsmBaseWinner/v1";

StorageError precondition(std::string_view m) { return StorageError::precondition(m); }

// The one descriptor named `name`, or none when there is no such
// descriptor or more than one.
template <class D>
const D* unique_named(const std::vector<D>& descriptors, std::string_view name) {
  const D* found = nullptr;
  for (const D& d : descriptors) {
    if (d.name != name) continue;
    if (found) return nullptr;
    found = &d;
  }
  return found;
}

// The frames of the plan's text v4 segments, none when no segment could be
// indexed. A segment of another format, or one that fails to open or read,
// is left out: its blocks are compressed as the rebuild always did.
std::shared_ptr<const text_v4::FrameReuse> base_frame_reuse(const PhysicalSearchLsmPlan& plan, const StoreHandle& store,
                                                            std::uint64_t byte_cap) {
  profile::TimedScope timed("compaction::base_frame_reuse");
  const std::vector<SearchSegmentRef>& segments = plan.state.segments;
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(plan.start_segment, segments.size()));
  if (segments.size() - first != plan.selected_descriptors.size()) return nullptr;
  auto reuse = std::make_shared<text_v4::FrameReuse>();
  for (std::size_t i = 0; i < plan.selected_descriptors.size(); ++i) {
    const SearchSegmentRef& segment = segments[first + i];
    const SstDescriptor& descriptor = plan.selected_descriptors[i];
    if (segment.format != SearchSegmentFormat::TextV4) continue;
    auto reader = open_compaction_source(store, descriptor);
    if (!reader) continue;
    auto object = text_v4::open_segment(*reader, descriptor.size_bytes, plan.state, segment);
    if (!object) continue;
    reuse->add_segment(**object, byte_cap);
  }
  if (reuse->indexed_blocks() == 0) return nullptr;
  return reuse;
}

StorageResult<void> prepare_text(const SearchIndexCollector& c, const TextBaseCollector& t, const BaseWinner& w,
                                 PreparedBaseText& out) {
  auto image = text_v4::extract_image(t.text_properties, c.filter_properties, true, w.record->properties);
  if (!image) return {};
  out.indexed = true;
  auto prepared = VELK_TRY(text_v4::PreparedTextV4Payload::from_image(*image));
  VELK_TRY(text_v4::check_payload(c.filter_properties, &prepared));
  const std::uint64_t fingerprint = VELK_TRY(text_v4::payload_fingerprint(prepared));
  prepared.hash_tokens(t.token_seed);
  out.mutation = text_v4::TextV4PreparedMutation{w.node_id, w.lsn, image->text.size(), std::nullopt,
                                                 std::move(prepared), fingerprint};
  return {};
}

StorageResult<void> collect_text(SearchIndexCollector& c, TextBaseCollector& t, const BaseWinner& w,
                                 PreparedBaseText* given) {
  PreparedBaseText here;
  if (given) {
    if (given->error) return std::unexpected(std::move(*given->error));
  } else {
    VELK_TRY(prepare_text(c, t, w, here));
  }
  PreparedBaseText& p = given ? *given : here;
  if (!p.indexed) {
    c.digest.record(w.node_id, w.lsn, true, std::nullopt);
    return {};
  }
  // An indexable winner the delta does not hold: the delta is not the base.
  if (t.from_delta) {
    t.from_delta->disprove();
    return std::unexpected(base_from_delta_disproved());
  }
  c.digest.record(w.node_id, w.lsn, true, p.mutation.after_fingerprint);
  if (t.winner_rows == UINT64_MAX) {
    return std::unexpected(StorageError::invariant("FT4 Search-LSM base row count overflows"));
  }
  ++t.winner_rows;
  if (__builtin_add_overflow(t.token_count, std::uint64_t{p.mutation.after->tokens.size()}, &t.token_count)) {
    return std::unexpected(StorageError::invariant("FT4 Search-LSM base token count overflows"));
  }
  // Tokenised once: the builder takes the payload as prepared here.
  return t.builder.push_prepared(p.mutation);
}

StorageResult<void> collect_vector(SearchIndexCollector& c, VectorBaseCollector& v, const BaseWinner& w) {
  // The same payload, and so the same fingerprint, a delta records for the
  // node; rows of another dimension, with a non-finite component or (under
  // cosine) all zeros are left out.
  auto payload = extract_indexable_vector(v.descriptor, c.filter_properties, true, w.record->properties);
  if (!payload) {
    c.digest.record(w.node_id, w.lsn, true, std::nullopt);
    return {};
  }
  const std::uint64_t fingerprint = VELK_TRY(vector_v6::payload_fingerprint(*payload));
  c.digest.record(w.node_id, w.lsn, true, fingerprint);
  // A filter value the base object cannot hold (neither Bool nor String)
  // goes in as Null rather than failing every rebuild of the index.
  return v.builder.push_row(w.node_id, payload->vector,
                            vector_v5::row_filters(w.record->properties, c.filter_properties));
}

}  // namespace

BaseWinnerDigest BaseWinnerDigest::begin(const PhysicalSearchLsmPlan& plan) {
  const SearchLsmState& s = plan.state;
  byte_codec::ByteWriter w(kWinnerDomain.size() + 1 + 16 + s.index_name.size() + s.catalog_signature.size() + 8 +
                           16 * plan.selected_event_ranges.size());
  w.raw(kWinnerDomain);
  w.u8(s.kind == SearchLsmKind::Text ? 1 : 0);
  w.raw(s.generation_id.bytes());
  w.raw(s.index_name);
  w.raw(s.catalog_signature);
  w.u64(plan.coverage_digest);
  for (const SearchEventRange& r : plan.selected_event_ranges) {
    w.u64(r.start);
    w.u64(r.end);
  }
  BaseWinnerDigest d;
  d.hasher_.update(w.view());
  return d;
}

void BaseWinnerDigest::record(const NodeId& node_id, std::uint64_t lsn, bool live,
                              std::optional<std::uint64_t> fingerprint) {
  byte_codec::ByteWriter w(34);
  w.raw(node_id.bytes());
  w.u64(lsn);
  w.u8(live ? 1 : 0);
  w.u8(fingerprint ? 1 : 0);
  if (fingerprint) w.u64(*fingerprint);
  hasher_.update(w.view());
}

std::uint64_t BaseWinnerDigest::finish() const {
  const std::uint64_t d = hasher_.digest();
  return d == 0 ? 1 : d;
}

bool node_in_index_label(std::span<const std::uint32_t> row_labels, std::optional<std::uint32_t> label_id,
                         std::string_view scope, std::string_view label) {
  if (label_id && std::find(row_labels.begin(), row_labels.end(), *label_id) != row_labels.end()) return true;
  return row_labels.empty() && scope == label;
}

StorageResult<SearchIndexCollector> open_search_index_collector(PhysicalSearchLsmPlan plan, const Manifest& captured,
                                                                std::uint64_t memory_share, const StoreHandle* store,
                                                                bool from_delta) {
  const std::string name = plan.state.index_name;
  if (plan.state.kind == SearchLsmKind::Text) {
    const TextIndexDescriptor* d = unique_named(captured.text_indexes, name);
    if (!d) return std::unexpected(precondition("text Search-LSM compaction catalog entry is missing or ambiguous"));
    std::vector<std::string> filters = native_filter_properties(captured.schema.labels, d->label);
    const Uuid object_id = Uuid::new_v7();
    search::IndexBuildConfig config = VELK_TRY(search::IndexBuildConfig::from_env(256, 128, 3));
    config.memory_budget_bytes = memory_share;
    if (!search::search_build_serial(search_lsm::process_environment())) {
      config.pool = &runtime::Runtime::current_or_global();
    }
    VELK_TRY(config.validate());
    std::unique_ptr<BaseFromDelta> delta;
    if (store && from_delta && search_lsm::process_environment()(kBaseFromDeltaVar).value_or("") != "0") {
      delta = BaseFromDelta::open(plan, *store, filters, config);
    }
    if (!delta && store && search_lsm::process_environment()(kBaseFrameReuseVar).value_or("") != "0" &&
        config.block_zstd_level == text_v4::kFrameReuseLevel) {
      config.frame_reuse = base_frame_reuse(plan, *store, memory_share / 4);
    }
    auto builder = VELK_TRY(text_v4::TextV4ExternalBuilder::create(
        plan.state, text_v4::TextV4BuildContext{plan.selected_event_ranges, filters, object_id}, std::move(config),
        false));
    BaseWinnerDigest digest = BaseWinnerDigest::begin(plan);
    const std::uint64_t seed = builder.token_hash_seed();
    return SearchIndexCollector{std::move(plan), name, d->label, captured.label_dict.get(d->label), std::move(filters),
                                memory_share, std::move(digest),
                                TextBaseCollector{d->properties, object_id, std::move(builder), seed, 0, 0,
                                                  std::move(delta)}};
  }
  const VectorIndexDescriptor* d = unique_named(captured.vector_indexes, name);
  if (!d) return std::unexpected(precondition("vector Search-LSM compaction catalog entry is missing or ambiguous"));
  std::vector<std::string> filters = native_filter_properties(captured.schema.labels, d->label);
  VectorV5ExternalSettings settings = VELK_TRY(vector_v5::external_settings());
  settings.memory_budget = memory_share;
  BaseWinnerDigest digest = BaseWinnerDigest::begin(plan);
  auto builder = VELK_TRY(VectorV5ExternalBuilder::create(std::move(settings)));
  return SearchIndexCollector{std::move(plan), name, d->label, captured.label_dict.get(d->label), std::move(filters),
                              memory_share, std::move(digest), VectorBaseCollector{*d, std::move(builder)}};
}

PreparedBaseText prepare_base_text(const SearchIndexCollector& c, const BaseWinner& w) {
  PreparedBaseText out;
  const auto* t = std::get_if<TextBaseCollector>(&c.index);
  if (!t || !w.record || !node_in_index_label(w.record->labels, c.label_id, w.scope, c.label)) return out;
  if (auto r = prepare_text(c, *t, w, out); !r) out.error = std::move(r.error());
  return out;
}

StorageResult<void> collect_base_winner(SearchIndexCollector& c, const BaseWinner& w, PreparedBaseText* prepared) {
  if (!w.record) {
    c.digest.record(w.node_id, w.lsn, false, std::nullopt);
    return {};
  }
  if (!node_in_index_label(w.record->labels, c.label_id, w.scope, c.label)) {
    c.digest.record(w.node_id, w.lsn, true, std::nullopt);
    return {};
  }
  if (auto* t = std::get_if<TextBaseCollector>(&c.index)) return collect_text(c, *t, w, prepared);
  return collect_vector(c, std::get<VectorBaseCollector>(c.index), w);
}

}  // namespace velk
