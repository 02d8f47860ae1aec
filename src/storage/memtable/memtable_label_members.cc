#include "storage/memtable/memtable_label_members.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/profile.h"
#include "core/result.h"
#include "core/runtime/runtime.h"

namespace velk {

namespace {

const std::string kLabelMembersState = "label-members";
// Records whose labels one task of a build reads.
constexpr size_t kBuildRecordsPerTask = 8192;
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

std::shared_ptr<LabelMembersSlot> label_members_slot(const MemtableMap& map) {
  auto slot = std::static_pointer_cast<LabelMembersSlot>(map.reader_state(kLabelMembersState));
  if (!slot) {
    // Two first readers may each install a slot: one build is then lost,
    // never used for the wrong version.
    slot = std::make_shared<LabelMembersSlot>();
    map.set_reader_state(kLabelMembersState, slot);
  }
  return slot;
}

}  // namespace

void MemtableLabelMembers::keep(const MemtableMap& map, std::shared_ptr<const MemtableLabelMembers> members) {
  VELK_ASSERT(members && members->describes(map.tree()), "label members kept for another map version");
  auto slot = label_members_slot(map);
  std::lock_guard g(slot->mu);
  slot->members = std::move(members);
}

std::shared_ptr<const MemtableLabelMembers> MemtableLabelMembers::assemble(const MemtableMap::Tree& tree,
                                                                        uint64_t node_entries, uint64_t live_upserts,
                                                                        std::vector<std::vector<NodeId>>&& ids,
                                                                        std::vector<NodeId>&& unreadable) {
  auto out = std::make_shared<MemtableLabelMembers>();
  out->tree_ = tree;
  out->node_entries_ = node_entries;
  out->live_upserts_ = live_upserts;
  out->by_label_.resize(ids.size());
  for (size_t l = 0; l < ids.size(); ++l) out->by_label_[l].insert_sorted(std::move(ids[l]));
  out->unreadable_.insert_sorted(std::move(unreadable));
  return out;
}

std::shared_ptr<const MemtableLabelMembers> MemtableLabelMembers::of(const MemtableMap& map) {
  auto slot = label_members_slot(map);
  if (auto kept = kept_for(*slot, map.tree())) return kept;
  std::lock_guard build(slot->build_mu);
  if (auto kept = kept_for(*slot, map.tree())) return kept;
  profile::record("MemtableLabelMembers::build", 0);
  auto built = MemtableLabelMembers::build(map.tree());
  std::lock_guard g(slot->mu);
  slot->members = built;
  return built;
}

void LabelMembersPart::add(const NodeId& id, const std::optional<std::vector<uint32_t>>& labels) {
  if (!labels) {
    unreadable.push_back(id);
    return;
  }
  for (uint32_t l : *labels) {
    if (l >= ids.size()) ids.resize(size_t{l} + 1);
    // A label listed twice is one membership.
    if (ids[l].empty() || ids[l].back() != id) ids[l].push_back(id);
  }
}

void LabelMembersPart::append(const LabelMembersPart& later) {
  if (later.ids.size() > ids.size()) ids.resize(later.ids.size());
  for (size_t l = 0; l < later.ids.size(); ++l) ids[l].insert(ids[l].end(), later.ids[l].begin(), later.ids[l].end());
  unreadable.insert(unreadable.end(), later.unreadable.begin(), later.unreadable.end());
}

std::vector<std::pair<NodeId, const MemtableEntry*>> memtable_node_upserts(const MemtableMap::Tree& tree,
                                                                         uint64_t& node_entries) {
  std::vector<std::pair<NodeId, const MemtableEntry*>> live;
  for (auto it = tree.lower_bound(MemKey::node(NodeId())); it != tree.end(); ++it) {
    const MemKey::Node* key = it.key().if_node();
    if (!key) break;
    ++node_entries;
    if (!it.value().is_tombstone()) live.emplace_back(key->id, &it.value());
  }
  return live;
}

void run_upsert_tasks(size_t tasks, const std::function<bool(size_t)>& run) {
  if (tasks <= 1) {
    for (size_t t = 0; t < tasks; ++t) run(t);
    return;
  }
  runtime::Runtime& rt = runtime::Runtime::current_or_global();
  // A pool that is shutting down drops tasks unrun: those run here.
  const auto ran = runtime::fan_out(rt, tasks, std::max<size_t>(rt.worker_count(), 1), run);
  for (size_t t = 0; t < tasks; ++t) {
    if (!ran[t]) run(t);
  }
}

std::shared_ptr<const MemtableLabelMembers> MemtableLabelMembers::build(const MemtableMap::Tree& tree) {
  uint64_t node_entries = 0;
  const auto live = memtable_node_upserts(tree, node_entries);
  // Reading the labels is the build's cost: runs of records are read on
  // the pool, each gathering its ids per label in walk (id) order.
  const size_t tasks = (live.size() + kBuildRecordsPerTask - 1) / kBuildRecordsPerTask;
  std::vector<LabelMembersPart> parts(tasks);
  run_upsert_tasks(tasks, [&](size_t t) {
    const size_t end = std::min(live.size(), (t + 1) * kBuildRecordsPerTask);
    for (size_t i = t * kBuildRecordsPerTask; i < end; ++i) {
      parts[t].add(live[i].first, NodeWriteRecord::peek_labels(*live[i].second->payload));
    }
    return true;
  });
  LabelMembersPart all;
  for (const LabelMembersPart& part : parts) all.append(part);
  return assemble(tree, node_entries, live.size(), std::move(all.ids), std::move(all.unreadable));
}

void MemtableLabelMembers::add(const NodeId& id, const MemtableEntry* entry) {
  if (!entry || entry->is_tombstone()) return;
  ++live_upserts_;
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
  --live_upserts_;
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
