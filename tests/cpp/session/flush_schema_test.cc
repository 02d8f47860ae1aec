// A flush with writes still staged commits them first, and that commit
// replaces the manifest whose schema the caller most often hands in.

#include <gtest/gtest.h>

#include "storage/manifest/manifest.h"
#include "storage/session/writer_session.h"
#include "storage/store/memory_store.h"

namespace velk::session_test {
namespace {

NodeId node_id(uint8_t n) {
  Uuid::Bytes b{};
  b[0] = 1;
  b[15] = n;
  return NodeId(b);
}

TEST(FlushSchema, StagedWritesKeepTheDeclaredSchemaAndItsIndexes) {
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "committed");
    auto opened = WriterSession::open(StoreHandle{InMemoryStore::create(), "", "ns"});
    ASSERT_TRUE(opened) << opened.error().to_string();
    WriterSession& s = **opened;
    Manifest next = s.manifest().next_version(s.writer_id());
    next.schema.labels["A"] = LabelDef{"A", {PropertyDef{"name", DataType(DataTypeKind::Utf8), true, false, true}}};
    ASSERT_TRUE(s.apply_schema_change(std::move(next), SchemaInstall::Create));
    for (uint8_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(s.upsert_node("A", node_id(i), NodeWriteRecord{PropertyMap{{"name", Value::str("n")}}, 1, {}}));
    }
    if (!staged) {
      ASSERT_TRUE(s.commit_batch());
    }
    // The schema of the session's own manifest, by reference, as callers pass it.
    auto flushed = s.flush(s.manifest().schema);
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    const Manifest& m = s.manifest();
    ASSERT_EQ(m.schema.labels.count("A"), 1u);
    ASSERT_EQ(m.ssts.size(), 1u);
    ASSERT_EQ(m.ssts[0].equality_property_indices.size(), 1u);
    EXPECT_EQ(m.ssts[0].equality_property_indices[0].property, "name");
  }
}

}  // namespace
}  // namespace velk::session_test
