#pragma once

// Hand-over of written nodes and relationships to the writer session, and
// the refresh that lets a SET or REMOVE build on what the statement staged.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/node_id.h"
#include "query/exec/write/write_values.h"
#include "storage/session/writer_session.h"

namespace velk::writer {

// What the caller knows of the node's unique keys: nothing (the index
// compares them with what it holds), that the node is new (a generated id:
// the index holds no key of it), or that no declared unique key of it
// changed since it was read (the index is left as it is).
enum class UniqueKeys { Recheck, NewNode, Unchanged };

// Interns the labels in the order given, stages the whole node (schema
// version 1) under the next LSN and re-registers its unique keys. Returns
// the LSN.
StorageResult<uint64_t> stage_node_write(WriterSession& session, std::span<const std::string> labels, const NodeId& id,
                                         const PropertyMap& properties, UniqueKeys keys = UniqueKeys::Recheck);
// Stages `record`, a node record as stage_node_write would write it for a
// node whose unique keys stay as they are. Returns the LSN.
StorageResult<uint64_t> stage_node_record(WriterSession& session, const NodeId& id, std::string_view record);
StorageResult<uint64_t> stage_edge_write(WriterSession& session, std::string_view edge_type, const NodeId& src,
                                         const NodeId& dst, const PropertyMap& properties);

// Replaces the bindings of the node or relationship bound to `name` by the
// version this session staged; a staged deletion fails with
// "SET target `{}` was deleted earlier in this transaction".
ExecResult<void> refresh_staged_target(const WriterSession& session, Row& row, const std::string& name);

// The label id, adding the name to the session's dictionary when new.
StorageResult<uint32_t> intern_label(WriterSession& session, std::string_view name);

}  // namespace velk::writer
