#include "storage/search_lsm/compaction_install.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "storage/search_lsm/delta_run_checks.h"

namespace velk {

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }
StorageError precondition(std::string m) { return StorageError::precondition(m); }

template <class T>
bool is_prefix(const std::vector<T>& prefix, const std::vector<T>& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

SstKind segment_sst_kind(SearchLsmKind k) { return k == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph; }

bool is_zero_delta(const SearchStatCount& c) {
  const auto* d = std::get_if<SearchStatCount::Delta>(&c.value);
  return d && d->value == 0;
}

bool stats_are_zero(const SearchSegmentStats& s) {
  if (const auto* t = std::get_if<SearchSegmentStats::Text>(&s.value)) {
    return is_zero_delta(t->doc_count) && is_zero_delta(t->total_len) && t->term_df_violation_count == 0;
  }
  if (const auto* v = std::get_if<SearchSegmentStats::Vector>(&s.value)) return is_zero_delta(v->live_count);
  return false;
}

bool segment_binds_descriptor(const PreparedSearchLsmOutput& out) {
  const PhysicalSearchLsmPlan& plan = out.plan;
  const SearchLsmState& state = plan.state;
  const SearchSegmentRef& seg = *out.segment;
  const SstDescriptor& d = out.descriptor;
  const bool delta_run = plan.selection == SearchLsmSelection::DeltaRun;
  const bool text = state.kind == SearchLsmKind::Text;
  SearchSegmentFormat format;
  if (delta_run) {
    format = text ? SearchSegmentFormat::TextV4 : SearchSegmentFormat::VectorV6;
  } else {
    format = text ? SearchSegmentFormat::TextV4 : SearchSegmentFormat::VectorV5Base;
  }
  return seg.sst_id == d.id && d.kind == segment_sst_kind(state.kind) && d.scope == state.index_name &&
         seg.role == (delta_run ? SearchSegmentRole::Delta : SearchSegmentRole::Base) && seg.format == format &&
         seg.event_ranges == plan.selected_event_ranges && seg.min_lsn == d.min_lsn && seg.max_lsn == d.max_lsn &&
         d.row_count == seg.mutation_count;
}

// W and O agree in everything but coverage.
bool same_but_coverage(const SearchLsmState& w, const SearchLsmState& o) {
  return w.kind == o.kind && w.index_name == o.index_name && w.catalog_signature == o.catalog_signature &&
         w.generation_id == o.generation_id && w.status == o.status && w.next_event_seq == o.next_event_seq &&
         w.base_frontier == o.base_frontier && w.segments == o.segments &&
         w.proven_empty_event_ranges == o.proven_empty_event_ranges &&
         w.compat_barrier_sst_id == o.compat_barrier_sst_id && w.equal_lsn_conflict_count == o.equal_lsn_conflict_count;
}

bool all_end_by(const SearchCoverage& c, std::uint64_t frontier) {
  return std::all_of(c.event_ranges.begin(), c.event_ranges.end(),
                     [&](const SearchEventRange& r) { return r.end <= frontier; });
}

bool overlaps_any(const SearchEventRange& r, std::span<const SearchEventRange> selected) {
  return std::any_of(selected.begin(), selected.end(),
                     [&](const SearchEventRange& s) { return r.start < s.end && s.start < r.end; });
}

using StateKey = std::pair<SearchLsmKind, std::string>;
StateKey key_of(const SearchLsmState& s) { return {s.kind, s.index_name}; }

// The keys of `states`, or nothing when one repeats.
std::optional<std::set<StateKey>> unique_keys(std::span<const SearchLsmState> states) {
  std::set<StateKey> keys;
  for (const SearchLsmState& s : states) {
    if (!keys.insert(key_of(s)).second) return std::nullopt;
  }
  return keys;
}

// Applies one Nodes rewrite to `w` (the working copy of the current state
// whose captured form is `c`); false when the state covers none of the
// rewrite's inputs.
StorageResult<bool> rewrite_coverage(const SearchLsmState& c, SearchLsmState& w, const NodesRewrite& r) {
  std::vector<const SearchCoverage*> collected;
  size_t uncovered = 0;
  for (const SstDescriptor& input : r.removed) {
    const SearchCoverage* found = nullptr;
    size_t n = 0;
    for (const SearchCoverage& e : c.coverage) {
      if (e.node_sst_id == input.id && n++ == 0) found = &e;
    }
    if (n > 1) return std::unexpected(invariant("captured Search-LSM has duplicate Nodes coverage"));
    if (n == 1) {
      collected.push_back(found);
    } else if (c.status == SearchLsmStatus::Active) {
      return std::unexpected(
          precondition(fmt::format("abandoning prepared compaction: active Search-LSM '{}' did not cover Nodes input "
                                   "{} at prepare time",
                                   c.index_name, input.id.to_string())));
    } else {
      ++uncovered;
    }
  }
  if (uncovered > 0) {
    if (!collected.empty()) {
      return std::unexpected(precondition(fmt::format(
          "abandoning prepared compaction: Building Search-LSM '{}' has partial coverage for the selected Nodes inputs",
          c.index_name)));
    }
    return false;
  }
  for (const SearchCoverage* e : collected) {
    const SearchCoverage* in_w = nullptr;
    size_t n = 0;
    for (const SearchCoverage& x : w.coverage) {
      if (x.node_sst_id == e->node_sst_id && n++ == 0) in_w = &x;
    }
    if (n != 1 || !(*in_w == *e)) {
      return std::unexpected(precondition(fmt::format(
          "abandoning prepared compaction: Nodes input coverage {} changed after prepare", e->node_sst_id.to_string())));
    }
  }
  auto is_input = [&](const Uuid& id) {
    return std::any_of(r.removed.begin(), r.removed.end(), [&](const SstDescriptor& d) { return d.id == id; });
  };
  if (r.added && !is_input(r.added->id) &&
      std::any_of(w.coverage.begin(), w.coverage.end(),
                  [&](const SearchCoverage& x) { return x.node_sst_id == r.added->id; })) {
    return std::unexpected(precondition(fmt::format(
        "abandoning prepared compaction: Nodes output UUID {} already has unrelated coverage", r.added->id.to_string())));
  }

  std::vector<SearchEventRange> ranges;
  std::vector<SearchCoverage> entries;
  for (const SearchCoverage* e : collected) {
    ranges.insert(ranges.end(), e->event_ranges.begin(), e->event_ranges.end());
    entries.push_back(*e);
  }
  auto merged = normalise_event_ranges(ranges);
  if (!merged) return std::unexpected(invariant("Nodes rewrite input coverage has no valid event range"));
  const std::uint64_t digest = VELK_TRY(nodes_rewrite_coverage_digest(entries));

  std::vector<SearchCoverage> rewritten;
  rewritten.reserve(w.coverage.size());
  bool removed_any = false;
  for (SearchCoverage& x : w.coverage) {
    if (!is_input(x.node_sst_id)) {
      rewritten.push_back(std::move(x));
      continue;
    }
    if (!removed_any && r.added) {
      rewritten.push_back(SearchCoverage{r.added->id, r.added->max_lsn, *merged,
                                         CoverageDisposition{CoverageDisposition::LogicalRewrite{digest}}});
    }
    removed_any = true;
  }
  if (!removed_any) {
    return std::unexpected(precondition("abandoning prepared compaction: captured Nodes inputs disappeared from coverage"));
  }
  w.coverage = std::move(rewritten);
  return true;
}

}  // namespace

StorageResult<void> validate_prepared_search_output(const PreparedSearchLsmOutput& out) {
  const PhysicalSearchLsmPlan& plan = out.plan;
  const bool delta_run = plan.selection == SearchLsmSelection::DeltaRun;
  if (!out.segment) {
    if (!out.empty_proof || *out.empty_proof == 0) {
      return std::unexpected(invariant("empty physical Search-LSM output lacks a non-zero winner proof"));
    }
    if (!delta_run) return {};
    const SearchSegmentStats sum = VELK_TRY(sum_delta_run_statistics(plan));
    if (!stats_are_zero(sum)) {
      return std::unexpected(invariant("empty DeltaRun output would discard non-zero authenticated statistics"));
    }
    return {};
  }
  if (out.empty_proof) {
    return std::unexpected(invariant("physical Search-LSM payload unexpectedly also carries an empty proof"));
  }
  if (!segment_binds_descriptor(out)) {
    return std::unexpected(invariant("prepared physical Search-LSM output descriptor/segment binding is inconsistent"));
  }
  if (delta_run) {
    const SearchSegmentStats sum = VELK_TRY(sum_delta_run_statistics(plan));
    if (!(out.segment->stats == sum)) {
      return std::unexpected(invariant("prepared DeltaRun statistics do not equal the authenticated source sum"));
    }
  } else if (out.descriptor.row_count != out.segment->live_payload_count || out.segment->suppress_count != 0) {
    return std::unexpected(invariant("prepared full base contains non-live operations"));
  }
  return {};
}

std::uint64_t count_contained_ranges(std::span<const SearchEventRange> ranges,
                                     std::span<const SearchEventRange> selected) {
  return static_cast<std::uint64_t>(std::count_if(ranges.begin(), ranges.end(), [&](const SearchEventRange& r) {
    return std::any_of(selected.begin(), selected.end(),
                       [&](const SearchEventRange& s) { return r.start >= s.start && r.end <= s.end; });
  }));
}

StorageResult<void> check_search_generation_unchanged(const SearchLsmState& c, const SearchLsmState& s) {
  const bool same = c.kind == s.kind && c.index_name == s.index_name && c.catalog_signature == s.catalog_signature &&
                    c.generation_id == s.generation_id && c.status == s.status &&
                    c.base_frontier == s.base_frontier && c.equal_lsn_conflict_count == s.equal_lsn_conflict_count &&
                    s.next_event_seq >= c.next_event_seq && is_prefix(c.segments, s.segments) &&
                    is_prefix(c.proven_empty_event_ranges, s.proven_empty_event_ranges) &&
                    is_prefix(c.coverage, s.coverage);
  if (same) return {};
  return std::unexpected(precondition(fmt::format(
      "abandoning prepared compaction: Search-LSM generation '{}' did not advance append-only from the captured prefix",
      c.index_name)));
}

StorageResult<SearchLsmState> rebase_physical_search_compaction(const Manifest& current,
                                                                const PreparedSearchLsmOutput& out,
                                                                const SearchLsmState& w) {
  const PhysicalSearchLsmPlan& plan = out.plan;
  const SearchLsmState& c = plan.state;
  const std::uint64_t k = plan.start_segment;
  const std::uint64_t n = plan.selected_descriptors.size();
  const std::uint64_t v = c.segments.size();
  const std::uint64_t u = c.proven_empty_event_ranges.size();

  const SearchLsmState* found = nullptr;
  size_t matches = 0;
  for (const SearchLsmState& s : current.search_lsm) {
    if (s.kind == c.kind && s.index_name == c.index_name && matches++ == 0) found = &s;
  }
  if (matches != 1) {
    return std::unexpected(precondition(fmt::format(
        "abandoning physical Search-LSM compaction: generation '{}' disappeared or became ambiguous", c.index_name)));
  }
  const SearchLsmState& o = *found;
  VELK_TRY(check_search_generation_unchanged(c, o));

  if (VELK_TRY(nodes_rewrite_coverage_digest(c.coverage)) != plan.coverage_digest) {
    return std::unexpected(invariant("prepared Search-LSM coverage digest disagrees with its captured state"));
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(k, n, &end)) return std::unexpected(invariant("Search-LSM selected segment range overflows"));
  bool selection_matches = n != 0 && end == v;
  for (std::uint64_t i = 0; selection_matches && i < n; ++i) {
    selection_matches = plan.selected_descriptors[i].id == c.segments[k + i].sst_id;
  }
  if (!selection_matches) {
    return std::unexpected(invariant("prepared Search-LSM descriptor selection does not match its captured segments"));
  }
  for (const SstDescriptor& sel : plan.selected_descriptors) {
    const SstDescriptor* in_manifest = nullptr;
    size_t count = 0;
    for (const SstDescriptor& d : current.ssts) {
      if (d.id == sel.id && count++ == 0) in_manifest = &d;
    }
    if (count != 1 || !(*in_manifest == sel)) {
      return std::unexpected(precondition(
          fmt::format("abandoning physical Search-LSM compaction: selected descriptor {} changed, disappeared, or "
                      "became ambiguous",
                      sel.id.to_string())));
    }
  }
  if (out.segment && std::any_of(current.ssts.begin(), current.ssts.end(),
                                 [&](const SstDescriptor& d) { return d.id == out.descriptor.id; })) {
    return std::unexpected(precondition(fmt::format(
        "abandoning physical Search-LSM compaction: output UUID {} is already visible", out.descriptor.id.to_string())));
  }
  VELK_TRY(validate_prepared_search_output(out));
  if (!same_but_coverage(w, o)) {
    return std::unexpected(precondition(
        "abandoning physical Search-LSM compaction: working state drifted outside a logical Nodes coverage rewrite"));
  }

  SearchLsmState result = w;
  const auto appended = o.segments.begin() + static_cast<std::ptrdiff_t>(v);
  const auto& selected = plan.selected_event_ranges;
  if (plan.selection == SearchLsmSelection::DeltaRun) {
    result.segments.assign(o.segments.begin(), o.segments.begin() + static_cast<std::ptrdiff_t>(k));
    if (out.segment) result.segments.push_back(*out.segment);
    result.segments.insert(result.segments.end(), appended, o.segments.end());
    result.base_frontier = o.base_frontier;
    if (!out.segment) {
      std::vector<SearchEventRange> empty = o.proven_empty_event_ranges;
      empty.insert(empty.end(), selected.begin(), selected.end());
      result.proven_empty_event_ranges = VELK_TRY(normalise_event_ranges(empty));
      for (SearchCoverage& e : result.coverage) {
        if (e.event_ranges.empty()) continue;
        if (count_contained_ranges(e.event_ranges, selected) == e.event_ranges.size()) {
          e.disposition = CoverageDisposition{CoverageDisposition::ProvenEmpty{3, *out.empty_proof}};
          continue;
        }
        const bool overlaps = std::any_of(e.event_ranges.begin(), e.event_ranges.end(),
                                          [&](const SearchEventRange& r) { return overlaps_any(r, selected); });
        if (overlaps && std::holds_alternative<CoverageDisposition::Segment>(e.disposition.value)) {
          return std::unexpected(precondition(
              "empty DeltaRun cannot split one Segment coverage entry across retained and proven-empty events"));
        }
      }
    }
  } else {
    if (k != 0) return std::unexpected(invariant("BasePrefix Search-LSM compaction does not begin at segment zero"));
    result.segments.clear();
    if (out.segment) result.segments.push_back(*out.segment);
    result.segments.insert(result.segments.end(), appended, o.segments.end());
    const std::uint64_t frontier = c.next_event_seq;
    const auto later_empty = o.proven_empty_event_ranges.begin() + static_cast<std::ptrdiff_t>(u);
    if (out.segment) {
      result.base_frontier = frontier;
      result.proven_empty_event_ranges.assign(later_empty, o.proven_empty_event_ranges.end());
      for (SearchCoverage& e : result.coverage) {
        if (all_end_by(e, frontier) && std::holds_alternative<CoverageDisposition::ProvenEmpty>(e.disposition.value)) {
          e.disposition = CoverageDisposition{CoverageDisposition::Segment{}};
        }
      }
    } else {
      result.base_frontier.reset();
      result.proven_empty_event_ranges = selected;
      result.proven_empty_event_ranges.insert(result.proven_empty_event_ranges.end(), later_empty,
                                              o.proven_empty_event_ranges.end());
      for (SearchCoverage& e : result.coverage) {
        if (all_end_by(e, frontier)) {
          e.disposition = CoverageDisposition{CoverageDisposition::ProvenEmpty{2, *out.empty_proof}};
        }
      }
    }
  }
  const std::uint64_t cap = std::min<std::uint64_t>(plan.max_segments, search_lsm::kMaxSegmentsCeiling);
  if (result.segments.size() > cap) {
    return std::unexpected(precondition(fmt::format(
        "abandoning physical Search-LSM compaction: rebased generation '{}' would retain {} segments above hard cap {}",
        c.index_name, result.segments.size(), cap)));
  }
  return result;
}

StorageResult<std::vector<SearchLsmState>> apply_nodes_rewrites_to_search_lsm(
    std::span<const SearchLsmState> captured, std::span<const SearchLsmState> current,
    std::span<const NodesRewrite> rewrites) {
  std::vector<SearchLsmState> out;
  if (rewrites.empty()) return out;
  const auto captured_keys = unique_keys(captured);
  const auto current_keys = unique_keys(current);
  if (!captured_keys || !current_keys || *captured_keys != *current_keys) {
    return std::unexpected(precondition("abandoning prepared compaction: Search-LSM generation set changed after prepare"));
  }
  for (const SearchLsmState& c : captured) {
    const SearchLsmState& s = *std::find_if(current.begin(), current.end(), [&](const SearchLsmState& x) {
      return x.kind == c.kind && x.index_name == c.index_name;
    });
    VELK_TRY(check_search_generation_unchanged(c, s));
    SearchLsmState w = s;
    bool changed = false;
    for (const NodesRewrite& r : rewrites) changed |= VELK_TRY(rewrite_coverage(c, w, r));
    if (changed) out.push_back(std::move(w));
  }
  return out;
}

}  // namespace velk
