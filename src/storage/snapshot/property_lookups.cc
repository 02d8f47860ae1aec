// Batched lookups of nodes by a string property value, for one label and
// across labels. Candidate ids come from the memtable (its caches of
// resolved lookups and its equality registry) and from the property indexes
// of the node tables; every candidate is loaded and kept only when its
// newest version holds the value. When some table of the label has no
// usable index, or an index object is missing, replaced or damaged, the
// label is scanned instead.

#include <algorithm>
#include <unordered_map>

#include "core/pmap/seeded_hash.h"
#include "core/profile.h"
#include "storage/manifest/manifest.h"
#include "storage/memtable/memtable_claims.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/property_candidates.h"
#include "storage/snapshot/property_index_access.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

const std::string* text_of(const StoredNode& n, std::string_view property) {
  const Value* v = n.properties.get(property);
  return v ? v->as_str() : nullptr;
}

// Several live nodes holding one value: the highest LSN wins, then the
// smaller id.
bool wins(const StoredNode& a, const StoredNode& b) { return a.lsn != b.lsn ? a.lsn > b.lsn : a.id < b.id; }

}  // namespace

std::vector<size_t> node_positions(const Snapshot& snap) {
  std::vector<size_t> p = snap.label_sst_indices();
  p.erase(std::unique(p.begin(), p.end()), p.end());
  return p;
}

namespace {

PropertyCandidates empty_candidates(std::span<const std::string> texts) {
  PropertyCandidates c;
  for (const auto& t : texts) c.try_emplace(t);
  return c;
}

void add_memtable_ids(PropertyCandidates& c, const MemtableEqualityIndex& index) {
  for (auto& [text, ids] : c) {
    // A string's equality key is its bytes.
    if (const MemtablePostings* set = index.find(text)) ids.insert(set->begin(), set->end());
  }
}

}  // namespace

StorageResult<Gathered> gather_from_indexes(const Snapshot& snap, std::string_view label, std::string_view property,
                                            std::span<const size_t> positions,
                                            std::span<const PropertyIndexDef> defs, PropertyCandidates& candidates) {
  const auto memtable = VELK_TRY(snap.memtable_nodes_by_property(label, property));
  add_memtable_ids(candidates, *memtable);
  std::vector<std::string> keys;
  keys.reserve(candidates.size());
  for (const auto& [text, _] : candidates) keys.push_back(text);
  for (size_t i = 0; i < positions.size(); ++i) {
    const PropertyIndexDef& def = defs[i];
    if (def.kind == PropertyIndexKind::Unique) {
      auto found = snap.open_paged_unique_index(*def.unique, snap.object_path(def.unique->path), keys);
      if (!found) {
        if (is_absence_like(found.error())) return Gathered::Scan;
        return std::unexpected(std::move(found).error());
      }
      for (const auto& [key, id] : *found) candidates[key].insert(id);
    } else {
      // Both key encodings key a string by its bytes.
      auto found = snap.open_paged_equality_index(*def.equality, snap.object_path(def.equality->path), keys);
      if (!found) {
        if (is_absence_like(found.error())) return Gathered::Scan;
        return std::unexpected(std::move(found).error());
      }
      for (const auto& [key, ids] : *found) candidates[key].insert(ids.begin(), ids.end());
    }
  }
  return Gathered::Complete;
}

namespace {

// The loaded answer of `id`, found by its position among the ascending ids
// that were loaded.
const StoredNode* loaded_node(const std::vector<NodeId>& ids, const std::vector<std::optional<StoredNode>>& loaded,
                              const NodeId& id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return nullptr;
  const auto& n = loaded[static_cast<size_t>(it - ids.begin())];
  return n ? &*n : nullptr;
}

std::vector<NodeId> all_candidate_ids(const PropertyCandidates& c) {
  std::vector<NodeId> ids;
  for (const auto& [_, set] : c) ids.insert(ids.end(), set.begin(), set.end());
  sort_unique_ids(ids);
  return ids;
}

}  // namespace

StorageResult<std::vector<std::optional<StoredNode>>> Snapshot::batch_lookup_nodes_by_property(
    std::string_view label, std::string_view property, std::span<const std::string> texts) const {
  profile::TimedScope timed("Snapshot::batch_lookup_nodes_by_property");
  std::vector<std::optional<StoredNode>> out(texts.size());
  if (texts.empty()) return out;

  // The scan's answer: the winner of every string value of the label,
  // remembered for this memtable generation when the label is named.
  auto resolve_by_scan = [&](std::vector<StoredNode> nodes) -> std::vector<std::optional<StoredNode>> {
    std::unordered_map<std::string_view, const StoredNode*, pmap::SeededHash, std::equal_to<>> best;
    for (const StoredNode& n : nodes) {
      const std::string* s = text_of(n, property);
      if (!s) continue;
      auto [it, fresh] = best.try_emplace(*s, &n);
      if (!fresh && wins(n, *it->second)) it->second = &n;
    }
    if (memtable_ && !label.empty()) {
      auto resolved = std::make_shared<PropertyLookup>();
      resolved->reserve(best.size());
      for (const auto& [s, n] : best) resolved->emplace(std::string(s), n->id);
      memtable_->store_property_lookup(label, property, std::move(resolved),
                                       memtable_generation_.value_or(memtable_->generation()));
    }
    std::vector<std::optional<StoredNode>> answer(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      if (auto it = best.find(texts[i]); it != best.end()) answer[i] = *it->second;
    }
    return answer;
  };

  if (label.empty()) return resolve_by_scan(VELK_TRY(scan_all_nodes(std::nullopt)));

  PropertyCandidates candidates = empty_candidates(texts);
  // On a write snapshot with staged node writes the writer's unique index
  // alone supplies candidates.
  bool gathered = VELK_TRY(gather_from_unique_index(*this, label, property, candidates));
  if (!gathered && memtable_) {
    const uint64_t generation = memtable_generation_.value_or(memtable_->generation());
    if (auto cached = memtable_->cached_property_lookup(label, property, generation)) {
      for (auto& [text, ids] : candidates) {
        if (auto it = cached->find(text); it != cached->end()) ids.insert(it->second);
      }
      gathered = true;
    }
  }
  if (!gathered) {
    const auto positions = retain_ssts_with_label(manifest(), node_positions(*this), label);
    // The empty label (every node) has no index coverage.
    const auto defs = label.empty() ? std::nullopt : property_index_defs_for_ssts(manifest(), positions, label, property);
    if (!defs) return resolve_by_scan(VELK_TRY(scan_label(label)));
    if (VELK_TRY(gather_from_indexes(*this, label, property, positions, *defs, candidates)) == Gathered::Scan) {
      return resolve_by_scan(VELK_TRY(scan_label(label)));
    }
  }

  const std::vector<NodeId> ids = all_candidate_ids(candidates);
  const auto loaded = VELK_TRY(batch_lookup_nodes(label, ids));
  std::map<std::string_view, const StoredNode*> winner;
  for (const auto& [text, set] : candidates) {
    const StoredNode* best = nullptr;
    for (const NodeId& id : set) {
      const StoredNode* n = loaded_node(ids, loaded, id);
      if (!n) continue;
      const std::string* s = text_of(*n, property);
      if (!s || *s != text) continue;
      if (!best || wins(*n, *best)) best = n;
    }
    if (best) winner.emplace(text, best);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto it = winner.find(texts[i]); it != winner.end()) out[i] = *it->second;
  }
  return out;
}

StorageResult<std::vector<std::vector<StoredNode>>> Snapshot::load_matched_nodes(std::string_view property,
                                                                                 std::span<const std::string> texts,
                                                                                 PropertyCandidates candidates) const {
  const std::vector<NodeId> ids = all_candidate_ids(candidates);
  const auto loaded = VELK_TRY(batch_lookup_nodes("", ids));
  std::map<std::string_view, std::vector<StoredNode>> matched;
  for (const auto& [text, set] : candidates) {
    auto& list = matched[text];
    for (const NodeId& id : set) {
      const StoredNode* n = loaded_node(ids, loaded, id);
      if (!n) continue;
      const std::string* s = text_of(*n, property);
      if (s && *s == text) list.push_back(*n);
    }
  }
  std::vector<std::vector<StoredNode>> out(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto it = matched.find(texts[i]); it != matched.end()) out[i] = it->second;
  }
  return out;
}

StorageResult<std::vector<StoredNode>> Snapshot::lookup_nodes_by_property_any_label(std::string_view property,
                                                                                    std::string_view text) const {
  profile::TimedScope timed("Snapshot::lookup_nodes_by_property_any_label");
  const std::string one[1] = {std::string(text)};
  auto all = VELK_TRY(batch_lookup_nodes_by_property_any_label(property, one));
  if (all.empty()) return std::vector<StoredNode>{};
  return std::move(all.back());
}

StorageResult<std::vector<std::vector<StoredNode>>> Snapshot::batch_lookup_nodes_by_property_any_label(
    std::string_view property, std::span<const std::string> texts) const {
  profile::TimedScope timed("Snapshot::batch_lookup_nodes_by_property_any_label");
  if (texts.empty()) return std::vector<std::vector<StoredNode>>{};
  const uint64_t generation = memtable_ ? memtable_generation_.value_or(memtable_->generation()) : 0;
  if (memtable_) {
    if (auto cached = memtable_->cached_any_label_lookup(property, generation)) {
      PropertyCandidates candidates = empty_candidates(texts);
      for (auto& [text, ids] : candidates) {
        if (auto it = cached->find(text); it != cached->end()) ids.insert(it->second.begin(), it->second.end());
      }
      return load_matched_nodes(property, texts, std::move(candidates));
    }
  }
  {
    PropertyCandidates candidates = empty_candidates(texts);
    if (VELK_TRY(gather_from_unique_index(*this, "", property, candidates))) {
      return load_matched_nodes(property, texts, std::move(candidates));
    }
  }

  const std::vector<size_t> positions = node_positions(*this);
  if (all_have_equality_sidecar(manifest(), positions, property)) {
    PropertyCandidates candidates = empty_candidates(texts);
    std::vector<PropertyIndexDef> defs;
    for (size_t p : positions) {
      defs.push_back(PropertyIndexDef{PropertyIndexKind::Equality, nullptr,
                                      first_usable_equality(manifest().ssts[p], property)});
    }
    if (VELK_TRY(gather_from_indexes(*this, "", property, positions, defs, candidates)) == Gathered::Complete) {
      return load_matched_nodes(property, texts, std::move(candidates));
    }
  }

  // Every node of every label: the answer, and the map of every string
  // value of the property for this memtable generation.
  const auto nodes = VELK_TRY(scan_all_nodes(std::nullopt));
  auto cache = std::make_shared<AnyLabelPropertyLookup>();
  std::map<std::string_view, std::vector<StoredNode>> answer;
  for (const auto& t : texts) answer.try_emplace(t);
  for (const StoredNode& n : nodes) {
    const std::string* s = text_of(n, property);
    if (!s) continue;
    (*cache)[*s].push_back(n.id);
    if (auto it = answer.find(*s); it != answer.end()) it->second.push_back(n);
  }
  for (auto& [_, list] : answer) {
    std::stable_sort(list.begin(), list.end(), [](const StoredNode& a, const StoredNode& b) { return a.id < b.id; });
  }
  for (auto& [_, ids] : *cache) sort_unique_ids(ids);
  if (memtable_) memtable_->cache_property_lookup(property, std::move(cache), generation);
  std::vector<std::vector<StoredNode>> out(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) out[i] = answer[texts[i]];
  return out;
}

}  // namespace velk
