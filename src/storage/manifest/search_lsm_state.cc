#include "storage/manifest/search_lsm_state.h"

#include "core/json_reader.h"
#include "storage/manifest/json_fields.h"
#include "storage/manifest/record_reader.h"

namespace velk {

namespace mj = manifest_json;
using json::JsonResult;
using mj::FieldSpec;

namespace {

constexpr std::string_view kIndexKindNames[] = {"vector", "text"};
constexpr std::string_view kStatusNames[] = {"building", "active"};
constexpr std::string_view kRoleNames[] = {"base", "delta"};
constexpr std::string_view kFormatNames[] = {"unknown", "vector_v5_base", "vector_v6", "text_v3_base", "text_v4"};
constexpr std::string_view kPayloadNames[] = {"complete", "shadow_only"};
constexpr std::string_view kStatsNames[] = {"unknown", "vector", "text"};
constexpr std::string_view kDispositionNames[] = {"unknown", "segment", "proven_empty", "logical_rewrite"};
constexpr std::string_view kCountNames[] = {"absolute", "delta"};

template <class E, size_t N>
void write_enum_field(std::string& out, std::string_view key, const std::string_view (&names)[N], E v) {
  mj::write_key(out, key);
  out.push_back('"');
  out.append(names[static_cast<size_t>(v)]);
  out.push_back('"');
}

template <class E, size_t N>
JsonResult<E> read_enum(json::Reader& r, const std::string_view (&names)[N]) {
  auto v = r.read_unit_variant(names);
  if (!v) return std::unexpected(v.error());
  return static_cast<E>(*v);
}

JsonResult<std::optional<std::uint64_t>> read_opt_u64(json::Reader& r) {
  auto null = r.try_read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::uint64_t>{};
  auto v = r.read_u64();
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>{*v};
}

JsonResult<std::optional<Uuid>> read_opt_uuid(json::Reader& r) {
  auto null = r.try_read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<Uuid>{};
  auto v = mj::read_uuid(r);
  if (!v) return std::unexpected(v.error());
  return std::optional<Uuid>{*v};
}

}  // namespace

// ---- SearchEventRange ----

void SearchEventRange::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_u64_field(out, "start", start);
  mj::write_u64_field(out, "end", end);
  out.push_back('}');
}

Result<SearchEventRange, json::JsonError> SearchEventRange::from_json(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {{"start", false}, {"end", false}};
  SearchEventRange e;
  VELK_TRY(mj::read_record(r, "struct SearchEventRange", kFields, [&](size_t i) -> JsonResult<void> {
    if (i == 0) {
      VELK_JSON_SET(e.start, r.read_u64());
    } else {
      VELK_JSON_SET(e.end, r.read_u64());
    }
    return {};
  }));
  return e;
}

// ---- SearchStatCount ----

void SearchStatCount::to_json(std::string& out) const {
  if (auto* a = std::get_if<Absolute>(&value)) {
    out.append("{\"absolute\":");
    mj::write_u64(out, a->value);
  } else {
    out.append("{\"delta\":");
    mj::write_i64(out, std::get<Delta>(value).value);
  }
  out.push_back('}');
}

Result<SearchStatCount, json::JsonError> SearchStatCount::from_json(json::Reader& r) {
  const json::Kind k = r.peek();
  if (k == json::Kind::String) {
    auto name = r.read_str();
    if (!name) return std::unexpected(name.error());
    for (auto n : kCountNames) {
      if (n == *name) return std::unexpected(r.error(json::invalid_type("unit variant", "newtype variant")));
    }
    return std::unexpected(r.error(json::unknown_variant(*name, kCountNames)));
  }
  if (k != json::Kind::Object) return std::unexpected(r.invalid_type_here("string or map"));
  VELK_TRY(r.begin_object("string or map"));
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.error(json::invalid_value("map", "map with a single key")));
  SearchStatCount c;
  if (**key == "absolute") {
    auto v = r.read_u64();
    if (!v) return std::unexpected(v.error());
    c.value = Absolute{*v};
  } else if (**key == "delta") {
    auto v = r.read_i64();
    if (!v) return std::unexpected(v.error());
    c.value = Delta{*v};
  } else {
    return std::unexpected(r.key_error(json::unknown_variant(**key, kCountNames)));
  }
  auto more = r.next_key();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(r.error(json::invalid_value("map", "map with a single key")));
  return c;
}

// ---- SearchSegmentStats ----

void SearchSegmentStats::to_json(std::string& out) const {
  out.push_back('{');
  write_enum_field(out, "kind", kStatsNames, value.index());
  if (auto* v = std::get_if<Vector>(&value)) {
    mj::write_key(out, "live_count");
    v->live_count.to_json(out);
  } else if (auto* t = std::get_if<Text>(&value)) {
    mj::write_key(out, "doc_count");
    t->doc_count.to_json(out);
    mj::write_key(out, "total_len");
    t->total_len.to_json(out);
    mj::write_u64_field(out, "term_df_violation_count", t->term_df_violation_count);
  }
  out.push_back('}');
}

namespace {

constexpr FieldSpec kVectorStatsFields[] = {{"live_count", false}};
constexpr FieldSpec kTextStatsFields[] = {
    {"doc_count", false}, {"total_len", false}, {"term_df_violation_count", false}};
constexpr std::string_view kStatsExpecting[] = {"struct variant SearchSegmentStats::Unknown",
                                                "struct variant SearchSegmentStats::Vector",
                                                "struct variant SearchSegmentStats::Text"};

std::span<const FieldSpec> stats_fields(size_t v) {
  if (v == 1) return kVectorStatsFields;
  if (v == 2) return kTextStatsFields;
  return {};
}

SearchSegmentStats empty_stats(size_t v) {
  if (v == 1) return {SearchSegmentStats::Vector{}};
  if (v == 2) return {SearchSegmentStats::Text{}};
  return {SearchSegmentStats::Unknown{}};
}

JsonResult<void> read_stats_field(json::Reader& r, SearchSegmentStats& s, size_t i) {
  if (auto* v = std::get_if<SearchSegmentStats::Vector>(&s.value)) {
    VELK_JSON_SET(v->live_count, SearchStatCount::from_json(r));
  } else if (auto* t = std::get_if<SearchSegmentStats::Text>(&s.value)) {
    switch (i) {
      case 0: VELK_JSON_SET(t->doc_count, SearchStatCount::from_json(r)); break;
      case 1: VELK_JSON_SET(t->total_len, SearchStatCount::from_json(r)); break;
      default: VELK_JSON_SET(t->term_df_violation_count, r.read_u64()); break;
    }
  }
  return {};
}

}  // namespace

Result<SearchSegmentStats, json::JsonError> SearchSegmentStats::from_json(json::Reader& r) {
  return mj::read_internally_tagged<SearchSegmentStats>(
      r, "internally tagged enum SearchSegmentStats", kStatsNames,
      [](json::Reader& rr, size_t v, auto&& other_key) -> JsonResult<SearchSegmentStats> {
        SearchSegmentStats s = empty_stats(v);
        VELK_TRY(mj::read_members(rr, stats_fields(v), [&](size_t i) { return read_stats_field(rr, s, i); },
                                  other_key));
        return s;
      },
      [](json::Reader& rr, size_t v) -> JsonResult<SearchSegmentStats> {
        SearchSegmentStats s = empty_stats(v);
        VELK_TRY(mj::read_positional(rr, kStatsExpecting[v], stats_fields(v),
                                     [&](size_t i) { return read_stats_field(rr, s, i); }));
        return s;
      });
}

// ---- CoverageDisposition ----

void CoverageDisposition::to_json(std::string& out) const {
  out.push_back('{');
  write_enum_field(out, "kind", kDispositionNames, value.index());
  if (auto* p = std::get_if<ProvenEmpty>(&value)) {
    mj::write_u64_field(out, "classifier_version", p->classifier_version);
    mj::write_u64_field(out, "before_after_digest", p->before_after_digest);
  } else if (auto* l = std::get_if<LogicalRewrite>(&value)) {
    mj::write_u64_field(out, "input_coverage_digest", l->input_coverage_digest);
  }
  out.push_back('}');
}

namespace {

constexpr FieldSpec kProvenEmptyFields[] = {{"classifier_version", true}, {"before_after_digest", true}};
constexpr FieldSpec kLogicalRewriteFields[] = {{"input_coverage_digest", true}};
constexpr std::string_view kDispositionExpecting[] = {
    "struct variant CoverageDisposition::Unknown", "struct variant CoverageDisposition::Segment",
    "struct variant CoverageDisposition::ProvenEmpty", "struct variant CoverageDisposition::LogicalRewrite"};

std::span<const FieldSpec> disposition_fields(size_t v) {
  if (v == 2) return kProvenEmptyFields;
  if (v == 3) return kLogicalRewriteFields;
  return {};
}

CoverageDisposition empty_disposition(size_t v) {
  switch (v) {
    case 1: return {CoverageDisposition::Segment{}};
    case 2: return {CoverageDisposition::ProvenEmpty{}};
    case 3: return {CoverageDisposition::LogicalRewrite{}};
    default: return {CoverageDisposition::Unknown{}};
  }
}

JsonResult<void> read_disposition_field(json::Reader& r, CoverageDisposition& d, size_t i) {
  if (auto* p = std::get_if<CoverageDisposition::ProvenEmpty>(&d.value)) {
    if (i == 0) {
      VELK_JSON_SET(p->classifier_version, r.read_u16());
    } else {
      VELK_JSON_SET(p->before_after_digest, r.read_u64());
    }
  } else if (auto* l = std::get_if<CoverageDisposition::LogicalRewrite>(&d.value)) {
    VELK_JSON_SET(l->input_coverage_digest, r.read_u64());
  }
  return {};
}

}  // namespace

Result<CoverageDisposition, json::JsonError> CoverageDisposition::from_json(json::Reader& r) {
  return mj::read_internally_tagged<CoverageDisposition>(
      r, "internally tagged enum CoverageDisposition", kDispositionNames,
      [](json::Reader& rr, size_t v, auto&& other_key) -> JsonResult<CoverageDisposition> {
        CoverageDisposition d = empty_disposition(v);
        VELK_TRY(mj::read_members(rr, disposition_fields(v),
                                  [&](size_t i) { return read_disposition_field(rr, d, i); }, other_key));
        return d;
      },
      [](json::Reader& rr, size_t v) -> JsonResult<CoverageDisposition> {
        CoverageDisposition d = empty_disposition(v);
        VELK_TRY(mj::read_positional(rr, kDispositionExpecting[v], disposition_fields(v),
                                     [&](size_t i) { return read_disposition_field(rr, d, i); }));
        return d;
      });
}

// ---- SearchSegmentRef ----

void SearchSegmentRef::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_uuid_field(out, "sst_id", sst_id);
  write_enum_field(out, "role", kRoleNames, role);
  write_enum_field(out, "format", kFormatNames, format);
  write_enum_field(out, "payload", kPayloadNames, payload);
  mj::write_record_list(out, "event_ranges", event_ranges);
  mj::write_u64_field(out, "min_lsn", min_lsn);
  mj::write_u64_field(out, "max_lsn", max_lsn);
  mj::write_u64_field(out, "mutation_count", mutation_count);
  mj::write_u64_field(out, "live_payload_count", live_payload_count);
  mj::write_u64_field(out, "suppress_count", suppress_count);
  mj::write_u64_field(out, "content_xxh3", content_xxh3);
  mj::write_key(out, "complete_filter_properties");
  mj::write_string_array(out, complete_filter_properties);
  mj::write_key(out, "stats");
  stats.to_json(out);
  mj::write_u64_field(out, "equal_lsn_conflict_count", equal_lsn_conflict_count);
  out.push_back('}');
}

Result<SearchSegmentRef, json::JsonError> SearchSegmentRef::from_json(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {
      {"sst_id", false},         {"role", false},           {"format", false},
      {"payload", false},        {"event_ranges", false},   {"min_lsn", false},
      {"max_lsn", false},        {"mutation_count", false}, {"live_payload_count", false},
      {"suppress_count", false}, {"content_xxh3", false},   {"complete_filter_properties", false},
      {"stats", false},          {"equal_lsn_conflict_count", false}};
  SearchSegmentRef s;
  VELK_TRY(mj::read_record(r, "struct SearchSegmentRef", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(s.sst_id, mj::read_uuid(r)); break;
      case 1: VELK_JSON_SET(s.role, read_enum<SearchSegmentRole>(r, kRoleNames)); break;
      case 2: VELK_JSON_SET(s.format, read_enum<SearchSegmentFormat>(r, kFormatNames)); break;
      case 3: VELK_JSON_SET(s.payload, read_enum<SearchSegmentPayload>(r, kPayloadNames)); break;
      case 4: VELK_JSON_SET(s.event_ranges, mj::read_records<SearchEventRange>(r)); break;
      case 5: VELK_JSON_SET(s.min_lsn, r.read_u64()); break;
      case 6: VELK_JSON_SET(s.max_lsn, r.read_u64()); break;
      case 7: VELK_JSON_SET(s.mutation_count, r.read_u64()); break;
      case 8: VELK_JSON_SET(s.live_payload_count, r.read_u64()); break;
      case 9: VELK_JSON_SET(s.suppress_count, r.read_u64()); break;
      case 10: VELK_JSON_SET(s.content_xxh3, r.read_u64()); break;
      case 11: VELK_JSON_SET(s.complete_filter_properties, mj::read_string_list(r)); break;
      case 12: VELK_JSON_SET(s.stats, SearchSegmentStats::from_json(r)); break;
      default: VELK_JSON_SET(s.equal_lsn_conflict_count, r.read_u64()); break;
    }
    return {};
  }));
  return s;
}

// ---- SearchCoverage ----

void SearchCoverage::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_uuid_field(out, "node_sst_id", node_sst_id);
  mj::write_u64_field(out, "node_sst_max_lsn", node_sst_max_lsn);
  mj::write_record_list(out, "event_ranges", event_ranges);
  mj::write_key(out, "disposition");
  disposition.to_json(out);
  out.push_back('}');
}

Result<SearchCoverage, json::JsonError> SearchCoverage::from_json(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {
      {"node_sst_id", false}, {"node_sst_max_lsn", false}, {"event_ranges", false}, {"disposition", false}};
  SearchCoverage c;
  VELK_TRY(mj::read_record(r, "struct SearchCoverage", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(c.node_sst_id, mj::read_uuid(r)); break;
      case 1: VELK_JSON_SET(c.node_sst_max_lsn, r.read_u64()); break;
      case 2: VELK_JSON_SET(c.event_ranges, mj::read_records<SearchEventRange>(r)); break;
      default: VELK_JSON_SET(c.disposition, CoverageDisposition::from_json(r)); break;
    }
    return {};
  }));
  return c;
}

// ---- SearchLsmState ----

void SearchLsmState::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_string_field(out, "index_name", index_name);
  write_enum_field(out, "kind", kIndexKindNames, kind);
  mj::write_string_field(out, "catalog_signature", catalog_signature);
  mj::write_uuid_field(out, "generation_id", generation_id);
  write_enum_field(out, "status", kStatusNames, status);
  mj::write_u64_field(out, "next_event_seq", next_event_seq);
  mj::write_key(out, "base_frontier");
  if (base_frontier) {
    mj::write_u64(out, *base_frontier);
  } else {
    out.append("null");
  }
  mj::write_record_list(out, "segments", segments);
  mj::write_record_list(out, "proven_empty_event_ranges", proven_empty_event_ranges);
  mj::write_record_list(out, "coverage", coverage);
  mj::write_key(out, "compat_barrier_sst_id");
  if (compat_barrier_sst_id) {
    mj::write_uuid(out, *compat_barrier_sst_id);
  } else {
    out.append("null");
  }
  mj::write_u64_field(out, "equal_lsn_conflict_count", equal_lsn_conflict_count);
  out.push_back('}');
}

Result<SearchLsmState, json::JsonError> SearchLsmState::from_json(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {
      {"index_name", false},     {"kind", false},     {"catalog_signature", false},
      {"generation_id", false},  {"status", false},   {"next_event_seq", false},
      {"base_frontier", false},  {"segments", false}, {"proven_empty_event_ranges", false},
      {"coverage", false},       {"compat_barrier_sst_id", false}, {"equal_lsn_conflict_count", false}};
  SearchLsmState s;
  VELK_TRY(mj::read_record(r, "struct SearchLsmState", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(s.index_name, r.read_string()); break;
      case 1: VELK_JSON_SET(s.kind, read_enum<SearchIndexKind>(r, kIndexKindNames)); break;
      case 2: VELK_JSON_SET(s.catalog_signature, r.read_string()); break;
      case 3: VELK_JSON_SET(s.generation_id, mj::read_uuid(r)); break;
      case 4: VELK_JSON_SET(s.status, read_enum<SearchLsmStatus>(r, kStatusNames)); break;
      case 5: VELK_JSON_SET(s.next_event_seq, r.read_u64()); break;
      case 6: VELK_JSON_SET(s.base_frontier, read_opt_u64(r)); break;
      case 7: VELK_JSON_SET(s.segments, mj::read_records<SearchSegmentRef>(r)); break;
      case 8: VELK_JSON_SET(s.proven_empty_event_ranges, mj::read_records<SearchEventRange>(r)); break;
      case 9: VELK_JSON_SET(s.coverage, mj::read_records<SearchCoverage>(r)); break;
      case 10: VELK_JSON_SET(s.compat_barrier_sst_id, read_opt_uuid(r)); break;
      default: VELK_JSON_SET(s.equal_lsn_conflict_count, r.read_u64()); break;
    }
    return {};
  }));
  return s;
}

Result<SearchLsmState, json::JsonError> SearchLsmState::from_json(std::string_view doc) {
  json::Reader r(doc);
  SearchLsmState s = VELK_TRY(from_json(r));
  VELK_TRY(r.finish());
  return s;
}

}  // namespace velk
