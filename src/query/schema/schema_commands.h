#pragma once

// The index and constraint commands and SHOW, run against the writer
// session without planning. Every command checks fencing first and either
// publishes exactly one manifest version and installs it in the session, or
// changes nothing; IF NOT EXISTS / IF EXISTS turn the matching refusal into
// a success that publishes nothing. Refusals are Precondition errors.
//
// The caller holds the client's writer mutex for the whole call.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"
#include "storage/cache/cache_set.h"
#include "storage/session/writer_session.h"
#include "storage/storage_error.h"
#include "storage/record/value.h"

namespace velk::query::schema {

// What a schema command returns: SHOW's columns and rows, or nothing at all.
struct SchemaCommandOutput {
  std::vector<std::string> columns;
  std::vector<exec::Row> rows;
};

// Runs one schema clause (SHOW, CREATE / DROP VECTOR INDEX, CREATE / DROP
// FULLTEXT INDEX, CREATE INDEX, CREATE CONSTRAINT). `cache` is the client's
// cache set: SHOW reads through it and a drop evicts dead objects from it.
// Any other clause is an Invariant error.
StorageResult<SchemaCommandOutput> execute_schema_command(WriterSession& session, const CacheSet& cache,
                                                          const ast::Clause& clause);

// "writer fenced: ..." when the session's manifest carries a newer epoch
// than the session's own.
StorageResult<void> check_fencing(const WriterSession& session);

// ---- search index declarations ----

struct VectorIndexRequest {
  std::string name;
  std::string label;
  std::string property;
  uint32_t dim = 0;
  VectorMetric metric = VectorMetric::Cosine;
  VectorQuantization quantization = VectorQuantization::None;
  std::optional<uint64_t> r;
  std::optional<uint64_t> l_build;
  std::optional<float> alpha;
  bool if_not_exists = false;
};

// "cosine_similarity", "dot_product" or "euclidean_distance".
std::string_view metric_display_name(VectorMetric metric);

StorageResult<void> create_vector_index(WriterSession& session, const VectorIndexRequest& request);
StorageResult<void> drop_vector_index(WriterSession& session, const CacheSet& cache, std::string_view name,
                                      bool if_exists);
StorageResult<void> create_text_index(WriterSession& session, std::string_view name, std::string_view label,
                                      std::span<const std::string> properties, bool if_not_exists);
StorageResult<void> drop_text_index(WriterSession& session, const CacheSet& cache, std::string_view name,
                                    bool if_exists);

// ---- property indexes and uniqueness constraints ----

// The declared type a stored value suggests; none for vectors, lists, maps
// and Null.
std::optional<DataType> infer_property_type(const Value& value);

StorageResult<void> create_property_index(WriterSession& session, std::string_view label, std::string_view property,
                                          bool if_not_exists);
StorageResult<void> create_composite_index(WriterSession& session, const std::optional<std::string>& name,
                                           std::string_view label, std::span<const std::string> properties,
                                           bool if_not_exists);
StorageResult<void> create_unique_constraint(WriterSession& session, const std::optional<std::string>& name,
                                             std::string_view label, std::span<const std::string> properties,
                                             bool if_not_exists);

}  // namespace velk::query::schema
