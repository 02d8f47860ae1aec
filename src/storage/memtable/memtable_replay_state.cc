#include "storage/memtable/memtable_replay_state.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/runtime/runtime.h"
#include "core/json_reader.h"
#include "storage/memtable/memtable_claims.h"
#include "storage/record/plain_node_record.h"
#include "storage/record/write_record.h"

namespace velk {

namespace {

// Records one task of the pass reads.
constexpr size_t kReplayRecordsPerTask = 8192;

struct ReplayPassPart {
  LabelMembersPart members;
  std::vector<std::vector<std::pair<std::string, NodeId>>> keys;
  std::vector<char> failed;
};

// The record as read_json with `only` (sorted) reads it, for a record in
// plain form: only the wanted values are decoded. False when the bytes are
// not plain or a wanted value does not decode.
bool replay_read_plain(std::string_view bytes, std::span<const std::string> only, PlainNodeRecord& plain,
                       NodeWriteRecord& into) {
  if (!read_plain_node_record(bytes, plain)) return false;
  into.properties.clear();
  into.schema_version = plain.schema_version;
  into.labels.assign(plain.labels.begin(), plain.labels.end());
  size_t w = 0;
  for (const PlainNodeRecord::Entry& e : plain.entries) {
    while (w < only.size() && only[w] < e.name) ++w;
    if (w == only.size()) break;
    if (only[w] != e.name) continue;
    json::Reader r(PlainNodeRecord::value_bytes(e));
    auto value = Value::from_json(r);
    if (!value || !r.finish()) return false;
    into.properties.insert(std::string(e.name), std::move(*value));
  }
  return true;
}

bool replay_has_label(const std::vector<uint32_t>& labels, const std::optional<uint32_t>& wanted) {
  return wanted && std::find(labels.begin(), labels.end(), *wanted) != labels.end();
}

}  // namespace

std::vector<LabelProperty> declared_lookup_pairs(const Schema& schema) {
  std::vector<LabelProperty> out;
  for (const auto& [label, def] : schema.labels) {
    for (const auto& p : def.properties) {
      if (p.unique || p.indexed) out.emplace_back(label, p.name);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ReplayedDerivedState derive_replayed_state(const MemtableMap& map, std::span<const LabelProperty> pairs,
                                           const LabelDict& dict) {
  const MemtableMap::Tree& tree = map.tree();
  uint64_t node_entries = 0;
  const auto live = memtable_node_upserts(tree, node_entries);

  // Each pair's label as an id: the empty label is any label, one the
  // dictionary does not know holds no node.
  std::vector<std::optional<uint32_t>> pair_label(pairs.size());
  std::vector<std::string> properties;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!pairs[i].first.empty()) pair_label[i] = dict.get(pairs[i].first);
    properties.push_back(pairs[i].second);
  }
  std::sort(properties.begin(), properties.end());
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());

  const size_t tasks = (live.size() + kReplayRecordsPerTask - 1) / kReplayRecordsPerTask;
  std::vector<ReplayPassPart> parts(tasks);
  auto run = [&](size_t t) {
    ReplayPassPart& part = parts[t];
    part.keys.resize(pairs.size());
    part.failed.assign(pairs.size(), 0);
    NodeWriteRecord rec;
    NodeWriteRecord alone;
    PlainNodeRecord plain;
    // A pair's keys from a record read with (at least) its property.
    auto take_keys = [&](size_t i, const NodeId& id, const NodeWriteRecord& r) {
      if (!pairs[i].first.empty() && !replay_has_label(r.labels, pair_label[i])) return;
      const Value* v = r.properties.get(pairs[i].second);
      if (!v) return;
      if (auto key = property_equality_key(*v)) part.keys[i].emplace_back(std::move(*key), id);
    };
    const size_t end = std::min(live.size(), (t + 1) * kReplayRecordsPerTask);
    for (size_t r = t * kReplayRecordsPerTask; r < end; ++r) {
      const auto& [id, entry] = live[r];
      std::optional<std::vector<uint32_t>> labels;
      if (pairs.empty()) {
        labels = NodeWriteRecord::peek_labels(*entry->payload);
      } else if (replay_read_plain(*entry->payload, properties, plain, rec) ||
                 NodeWriteRecord::read_json(*entry->payload, std::span<const std::string>(properties), rec)) {
        for (size_t i = 0; i < pairs.size(); ++i) take_keys(i, id, rec);
        labels = rec.labels;
      } else {
        // Read as each lookup's own walk reads it: one property at a time,
        // and a record that fails so fails that pair's build.
        labels = NodeWriteRecord::peek_labels(*entry->payload);
        for (size_t i = 0; i < pairs.size(); ++i) {
          const std::string only[1] = {pairs[i].second};
          if (NodeWriteRecord::read_json(*entry->payload, std::span<const std::string>(only), alone)) {
            take_keys(i, id, alone);
          } else {
            part.failed[i] = 1;
          }
        }
      }
      part.members.add(id, labels);
    }
    return true;
  };
  run_upsert_tasks(tasks, run);

  LabelMembersPart members;
  std::vector<std::vector<std::pair<std::string, NodeId>>> keys(pairs.size());
  std::vector<char> failed(pairs.size(), 0);
  for (ReplayPassPart& part : parts) {
    members.append(part.members);
    for (size_t i = 0; i < pairs.size(); ++i) {
      failed[i] |= part.failed[i];
      if (failed[i]) {
        keys[i] = {};
        continue;
      }
      if (keys[i].empty()) {
        keys[i] = std::move(part.keys[i]);
      } else {
        keys[i].insert(keys[i].end(), std::make_move_iterator(part.keys[i].begin()),
                       std::make_move_iterator(part.keys[i].end()));
      }
    }
    part = ReplayPassPart();
  }

  ReplayedDerivedState out;
  out.members =
      MemtableLabelMembers::assemble(tree, node_entries, live.size(), std::move(members.ids),
                                                 std::move(members.unreadable));
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (failed[i]) continue;
    out.indexes.emplace_back(pairs[i],
                             std::make_shared<const MemtableEqualityIndex>(build_equality_index(std::move(keys[i]))));
  }
  return out;
}

}  // namespace velk
