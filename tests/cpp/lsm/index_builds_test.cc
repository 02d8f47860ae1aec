#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "index_build_test_util.h"
#include "storage/index/composite_index_key.h"
#include "storage/index/equality_index_reader.h"
#include "storage/lsm/composite_index_build.h"
#include "storage/lsm/equality_index_build.h"
#include "storage/lsm/node_index_builds.h"
#include "storage/lsm/unique_index_build.h"
#include "storage/store/paths.h"
#include "storage/store/testing/range_sources.h"

namespace velk {
namespace {

using test::id_bytes;
using test::nid;
using Postings = std::map<std::string, std::vector<NodeId>>;

PropertyDefRepr def(std::string name, DataTypeKind type, bool unique = false) { return test::def(name, type, true, unique); }

// The fields that unique and equality descriptors share.
struct Placed {
  std::string path;
  uint64_t size = 0;
  uint64_t count = 0;
  IndexFormat format = IndexFormat::BincodeV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool unsupported = false;
};
Placed placed(const UniquePropertyIndexDescriptor& d) {
  return {d.path, d.size_bytes, d.entry_count, d.format, d.paged, d.paged_build_unsupported};
}
Placed placed(const EqualityIndexDescriptor& d) {
  return {d.path, d.size_bytes, d.distinct_values, d.format, d.paged, d.paged_build_unsupported};
}

struct Row {
  NodeId id;
  PropertyMap properties;
};

uint64_t u64_at(std::string_view b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

class IndexBuildsTest : public ::testing::Test {
 protected:
  // Legacy sidecars on and uncapped unless a test says otherwise.
  test::SpoolDir dir_;
  test::ScopedEnv legacy_{"VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES", std::nullopt};
  test::ScopedEnv budget_{"VELKDB_SIDECAR_SORT_MEMORY_BYTES", std::nullopt};
  StoreHandle store_ = test::name_only_store();
  Uuid sst_ = Uuid::new_v7();

  std::string rel(std::string_view tail) const { return fmt::format("sst/level0/{}-nodes-{}", sst_.to_string(), tail); }

  PropertyIndexScratch equality(const std::vector<PropertyDefRepr>& defs, const std::vector<Row>& rows) {
    PropertyIndexScratch s = *equality_index_scratch(defs);
    for (const auto& r : rows) EXPECT_TRUE(push_equality_index_pairs(s, &r.properties, r.id).has_value());
    return s;
  }
  PropertyIndexScratch unique(const std::vector<PropertyDefRepr>& defs, const std::vector<Row>& rows) {
    PropertyIndexScratch s = *unique_index_scratch(defs);
    for (const auto& r : rows) EXPECT_TRUE(push_unique_index_pairs(s, &r.properties, r.id).has_value());
    return s;
  }
  PropertyIndexScratch composite(const std::vector<std::vector<std::string>>& lists, const std::vector<Row>& rows) {
    std::vector<IndexDef> defs;
    for (const auto& l : lists) defs.push_back(IndexDef{"i", "L", l});
    PropertyIndexScratch s = *composite_index_scratch(defs);
    for (const auto& r : rows) EXPECT_TRUE(push_composite_index_pairs(s, &r.properties, r.id).has_value());
    return s;
  }

  template <class Out>
  Out ok(StorageResult<Out> r) {
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().debug());
    return r.has_value() ? std::move(*r) : Out{};
  }
};

std::string path_of(const PendingUpload& u) { return std::string(u.path.as_str()); }

TEST_F(IndexBuildsTest, EqualityPostingsInPagesAndSidecar) {
  // One key on three nodes (fed out of order) and a property nobody holds.
  const std::vector<Row> rows = {{nid(3), {{"name", Value::str("k")}}},
                                 {nid(1), {{"name", Value::str("k")}}},
                                 {nid(2), {{"name", Value::str("k")}, {"flag", Value::boolean(true)}}}};
  auto out = ok(build_equality_property_indexes(
      equality({def("name", DataTypeKind::Utf8), def("none", DataTypeKind::Utf8)}, rows), store_, 0, sst_, ""));
  ASSERT_EQ(out.descriptors.size(), 2u);
  ASSERT_EQ(out.uploads.size(), 4u);

  const EqualityIndexDescriptor& d = out.descriptors[0];
  EXPECT_EQ(d.property, "name");
  EXPECT_EQ(d.path, rel(".eqidx_name.bin"));
  EXPECT_EQ(d.format, IndexFormat::BincodeV0);
  EXPECT_EQ(d.key_encoding, EqualityKeyEncoding::ScalarV1);
  EXPECT_TRUE(d.mixed_type_complete);
  EXPECT_FALSE(d.paged_build_unsupported);
  EXPECT_EQ(d.distinct_values, 1u);
  ASSERT_TRUE(d.paged.has_value());
  EXPECT_EQ(d.paged->path, rel(".eqidx_name.pidx"));
  EXPECT_EQ(path_of(out.uploads[0]), paths::join(store_, {d.path}).as_str());
  EXPECT_EQ(path_of(out.uploads[1]), paths::join(store_, {d.paged->path}).as_str());

  // The sidecar holds the same posting.
  const std::string bin = test::upload_bytes(out.uploads[0]);
  EXPECT_EQ(bin.size(), d.size_bytes);
  EXPECT_EQ(bin.substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(bin.substr(17), std::string("\x03\0\0\0\0\0\0\0", 8) + id_bytes({1, 2, 3}));

  // One leaf entry: a 48-byte posting with the CRC-32 of those bytes.
  const std::string pidx = test::upload_bytes(out.uploads[1]);
  EXPECT_EQ(pidx.size(), d.paged->size_bytes);
  auto leaf = PagedIndexPage::decode_leaf(std::string_view(pidx).substr(64, 4096), PagedIndexKind::Equality, true);
  ASSERT_TRUE(leaf.has_value());
  ASSERT_EQ(leaf->size(), 1u);
  ASSERT_TRUE((*leaf)[0].external.has_value());
  EXPECT_EQ((*leaf)[0].key, "k");
  EXPECT_EQ((*leaf)[0].external->offset, 0u);
  EXPECT_EQ((*leaf)[0].external->length, 48u);
  EXPECT_EQ((*leaf)[0].external->checksum, checksum::crc32(id_bytes({1, 2, 3})));
  velk::testing::MemoryRangeSource src(pidx);
  auto read = EqualityIndexReader::postings(src, std::vector<std::string>{"k", "j"}, std::nullopt);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->postings, (Postings{{"k", {nid(1), nid(2), nid(3)}}}));

  // Nobody holds "none": an empty index and the 8-byte empty map.
  const EqualityIndexDescriptor& e = out.descriptors[1];
  EXPECT_EQ(e.distinct_values, 0u);
  EXPECT_EQ(e.size_bytes, 8u);
  EXPECT_EQ(test::upload_bytes(out.uploads[2]), std::string(8, '\0'));
  auto header = PagedIndexHeader::decode(test::upload_bytes(out.uploads[3]), PagedIndexKind::Equality);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->entry_count, 0u);
}

TEST_F(IndexBuildsTest, UniqueIndexesKeepTheGreatestHolder) {
  const std::vector<Row> rows = {{nid(5), {{"email", Value::str("x")}, {"code", Value::str("c2")}}},
                                 {nid(9), {{"email", Value::str("x")}, {"ghost", Value::i64(3)}}},
                                 {nid(2), {{"email", Value::str("x")}, {"code", Value::str("c1")}}}};
  const std::vector<PropertyDefRepr> defs = {def("email", DataTypeKind::Utf8, true),
                                             def("ghost", DataTypeKind::Utf8, true),
                                             def("code", DataTypeKind::Utf8, true)};
  auto out = ok(build_unique_property_indexes(unique(defs, rows), store_, 0, sst_, ""));
  // "ghost" holds no string: no index. Descriptors follow the scratch order.
  ASSERT_EQ(out.descriptors.size(), 2u);
  ASSERT_EQ(out.uploads.size(), 4u);
  EXPECT_EQ(out.descriptors[0].property, "email");
  EXPECT_EQ(out.descriptors[0].entry_count, 1u);
  EXPECT_EQ(out.descriptors[0].path, rel(".idx_email.bin"));
  EXPECT_EQ(out.descriptors[0].paged->path, rel(".idx_email.pidx"));
  EXPECT_EQ(out.descriptors[1].property, "code");
  EXPECT_EQ(out.descriptors[1].entry_count, 2u);

  EXPECT_EQ(test::upload_bytes(out.uploads[0]),
            std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0x", 17) + id_bytes({9}));
  std::string email = test::upload_bytes(out.uploads[1]), code = test::upload_bytes(out.uploads[3]);
  velk::testing::MemoryRangeSource esrc(email), csrc(code);
  auto e = UniquePagedIndexReader::lookup(esrc, std::vector<std::string>{"x"});
  auto c = UniquePagedIndexReader::lookup(csrc, std::vector<std::string>{"c1", "c2", "x"});
  ASSERT_TRUE(e.has_value() && c.has_value());
  EXPECT_EQ(e->owners, (std::map<std::string, NodeId>{{"x", nid(9)}}));
  EXPECT_EQ(c->owners, (std::map<std::string, NodeId>{{"c1", nid(2)}, {"c2", nid(5)}}));
}

TEST_F(IndexBuildsTest, IndexesThatCannotBePagedAreNeverPublished) {
  // Unique entries take key + 20 bytes and equality entries key + 18 of a
  // 4080-byte page body. A key over the limit is left out of the pages; a
  // greatest key of a leaf too long for two separators per internal page
  // cannot be stacked. Either way no paged object is published.
  struct Case {
    bool unique;
    std::vector<std::string> keys;
    bool legacy;
    bool unsupported;
  };
  const std::string b = "b";
  const Case cases[] = {
      {true, {std::string(4060, 'a')}, false, false},
      {true, {std::string(4061, 'a'), b}, false, true},
      {true, {std::string(4061, 'a'), b}, true, true},
      {false, {std::string(4062, 'a')}, false, false},
      {false, {std::string(4063, 'a'), b}, false, true},
      {false, {std::string(4063, 'a'), b}, true, true},
      {false, {std::string(3000, 'a'), std::string(1500, 'b')}, false, true},
      {true, {std::string(2034, 'a'), std::string(2034, 'b'), std::string(2034, 'c')}, false, false},
      {true, {std::string(2035, 'a'), std::string(2035, 'b'), std::string(2035, 'c')}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("unique={} first key={} keys={} legacy={}", c.unique, c.keys[0].size(), c.keys.size(),
                             c.legacy));
    test::ScopedEnv legacy("VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES",
                           c.legacy ? std::nullopt : std::optional<std::string>("0"));
    std::vector<Row> rows;
    for (size_t i = 0; i < c.keys.size(); ++i)
      rows.push_back({nid(static_cast<uint8_t>(i + 1)), {{"p", Value::str(c.keys[i])}}});
    const std::vector<PropertyDefRepr> defs = {def("p", DataTypeKind::Utf8, c.unique)};
    std::vector<Placed> descriptors;
    std::vector<PendingUpload> uploads;
    auto take = [&](auto out) {
      for (const auto& d : out.descriptors) descriptors.push_back(placed(d));
      uploads = std::move(out.uploads);
    };
    if (c.unique) take(ok(build_unique_property_indexes(unique(defs, rows), store_, 0, sst_, "")));
    else take(ok(build_equality_property_indexes(equality(defs, rows), store_, 0, sst_, "")));
    if (c.unique && c.unsupported && !c.legacy) {
      // Nothing at all: readers find no index and scan.
      EXPECT_TRUE(descriptors.empty());
      EXPECT_TRUE(uploads.empty());
      continue;
    }
    ASSERT_EQ(descriptors.size(), 1u);
    const Placed& d = descriptors[0];
    EXPECT_EQ(d.count, c.keys.size());
    EXPECT_EQ(d.unsupported, c.unsupported);
    EXPECT_FALSE(d.paged.has_value());
    const std::string family = c.unique ? ".idx_p" : ".eqidx_p";
    if (!c.unsupported) {
      EXPECT_EQ(d.format, IndexFormat::PagedV1);
      EXPECT_EQ(d.path, rel(family + ".pidx"));
      ASSERT_EQ(uploads.size(), 1u);
      const std::string bytes = test::upload_bytes(uploads[0]);
      EXPECT_EQ(bytes.size(), d.size);
      EXPECT_EQ(PagedIndexHeader::decode(bytes, c.unique ? PagedIndexKind::Unique : PagedIndexKind::Equality)
                    ->entry_count,
                c.keys.size());
    } else if (c.legacy) {
      EXPECT_EQ(d.format, IndexFormat::BincodeV0);
      EXPECT_EQ(d.path, rel(family + ".bin"));
      ASSERT_EQ(uploads.size(), 1u);  // the sidecar alone, every key in it
      EXPECT_EQ(u64_at(test::upload_bytes(uploads[0]), 0), c.keys.size());
    } else {
      // Equality without a sidecar: the descriptor names no object.
      EXPECT_EQ(d.format, IndexFormat::PagedV1);
      EXPECT_EQ(d.path, "");
      EXPECT_EQ(d.size, 0u);
      EXPECT_TRUE(uploads.empty());
    }
  }
}

TEST_F(IndexBuildsTest, LegacyCapAndSettingFailTheBuild) {
  const std::vector<Row> rows = {{nid(1), {{"p", Value::str("abcde")}}}};
  {
    // 8 + 8 + 5 + 8 + 16 = 45 bytes needed for one equality entry.
    test::ScopedEnv cap("VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES", "44");
    auto r = build_equality_property_indexes(equality({def("p", DataTypeKind::Utf8)}, rows), store_, 0, sst_, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::precondition("legacy property sidecar requires 45 bytes, above "
                                                    "VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES=44"));
  }
  {
    test::ScopedEnv cap("VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES", "45");
    auto r = build_equality_property_indexes(equality({def("p", DataTypeKind::Utf8)}, rows), store_, 0, sst_, "");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->descriptors[0].size_bytes, 45u);
  }
  {
    // A cap below the header fails even a property without values, and a
    // malformed setting fails a build without any property.
    test::ScopedEnv cap("VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES", "7");
    EXPECT_FALSE(build_unique_property_indexes(unique({def("p", DataTypeKind::Utf8, true)}, {}), store_, 0, sst_, "")
                     .has_value());
  }
  test::ScopedEnv bad("VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES", "abc");
  const StorageError invalid =
      StorageError::precondition("invalid VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES=abc: invalid digit found in string");
  EXPECT_EQ(build_unique_property_indexes(unique({}, {}), store_, 0, sst_, "").error(), invalid);
  EXPECT_EQ(build_equality_property_indexes(equality({}, {}), store_, 0, sst_, "").error(), invalid);
  // Composites have no sidecar and never read the setting.
  EXPECT_TRUE(build_composite_equality_indexes(composite({{"p"}}, rows), store_, 0, sst_, "").has_value());
}

TEST_F(IndexBuildsTest, CompositeIndexes) {
  const std::string p47(47, 'p'), q48(48, 'q'), q49(49, 'q');
  const std::vector<std::vector<std::string>> lists = {
      {"a", "b"}, {p47, q48}, {p47, q49}, {"never"}, {"big"}};
  const std::vector<Row> rows = {
      {nid(2), {{"a", Value::i64(1)}, {"b", Value::str("x")}, {p47, Value::i64(0)}, {q48, Value::i64(0)}}},
      {nid(1), {{"a", Value::f64(1.0)}, {"b", Value::str("x")}, {"big", Value::str(std::string(4100, 'z'))}}},
      {nid(3), {{"a", Value::i64(2)}, {"b", Value::str("x")}, {p47, Value::i64(0)}, {q49, Value::i64(0)}}},
  };
  auto out = ok(build_composite_equality_indexes(composite(lists, rows), store_, 0, sst_, ""));
  ASSERT_EQ(out.descriptors.size(), 5u);
  ASSERT_EQ(out.uploads.size(), 4u);
  for (const auto& d : out.descriptors) {
    EXPECT_EQ(d.format, IndexFormat::PagedV1);
    EXPECT_TRUE(d.mixed_type_complete);
    EXPECT_FALSE(d.paged.has_value());
  }
  // Name parts: joined names, kept at 96 bytes, hashed at 97.
  EXPECT_EQ(out.descriptors[0].path, rel(".eqtix_a+b.pidx"));
  EXPECT_EQ(out.descriptors[1].path, rel(".eqtix_" + p47 + "+" + q48 + ".pidx"));
  EXPECT_EQ(out.descriptors[2].path, rel(".eqtix_" + paths::hex16(checksum::xxh3_64(p47 + "+" + q49)) + ".pidx"));
  EXPECT_EQ(out.descriptors[2].properties, (std::vector<std::string>{p47, q49}));

  // 1 and 1.0 make one tuple: one entry holding both ids.
  EXPECT_EQ(out.descriptors[0].distinct_values, 2u);
  std::string ab = test::upload_bytes(out.uploads[0]);
  EXPECT_EQ(ab.size(), out.descriptors[0].size_bytes);
  velk::testing::MemoryRangeSource src(ab);
  const Value one = Value::i64(1), x = Value::str("x");
  const Value* tuple[] = {&one, &x};
  const std::string key = *composite_index_key(tuple);
  auto read = EqualityIndexReader::postings(src, std::vector<std::string>{key}, std::nullopt);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->postings, (Postings{{key, {nid(1), nid(2)}}}));

  // A list nobody satisfies still gets its empty index.
  EXPECT_EQ(out.descriptors[3].distinct_values, 0u);
  EXPECT_EQ(PagedIndexHeader::decode(test::upload_bytes(out.uploads[3]), PagedIndexKind::Equality)->entry_count, 0u);
  // A tuple too large for a page: counted, no object, flagged.
  EXPECT_EQ(out.descriptors[4].distinct_values, 1u);
  EXPECT_EQ(out.descriptors[4].path, "");
  EXPECT_EQ(out.descriptors[4].size_bytes, 0u);
  EXPECT_TRUE(out.descriptors[4].paged_build_unsupported);
}

TEST_F(IndexBuildsTest, UserNamesAreEncodedInObjectNames) {
  test::ScopedEnv legacy("VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES", "0");
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "\xc3\xa9";  // 80 bytes, 240 encoded
  const std::vector<Row> rows = {{nid(1), {{"a/b c", Value::str("v")}, {accented, Value::str("v")}}}};
  auto out = ok(build_equality_property_indexes(
      equality({def("a/b c", DataTypeKind::Utf8), def(accented, DataTypeKind::Utf8)}, rows), store_, 2, sst_, "m1"));
  ASSERT_EQ(out.descriptors.size(), 2u);
  EXPECT_EQ(out.descriptors[0].property, "a/b c");
  EXPECT_EQ(out.descriptors[0].path,
            fmt::format("sst/level2/{}-nodes-m1.eqidx_a%2Fb%20c.pidx", sst_.to_string()));
  EXPECT_EQ(out.descriptors[1].property, accented);
  EXPECT_EQ(out.descriptors[1].path, fmt::format("sst/level2/{}-nodes-m1.eqidx_{}.pidx", sst_.to_string(),
                                                 paths::hex16(checksum::xxh3_64(accented))));
  // One segment each: nothing the name holds adds a directory.
  for (const auto& u : out.uploads) EXPECT_EQ(u.path.parts().size(), 4u) << u.path.as_str();
}

TEST_F(IndexBuildsTest, KeysTooLongToRecordLeaveTheirIndexIncomplete) {
  // One 70,000-byte value among short ones: the table still builds, nothing
  // published claims to cover "s", and "t" beside it is indexed as usual.
  const std::vector<PropertyDefRepr> props = {def("s", DataTypeKind::Utf8), def("t", DataTypeKind::Utf8)};
  const std::vector<IndexDef> indexes = {IndexDef{"i", "L", {"s", "t"}}, IndexDef{"j", "L", {"t"}}};
  const std::string huge(70000, 'h');
  const std::vector<Row> rows = {{nid(1), {{"s", Value::str(huge)}, {"t", Value::str("t1")}}},
                                 {nid(2), {{"s", Value::str("small")}, {"t", Value::str("t2")}}},
                                 {nid(3), {{"s", Value::str("small")}, {"t", Value::str("t1")}}}};
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(fmt::format("legacy={}", legacy));
    test::ScopedEnv cap("VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES",
                        legacy ? std::nullopt : std::optional<std::string>("0"));
    auto scratches = NodeIndexScratches::create(props, indexes);
    ASSERT_TRUE(scratches.has_value());
    for (const auto& r : rows) {
      NodeWriteRecord rec;
      rec.properties = r.properties;
      ASSERT_TRUE(scratches->push_row(r.id, rec).has_value());
    }
    auto built = std::move(*scratches).finish(store_, 0, sst_, "");
    ASSERT_TRUE(built.has_value()) << built.error().debug();
    for (const auto& u : built->uploads) {
      EXPECT_EQ(path_of(u).find(".eqidx_s."), std::string::npos) << path_of(u);
      EXPECT_EQ(path_of(u).find(".eqtix_s+t."), std::string::npos) << path_of(u);
    }

    ASSERT_EQ(built->equality.size(), 2u);
    const EqualityIndexDescriptor& s = built->equality[0];
    EXPECT_EQ(s.property, "s");
    EXPECT_FALSE(s.mixed_type_complete);
    EXPECT_EQ(s.path, "");
    EXPECT_EQ(s.size_bytes, 0u);
    EXPECT_FALSE(s.paged.has_value());
    EXPECT_TRUE(s.paged_build_unsupported);
    const EqualityIndexDescriptor& t = built->equality[1];
    EXPECT_TRUE(t.mixed_type_complete);
    EXPECT_FALSE(t.paged_build_unsupported);
    const std::string t_pidx = legacy ? (t.paged ? t.paged->path : "") : t.path;
    EXPECT_EQ(t_pidx, rel(".eqidx_t.pidx"));
    EXPECT_EQ(t.path, rel(legacy ? ".eqidx_t.bin" : ".eqidx_t.pidx"));

    ASSERT_EQ(built->composite.size(), 2u);
    const CompositeEqualityIndexDescriptor& st = built->composite[0];
    EXPECT_FALSE(st.mixed_type_complete);
    EXPECT_EQ(st.path, "");
    EXPECT_TRUE(st.paged_build_unsupported);
    const CompositeEqualityIndexDescriptor& ct = built->composite[1];
    EXPECT_TRUE(ct.mixed_type_complete);
    EXPECT_EQ(ct.path, rel(".eqtix_t.pidx"));

    // The unaffected property's paged index reads back whole.
    const std::string t_object(paths::join(store_, {t_pidx}).as_str());
    auto pidx = std::find_if(built->uploads.begin(), built->uploads.end(),
                             [&](const PendingUpload& u) { return path_of(u) == t_object; });
    ASSERT_NE(pidx, built->uploads.end());
    const std::string bytes = test::upload_bytes(*pidx);
    velk::testing::MemoryRangeSource src(bytes);
    auto read = EqualityIndexReader::postings(src, std::vector<std::string>{"t1", "t2"}, std::nullopt);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->postings, (Postings{{"t1", {nid(1), nid(3)}}, {"t2", {nid(2)}}}));
  }

  // A unique index has no completeness flag: the property gets no
  // descriptor and no object, while its neighbour is published.
  const std::vector<Row> urows = {{nid(1), {{"s", Value::str(huge)}, {"t", Value::str("t1")}}},
                                  {nid(2), {{"s", Value::str("small")}}}};
  auto out = ok(build_unique_property_indexes(
      unique({def("s", DataTypeKind::Utf8, true), def("t", DataTypeKind::Utf8, true)}, urows), store_, 0, sst_, ""));
  ASSERT_EQ(out.descriptors.size(), 1u);
  EXPECT_EQ(out.descriptors[0].property, "t");
  for (const auto& u : out.uploads) EXPECT_EQ(path_of(u).find(".idx_s."), std::string::npos) << path_of(u);
}

TEST_F(IndexBuildsTest, ScratchesOfATableSpillAndReadBack) {
  // The smallest budget spills every scratch many times; one posting passes
  // the in-memory posting buffer.
  test::ScopedEnv budget("VELKDB_SIDECAR_SORT_MEMORY_BYTES", "65536");
  const std::vector<PropertyDefRepr> props = {def("kind", DataTypeKind::Utf8), def("all", DataTypeKind::Bool)};
  const std::vector<IndexDef> indexes = {IndexDef{"i", "L", {"kind", "all"}}};
  auto scratches = NodeIndexScratches::create(props, indexes);
  ASSERT_TRUE(scratches.has_value());
  constexpr int kRows = 6000;
  std::map<std::string, std::vector<NodeId>> want;
  std::vector<NodeId> every;
  for (int i = 0; i < kRows; ++i) {
    std::array<uint8_t, 16> b{};
    b[0] = static_cast<uint8_t>(i % 256);  // fed out of id order
    b[1] = static_cast<uint8_t>(i / 256);
    const NodeId id = NodeId::from_bytes(b);
    NodeWriteRecord rec;
    rec.properties = PropertyMap{{"kind", Value::str(fmt::format("v{}", i % 50))}, {"all", Value::boolean(true)}};
    rec.labels = {static_cast<uint32_t>(i % 3)};
    ASSERT_TRUE(scratches->push_row(id, rec).has_value());
    want[fmt::format("v{}", i % 50)].push_back(id);
    every.push_back(id);
  }
  for (auto& [k, v] : want) std::sort(v.begin(), v.end());
  std::sort(every.begin(), every.end());

  auto built = std::move(*scratches).finish(store_, 0, sst_, "");
  ASSERT_TRUE(built.has_value()) << built.error().debug();
  EXPECT_TRUE(built->unique.empty());
  ASSERT_EQ(built->equality.size(), 2u);
  ASSERT_EQ(built->composite.size(), 1u);
  ASSERT_TRUE(built->label_index.has_value());
  EXPECT_EQ(built->label_index->per_label_counts,
            (std::vector<std::pair<uint32_t, uint64_t>>{{0, 2000}, {1, 2000}, {2, 2000}}));
  // kind.bin, kind.pidx, all.bin, all.pidx, the composite, the label index.
  ASSERT_EQ(built->uploads.size(), 6u);
  EXPECT_EQ(path_of(built->uploads[5]), paths::join(store_, {built->label_index->path}).as_str());

  std::vector<std::string> keys;
  for (const auto& [k, v] : want) keys.push_back(k);
  const std::string kind = test::upload_bytes(built->uploads[1]);
  velk::testing::MemoryRangeSource ksrc(kind);
  auto kinds = EqualityIndexReader::postings(ksrc, keys, std::nullopt);
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(kinds->postings, want);
  EXPECT_EQ(built->equality[0].distinct_values, 50u);

  // 6000 ids: a 96000-byte posting, in the pages and in the sidecar.
  const std::string all = test::upload_bytes(built->uploads[3]);
  velk::testing::MemoryRangeSource asrc(all);
  auto alls = EqualityIndexReader::postings(asrc, std::vector<std::string>{"b:1"}, std::nullopt);
  ASSERT_TRUE(alls.has_value());
  EXPECT_EQ(alls->postings, (Postings{{"b:1", every}}));
  const std::string bin = test::upload_bytes(built->uploads[2]);
  ASSERT_EQ(bin.size(), 8u + 8 + 3 + 8 + 16 * kRows);
  EXPECT_EQ(u64_at(bin, 19), uint64_t{kRows});
  EXPECT_EQ(std::memcmp(bin.data() + 27, every.data(), 16 * kRows), 0);
}

}  // namespace
}  // namespace velk
