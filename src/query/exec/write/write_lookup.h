#pragma once

// Reads of the write path: nodes by property value that also see what the
// statement staged, and the relationship types a node may have.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema.h"
#include "query/exec/write/write_checks.h"
#include "storage/snapshot/snapshot.h"

namespace velk::writer {

// A property definition of that name with its unique flag set.
bool has_unique_property(const LabelDef* label, std::string_view property);

// Every way a key may be stored: an integer also as the equal float, a whole
// float (|x| < 2^53) also as the integer. Nothing when the key cannot be
// used (NaN, a whole float of 2^53 or more, more than 256 variants).
std::optional<std::vector<KeyPairs>> numeric_key_variants(const KeyPairs& pairs);

// Live nodes (of the label; empty: any) whose property equals the value
// under query equality, through the snapshot's indexes where they answer.
// A NULL value finds nothing.
ExecResult<std::vector<StoredNode>> lookup_nodes_by_property(const Snapshot& snap, std::string_view label,
                                                             std::string_view property, const RuntimeValue& value);
ExecResult<std::optional<StoredNode>> lookup_node_by_property(const Snapshot& snap, std::string_view label,
                                                              std::string_view property, const RuntimeValue& value);

// The node one row of a single-node property lookup finds inside a write
// statement: through the unique index (which knows staged keys) when the
// property is declared unique on the label and staged writes may matter,
// otherwise the snapshot's lookup.
ExecResult<std::optional<StoredNode>> lookup_node_for_write(std::string_view label, std::string_view property,
                                                            const RuntimeValue& value, const WriterSession& session,
                                                            const Snapshot& snap, bool staged_view);

// The session's unique index decides every text as a key of the
// one-property constraint (label, property) without reading storage.
bool unique_index_knows_all(const WriterSession& session, std::string_view label, std::string_view property,
                            std::span<const std::string> values);

// unique_index_knows_all, after filling the constraint's table from one scan
// when the batch holds staged nodes: a session lookup would otherwise walk
// the whole staged batch for every statement that asks about a new key.
ExecResult<bool> unique_index_decides(const WriterSession& session, std::string_view label,
                                      std::string_view property, std::span<const std::string> values);

// Every relationship type under which the session may hold a relationship:
// edge tables of the manifest, committed and staged memtable keys.
std::vector<std::string> edge_type_names(const WriterSession& session);

}  // namespace velk::writer
