#include "storage/search_lsm/text_search_entry.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "storage/record/write_record.h"
#include "storage/search_lsm/text_index_loading.h"
#include "storage/search/text_v3_search.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/text_search.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/snapshot.h"

namespace velk::text_v3 {

namespace {

using search_lsm::ScoredNode;
using Answer = std::optional<std::vector<ScoredNode>>;


StorageError inv(std::string_view m) { return StorageError::invariant(m); }

// Failures that say the object is damaged or gone end the search with no
// answer; others fail it.
bool declines(const StorageError& e) {
  return e.is_not_found() || e.kind() == StorageError::Kind::Corrupted || e.kind() == StorageError::Kind::Invariant;
}

}  // namespace

StorageResult<bool> document_membership_probe(const TextV3Reader& reader, std::vector<NodeId> hidden) {
  const Footer& f = reader.footer;
  if (f.document_count == 0) return false;
  std::erase_if(hidden, [&](const NodeId& id) { return id < f.min_node_id || f.max_node_id < id; });
  std::sort(hidden.begin(), hidden.end());
  hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
  struct Interval {
    uint64_t lo;
    uint64_t hi;
  };
  std::vector<Interval> open(hidden.size(), Interval{0, f.document_count});
  while (true) {
    std::vector<uint64_t> mids;
    for (const auto& iv : open) {
      if (iv.lo < iv.hi) mids.push_back(iv.lo + (iv.hi - iv.lo) / 2);
    }
    if (mids.empty()) return false;
    std::sort(mids.begin(), mids.end());
    mids.erase(std::unique(mids.begin(), mids.end()), mids.end());
    std::vector<ByteRange> ranges;
    ranges.reserve(mids.size());
    for (uint64_t m : mids) {
      const uint64_t start = f.document_table_offset + kDocumentEntryLen * m;
      ranges.push_back({start, start + 16});
    }
    auto answers = VELK_TRY(reader.source->read_ranges(ranges));
    if (answers.size() != mids.size()) {
      return std::unexpected(inv("text v3 range source returned the wrong membership probe count"));
    }
    for (const auto& a : answers) {
      if (a.size() != 16) {
        return std::unexpected(inv(fmt::format("text v3 {} range returned {} bytes, expected {}",
                                               "document membership probe", a.size(), 16)));
      }
    }
    for (size_t i = 0; i < open.size(); ++i) {
      auto& iv = open[i];
      if (iv.lo >= iv.hi) continue;
      const uint64_t mid = iv.lo + (iv.hi - iv.lo) / 2;
      auto at = std::lower_bound(mids.begin(), mids.end(), mid);
      if (at == mids.end() || *at != mid) return std::unexpected(inv("text v3 membership midpoint response is absent"));
      const auto view = answers[static_cast<size_t>(at - mids.begin())].view();
      const NodeId found = NodeId::from_bytes(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(view.data()), 16));
      if (found == hidden[i]) return true;
      if (hidden[i] < found) {
        iv.hi = mid;
      } else {
        iv.lo = std::min<uint64_t>(mid + 1, UINT32_MAX);
      }
    }
  }
}

namespace {

// The adopted base may stand for the object only when every statistic the
// manifest holds agrees with the object's footer.
bool adopted_base_matches(const SstDescriptor& sst, const SearchSegmentRef& base, const TextV3Reader& reader) {
  const Footer& f = reader.footer;
  const auto* ks = std::get_if<KindSpecificStats::TextIndex>(&sst.kind_specific.value);
  if (!ks || ks->doc_count != f.document_count || ks->term_count != f.term_count || ks->total_len != f.total_tokens ||
      sst.row_count != f.document_count || sst.min_key != f.min_node_id.bytes() || sst.max_key != f.max_node_id.bytes()) {
    return false;
  }
  const auto* stats = std::get_if<SearchSegmentStats::Text>(&base.stats.value);
  if (!stats || stats->term_df_violation_count != 0) return false;
  const auto* docs = std::get_if<SearchStatCount::Absolute>(&stats->doc_count.value);
  const auto* length = std::get_if<SearchStatCount::Absolute>(&stats->total_len.value);
  if (!docs || !length || docs->value != f.document_count || length->value != f.total_tokens) return false;
  if (!base.complete_filter_properties.empty()) return false;
  return base.content_xxh3 == legacy_base_segment_id(sst, base.format, {});
}

}  // namespace

StorageResult<std::optional<std::vector<NodeId>>> memtable_changes_outside_label(const Snapshot& snapshot,
                                                                                std::string_view label) {
  const std::optional<uint32_t> label_id = snapshot.label_dict().get(label);
  std::vector<NodeId> changed;
  auto it = snapshot.memtable_iter();
  while (auto item = it.next()) {
    const MemKey::Node* node = item->first.if_node();
    if (!node) continue;
    const MemtableEntry& entry = item->second;
    if (!entry.is_tombstone()) {
      auto record = NodeWriteRecord::from_json(*entry.payload);
      if (!record) return std::unexpected(StorageError(std::move(record).error()));
      if (label_id && std::find(record->labels.begin(), record->labels.end(), *label_id) != record->labels.end()) {
        return std::optional<std::vector<NodeId>>();
      }
    }
    changed.push_back(node->id);
  }
  return std::optional<std::vector<NodeId>>(std::move(changed));
}

StorageResult<Answer> search(std::optional<uint64_t> limit, const Snapshot& snapshot, std::string_view index_name,
                             std::string_view label, const text::TextQueryTerms& query, const SearchOptions& options) {
  const auto& pool = options.pool ? *options.pool : search::SearchWorkspacePool::global();
  const runtime::QueryContext* ctx = options.ctx;
  const Manifest& manifest = snapshot.manifest();
  const bool declared = std::any_of(manifest.text_indexes.begin(), manifest.text_indexes.end(),
                                    [&](const TextIndexDescriptor& d) { return d.name == index_name && d.label == label; });
  if (!declared) return Answer();

  // Unflushed writes: a labelled upsert is a document no object holds yet;
  // every other changed node may be stale in the objects.
  auto changed = VELK_TRY(memtable_changes_outside_label(snapshot, label));
  if (!changed) return Answer();
  std::vector<NodeId> hidden = std::move(*changed);

  auto lsm = VELK_TRY(search_lsm::search_lsm_text_search(limit, snapshot, index_name, query, {}, hidden,
                                                         {&pool, ctx}));
  switch (lsm.kind) {
    case search_lsm::TextSearchOutcome::Kind::Hits: return Answer(std::move(lsm.hits));
    case search_lsm::TextSearchOutcome::Kind::Unusable: return Answer();
    case search_lsm::TextSearchOutcome::Kind::NotSearchLsm: break;
  }

  const auto location = VELK_TRY(snapshot.search_lsm_barrier(SearchLsmKind::Text, index_name, ctx));
  if (!location) return Answer();
  const SearchSegmentRef* base = location->base_segment();
  const size_t position = location->position();
  const SstDescriptor& sst = manifest.ssts[position];
  auto loaded = VELK_TRY(text_index::load_legacy(snapshot, sst, snapshot.object_path(sst.path), ctx));
  if (!loaded) return Answer();
  const TextV3Reader* ranged = loaded->ranged();
  const text_index::InMemoryTextIndex* whole = loaded->in_memory();
  if (base && (!ranged || !adopted_base_matches(sst, *base, *ranged))) return Answer();

  auto searched = [&]() -> StorageResult<Answer> {
    if (!hidden.empty()) {
      bool member = false;
      if (whole) {
        member = std::any_of(hidden.begin(), hidden.end(), [&](const NodeId& id) {
          return std::binary_search(whole->sorted_node_ids.begin(), whole->sorted_node_ids.end(), id);
        });
      } else {
        member = VELK_TRY(document_membership_probe(*ranged, hidden));
      }
      if (member) return Answer();
    }
    const uint64_t budget = search::env_usize(search_lsm::kMaxResultBytesVar, search_lsm::kDefaultMaxResultBytes);
    std::vector<TextV3Hit> found;
    if (ranged) {
      TextV3SearchState state;
      found = VELK_TRY(ranged_search(*ranged, query, limit, state, budget, pool, ctx));
    } else {
      found = VELK_TRY(text_index::search_in_memory(*whole, limit, query, budget, pool));
    }
    std::unordered_map<NodeId, double, search_lsm::NodeIdHash> merged;
    for (const auto& h : found) {
      auto [slot, fresh] = merged.try_emplace(h.node_id, h.score);
      if (!fresh && h.score > slot->second) slot->second = h.score;
    }
    std::vector<ScoredNode> hits;
    hits.reserve(merged.size());
    for (const auto& [id, score] : merged) hits.push_back({id, score});
    search_lsm::sort_scored_hits_step(hits);
    if (limit && hits.size() > *limit) hits.resize(*limit);
    return Answer(std::move(hits));
  }();
  if (!searched && declines(searched.error())) return Answer();
  return searched;
}

}  // namespace velk::text_v3
