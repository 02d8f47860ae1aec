#pragma once

// The in-memory unique-constraint index of a writer session. Tables are
// created by the unique-key checks and filled lazily; staging keeps the
// tables it finds up to date and journals what it changed, so that a
// discarded batch can be rolled back and a committed one keeps its keys.
//
// Every member takes the "unique index lock" (the index's own mutex). It is
// taken alone: never while a memtable index lock is held.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/value.h"

namespace velk {

// One key of a constraint: the equality key text of each value, in the
// constraint's (sorted) property order.
struct UniqueKey {
  std::vector<std::string> parts;

  // None when some value has no key form (null, NaN, vectors, lists, maps).
  static std::optional<UniqueKey> from_values(std::span<const Value> values);

  friend auto operator<=>(const UniqueKey&, const UniqueKey&) = default;
  friend bool operator==(const UniqueKey&, const UniqueKey&) = default;
};

// A constraint as the index names it: the label and its property names,
// sorted bytewise.
struct UniqueConstraintId {
  std::string label;
  std::vector<std::string> properties;

  friend auto operator<=>(const UniqueConstraintId&, const UniqueConstraintId&) = default;
  friend bool operator==(const UniqueConstraintId&, const UniqueConstraintId&) = default;
};

// Owners of one constraint's keys.
class UniqueTable {
 public:
  // Makes `node` an owner of `key`, dropping the node's previous key.
  void record_owner(const NodeId& node, const UniqueKey& key);
  void remove_node(const NodeId& node);
  void mark_free(const UniqueKey& key);

  bool knows(const UniqueKey& key) const { return owners_.contains(key) || free_.contains(key); }
  const std::set<NodeId>* owners(const UniqueKey& key) const;
  std::optional<UniqueKey> key_of(const NodeId& node) const;

  bool populated() const { return populated_; }
  void set_populated(bool p) { populated_ = p; }

  bool operator==(const UniqueTable&) const = default;

 private:
  std::map<UniqueKey, std::set<NodeId>> owners_;
  std::map<NodeId, UniqueKey> keys_;
  std::set<UniqueKey> free_;
  bool populated_ = false;
};

struct UniqueLookup {
  enum class Kind { Free, Owned, Unknown };
  Kind kind = Kind::Unknown;
  NodeId owner;  // meaningful for Owned

  static UniqueLookup free() { return {Kind::Free, {}}; }
  static UniqueLookup owned(const NodeId& n) { return {Kind::Owned, n}; }
  static UniqueLookup unknown() { return {Kind::Unknown, {}}; }
  bool operator==(const UniqueLookup&) const = default;
};

class UniqueIndex {
 public:
  // Free, Owned or Unknown as the constraint's table knows the key; an owner
  // equal to `writer` is no conflict.
  UniqueLookup lookup_for_write(std::string_view label, std::span<const std::string> sorted_properties,
                                const UniqueKey& key, const std::optional<NodeId>& writer) const;

  // Records the node as owner of its key in every table of its labels (no
  // conflict check); a node whose values form no key loses its old key.
  void insert_node(const NodeId& node, std::span<const std::string> labels, const PropertyMap& properties);
  // Drops every key the node owns.
  void remove_node(const NodeId& node);

  // Replaces a constraint's table (journalled like staging changes).
  void install_table(const UniqueConstraintId& id, UniqueTable table);
  // Runs `f` on the constraint's table under the lock, creating it empty
  // when absent; the change is journalled.
  template <class F>
  void edit_table(const UniqueConstraintId& id, F&& f) {
    std::lock_guard g(mu_);
    journal_locked(id);
    f(tables_[id]);
  }

  // The batch's changes become permanent: the journal is emptied.
  void commit_staged();
  // Puts every table back as it was at the last commit_staged.
  void rollback_staged();
  // Empties every table and the journal.
  void clear();
  // Drops every table not built from a full scan.
  void retain_populated();

  // A copy of a table, for inspection.
  std::optional<UniqueTable> table(const UniqueConstraintId& id) const;

 private:
  void journal_locked(const UniqueConstraintId& id);

  mutable std::mutex mu_;
  std::map<UniqueConstraintId, UniqueTable> tables_;
  // Before-image of each table the pending batch touched (none: the table
  // did not exist).
  std::map<UniqueConstraintId, std::optional<UniqueTable>> journal_;
};

}  // namespace velk
