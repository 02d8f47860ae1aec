#include <gtest/gtest.h>

#include "core/checksum.h"
#include "storage/search_lsm/barrier_record.h"
#include "storage/search_lsm/search_index_objects.h"
#include "storage/store/store_handle.h"

namespace velk {
namespace {

std::uint64_t le64(const std::vector<std::uint8_t>& b, size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

SearchLsmState text_state() {
  SearchLsmState s;
  s.index_name = "docs";
  s.kind = SearchIndexKind::Text;
  s.generation_id = Uuid::new_v7();
  return s;
}

TEST(BarrierRecord, EncodesFramedStateJson) {
  const SearchLsmState s = text_state();
  auto bytes = search_lsm::encode_barrier_record(s);
  ASSERT_TRUE(bytes);
  std::string json;
  s.to_json(json);
  const size_t f = json.size() + 10;
  ASSERT_EQ(bytes->size(), f + 28);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "VELKSLB1");
  EXPECT_EQ((*bytes)[8] | ((*bytes)[9] << 8), 2);
  EXPECT_EQ(le64(*bytes, 10), json.size());
  EXPECT_EQ(std::string(bytes->begin() + 18, bytes->begin() + 18 + json.size()), json);
  EXPECT_EQ(std::string(bytes->begin() + 8 + f, bytes->begin() + 16 + f), "SLBEND01");
  EXPECT_EQ(le64(*bytes, 16 + f), f);
  const std::uint32_t crc = checksum::crc32(std::span<const std::uint8_t>(bytes->data() + 8, f));
  EXPECT_EQ((*bytes)[24 + f] | ((*bytes)[25 + f] << 8) | ((*bytes)[26 + f] << 16) |
                (static_cast<std::uint32_t>((*bytes)[27 + f]) << 24),
            crc);
  EXPECT_EQ(*search_lsm::encode_barrier_record(s), *bytes);

  SearchLsmState huge = s;
  huge.index_name.assign(1048576, 'x');
  auto err = search_lsm::encode_barrier_record(huge);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message.rfind("footer length ", 0), 0u);
  EXPECT_NE(err.error().message.find(" is outside 1..=1048576"), std::string::npos);
}

TEST(BarrierRecord, DescriptorIsZeroValued) {
  SearchLsmState v = text_state();
  v.kind = SearchIndexKind::Vector;
  const Uuid id = Uuid::new_v7();
  SstDescriptor d = search_lsm::new_barrier_output(v, id, 0, "sst/level0/x.slb", 99);
  EXPECT_EQ(d.id, id);
  EXPECT_EQ(d.kind, SstKind::VectorGraph);
  EXPECT_EQ(d.scope, "docs");
  EXPECT_EQ(d.size_bytes, 99u);
  EXPECT_EQ(d.path, "sst/level0/x.slb");
  KindSpecificStats::VectorGraph g;
  g.metric = "compat-barrier";
  EXPECT_EQ(d.kind_specific, KindSpecificStats{g});
  SstDescriptor t = search_lsm::new_barrier_output(text_state(), id, 0, "p", 1);
  EXPECT_EQ(t.kind, SstKind::TextIndex);
  EXPECT_EQ(t.kind_specific, KindSpecificStats{KindSpecificStats::TextIndex{}});
  EXPECT_EQ(t.row_count + t.max_lsn + t.min_lsn, 0u);
}

TEST(SearchIndexObjects, PublishesANewBarrierAndRetiresTheOldOnce) {
  StoreHandle store;
  store.prefix = "tenants";
  store.namespace_name = "ns";
  SstDescriptor node;
  node.id = Uuid::new_v7();
  node.level = 3;
  node.max_lsn = 42;
  SearchLsmState s = text_state();
  const Uuid old = Uuid::new_v7();
  s.compat_barrier_sst_id = old;

  paths::SearchIndexObjectsOutput out;
  ASSERT_TRUE(paths::search_index_objects(s, 5, 9, CoverageDisposition{CoverageDisposition::Segment{}}, node, store, out));
  ASSERT_EQ(out.states.size(), 1u);
  const SearchLsmState& st = out.states[0];
  EXPECT_EQ(st.next_event_seq, 9u);
  ASSERT_EQ(st.coverage.size(), 1u);
  EXPECT_EQ(st.coverage[0].node_sst_id, node.id);
  EXPECT_EQ(st.coverage[0].node_sst_max_lsn, 42u);
  EXPECT_EQ(st.coverage[0].event_ranges, (std::vector<SearchEventRange>{{5, 9}}));
  EXPECT_EQ(out.retired_sst_ids, std::set<Uuid>{old});
  ASSERT_TRUE(st.compat_barrier_sst_id);
  const Uuid id = *st.compat_barrier_sst_id;
  EXPECT_NE(id, old);
  EXPECT_EQ(id.version(), 7u);

  std::string hex = id.to_string();
  std::erase(hex, '-');
  const std::string file = hex + "-text-index-docs.slb";
  ASSERT_EQ(out.uploads.size(), 1u);
  EXPECT_EQ(out.uploads[0].path.as_str(), "tenants/ns/sst/level0/" + file);
  EXPECT_EQ(*out.uploads[0].bytes, *search_lsm::encode_barrier_record(st));
  ASSERT_EQ(out.new_ssts.size(), 1u);
  EXPECT_EQ(out.new_ssts[0].path, "sst/level0/" + file);
  EXPECT_EQ(out.new_ssts[0].level, 0u);
  EXPECT_EQ(out.new_ssts[0].id, id);
  EXPECT_EQ(out.new_ssts[0].size_bytes, out.uploads[0].bytes->size());

  // A second run on the updated state retires the barrier just made.
  ASSERT_TRUE(paths::search_index_objects(st, 9, 12, CoverageDisposition{CoverageDisposition::Segment{}}, node, store, out));
  EXPECT_EQ(out.retired_sst_ids, (std::set<Uuid>{old, id}));
  EXPECT_NE(out.uploads[1].path, out.uploads[0].path);
}

TEST(SearchIndexObjects, EncodeFailureKeepsOnlyTheRetiredId) {
  StoreHandle store;
  store.namespace_name = "ns";
  SearchLsmState s = text_state();
  s.index_name.assign(1048576, 'x');
  s.compat_barrier_sst_id = Uuid::new_v7();
  paths::SearchIndexObjectsOutput out;
  auto r = paths::search_index_objects(s, 0, 1, CoverageDisposition{}, SstDescriptor{}, store, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
  EXPECT_NE(r.error().to_string().find("search barrier encode failed: search LSM compatibility barrier: footer length"),
            std::string::npos);
  EXPECT_EQ(out.retired_sst_ids.size(), 1u);
  EXPECT_TRUE(out.uploads.empty() && out.new_ssts.empty() && out.states.empty());
}

}  // namespace
}  // namespace velk
