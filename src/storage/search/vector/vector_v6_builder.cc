#include "storage/search/vector/vector_v6_builder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/checksum.h"
#include "storage/index/secondary_index_sorter.h"
#include "storage/search/segment_footer.h"
#include "storage/search/spool_io.h"
#include "storage/search/vector/vector_v6_blocks.h"
#include "storage/search/vector/vector_v6_filter_build.h"
#include "storage/search/vector/vector_v6_format.h"
#include "storage/search/version_writer.h"

namespace velk::vector_v6 {

namespace {

constexpr uint64_t kMaxRawPageRows = kMaxBlockLen - kPageHeaderLen;  // bytes of rows in one page
constexpr uint64_t kDirectoryChargePerBlock = 128;

StorageError inv(std::string_view m) { return StorageError::invariant(m); }
StorageError pre(std::string_view m) { return StorageError::precondition(m); }

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Same components as floats (-0.0 equals 0.0) and equal filters: an update
// that changes nothing the index sees.
bool same_payload(const VectorPayload& a, const VectorPayload& b) {
  return std::equal(a.vector.begin(), a.vector.end(), b.vector.begin(), b.vector.end()) &&
         native_filter::values_equal(a.filters, b.filters);
}

}  // namespace

StorageResult<void> check_event_ranges(const std::vector<SearchEventRange>& ranges) {
  bool ok = !ranges.empty();
  for (size_t i = 0; ok && i < ranges.size(); ++i) {
    ok = ranges[i].start < ranges[i].end && (i == 0 || ranges[i].start >= ranges[i - 1].end);
  }
  if (!ok) return std::unexpected(inv("search delta event ranges are empty, invalid, or overlapping"));
  return {};
}

struct VectorV6ExternalBuilder::State {
  VectorIndexDescriptor descriptor;
  search::SearchSegmentLineage lineage;
  VectorSegmentIdentity identity;
  BuildSettings settings;  // max_rows_per_page holds the derived rows per page
  uint64_t row_bytes = 0;
  std::optional<SecondaryIndexSorter> sorter;
  std::optional<search_delta::SearchVersionWriter> version_writer;
  SpoolFile page_spool;
  std::vector<VectorPageRef> pages;
  std::vector<VectorRow> page_rows;
  std::vector<uint64_t> page_ordinals;
  uint64_t live_count = 0;
  uint64_t suppress_count = 0;
  uint64_t mutation_count = 0;
  int64_t live_delta = 0;
  VectorV6BuildStatistics stats;
  std::optional<NodeId> last_node_id;
  // The first and last NodeId given a version record.
  std::optional<NodeId> first_recorded;
  NodeId last_recorded;
  bool reconciled = false;
  bool poisoned = false;

  uint64_t budget() const { return settings.memory_budget; }
  uint32_t rows_per_page() const { return settings.max_rows_per_page; }

  StorageResult<void> check_order(const NodeId& id, uint64_t lsn) const {
    if (lsn == 0) return std::unexpected(pre("vector v6 external mutation uses reserved LSN zero"));
    if (last_node_id && !(id > *last_node_id)) {
      return std::unexpected(pre("vector v6 external builder requires strictly ascending NodeIds"));
    }
    return {};
  }

  StorageResult<void> push(VectorMutation& m);
  StorageResult<void> push_reconciled(const VectorMutationHeader& h, const std::optional<VectorPayload>& payload);
  StorageResult<void> push_mutation(const VectorMutationHeader& h, const VectorPayload* payload);
  StorageResult<void> flush_page();
  StorageResult<std::optional<VectorV6Output>> finish();
};

VectorV6ExternalBuilder::VectorV6ExternalBuilder(std::unique_ptr<State> s) : s_(std::move(s)) {}
VectorV6ExternalBuilder::VectorV6ExternalBuilder(VectorV6ExternalBuilder&&) noexcept = default;
VectorV6ExternalBuilder& VectorV6ExternalBuilder::operator=(VectorV6ExternalBuilder&&) noexcept = default;
VectorV6ExternalBuilder::~VectorV6ExternalBuilder() = default;

const VectorV6BuildStatistics& VectorV6ExternalBuilder::statistics() const { return s_->stats; }
int64_t VectorV6ExternalBuilder::live_delta() const { return s_->live_delta; }
uint32_t VectorV6ExternalBuilder::rows_per_page() const { return s_->rows_per_page(); }

StorageResult<VectorV6ExternalBuilder> VectorV6ExternalBuilder::create(const VectorIndexDescriptor& descriptor,
                                                                       const SearchLsmState& context,
                                                                       VectorSegmentIdentity identity,
                                                                       BuildSettings settings,
                                                                       std::optional<int64_t> reconciled_live_delta) {
  const uint64_t budget = settings.memory_budget;
  VELK_TRY(check_memory_budget(budget));
  if (settings.max_rows_per_page == 0 || settings.max_distinct_values == 0) {
    return std::unexpected(pre("vector v6 external cardinality limits must be positive"));
  }
  const uint64_t row_bytes = 32 + 4 * uint64_t{descriptor.dim};
  if (3 * row_bytes > budget) {
    return std::unexpected(pre(fmt::format("one vector v6 row requires an estimated {} bytes of page/compression "
                                           "workspace, above the configured {}-byte budget",
                                           3 * row_bytes, budget)));
  }
  // A page's raw rows fit a quarter of the budget, but a page holds a row.
  const uint64_t rows_per_page = std::min<uint64_t>(
      settings.max_rows_per_page, std::max<uint64_t>(1, std::max(budget / 4, row_bytes) / row_bytes));
  if (context.kind != SearchIndexKind::Vector || context.index_name != descriptor.name ||
      context.generation_id == Uuid() || identity.sst_id == Uuid()) {
    return std::unexpected(inv("vector v6 build context disagrees with vector generation"));
  }
  if (descriptor.dim < 1 || descriptor.dim > kMaxDimension || !std::isfinite(descriptor.alpha) ||
      descriptor.r == 0 || descriptor.l_build == 0) {
    return std::unexpected(inv("vector v6 descriptor configuration is invalid"));
  }
  uint64_t page_bytes = 0;
  if (__builtin_mul_overflow(rows_per_page, row_bytes, &page_bytes) || page_bytes > UINT64_MAX - kPageHeaderLen) {
    return std::unexpected(inv("vector v6 page size overflows"));
  }
  if (page_bytes > kMaxRawPageRows) return std::unexpected(inv("vector v6 configured page exceeds the raw block limit"));
  VELK_TRY(check_event_ranges(identity.event_ranges));
  auto& props = identity.complete_filter_properties;
  std::sort(props.begin(), props.end());
  props.erase(std::unique(props.begin(), props.end()), props.end());
  if (!props.empty() && props.front().empty()) {
    return std::unexpected(inv("vector v6 complete filter property is empty"));
  }

  auto s = std::make_unique<State>();
  s->descriptor = descriptor;
  s->lineage = search::SearchSegmentLineage::of(context);
  s->identity = std::move(identity);
  s->settings = settings;
  s->settings.max_rows_per_page = static_cast<uint32_t>(rows_per_page);
  s->row_bytes = row_bytes;
  SpoolFile object = VELK_TRY(open_spool_tempfile());
  VELK_TRY(search::write_all(object.fd(), byte_codec::ByteWriter::as_bytes(kMagic)));
  s->version_writer = VELK_TRY(search_delta::SearchVersionWriter::open(std::move(object)));
  s->page_spool = VELK_TRY(open_spool_tempfile());
  s->reconciled = reconciled_live_delta.has_value();
  s->live_delta = reconciled_live_delta.value_or(0);
  s->stats.memory_budget = budget;
  s->sorter.emplace(std::max<uint64_t>(budget / 4, kMinSidecarSortMemoryBytes));
  s->page_rows.reserve(rows_per_page);
  return VectorV6ExternalBuilder(std::move(s));
}

StorageResult<void> VectorV6ExternalBuilder::push(VectorMutation mutation) {
  VELK_ASSERT(s_, "vector v6 builder pushed after finish");
  if (s_->poisoned) return std::unexpected(pre("vector v6 external builder is poisoned by an earlier push failure"));
  if (s_->reconciled) return std::unexpected(pre("reconciled vector v6 builder requires push_reconciled"));
  auto r = s_->push(mutation);
  if (!r) s_->poisoned = true;
  return r;
}

StorageResult<void> VectorV6ExternalBuilder::push_reconciled(const VectorMutationHeader& header,
                                                             std::optional<VectorPayload> payload) {
  VELK_ASSERT(s_, "vector v6 builder pushed after finish");
  if (s_->poisoned) return std::unexpected(pre("vector v6 external builder is poisoned by an earlier push failure"));
  if (!s_->reconciled) return std::unexpected(pre("ordinary vector v6 builder requires push"));
  auto r = s_->push_reconciled(header, payload);
  if (!r) s_->poisoned = true;
  return r;
}

StorageResult<void> VectorV6ExternalBuilder::State::push(VectorMutation& m) {
  VELK_TRY(check_order(m.node_id, m.lsn));
  const auto& advertised = identity.complete_filter_properties;
  if (m.before) VELK_TRY(check_payload(*m.before, descriptor.dim, advertised));
  if (!m.after) {
    if (!m.before) {
      last_node_id = m.node_id;
      return {};
    }
    if (live_delta == INT64_MIN) return std::unexpected(inv("vector live delta underflows"));
    --live_delta;
    return push_mutation({VectorOperation::Delete, m.node_id, m.lsn, search_delta::kCanonicalSuppressionFingerprint},
                         nullptr);
  }
  VELK_TRY(check_payload(*m.after, descriptor.dim, advertised));
  if (m.before && same_payload(*m.before, *m.after)) {
    last_node_id = m.node_id;
    return {};
  }
  const uint64_t fingerprint = VELK_TRY(payload_fingerprint(*m.after));
  if (!m.before) {
    if (live_delta == INT64_MAX) return std::unexpected(inv("vector live delta overflows"));
    ++live_delta;
  }
  return push_mutation({VectorOperation::Upsert, m.node_id, m.lsn, fingerprint}, &*m.after);
}

StorageResult<void> VectorV6ExternalBuilder::State::push_reconciled(const VectorMutationHeader& h,
                                                                    const std::optional<VectorPayload>& payload) {
  constexpr std::string_view kPresence = "reconciled vector operation and payload presence disagree";
  if (h.operation == VectorOperation::Delete) {
    if (payload) return std::unexpected(inv(kPresence));
    if (h.payload_fingerprint != search_delta::kCanonicalSuppressionFingerprint) {
      return std::unexpected(inv("reconciled vector suppression has a non-canonical fingerprint"));
    }
    return push_mutation(h, nullptr);
  }
  if (!payload) return std::unexpected(inv(kPresence));
  VELK_TRY(check_payload(*payload, descriptor.dim, identity.complete_filter_properties));
  if (VELK_TRY(payload_fingerprint(*payload)) != h.payload_fingerprint) {
    return std::unexpected(inv("reconciled vector payload fingerprint differs from its source winner"));
  }
  return push_mutation(h, &*payload);
}

StorageResult<void> VectorV6ExternalBuilder::State::push_mutation(const VectorMutationHeader& h,
                                                                  const VectorPayload* payload) {
  VELK_TRY(check_order(h.node_id, h.lsn));
  const bool upsert = h.operation == VectorOperation::Upsert;
  // 128 bytes of sparse directory per 512 version records and per page.
  const uint64_t m = byte_codec::saturating_add(mutation_count, 1);
  const uint64_t n = upsert ? byte_codec::saturating_add(live_count, 1) : live_count;
  const uint64_t estimate = byte_codec::saturating_add(byte_codec::saturating_mul(kDirectoryChargePerBlock, ceil_div(m, 512)),
                                                       byte_codec::saturating_mul(kDirectoryChargePerBlock, ceil_div(n, rows_per_page())));
  if (estimate > budget() / 4) {
    return std::unexpected(pre(fmt::format(
        "vector v6 sparse directories require an estimated {} bytes, above their configured workspace", estimate)));
  }
  if (!version_writer) return std::unexpected(inv("vector v6 version writer is absent"));
  if (upsert) {
    VELK_TRY(version_writer->push_record({h.node_id, h.lsn, h.payload_fingerprint, live_count}));
    const auto& advertised = identity.complete_filter_properties;
    for (const auto& [name, value] : payload->filters) {
      auto it = std::lower_bound(advertised.begin(), advertised.end(), name);
      if (it == advertised.end() || *it != name) {
        return std::unexpected(inv("vector v6 payload contains an unadvertised filter"));
      }
      const auto ordinal = static_cast<uint64_t>(it - advertised.begin());
      if (ordinal > UINT32_MAX) return std::unexpected(inv("vector filter ordinal exceeds u32"));
      if (!sorter) return std::unexpected(inv("vector filter sorter is absent"));
      VELK_TRY(sorter->push(static_cast<uint32_t>(ordinal), value.ordered_key(), observation_row_id(live_count)));
    }
    page_rows.push_back(VectorRow{h.node_id, h.lsn, h.payload_fingerprint, payload->vector});
    page_ordinals.push_back(live_count);
    if (live_count == UINT64_MAX) return std::unexpected(inv("vector v6 live count overflows"));
    ++live_count;
    if (page_rows.size() >= rows_per_page()) VELK_TRY(flush_page());
  } else {
    VELK_TRY(version_writer->push_record({h.node_id, h.lsn, h.payload_fingerprint, std::nullopt}));
    if (suppress_count == UINT64_MAX) return std::unexpected(inv("vector v6 suppress count overflows"));
    ++suppress_count;
  }
  if (mutation_count == UINT64_MAX) return std::unexpected(inv("vector mutation count overflows"));
  ++mutation_count;
  last_node_id = h.node_id;
  if (!first_recorded) first_recorded = h.node_id;
  last_recorded = h.node_id;
  return {};
}

StorageResult<void> VectorV6ExternalBuilder::State::flush_page() {
  if (page_rows.empty()) return {};
  const uint64_t raw_size =
      byte_codec::saturating_add(kPageHeaderLen, byte_codec::saturating_mul(page_rows.size(), row_bytes));
  stats.peak_raw_page_bytes = std::max(stats.peak_raw_page_bytes, raw_size);
  stats.peak_resident_bytes = std::max(stats.peak_resident_bytes, raw_size);
  for (size_t i = 1; i < page_rows.size(); ++i) {
    if (page_ordinals[i] != page_ordinals[i - 1] + 1 || !(page_rows[i - 1].node_id < page_rows[i].node_id)) {
      return std::unexpected(inv("vector v6 page rows are not contiguous and sorted"));
    }
  }
  if (raw_size == UINT64_MAX) return std::unexpected(inv("vector v6 page capacity overflows"));
  const auto raw = encode_page(descriptor.dim, page_rows);
  const auto block = VELK_TRY(write_block(raw, page_spool.fd(), settings.page_zstd_level, "vector page"));
  if (page_rows.size() > UINT32_MAX) return std::unexpected(inv("vector v6 page row count exceeds u32"));
  VectorPageRef ref;
  ref.first_ordinal = page_ordinals.front();
  ref.rows = static_cast<uint32_t>(page_rows.size());
  ref.first_node_id = page_rows.front().node_id;
  ref.last_node_id = page_rows.back().node_id;
  ref.min_lsn = UINT64_MAX;
  for (const auto& r : page_rows) {
    ref.min_lsn = std::min(ref.min_lsn, r.lsn);
    ref.max_lsn = std::max(ref.max_lsn, r.lsn);
  }
  ref.block = block;
  pages.push_back(ref);
  page_rows.clear();
  page_ordinals.clear();
  return {};
}

StorageResult<std::optional<VectorV6Output>> VectorV6ExternalBuilder::finish() && {
  VELK_ASSERT(s_, "vector v6 builder finished twice");
  if (s_->poisoned) return std::unexpected(pre("cannot finish a poisoned vector v6 external builder"));
  auto state = std::move(s_);
  if (state->mutation_count == 0) return std::optional<VectorV6Output>();
  return state->finish();
}

StorageResult<std::optional<VectorV6Output>> VectorV6ExternalBuilder::State::finish() {
  VELK_TRY(flush_page());
  if (!version_writer) return std::unexpected(inv("vector v6 version writer is absent"));
  auto writer = std::move(*version_writer);
  version_writer.reset();
  auto [object, table] = VELK_TRY(search_delta::encode(std::move(writer)));
  if (table.live_count != live_count || table.suppress_count != suppress_count) {
    return std::unexpected(inv("vector v6 external version counts diverged"));
  }

  SpoolFile out = VELK_TRY(open_spool_tempfile());
  VELK_TRY(search::seek_to(object.fd(), 0));
  const uint64_t head = VELK_TRY(copy_reader_to_writer(object.fd(), out));
  VELK_TRY(search::seek_to(page_spool.fd(), 0));
  const uint64_t page_bytes = VELK_TRY(copy_reader_to_writer(page_spool.fd(), out));
  for (auto& p : pages) {
    if (__builtin_add_overflow(p.block.offset, head, &p.block.offset)) {
      return std::unexpected(inv("vector page offset overflows"));
    }
  }
  uint64_t body_end = 0;
  if (__builtin_add_overflow(head, page_bytes, &body_end)) return std::unexpected(inv("vector spool length overflows"));
  if (VELK_TRY(search::file_position(out.fd())) != body_end) {
    return std::unexpected(inv("vector v6 external spool copy length changed"));
  }
  object = SpoolFile();
  page_spool = SpoolFile();

  if (!sorter) return std::unexpected(inv("vector filter sorter is absent"));
  SecondaryIndexSorter taken = std::move(*sorter);
  sorter.reset();
  auto postings = VELK_TRY(
      build_filter_postings(std::move(taken), live_count, identity.complete_filter_properties, settings, out.fd()));
  stats.filter_value_count = postings.value_count;
  stats.peak_resident_bytes = std::max(stats.peak_resident_bytes, postings.largest_raw_posting);
  stats.dropped_filter_properties = postings.dropped;

  const uint32_t metric = static_cast<uint32_t>(descriptor.metric);
  const uint64_t digest = VELK_TRY(content_digest(table, descriptor.dim, metric, live_delta, pages, postings.entries));
  SearchSegmentRef segment;
  segment.sst_id = identity.sst_id;
  segment.role = SearchSegmentRole::Delta;
  segment.format = SearchSegmentFormat::VectorV6;
  segment.payload = SearchSegmentPayload::Complete;
  segment.event_ranges = identity.event_ranges;
  segment.min_lsn = table.min_lsn;
  segment.max_lsn = table.max_lsn;
  segment.mutation_count = table.record_count;
  segment.live_payload_count = table.live_count;
  segment.suppress_count = table.suppress_count;
  segment.content_xxh3 = digest;
  for (const auto& e : postings.entries) segment.complete_filter_properties.push_back(e.name);
  segment.stats = SearchSegmentStats{SearchSegmentStats::Vector{SearchStatCount{SearchStatCount::Delta{live_delta}}}};
  segment.equal_lsn_conflict_count = 0;

  Footer footer;
  footer.binding = VELK_TRY(search::SearchSegmentWireFooter::assemble(lineage, segment, table));
  footer.dimension = descriptor.dim;
  footer.metric = metric;
  footer.live_delta = live_delta;
  footer.pages = std::move(pages);
  footer.filters = std::move(postings.entries);
  const auto bytes = VELK_TRY(encode_footer(footer));
  if (bytes.size() > budget() / 2) {
    return std::unexpected(pre(fmt::format("vector v6 footer requires {} bytes, above its configured workspace",
                                           bytes.size())));
  }
  stats.peak_resident_bytes = std::max<uint64_t>(stats.peak_resident_bytes, bytes.size());
  VELK_TRY(search::write_all(out.fd(), bytes));
  VELK_TRY(search::write_all(out.fd(), encode_trailer(bytes.size(), checksum::crc32(bytes))));
  if (auto r = out.sync(); !r) return std::unexpected(StorageError(r.error()));
  const uint64_t length = VELK_TRY(search::file_position(out.fd()));
  VELK_TRY(search::seek_to(out.fd(), 0));

  stats.mutation_count = mutation_count;
  stats.live_count = live_count;
  stats.suppress_count = suppress_count;
  if (footer.pages.size() > UINT32_MAX) return std::unexpected(inv("vector page count exceeds u32"));
  stats.page_count = static_cast<uint32_t>(footer.pages.size());
  if (stats.peak_resident_bytes > budget()) {
    return std::unexpected(
        pre(fmt::format("vector v6 external build exceeded its {}-byte memory contract", budget())));
  }
  return std::optional<VectorV6Output>(
      VectorV6Output{std::move(segment), std::move(out), length, stats, first_recorded.value_or(NodeId()), last_recorded});
}

}  // namespace velk::vector_v6
