#include "storage/manifest_store/sst_index.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/checksum.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/manifest/manifest.h"

namespace velk {

namespace {

bool by_min_less(const KeyInterval& a, const KeyInterval& b) {
  return std::tie(a.min_key, a.max_key, a.position) < std::tie(b.min_key, b.max_key, b.position);
}

bool by_max_before(const KeyInterval& a, const KeyInterval& b) {
  return std::tie(a.max_key, a.min_key, a.position) > std::tie(b.max_key, b.min_key, b.position);
}

std::uint64_t process_hash_seed() {
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0;
    secure_random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&s), sizeof s));
    return s;
  }();
  return seed;
}

}  // namespace

unsigned __int128 key_to_u128(std::span<const std::uint8_t, 16> key) {
  unsigned __int128 v = 0;
  for (std::uint8_t b : key) v = (v << 8) | b;
  return v;
}

unsigned __int128 key_to_u128(const SstKey& key) { return key_to_u128(std::span<const std::uint8_t, 16>(key)); }

std::size_t SeededStringHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(
      checksum::xxh3_64_with_seed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()),
                        process_hash_seed()));
}

// ---- KeyIntervalTree ----

KeyIntervalTree KeyIntervalTree::build(std::vector<KeyInterval> intervals) {
  std::erase_if(intervals, [](const KeyInterval& iv) { return iv.min_key > iv.max_key; });
  KeyIntervalTree tree;
  if (intervals.empty()) return tree;
  std::sort(intervals.begin(), intervals.end(), by_min_less);
  tree.build_node(std::move(intervals));
  return tree;
}

// `sorted` is non-empty and in by_min order; the subsets keep that order.
std::int32_t KeyIntervalTree::build_node(std::vector<KeyInterval> sorted) {
  const auto index = static_cast<std::int32_t>(nodes_.size());
  nodes_.emplace_back();
  const unsigned __int128 center = sorted[sorted.size() / 2].min_key;
  std::vector<KeyInterval> left, right, here;
  for (const KeyInterval& iv : sorted) {
    if (iv.max_key < center)
      left.push_back(iv);
    else if (iv.min_key > center)
      right.push_back(iv);
    else
      here.push_back(iv);
  }
  std::vector<KeyInterval> by_max = here;
  std::sort(by_max.begin(), by_max.end(), by_max_before);
  // Recursion appends to nodes_, so the node is filled in by index afterwards.
  const std::int32_t l = left.empty() ? -1 : build_node(std::move(left));
  const std::int32_t r = right.empty() ? -1 : build_node(std::move(right));
  Node& node = nodes_[static_cast<std::size_t>(index)];
  node.center = center;
  node.by_min = std::move(here);
  node.by_max = std::move(by_max);
  node.left = l;
  node.right = r;
  return index;
}

void KeyIntervalTree::query(unsigned __int128 key, std::vector<std::size_t>& out) const {
  std::int32_t i = nodes_.empty() ? -1 : 0;
  while (i >= 0) {
    const Node& n = nodes_[static_cast<std::size_t>(i)];
    if (key < n.center) {
      auto end = std::partition_point(n.by_min.begin(), n.by_min.end(),
                                      [key](const KeyInterval& iv) { return iv.min_key <= key; });
      for (auto it = n.by_min.begin(); it != end; ++it) out.push_back(it->position);
      i = n.left;
    } else if (key > n.center) {
      auto end = std::partition_point(n.by_max.begin(), n.by_max.end(),
                                      [key](const KeyInterval& iv) { return iv.max_key >= key; });
      for (auto it = n.by_max.begin(); it != end; ++it) out.push_back(it->position);
      i = n.right;
    } else {
      for (const KeyInterval& iv : n.by_min) out.push_back(iv.position);
      break;
    }
  }
}

// ---- SstIndex ----

SstIndex SstIndex::build(const Manifest& manifest) { return build(manifest.ssts); }

SstIndex SstIndex::build(std::span<const SstDescriptor> ssts) {
  SstIndex index;
  for (std::size_t pos = 0; pos < ssts.size(); ++pos) {
    const auto kind = static_cast<std::size_t>(ssts[pos].kind);
    if (kind >= index.by_kind_.size()) continue;  // not a kind the decoder can produce
    auto& map = index.by_kind_[kind];
    auto it = map.find(std::string_view(ssts[pos].scope));
    if (it == map.end()) it = map.emplace(ssts[pos].scope, SstIndexEntry{}).first;
    it->second.positions.push_back(pos);
  }

  for (auto& map : index.by_kind_) {
    for (auto& [scope, entry] : map) {
      auto interval_of = [&](std::size_t pos) {
        return KeyInterval{key_to_u128(ssts[pos].min_key), key_to_u128(ssts[pos].max_key),
                           static_cast<std::uint32_t>(pos)};
      };
      std::stable_sort(entry.positions.begin(), entry.positions.end(), [&](std::size_t a, std::size_t b) {
        const SstDescriptor& x = ssts[a];
        const SstDescriptor& y = ssts[b];
        return std::tie(x.min_key, x.max_key, x.level, a) < std::tie(y.min_key, y.max_key, y.level, b);
      });
      std::vector<KeyInterval> level0;
      std::map<std::uint32_t, std::vector<KeyInterval>> higher;
      for (std::size_t pos : entry.positions) {
        if (ssts[pos].level == 0)
          level0.push_back(interval_of(pos));
        else
          higher[ssts[pos].level].push_back(interval_of(pos));
      }
      if (!level0.empty()) {
        KeyIntervalTree tree = KeyIntervalTree::build(std::move(level0));
        if (!tree.empty()) entry.level0 = std::move(tree);
      }
      for (auto& [level, list] : higher) {
        SstIndexEntry::Run run;
        run.level = level;
        for (std::size_t i = 0; i + 1 < list.size(); ++i) {
          if (list[i].max_key >= list[i + 1].min_key) {
            run.is_tree = true;
            break;
          }
        }
        if (run.is_tree)
          run.tree = KeyIntervalTree::build(std::move(list));
        else
          run.sorted = std::move(list);
        entry.runs.push_back(std::move(run));
      }
    }
  }
  return index;
}

const SstIndexEntry* SstIndex::lookup(SstKind kind, std::string_view scope) const {
  const auto k = static_cast<std::size_t>(kind);
  if (k >= by_kind_.size()) return nullptr;
  auto it = by_kind_[k].find(scope);
  return it == by_kind_[k].end() ? nullptr : &it->second;
}

const SstIndexEntry* sst_index_lookup(const SstIndex& index, SstKind kind, std::string_view name) {
  return index.lookup(kind, name);
}

namespace manifest {

void append_candidates(const SstIndexEntry& entry, unsigned __int128 key, std::vector<std::size_t>& out) {
  if (entry.level0) entry.level0->query(key, out);
  for (const SstIndexEntry::Run& run : entry.runs) {
    if (run.is_tree) {
      run.tree.query(key, out);
      continue;
    }
    auto end = std::partition_point(run.sorted.begin(), run.sorted.end(),
                                    [key](const KeyInterval& iv) { return iv.min_key <= key; });
    if (end != run.sorted.begin() && std::prev(end)->max_key >= key) out.push_back(std::prev(end)->position);
  }
}

namespace {
std::vector<std::size_t> candidates(const SstIndex& index, SstKind kind, std::string_view name,
                                    unsigned __int128 key) {
  std::vector<std::size_t> out;
  const SstIndexEntry* entry = sst_index_lookup(index, kind, name);
  if (!entry) return out;
  append_candidates(*entry, key, out);
  return out;
}
}  // namespace

std::vector<std::size_t> candidate_ssts_for_key(const SstIndex& index, SstKind kind, std::string_view name,
                                                const SstKey& key) {
  return candidates(index, kind, name, key_to_u128(key));
}

std::vector<std::size_t> candidate_ssts_for_key(const SstIndex& index, SstKind kind, std::string_view name,
                                                const NodeId& key) {
  return candidates(index, kind, name, key_to_u128(std::span<const std::uint8_t, 16>(key.bytes())));
}

}  // namespace manifest
}  // namespace velk
