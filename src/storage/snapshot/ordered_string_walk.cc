// The ordered walk behind `Snapshot::ordered_node_ids_by_string_property`:
// the first `limit` nodes of a label in ascending order of a string
// property, from the property's unique and equality indexes and the
// memtable, without reading and sorting the whole label. Index entries are
// candidates only; each is checked against the node's current record. An
// answer is given only when `limit` nodes are confirmed with nothing unseen
// that could sort before the last of them; otherwise the caller scans and
// sorts.

#include "storage/snapshot/ordered_string_walk.h"

#include <algorithm>
#include <unordered_set>

#include "core/pmap/seeded_hash.h"
#include "core/profile.h"
#include "storage/index/equality_index_reader.h"
#include "storage/manifest/manifest.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/snapshot/memtable_node_walk.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/property_candidates.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/string_column_proof.h"

namespace velk {

std::shared_ptr<const EqualityKeyMap> collect_sorted_by_key(const MemtableEqualityIndex& index) {
  auto out = std::make_shared<EqualityKeyMap>();
  // The registry's map is already in key order: one pass, each entry placed
  // at the end.
  for (const auto& [key, ids] : index) {
    if (ids.empty()) continue;
    out->emplace_hint(out->end(), key, std::vector<NodeId>(ids.begin(), ids.end()));
  }
  return out;
}

// ---- the cursor -----------------------------------------------------------

std::optional<OrderedKeyCursor> OrderedKeyCursor::make(std::shared_ptr<const UniqueKeyMap> source, bool bounded) {
  if (!source || source->empty()) return std::nullopt;
  OrderedKeyCursor c;
  c.owners_ = std::move(source);
  c.owner_at_ = c.owners_->begin();
  c.bounded_ = bounded;
  return c;
}

std::optional<OrderedKeyCursor> OrderedKeyCursor::make(std::shared_ptr<const EqualityKeyMap> source, bool bounded) {
  if (!source) return std::nullopt;
  OrderedKeyCursor c;
  c.postings_ = std::move(source);
  c.bounded_ = bounded;
  c.settle_postings(c.postings_->begin());
  if (c.exhausted_) return std::nullopt;
  return c;
}

void OrderedKeyCursor::settle_postings(EqualityKeyMap::const_iterator at) {
  while (at != postings_->end() && at->second.empty()) ++at;
  posting_key_ = at;
  posting_pos_ = 0;
  if (at == postings_->end()) exhausted_ = true;
}

std::optional<OrderedCandidate> OrderedKeyCursor::current() const {
  if (exhausted_) return std::nullopt;
  if (owners_) return OrderedCandidate{owner_at_->first, owner_at_->second};
  return OrderedCandidate{posting_key_->first, posting_key_->second[posting_pos_]};
}

void OrderedKeyCursor::advance() {
  if (exhausted_) return;
  const OrderedCandidate here = *current();
  if (owners_) {
    if (++owner_at_ == owners_->end()) exhausted_ = true;
  } else if (posting_pos_ + 1 < posting_key_->second.size()) {
    ++posting_pos_;
  } else {
    settle_postings(std::next(posting_key_));
  }
  if (exhausted_) last_ = here;
}

// ---- the walk -------------------------------------------------------------

namespace {

constexpr size_t kChunk = 256;

// Giving up is not an error: the caller has no ordered answer and scans.
struct GiveUp {};

template <class T>
using Step = std::variant<T, GiveUp, StorageError>;

bool declared_string_index(const Schema& schema, std::string_view label, std::string_view property) {
  auto l = schema.labels.find(label);
  if (l == schema.labels.end()) return false;
  for (const PropertyDef& p : l->second.properties) {
    if (p.name != property) continue;
    const DataTypeKind k = p.data_type.kind();
    return (k == DataTypeKind::Utf8 || k == DataTypeKind::LargeUtf8) && (p.unique || p.indexed);
  }
  return false;
}

struct TableIndex {
  size_t position;
  PropertyIndexDef def;
};

// What stays across passes: the tables' definitions, the whole unique maps
// and the memtable's ordered entries.
struct WalkSources {
  std::vector<TableIndex> tables;
  std::vector<std::shared_ptr<const UniqueKeyMap>> unique_maps;
  std::shared_ptr<const EqualityKeyMap> memtable;
};

struct Pass {
  std::vector<OrderedKeyCursor> cursors;
  bool bounded_source_empty = false;
};

// The first `window` keys of a paged equality object, checked against the
// count the manifest recorded; none when it disagrees.
StorageResult<std::optional<EqualityRange>> read_paged_range(const Snapshot& snap, std::string_view relative,
                                                             uint64_t size, uint64_t distinct, uint64_t window,
                                                             const runtime::QueryContext* ctx) {
  auto pinned = VELK_TRY(snap.head_sidecar_checked(snap.object_path(relative), size));
  PinnedRangeSource source(std::move(pinned));
  EqualityRange range = VELK_TRY(EqualityIndexReader::range_postings(source, window, ctx));
  if (range.entry_count != distinct) return std::optional<EqualityRange>();
  return std::optional<EqualityRange>(std::move(range));
}

// One table's equality stream for this pass: the paged twin when it can be
// trusted, else the main object.
Step<std::pair<std::shared_ptr<const EqualityKeyMap>, bool>> open_equality_source(const Snapshot& snap,
                                                                                  const EqualityIndexDescriptor& d,
                                                                                  uint64_t window,
                                                                                  const runtime::QueryContext* ctx) {
  using Source = std::pair<std::shared_ptr<const EqualityKeyMap>, bool>;
  auto from_range = [](EqualityRange r) {
    auto map = std::make_shared<EqualityKeyMap>(std::make_move_iterator(r.postings.begin()),
                                                std::make_move_iterator(r.postings.end()));
    return Source{std::move(map), r.more};
  };
  if (d.paged) {
    auto twin = read_paged_range(snap, d.paged->path, d.paged->size_bytes, d.distinct_values, window, ctx);
    if (!twin && !is_absence_like(twin.error())) return std::move(twin).error();
    if (twin && *twin) return from_range(std::move(**twin));
    // An unusable or disagreeing twin: the main object answers.
  }
  if (d.format == IndexFormat::PagedV1) {
    auto main = read_paged_range(snap, d.path, d.size_bytes, d.distinct_values, window, ctx);
    if (!main) {
      if (is_absence_like(main.error())) return GiveUp{};
      return std::move(main).error();
    }
    if (!*main) return GiveUp{};
    return from_range(std::move(**main));
  }
  auto legacy = snap.load_legacy_equality_sidecar(snap.object_path(d.path));
  if (!legacy) {
    if (is_absence_like(legacy.error())) return GiveUp{};
    return std::move(legacy).error();
  }
  return Source{std::move(*legacy), false};
}

// Writes are not checked against the declared type, and lists, maps,
// temporals, numbers and booleans sort apart from strings: the walk over
// string keys answers only where no such value can exist. Memtable nodes of
// the label are read for the property alone; each node table shows it by
// its footer (table_holds_only_strings).
StorageResult<bool> memtable_holds_non_string(const Snapshot& snap, std::string_view label,
                                              std::string_view property) {
  const std::string only[1] = {std::string(property)};
  bool found = false;
  VELK_TRY(for_each_memtable_node(snap, label, only, [&](const NodeId&, const PropertyMap& properties) {
    const Value* v = properties.get(property);
    found = v && !v->is_null() && !v->as_str();
    return !found;
  }));
  return found;
}

Step<WalkSources> open_sources(const Snapshot& snap, std::string_view label, std::string_view property,
                               const runtime::QueryContext* ctx) {
  WalkSources out;
  const Manifest& manifest = snap.manifest();
  for (size_t p : node_positions(snap)) {
    if (!sst_holds_label(manifest, p, label)) continue;
    auto def = find_property_index_def(manifest.ssts[p], label, property);
    if (!def) return GiveUp{};
    auto strings = table_reads::table_holds_only_strings(snap, manifest.ssts[p], property, ctx);
    if (!strings) {
      if (is_absence_like(strings.error())) return GiveUp{};
      return std::move(strings).error();
    }
    if (!*strings) return GiveUp{};
    out.tables.push_back({p, *def});
  }
  // Unique indexes are read whole, and only in their legacy form: a paged
  // unique index cannot be walked in key order.
  for (const TableIndex& t : out.tables) {
    if (t.def.kind != PropertyIndexKind::Unique) continue;
    auto map = snap.load_legacy_unique_sidecar(snap.object_path(t.def.unique->path));
    if (!map) {
      if (is_absence_like(map.error())) return GiveUp{};
      return std::move(map).error();
    }
    out.unique_maps.push_back(std::move(*map));
  }
  auto mixed = memtable_holds_non_string(snap, label, property);
  if (!mixed) return std::move(mixed).error();
  if (*mixed) return GiveUp{};
  auto registry = snap.memtable_nodes_by_property(label, property);
  if (!registry) return std::move(registry).error();
  if (*registry && !(*registry)->empty()) out.memtable = collect_sorted_by_key(**registry);
  return out;
}

Step<Pass> open_pass(const Snapshot& snap, const WalkSources& sources, uint64_t window,
                     const runtime::QueryContext* ctx) {
  Pass pass;
  for (const auto& map : sources.unique_maps) {
    if (auto c = OrderedKeyCursor::make(map, false)) pass.cursors.push_back(std::move(*c));
  }
  for (const TableIndex& t : sources.tables) {
    if (t.def.kind != PropertyIndexKind::Equality) continue;
    auto source = open_equality_source(snap, *t.def.equality, window, ctx);
    if (std::holds_alternative<GiveUp>(source)) return GiveUp{};
    if (auto* e = std::get_if<StorageError>(&source)) return std::move(*e);
    auto& [map, bounded] = std::get<0>(source);
    if (auto c = OrderedKeyCursor::make(map, bounded)) {
      pass.cursors.push_back(std::move(*c));
    } else if (bounded) {
      pass.bounded_source_empty = true;
    }
  }
  if (auto c = OrderedKeyCursor::make(sources.memtable, false)) pass.cursors.push_back(std::move(*c));
  return pass;
}

struct CandidateHash {
  pmap::SeededHash h;
  size_t operator()(const std::pair<std::string, NodeId>& c) const {
    std::string bytes = c.first;
    bytes.append(reinterpret_cast<const char*>(c.second.bytes().data()), 16);
    return h(bytes);
  }
};

enum class PassEnd : uint8_t { Answer, NoAnswer, Enlarge };

// One pass at the current window: the accepted ids, and whether they are the
// answer, there is none, or the window must grow.
StorageResult<PassEnd> run_pass(const Snapshot& snap, std::string_view label, std::string_view property,
                                uint64_t limit, Pass& pass, std::vector<NodeId>& accepted,
                                const runtime::QueryContext* ctx) {
  accepted.clear();
  accepted.reserve(std::min<uint64_t>(limit, kChunk));
  std::unordered_set<std::pair<std::string, NodeId>, CandidateHash> seen;
  std::optional<std::pair<std::string, NodeId>> cutoff;

  std::vector<std::pair<std::string, NodeId>> chunk;
  while (accepted.size() < limit) {
    if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
    chunk.clear();
    const uint64_t want = std::min<uint64_t>(limit - accepted.size(), kChunk);
    while (chunk.size() < want) {
      // The smallest current candidate; on a tie the earlier cursor.
      OrderedKeyCursor* best = nullptr;
      std::optional<OrderedCandidate> best_c;
      for (auto& c : pass.cursors) {
        auto cur = c.current();
        if (cur && (!best_c || *cur < *best_c)) {
          best = &c;
          best_c = cur;
        }
      }
      if (!best) break;
      std::pair<std::string, NodeId> cand{std::string(best_c->key), best_c->id};
      best->advance();
      if (seen.insert(cand).second) chunk.push_back(std::move(cand));
    }
    if (chunk.empty()) break;
    std::vector<NodeId> ids;
    ids.reserve(chunk.size());
    for (const auto& c : chunk) ids.push_back(c.second);
    auto nodes = VELK_TRY(snap.batch_lookup_nodes(label, ids, ctx));
    for (size_t i = 0; i < chunk.size() && accepted.size() < limit; ++i) {
      if (!nodes[i]) continue;
      const Value* v = nodes[i]->properties.get(property);
      const std::string* s = v ? v->as_str() : nullptr;
      if (!s || *s != chunk[i].first) continue;
      accepted.push_back(chunk[i].second);
      cutoff = std::move(chunk[i]);
    }
  }

  bool any_bounded = false;
  for (const auto& c : pass.cursors) any_bounded |= c.bounded();
  if (!any_bounded && !pass.bounded_source_empty) return accepted.size() == limit ? PassEnd::Answer : PassEnd::NoAnswer;
  if (accepted.size() < limit || pass.bounded_source_empty) return PassEnd::Enlarge;
  VELK_ASSERT(cutoff.has_value(), "a full ordered prefix has a confirmed cutoff");
  const OrderedCandidate cut{cutoff->first, cutoff->second};
  for (const auto& c : pass.cursors) {
    if (!c.bounded()) continue;
    std::optional<OrderedCandidate> bound = c.exhausted() ? c.last() : c.current();
    // A bounded stream may hold unseen keys before the cutoff.
    if (!bound || *bound < cut) return PassEnd::Enlarge;
  }
  return PassEnd::Answer;
}

}  // namespace

StorageResult<std::optional<std::vector<NodeId>>> Snapshot::ordered_node_ids_by_string_property(
    std::string_view label, std::string_view property, uint64_t limit, const runtime::QueryContext* ctx) const {
  using Answer = std::optional<std::vector<NodeId>>;
  profile::TimedScope timed("Snapshot::ordered_node_ids_by_string_property");
  if (limit == 0) return Answer(std::vector<NodeId>{});
  if (!declared_string_index(manifest().schema, label, property)) return Answer();

  auto opened = open_sources(*this, label, property, ctx);
  if (std::holds_alternative<GiveUp>(opened)) return Answer();
  if (auto* e = std::get_if<StorageError>(&opened)) return std::unexpected(std::move(*e));
  const WalkSources& sources = std::get<WalkSources>(opened);

  uint64_t window = limit;
  std::vector<NodeId> accepted;
  for (;;) {
    profile::record("Snapshot::ordered_node_ids_by_string_property.pass", 0);
    auto pass = open_pass(*this, sources, window, ctx);
    if (std::holds_alternative<GiveUp>(pass)) return Answer();
    if (auto* e = std::get_if<StorageError>(&pass)) return std::unexpected(std::move(*e));
    switch (VELK_TRY(run_pass(*this, label, property, limit, std::get<Pass>(pass), accepted, ctx))) {
      case PassEnd::Answer:
        return Answer(std::move(accepted));
      case PassEnd::NoAnswer:
        return Answer();
      case PassEnd::Enlarge:
        break;
    }
    const uint64_t grown = window >= (uint64_t{1} << 62) ? UINT64_MAX : window * 4;
    if (grown == window) return Answer();
    window = grown;
  }
}

}  // namespace velk
