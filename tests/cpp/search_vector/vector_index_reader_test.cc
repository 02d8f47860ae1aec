#include <gtest/gtest.h>

#include "storage/search/vector/vector_graph.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"
#include "vector_v5_fixture.h"

namespace velk {
namespace {

using test::build_v5;
using test::read_object;
using test::V5Build;
using test::v5_id;
using test::V5TempDir;

std::string graph_object() {
  byte_codec::ByteWriter g;
  g.raw(std::string_view("VELKVG03"));
  g.u32(2);
  g.str("euclidean");
  g.u64(2);
  g.raw(v5_id(1).bytes());
  g.raw(v5_id(2).bytes());
  g.u32(0);
  g.u64(2);
  for (float x : {0.0f, 1.0f}) {
    g.u64(2);
    g.f32(x);
    g.f32(0.0f);
  }
  g.u64(2);
  g.u64(1);
  g.u32(1);
  g.u64(1);
  g.u32(0);
  g.u32(0);
  return std::string(g.data().begin(), g.data().end());
}

struct Store {
  StoreHandle handle{InMemoryStore::create(), "", "ns"};
  MemtableMap memtable;

  SstDescriptor put(const std::string& path, const std::string& bytes, bool stats = true) {
    auto p = ObjectPath::parse("ns/" + path);
    EXPECT_TRUE(p);
    EXPECT_TRUE(handle.store->put(*p, Bytes(bytes)));
    SstDescriptor d;
    d.kind = SstKind::VectorGraph;
    d.path = path;
    d.size_bytes = bytes.size();
    if (stats) d.kind_specific.value = KindSpecificStats::VectorGraph{2, "euclidean", 2};
    return d;
  }
  Snapshot snapshot() { return Snapshot::new_with_caches(std::make_shared<ResolvedManifest>(), memtable, handle); }
};

TEST(VectorIndexReader, OpensByMagicAndReportsDamageAsAbsent) {
  V5TempDir dir;
  V5Build b;
  b.settings.spool_dir = dir.path();
  auto out = build_v5({{v5_id(1), {1.0f, 0.0f}, {}}, {v5_id(2), {0.0f, 1.0f}, {}}}, VectorMetric::Euclidean, b);
  ASSERT_TRUE(out && *out);
  const std::string v5 = read_object(**out);
  std::string damaged = v5;
  damaged[damaged.size() - 1] ^= 1;

  Store s;
  auto snap = s.snapshot();
  auto r = snap.vector_index_reader(s.put("a.vidx", v5));
  ASSERT_TRUE(r);
  auto* reader = std::get_if<std::shared_ptr<const VectorV5Reader>>(&*r);
  ASSERT_TRUE(reader && *reader);
  EXPECT_EQ((*reader)->footer.point_count, 2u);
  // Pages are read on demand through the pinned source.
  auto page = (*reader)->source->read_range(0, 8);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->view(), "VIDUZE05");

  auto g = snap.vector_index_reader(s.put("b.vidx", graph_object()));
  ASSERT_TRUE(g);
  auto* graph = std::get_if<std::shared_ptr<const VectorGraphIndex>>(&*g);
  ASSERT_TRUE(graph && *graph);
  EXPECT_EQ((*graph)->rows(), 2u);

  auto absent = [&](StorageResult<VectorIndexReader> x) {
    return x.has_value() && std::holds_alternative<std::monostate>(*x);
  };
  EXPECT_TRUE(absent(snap.vector_index_reader(s.put("c.vidx", damaged))));
  EXPECT_TRUE(absent(snap.vector_index_reader(s.put("d.vidx", graph_object() + "x"))));
  EXPECT_TRUE(absent(snap.vector_index_reader(s.put("e.vidx", "NOTMAGIC-----"))));
  EXPECT_TRUE(absent(snap.vector_index_reader(s.put("f.vidx", v5, false))));
  SstDescriptor moved = s.put("g.vidx", v5);
  moved.size_bytes += 1;
  EXPECT_TRUE(absent(snap.vector_index_reader(moved)));
  SstDescriptor missing = moved;
  missing.path = "nothing.vidx";
  EXPECT_TRUE(absent(snap.vector_index_reader(missing)));

  runtime::QueryContext late;
  late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto timed_out = snap.vector_index_reader(s.put("h.vidx", v5), &late);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), StorageError::Kind::Timeout);
}

}  // namespace
}  // namespace velk
