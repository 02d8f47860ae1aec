// Node ids by property value and by property tuple from the indexes alone:
// the writer's unique index, the memtable and the node tables' equality and
// composite indexes. Every candidate is checked against the node's newest
// version; when the indexes cannot answer completely the caller is told so
// and scans.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/profile.h"
#include "storage/index/composite_index_key.h"
#include "storage/index/equality_index_reader.h"
#include "storage/index/paged_index_reader.h"
#include "storage/index/query_equal_forms.h"
#include "storage/manifest/manifest.h"
#include "storage/memtable/memtable_claims.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/snapshot/cached_index_pages.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/property_index_access.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/unique_index_lookup.h"

namespace velk {

namespace {

constexpr size_t kVerifyChunk = 256;

std::vector<size_t> candidate_tables(const Snapshot& snap, std::string_view label) {
  std::vector<size_t> p = snap.label_sst_indices();
  p.erase(std::unique(p.begin(), p.end()), p.end());
  return retain_ssts_with_label(snap.manifest(), p, label, true);
}

// The holders of the key in the writer's unique index, whose table for
// (label, properties) is filled by one scan when it cannot tell yet; none
// without the index or for values that form no key.
StorageResult<std::optional<std::vector<NodeId>>> known_unique_owners(const Snapshot& snap, std::string_view label,
                                                       std::span<const std::string> properties,
                                                       std::span<const Value> values) {
  if (!snap.unique_index()) return std::optional<std::vector<NodeId>>();
  // The index names a constraint by its properties sorted bytewise and
  // lists key parts in that order.
  std::vector<size_t> order(properties.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return properties[a] < properties[b]; });
  std::vector<std::string> sorted;
  std::vector<const Value*> sorted_values;
  for (size_t i : order) {
    sorted.push_back(properties[i]);
    sorted_values.push_back(&values[i]);
  }
  auto key = UniqueKey::from_values(std::span<const Value* const>(sorted_values));
  if (!key) return std::optional<std::vector<NodeId>>();
  auto holders = snap.unique_index()->lookup(label, sorted, *key);
  if (!holders) {
    VELK_TRY(populate_unique_constraint(snap, *snap.unique_index(), label, sorted, snap.has_staged_writes()));
    holders = snap.unique_index()->lookup(label, sorted, *key);
    VELK_ASSERT(holders.has_value(), "unique table was just populated");
  }
  return holders;
}

// How a candidate's value is compared: kinds compared (1 is not 1.0), or
// as the query language compares (`query_equal`).
enum class Match : uint8_t { Exact, Query };

bool matches(Match m, const Value& stored, const Value& wanted) {
  return m == Match::Query ? query_equal(stored, wanted) : stored == wanted;
}

// The ids of `ids`, in order, whose newest version holds every property
// with a matching value; their nodes go to `nodes` when given.
StorageResult<std::vector<NodeId>> verify(const Snapshot& snap, std::string_view label, std::span<const NodeId> ids,
                                          std::span<const std::string> properties, std::span<const Value> values,
                                          Match match = Match::Exact, std::vector<StoredNode>* nodes = nullptr) {
  std::vector<NodeId> out;
  for (size_t at = 0; at < ids.size(); at += kVerifyChunk) {
    auto chunk = ids.subspan(at, std::min(kVerifyChunk, ids.size() - at));
    auto nodes_read = VELK_TRY(snap.batch_lookup_nodes(label, chunk));
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (!nodes_read[i]) continue;
      bool all = true;
      for (size_t k = 0; all && k < properties.size(); ++k) {
        const Value* v = nodes_read[i]->properties.get(properties[k]);
        all = v && matches(match, *v, values[k]);
      }
      if (!all) continue;
      out.push_back(chunk[i]);
      if (nodes) nodes->push_back(std::move(*nodes_read[i]));
    }
  }
  return out;
}

bool declares_index(const LabelDef& def, std::string_view property) {
  for (const auto& p : def.properties) {
    if (p.name == property) return p.unique || p.indexed;
  }
  return false;
}

// One ascending stream of candidate ids.
class CandidateSource {
 public:
  // A list the source owns (the unique index's answer, a table's posting).
  CandidateSource(std::vector<NodeId> ids, bool truncated) : ids_(std::move(ids)), truncated_(truncated) {}
  // The memtable registry's set, kept alive by `owner`.
  CandidateSource(std::shared_ptr<const MemtableEqualityIndex> owner, const MemtablePostings* set)
      : owner_(std::move(owner)), walk_(std::make_unique<SetWalk>(SetWalk{set->begin(), set->end()})) {}

  std::optional<NodeId> current() const {
    if (walk_) return walk_->it == walk_->end ? std::nullopt : std::optional(*walk_->it);
    return pos_ < ids_.size() ? std::optional(ids_[pos_]) : std::nullopt;
  }
  void advance() {
    if (auto c = current()) last_ = *c;
    if (walk_) {
      ++walk_->it;
    } else {
      ++pos_;
    }
  }
  bool truncated() const { return truncated_; }
  // The current id, or the last one once the source is used up.
  NodeId current_or_last() const { return current().value_or(last_); }

 private:
  std::vector<NodeId> ids_;
  size_t pos_ = 0;
  bool truncated_ = false;
  // A set's cursor holds its whole path down the tree (about half a KiB):
  // kept apart, so that list sources, the usual case, stay small.
  struct SetWalk {
    MemtablePostings::const_iterator it;
    MemtablePostings::const_iterator end;
  };
  std::shared_ptr<const MemtableEqualityIndex> owner_;
  std::unique_ptr<SetWalk> walk_;
  NodeId last_;
};

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

IndexedNodeIds answer(IndexedNodeIds::Kind kind, std::vector<NodeId> ids = {}, std::vector<StoredNode> nodes = {}) {
  IndexedNodeIds a;
  a.kind = kind;
  a.ids = std::move(ids);
  if (kind == IndexedNodeIds::Kind::Ids) a.nodes = std::move(nodes);
  return a;
}

// False when `key` is a number's key ("i:" Integer, "f:" Float) and the
// object holds no key of that kind: then its posting is empty. A page that
// fails its checks on the way proves nothing; the key is then sought, and
// its own read reports what it meets.
bool may_hold(const PagedIndexReader& reader, const OpenedIndexObject& opened, const std::string& key) {
  if (key.size() < 2 || key[1] != ':' || (key[0] != 'i' && key[0] != 'f')) return true;
  if (auto known = opened.memo->holds_kind(key[0])) return *known;
  auto held = reader.has_key_with_prefix(std::string_view(key).substr(0, 2), opened.header);
  if (!held) return true;
  opened.memo->remember_kind(key[0], *held);
  return *held;
}

// One table's postings of the keys through its paged form, at most `cap`
// ids per key; none when that form cannot be trusted. A cut read marks
// every key's posting as possibly cut.
struct PagedPosting {
  std::map<std::string, std::vector<NodeId>> ids;
  uint64_t count = 0;
  bool truncated = false;
};
StorageResult<std::optional<PagedPosting>> read_paged_posting(const Snapshot& snap, const EqualityIndexDescriptor& d,
                                                              std::vector<std::string>& keys,
                                                              std::optional<uint64_t> cap) {
  const std::string path = snap.object_path(d.paged->path);
  auto found = [&]() -> StorageResult<EqualityPostings> {
    const OpenedIndexObject opened =
        VELK_TRY(open_index_object(snap, path, d.paged->size_bytes, PagedIndexKind::Equality));
    PinnedRangeSource ranges(opened.source);
    // A number is probed in both kinds, and most properties hold one kind:
    // a key of a kind the object holds none of is not sought.
    // The keys sought go first, in place: no copy of a key per statement.
    std::span<const std::string> sought = keys;
    if (opened.memo) {
      const PagedIndexReader reader(ranges, 0, PagedIndexKind::Equality, opened.page_store());
      const auto held_end = std::partition(keys.begin(), keys.end(),
                                           [&](const std::string& key) { return may_hold(reader, opened, key); });
      sought = std::span<const std::string>(keys.data(), static_cast<size_t>(held_end - keys.begin()));
    }
    return EqualityIndexReader::postings(ranges, sought, cap, nullptr, &opened.header, opened.page_store());
  }();
  if (!found) {
    if (is_absence_like(found.error())) return std::optional<PagedPosting>();
    return std::unexpected(std::move(found).error());
  }
  if (found->stats.entry_count != d.distinct_values) return std::optional<PagedPosting>();
  PagedPosting p;
  p.count = found->stats.external_value_bytes / 16;
  p.truncated = found->stats.external_values_truncated;
  p.ids = std::move(found->postings);
  return std::optional(std::move(p));
}

// The lookup behind both entries: `forms` are the stored values whose keys
// are probed, `wanted` the value candidates must match.
StorageResult<IndexedNodeIds> indexed_ids(const Snapshot& snap, std::string_view label, std::string_view property,
                                          std::span<const Value> forms, const Value& wanted, Match match,
                                          std::optional<uint64_t> limit, std::optional<uint64_t> max_candidates,
                                          std::optional<uint64_t> read_window, bool with_nodes = false);

}  // namespace

StorageResult<IndexedNodeIds> Snapshot::indexed_node_ids_by_property_value(std::string_view label,
                                                                           std::string_view property,
                                                                           const Value& value,
                                                                           std::optional<uint64_t> limit,
                                                                           std::optional<uint64_t> max_candidates,
                                                                           std::optional<uint64_t> read_window) const {
  profile::TimedScope timed("Snapshot::indexed_node_ids_by_property_value");
  return indexed_ids(*this, label, property, std::span<const Value>(&value, 1), value, Match::Exact, limit,
                     max_candidates, read_window);
}

StorageResult<IndexedNodeIds> Snapshot::indexed_node_ids_query_equal(std::string_view label,
                                                                     std::string_view property, const Value& value,
                                                                     std::optional<uint64_t> limit,
                                                                     std::optional<uint64_t> max_candidates,
                                                                     std::optional<uint64_t> read_window,
                                                                     bool with_nodes) const {
  profile::TimedScope timed("Snapshot::indexed_node_ids_query_equal");
  const std::vector<Value> forms = query_equal_forms(value);
  return indexed_ids(*this, label, property, forms, value, Match::Query, limit, max_candidates, read_window,
                     with_nodes && !label.empty());
}

namespace {

StorageResult<IndexedNodeIds> indexed_ids(const Snapshot& snap, std::string_view label, std::string_view property,
                                          std::span<const Value> forms, const Value& wanted, Match match,
                                          std::optional<uint64_t> limit, std::optional<uint64_t> max_candidates,
                                          std::optional<uint64_t> read_window, bool with_nodes) {
  using Kind = IndexedNodeIds::Kind;
  const auto& labels = snap.manifest().schema.labels;
  if (!label.empty()) {
    auto it = labels.find(label);
    if (it == labels.end() || !declares_index(it->second, property)) return answer(Kind::NotIndexed);
  } else if (std::none_of(labels.begin(), labels.end(),
                          [&](const auto& kv) { return declares_index(kv.second, property); })) {
    return answer(Kind::NotIndexed);
  }
  if (limit == 0 || wanted.is_null()) return answer(Kind::Ids);
  // A value no stored form equals (NaN) finds nothing; one without a key
  // (a list, a vector) cannot be looked up.
  if (forms.empty()) return answer(Kind::Ids);
  std::vector<std::string> keys;
  for (const Value& f : forms) {
    std::optional<std::string> key = property_equality_key(f);
    if (!key) return answer(Kind::NotIndexed);
    keys.push_back(std::move(*key));
  }

  std::vector<CandidateSource> sources;
  sources.reserve(2 * forms.size() + 2);
  std::optional<uint64_t> known_total;
  uint64_t unique_count = 0;
  bool incomplete = false;
  const std::string names[1] = {std::string(property)};
  std::optional<std::vector<NodeId>> owners;
  for (const Value& f : forms) {
    auto found = VELK_TRY(known_unique_owners(snap, label, names, std::span<const Value>(&f, 1)));
    if (!found) {
      owners.reset();
      break;
    }
    if (!owners) owners.emplace();
    owners->insert(owners->end(), found->begin(), found->end());
  }
  if (owners) {
    sort_unique_ids(*owners);
    unique_count = owners->size();
    if (!owners->empty()) sources.emplace_back(std::move(*owners), false);
  } else {
    const auto tables = candidate_tables(snap, label);
    std::optional<std::vector<std::pair<size_t, const EqualityIndexDescriptor*>>> coverage;
    for (const Value& f : forms) {
      coverage = equality_coverage(snap.manifest(), tables, property, f);
      if (!coverage) return answer(Kind::NotIndexed);
    }
    auto memtable = VELK_TRY(snap.memtable_nodes_by_property(label, property));
    known_total = 0;
    for (const std::string& key : keys) {
      if (const MemtablePostings* set = memtable->find(key); set && !set->empty()) {
        known_total = sat_add(*known_total, set->size());
        sources.emplace_back(memtable, set);
      }
    }
    std::optional<uint64_t> cap = read_window ? read_window : limit ? limit : max_candidates;
    for (const auto& [position, d] : *coverage) {
      std::vector<std::string> index_keys;
      for (const Value& f : forms) {
        auto index_key = equality_index_key(*d, f);
        VELK_ASSERT(index_key.has_value(), "sidecar compatibility checked above");
        index_keys.push_back(std::move(*index_key));
      }
      std::sort(index_keys.begin(), index_keys.end());
      index_keys.erase(std::unique(index_keys.begin(), index_keys.end()), index_keys.end());
      std::optional<PagedPosting> posting;
      if (d->paged) posting = VELK_TRY(read_paged_posting(snap, *d, index_keys, cap));
      if (!posting) {
        std::sort(index_keys.begin(), index_keys.end());
        auto opened = snap.open_paged_equality_index(*d, snap.object_path(d->path), index_keys);
        if (!opened) {
          if (is_absence_like(opened.error())) return answer(Kind::NotIndexed);
          return std::unexpected(std::move(opened).error());
        }
        posting.emplace();
        for (auto& [key, ids] : *opened) {
          posting->count = sat_add(posting->count, ids.size());
          posting->ids[key] = ids;
        }
      }
      known_total = sat_add(*known_total, posting->count);
      bool any = false;
      for (auto& [key, ids] : posting->ids) {
        if (ids.empty()) continue;
        any = true;
        sources.emplace_back(std::move(ids), posting->truncated);
      }
      if (!any && posting->truncated) incomplete = true;
    }
  }

  if (max_candidates) {
    uint64_t count = 0;
    if (known_total) {
      count = *known_total;
    } else {
      count = unique_count;
    }
    if (count == UINT64_MAX || count > *max_candidates) return answer(Kind::NotIndexed);
  }

  const uint64_t wanted_count = limit.value_or(UINT64_MAX);
  std::vector<NodeId> verified;
  std::vector<StoredNode> verified_nodes;
  while (verified.size() < wanted_count) {
    std::vector<NodeId> chunk;
    const uint64_t room = std::min<uint64_t>(wanted_count - verified.size(), kVerifyChunk);
    while (chunk.size() < room) {
      std::optional<NodeId> smallest;
      for (const auto& s : sources) {
        if (auto c = s.current(); c && (!smallest || *c < *smallest)) smallest = c;
      }
      if (!smallest) break;
      for (auto& s : sources) {
        if (s.current() == smallest) s.advance();
      }
      chunk.push_back(*smallest);
    }
    if (chunk.empty()) break;
    std::vector<StoredNode> nodes;
    const std::vector<NodeId> ids = VELK_TRY(
        verify(snap, label, chunk, names, std::span<const Value>(&wanted, 1), match, with_nodes ? &nodes : nullptr));
    for (size_t i = 0; i < ids.size() && verified.size() < wanted_count; ++i) {
      verified.push_back(ids[i]);
      if (with_nodes) verified_nodes.push_back(std::move(nodes[i]));
    }
  }

  const bool any_truncated = std::any_of(sources.begin(), sources.end(), [](const auto& s) { return s.truncated(); });
  if (verified.size() < wanted_count) {
    return answer(incomplete || any_truncated ? Kind::Unconfirmed : Kind::Ids, std::move(verified),
                  std::move(verified_nodes));
  }
  VELK_ASSERT(!verified.empty(), "a full equality prefix has a confirmed cutoff");
  const NodeId cutoff = verified.back();
  if (incomplete) return answer(Kind::Unconfirmed);
  for (const auto& s : sources) {
    if (s.truncated() && s.current_or_last() < cutoff) return answer(Kind::Unconfirmed);
  }
  return answer(Kind::Ids, std::move(verified), std::move(verified_nodes));
}

}  // namespace

StorageResult<std::optional<std::vector<NodeId>>> Snapshot::indexed_node_ids_by_property_tuple(
    std::string_view label, std::span<const std::string> properties, std::span<const Value> values) const {
  profile::TimedScope timed("Snapshot::indexed_node_ids_by_property_tuple");
  using Answer = std::optional<std::vector<NodeId>>;
  if (properties.size() < 2 || values.size() != properties.size()) return Answer();
  const auto& indexes = manifest().schema.indexes;
  if (std::none_of(indexes.begin(), indexes.end(),
                   [&](const IndexDef& d) { return std::ranges::equal(d.properties, properties); })) {
    return Answer();
  }
  if (std::any_of(values.begin(), values.end(), [](const Value& v) { return v.is_null(); })) {
    return Answer(std::vector<NodeId>{});
  }
  // The composite key keys a number by its nearest float, so every stored
  // number the query's equality makes equal (1 and 1.0, 2^53 + 1 and the
  // float 2^53) shares the probe's key; candidates are then checked with
  // that equality. The writer's unique keys tell the kinds apart, so a
  // snapshot carrying them scans for numbers.
  const bool numbers = std::any_of(values.begin(), values.end(), [](const Value& v) {
    return v.kind() == Value::Kind::I64 || v.kind() == Value::Kind::F64;
  });
  if (numbers && unique_index()) return Answer();
  // NaN equals nothing, itself included.
  if (std::any_of(values.begin(), values.end(), [](const Value& v) { return v.as_f64() && std::isnan(*v.as_f64()); })) {
    return Answer(std::vector<NodeId>{});
  }
  std::vector<const Value*> ptrs;
  for (const Value& v : values) ptrs.push_back(&v);
  const std::optional<std::string> key = composite_index_key(ptrs);
  if (!key) return Answer();

  std::vector<NodeId> candidates;
  if (auto owners = VELK_TRY(known_unique_owners(*this, label, properties, values))) {
    candidates = std::move(*owners);
  } else {
    const auto tables = candidate_tables(*this, label);
    const auto defs = composite_defs_for_ssts(manifest(), tables, properties);
    if (!defs) return Answer();
    candidates = VELK_TRY(memtable_nodes_by_tuple(label, properties, *key));
    const std::string keys[1] = {*key};
    for (const CompositeEqualityIndexDescriptor* d : *defs) {
      auto read = [&]() -> StorageResult<std::vector<NodeId>> {
        const std::string path = object_path(d->path);
        const OpenedIndexObject opened =
            VELK_TRY(open_index_object(*this, path, d->size_bytes, PagedIndexKind::Equality));
        PinnedRangeSource ranges(opened.source);
        auto found = VELK_TRY(
            EqualityIndexReader::postings(ranges, keys, std::nullopt, nullptr, &opened.header, opened.page_store()));
        if (found.stats.entry_count != d->distinct_values) {
          return std::unexpected(StorageError::invariant(fmt::format(
              "paged composite entry count mismatch: manifest {}, header {}", d->distinct_values,
              found.stats.entry_count)));
        }
        auto it = found.postings.find(*key);
        return it == found.postings.end() ? std::vector<NodeId>{} : std::move(it->second);
      }();
      if (!read) {
        if (is_absence_like(read.error())) return Answer();
        return std::unexpected(std::move(read).error());
      }
      candidates.insert(candidates.end(), read->begin(), read->end());
    }
  }
  sort_unique_ids(candidates);
  return Answer(VELK_TRY(verify(*this, label, candidates, properties, values, numbers ? Match::Query : Match::Exact)));
}

}  // namespace velk
