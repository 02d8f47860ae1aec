#pragma once

// The answers the writer session gives the unique-key checks of node
// writes: who owns a key right now (committed data, memtable and the staged
// batch together).

#include <optional>

#include "core/node_id.h"

namespace velk {

struct UniqueOwner {
  enum class Kind { Free, Owned, Unindexable };
  Kind kind = Kind::Free;
  NodeId owner;  // for Owned

  static UniqueOwner free() { return {Kind::Free, {}}; }
  static UniqueOwner owned(const NodeId& n) { return {Kind::Owned, n}; }
  static UniqueOwner unindexable() { return {Kind::Unindexable, {}}; }
  bool operator==(const UniqueOwner&) const = default;
};

// How the session installs a manifest a schema command derived itself.
enum class SchemaInstall {
  // A create: the unique index is emptied too.
  Create,
  // A drop: cached data of objects no longer listed goes; the unique index
  // stays.
  Drop,
};

}  // namespace velk
