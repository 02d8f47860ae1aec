#include "storage/search_lsm/state_validation.h"

#include <algorithm>
#include <bit>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "storage/search_lsm/catalog_signature.h"

namespace velk {

std::string SearchLsmInvariantError::to_string() const {
  return fmt::format("search LSM invariant {} failed for '{}': {}", invariant, index_name, message);
}

StorageResult<void> invalid_state_for_nodes_rewrite_error(const SearchLsmValidation& result) {
  if (result) return {};
  return std::unexpected(StorageError::invariant(
      fmt::format("cannot prepare a Nodes rewrite from invalid Search-LSM state: {}", result.error().to_string())));
}

const char* search_lsm_kind_display(SearchLsmKind k) { return k == SearchLsmKind::Text ? "Text" : "Vector"; }
const char* search_segment_role_display(SearchSegmentRole r) { return r == SearchSegmentRole::Base ? "Base" : "Delta"; }
const char* search_segment_format_display(SearchSegmentFormat f) {
  static constexpr const char* kNames[] = {"Unknown", "VectorV5Base", "VectorV6", "TextV3Base", "TextV4"};
  return kNames[static_cast<size_t>(f)];
}

namespace {

using Ranges = std::vector<SearchEventRange>;

SstKind index_sst_kind(SearchLsmKind k) { return k == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph; }

bool kind_stats_match(SearchLsmKind k, const KindSpecificStats& s) {
  return k == SearchLsmKind::Text ? std::holds_alternative<KindSpecificStats::TextIndex>(s.value)
                                  : std::holds_alternative<KindSpecificStats::VectorGraph>(s.value);
}

bool format_allowed(SearchLsmKind k, SearchSegmentRole role, SearchSegmentFormat f) {
  using F = SearchSegmentFormat;
  const bool base = role == SearchSegmentRole::Base;
  if (k == SearchLsmKind::Vector) return f == F::VectorV6 || (base && f == F::VectorV5Base);
  return f == F::TextV4 || (base && f == F::TextV3Base);
}

bool is_legacy_format(SearchSegmentFormat f) {
  return f == SearchSegmentFormat::VectorV5Base || f == SearchSegmentFormat::TextV3Base;
}

Ranges sorted_ranges(Ranges r) {
  std::sort(r.begin(), r.end(),
            [](const SearchEventRange& a, const SearchEventRange& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
  return r;
}

// Checks one state; `claimed` spans every state of the call.
class StateCheck {
 public:
  using Fail = std::unexpected<SearchLsmInvariantError>;

  StateCheck(const Manifest& m, const SearchLsmState& s,
             const std::unordered_map<Uuid, std::vector<const SstDescriptor*>>& by_id,
             std::unordered_map<Uuid, std::string>& claimed)
      : m_(m), s_(s), by_id_(by_id), claimed_(claimed) {}

  SearchLsmValidation run() {
    auto sig = search_lsm_catalog_signature(m_, s_.kind, s_.index_name);
    if (!sig) return fail(1, "catalog descriptor is missing or ambiguous");
    if (*sig != s_.catalog_signature) return fail(1, "catalog signature does not match the registered descriptor/schema");
    if (s_.generation_id.is_nil()) return fail(1, "generation UUID is nil");
    for (const SearchSegmentRef& seg : s_.segments) VELK_TRY(check_segment(seg));

    if (!s_.compat_barrier_sst_id) {
      if (s_.status == SearchLsmStatus::Active) return fail(3, "active generation has no compatibility barrier");
      return {};
    }
    VELK_TRY(check_barrier(*s_.compat_barrier_sst_id));
    if (s_.status == SearchLsmStatus::Building) return {};

    const SstKind want_kind = index_sst_kind(s_.kind);
    for (const SstDescriptor& d : m_.ssts) {
      if (d.kind == want_kind && d.scope == s_.index_name && d.id != *s_.compat_barrier_sst_id &&
          !segment_ids_.contains(d.id)) {
        return fail(4, fmt::format("physical descriptor {} is not classified", d.id));
      }
    }
    VELK_TRY(check_order());
    VELK_TRY(check_coverage());
    VELK_TRY(check_ownership());
    VELK_TRY(check_statistics());
    if (s_.equal_lsn_conflict_count != 0 ||
        std::any_of(s_.segments.begin(), s_.segments.end(),
                    [](const SearchSegmentRef& g) { return g.equal_lsn_conflict_count != 0; })) {
      return fail(10, "equal-LSN records with different payload fingerprints were reported");
    }
    return {};
  }

 private:
  Fail fail(std::uint8_t invariant, std::string message) const {
    return Fail(SearchLsmInvariantError{s_.index_name, std::move(message), invariant});
  }

  SearchLsmValidation claim(const Uuid& id) {
    auto [it, inserted] = claimed_.emplace(id, s_.index_name);
    if (!inserted) return fail(4, fmt::format("descriptor {} is already claimed by '{}'", id, it->second));
    return {};
  }

  // The one descriptor with `id`, of the index's kind and scope.
  Result<const SstDescriptor*, SearchLsmInvariantError> descriptor(const Uuid& id, std::uint8_t invariant) const {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return fail(invariant, fmt::format("descriptor {} is missing", id));
    if (it->second.size() > 1) return fail(invariant, fmt::format("descriptor UUID {} is not unique", id));
    const SstDescriptor* d = it->second.front();
    const SstKind want = index_sst_kind(s_.kind);
    if (d->kind != want || d->scope != s_.index_name) {
      return fail(invariant, fmt::format("descriptor {} has kind/scope {}/'{}', expected {}/'{}'", id,
                                         sst_kind_name(d->kind), d->scope, sst_kind_name(want), s_.index_name));
    }
    if (!kind_stats_match(s_.kind, d->kind_specific)) {
      return fail(invariant, fmt::format("descriptor {} has mismatched kind statistics", id));
    }
    return d;
  }

  SearchLsmValidation check_segment(const SearchSegmentRef& seg) {
    const Uuid& id = seg.sst_id;
    if (!segment_ids_.insert(id).second) return fail(4, fmt::format("segment {} is listed more than once", id));
    VELK_TRY(claim(id));
    const SstDescriptor* d = VELK_TRY(descriptor(id, 4));
    if (s_.kind == SearchLsmKind::Vector) {
      auto v = std::find_if(m_.vector_indexes.begin(), m_.vector_indexes.end(),
                            [&](const VectorIndexDescriptor& x) { return x.name == s_.index_name; });
      if (v == m_.vector_indexes.end()) return fail(1, "vector catalog descriptor disappeared during validation");
      const auto& g = std::get<KindSpecificStats::VectorGraph>(d->kind_specific.value);
      if (g.dim != v->dim || g.metric != vector_metric_name(v->metric) || g.r != v->r || g.l_build != v->l_build ||
          std::bit_cast<std::uint32_t>(g.alpha) != std::bit_cast<std::uint32_t>(v->alpha)) {
        return fail(4, fmt::format("segment descriptor {} disagrees with its catalog configuration", id));
      }
    }
    if (!format_allowed(s_.kind, seg.role, seg.format)) {
      return fail(4, fmt::format("segment {} format {} is invalid for {} {}", id, search_segment_format_display(seg.format),
                                 search_lsm_kind_display(s_.kind), search_segment_role_display(seg.role)));
    }
    if (seg.mutation_count != 0 && seg.min_lsn > seg.max_lsn) {
      return fail(4, fmt::format("segment {} has reversed LSN bounds", id));
    }
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(seg.live_payload_count, seg.suppress_count, &sum) || sum != seg.mutation_count) {
      return fail(4, fmt::format("segment {} mutation counts do not add up", id));
    }
    const auto& props = seg.complete_filter_properties;
    for (size_t i = 1; i < props.size(); ++i) {
      if (!(props[i - 1] < props[i])) return fail(4, fmt::format("segment {} filter properties are not strictly sorted", id));
    }
    if (seg.min_lsn != d->min_lsn || seg.max_lsn != d->max_lsn) {
      return fail(4, fmt::format("segment {} LSN bounds disagree with its descriptor", id));
    }
    if (is_legacy_format(seg.format)) {
      if (seg.role != SearchSegmentRole::Base || seg.suppress_count != 0 || seg.mutation_count != seg.live_payload_count ||
          seg.mutation_count != d->row_count) {
        return fail(4, fmt::format("legacy base segment {} has inconsistent physical counts", id));
      }
      if (seg.content_xxh3 != legacy_base_segment_id(*d, seg.format, props)) {
        return fail(4, fmt::format("legacy base segment {} descriptor/footer fingerprint disagrees", id));
      }
    }
    return {};
  }

  SearchLsmValidation check_barrier(const Uuid& id) {
    if (segment_ids_.contains(id)) return fail(3, "compatibility barrier is also listed as a data segment");
    VELK_TRY(claim(id));
    const SstDescriptor* d = VELK_TRY(descriptor(id, 3));
    if (!d->is_compat_barrier()) return fail(3, "barrier descriptor is not the canonical zero-valued artifact");
    return {};
  }

  SearchLsmValidation check_ranges(const Ranges& ranges, std::uint8_t invariant, std::string_view label) const {
    if (ranges.empty()) return fail(invariant, fmt::format("{} has no event ranges", label));
    for (size_t i = 0; i < ranges.size(); ++i) {
      const SearchEventRange& r = ranges[i];
      if (r.end <= r.start || r.end > s_.next_event_seq) {
        return fail(invariant, fmt::format("{} has invalid event range {}..{} for frontier {}", label, r.start, r.end,
                                           s_.next_event_seq));
      }
      if (i > 0 && r.start < ranges[i - 1].end) {
        return fail(invariant, fmt::format("{} ranges overlap or are out of order", label));
      }
    }
    return {};
  }

  SearchLsmValidation check_order() const {
    const auto& segs = s_.segments;
    for (size_t i = 0; i < segs.size(); ++i) {
      VELK_TRY(check_ranges(segs[i].event_ranges, 5, "segment"));
      if (i > 0 && segs[i].event_ranges.front().start <= segs[i - 1].event_ranges.front().start) {
        return fail(5, "segments are not strictly ordered by first event");
      }
      if (i > 0 && segs[i].role == SearchSegmentRole::Base) return fail(5, "base is not the first segment");
    }
    constexpr const char* kDisagree = "base_frontier and base segment disagree";
    if (segs.empty()) {
      if (s_.base_frontier) return fail(5, kDisagree);
    } else if (!s_.base_frontier) {
      if (segs.front().role == SearchSegmentRole::Base) return fail(5, kDisagree);
    } else {
      const std::uint64_t frontier = *s_.base_frontier;
      if (segs.front().role != SearchSegmentRole::Base) return fail(5, kDisagree);
      const Ranges& base = segs.front().event_ranges;
      if (frontier == 0 || base.size() != 1 || base[0].start != 0 || base[0].end != frontier) {
        return fail(5, "base must own exactly the contiguous prefix 0..base_frontier");
      }
      for (size_t i = 1; i < segs.size(); ++i) {
        for (const SearchEventRange& r : segs[i].event_ranges) {
          if (r.start < frontier) return fail(5, "delta begins before the base frontier");
        }
      }
    }
    const Ranges all = sorted_ranges(segment_ranges());
    for (size_t i = 1; i < all.size(); ++i) {
      if (all[i - 1].end > all[i].start) return fail(5, "segment event ranges overlap");
    }
    return {};
  }

  Ranges segment_ranges() const {
    Ranges all;
    for (const SearchSegmentRef& g : s_.segments) all.insert(all.end(), g.event_ranges.begin(), g.event_ranges.end());
    return all;
  }

  SearchLsmValidation check_coverage() const {
    // Nodes SSTs by id: how many carry it, and the first.
    std::unordered_map<Uuid, std::pair<size_t, const SstDescriptor*>> nodes;
    for (const SstDescriptor& d : m_.ssts) {
      if (d.kind != SstKind::Nodes) continue;
      auto& [count, first] = nodes[d.id];
      if (count++ == 0) first = &d;
    }
    std::unordered_set<Uuid> seen;
    for (const SearchCoverage& c : s_.coverage) {
      const Uuid& id = c.node_sst_id;
      if (!seen.insert(id).second) return fail(6, fmt::format("Nodes SST {} has more than one coverage entry", id));
      auto it = nodes.find(id);
      if (it == nodes.end()) return fail(6, fmt::format("coverage references missing Nodes SST {}", id));
      if (it->second.first > 1) return fail(6, fmt::format("Nodes SST UUID {} is not unique", id));
      const SstDescriptor* node = it->second.second;
      if (c.node_sst_max_lsn != node->max_lsn) {
        return fail(6, fmt::format("coverage max LSN for {} is {}, descriptor has {}", id, c.node_sst_max_lsn,
                                   node->max_lsn));
      }
      VELK_TRY(check_ranges(c.event_ranges, 6, "coverage"));
    }
    for (const SstDescriptor& d : m_.ssts) {
      if (d.kind == SstKind::Nodes && !seen.contains(d.id)) {
        return fail(6, fmt::format("Nodes SST {} has no coverage entry", d.id));
      }
    }
    return {};
  }

  SearchLsmValidation check_ownership() const {
    if (!s_.proven_empty_event_ranges.empty()) VELK_TRY(check_ranges(s_.proven_empty_event_ranges, 7, "proven-empty"));
    Ranges all = segment_ranges();
    all.insert(all.end(), s_.proven_empty_event_ranges.begin(), s_.proven_empty_event_ranges.end());
    std::uint64_t cursor = 0;
    for (const SearchEventRange& r : sorted_ranges(std::move(all))) {
      if (r.start < cursor) return fail(7, "search events have multiple owners");
      if (r.start > cursor) return fail(7, "search event coverage has a gap");
      cursor = r.end;
    }
    if (cursor != s_.next_event_seq) {
      return fail(7, fmt::format("event ownership ends at {}, next_event_seq is {}", cursor, s_.next_event_seq));
    }
    const Ranges segs = segment_ranges();
    for (const SearchCoverage& c : s_.coverage) {
      const Ranges* owners = nullptr;
      if (std::holds_alternative<CoverageDisposition::Unknown>(c.disposition.value)) {
        return fail(7, "active coverage has unknown disposition");
      } else if (auto* l = std::get_if<CoverageDisposition::LogicalRewrite>(&c.disposition.value)) {
        if (l->input_coverage_digest == 0) return fail(7, "LogicalRewrite coverage has input digest zero");
        continue;
      } else if (auto* p = std::get_if<CoverageDisposition::ProvenEmpty>(&c.disposition.value)) {
        if (p->classifier_version == 0 || p->before_after_digest == 0) {
          return fail(7, "ProvenEmpty coverage has a zero classifier version or digest");
        }
        owners = &s_.proven_empty_event_ranges;
      } else {
        owners = &segs;
      }
      for (const SearchEventRange& r : c.event_ranges) {
        const bool inside = std::any_of(owners->begin(), owners->end(), [&](const SearchEventRange& o) {
          return o.start <= r.start && o.end >= r.end;
        });
        if (!inside) {
          return fail(7, fmt::format("coverage disposition for Nodes SST {} disagrees with event ownership", c.node_sst_id));
        }
      }
    }
    return {};
  }

  // Folds one count into `total`: a base sets it, a delta moves it.
  SearchLsmValidation fold(const SearchSegmentRef& seg, const SearchStatCount& c, std::string_view label,
                           __int128& total) const {
    if (seg.role == SearchSegmentRole::Base) {
      const auto* a = std::get_if<SearchStatCount::Absolute>(&c.value);
      if (!a) return fail(8, fmt::format("base {} is signed instead of absolute", label));
      total = a->value;
      return {};
    }
    const auto* d = std::get_if<SearchStatCount::Signed>(&c.value);
    if (!d) return fail(8, fmt::format("delta {} is absolute instead of signed", label));
    total += d->value;
    if (total < 0 || total > static_cast<__int128>(UINT64_MAX)) {
      return fail(8, fmt::format("{} overflows or becomes negative", label));
    }
    return {};
  }

  SearchLsmValidation check_statistics() const {
    __int128 docs = 0, len = 0, live = 0;
    for (const SearchSegmentRef& seg : s_.segments) {
      if (s_.kind == SearchLsmKind::Text) {
        const auto* t = std::get_if<SearchSegmentStats::Text>(&seg.stats.value);
        if (!t) return fail(8, "text segment has non-text statistics");
        if (t->term_df_violation_count != 0) {
          return fail(8, "text segment reports invalid/overflowing term document frequencies");
        }
        VELK_TRY(fold(seg, t->doc_count, "doc_count", docs));
        VELK_TRY(fold(seg, t->total_len, "total_len", len));
        if (docs == 0 && len != 0) return fail(8, "zero-document corpus has non-zero total length");
      } else {
        const auto* v = std::get_if<SearchSegmentStats::Vector>(&seg.stats.value);
        if (!v) return fail(8, "vector segment has non-vector statistics");
        VELK_TRY(fold(seg, v->live_count, "live_count", live));
      }
    }
    return {};
  }

  const Manifest& m_;
  const SearchLsmState& s_;
  const std::unordered_map<Uuid, std::vector<const SstDescriptor*>>& by_id_;
  std::unordered_map<Uuid, std::string>& claimed_;
  std::unordered_set<Uuid> segment_ids_;
};

}  // namespace

SearchLsmValidation validate_search_lsm_states(const Manifest& manifest) {
  if (manifest.search_lsm.empty()) return {};
  std::unordered_map<Uuid, std::vector<const SstDescriptor*>> by_id;
  for (const SstDescriptor& d : manifest.ssts) by_id[d.id].push_back(&d);
  std::unordered_map<Uuid, std::string> claimed;
  std::set<std::pair<SearchLsmKind, std::string_view>> seen;
  for (const SearchLsmState& s : manifest.search_lsm) {
    if (!seen.emplace(s.kind, s.index_name).second) {
      return std::unexpected(SearchLsmInvariantError{s.index_name, "more than one state has the same kind and index name", 2});
    }
    VELK_TRY(StateCheck(manifest, s, by_id, claimed).run());
  }
  return {};
}

}  // namespace velk
