#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_error.h"
#include "core/result.h"

namespace velk::json {
class Reader;
}

namespace velk {

using ByteString = std::vector<std::uint8_t>;

// One typed minimum or maximum of a column. Floats compare as numbers, so a
// NaN scalar equals nothing.
struct StatScalar {
  enum class Type : std::uint8_t {
    Bool, Int32, Int64, Float32, Float64, Utf8, LargeUtf8, Binary, Date32, TimestampMicrosUtc,
  };
  struct Bool { bool value; bool operator==(const Bool&) const = default; };
  struct Int32 { std::int32_t value; bool operator==(const Int32&) const = default; };
  struct Int64 { std::int64_t value; bool operator==(const Int64&) const = default; };
  struct Float32 { float value; bool operator==(const Float32&) const = default; };
  struct Float64 { double value; bool operator==(const Float64&) const = default; };
  struct Utf8 { std::string value; bool operator==(const Utf8&) const = default; };
  struct LargeUtf8 { std::string value; bool operator==(const LargeUtf8&) const = default; };
  struct Binary { ByteString value; bool operator==(const Binary&) const = default; };
  struct Date32 { std::int32_t value; bool operator==(const Date32&) const = default; };
  struct TimestampMicrosUtc { std::int64_t value; bool operator==(const TimestampMicrosUtc&) const = default; };
  using Value = std::variant<Bool, Int32, Int64, Float32, Float64, Utf8, LargeUtf8, Binary, Date32, TimestampMicrosUtc>;

  Value value;

  Type type() const { return static_cast<Type>(value.index()); }
  static const char* type_name(Type t);

  // Appends `key` and null when `scalar` is absent, else {"type":..,"value":..}.
  // A non-finite float has no readable form: that is an error.
  static Result<void, json::JsonError> to_json(std::string& out, const char* key,
                                              const std::optional<StatScalar>& scalar);
  // null reads as absent.
  static Result<std::optional<StatScalar>, json::JsonError> from_json(json::Reader& r);

  bool operator==(const StatScalar&) const = default;
};

struct PropertyColumnStats {
  std::string name;
  std::uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<ByteString> ndv_estimate;

  Result<void, json::JsonError> to_json(std::string& out) const;
  static Result<PropertyColumnStats, json::JsonError> from_json(json::Reader& r);
  bool operator==(const PropertyColumnStats&) const = default;
};

struct PerLabelPropertyStat {
  std::uint32_t label_id = 0;
  std::string property;
  std::uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<ByteString> ndv_estimate;

  Result<void, json::JsonError> to_json(std::string& out) const;
  static Result<PerLabelPropertyStat, json::JsonError> from_json(json::Reader& r);
  bool operator==(const PerLabelPropertyStat&) const = default;
};

// Degree distribution of an edge table: counts[i] holds the keys whose
// degree d has floor(log2 d) == i.
struct DegreeHistogram {
  std::array<std::uint32_t, 64> counts{};
  std::uint64_t max_degree = 0;
  std::uint64_t sum_degree = 0;

  // Adds one key of the given degree (saturating); degree 0 is not counted.
  void add(std::uint64_t degree);

  void to_json(std::string& out) const;
  static Result<DegreeHistogram, json::JsonError> from_json(json::Reader& r);
  bool operator==(const DegreeHistogram&) const = default;
};

namespace kind_stats {
struct NodesStats {
  std::uint64_t tombstone_count = 0;
  bool operator==(const NodesStats&) const = default;
};
struct EdgesStats {
  std::uint64_t key_count = 0;
  std::uint64_t tombstone_count = 0;
  DegreeHistogram degree_histogram;
  bool operator==(const EdgesStats&) const = default;
};
struct VectorGraphStats {
  std::uint32_t dim = 0;
  std::string metric;
  std::uint64_t point_count = 0;
  std::uint64_t r = 0;
  std::uint64_t l_build = 0;
  float alpha = 0.0f;
  std::uint32_t entry_medoid = 0;
  bool operator==(const VectorGraphStats&) const = default;
};
struct TextIndexStats {
  std::uint64_t doc_count = 0;
  std::uint64_t term_count = 0;
  std::uint64_t total_len = 0;
  bool operator==(const TextIndexStats&) const = default;
};
}  // namespace kind_stats

struct KindSpecificStats {
  enum class Kind : std::uint8_t { Nodes, Edges, VectorGraph, TextIndex };
  using Nodes = kind_stats::NodesStats;
  using Edges = kind_stats::EdgesStats;
  using VectorGraph = kind_stats::VectorGraphStats;
  using TextIndex = kind_stats::TextIndexStats;
  using Value = std::variant<Nodes, Edges, VectorGraph, TextIndex>;

  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static const char* kind_name(Kind k);

  // Fails only for a non-finite vector-graph alpha.
  Result<void, json::JsonError> to_json(std::string& out) const;
  static Result<KindSpecificStats, json::JsonError> from_json(json::Reader& r);
  bool operator==(const KindSpecificStats&) const = default;
};

}  // namespace velk
