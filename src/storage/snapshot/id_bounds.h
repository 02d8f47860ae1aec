#pragma once

// The least and the greatest node id: the bounds of key ranges that take in
// every node, or every partner of one node.

#include "core/node_id.h"

namespace velk {

inline constexpr NodeId kMinId{};
inline constexpr NodeId kMaxId{Uuid::Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff}};

}  // namespace velk
