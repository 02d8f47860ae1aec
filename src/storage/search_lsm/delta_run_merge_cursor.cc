#include "storage/search_lsm/delta_run_merge_cursor.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/search_lsm/delta_run_checks.h"

namespace velk {

namespace {

constexpr std::string_view kTablePath = "<search-delta-version-table>";
constexpr std::string_view kTablesPath = "<search-delta-version-tables>";

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

// Min-heap order: NodeId, then source index.
bool after(const NodeId& a, std::size_t sa, const NodeId& b, std::size_t sb) {
  return a != b ? b < a : sb < sa;
}

// A reconcile fault is a fault of the stored tables.
StorageError group_fault(std::string message) {
  return StorageError::corrupted(kTablesPath, StorageError::invariant(message).to_string());
}

}  // namespace

StorageResult<SearchVersionRecord> reconcile_version_group(std::span<const SearchVersionRecord> group) {
  const SearchVersionRecord* winner = nullptr;
  for (const auto& r : group) {
    if (r.lsn == 0) return std::unexpected(group_fault("search version record uses reserved LSN zero"));
    if (r.live_ordinal == search_delta::kSuppressSentinel) {
      return std::unexpected(group_fault("search version live ordinal uses the suppress sentinel"));
    }
    if (!winner) {
      winner = &r;
      continue;
    }
    if (r.node_id != winner->node_id) {
      return std::unexpected(group_fault("cannot reconcile search versions for different NodeIds"));
    }
    if (r.lsn > winner->lsn) {
      winner = &r;
    } else if (r.lsn == winner->lsn &&
               (r.payload_fingerprint != winner->payload_fingerprint || r.is_live() != winner->is_live())) {
      return std::unexpected(group_fault(
          fmt::format("conflicting search versions for NodeId {} at LSN {}", node_id_byte_list(r.node_id), r.lsn)));
    }
  }
  if (!winner) return std::unexpected(invariant("non-empty DeltaRun version group produced no winner"));
  return *winner;
}

void DeltaRunMergeCursor::push(HeapEntry e) {
  heap_.push_back(e);
  std::push_heap(heap_.begin(), heap_.end(),
                 [](const HeapEntry& a, const HeapEntry& b) { return after(a.node_id, a.source, b.node_id, b.source); });
}

DeltaRunMergeCursor::HeapEntry DeltaRunMergeCursor::pop() {
  std::pop_heap(heap_.begin(), heap_.end(),
                [](const HeapEntry& a, const HeapEntry& b) { return after(a.node_id, a.source, b.node_id, b.source); });
  HeapEntry top = heap_.back();
  heap_.pop_back();
  return top;
}

StorageResult<DeltaRunMergeCursor> DeltaRunMergeCursor::open(std::vector<search_delta::SearchVersionTable> sources) {
  if (sources.size() < 2) return std::unexpected(invariant("DeltaRun physical merge requires at least two source runs"));
  DeltaRunMergeCursor c;
  for (const auto& t : sources) {
    if (__builtin_add_overflow(c.source_record_count_, t.header.record_count, &c.source_record_count_)) {
      return std::unexpected(invariant("DeltaRun source record count overflows"));
    }
  }
  c.sources_.reserve(sources.size());
  c.heap_.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].header.page_count == 0 || sources[i].directory.empty()) {
      return std::unexpected(StorageError::corrupted(kTablePath, "selected DeltaRun source has no version pages"));
    }
    auto page = VELK_TRY(search_delta::read_version_page(sources[i], 0));
    if (page.empty()) {
      return std::unexpected(
          StorageError::corrupted(kTablePath, "selected DeltaRun source begins with an empty version page"));
    }
    const NodeId first = page.front().node_id;
    c.sources_.push_back(Source{std::move(sources[i]), std::move(page), 0, 0});
    c.push({first, i});
  }
  return c;
}

StorageResult<void> DeltaRunMergeCursor::advance(std::size_t s) {
  if (s >= sources_.size()) return std::unexpected(invariant("DeltaRun heap source is out of bounds"));
  Source& src = sources_[s];
  if (src.position == UINT64_MAX) return std::unexpected(invariant("DeltaRun page offset overflows"));
  ++src.position;
  if (src.position < src.page.size()) {
    push({src.page[src.position].node_id, s});
    return {};
  }
  if (src.page_index == UINT64_MAX) return std::unexpected(invariant("DeltaRun page ordinal overflows"));
  ++src.page_index;
  if (src.page_index >= src.table.directory.size()) {
    // Exhausted: the source leaves the merge without another read.
    std::vector<SearchVersionRecord>().swap(src.page);
    src.position = 0;
    return {};
  }
  auto next = VELK_TRY(search_delta::read_version_page(src.table, static_cast<std::size_t>(src.page_index)));
  if (next.empty()) {
    return std::unexpected(StorageError::corrupted(kTablePath, "selected DeltaRun source contains an empty version page"));
  }
  src.page = std::move(next);
  src.position = 0;
  push({src.page.front().node_id, s});
  return {};
}

StorageResult<std::vector<SearchVersionRecord>> DeltaRunMergeCursor::next_batch(std::uint64_t batch_limit) {
  if (batch_limit == 0) return std::unexpected(StorageError::precondition("DeltaRun merge batch limit must be positive"));
  std::vector<SearchVersionRecord> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(batch_limit, 1u << 16)));
  std::vector<SearchVersionRecord> group;
  while (out.size() < batch_limit && !heap_.empty()) {
    const NodeId key = heap_.front().node_id;
    group.clear();
    while (!heap_.empty() && heap_.front().node_id == key) {
      const HeapEntry e = pop();
      if (e.source >= sources_.size()) return std::unexpected(invariant("DeltaRun heap source is out of bounds"));
      const Source& src = sources_[e.source];
      if (src.position >= src.page.size()) {
        return std::unexpected(invariant("DeltaRun heap points at an exhausted cursor"));
      }
      const SearchVersionRecord& rec = src.page[src.position];
      if (rec.node_id != key) return std::unexpected(invariant("DeltaRun heap key disagrees with its version record"));
      group.push_back(rec);
      VELK_TRY(advance(e.source));
    }
    out.push_back(VELK_TRY(reconcile_version_group(group)));
    if (touched_row_count_ == UINT64_MAX) return std::unexpected(invariant("DeltaRun touched row count overflows"));
    ++touched_row_count_;
  }
  return out;
}

}  // namespace velk
