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

// The table of one constraint. Each key is stored once, encoded (kind byte,
// then a length and bytes or the 8 value bytes, per part), in one arena;
// two open-addressing tables of 32-bit entry numbers find a key by its
// bytes and a node's key by the node. Entries are only appended while a
// batch is open, so the undo journal can name them by number; released
// entries are reclaimed when the table is rebuilt between batches.
class UniqueConstraintIndex {
 public:
  static constexpr uint32_t kNoKey = UINT32_MAX;

  // Makes `node` a holder of `key`, releasing any key it held.
  void insert(const NodeId& node, const UniqueKey& key);
  // Drops the node's key; a partial table remembers the released key as free.
  void remove_node(const NodeId& node);
  void add_known_free(const UniqueKey& key);
  void remove_known_free(const UniqueKey& key);

  bool is_known_free(const UniqueKey& key) const;
  bool is_owned(const UniqueKey& key) const;
  bool knows(const UniqueKey& key) const { return complete_ || is_owned(key) || is_known_free(key); }
  // Every holder of `key`, ascending; empty when it has none.
  std::vector<NodeId> holders(const UniqueKey& key) const;
  std::optional<UniqueKey> key_of(const NodeId& node) const;
  size_t key_count() const { return owned_keys_; }
  // Room for `more` keys and nodes beyond those held.
  void reserve(size_t more);

  bool complete() const { return complete_; }
  void set_complete(bool c) { complete_ = c; }

  // ---- the encoded form, for the index and its journal -------------------
  // One undone change: a node's key before (kNoKey: none), or a key's
  // known-free flag before.
  struct Undo {
    NodeId node;
    uint32_t key = kNoKey;
    bool node_change = true;
    bool was_free = false;
  };
  using UndoLog = std::vector<Undo>;

  uint64_t hash_encoded(std::string_view encoded) const;
  uint32_t find_encoded(std::string_view encoded, uint64_t hash) const;
  // Fetches the slot a probe for `hash` reads first.
  void prefetch_slot(uint64_t hash) const { key_slots_.prefetch(hash); }
  // The next two steps of that probe, each best a while after the one
  // before: the key entry its first slot names, then that entry's bytes.
  void prefetch_key_entry(uint64_t hash) const;
  void prefetch_key_bytes(uint64_t hash) const;
  uint64_t node_hash(const NodeId& node) const;
  // Fetches the slot a node probe for `hash` (node_hash) reads first.
  void prefetch_node_slot(uint64_t hash) const { node_slots_.prefetch(hash); }
  // The entry of `encoded`, added (neither held nor free) when absent.
  uint32_t intern_encoded(std::string_view encoded, uint64_t hash);
  uint32_t node_key(const NodeId& node) const;
  // Moves `node` to the key entry `key` (kNoKey: to none). `known_new`: the
  // table has never seen the node. Changes are journalled into `undo` when
  // given.
  void move_node(const NodeId& node, uint32_t key, UndoLog* undo, bool known_new = false);
  // Marks a key free unless it is held.
  void mark_free(uint32_t key, UndoLog* undo);
  void undo(const UndoLog& log);
  bool entry_owned(uint32_t key) const { return keys_[key].holders != 0; }
  bool entry_free(uint32_t key) const { return keys_[key].free; }
  // The least holder of a held entry.
  NodeId least_holder(uint32_t key) const;
  // The least holder other than `exclude`, if any.
  std::optional<NodeId> holder_except(uint32_t key, const std::optional<NodeId>& exclude) const;
  // Rebuilds the table without released entries once they outnumber the
  // live ones; no journal may name its entries.
  void compact_if_sparse();

 private:
  struct KeyEntry {
    uint64_t offset = 0;  // into arena_
    uint32_t size = 0;
    uint32_t holders = 0;  // 0, 1 (in `owner`), or more (in multi_)
    NodeId owner;
    bool free = false;
  };
  struct NodeEntry {
    NodeId node;
    uint32_t key = kNoKey;
  };
  // Open addressing: each slot holds (hash >> 32) << 32 | (entry + 1); 0 is
  // empty. The hash's upper half picks the slot, so growing needs no entry.
  struct Slots {
    std::vector<uint64_t> slots;
    void prefetch(uint64_t hash) const {
      if (!slots.empty()) __builtin_prefetch(&slots[(hash >> 32) & (slots.size() - 1)]);
    }
    template <class Eq>
    uint32_t find(uint64_t hash, Eq eq) const;
    void insert(uint64_t hash, uint32_t entry, size_t count);
    void reserve(size_t count);
  };

  std::string_view key_bytes(const KeyEntry& e) const { return {arena_.data() + e.offset, e.size}; }
  // The entry the first slot of a probe for `hash` names when its tag
  // matches, else kNoKey.
  uint32_t home_key_entry(uint64_t hash) const;
  uint32_t find_key(const UniqueKey& key) const;
  uint32_t intern_key(const UniqueKey& key);
  uint32_t find_node(const NodeId& node, uint64_t hash) const;
  void add_holder(uint32_t key, const NodeId& node);
  void drop_holder(uint32_t key, const NodeId& node);
  void set_free(uint32_t key, bool free, UndoLog* undo);

  uint64_t seed_ = pmap::random_seed();
  std::string arena_;
  std::vector<KeyEntry> keys_;
  std::vector<NodeEntry> nodes_;
  Slots key_slots_;
  Slots node_slots_;
  // Holders, ascending, of the keys held more than once (data that already
  // breaks the constraint: recorded, not refused).
  std::unordered_map<uint32_t, std::vector<NodeId>> multi_;
  size_t owned_keys_ = 0;
  size_t live_nodes_ = 0;
  bool complete_ = false;
};
using UniqueTable = UniqueConstraintIndex;

// The encoded key of `names` in `properties` (see UniqueConstraintIndex),
// written to `out`; false when a name is missing or its value forms no part.
bool encode_unique_key(std::span<const std::string> names, const PropertyMap& properties, std::string& out);
void encode_unique_key(const UniqueKey& key, std::string& out);
void encode_unique_text_key(std::string_view text, std::string& out);
// The same key appended to `out`.
void append_unique_text_key(std::string_view text, std::string& out);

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

// What a rollback needs for one constraint: the batch's changes in order,
// undone from the last.
struct UniqueUndoRecord {
  // The table was created or replaced in the batch: a rollback drops it.
  bool replaced = false;
  UniqueConstraintIndex::UndoLog changes;
};

class UniqueIndex {
 public:
  // Staged node writes. `labels` are every label name of the node.
  void insert_node(const NodeId& node, std::span<const std::string> labels, const PropertyMap& properties);
  // The same for a node no table holds a key of (a new id): no table is
  // searched for an old key.
  void insert_new_node(const NodeId& node, std::span<const std::string> labels, const PropertyMap& properties);
  // insert_new_node of many new nodes under one lock, for a caller that knows
  // the one-property constraint (label, property) is the only table any of
  // their labels has: each node's key is its text value of `property`.
  void insert_new_text_nodes(std::string_view label, const std::string& property,
                             std::span<const std::pair<NodeId, std::string_view>> nodes);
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
  // The same for text keys, `holders` pairing with `texts` by position.
  void record_text_lookup_results(std::string_view label, std::string_view property,
                                  std::span<const std::string> texts, std::span<const std::optional<NodeId>> holders,
                                  bool journaled);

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

  // The journal of `id`'s table, or none when its changes need no undo.
  UniqueConstraintIndex::UndoLog* journal_of(const UniqueConstraintId& id);

  // The table that learns lookup answers for (label, property), created
  // empty if missing, and the undo log of its changes; no table when it is
  // already complete. The caller holds the lock.
  std::pair<UniqueConstraintIndex*, UniqueConstraintIndex::UndoLog*> learning_table(std::string_view label,
                                                                                   std::string_view property,
                                                                                   bool journaled);

  mutable std::mutex mu_;
  Tables tables_;
  Journal journal_;
  size_t journal_reserve_ = 0;  // room a journal record takes when the batch first opens it
};

}  // namespace velk
