#include "storage/sst/nodes/node_property_limits.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/store/spooled_object.h"

namespace velk {

namespace {

StorageError precondition(std::string message) { return StorageError::precondition(message); }

// An optional "+", then digits only, within `max`; the whole text or nothing.
StorageResult<uint64_t> read_var(const NodePropertyLimits::Lookup& lookup, const char* name, uint64_t def,
                                 uint64_t max) {
  auto v = lookup(name);
  if (!v) return def;
  if (!v->valid_utf8) return std::unexpected(precondition(fmt::format("{} is not valid UTF-8", name)));
  auto parsed = parse_u64_strict(v->text);
  if (parsed && *parsed > max) parsed = std::unexpected(std::string("number too large to fit in target type"));
  if (!parsed) return std::unexpected(precondition(fmt::format("{} must be an exact integer: {}", name, parsed.error())));
  return *parsed;
}

}  // namespace

StorageResult<NodePropertyLimits> NodePropertyLimits::from_env() {
  return from_lookup([](const char* name) -> std::optional<EnvValue> {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string text(raw);
    bool ok = text::is_valid_utf8(text);
    return EnvValue{std::move(text), ok};
  });
}

StorageResult<NodePropertyLimits> NodePropertyLimits::from_lookup(const Lookup& lookup) {
  NodePropertyLimits l;
  constexpr uint64_t u64 = UINT64_MAX;
  l.sort_memory_bytes = VELK_TRY(read_var(lookup, "VELKDB_NODE_PROPERTY_SORT_MEMORY_BYTES", l.sort_memory_bytes, u64));
  l.page_target_bytes = VELK_TRY(read_var(lookup, "VELKDB_NODE_PROPERTY_PAGE_TARGET_BYTES", l.page_target_bytes, u64));
  l.max_value_bytes = VELK_TRY(read_var(lookup, "VELKDB_NODE_PROPERTY_MAX_VALUE_BYTES", l.max_value_bytes, u64));
  l.max_page_bytes = VELK_TRY(read_var(lookup, "VELKDB_NODE_PROPERTY_MAX_PAGE_BYTES", l.max_page_bytes, u64));
  l.max_catalog_bytes = VELK_TRY(read_var(lookup, "VELKDB_NODE_PROPERTY_MAX_CATALOG_BYTES", l.max_catalog_bytes, u64));
  l.max_properties = static_cast<uint32_t>(
      VELK_TRY(read_var(lookup, "VELKDB_NODE_PROPERTY_MAX_PROPERTIES", l.max_properties, UINT32_MAX)));
  l.max_value_depth = static_cast<uint16_t>(
      VELK_TRY(read_var(lookup, "VELKDB_NODE_PROPERTY_MAX_VALUE_DEPTH", l.max_value_depth, UINT16_MAX)));
  l.max_value_elements =
      VELK_TRY(read_var(lookup, "VELKDB_NODE_PROPERTY_MAX_VALUE_ELEMENTS", l.max_value_elements, u64));
  l.max_name_bytes = VELK_TRY(read_var(lookup, "VELKDB_NODE_PROPERTY_MAX_NAME_BYTES", l.max_name_bytes, u64));
  l.max_index_query_bytes =
      VELK_TRY(read_var(lookup, "VELKDB_NODE_PROPERTY_MAX_INDEX_QUERY_BYTES", l.max_index_query_bytes, u64));
  l.max_query_rows = VELK_TRY(read_var(lookup, "VELKDB_NODE_PROPERTY_MAX_QUERY_ROWS", l.max_query_rows, u64));
  VELK_TRY(l.validate());
  return l;
}

StorageResult<void> NodePropertyLimits::validate() const {
  if (sort_memory_bytes < 65536) return std::unexpected(precondition("node property sort memory must be at least 64 KiB"));
  if (page_target_bytes == 0 || max_value_bytes == 0 || max_page_bytes == 0 || max_catalog_bytes == 0 ||
      max_properties == 0 || max_value_depth == 0 || max_value_elements == 0 || max_name_bytes == 0 ||
      max_index_query_bytes == 0 || max_query_rows == 0)
    return std::unexpected(precondition("node property page limits must all be non-zero"));
  if (max_page_bytes < page_target_bytes)
    return std::unexpected(precondition("node property page target exceeds its decoded-page ceiling"));
  if (max_value_bytes > UINT64_MAX - 48) return std::unexpected(precondition("node property value page ceiling overflows"));
  if (max_page_bytes < max_value_bytes + 48)
    return std::unexpected(precondition("node property decoded-page ceiling cannot hold one maximum-sized value"));
  if (max_value_bytes > UINT32_MAX)
    return std::unexpected(precondition("node property value ceiling exceeds the u32 wire limit"));
  if (max_name_bytes > 65535) return std::unexpected(precondition("node property name ceiling exceeds the u16 wire limit"));
  return {};
}

}  // namespace velk
