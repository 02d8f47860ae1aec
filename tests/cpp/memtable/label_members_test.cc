#include "storage/memtable/memtable_label_members.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velk {
namespace {

constexpr uint32_t kLabels = 5;

NodeId member_id(uint32_t i) {
  Uuid::Bytes b{};
  b[0] = static_cast<uint8_t>(i * 37);
  b[15] = static_cast<uint8_t>(i);
  return NodeId(b);
}

SharedBytes node_record(std::vector<uint32_t> labels, int64_t n) {
  NodeWriteRecord rec{PropertyMap{{"n", Value::i64(n)}}, 1, std::move(labels)};
  auto bytes = rec.to_json();
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

struct BatchOf final : StagedRecords {
  explicit BatchOf(const std::vector<MemtableRecord>& r) : records(r) {}
  size_t size() const override { return records.size(); }
  MemtableRecord at(size_t i) const override { return records[i]; }
  MemtableEntry entry(size_t i) const override { return MemtableEntry{records[i].payload, records[i].lsn}; }
  const std::vector<MemtableRecord>& records;
};

std::vector<NodeId> ids_of(const NodeIdSet* set) {
  std::vector<NodeId> out;
  if (set) {
    for (const NodeId& id : *set) out.push_back(id);
  }
  return out;
}

void expect_same(const MemtableLabelMembers& got, const MemtableLabelMembers& want) {
  for (uint32_t l = 0; l <= kLabels; ++l) EXPECT_EQ(ids_of(got.with_label(l)), ids_of(want.with_label(l))) << l;
  EXPECT_EQ(ids_of(&got.unreadable()), ids_of(&want.unreadable()));
  EXPECT_EQ(got.node_entries(), want.node_entries());
}

// Batches of upserts (labels changed, listed twice, unreadable records),
// tombstones, keys staged twice and edges, each carried forward by commit,
// must leave the members a fresh build of the same map finds.
TEST(MemtableLabelMembers, CarriedForwardEqualsAFreshBuild) {
  std::mt19937 rng(7);
  MemtableMap map;
  uint64_t lsn = 0;
  for (int round = 0; round < 300; ++round) {
    // Sometimes no reader built members for this version: the next commit
    // has nothing to carry and the next reader builds them.
    if (rng() % 5 != 0) {
      const auto kept = MemtableLabelMembers::of(map);
      ASSERT_TRUE(kept->describes(map.tree()));
      expect_same(*kept, *MemtableLabelMembers::build(map.tree()));
    }
    std::vector<MemtableRecord> batch;
    const bool nodes = rng() % 8 != 0;
    const size_t n = 1 + rng() % (round % 50 == 0 ? 200 : 6);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t who = rng() % 64;
      if (!nodes || rng() % 6 == 0) {
        batch.push_back({MemKey::edge("T", member_id(who), member_id(rng() % 64)), nullptr, ++lsn});
        continue;
      }
      SharedBytes payload;
      switch (rng() % 8) {
        case 0:
          break;  // a tombstone
        case 1:
          payload = SharedBytes(std::string("{not a record"));
          break;
        case 2:
          payload = node_record({rng() % kLabels, rng() % kLabels}, who);
          break;
        default:
          payload = node_record({static_cast<uint32_t>(rng() % kLabels)}, who);
      }
      batch.push_back({MemKey::node(member_id(who)), std::move(payload), ++lsn});
    }
    const MemtableMap::Tree before = map.tree();
    MemtableMap after = map.with_batch(batch);
    MemtableLabelMembers::carry_forward(before, after, BatchOf(batch), nodes);
    map = std::move(after);
  }
}

// A build reads its records in runs on the pool: the runs join in id order.
TEST(MemtableLabelMembers, BuildOverManyRunsKeepsIdOrder) {
  std::mt19937 rng(11);
  std::vector<MemtableRecord> records;
  std::vector<std::vector<NodeId>> want(kLabels);
  std::vector<NodeId> want_unreadable;
  uint64_t lsn = 0;
  for (uint32_t i = 0; i < 40000; ++i) {
    Uuid::Bytes b{};
    for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(i >> (24 - 8 * k));
    const NodeId id(b);
    const uint32_t kind = rng() % 10;
    if (kind == 0) {
      records.push_back({MemKey::node(id), nullptr, ++lsn});
    } else if (kind == 1) {
      records.push_back({MemKey::node(id), SharedBytes(std::string("[{")), ++lsn});
      want_unreadable.push_back(id);
    } else {
      const uint32_t label = kind % kLabels;
      records.push_back({MemKey::node(id), node_record({label}, i), ++lsn});
      want[label].push_back(id);
    }
  }
  const auto built = MemtableLabelMembers::build(MemtableMap().with_batch(records).tree());
  for (uint32_t l = 0; l < kLabels; ++l) EXPECT_EQ(ids_of(built->with_label(l)), want[l]) << l;
  EXPECT_EQ(ids_of(&built->unreadable()), want_unreadable);
  EXPECT_EQ(built->node_entries(), records.size());
}

// Members a reader built from an older version are never carried onto a
// batch that did not start from it.
TEST(MemtableLabelMembers, MembersOfAnotherVersionAreNotCarried) {
  MemtableMap map;
  std::vector<MemtableRecord> first = {{MemKey::node(member_id(1)), node_record({0}, 1), 1}};
  // Enough other nodes that a one-record batch is carried, not dropped.
  for (uint32_t i = 10; i < 20; ++i) first.push_back({MemKey::node(member_id(i)), node_record({1}, i), i});
  MemtableMap older = map.with_batch(first);
  ASSERT_EQ(ids_of(MemtableLabelMembers::of(older)->with_label(0)).size(), 1u);
  std::vector<MemtableRecord> second = {{MemKey::node(member_id(2)), node_record({0}, 2), 20}};
  MemtableMap newer = older.with_batch(second);
  std::vector<MemtableRecord> third = {{MemKey::node(member_id(3)), node_record({0}, 3), 21}};
  MemtableMap latest = newer.with_batch(third);
  // The commit from `newer` to `latest` finds members of `older` kept.
  MemtableLabelMembers::carry_forward(newer.tree(), latest, BatchOf(third), true);
  const auto members = MemtableLabelMembers::of(latest);
  EXPECT_EQ(ids_of(members->with_label(0)),
            (std::vector<NodeId>{member_id(1), member_id(2), member_id(3)}));
}

}  // namespace
}  // namespace velk
