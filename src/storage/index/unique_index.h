#pragma once

// The in-memory unique-constraint index of a writer session: for each
// constraint brought into it, which node holds each key. It follows every
// staged node write at once, keeps an undo journal of the current batch so
// that a discarded batch puts it back as it stood at the last commit, and is
// a cache over the persistent data: a table is complete (built from a full
// label scan) or partial (what writes and lookups taught it since the last
// flush). What it cannot tell it answers as Unknown.
//
// Constraint identity is (label, property names sorted bytewise); every key
// lists its parts in that same sorted order, whoever builds it.
//
// Every member takes the "unique index lock" (the index's own mutex) for its
// whole run. It is taken alone: never while a memtable index lock is held.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/pmap/seeded_hash.h"
#include "storage/record/value.h"

namespace velk {

// One component of a key, typed so that values of different kinds never
// meet: 1 and 1.0 differ, as do a text and bytes with the same content.
struct UniqueKeyPart {
  enum class Kind : uint8_t { Text, Integer, Bool, Float, Bytes, Date, DateTime };
  Kind kind = Kind::Text;
  std::string bytes;  // Text and Bytes
  uint64_t bits = 0;  // every other kind; Float without negative zero

  // None for Null, Vec, VecI8, List, Map and a NaN F64.
  static std::optional<UniqueKeyPart> from_value(const Value& value);

  friend bool operator==(const UniqueKeyPart&, const UniqueKeyPart&) = default;
};

struct UniqueKey {
  std::vector<UniqueKeyPart> parts;

  // One part per value in the given order; none as soon as one value forms
  // no part. An empty list gives the empty key.
  static std::optional<UniqueKey> from_values(std::span<const Value> values);
  static std::optional<UniqueKey> from_values(std::span<const Value* const> values);
  // The node's values of `names`, in that order; none when a name is
  // missing or its value forms no part.
  static std::optional<UniqueKey> from_properties(std::span<const std::string> names, const PropertyMap& properties);

  uint64_t hash(uint64_t seed) const;

  friend bool operator==(const UniqueKey&, const UniqueKey&) = default;
};

struct UniqueKeyHash {
  uint64_t seed = pmap::random_seed();
  size_t operator()(const UniqueKey& k) const { return k.hash(seed); }
};

struct UniqueNodeIdHash {
  uint64_t seed = pmap::random_seed();
  size_t operator()(const NodeId& n) const;
};

// A constraint as the index names it: the label (empty: every node) and its
// property names, sorted bytewise.
struct UniqueConstraintId {
  std::string label;
  std::vector<std::string> properties;

  friend bool operator==(const UniqueConstraintId&, const UniqueConstraintId&) = default;
};

// A borrowed constraint name: finds a table without building its id.
struct UniqueConstraintRef {
  std::string_view label;
  std::span<const std::string> properties;
};

struct UniqueConstraintIdHash {
  using is_transparent = void;
  uint64_t seed = pmap::random_seed();
  size_t operator()(const UniqueConstraintId& id) const {
    return (*this)(UniqueConstraintRef{id.label, id.properties});
  }
  size_t operator()(const UniqueConstraintRef& id) const;
};

struct UniqueConstraintIdEq {
  using is_transparent = void;
  bool operator()(const UniqueConstraintId& a, const UniqueConstraintId& b) const { return a == b; }
  bool operator()(const UniqueConstraintRef& a, const UniqueConstraintId& b) const;
  bool operator()(const UniqueConstraintId& a, const UniqueConstraintRef& b) const { return (*this)(b, a); }
};

using UniqueNodeSet = std::unordered_set<NodeId, UniqueNodeIdHash>;

// The holder of one key: one node, or several when the data already breaks
// the constraint (recorded, not refused).
using KeyOwner = std::variant<NodeId, UniqueNodeSet>;

// The table of one constraint.
class UniqueConstraintIndex {
 public:
  // Makes `node` a holder of `key`; callers remove the node first.
  void insert(const NodeId& node, UniqueKey key);
  // Drops the node's key; a partial table remembers the released key as free.
  void remove_node(const NodeId& node);
  void add_known_free(const UniqueKey& key) {
    if (!owners_.contains(key)) known_free_.insert(key);
  }
  void remove_known_free(const UniqueKey& key) { known_free_.erase(key); }

  bool is_known_free(const UniqueKey& key) const { return known_free_.contains(key); }
  bool is_owned(const UniqueKey& key) const { return owners_.contains(key); }
  bool knows(const UniqueKey& key) const { return complete_ || is_owned(key) || is_known_free(key); }
  const KeyOwner* owner(const UniqueKey& key) const;
  // Every holder of `key`; empty when it has none.
  std::vector<NodeId> holders(const UniqueKey& key) const;
  std::optional<UniqueKey> key_of(const NodeId& node) const;
  // The same without a copy; valid until the table changes.
  const UniqueKey* find_key(const NodeId& node) const;
  size_t key_count() const { return owners_.size(); }
  // Room for `more` keys beyond those held.
  void reserve(size_t more);

  bool complete() const { return complete_; }
  void set_complete(bool c) { complete_ = c; }

 private:
  std::unordered_map<UniqueKey, KeyOwner, UniqueKeyHash> owners_;
  std::unordered_map<NodeId, UniqueKey, UniqueNodeIdHash> node_keys_;
  std::unordered_set<UniqueKey, UniqueKeyHash> known_free_;
  bool complete_ = false;
};
using UniqueTable = UniqueConstraintIndex;

// What the index knows of one key for a write.
struct UniqueProbe {
  enum class Kind { Held, Free, Unknown };
  Kind kind = Kind::Unknown;
  NodeId holder;  // for Held

  static UniqueProbe held(const NodeId& n) { return {Kind::Held, n}; }
  static UniqueProbe owned(const NodeId& n) { return held(n); }
  static UniqueProbe free() { return {Kind::Free, {}}; }
  static UniqueProbe unknown() { return {Kind::Unknown, {}}; }
  bool operator==(const UniqueProbe&) const = default;
};
using UniqueLookup = UniqueProbe;

// What a rollback needs for one constraint.
struct UniqueUndoRecord {
  // The table was created or replaced in the batch: a rollback drops it.
  bool replaced = false;
  std::unordered_map<NodeId, std::optional<UniqueKey>, UniqueNodeIdHash> node_keys_before;
  std::unordered_map<UniqueKey, bool, UniqueKeyHash> known_free_before;
};

class UniqueIndex {
 public:
  // Staged node writes. `labels` are every label name of the node.
  void insert_node(const NodeId& node, std::span<const std::string> labels, const PropertyMap& properties);
  // The same for a node no table holds a key of (a new id): no table is
  // searched for an old key.
  void insert_new_node(const NodeId& node, std::span<const std::string> labels, const PropertyMap& properties);
  void remove_node(const NodeId& node);
  // The batch is about to write up to `nodes` nodes with some of `labels`:
  // their tables, and the journal records the writes open, take room for
  // them once instead of rehashing as they fill.
  void reserve_node_writes(std::span<const std::string> labels, size_t nodes);

  // Held (a holder other than `exclude`), Free or Unknown. `properties`
  // sorted, `key` in their order.
  UniqueProbe lookup_for_write(std::string_view label, std::span<const std::string> properties,
                               const UniqueKey& key, const std::optional<NodeId>& exclude) const;
  // None where lookup_for_write is Unknown; otherwise every holder.
  std::optional<std::vector<NodeId>> lookup(std::string_view label, std::span<const std::string> properties,
                                            const UniqueKey& key) const;
  // lookup() of many text keys of a one-property constraint under one lock:
  // the least holder of each (none: free), or none when the table cannot
  // decide every key.
  std::optional<std::vector<std::optional<NodeId>>> least_text_holders(std::string_view label,
                                                                       const std::string& property,
                                                                       std::span<const std::string_view> texts) const;

  // Installs a complete table built from the rows (node id, properties),
  // replacing any table of the constraint. Journaled: a rollback of the
  // batch drops it; otherwise it counts as committed.
  void install_complete(std::string_view label, std::span<const std::string> properties,
                        std::span<const std::pair<NodeId, const PropertyMap*>> rows, bool journaled);
  // The same with a table the caller built (before taking the lock).
  void install_complete_table(UniqueConstraintId id, UniqueConstraintIndex table, bool journaled);

  // Teaches a single-property constraint what persistent lookups found:
  // (key, holder or none). Keys the table knows already are skipped; a
  // complete table learns nothing.
  void record_lookup_results(std::string_view label, std::string_view property,
                             std::span<const std::pair<UniqueKey, std::optional<NodeId>>> rows, bool journaled);

  // The batch is durable: the journal empties.
  void commit();
  // Puts every table back as it stood at the last commit.
  void rollback();
  // Every table and the journal go (schema changes).
  void clear();
  // Every partial table goes (flush); complete tables stay.
  void drop_incomplete();

  // Older names of the same operations.
  void commit_staged() { commit(); }
  void rollback_staged() { rollback(); }
  // Installs `table` as given (complete or not), journaled.
  void install_table(const UniqueConstraintId& id, UniqueConstraintIndex table);

  // Inspection.
  std::optional<UniqueConstraintIndex> table(const UniqueConstraintId& id) const;
  bool has_table(const UniqueConstraintId& id) const;
  // Whether any table is held: without one, node writes record no keys.
  bool has_tables() const;
  size_t journal_size() const;

 private:
  using Tables = std::unordered_map<UniqueConstraintId, UniqueConstraintIndex, UniqueConstraintIdHash, UniqueConstraintIdEq>;
  using Journal = std::unordered_map<UniqueConstraintId, UniqueUndoRecord, UniqueConstraintIdHash>;

  std::unique_lock<std::mutex> lock() const;

  mutable std::mutex mu_;
  Tables tables_;
  Journal journal_;
  size_t journal_reserve_ = 0;  // room a journal record takes when the batch first opens it
};

}  // namespace velk
