#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema.h"
#include "core/uuid.h"

namespace arrow {
class Schema;
class DataType;
}  // namespace arrow

namespace velk {

// Rows per Parquet row group: VELKDB_NODE_SST_ROW_GROUP_ROWS, read at every
// call; 131072 when unset, unparsable or 0.
uint64_t node_sst_row_group_rows();
uint64_t node_sst_row_group_rows_from(const std::optional<std::string>& value);

// First four id bytes as eight lower-case hex digits and "…", for messages.
std::string node_id_short_hex(std::span<const uint8_t, 16> id);

namespace node_sst {

inline constexpr uint64_t kDefaultRowGroupRows = 131072;
inline constexpr std::string_view kNodeId = "node_id";
inline constexpr std::string_view kTombstone = "tombstone";
inline constexpr std::string_view kLsn = "lsn";
inline constexpr std::string_view kLabels = "__labels";
inline constexpr std::string_view kOverflowJson = "__overflow_json";
inline constexpr std::string_view kSchemaVersion = "__schema_version";
inline constexpr std::string_view kPropPrefix = "prop_";
// Columns a table keeps for properties its label does not declare, each
// holding one scalar kind; values of other kinds stay in the overflow.
inline constexpr std::string_view kUndeclaredPrefix = "__prop_";

// "prop_{name}".
std::string column_name(std::string_view property);
// "__prop_{name}".
std::string undeclared_column_name(std::string_view property);
// The kinds an undeclared column may hold: Bool, Int64, Float64, Utf8.
bool undeclared_column_type(DataTypeKind kind);

// The table layout for a label's declared properties: node_id, tombstone,
// lsn, __labels, one nullable prop_ column per property, __overflow_json,
// __schema_version; no metadata.
std::shared_ptr<arrow::Schema> arrow_schema(const std::vector<PropertyDefRepr>& properties);
// The same with one nullable "__prop_" column per undeclared property after
// the declared ones.
std::shared_ptr<arrow::Schema> arrow_schema(const std::vector<PropertyDefRepr>& properties,
                                            const std::vector<PropertyDefRepr>& undeclared);
// The undeclared property columns of a table's schema, in field order: the
// "__prop_" fields of an allowed type (others make the layout mismatch).
std::vector<PropertyDefRepr> undeclared_columns(const arrow::Schema& schema);
// The Arrow type of a declared property's column.
std::shared_ptr<arrow::DataType> property_arrow_type(const DataType& type);

// Object file names under sst/level{N}/: a flush's "{uuid}-nodes.parquet"
// and a compaction's "{uuid}-nodes-{label}.parquet". The label is
// percent-encoded outside [A-Za-z0-9_-] and, when the encoded form passes
// kMaxLabelNameBytes, cut and followed by a hash of the whole label, so that
// any label gives one safe path segment.
inline constexpr size_t kMaxLabelNameBytes = 96;
std::string flush_object_name(const Uuid& uuid);
std::string compaction_object_name(const Uuid& uuid, std::string_view label);
std::string encode_label_for_name(std::string_view label);

}  // namespace node_sst

}  // namespace velk
