#pragma once

// How deep level 0 has grown: the largest number of level-0 tables of one
// (table kind, scope) group. Compaction reports it before and after a pass.

#include <cstdint>

namespace velk {

struct Manifest;

uint64_t level0_depth(const Manifest& manifest);

}  // namespace velk
