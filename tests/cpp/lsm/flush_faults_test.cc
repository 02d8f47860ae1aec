// Flushes with the real table build against a store that fails one put.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"
#include "storage/store/testing/fault_store.h"

namespace velk {
namespace {

using testing::FaultStore;
using testing::StoreOp;

NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x77, n)); }

struct Fixture {
  std::shared_ptr<FaultStore> fault = std::make_shared<FaultStore>(InMemoryStore::create());
  StoreHandle handle{fault, "", "ns"};
  std::unique_ptr<WriterSession> s;

  // Nodes with an indexed string property and edges of two types.
  void open_and_commit() {
    auto opened = WriterSession::open(handle);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    s = std::move(*opened);
    Schema schema = s->manifest().schema;
    schema.labels["Item"] = LabelDef{"Item", {PropertyDef{"name", DataTypeKind::Utf8, true, false, true}}};
    ASSERT_TRUE(s->apply_schema_change(schema).has_value());
    for (uint64_t i = 1; i <= 40; ++i) {
      NodeWriteRecord rec{PropertyMap{{"name", Value::str("item-" + std::to_string(i))}}, 0, {}};
      ASSERT_TRUE(s->upsert_node("Item", node(i), rec).has_value());
      ASSERT_TRUE(s->upsert_edge(i % 2 ? "A" : "B", node(i), node(i % 40 + 1), PropertyMap{}, 0).has_value());
    }
    ASSERT_TRUE(s->commit_batch().has_value());
  }

  std::set<std::string> objects() {
    std::set<std::string> out;
    const auto all = fault->inner().list_all(ObjectPath()).value();
    for (const auto& m : all) out.insert(m.location.as_str());
    return out;
  }

  std::optional<std::string> name_of(uint64_t i) {
    auto found = Snapshot::capture(*s).lookup_node("Item", node(i));
    if (!found || !*found) return std::nullopt;
    const Value* v = (*found)->properties.get("name");
    return v && v->as_str() ? std::optional<std::string>(std::string(*v->as_str())) : std::nullopt;
  }
};

TEST(FlushFaultTest, EveryFailedPutLeavesThePreviousVersionAndALaterFlushSucceeds) {
  uint64_t puts = 0;
  {
    Fixture f;
    f.open_and_commit();
    const uint64_t before = f.fault->calls(StoreOp::Put);
    ASSERT_TRUE(f.s->flush(f.s->manifest().schema).value());
    puts = f.fault->calls(StoreOp::Put) - before;
    EXPECT_EQ(f.name_of(7), "item-7");
  }
  // Tables, sidecars, then body, pointer and hint.
  ASSERT_GT(puts, 6u);

  for (uint64_t k = 1; k <= puts; ++k) {
    SCOPED_TRACE(k);
    Fixture f;
    f.open_and_commit();
    const uint64_t version = f.s->manifest().version;
    const auto listed = f.objects();
    f.fault->fail_nth(StoreOp::Put, k, ObjectStoreError::generic("Fault", "put refused"));
    auto r = f.s->flush(f.s->manifest().schema);
    if (k == puts) {
      // Only the hint failed: the pointer landed, so the flush did.
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(f.s->manifest().version, version + 1);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(f.s->poisoned());
    EXPECT_EQ(f.s->manifest().version, version);
    // What the flush uploaded before the failure is deleted again.
    EXPECT_EQ(f.objects(), listed);
    EXPECT_EQ(f.name_of(7), "item-7");

    f.fault->clear_rules();
    ASSERT_TRUE(f.s->flush(f.s->manifest().schema).value());
    EXPECT_EQ(f.s->manifest().version, version + 1);
    EXPECT_EQ(f.s->memtable().entry_count(), 0u);
    EXPECT_EQ(f.name_of(7), "item-7");
    // Commits go on as before.
    NodeWriteRecord rec{PropertyMap{{"name", Value::str("again")}}, 0, {}};
    ASSERT_TRUE(f.s->upsert_node("Item", node(7), rec).has_value());
    auto committed = f.s->commit_batch();
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    EXPECT_EQ(f.name_of(7), "again");
  }
}

}  // namespace
}  // namespace velk
