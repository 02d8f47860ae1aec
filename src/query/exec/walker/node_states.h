#pragma once

// The labels of every live node of a dense adjacency, read once per
// adjacency and shared by the queries that walk it: a memtable node's entry
// lives wherever the map put it, so reading it again for every query would
// cost a cache miss per node each time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/label_dict.h"
#include "storage/memtable/memtable_adjacency.h"

namespace velk::exec::walker {

class NodeStates {
 public:
  // The states of `adjacency`'s nodes, labels numbered by `dict`: from the
  // one built for this adjacency and dictionary, or built now.
  static std::shared_ptr<const NodeStates> of(const std::shared_ptr<const MemtableAdjacency>& adjacency,
                                              const LabelDict& dict);

  // Whether the live node carries every label of `ids`; none when its
  // record could not be peeked at (the caller decodes it).
  std::optional<bool> has_labels(uint32_t node, std::span<const uint32_t> ids) const;

 private:
  // Label ids below 64 as bits; a node with a higher id, or whose record
  // could not be peeked at, is marked unknown.
  std::vector<uint64_t> labels_;
  std::vector<uint8_t> unknown_;
  LabelDict dict_;
};

}  // namespace velk::exec::walker
