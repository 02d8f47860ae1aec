// Table choices made from manifest metadata alone: no object is read.

#include <algorithm>
#include <set>

#include "storage/manifest/manifest.h"
#include "storage/snapshot/id_bounds.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

bool holds_node_key(const MemtableMap::Tree& map) {
  auto it = map.lower_bound(MemKey::node(kMinId));
  return it != map.end() && it.key().is_node();
}

const kind_stats::NodesStats* nodes_stats(const SstDescriptor& d) {
  return std::get_if<kind_stats::NodesStats>(&d.kind_specific.value);
}

// Per-label counts must list `label_count` strictly increasing known ids,
// none above the live rows, summing to `posting_count`.
bool per_label_counts_valid(const LabelIndexDescriptor& li, uint64_t live, size_t dict_size) {
  if (li.per_label_counts.size() != li.label_count) return false;
  uint64_t sum = 0;
  std::optional<uint32_t> prev;
  for (const auto& [id, count] : li.per_label_counts) {
    if (prev && id <= *prev) return false;
    if (id >= dict_size || count > live) return false;
    if (__builtin_add_overflow(sum, count, &sum)) return false;
    prev = id;
  }
  return sum == li.posting_count;
}

}  // namespace

std::vector<size_t> Snapshot::label_sst_indices() const {
  std::vector<size_t> out;
  if (!state_->sst_index) {
    // A state built without its index (tests, tools) still lists its tables.
    const auto& ssts = state_->manifest.ssts;
    for (size_t i = 0; i < ssts.size(); ++i) {
      if (ssts[i].kind == SstKind::Nodes) out.push_back(i);
    }
    return out;
  }
  for (const auto& [scope, entry] : state_->sst_index->by_kind()[static_cast<size_t>(SstKind::Nodes)]) {
    out.insert(out.end(), entry.positions.begin(), entry.positions.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<size_t>> Snapshot::label_ssts_in_id_order() const {
  if (holds_node_key(memtable_map_.tree()) || (staged_map_ && holds_node_key(staged_map_->tree()))) {
    return std::nullopt;
  }
  return node_tables_in_id_order();
}

std::optional<std::vector<size_t>> Snapshot::node_tables_in_id_order() const {
  const auto& ssts = state_->manifest.ssts;
  std::vector<size_t> kept;
  for (size_t p : label_sst_indices()) {
    if (ssts[p].row_count == 0) continue;
    if (ssts[p].min_key > ssts[p].max_key) return std::nullopt;
    kept.push_back(p);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](size_t a, size_t b) { return ssts[a].min_key < ssts[b].min_key; });
  for (size_t i = 1; i < kept.size(); ++i) {
    if (!(ssts[kept[i - 1]].max_key < ssts[kept[i]].min_key)) return std::nullopt;
  }
  return kept;
}

bool sst_holds_label(const Manifest& manifest, size_t position, std::string_view label) {
  const SstDescriptor& d = manifest.ssts[position];
  if (!d.scope.empty()) return d.scope == label;
  if (d.label_index && !d.label_index->per_label_counts.empty()) {
    auto id = manifest.label_dict.get(label);
    if (!id) return false;
    for (const auto& [lid, count] : d.label_index->per_label_counts) {
      if (lid == *id && count != 0) return true;
    }
    return false;
  }
  return true;
}

std::optional<uint64_t> Snapshot::label_count_from_metadata(std::optional<std::string_view> label) const {
  const auto& ssts = state_->manifest.ssts;
  const LabelDict& dict = state_->manifest.label_dict;
  for (size_t p : label_sst_indices()) {
    const SstDescriptor& d = ssts[p];
    const auto* st = nodes_stats(d);
    if (!st || st->tombstone_count > d.row_count) return std::nullopt;
    const uint64_t live = d.row_count - st->tombstone_count;
    if (d.label_index && !d.label_index->per_label_counts.empty() &&
        !per_label_counts_valid(*d.label_index, live, dict.size())) {
      return std::nullopt;
    }
  }
  auto ordered = label_ssts_in_id_order();
  if (!ordered) return std::nullopt;
  uint64_t total = 0;
  for (size_t p : *ordered) {
    const SstDescriptor& d = ssts[p];
    const auto* st = nodes_stats(d);
    if (!st || st->tombstone_count > d.row_count) return std::nullopt;
    const uint64_t live = d.row_count - st->tombstone_count;
    uint64_t add = 0;
    if (!d.label_index) {
      if (!label) {
        add = live;
      } else if (d.scope.empty()) {
        return std::nullopt;
      } else if (d.scope == *label) {
        add = live;
      }
    } else if (d.label_index->per_label_counts.empty()) {
      if (label) return std::nullopt;
      add = live;
    } else {
      if (!per_label_counts_valid(*d.label_index, live, dict.size())) return std::nullopt;
      if (!label) {
        add = live;
      } else if (auto id = dict.get(*label)) {
        for (const auto& [lid, count] : d.label_index->per_label_counts) {
          if (lid == *id) {
            add = count;
            break;
          }
        }
      }
    }
    if (__builtin_add_overflow(total, add, &total)) return std::nullopt;
  }
  return total;
}

std::vector<std::string> Snapshot::label_names() const {
  std::set<std::string, std::less<>> names;
  for (const auto& [name, def] : state_->manifest.schema.labels) names.insert(name);
  for (const auto& name : label_dict().names()) names.insert(name);
  for (const auto& d : state_->manifest.ssts) {
    if (d.kind == SstKind::Nodes && !d.scope.empty()) names.insert(d.scope);
  }
  return {names.begin(), names.end()};
}

LabelDef Snapshot::label_property_defs(std::string_view label) const {
  if (!label.empty()) {
    if (const LabelDef* def = state_->manifest.schema.label(label)) return *def;
  }
  return LabelDef{std::string(label), {}};
}

}  // namespace velk
