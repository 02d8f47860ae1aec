#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_error.h"
#include "core/result.h"
#include "core/uuid.h"

namespace velk::json {
class Reader;
}

namespace velk {

enum class SearchIndexKind : std::uint8_t { Vector = 0, Text = 1 };
// The kind of a search LSM is the kind of its index.
using SearchLsmKind = SearchIndexKind;
enum class SearchLsmStatus : std::uint8_t { Building = 0, Active = 1 };
enum class SearchSegmentRole : std::uint8_t { Base = 0, Delta = 1 };
enum class SearchSegmentFormat : std::uint8_t { Unknown = 0, VectorV5Base = 1, VectorV6 = 2, TextV3Base = 3, TextV4 = 4 };
enum class SearchSegmentPayload : std::uint8_t { Complete = 0, ShadowOnly = 1 };

// Half-open range of event sequence numbers.
struct SearchEventRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  void to_json(std::string& out) const;
  static Result<SearchEventRange, json::JsonError> from_json(json::Reader& r);
  bool operator==(const SearchEventRange&) const = default;
};

// A count given whole (base segments) or as a change (delta segments).
namespace search_lsm_detail {
struct AbsoluteCount { std::uint64_t value = 0; bool operator==(const AbsoluteCount&) const = default; };
struct DeltaCount { std::int64_t value = 0; bool operator==(const DeltaCount&) const = default; };
}  // namespace search_lsm_detail

struct SearchStatCount {
  using Absolute = search_lsm_detail::AbsoluteCount;
  using Delta = search_lsm_detail::DeltaCount;
  using Signed = search_lsm_detail::DeltaCount;
  std::variant<Absolute, Delta> value;

  void to_json(std::string& out) const;
  static Result<SearchStatCount, json::JsonError> from_json(json::Reader& r);
  bool operator==(const SearchStatCount&) const = default;
};

namespace search_lsm_detail {
struct UnknownStats { bool operator==(const UnknownStats&) const = default; };
struct VectorStats {
  SearchStatCount live_count;
  bool operator==(const VectorStats&) const = default;
};
struct TextStats {
  SearchStatCount doc_count;
  SearchStatCount total_len;
  std::uint64_t term_df_violation_count = 0;
  bool operator==(const TextStats&) const = default;
};
struct UnknownDisposition { bool operator==(const UnknownDisposition&) const = default; };
struct SegmentDisposition { bool operator==(const SegmentDisposition&) const = default; };
struct ProvenEmptyDisposition {
  std::uint16_t classifier_version = 0;
  std::uint64_t before_after_digest = 0;
  bool operator==(const ProvenEmptyDisposition&) const = default;
};
struct LogicalRewriteDisposition {
  std::uint64_t input_coverage_digest = 0;
  bool operator==(const LogicalRewriteDisposition&) const = default;
};
}  // namespace search_lsm_detail

struct SearchSegmentStats {
  using Unknown = search_lsm_detail::UnknownStats;
  using Vector = search_lsm_detail::VectorStats;
  using Text = search_lsm_detail::TextStats;
  std::variant<Unknown, Vector, Text> value;

  void to_json(std::string& out) const;
  static Result<SearchSegmentStats, json::JsonError> from_json(json::Reader& r);
  bool operator==(const SearchSegmentStats&) const = default;
};

struct CoverageDisposition {
  using Unknown = search_lsm_detail::UnknownDisposition;
  using Segment = search_lsm_detail::SegmentDisposition;
  using ProvenEmpty = search_lsm_detail::ProvenEmptyDisposition;
  using LogicalRewrite = search_lsm_detail::LogicalRewriteDisposition;
  std::variant<Unknown, Segment, ProvenEmpty, LogicalRewrite> value;

  void to_json(std::string& out) const;
  static Result<CoverageDisposition, json::JsonError> from_json(json::Reader& r);
  bool operator==(const CoverageDisposition&) const = default;
};

struct SearchSegmentRef {
  Uuid sst_id;
  SearchSegmentRole role = SearchSegmentRole::Delta;
  SearchSegmentFormat format = SearchSegmentFormat::Unknown;
  SearchSegmentPayload payload = SearchSegmentPayload::Complete;
  std::vector<SearchEventRange> event_ranges;
  std::uint64_t min_lsn = 0;
  std::uint64_t max_lsn = 0;
  std::uint64_t mutation_count = 0;
  std::uint64_t live_payload_count = 0;
  std::uint64_t suppress_count = 0;
  std::uint64_t content_xxh3 = 0;
  std::vector<std::string> complete_filter_properties;
  SearchSegmentStats stats;
  std::uint64_t equal_lsn_conflict_count = 0;

  void to_json(std::string& out) const;
  static Result<SearchSegmentRef, json::JsonError> from_json(json::Reader& r);
  bool operator==(const SearchSegmentRef&) const = default;
};

struct SearchCoverage {
  Uuid node_sst_id;
  std::uint64_t node_sst_max_lsn = 0;
  std::vector<SearchEventRange> event_ranges;
  CoverageDisposition disposition;

  void to_json(std::string& out) const;
  static Result<SearchCoverage, json::JsonError> from_json(json::Reader& r);
  bool operator==(const SearchCoverage&) const = default;
};

// The search LSM of one search index, as the manifest records it.
struct SearchLsmState {
  std::string index_name;
  SearchIndexKind kind = SearchIndexKind::Vector;
  std::string catalog_signature;
  Uuid generation_id;
  SearchLsmStatus status = SearchLsmStatus::Building;
  std::uint64_t next_event_seq = 0;
  std::optional<std::uint64_t> base_frontier;
  std::vector<SearchSegmentRef> segments;
  std::vector<SearchEventRange> proven_empty_event_ranges;
  std::vector<SearchCoverage> coverage;
  std::optional<Uuid> compat_barrier_sst_id;
  std::uint64_t equal_lsn_conflict_count = 0;

  void to_json(std::string& out) const;
  static Result<SearchLsmState, json::JsonError> from_json(json::Reader& r);
  // One whole document: only whitespace may follow the record.
  static Result<SearchLsmState, json::JsonError> from_json(std::string_view doc);
  bool operator==(const SearchLsmState&) const = default;
};

}  // namespace velk
