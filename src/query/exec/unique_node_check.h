#pragma once

// The uniqueness check every node upsert of the client API runs before it
// stages: do the written values give a unique key, single or composite, a
// second owner?

#include <optional>
#include <span>
#include <string>

#include "storage/session/writer_session.h"
#include "storage/value.h"

namespace velk::writer {

// Nothing when no unique constraint of `labels` is violated by
// `properties`; otherwise the message to show:
// "{label}.{property} = {value} already exists (unique constraint)" or
// "({values}) already exists (composite unique constraint on {label}({properties}))".
std::optional<std::string> check_unique_node_upserts(const WriterSession& session,
                                                     std::span<const std::string> labels,
                                                     const PropertyMap& properties);

}  // namespace velk::writer
