#pragma once

// Fresh time-ordered ids in blocks, for writers that make many at once.

#include <span>

#include "core/uuid.h"

namespace velk {

// Uuid::new_v7 for every element of `out`, in order, under one lock and one
// clock reading.
void new_v7_ids(std::span<Uuid> out);

}  // namespace velk
