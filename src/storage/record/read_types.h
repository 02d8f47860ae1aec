#pragma once

// What the snapshot reads return and the version bookkeeping they share.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/record/value.h"

namespace velk {

using LabelSet = std::set<std::string, std::less<>>;

// The one object a single-object search of an index may read.
struct SingleSearchBase {
  // A legacy index table (no search LSM state) at `position` in the
  // manifest's SST list.
  struct Legacy {
    size_t position = 0;
    bool operator==(const Legacy&) const = default;
  };
  // The lone base segment of a search LSM state whose barrier proved it.
  struct Base {
    SearchSegmentRef segment;
    size_t position = 0;
    bool operator==(const Base&) const = default;
  };
  std::variant<Legacy, Base> value;
  bool operator==(const SingleSearchBase&) const = default;

  // Where the designated table stands in the manifest's SST list.
  size_t position() const {
    return std::visit([](const auto& v) { return v.position; }, value);
  }
  // The base segment, none for a legacy table.
  const SearchSegmentRef* base_segment() const {
    const auto* b = std::get_if<Base>(&value);
    return b ? &b->segment : nullptr;
  }
};

// One node as every node read returns it and the node caches hold it.
struct StoredNode {
  NodeId id;
  LabelSet labels;
  PropertyMap properties;
  uint64_t lsn = 0;
  uint64_t schema_version = 0;

  bool has_label(std::string_view label) const { return labels.find(label) != labels.end(); }
  bool operator==(const StoredNode&) const = default;
};

// One version of a node found in one source; no node means a tombstone.
struct NodeVersion {
  uint64_t lsn = 0;
  std::optional<StoredNode> node;
};

// Newest version per node id, in id order. `record_if_newer` is the merge
// rule of every node read: equal LSNs keep the version met first.
using NodeVersionMap = std::map<NodeId, NodeVersion>;
void record_if_newer(NodeVersionMap& map, const NodeId& id, NodeVersion version);
void record_if_newer(std::optional<NodeVersion>& held, NodeVersion version);

enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1 };

struct EdgeRecord {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  PropertyMap properties;
  uint64_t lsn = 0;

  bool operator==(const EdgeRecord&) const = default;
};

// The identity of an edge within its type: source bytes, then destination
// bytes; ordered as 32 unsigned bytes.
struct EdgePointKey {
  NodeId src;
  NodeId dst;

  std::array<uint8_t, 32> bytes() const;
  friend auto operator<=>(const EdgePointKey&, const EdgePointKey&) = default;
  friend bool operator==(const EdgePointKey&, const EdgePointKey&) = default;
};

// The names of the ids that `dict` knows, in name order; ids past the end are
// skipped. When no id names a label and `fallback` is not empty, the set
// holding `fallback` alone.
LabelSet label_names_from_ids(std::span<const uint32_t> ids, const LabelDict& dict, std::string_view fallback = {});

}  // namespace velk
