#pragma once

// The Nodes tables a base rebuild reads, and the one order in which they
// are fetched and opened: by first key, ties in plan order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/schema.h"
#include "storage/manifest/sst_descriptor.h"

namespace velk {

// One Nodes table of the captured manifest, as a base rebuild plans it.
struct PlannedNodesSst {
  // The schema entry the table's scope selects; for a scope the schema does
  // not declare, the scope as its name and no properties.
  LabelDef declared;
  std::string scope;
  // The first key the manifest records for the table.
  SstKey min_key{};
  std::uint64_t size_bytes = 0;
};

// Permutes `positions` (indexes into `inputs`) into ascending min_key order,
// comparing keys as unsigned bytes; equal keys go smaller position first.
void order_base_prefix_inputs(std::span<std::size_t> positions, std::span<const PlannedNodesSst> inputs);

}  // namespace velk
