#include "storage/session/unique_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/unique_index_lookup.h"

namespace velk {

namespace {

UniqueOwner from_probe(const UniqueProbe& p) {
  switch (p.kind) {
    case UniqueProbe::Kind::Free:
      return UniqueOwner::free();
    case UniqueProbe::Kind::Held:
      return UniqueOwner::owned(p.holder);
    case UniqueProbe::Kind::Unknown:
      break;
  }
  return UniqueOwner::unindexable();
}

}  // namespace

StorageResult<UniqueOwner> WriterSession::unique_owner_for_write(
    std::string_view label, std::span<const std::pair<std::string, Value>> pairs,
    const std::optional<NodeId>& writer) const {
  std::vector<const std::pair<std::string, Value>*> order;
  order.reserve(pairs.size());
  for (const auto& p : pairs) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<std::string> names;
  std::vector<const Value*> values;
  names.reserve(order.size());
  values.reserve(order.size());
  for (const auto* p : order) {
    names.push_back(p->first);
    values.push_back(&p->second);
  }
  std::optional<UniqueKey> key = UniqueKey::from_values(std::span<const Value* const>(values));
  if (!key) return UniqueOwner::unindexable();

  UniqueProbe probe = unique_index_->lookup_for_write(label, names, *key, writer);
  if (probe.kind != UniqueProbe::Kind::Unknown) return from_probe(probe);

  // The index cannot tell. With nothing staged, the committed data is all
  // the writer sees: the property indexes find the key's holder (kinds
  // compared, as the constraint's keys are), and the table learns it.
  if (names.size() == 1 && !node_staged_) {
    const Snapshot snap = Snapshot::capture(*this);
    const IndexedNodeIds found = VELK_TRY(snap.indexed_node_ids_by_property_value(label, names[0], *values[0],
                                                                                  std::nullopt));
    // Several holders (data that already breaks the constraint) need the
    // complete table below.
    if (found.kind == IndexedNodeIds::Kind::Ids && found.ids.size() <= 1) {
      const std::pair<UniqueKey, std::optional<NodeId>> row[1] = {
          {*key, found.ids.empty() ? std::nullopt : std::optional<NodeId>(found.ids.front())}};
      unique_index_->record_lookup_results(label, names[0], row, node_staged_);
      probe = unique_index_->lookup_for_write(label, names, *key, writer);
      if (probe.kind != UniqueProbe::Kind::Unknown) return from_probe(probe);
    }
  }

  // Otherwise fill the constraint's table from one scan of everything the
  // writer sees, staged writes included.
  const Snapshot snap = Snapshot::capture_for_write(*this);
  VELK_TRY(populate_unique_constraint(snap, *unique_index_, label, names, node_staged_));
  return from_probe(unique_index_->lookup_for_write(label, names, *key, writer));
}

StorageResult<std::vector<std::optional<StoredNode>>> WriterSession::resolve_merge_batch(
    std::string_view label, std::string_view property, std::span<const std::string> values) const {
  using Answers = std::vector<std::optional<StoredNode>>;
  if (values.empty()) return Answers{};
  Answers answers;
  {
    const Snapshot snap = Snapshot::capture(*this);
    answers = VELK_TRY(snap.batch_lookup_nodes_by_property(label, property, values));
  }
  answers.resize(values.size());

  if (node_staged_) {
    // value -> its answer; node -> the values it answers.
    std::map<std::string, std::optional<StoredNode>, std::less<>> by_value;
    std::map<NodeId, std::vector<std::string>> answered;
    for (size_t i = 0; i < values.size(); ++i) {
      auto [it, inserted] = by_value.try_emplace(values[i], answers[i]);
      if (inserted && answers[i]) answered[answers[i]->id].push_back(values[i]);
    }
    const std::optional<uint32_t> label_id = label_dict_.get(label);
    for (auto walk = MemtableEntries(staged().tree()); auto rec = walk.next();) {
      if (!rec->key.is_node()) continue;
      const NodeId& id = rec->key.as_node().id;
      if (auto a = answered.find(id); a != answered.end()) {
        for (const std::string& v : a->second) {
          auto& slot = by_value[v];
          if (slot && slot->id == id) slot.reset();
        }
      }
      if (!rec->payload || !label_id) continue;
      auto record = NodeWriteRecord::from_json(*rec->payload);
      if (!record) return std::unexpected(StorageError(record.error()));
      if (std::find(record->labels.begin(), record->labels.end(), *label_id) == record->labels.end()) continue;
      const Value* v = record->properties.get(property);
      const std::string* text = v ? v->as_str() : nullptr;
      if (!text) continue;
      auto slot = by_value.find(*text);
      if (slot == by_value.end()) continue;
      const auto& held = slot->second;
      const bool wins = !held || held->lsn < rec->lsn || (held->lsn == rec->lsn && id < held->id);
      if (!wins) continue;
      StoredNode node{id, {}, std::move(record->properties), rec->lsn, record->schema_version};
      for (uint32_t l : record->labels) {
        auto name = label_dict_.name(l);
        if (!name) {
          return std::unexpected(StorageError::invariant(
              fmt::format("staged node {} references unknown label id {}", id.to_string(), l)));
        }
        node.labels.emplace(*name);
      }
      slot->second = std::move(node);
    }
    for (size_t i = 0; i < values.size(); ++i) answers[i] = by_value.find(values[i])->second;
  }

  std::vector<std::optional<NodeId>> holders;
  holders.reserve(values.size());
  for (const auto& a : answers) holders.push_back(a ? std::optional<NodeId>(a->id) : std::nullopt);
  record_unique_lookups(label, property, values, holders);
  return answers;
}

void WriterSession::record_unique_lookups(std::string_view label, std::string_view property,
                                          std::span<const std::string> values,
                                          std::span<const std::optional<NodeId>> holders) const {
  unique_index_->record_text_lookup_results(label, property, values, holders, node_staged_);
}

}  // namespace velk
