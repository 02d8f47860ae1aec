#include "storage/sst/edges/csr_adjacency.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/result.h"

namespace velk {

std::optional<CsrNeighbors> CsrAdjacency::neighbors(const NodeId& node) const {
  auto it = std::lower_bound(node_ids.begin(), node_ids.end(), node);
  if (it == node_ids.end() || *it != node) return std::nullopt;
  const size_t i = static_cast<size_t>(it - node_ids.begin());
  const size_t start = row_offsets[i];
  const size_t end = row_offsets[i + 1];
  VELK_ASSERT(start <= end && end <= partner_ids.size(), "adjacency row offsets outside the edge arrays");
  return CsrNeighbors{std::span(partner_ids).subspan(start, end - start),
                      std::span(edge_lsns).subspan(start, end - start),
                      std::span(edge_tombstones).subspan(start, end - start)};
}

namespace adjacency {

void AdjacencyBuilder::add(const NodeId& key, const NodeId& partner, uint64_t lsn, bool tombstone) {
  table_.push_back(Item{key, partner, lsn, tombstone});
}

void AdjacencyBuilder::end_table() {
  auto less = [](const Item& a, const Item& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.partner < b.partner;
  };
  // Tables list their edges in key and partner order; anything else is
  // sorted, keeping the order of repeats so the first one met still wins.
  if (!std::is_sorted(table_.begin(), table_.end(), less)) std::stable_sort(table_.begin(), table_.end(), less);
  auto same = [](const Item& a, const Item& b) { return a.key == b.key && a.partner == b.partner; };
  auto fold = [](Item& held, const Item& next) {
    if (next.lsn > held.lsn) held = next;
  };
  std::vector<Item> out;
  out.reserve(merged_.size() + table_.size());
  size_t i = 0;
  size_t j = 0;
  while (i < merged_.size() || j < table_.size()) {
    Item item;
    if (j == table_.size() || (i < merged_.size() && !less(table_[j], merged_[i]))) {
      item = merged_[i++];
    } else {
      item = table_[j++];
    }
    if (!out.empty() && same(out.back(), item)) {
      fold(out.back(), item);
    } else {
      out.push_back(item);
    }
  }
  merged_ = std::move(out);
  table_.clear();
  table_.shrink_to_fit();
}

StorageResult<CsrAdjacency> AdjacencyBuilder::finish(std::string edge_type, uint64_t manifest_version,
                                                     EdgeDirection direction, uint64_t max_edges) {
  if (!table_.empty()) end_table();
  if (merged_.size() > max_edges) {
    return std::unexpected(StorageError::invariant("adjacency edge count exceeds u32"));
  }
  CsrAdjacency a;
  a.edge_type = std::move(edge_type);
  a.manifest_version = manifest_version;
  a.direction = direction;
  const size_t n = merged_.size();
  a.partner_ids.reserve(n);
  a.edge_lsns.reserve(n);
  a.edge_tombstones.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const Item& it = merged_[k];
    if (a.node_ids.empty() || a.node_ids.back() != it.key) {
      if (!a.node_ids.empty()) a.row_offsets.push_back(static_cast<uint32_t>(k));
      a.node_ids.push_back(it.key);
    }
    a.partner_ids.push_back(it.partner);
    a.edge_lsns.push_back(it.lsn);
    a.edge_tombstones.push_back(it.tombstone ? 1 : 0);
  }
  if (n > 0) a.row_offsets.push_back(static_cast<uint32_t>(n));
  merged_.clear();
  merged_.shrink_to_fit();
  return a;
}

}  // namespace adjacency
}  // namespace velk
