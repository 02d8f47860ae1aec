#pragma once

// The uniqueness check every node upsert of the client API runs before it
// stages: do the written values give a unique key, single or composite, a
// second owner?

#include <optional>
#include <span>
#include <string>

#include "core/node_id.h"
#include "storage/session/writer_session.h"
#include "storage/record/value.h"

namespace velk::writer {

// Nothing when no unique constraint of `labels` is violated by
// `properties`; otherwise the message to show:
// "{label}.{property} = {value} already exists (unique constraint)",
// "({pairs}) already exists (composite unique constraint on {label})", or
// the text of a storage failure ("storage: ..."). Single-property
// constraints are checked first, in label then definition order. The node
// `own_id` does not conflict with itself, so re-upserting a node with the
// values it already holds passes.
std::optional<std::string> check_unique_node_upserts(const WriterSession& session,
                                                     std::span<const std::string> labels,
                                                     const PropertyMap& properties,
                                                     const std::optional<NodeId>& own_id = std::nullopt);

}  // namespace velk::writer
