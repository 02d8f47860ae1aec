#include "storage/memtable/memtable_adjacency.h"

#include <algorithm>
#include <bit>
#include <numeric>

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
  while (slots_[s] != kNone && ids_[slots_[s]] != id) s = (s + 1) & mask;
  return s;
}

uint32_t MemtableAdjacency::find(const NodeId& id) const {
  if (slots_.empty()) return kNone;
  return slots_[slot_of(id)];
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

std::shared_ptr<const MemtableAdjacency> MemtableAdjacency::merge(Versions v, const MemtableMap::Tree& tree) {
  auto a = std::make_shared<MemtableAdjacency>();
  a->tree_ = tree;
  a->seed_ = pmap::random_seed();

  // Per key, the newest version first; on equal LSNs the lowest source.
  auto& nodes = v.nodes;
  std::sort(nodes.begin(), nodes.end(), [](const Versions::Node& x, const Versions::Node& y) {
    if (x.id != y.id) return x.id < y.id;
    if (x.lsn != y.lsn) return x.lsn > y.lsn;
    return x.source < y.source;
  });
  nodes.erase(std::unique(nodes.begin(), nodes.end(),
                          [](const Versions::Node& x, const Versions::Node& y) { return x.id == y.id; }),
              nodes.end());
  std::vector<NodeId> endpoints;
  for (auto& edges : v.edges) {
    std::sort(edges.begin(), edges.end(), [](const Versions::Edge& x, const Versions::Edge& y) {
      if (x.src != y.src) return x.src < y.src;
      if (x.dst != y.dst) return x.dst < y.dst;
      if (x.lsn != y.lsn) return x.lsn > y.lsn;
      return x.source < y.source;
    });
    edges.erase(std::unique(edges.begin(), edges.end(),
                            [](const Versions::Edge& x, const Versions::Edge& y) {
                              return x.src == y.src && x.dst == y.dst;
                            }),
                edges.end());
    std::erase_if(edges, [](const Versions::Edge& e) { return !e.live; });
    for (const auto& e : edges) {
      endpoints.push_back(e.src);
      endpoints.push_back(e.dst);
    }
  }
  std::sort(endpoints.begin(), endpoints.end());
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());

  // Every id named, ascending: the nodes' own and the live edges' endpoints.
  a->ids_.reserve(nodes.size() + endpoints.size());
  size_t e = 0;
  for (const auto& n : nodes) {
    while (e < endpoints.size() && endpoints[e] < n.id) a->ids_.push_back(endpoints[e++]);
    if (e < endpoints.size() && endpoints[e] == n.id) ++e;
    a->ids_.push_back(n.id);
  }
  a->ids_.insert(a->ids_.end(), endpoints.begin() + static_cast<std::ptrdiff_t>(e), endpoints.end());
  endpoints = {};
  VELK_ASSERT(a->ids_.size() < kNone, "graph too large for 32-bit adjacency indexes");
  a->index_ids(a->ids_.size());

  const size_t n = a->ids_.size();
  a->upserted_.assign(n, 0);
  a->label_offsets_.assign(n + 1, 0);
  size_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    a->label_offsets_[i] = static_cast<uint32_t>(a->label_ids_.size());
    if (at < nodes.size() && nodes[at].id == a->ids_[i]) {
      const auto& node = nodes[at++];
      if (node.live) {
        a->upserted_[i] = 1;
        a->label_ids_.insert(a->label_ids_.end(), v.label_pool.begin() + node.label_at,
                             v.label_pool.begin() + node.label_at + node.label_count);
      }
    }
  }
  a->label_offsets_[n] = static_cast<uint32_t>(a->label_ids_.size());
  nodes = {};
  v.label_pool = {};

  a->types_ = std::move(v.types);
  std::vector<std::vector<RawEdge>> raw(v.edges.size());
  for (size_t t = 0; t < v.edges.size(); ++t) {
    raw[t].reserve(v.edges[t].size());
    // Ids ascend with indexes, so (src, dst) order carries over.
    for (const auto& edge : v.edges[t]) {
      raw[t].push_back(RawEdge{a->find(edge.src), a->find(edge.dst), true, edge.lsn});
    }
    a->edge_entries_ += v.edges[t].size();
    v.edges[t] = {};
  }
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

  auto index_of = [&](const NodeId& id) -> uint32_t {
    size_t s = a->slot_of(id);
    if (a->slots_[s] != kNone) return a->slots_[s];
    const auto i = static_cast<uint32_t>(a->ids_.size());
    a->ids_.push_back(id);
    a->node_entries_.push_back(nullptr);
    a->slots_[s] = i;
    // Keep the table at most half full.
    if (2 * a->ids_.size() > a->slots_.size()) {
      a->slots_.assign(a->slots_.size() * 2, kNone);
      for (uint32_t j = 0; j < a->ids_.size(); ++j) a->slots_[a->slot_of(a->ids_[j])] = j;
    }
    return i;
  };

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
  if (a->ids_.size() > keyed) {
    const size_t n = a->ids_.size();
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return a->ids_[x] < a->ids_[y]; });
    std::vector<uint32_t> renumber(n);
    std::vector<NodeId> ids(n);
    std::vector<const MemtableEntry*> entries(n);
    for (uint32_t i = 0; i < n; ++i) {
      renumber[order[i]] = i;
      ids[i] = a->ids_[order[i]];
      entries[i] = a->node_entries_[order[i]];
    }
    a->ids_ = std::move(ids);
    a->node_entries_ = std::move(entries);
    for (auto& edges : raw) {
      for (auto& r : edges) {
        r.src = renumber[r.src];
        r.dst = renumber[r.dst];
      }
      // Sources were ascending before the renumbering and stay so only
      // among ids of one kind: sort again by (src, dst).
      std::sort(edges.begin(), edges.end(),
                [](const RawEdge& x, const RawEdge& y) { return x.src != y.src ? x.src < y.src : x.dst < y.dst; });
    }
    std::fill(a->slots_.begin(), a->slots_.end(), kNone);
    for (uint32_t j = 0; j < n; ++j) a->slots_[a->slot_of(a->ids_[j])] = j;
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
