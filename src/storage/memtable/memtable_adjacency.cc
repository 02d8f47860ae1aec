#include "storage/memtable/memtable_adjacency.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>

#include "core/id_words.h"
#include "core/pmap/seeded_hash.h"
#include "core/result.h"

namespace velk {

namespace {

uint64_t mix(const NodeId& id, uint64_t seed) {
  uint64_t h = (id.uuid().high_u64() ^ seed) * 0x9E3779B97F4A7C15ull;
  h ^= id.uuid().low_u64() + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

}  // namespace

size_t MemtableAdjacency::slot_of(const NodeId& id) const {
  const size_t mask = slots_.size() - 1;
  size_t s = mix(id, seed_) & mask;
  while (slots_[s] != kNone && !id_words::equal(ids_[slots_[s]], id)) s = (s + 1) & mask;
  return s;
}

uint32_t MemtableAdjacency::find(const NodeId& id) const {
  if (slots_.empty()) return kNone;
  return slots_[slot_of(id)];
}

void MemtableAdjacency::find_many(std::span<const NodeId> ids, std::span<uint32_t> out) const {
  VELK_ASSERT(out.size() >= ids.size(), "find_many output shorter than its ids");
  if (slots_.empty()) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(ids.size()), kNone);
    return;
  }
  constexpr size_t kBlock = 16;
  const size_t mask = slots_.size() - 1;
  std::array<size_t, kBlock> home;
  for (size_t b = 0; b < ids.size(); b += kBlock) {
    const size_t n = std::min(kBlock, ids.size() - b);
    for (size_t i = 0; i < n; ++i) {
      home[i] = mix(ids[b + i], seed_) & mask;
      __builtin_prefetch(&slots_[home[i]]);
    }
    // The id a home slot names is the one compared first.
    for (size_t i = 0; i < n; ++i) {
      const uint32_t at = slots_[home[i]];
      if (at != kNone) {
        __builtin_prefetch(&ids_[at]);
        if (!node_entries_.empty()) __builtin_prefetch(&node_entries_[at]);
      }
    }
    for (size_t i = 0; i < n; ++i) out[b + i] = slots_[slot_of(ids[b + i])];
  }
}

std::optional<uint32_t> MemtableAdjacency::find_type(std::string_view edge_type) const {
  for (uint32_t i = 0; i < types_.size(); ++i) {
    if (types_[i] == edge_type) return i;
  }
  return std::nullopt;
}

uint64_t MemtableAdjacency::bytes() const {
  uint64_t n = ids_.capacity() * sizeof(NodeId) + node_entries_.capacity() * sizeof(void*) +
               upserted_.capacity() + slots_.capacity() * sizeof(uint32_t);
  n += (label_offsets_.capacity() + label_ids_.capacity()) * sizeof(uint32_t);
  for (const auto& t : by_type_) {
    for (const Csr* c : {&t.out, &t.in}) {
      n += c->offsets.capacity() * sizeof(uint32_t) + c->partners.capacity() * sizeof(Partner);
    }
  }
  return n;
}

void MemtableAdjacency::index_ids(size_t expected) {
  slots_.assign(std::bit_ceil(std::max<size_t>(16, 2 * std::max(expected, ids_.size()))), kNone);
  for (uint32_t i = 0; i < ids_.size(); ++i) slots_[slot_of(ids_[i])] = i;
}

uint32_t MemtableAdjacency::index_or_add(const NodeId& id) {
  const size_t s = slot_of(id);
  if (slots_[s] != kNone) return slots_[s];
  VELK_ASSERT(ids_.size() + 1 < kNone, "graph too large for 32-bit adjacency indexes");
  const auto i = static_cast<uint32_t>(ids_.size());
  ids_.push_back(id);
  slots_[s] = i;
  // Keep the table at most half full.
  if (2 * ids_.size() > slots_.size()) index_ids(2 * ids_.size());
  return i;
}

std::vector<uint32_t> MemtableAdjacency::sort_ids(std::vector<std::vector<RawEdge>>& raw) {
  const size_t n = ids_.size();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return id_words::less(ids_[x], ids_[y]); });
  std::vector<uint32_t> renumber(n);
  std::vector<NodeId> ids(n);
  for (uint32_t i = 0; i < n; ++i) {
    renumber[order[i]] = i;
    ids[i] = ids_[order[i]];
  }
  ids_ = std::move(ids);
  for (auto& edges : raw) {
    for (auto& r : edges) {
      r.src = renumber[r.src];
      r.dst = renumber[r.dst];
    }
    // Sources were ascending before the renumbering and stay so only among
    // ids added the same way: sort again by (src, dst).
    std::sort(edges.begin(), edges.end(),
              [](const RawEdge& x, const RawEdge& y) { return x.src != y.src ? x.src < y.src : x.dst < y.dst; });
  }
  index_ids(n);
  return order;
}

void MemtableAdjacency::fill_partners(const std::vector<std::vector<RawEdge>>& raw) {
  // Partner lists by counting: walking the edges in (src, dst) order fills
  // each node's outgoing list by ascending dst and its incoming list by
  // ascending src.
  const auto nodes = static_cast<uint32_t>(ids_.size());
  by_type_.resize(raw.size());
  for (size_t t = 0; t < raw.size(); ++t) {
    const auto& edges = raw[t];
    for (const bool outgoing : {true, false}) {
      Csr& c = outgoing ? by_type_[t].out : by_type_[t].in;
      c.offsets.assign(nodes + 1, 0);
      for (const RawEdge& r : edges) ++c.offsets[(outgoing ? r.src : r.dst) + 1];
      for (uint32_t i = 0; i < nodes; ++i) c.offsets[i + 1] += c.offsets[i];
      c.partners.resize(edges.size());
      std::vector<uint32_t> fill(c.offsets.begin(), c.offsets.end() - 1);
      for (const RawEdge& r : edges) {
        const uint32_t at = fill[outgoing ? r.src : r.dst]++;
        c.partners[at] = Partner{outgoing ? r.dst : r.src, r.live, r.lsn};
      }
    }
  }
}

namespace {

bool key_less(const MemtableAdjacency::Versions::Edge& x, const MemtableAdjacency::Versions::Edge& y) {
  return x.src != y.src ? x.src < y.src : x.dst < y.dst;
}

// Edges merged between two looks at the caller's stop.
constexpr size_t kEdgesPerStopCheck = 65536;

// Whether `x` wins over `y`, a version of the same key.
template <class V>
bool newer(const V& x, const V& y) {
  return x.lsn != y.lsn ? x.lsn > y.lsn : x.source < y.source;
}

// Orders the edges by key. The memtable and every table list their edges in
// key order, so they arrive as a few sorted runs: merged pairwise, that is
// linear per round rather than a full sort.
void sort_by_key(std::vector<MemtableAdjacency::Versions::Edge>& edges) {
  std::vector<size_t> bounds{0};
  for (size_t i = 1; i < edges.size(); ++i) {
    if (key_less(edges[i], edges[i - 1])) bounds.push_back(i);
  }
  bounds.push_back(edges.size());
  while (bounds.size() > 2) {
    std::vector<size_t> next{0};
    size_t k = 0;
    for (; k + 2 < bounds.size(); k += 2) {
      std::inplace_merge(edges.begin() + static_cast<std::ptrdiff_t>(bounds[k]),
                         edges.begin() + static_cast<std::ptrdiff_t>(bounds[k + 1]),
                         edges.begin() + static_cast<std::ptrdiff_t>(bounds[k + 2]), key_less);
      next.push_back(bounds[k + 2]);
    }
    if (k + 1 < bounds.size()) next.push_back(bounds[k + 1]);
    bounds = std::move(next);
  }
}

}  // namespace

std::shared_ptr<const MemtableAdjacency> MemtableAdjacency::merge(Versions v, const MemtableMap::Tree& tree,
                                                                 const std::function<bool()>& stop) {
  auto stopped = [&] { return stop && stop(); };
  auto a = std::make_shared<MemtableAdjacency>();
  a->tree_ = tree;
  a->seed_ = pmap::random_seed();

  // The newest version of each node.
  auto& nodes = v.nodes;
  std::sort(nodes.begin(), nodes.end(), [](const Versions::Node& x, const Versions::Node& y) {
    return x.id != y.id ? x.id < y.id : newer(x, y);
  });
  nodes.erase(std::unique(nodes.begin(), nodes.end(),
                          [](const Versions::Node& x, const Versions::Node& y) { return x.id == y.id; }),
              nodes.end());
  if (stopped()) return nullptr;
  VELK_ASSERT(nodes.size() < kNone, "graph too large for 32-bit adjacency indexes");
  // Per index, the node's version; kNone for an id met only as an endpoint.
  std::vector<uint32_t> version_of(nodes.size());
  a->ids_.reserve(nodes.size());
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    a->ids_.push_back(nodes[i].id);
    version_of[i] = i;
  }
  a->index_ids(nodes.size());

  auto index_of = [&](const NodeId& id) { return a->index_or_add(id); };

  // The newest version of each edge; tombstones drop out here.
  a->types_ = std::move(v.types);
  std::vector<std::vector<RawEdge>> raw(v.edges.size());
  for (size_t t = 0; t < v.edges.size(); ++t) {
    auto& edges = v.edges[t];
    sort_by_key(edges);
    if (stopped()) return nullptr;
    uint32_t src_index = kNone;
    const NodeId* src_id = nullptr;
    size_t next_check = kEdgesPerStopCheck;
    for (size_t i = 0; i < edges.size();) {
      if (i >= next_check) {
        if (stopped()) return nullptr;
        next_check = i + kEdgesPerStopCheck;
      }
      size_t best = i, j = i + 1;
      for (; j < edges.size() && !key_less(edges[i], edges[j]); ++j) {
        if (newer(edges[j], edges[best])) best = j;
      }
      const Versions::Edge& e = edges[best];
      i = j;
      if (!e.live) continue;
      // Keys come by source: one lookup per source.
      if (!src_id || *src_id != e.src) {
        src_index = index_of(e.src);
        src_id = &e.src;
      }
      raw[t].push_back(RawEdge{src_index, index_of(e.dst), true, e.lsn});
    }
    a->edge_entries_ += raw[t].size();
    edges = {};
  }

  if (stopped()) return nullptr;
  // Ids met only as endpoints: renumber so that indexes follow id order.
  version_of.resize(a->ids_.size(), kNone);
  if (a->ids_.size() > nodes.size()) {
    const auto order = a->sort_ids(raw);
    std::vector<uint32_t> versions(order.size());
    for (uint32_t i = 0; i < order.size(); ++i) versions[i] = version_of[order[i]];
    version_of = std::move(versions);
  }

  const size_t n = a->ids_.size();
  a->upserted_.assign(n, 0);
  a->label_offsets_.assign(n + 1, 0);
  for (uint32_t i = 0; i < n; ++i) {
    a->label_offsets_[i] = static_cast<uint32_t>(a->label_ids_.size());
    if (version_of[i] == kNone || !nodes[version_of[i]].live) continue;
    const auto& node = nodes[version_of[i]];
    a->upserted_[i] = 1;
    a->label_ids_.insert(a->label_ids_.end(), v.label_pool.begin() + node.label_at,
                         v.label_pool.begin() + node.label_at + node.label_count);
  }
  a->label_offsets_[n] = static_cast<uint32_t>(a->label_ids_.size());
  if (stopped()) return nullptr;
  a->fill_partners(raw);
  return a;
}

std::shared_ptr<const MemtableAdjacency> MemtableAdjacency::build(const MemtableMap::Tree& tree) {
  VELK_ASSERT(tree.size() < kNone, "memtable too large for 32-bit adjacency indexes");
  auto a = std::make_shared<MemtableAdjacency>();
  a->tree_ = tree;
  a->seed_ = pmap::random_seed();

  // Node keys come first in key order, so they arrive ascending; edge
  // endpoints not among them are appended and put in order afterwards.
  auto it = tree.begin();
  const auto end = tree.end();
  for (; it != end; ++it) {
    const auto* n = it.key().if_node();
    if (!n) break;
    a->ids_.push_back(n->id);
    a->node_entries_.push_back(&it.value());
  }
  const size_t keyed = a->ids_.size();
  const size_t edges_hint = tree.size() - keyed;
  a->index_ids(keyed + edges_hint / 4 + 1);

  auto index_of = [&](const NodeId& id) { return a->index_or_add(id); };

  std::vector<std::vector<RawEdge>> raw;
  for (; it != end; ++it) {
    const auto& e = it.key().as_edge();
    if (a->types_.empty() || a->types_.back() != e.edge_type) {
      a->types_.push_back(e.edge_type);
      raw.emplace_back();
    }
    const MemtableEntry& entry = it.value();
    raw.back().push_back(RawEdge{index_of(e.src), index_of(e.dst), !entry.is_tombstone(), entry.lsn});
    ++a->edge_entries_;
  }

  // Ids met only as endpoints: renumber every index so indexes follow id
  // order again.
  a->node_entries_.resize(a->ids_.size(), nullptr);
  if (a->ids_.size() > keyed) {
    const auto order = a->sort_ids(raw);
    std::vector<const MemtableEntry*> entries(order.size());
    for (uint32_t i = 0; i < order.size(); ++i) entries[i] = a->node_entries_[order[i]];
    a->node_entries_ = std::move(entries);
  }

  a->upserted_.resize(a->ids_.size());
  for (size_t i = 0; i < a->ids_.size(); ++i) {
    a->upserted_[i] = a->node_entries_[i] && !a->node_entries_[i]->is_tombstone();
  }

  a->fill_partners(raw);
  return a;
}

std::shared_ptr<const MemtableAdjacency> MemtableAdjacencySlot::built(const MemtableMap::Tree& tree) const {
  std::lock_guard lock(mu_);
  if (version_ && version_->same_root(tree)) return adjacency_;
  return nullptr;
}

std::shared_ptr<const MemtableAdjacency> MemtableAdjacencySlot::get_or_build(const MemtableMap::Tree& tree) {
  if (auto a = built(tree)) return a;
  std::lock_guard build_lock(build_mu_);
  if (auto a = built(tree)) return a;
  auto a = MemtableAdjacency::build(tree);
  std::lock_guard lock(mu_);
  version_ = tree;
  adjacency_ = a;
  return a;
}

}  // namespace velk
