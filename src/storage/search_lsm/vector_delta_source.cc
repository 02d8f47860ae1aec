#include "storage/search_lsm/vector_delta_source.h"

#include <utility>
#include <vector>

#include "storage/search/segment_footer.h"
#include "storage/search/vector/vector_v6_blocks.h"
#include "storage/search/vector/vector_v6_postings.h"
#include "storage/search/vector/vector_v6_reader.h"
#include "storage/search_lsm/delta_run_source.h"

namespace velk {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

std::span<const uint8_t> as_span(const Bytes& b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

// Every page row must be the live version its version record names, at the
// row's own ordinal.
StorageResult<void> check_pages(VectorDeltaRunSource& s) {
  for (size_t p = 0; p < s.footer.pages.size(); ++p) {
    const vector_v6::VectorPageRef& ref = s.footer.pages[p];
    const auto rows = VELK_TRY(vector_v6::read_page(*s.source, s.footer, p));
    std::vector<NodeId> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.node_id);
    const auto records = VELK_TRY(search_delta::read_version_pages(s.version_table, ids));
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i >= records.size() || !records[i]) {
        return std::unexpected(inv("vector v6 live payload has no version-table record"));
      }
      const search_delta::SearchVersionRecord& v = *records[i];
      const bool agrees = v.is_live() && v.node_id == rows[i].node_id && v.lsn == rows[i].lsn &&
                          v.payload_fingerprint == rows[i].fingerprint && *v.live_ordinal == ref.first_ordinal + i;
      if (!agrees) return std::unexpected(inv("vector v6 live payload disagrees with version table"));
    }
  }
  return {};
}

StorageResult<void> check_filter_postings(const VectorDeltaRunSource& s) {
  const uint64_t rows = s.segment.live_payload_count;  // the page directory was checked against it
  for (const search::FilterPropertyEntry& entry : s.footer.filters) {
    for (const search::FilterValueRef& value : entry.values) {
      uint64_t end = 0;
      if (__builtin_add_overflow(value.block.offset, uint64_t{value.block.stored_len}, &end)) {
        return std::unexpected(inv("vector v6 block range overflows"));
      }
      const Bytes stored = VELK_TRY(s.source->read_range(value.block.offset, end));
      const auto raw = VELK_TRY(vector_v6::fetch_block(as_span(stored), value.block, "filter posting block"));
      VELK_TRY(vector_v6::decode_filter_posting(raw, rows, value.cardinality,
                                                value.encoding == search::FilterPostingEncoding::Dense));
    }
  }
  return {};
}

// Framing, footer, version table, pages and filter postings of an opened
// source; any failure here is a fault of the stored object.
StorageResult<void> verify_object(VectorDeltaRunSource& s, const SearchLsmState& state,
                                  const VectorIndexDescriptor& index) {
  auto opened = VELK_TRY(vector_v6::open(s.descriptor.size_bytes, *s.source, search::SearchSegmentLineage::of(state),
                                         s.segment, index));
  s.footer = std::move(opened.footer);
  s.version_table = VELK_TRY(search_delta::read_version_header(s.source, s.footer.binding.version_table));
  VELK_TRY(search_delta::scrub_version_pages(s.version_table));
  VELK_TRY(check_pages(s));
  return check_filter_postings(s);
}

}  // namespace

StorageResult<VectorDeltaRunSource> verify_vector_delta_source(const SearchSegmentRef& segment,
                                                               const SstDescriptor& descriptor,
                                                               const SearchLsmState& state,
                                                               const VectorIndexDescriptor& index,
                                                               const StoreHandle& store, uint64_t& input_bytes) {
  if (segment.role != SearchSegmentRole::Delta || segment.format != SearchSegmentFormat::VectorV6) {
    return std::unexpected(inv("vector DeltaRun selected a non-VG6 delta source"));
  }
  if (__builtin_add_overflow(input_bytes, descriptor.size_bytes, &input_bytes)) {
    return std::unexpected(inv("vector DeltaRun input bytes overflow"));
  }
  VectorDeltaRunSource s;
  s.source = VELK_TRY(open_compaction_source(store, descriptor));
  s.segment = segment;
  s.descriptor = descriptor;
  if (auto checked = verify_object(s, state, index); !checked) {
    return std::unexpected(StorageError::corrupted(descriptor.path, checked.error().to_string()));
  }
  return s;
}

}  // namespace velk
