#include <gtest/gtest.h>

#include <dirent.h>

#include <random>
#include <string>
#include <vector>

#include "node_property_pages_fixture.h"
#include "node_property_pages_test_util.h"

namespace velk {
namespace {

using namespace npp_test;

size_t open_fds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

std::shared_ptr<const NodePropertyPagesReader> read_back(NodePropertyPagesOutput out, const NodePropertyLimits& limits = {}) {
  auto stored = store_object(object_bytes(std::move(out)));
  auto r = NodePropertyPagesReader::open(stored.source, limits);
  EXPECT_TRUE(r) << error_of(r);
  return r ? *r : nullptr;
}

std::vector<NodePropertyPageIndexEntry> pages_of(const NodePropertyPagesReader& r, std::string_view name) {
  for (const auto& e : r.catalog())
    if (e.name == name) return *r.read_page_index(e);
  return {};
}

TEST(NodePropertyPagesWriter, EmptyObjectIs272Bytes) {
  auto w = NodePropertyPagesWriter::create({}, nid(1));
  ASSERT_TRUE(w);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(w->push_rows(nid(i + 2), i, {}));
  auto out = std::move(*w).finish();
  ASSERT_TRUE(out) << error_of(out);
  EXPECT_EQ(out->object_length, 272u);
  EXPECT_EQ(out->cell_count, 0u);
  const std::string bytes = object_bytes(std::move(*out));
  auto h = NodePropertyPages::decode_header(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), 192));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->node_count, 3u);
  EXPECT_EQ(h->flags, 1u);
  for (uint64_t off : {h->catalog_offset, h->index_offset, h->payload_offset, h->footer_offset}) EXPECT_EQ(off, 192u);
  EXPECT_EQ(h->catalog_crc | h->index_crc | h->payload_crc, 0u);
  EXPECT_EQ(h->payload_xxh3, checksum::xxh3_64(std::span<const uint8_t>()));
  auto r = NodePropertyPagesReader::open(store_object(bytes).source, {}, nid(1));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)->footer().object_length, 272u);
}

TEST(NodePropertyPagesWriter, RefusalsLeaveTheWriterAsItWas) {
  NodePropertyLimits limits;
  limits.max_value_bytes = 1000;
  const size_t fds = open_fds();
  {
    auto w = NodePropertyPagesWriter::create(limits, nid(1));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->push_rows(nid(5), 5, {{"age", Value::i64(1)}}));
    struct Case {
      const char* name;
      NodeIdBytes id;
      uint64_t ordinal;
      PropertyMap props;
      const char* want;
    };
    const std::vector<Case> cases = {
        {"id before", nid(4), 6, {}, "precondition: node property rows must be strictly NodeId-sorted"},
        {"same id", nid(5), 6, {}, "precondition: node property rows must be strictly NodeId-sorted"},
        {"same ordinal", nid(6), 5, {}, "precondition: node property ordinals must be strictly ascending"},
        {"empty name", nid(6), 6, {{"", Value::i64(1)}},
         "precondition: node property name requires 0 bytes; allowed range is 1..=1024"},
        {"long name", nid(6), 6, {{std::string(1025, 'n'), Value::i64(1)}},
         "precondition: node property name requires 1025 bytes; allowed range is 1..=1024"},
        // The good first property must not be written when the second is refused.
        {"value too large", nid(6), 6, {{"a", Value::i64(1)}, {"b", Value::str(std::string(996, 'x'))}},
         "precondition: encoded node property value exceeds 1000 bytes"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(error_of(w->push_rows(c.id, c.ordinal, c.props)), c.want);
    }
    ASSERT_TRUE(w->push_rows(nid(6), 6, {{"age", Value::null()}}));
    auto out = std::move(*w).finish();
    ASSERT_TRUE(out) << error_of(out);
    EXPECT_EQ(out->cell_count, 2u);
    EXPECT_EQ(out->node_count, 2u);
    auto r = read_back(std::move(*out), limits);
    ASSERT_EQ(r->catalog().size(), 1u);
    const std::vector<NodeId> ids = {NodeId(nid(5)), NodeId(nid(6))};
    auto got = r->read_projected(ids, std::vector<std::string>{"age"});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got->rows[0].get("age"), NodePropertySlot::of(Value::i64(1)));
    EXPECT_EQ(*got->rows[1].get("age"), NodePropertySlot::null());
  }
  {
    // A refused first row creates no file; dropping the writer closes all.
    auto w = NodePropertyPagesWriter::create(limits, nid(1));
    EXPECT_FALSE(w->push_rows(nid(5), 5, {{"b", Value::str(std::string(996, 'x'))}}));
    ASSERT_TRUE(w->push_rows(nid(6), 6, {{"b", Value::i64(2)}}));
  }
  EXPECT_EQ(open_fds(), fds);
}

TEST(NodePropertyPagesWriter, PagesCutAtTheTarget) {
  auto w = NodePropertyPagesWriter::create({}, nid(1));
  // 300,000-byte values: 3 rows (3 x 300,032 + 16 = 900,112 bytes) per page.
  for (uint32_t i = 0; i < 7; ++i)
    ASSERT_TRUE(w->push_rows(nid(10 + i), i, {{"big", Value::bytes(Value::Bytes(299995, static_cast<uint8_t>(i)))}}));
  // A 2 MiB value gets a page of its own.
  ASSERT_TRUE(w->push_rows(nid(20), 20, {{"huge", Value::bytes(Value::Bytes(2097147, 7))}}));
  auto r = read_back(*std::move(*w).finish());
  auto big = pages_of(*r, "big");
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[0].row_count, 3u);
  EXPECT_EQ(big[0].decoded_length, 900112u);
  EXPECT_EQ(big[2].row_count, 1u);
  auto huge = pages_of(*r, "huge");
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0].decoded_length, 2097200u);
  EXPECT_EQ(huge[0].codec, 1);  // one repeated byte compresses
  auto all = r->read_for_search(std::vector<std::string>{"big", "huge"});
  ASSERT_TRUE(all) << error_of(all);
  EXPECT_EQ(all->pages, 4u);
}

TEST(NodePropertyPagesWriter, CodecFollowsCompressibility) {
  std::mt19937_64 rng(7);
  auto w = NodePropertyPagesWriter::create({}, nid(1));
  // Row headers compress a little, so one row of noise keeps them negligible.
  Value::Bytes random(20000);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  ASSERT_TRUE(w->push_rows(nid(10), 0, {{"noise", Value::bytes(random)}, {"same", Value::str("repeat repeat")}}));
  for (uint32_t i = 1; i < 50; ++i) ASSERT_TRUE(w->push_rows(nid(10 + i), i, {{"same", Value::str("repeat repeat")}}));
  auto r = read_back(*std::move(*w).finish());
  auto noise = pages_of(*r, "noise");
  ASSERT_EQ(noise.size(), 1u);
  EXPECT_EQ(noise[0].codec, 0);
  EXPECT_EQ(noise[0].stored_length, noise[0].decoded_length);
  auto same = pages_of(*r, "same");
  EXPECT_EQ(same[0].codec, 1);
  EXPECT_LT(same[0].stored_length, same[0].decoded_length);
}

TEST(NodePropertyPagesWriter, CatalogLimitsAndOrder) {
  NodePropertyLimits one;
  one.max_properties = 1;
  auto w = NodePropertyPagesWriter::create(one, nid(1));
  ASSERT_TRUE(w->push_rows(nid(2), 0, {{"age", Value::i64(1)}, {"name", Value::str("x")}}));
  EXPECT_EQ(error_of(std::move(*w).finish()), "precondition: node property catalog exceeds VELKDB_NODE_PROPERTY_MAX_PROPERTIES=1");

  auto w2 = NodePropertyPagesWriter::create({}, nid(1));
  const std::string long_name(1024, 'n');
  for (uint32_t i = 0; i < 3; ++i) {
    PropertyMap m{{"age", Value::i64(i)}};
    if (i < 2) m.insert("name", Value::str("x"));
    if (i == 0) m.insert(long_name, Value::boolean(true));
    ASSERT_TRUE(w2->push_rows(nid(2 + i), i, m));
  }
  auto r = read_back(*std::move(*w2).finish());
  ASSERT_EQ(r->catalog().size(), 3u);
  EXPECT_EQ(r->catalog()[0].name, "age");
  EXPECT_EQ(r->catalog()[0].cell_count, 3u);
  EXPECT_EQ(r->catalog()[1].name, "name");
  EXPECT_EQ(r->catalog()[1].cell_count, 2u);
  EXPECT_EQ(r->catalog()[2].name, long_name);

  EXPECT_EQ(error_of(NodePropertyPagesWriter::create(NodePropertyLimits{.sort_memory_bytes = 100}, nid(1))),
            "precondition: node property sort memory must be at least 64 KiB");
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(NodePropertyPagesWriter, UploadsAsOneSpooledObject) {
  auto w = NodePropertyPagesWriter::create({}, npp_test::nid(1));
  for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(w->push_rows(npp_test::nid(10 + i), i, {{"n", Value::i64(i)}}));
  auto out = std::move(*w).finish();
  ASSERT_TRUE(out);
  const uint64_t length = out->object_length;
  auto mem = InMemoryStore::create();
  const auto path = ObjectPath::from_text("sst/level0/x-nodes.npp");
  auto up = SpooledObject::upload(*mem, path, std::move(*out).into_spooled_object());
  ASSERT_TRUE(up) << up.error().to_string();
  auto source = testing::StoreRangeSource::open(mem, path);
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->object_size(), length);
  auto r = NodePropertyPagesReader::open(*source, {}, npp_test::nid(1));
  ASSERT_TRUE(r) << npp_test::error_of(r);
  const std::vector<NodeId> ids = {NodeId(npp_test::nid(29))};
  auto got = (*r)->read_projected(ids, std::vector<std::string>{"n"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->rows[0].get("n"), NodePropertySlot::of(Value::i64(19)));
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

using npp_test::error_of;
using npp_test::nid;
using Road = NodePropertyPagesWriter::Road;

struct PagesRow {
  uint32_t id;
  PropertyMap props;
};

// The object's bytes and its counts, or the refusals and the failure, as
// one text: two roads agree when their texts do.
std::string build_pages(Road road, const NodePropertyLimits& limits, const std::vector<PagesRow>& rows,
                        uint64_t* peak = nullptr) {
  auto w = NodePropertyPagesWriter::create(limits, nid(1), road);
  if (!w) return error_of(w);
  std::string seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto pushed = w->push_rows(nid(rows[i].id), i * 2 + 1, rows[i].props);
    if (!pushed) seen += fmt::format("row {}: {}\n", i, error_of(pushed));
  }
  auto out = std::move(*w).finish();
  if (!out) return seen + error_of(out);
  if (peak) *peak = out->peak_sort_bytes;
  seen += fmt::format("nodes {} cells {} properties {} pages {} values {} digest {}\n", out->node_count, out->cell_count,
                      out->property_count, out->page_count, out->value_spool_bytes, out->object_digest);
  return seen + npp_test::object_bytes(std::move(*out));
}

Value random_value(std::mt19937_64& rng, uint64_t big) {
  switch (rng() % 10) {
    case 0: return Value::null();
    case 1: return Value::boolean(rng() % 2);
    case 2: return Value::i64(static_cast<int64_t>(rng() % 1000) - 500);
    case 3: return Value::f64(static_cast<double>(rng() % 1000) / 7.0);
    case 4: return Value::str(std::string(rng() % 40, static_cast<char>('a' + rng() % 26)));
    case 5: {
      Value::Bytes noise(rng() % (big + 1));
      for (auto& b : noise) b = static_cast<uint8_t>(rng());
      return Value::bytes(std::move(noise));
    }
    case 6: return Value::str(std::string(rng() % (big + 1), 'r'));
    case 7: return Value::list({Value::i64(1), Value::str("two"), Value::null()});
    case 8: return Value::map(PropertyMap{{"k", Value::f64(0.5)}, {"n", Value::boolean(false)}});
    default: return Value::vec({1.0f, 2.5f, static_cast<float>(rng() % 9)});
  }
}

// Rows in node order, each listing a random subset of `names` (some none,
// as tombstones do), values of mixed kinds up to `big` bytes.
std::vector<PagesRow> random_rows(uint64_t seed, size_t count, const std::vector<std::string>& names, uint64_t big) {
  std::mt19937_64 rng(seed);
  std::vector<PagesRow> rows;
  uint32_t id = 100;
  for (size_t i = 0; i < count; ++i) {
    id += 1 + static_cast<uint32_t>(rng() % 3);
    PagesRow row{id, {}};
    if (rng() % 8 != 0) {
      const size_t n = 1 + rng() % std::min<size_t>(names.size(), 6);
      for (size_t k = 0; k < n; ++k) row.props.insert(names[rng() % names.size()], random_value(rng, big));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> numbered(const char* stem, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("{}{}", stem, i));
  return out;
}

TEST(NodePropertyPagesWriter, PagesCutAsRowsArriveAreTheSortedRoadsObject) {
  NodePropertyLimits small;
  small.sort_memory_bytes = 65536;
  small.page_target_bytes = 4096;
  NodePropertyLimits tiny_values = small;
  tiny_values.max_value_bytes = 3000;
  NodePropertyLimits few = small;
  few.max_properties = 5;
  NodePropertyLimits short_catalog = small;
  short_catalog.max_catalog_bytes = 700;
  const std::vector<std::string> mixed = {"age", "name", "a", "ab", "b", "\xc3\xa9t\xc3\xa9", "zz", "Name"};
  std::vector<std::string> bad_utf8 = numbered("p", 8);
  bad_utf8.push_back("q\xff");
  struct Case {
    const char* what;
    NodePropertyLimits limits;
    std::vector<PagesRow> rows;
  };
  const std::vector<Case> cases = {
      {"default limits, mixed kinds", {}, random_rows(1, 3000, mixed, 200)},
      // Open pages pass the sort memory: they go to the spill file and come back.
      {"small pages and memory", small, random_rows(2, 6000, mixed, 3000)},
      {"many names spill", small, random_rows(3, 4000, numbered("prop", 300), 500)},
      // Values past the page target get pages of their own; noise is stored as is.
      {"rows past the target", small, random_rows(4, 400, {"x", "y"}, 20000)},
      {"refused rows", tiny_values, random_rows(5, 2000, mixed, 4000)},
      {"too many properties", few, random_rows(6, 500, numbered("n", 9), 50)},
      {"catalog ceiling", short_catalog, random_rows(7, 500, numbered("name_", 40), 50)},
      {"name not UTF-8", small, random_rows(8, 500, bad_utf8, 50)},
      {"no properties", {}, {{5, {}}, {6, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sorted = build_pages(Road::kSorted, c.limits, c.rows);
    // The first properties' pages in spools of their own that join the
    // payload as they are, and (old roads) every page copied into it and
    // every value's CRC taken.
    for (const char* old_roads : {"0", "1"}) {
      SCOPED_TRACE(::testing::Message() << "old roads " << old_roads);
      ::setenv("VELKDB_NODE_PAGES_COPY_PAYLOAD", old_roads, 1);
      ::setenv("VELKDB_NODE_PAGES_VALUE_CRC", old_roads, 1);
      uint64_t open_peak = 0;
      const std::string arriving = build_pages(Road::kAsRowsArrive, c.limits, c.rows, &open_peak);
      ::unsetenv("VELKDB_NODE_PAGES_COPY_PAYLOAD");
      ::unsetenv("VELKDB_NODE_PAGES_VALUE_CRC");
      // Open pages stay within the sort memory (every row here is smaller).
      EXPECT_LE(open_peak, c.limits.sort_memory_bytes);
      EXPECT_EQ(arriving.size(), sorted.size());
      EXPECT_TRUE(arriving == sorted) << sorted.substr(0, 200) << "\n---\n" << arriving.substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace velk
