#include "storage/memtable/memtable_label_members.h"

#include <mutex>
#include <string>

namespace velk {

namespace {

const std::string kLabelMembersState = "label-members";
// Batches up to this share of the map's node entries are carried forward.
constexpr uint64_t kCarriedShare = 4;

struct LabelMembersSlot {
  std::mutex mu;
  std::shared_ptr<const MemtableLabelMembers> members;
  // One build at a time: readers arriving meanwhile take its result.
  std::mutex build_mu;
};

std::shared_ptr<const MemtableLabelMembers> kept_for(LabelMembersSlot& slot, const MemtableMap::Tree& tree) {
  std::lock_guard g(slot.mu);
  return slot.members && slot.members->describes(tree) ? slot.members : nullptr;
}

}  // namespace

std::shared_ptr<const MemtableLabelMembers> MemtableLabelMembers::of(const MemtableMap& map) {
  auto slot = std::static_pointer_cast<LabelMembersSlot>(map.reader_state(kLabelMembersState));
  if (!slot) {
    // Two first readers may each install a slot: one build is then lost,
    // never used for the wrong version.
    slot = std::make_shared<LabelMembersSlot>();
    map.set_reader_state(kLabelMembersState, slot);
  }
  if (auto kept = kept_for(*slot, map.tree())) return kept;
  std::lock_guard build(slot->build_mu);
  if (auto kept = kept_for(*slot, map.tree())) return kept;
  auto built = MemtableLabelMembers::build(map.tree());
  std::lock_guard g(slot->mu);
  slot->members = built;
  return built;
}

std::shared_ptr<const MemtableLabelMembers> MemtableLabelMembers::build(const MemtableMap::Tree& tree) {
  auto out = std::make_shared<MemtableLabelMembers>();
  out->tree_ = tree;
  // The walk is in id order: each label's ids are gathered sorted and its
  // set built in one go.
  std::vector<std::vector<NodeId>> ids;
  std::vector<NodeId> unreadable;
  for (auto it = tree.lower_bound(MemKey::node(NodeId())); it != tree.end(); ++it) {
    const MemKey::Node* key = it.key().if_node();
    if (!key) break;
    ++out->node_entries_;
    const MemtableEntry& entry = it.value();
    if (entry.is_tombstone()) continue;
    auto labels = NodeWriteRecord::peek_labels(*entry.payload);
    if (!labels) {
      unreadable.push_back(key->id);
      continue;
    }
    for (uint32_t l : *labels) {
      if (l >= ids.size()) ids.resize(size_t{l} + 1);
      // A label listed twice is one membership.
      if (ids[l].empty() || ids[l].back() != key->id) ids[l].push_back(key->id);
    }
  }
  out->by_label_.resize(ids.size());
  for (size_t l = 0; l < ids.size(); ++l) out->by_label_[l].insert_sorted(std::move(ids[l]));
  out->unreadable_.insert_sorted(std::move(unreadable));
  return out;
}

void MemtableLabelMembers::add(const NodeId& id, const MemtableEntry* entry) {
  if (!entry || entry->is_tombstone()) return;
  auto labels = NodeWriteRecord::peek_labels(*entry->payload);
  if (!labels) {
    unreadable_.insert(id);
    return;
  }
  for (uint32_t l : *labels) {
    if (l >= by_label_.size()) by_label_.resize(size_t{l} + 1);
    by_label_[l].insert(id);
  }
}

void MemtableLabelMembers::remove(const NodeId& id, const MemtableEntry* entry) {
  if (!entry || entry->is_tombstone()) return;
  auto labels = NodeWriteRecord::peek_labels(*entry->payload);
  if (!labels) {
    unreadable_.erase(id);
    return;
  }
  for (uint32_t l : *labels) {
    if (l < by_label_.size()) by_label_[l].erase(id);
  }
}

void MemtableLabelMembers::carry_forward(const MemtableMap::Tree& before, const MemtableMap& after,
                                         const StagedRecords& batch, bool nodes) {
  auto slot = std::static_pointer_cast<LabelMembersSlot>(after.reader_state(kLabelMembersState));
  if (!slot) return;
  std::shared_ptr<const MemtableLabelMembers> replaced;
  std::lock_guard g(slot->mu);
  if (!slot->members) return;
  if (!slot->members->describes(before)) {
    // Built from another version (an older snapshot's): of no use to carry.
    replaced = std::exchange(slot->members, nullptr);
    return;
  }
  if (nodes && batch.size() > slot->members->node_entries_ / kCarriedShare) {
    // A batch this large costs the commit about what a build costs the
    // next scan, which may never come.
    replaced = std::exchange(slot->members, nullptr);
    return;
  }
  auto next = std::make_shared<MemtableLabelMembers>(*slot->members);
  next->tree_ = after.tree();
  if (nodes) {
    for (size_t i = 0; i < batch.size(); ++i) {
      const MemtableRecord rec = batch.at(i);
      const MemKey::Node* key = rec.key.if_node();
      if (!key) continue;
      // The version before the batch leaves, the one after it enters: a key
      // staged twice repeats both steps to the same end.
      const MemtableEntry* old_entry = before.find(rec.key);
      const MemtableEntry* new_entry = after.get(rec.key);
      next->remove(key->id, old_entry);
      next->add(key->id, new_entry);
      // A new key is counted at its newest record, the one the map holds.
      if (!old_entry && new_entry && new_entry->lsn == rec.lsn) ++next->node_entries_;
    }
  }
  replaced = std::exchange(slot->members, std::move(next));
}

}  // namespace velk
