#pragma once

// The schema checks a write runs on an entity's new state before staging
// it: single and composite uniqueness, NOT NULL and vector dimensions.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "query/exec/write/write_values.h"
#include "storage/session/writer_session.h"

namespace velk::writer {

// Reads take the empty label (or type) as "any": a write under it could
// never be told apart, so every label and edge type a write names must be
// non-empty. Runtime "a node label cannot be empty" / "a relationship type
// cannot be empty".
ExecResult<void> check_label_names(std::span<const std::string> labels);
ExecResult<void> check_edge_type_name(std::string_view edge_type);

using KeyPairs = std::vector<std::pair<std::string, Value>>;

// The unique index's answer for one key.
struct UniqueProbe {
  enum class Kind { Free, Taken, Undecided };
  Kind kind = Kind::Undecided;
  NodeId owner;  // for Taken
};

// Whether a node other than `exclude` owns the key of `pairs` (in any
// order), through WriterSession::unique_owner_for_write: committed and
// staged writes count. Undecided when a value has no key form (Null, NaN,
// lists, ...).
StorageResult<UniqueProbe> probe_unique_key(const WriterSession& session, std::string_view label,
                                            std::span<const std::pair<std::string, Value>> pairs,
                                            const std::optional<NodeId>& exclude);

// A live node other than `exclude`, carrying `label`, whose `property`
// equals `value` (staged writes included).
StorageResult<std::optional<NodeId>> find_unique_holder(const WriterSession& session, std::string_view label,
                                                        std::string_view property, const Value& value,
                                                        const std::optional<NodeId>& exclude);
StorageResult<bool> unique_value_taken(const WriterSession& session, std::string_view label, std::string_view property,
                                       const Value& value, const std::optional<NodeId>& own);

// "{}.{} = {} already held by another node (unique constraint)".
ExecResult<void> check_unique_property(const WriterSession& session, std::span<const std::string> labels,
                                       std::string_view property, const Value& value, const std::optional<NodeId>& own);

// "({}) already exists (composite unique constraint on {})". With
// `changed`, only constraints over one of those names are tested.
ExecResult<void> check_composite_unique(const WriterSession& session, std::span<const std::string> labels,
                                        const PropertyMap& properties, const std::optional<NodeId>& own,
                                        std::optional<std::span<const std::string>> changed = std::nullopt);

// The first NOT NULL property of the labels that `properties` lacks or holds
// as Null.
ExecResult<void> check_not_null(const WriterSession& session, std::span<const std::string> labels,
                                const PropertyMap& properties);

// Kind, dimension and finiteness of vector-indexed properties; a list
// embedding that passes is rewritten into a vector.
ExecResult<void> check_vector_dimension(const WriterSession& session, std::span<const std::string> labels,
                                        PropertyMap& properties,
                                        std::optional<std::span<const std::string>> changed = std::nullopt);

// The first label, in list order, that declares `property` NOT NULL.
std::optional<std::string> not_null_label_for(const WriterSession& session, std::span<const std::string> labels,
                                              std::string_view property);

// "({}) already exists (composite unique constraint on {})" text.
std::string composite_message(std::string_view label, const KeyPairs& pairs);

}  // namespace velk::writer
