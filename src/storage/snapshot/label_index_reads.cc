// Reads answered from the label index sidecars of id-ordered node tables:
// the ids of a label for a label scan, and label membership of many ids at
// once. They apply only while the memtable holds no node and the tables'
// key ranges are disjoint (every node then has exactly one stored version),
// and they decline, for the authoritative route to answer, whenever a
// sidecar is missing, damaged or disagrees with the manifest. Then the
// liveness of one node at a time from a table's labelled ids
// (labelled_ids.h), under conditions of its own.

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/env.h"
#include "core/env_version.h"
#include "core/profile.h"
#include "storage/cache/cache_set.h"
#include "storage/cache_base/cache_key.h"
#include "storage/index/label_index.h"
#include "storage/index/paged_index_reader.h"
#include "storage/manifest/manifest.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/range_cache/range_cache.h"
#include "storage/snapshot/labelled_ids.h"
#include "storage/snapshot/node_liveness.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_seam.h"

namespace velk {

namespace {

constexpr uint64_t kRoundIds = 512;
constexpr size_t kPagesPerRequest = 16;

// The manifest's label index metadata of a node table, checked against the
// table's own counts and the dictionary before any sidecar byte is read.
bool label_index_usable(const SstDescriptor& d, size_t dict_size) {
  const auto& li = d.label_index;
  if (!li || li->format != IndexFormat::PagedV1 || li->per_label_counts.empty()) return false;
  if (li->per_label_counts.size() != li->label_count || d.kind != SstKind::Nodes) return false;
  const auto* stats = std::get_if<KindSpecificStats::Nodes>(&d.kind_specific.value);
  if (!stats || d.row_count < stats->tombstone_count) return false;
  const uint64_t live = d.row_count - stats->tombstone_count;
  uint64_t sum = 0;
  std::optional<uint32_t> prev;
  for (const auto& [label, count] : li->per_label_counts) {
    if ((prev && label <= *prev) || label >= dict_size || count > live) return false;
    if (__builtin_add_overflow(sum, count, &sum)) return false;
    prev = label;
  }
  return sum == li->posting_count;
}

std::optional<uint64_t> count_of(const SstDescriptor& d, uint32_t label) {
  for (const auto& [l, count] : d.label_index->per_label_counts) {
    if (l == label) return count;
  }
  return std::nullopt;
}

// The rows of the tables per id of the label below which the label index
// route beats reading the tables' rows column-wise.
constexpr uint64_t kSparseRowsPerId = 8;

// Whether the label's ids are few among the tables' rows, from the
// manifest's counts alone; a table without usable counts says no.
bool label_is_sparse(const Manifest& m, std::span<const size_t> positions, uint32_t label, size_t dict_size) {
  uint64_t ids = 0, rows = 0;
  for (size_t p : positions) {
    const SstDescriptor& d = m.ssts[p];
    if (!label_index_usable(d, dict_size)) return false;
    ids = byte_codec::saturating_add(ids, count_of(d, label).value_or(0));
    rows = byte_codec::saturating_add(rows, d.row_count);
  }
  return ids < UINT64_MAX / kSparseRowsPerId && ids * kSparseRowsPerId < rows;
}

// An opened sidecar: its pinned pages and its header and footer, checked
// against the manifest's counts and the table's id.
struct OpenedLabelIndex {
  std::unique_ptr<PinnedRangeSource> source;
  LabelIndexInfo info;
};

StorageResult<OpenedLabelIndex> open_label_index(const Snapshot& snap, const SstDescriptor& d) {
  const LabelIndexDescriptor& li = *d.label_index;
  auto pinned = VELK_TRY(snap.head_sidecar_checked(snap.object_path(li.path), li.size_bytes));
  const uint64_t size = pinned->meta().size;
  OpenedLabelIndex out;
  out.source = std::make_unique<PinnedRangeSource>(std::move(pinned));
  out.info = VELK_TRY(LabelIndexReader::read(*out.source, size, li.per_label_counts, d.id));
  return out;
}

// Turns an error a damaged or vanished sidecar explains into `declined`.
template <class T>
StorageResult<std::optional<T>> or_decline(StorageResult<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (is_absence_like(r.error())) return std::optional<T>();
  return std::unexpected(std::move(r).error());
}

std::string membership_key(uint32_t label, const NodeId& id) {
  std::string k;
  k.reserve(20);
  for (int shift : {24, 16, 8, 0}) k.push_back(static_cast<char>(label >> shift));
  k.append(reinterpret_cast<const char*>(id.bytes().data()), 16);
  return k;
}

struct MembershipReads {
  uint64_t pages = 0;
  uint64_t bytes = 0;
  uint64_t leaf_entries = 0;
};

// Which of the ascending, distinct `keys` the sidecar holds: one request of
// up to 16 pages at a time per tree level.
StorageResult<std::vector<bool>> find_members(RangeSource& source, const LabelIndexInfo& info,
                                              const std::vector<std::string>& keys, MembershipReads& reads,
                                              const runtime::QueryContext* ctx) {
  auto inv = [](std::string m) { return std::unexpected(StorageError::invariant(std::move(m))); };
  std::vector<bool> found(keys.size(), false);
  // Page -> indexes of the keys routed to it, ascending.
  std::map<uint32_t, std::vector<size_t>> frontier;
  for (size_t i = 0; i < keys.size(); ++i) frontier[info.root_page].push_back(i);
  for (uint64_t level = 0; !frontier.empty(); ++level) {
    if (level >= info.page_count) return inv(std::string(kPagedDescentBound));
    VELK_TRY(check_read_deadline(ctx));
    std::map<uint32_t, std::vector<size_t>> next;
    bool saw_leaf = false, saw_internal = false;
    std::vector<std::pair<uint32_t, std::vector<size_t>>> pages(frontier.begin(), frontier.end());
    for (size_t at = 0; at < pages.size(); at += kPagesPerRequest) {
      const size_t end = std::min(pages.size(), at + kPagesPerRequest);
      std::vector<ByteRange> ranges;
      for (size_t i = at; i < end; ++i) {
        if (pages[i].first >= info.page_count) return inv("label-index child points outside page region");
        ranges.push_back(VELK_TRY(PagedIndexPage::byte_range(0, pages[i].first)));
      }
      auto bufs = VELK_TRY(source.read_ranges(ranges));
      if (bufs.size() != ranges.size()) return inv("label-index range source returned the wrong page count");
      for (size_t i = at; i < end; ++i) {
        const std::string_view page = bufs[i - at].view();
        const auto& [number, routed] = pages[i];
        ++reads.pages;
        reads.bytes += page.size();
        if (page.empty()) return inv("short label-index page");
        const uint8_t kind = static_cast<uint8_t>(page[0]);
        if (kind == kPagedInternalPage) {
          if (saw_leaf) return inv("label-index level mixes internal and leaf pages");
          saw_internal = true;
          auto entries = VELK_TRY(LabelIndexPage::decode(page, number, info));
          if (entries.empty()) return inv("empty label-index internal page");
          size_t e = 0;
          for (size_t k : routed) {
            while (e + 1 < entries.size() && compare_index_keys(entries[e].key, keys[k]) < 0) ++e;
            next[entries[e].child].push_back(k);
          }
        } else if (kind == kPagedLeafPage) {
          if (saw_internal) return inv("label-index level mixes internal and leaf pages");
          saw_leaf = true;
          VELK_TRY(LabelIndexPage::verify(page, number, info));
          auto entries = VELK_TRY(PagedIndexPage::decode_leaf(page, PagedIndexKind::LabelMembership, true));
          reads.leaf_entries += entries.size();
          for (size_t k : routed) {
            auto it = std::lower_bound(entries.begin(), entries.end(), keys[k], [](const PagedLeafEntry& e, const std::string& key) {
              return compare_index_keys(e.key, key) < 0;
            });
            if (it == entries.end() || it->key != keys[k]) continue;
            if (it->external || !it->inline_value.empty())
              return inv("label-index membership entry has a non-empty value");
            found[k] = true;
          }
        } else {
          return inv(fmt::format("invalid label-index page kind {}", kind));
        }
      }
    }
    frontier = std::move(next);
  }
  return found;
}

}  // namespace

namespace table_reads {

StorageResult<std::optional<std::vector<StoredNode>>> label_index_nodes(
    const Snapshot& snap, std::span<const size_t> positions, std::string_view label,
    const std::vector<Predicate>& predicates, const std::optional<std::vector<std::string>>& names,
    std::optional<uint64_t> limit, const runtime::QueryContext* ctx) {
  using Out = std::optional<std::vector<StoredNode>>;
  const Manifest& m = snap.manifest();
  // Such tables serve projections from their property pages instead.
  if (names) {
    for (size_t p : positions) {
      const auto& loc = m.ssts[p].node_locator;
      if (loc && loc->property_pages) return Out();
    }
  }
  const auto label_id = snap.label_dict().get(label);
  if (!label_id) return Out(std::vector<StoredNode>());
  // A label that most rows carry is read faster column-wise, row group by
  // row group, than by one lookup per id: the route pays off only when its
  // ids are few among the tables' rows.
  if (!limit && !label_is_sparse(m, positions, *label_id, snap.label_dict().size())) return Out();
  std::optional<std::set<std::string, std::less<>>> requested;
  if (names) requested.emplace(names->begin(), names->end());
  const uint64_t want = limit.value_or(UINT64_MAX);
  std::vector<StoredNode> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(want, 64)));
  if (want == 0) return Out(std::move(out));

  for (size_t p : positions) {
    // A table's scope names the label of its nodes, which may carry others
    // too: only the label index tells which labels a table holds.
    const SstDescriptor& d = m.ssts[p];
    if (!label_index_usable(d, snap.label_dict().size())) return Out();
    const auto expected = count_of(d, *label_id);
    if (!expected || *expected == 0) continue;
    auto opened = VELK_TRY(or_decline(open_label_index(snap, d)));
    if (!opened || opened->info.posting_count != d.label_index->posting_count) return Out();

    uint64_t taken = 0;
    std::optional<NodeId> cursor;
    for (;;) {
      VELK_TRY(snap.check_stop(ctx));
      auto chunk = VELK_TRY(or_decline(LabelIndexReader::next_ids(*opened->source, opened->info, *label_id, cursor,
                                                                   kRoundIds, ctx)));
      if (!chunk) return Out();
      if (__builtin_add_overflow(taken, chunk->ids.size(), &taken))
        return std::unexpected(StorageError::invariant("label candidate count overflows"));
      if (taken > *expected || (chunk->ids.empty() && chunk->continuation)) return Out();
      auto nodes = VELK_TRY(snap.batch_lookup_nodes(label, chunk->ids, ctx));
      if (nodes.size() != chunk->ids.size()) return Out();
      for (auto& node : nodes) {
        // A listed id must be a live node with the label: anything else
        // means the sidecar does not describe what the tables hold.
        if (!node || !node->has_label(label)) return Out();
        if (!predicates::row_matches(node->properties, predicates)) continue;
        if (requested) node_sst::retain_wanted_properties(node->properties, *requested);
        out.push_back(std::move(*node));
        if (out.size() >= want) return Out(std::move(out));
      }
      if (!chunk->continuation) break;
      if (cursor && !(*cursor < *chunk->continuation)) return Out();
      cursor = chunk->continuation;
    }
    if (taken != *expected) return Out();
  }
  return Out(std::move(out));
}

}  // namespace table_reads

StorageResult<std::optional<std::vector<bool>>> Snapshot::batch_label_membership(std::span<const std::string> labels,
                                                                                 std::span<const NodeId> ids) const {
  using Out = std::optional<std::vector<bool>>;
  auto count = [&](CacheStats::Counter c, uint64_t n = 1) {
    if (cache_set_) cache_set_->counters().add(c, n);
  };
  auto declined = [&] {
    count(CacheStats::label_membership_declined);
    return Out();
  };
  if (ids.empty()) return Out(std::vector<bool>());
  if (labels.empty()) return declined();
  const auto ordered = label_ssts_in_id_order();
  if (!ordered) return declined();
  std::vector<uint32_t> label_ids;
  for (const std::string& name : labels) {
    const auto id = label_dict().get(name);
    if (!id) {
      count(CacheStats::label_membership_served);
      return Out(std::vector<bool>(ids.size(), false));
    }
    label_ids.push_back(*id);
  }

  // Ids by the one table whose key range holds them; others stay false.
  const auto& ssts = manifest().ssts;
  std::map<size_t, std::vector<size_t>> groups;  // index into `ordered` -> input indexes
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto it = std::partition_point(ordered->begin(), ordered->end(),
                                         [&](size_t p) { return ssts[p].max_key < ids[i].bytes(); });
    if (it != ordered->end() && ssts[*it].min_key <= ids[i].bytes()) groups[it - ordered->begin()].push_back(i);
  }

  std::vector<bool> result(ids.size(), false);
  for (const auto& [at, members] : groups) {
    const SstDescriptor& d = ssts[(*ordered)[at]];
    if (!label_index_usable(d, label_dict().size())) return declined();
    auto opened = VELK_TRY(or_decline(open_label_index(*this, d)));
    if (!opened || opened->info.posting_count != d.label_index->posting_count) return declined();
    std::vector<bool> mask(members.size(), true);
    for (uint32_t label : label_ids) {
      std::vector<bool> present(members.size(), false);
      MembershipReads reads;
      uint64_t tested = 0;
      for (size_t start = 0; start < members.size(); start += kRoundIds) {
        const size_t end = std::min(members.size(), start + static_cast<size_t>(kRoundIds));
        std::vector<std::string> keys;
        for (size_t j = start; j < end; ++j) keys.push_back(membership_key(label, ids[members[j]]));
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        tested += keys.size();
        auto found = VELK_TRY(or_decline(find_members(*opened->source, opened->info, keys, reads, nullptr)));
        if (!found) return declined();
        for (size_t j = start; j < end; ++j) {
          const std::string k = membership_key(label, ids[members[j]]);
          const size_t pos = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), k) - keys.begin());
          present[j] = (*found)[pos];
        }
      }
      count(CacheStats::label_membership_reads);
      count(CacheStats::label_membership_ids_tested, tested);
      count(CacheStats::label_membership_pages_read, reads.pages);
      count(CacheStats::label_membership_bytes_read, reads.bytes);
      count(CacheStats::label_membership_leaf_entries, reads.leaf_entries);
      bool any = false;
      for (size_t j = 0; j < members.size(); ++j) any |= (mask[j] = mask[j] && present[j]);
      if (!any) break;
    }
    for (size_t j = 0; j < members.size(); ++j) result[members[j]] = mask[j];
  }
  count(CacheStats::label_membership_served);
  return Out(std::move(result));
}

}  // namespace velk

// ---- liveness from labelled ids ----

namespace velk {

namespace {

// VELKDB_LIVENESS_FROM_ROWS=1 leaves liveness to the tables' rows.
constexpr const char* kLivenessFromRowsVar = "VELKDB_LIVENESS_FROM_ROWS";
// VELKDB_LABELLED_IDS_BY_LEAF=1 reads the leaves through the range cache
// and decodes each into a list of its entries (the road the in-place read
// is tested against).
constexpr const char* kLabelledIdsByLeafVar = "VELKDB_LABELLED_IDS_BY_LEAF";
// VELKDB_LABELLED_IDS_WHOLE_KEYS=1 splits each in-place entry into its
// label and id before the id is taken (the road the read of the ids alone
// is tested against).
constexpr const char* kLabelledIdsWholeKeysVar = "VELKDB_LABELLED_IDS_WHOLE_KEYS";
// VELKDB_LABELLED_IDS_COPIED=1 copies a one-label table's ids out of its
// leaves into a set of their own (the road the leaves kept in place are
// tested against).
constexpr const char* kLabelledIdsCopiedVar = "VELKDB_LABELLED_IDS_COPIED";
constexpr const char* kLeafSearchBisectVar = "VELKDB_LEAF_SEARCH_BISECT";
constexpr const char* kLeafBoundsFromPagesVar = "VELKDB_LEAF_BOUNDS_FROM_PAGES";
constexpr const char* kLabelledIdsOnFirstUseVar = "VELKDB_LABELLED_IDS_ON_FIRST_USE";
// A leaf entry read in place: a 2-byte key length, the 20-byte membership
// key, a 2-byte value length.
constexpr size_t kMembershipKeyBytes = 20;
constexpr size_t kEntry = 2 + kMembershipKeyBytes + 2;
// Under a group number no table's own row groups reach.
constexpr uint64_t kLabelledIdsGroup = UINT64_MAX;
// Leaves asked for at once, so that the range cache's reads overlap.
constexpr uint32_t kLeavesPerRequest = 1024;
// Leaves read at once on the in-place road.
constexpr uint32_t kLeavesPerRun = 64;

// Every id is compared on the way in and on every lookup.
bool id_less(const NodeId& a, const NodeId& b) { return byte_codec::less16(a.bytes().data(), b.bytes().data()); }

// The ids a sidecar's leaves name, gathered page by page in page order.
struct LeafIds {
  std::vector<NodeId> ids;
  // Each label's run of ids; a second run means ids can repeat, and they
  // are then sorted and made distinct.
  std::vector<LabelRun> runs;
  std::optional<StorageError> failed;
  bool malformed = false;
  std::vector<MembershipKey> scratch;

  bool stopped() const { return failed || malformed; }
  bool several() const { return runs.size() > 1; }

  void add(uint32_t l, const NodeId& id) {
    if (runs.empty() || runs.back().label != l) {
      if (!runs.empty() && l < runs.back().label) {
        malformed = true;
        return;
      }
      runs.push_back(LabelRun{l, ids.size()});
    } else if (ids.size() > runs.back().first && !id_less(ids.back(), id)) {
      malformed = true;
      return;
    }
    ids.push_back(id);
  }

  // Leaf `number`: verified, then read in place (its ids alone, or split
  // keys when `whole_keys`), or through a list of its entries when `by_leaf`
  // or when it does not read in place.
  void take(uint32_t number, std::string_view page, const LabelIndexInfo& info, bool by_leaf, bool whole_keys) {
    if (stopped()) return;
    if (auto ok = LabelIndexPage::verify(page, number, info); !ok) {
      failed = std::move(ok).error();
      return;
    }
    if (static_cast<uint8_t>(page[0]) != kPagedLeafPage) {
      malformed = true;
      return;
    }
    if (!by_leaf && !whole_keys) {
      const LeafIdsRead read = append_leaf_ids(page, ids, runs);
      if (read == LeafIdsRead::OutOfOrder) malformed = true;
      if (read != LeafIdsRead::NotInPlace) return;
    }
    scratch.clear();
    if (!by_leaf && append_leaf_memberships(page, scratch)) {
      for (const MembershipKey& k : scratch) {
        add(k.label, k.node);
        if (malformed) return;
      }
      return;
    }
    auto leaf = PagedIndexPage::decode_leaf(page, PagedIndexKind::LabelMembership, true);
    if (!leaf) {
      failed = std::move(leaf).error();
      return;
    }
    for (const PagedLeafEntry& e : *leaf) {
      const auto key = split_membership_key(e.key);
      if (!key || e.external || !e.inline_value.empty()) {
        malformed = true;
        return;
      }
      add(key->label, key->node);
      if (malformed) return;
    }
  }
};

// Every id the sidecar's leaves name, ascending and distinct, or none when
// they do not read as a sidecar of this table.
StorageResult<std::optional<std::vector<NodeId>>> read_labelled_ids(const Snapshot& snap, const SstDescriptor& d) {
  using Out = std::optional<std::vector<NodeId>>;
  auto opened = VELK_TRY(or_decline(open_label_index(snap, d)));
  if (!opened || opened->info.posting_count != d.label_index->posting_count) return Out();
  const LabelIndexInfo& info = opened->info;
  LeafIds leaves;
  leaves.ids.reserve(static_cast<size_t>(std::min<uint64_t>(info.posting_count, d.row_count)));
  const bool by_leaf = env::switch_on(kLabelledIdsByLeafVar);
  const bool whole_keys = env::switch_on(kLabelledIdsWholeKeysVar);
  // The leaves lie together from page 0: read a run of them at a time past
  // the range cache, which would only hold pages nothing reads again once
  // the ids are kept. A run's buffer is freed before the next is read, so
  // the next reuses its memory instead of faulting in fresh pages.
  for (uint32_t first = 0; !by_leaf && first < info.leaf_page_count && !leaves.stopped(); first += kLeavesPerRun) {
    const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(info.leaf_page_count, uint64_t{first} + kLeavesPerRun)) - 1;
    const uint64_t start = VELK_TRY(PagedIndexPage::byte_range(0, first)).start;
    const uint64_t end = VELK_TRY(PagedIndexPage::byte_range(0, last)).end;
    auto run = RangeCache::fetch_uncached(opened->source->pinned(), start, end);
    if (!run) {
      leaves.failed = std::move(run).error();
    } else if (run->size() != end - start) {
      leaves.failed = StorageError::corrupted(
          snap.object_path(d.label_index->path),
          fmt::format("range layer returned {} bytes for a {}-byte range", run->size(), end - start));
    }
    for (uint32_t p = first; !leaves.stopped() && p <= last; ++p) {
      leaves.take(p, run->view().substr(uint64_t{p - first} * kPagedPageSize, kPagedPageSize), info, false,
                  whole_keys);
    }
  }
  for (uint32_t first = 0; by_leaf && first < info.leaf_page_count && !leaves.stopped(); first += kLeavesPerRequest) {
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(info.leaf_page_count, uint64_t{first} + kLeavesPerRequest));
    std::vector<ByteRange> ranges;
    for (uint32_t p = first; p < end; ++p) ranges.push_back(VELK_TRY(PagedIndexPage::byte_range(0, p)));
    auto read = opened->source->read_ranges_into(ranges, [&](size_t i, std::string_view page) {
      leaves.take(first + static_cast<uint32_t>(i), page, info, true, false);
    });
    if (!read) leaves.failed = std::move(read).error();
  }
  if (leaves.failed) {
    if (is_absence_like(*leaves.failed)) return Out();
    return std::unexpected(std::move(*leaves.failed));
  }
  if (leaves.malformed || leaves.ids.size() != info.posting_count) return Out();
  std::vector<NodeId> ids = std::move(leaves.ids);
  if (leaves.several()) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return Out(std::move(ids));
}

// The ids of a table all of whose rows carry its one label, kept in its
// sidecar's leaves: every leaf verified and its entries checked in place
// (one label, ids rising across the leaves, as many as the table's rows,
// inside its key range). Null, for the copying road to judge the table,
// when anything there is otherwise.
StorageResult<std::shared_ptr<const LabelledIds>> labelled_leaves(const Snapshot& snap, const SstDescriptor& d) {
  using Out = std::shared_ptr<const LabelledIds>;
  const LabelIndexDescriptor& li = *d.label_index;
  if (li.per_label_counts.size() != 1 || li.per_label_counts[0].second != d.row_count ||
      li.posting_count != d.row_count) {
    return Out();
  }
  auto opened = open_label_index(snap, d);
  if (!opened || opened->info.posting_count != li.posting_count || opened->info.leaf_page_count == 0) return Out();
  const LabelIndexInfo& info = opened->info;
  const uint64_t start = VELK_TRY(PagedIndexPage::byte_range(0, 0)).start;
  const uint64_t end = VELK_TRY(PagedIndexPage::byte_range(0, info.leaf_page_count - 1)).end;
  auto region = RangeCache::fetch_uncached(opened->source->pinned(), start, end);
  if (!region || region->size() != end - start) return Out();
  const uint32_t label = li.per_label_counts[0].first;
  const auto* base = reinterpret_cast<const uint8_t*>(region->data());
  std::vector<NodeId> firsts;
  firsts.reserve(info.leaf_page_count);
  const bool bounded = !env::switch_on(kLeafBoundsFromPagesVar);
  std::vector<LabelledIds::LeafBounds> bounds;
  if (bounded) bounds.reserve(info.leaf_page_count);
  auto lead = [](const uint8_t* id) {
    uint64_t w;
    std::memcpy(&w, id, 8);
    return __builtin_bswap64(w);
  };
  const uint8_t* prev = nullptr;
  uint64_t total = 0;
  for (uint32_t p = 0; p < info.leaf_page_count; ++p) {
    const uint8_t* page = base + uint64_t{p} * kPagedPageSize;
    const std::string_view view(reinterpret_cast<const char*>(page), kPagedPageSize);
    if (!LabelIndexPage::verify(view, p, info) || page[0] != kPagedLeafPage) return Out();
    const uint32_t n = byte_codec::load_u32_le(page + 4);
    if (n == 0 || n > (kPagedPageSize - 16) / kEntry) return Out();
    for (const uint8_t* at = page + 16; at < page + 16 + n * kEntry; at += kEntry) {
      const uint32_t l = uint32_t{at[2]} << 24 | uint32_t{at[3]} << 16 | uint32_t{at[4]} << 8 | at[5];
      if (byte_codec::load_u16_le(at) != kMembershipKeyBytes || byte_codec::load_u16_le(at + 2 + kMembershipKeyBytes) != 0 ||
          l != label || (prev && !byte_codec::less16(prev, at + 6))) {
        return Out();
      }
      prev = at + 6;
    }
    firsts.push_back(NodeId::from_bytes(std::span<const uint8_t, 16>(page + 16 + 6, 16)));
    if (bounded) bounds.push_back({lead(page + 16 + 6), lead(prev), n});
    total += n;
  }
  const NodeId last = NodeId::from_bytes(std::span<const uint8_t, 16>(prev, 16));
  if (total != d.row_count || firsts.front().bytes() < d.min_key || last.bytes() > d.max_key) return Out();
  return std::make_shared<const LabelledIds>(region->owner(), base, std::move(firsts), last, d,
                                             env::switch_on(kLeafSearchBisectVar), std::move(bounds));
}

// The labelled ids kept for table `d`, read now when none are: null when
// the table cannot offer them.
StorageResult<std::shared_ptr<const LabelledIds>> labelled_ids(const Snapshot& snap, const SstDescriptor& d) {
  using Out = std::shared_ptr<const LabelledIds>;
  const std::optional<CacheSet>& cache = snap.cache_set();
  if (d.kind != SstKind::Nodes || !d.label_index) return Out();
  std::string path = snap.object_path(d.label_index->path);
  if (auto hit = cache->get_table_derived<LabelledIds>(path, kLabelledIdsGroup); hit && hit->describes(d)) {
    return hit->complete() ? hit : Out();
  }
  // A liveness index kept answers as fast, and also what ours cannot.
  if (auto index = cache->get_node_liveness<NodeLiveness>(snap.object_path(d.path)); index && index->describes(d)) {
    return Out();
  }
  const auto* stats = std::get_if<KindSpecificStats::Nodes>(&d.kind_specific.value);
  const bool whole = stats && stats->tombstone_count == 0 && d.row_count > 0 && d.row_count < UINT32_MAX &&
                     d.label_index->posting_count >= d.row_count && label_index_usable(d, snap.label_dict().size());
  const uint64_t estimate = 256 + d.row_count * (sizeof(NodeId) + 2 * sizeof(uint32_t));
  if (!whole ||
      cache_charge::entry(CacheKey::Kind::DecodedRowGroup, path.size(), estimate) > cache->budgets().decoded_row_group) {
    return Out();
  }
  profile::TimedScope timed("Snapshot::read_labelled_ids");
  if (!env::switch_on(kLabelledIdsCopiedVar)) {
    if (auto kept = VELK_TRY(labelled_leaves(snap, d))) {
      profile::record("storage::labelled_ids_in_leaves", 0);
      cache->insert_table_derived(std::move(path), kLabelledIdsGroup, kept, kept->estimated_bytes());
      return kept;
    }
  }
  auto ids = VELK_TRY(read_labelled_ids(snap, d));
  // Rows the index does not name (unlabelled, or an id twice) leave the
  // table to its rows.
  std::shared_ptr<const LabelledIds> kept;
  if (ids && ids->size() == d.row_count && ids->front().bytes() >= d.min_key && ids->back().bytes() <= d.max_key) {
    kept = std::make_shared<const LabelledIds>(std::move(*ids), d);
  } else {
    kept = LabelledIds::incomplete(d);
  }
  cache->insert_table_derived(std::move(path), kLabelledIdsGroup, kept, kept->estimated_bytes());
  return kept->complete() ? kept : Out();
}

}  // namespace

LabelledIds::LabelledIds(const SstDescriptor& d) : table_(d.id), rows_(d.row_count) {
  if (d.label_index) sidecar_bytes_ = d.label_index->size_bytes;
}

std::shared_ptr<const LabelledIds> LabelledIds::incomplete(const SstDescriptor& d) {
  return std::shared_ptr<const LabelledIds>(new LabelledIds(d));
}

LabelledIds::LabelledIds(std::shared_ptr<const void> owner, const uint8_t* leaves, std::vector<NodeId> firsts,
                         NodeId last, const SstDescriptor& d, bool bisect, std::vector<LeafBounds> bounds)
    : LabelledIds(d) {
  bisect_ = bisect;
  bounds_ = std::move(bounds);
  owner_ = std::move(owner);
  leaves_ = leaves;
  firsts_ = std::move(firsts);
  last_ = last;
  complete_ = true;
}

LabelledIds::LabelledIds(std::vector<NodeId> ids, const SstDescriptor& d) : LabelledIds(d) {
  ids_ = std::move(ids);
  complete_ = true;
  if (ids_.empty()) return;
  // About two ids a bucket when ids spread evenly; a search within the
  // bucket covers any other spread. Buckets cut the span of the ids'
  // leading words, not the whole key space: the ids of one load share their
  // time-ordered leading bits, which would put every id in one bucket.
  const unsigned bits = static_cast<unsigned>(std::clamp<int>(std::bit_width(ids_.size()) - 1, 1, 20));
  base_ = lead_word(ids_.front());
  const uint64_t span = lead_word(ids_.back()) - base_;
  shift_ = static_cast<unsigned>(std::max<int>(0, std::bit_width(span) - static_cast<int>(bits)));
  const size_t buckets = static_cast<size_t>(span >> shift_) + 1;
  starts_.resize(buckets + 1);
  size_t b = 0;
  for (size_t at = 0; at < ids_.size(); ++at) {
    for (const size_t to = bucket(ids_[at]); b <= to;) starts_[b++] = static_cast<uint32_t>(at);
  }
  while (b <= buckets) starts_[b++] = static_cast<uint32_t>(ids_.size());
}

uint64_t LabelledIds::lead_word(const NodeId& id) {
  uint64_t lead;
  std::memcpy(&lead, id.bytes().data(), 8);
  return __builtin_bswap64(lead);
}

size_t LabelledIds::bucket(const NodeId& id) const { return static_cast<size_t>((lead_word(id) - base_) >> shift_); }

std::optional<size_t> LabelledIds::leaf_of(const NodeId& id) const {
  if (id_less(id, firsts_.front()) || id_less(last_, id)) return std::nullopt;
  return static_cast<size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), id, id_less) - firsts_.begin()) - 1;
}

// Entries as labelled_leaves checked them: the id 6 bytes into each.
const uint8_t* LabelledIds::entry_id(size_t leaf, size_t i) const {
  return leaves_ + leaf * kPagedPageSize + 16 + i * kEntry + 6;
}

std::pair<size_t, size_t> LabelledIds::guessed_window(const LeafBounds& b, const NodeId& id) const {
  const uint64_t want = lead_word(id);
  if (bisect_ || b.n <= 8 || want < b.first || want > b.top || b.top <= b.first) return {0, b.n};
  const size_t guess = static_cast<size_t>(static_cast<unsigned __int128>(want - b.first) * (b.n - 1) / (b.top - b.first));
  return {guess >= 4 ? guess - 4 : 0, std::min<size_t>(b.n - 1, guess + 4)};
}

bool LabelledIds::leaves_contain(const NodeId& id) const {
  const std::optional<size_t> leaf = leaf_of(id);
  if (!leaf) return false;
  LeafBounds b;
  if (!bounds_.empty()) {
    b = bounds_[*leaf];
  } else {
    const uint8_t* page = leaves_ + *leaf * kPagedPageSize;
    b.n = byte_codec::load_u32_le(page + 4);
    std::memcpy(&b.first, entry_id(*leaf, 0), 8);
    std::memcpy(&b.top, entry_id(*leaf, b.n - 1), 8);
    b.first = __builtin_bswap64(b.first);
    b.top = __builtin_bswap64(b.top);
  }
  auto id_at = [&](size_t i) { return entry_id(*leaf, i); };
  size_t lo = 0, hi = b.n;
  if (const auto [a, z] = guessed_window(b, id); z < b.n) {
    // The place the leading words put it at, then the few entries around
    // it; the bisection below finishes in whichever side holds it.
    if (byte_codec::compare16(id_at(a), id.bytes().data()) <= 0) lo = a;
    if (byte_codec::compare16(id_at(z), id.bytes().data()) >= 0) hi = z + 1;
  }
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = byte_codec::compare16(id_at(mid), id.bytes().data());
    if (c == 0) return true;
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return false;
}

void LabelledIds::prefetch(const NodeId& id) const {
  if (!leaves_ || bounds_.empty()) return;
  const std::optional<size_t> leaf = leaf_of(id);
  if (!leaf) return;
  const auto [a, z] = guessed_window(bounds_[*leaf], id);
  if (z >= bounds_[*leaf].n) return;
  for (size_t i = a; i <= z; i += 2) __builtin_prefetch(entry_id(*leaf, i));
  __builtin_prefetch(entry_id(*leaf, z));
}

bool LabelledIds::contains(const NodeId& id) const {
  if (leaves_) return leaves_contain(id);
  if (!complete_ || ids_.empty()) return false;
  // Buckets cover only the span from the first id to the last.
  if (id_less(id, ids_.front()) || id_less(ids_.back(), id)) return false;
  const size_t b = bucket(id);
  const auto first = ids_.begin() + starts_[b];
  const auto last = ids_.begin() + starts_[b + 1];
  const auto it = std::lower_bound(first, last, id, id_less);
  return it != last && *it == id;
}

bool LabelledIds::describes(const SstDescriptor& d) const {
  return d.id == table_ && d.row_count == rows_ && d.label_index && d.label_index->size_bytes == sidecar_bytes_;
}

uint64_t LabelledIds::estimated_bytes() const {
  return 256 + ids_.capacity() * sizeof(NodeId) + starts_.capacity() * sizeof(uint32_t) +
         firsts_.capacity() * (sizeof(NodeId) + kPagedPageSize);
}

namespace table_reads {

StorageResult<std::optional<bool>> live_by_labelled_ids(const Snapshot& snap, const NodeId& id,
                                                        std::span<const size_t> tables, LabelledIdsMemo* memo) {
  const SnapshotReaderCacheLimits& limits = snap.reader_cache_limits();
  if (!memo || !memo->usable) {
    const bool usable = snap.cache_set() && !limits.simple_expand && limits.node_liveness_after != UINT64_MAX &&
                        !env::per_environment([] { return env::switch_on(kLivenessFromRowsVar); });
    if (memo) memo->usable = usable;
    if (!usable) return std::nullopt;
  } else if (!*memo->usable) {
    return std::nullopt;
  }
  const auto& ssts = snap.manifest().ssts;
  bool live = false;
  for (size_t p : tables) {
    std::shared_ptr<const LabelledIds> ids;
    auto held = memo ? std::find_if(memo->tables.begin(), memo->tables.end(), [&](const auto& m) { return m.first == p; })
                     : decltype(memo->tables)::iterator();
    if (memo && held != memo->tables.end()) {
      ids = held->second;
    } else {
      ids = VELK_TRY(labelled_ids(snap, ssts[p]));
      if (memo) memo->tables.emplace_back(p, ids);
    }
    if (!ids) return std::nullopt;
    if (!ids->contains(id)) continue;
    // A second live version: which is newer is the LSNs' to say.
    if (live) return std::nullopt;
    live = true;
  }
  return live;
}

void prefetch_labelled_ids(const LabelledIdsMemo& memo, const NodeId& id, std::span<const size_t> tables) {
  for (size_t p : tables) {
    for (const auto& [at, ids] : memo.tables) {
      if (at == p && ids) ids->prefetch(id);
    }
  }
}

bool labelled_ids_ahead() {
  return !env::per_environment([] { return env::switch_on(kLeafBoundsFromPagesVar); });
}

void ready_labelled_ids(const Snapshot& snap, const Manifest& before) {
  const SnapshotReaderCacheLimits& limits = snap.reader_cache_limits();
  if (!snap.cache_set() || limits.simple_expand || limits.node_liveness_after == UINT64_MAX ||
      env::switch_on(kLivenessFromRowsVar) || env::switch_on(kLabelledIdsOnFirstUseVar)) {
    return;
  }
  profile::TimedScope timed("Snapshot::ready_labelled_ids");
  for (const SstDescriptor& d : snap.manifest().ssts) {
    // One label: the ids are read where they lie, nothing copied.
    if (d.kind != SstKind::Nodes || !d.label_index || d.label_index->per_label_counts.size() != 1) continue;
    const bool known = std::any_of(before.ssts.begin(), before.ssts.end(), [&](const SstDescriptor& b) {
      return b.id == d.id;
    });
    // A read that fails here fails again, with its error, at first use.
    if (!known) (void)labelled_ids(snap, d);
  }
}

}  // namespace table_reads
}  // namespace velk
