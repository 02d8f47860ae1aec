#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "node_property_pages_fixture.h"
#include "node_property_pages_test_util.h"

namespace velk {
namespace {

using namespace npp_test;

Value random_value(std::mt19937_64& rng, int depth) {
  const int kind = static_cast<int>(rng() % (depth > 2 ? 10 : 12));
  switch (kind) {
    case 0: return Value::null();
    case 1: return Value::boolean(rng() & 1);
    case 2: return Value::i64(static_cast<int64_t>(rng()));
    case 3: return Value::f64(static_cast<double>(rng() % 1000) / 7.0);
    case 4: return Value::str(std::string(rng() % 40, static_cast<char>('a' + rng() % 26)));
    case 5: return Value::bytes(Value::Bytes(rng() % 30, static_cast<uint8_t>(rng())));
    case 6: return Value::vec(std::vector<float>(rng() % 6, 0.5f));
    case 7: return Value::vec_i8(std::vector<int8_t>(rng() % 6, -3), 0.25f);
    case 8: return Value::date(static_cast<int32_t>(rng() % 40000) - 20000);
    case 9: return Value::datetime(static_cast<int64_t>(rng() % 1000000000));
    case 10: {
      Value::List items;
      for (size_t i = rng() % 4; i > 0; --i) items.push_back(random_value(rng, depth + 1));
      return Value::list(std::move(items));
    }
    default: {
      PropertyMap m;
      for (size_t i = rng() % 4; i > 0; --i) m.insert(std::string(1 + rng() % 3, 'k'), random_value(rng, depth + 1));
      return Value::map(std::move(m));
    }
  }
}

struct Model {
  std::vector<NodeIdBytes> ids;
  std::vector<PropertyMap> rows;
};

NodePropertyLimits small_pages() {
  NodePropertyLimits l;
  l.page_target_bytes = 400;
  l.sort_memory_bytes = 65536;  // spills every few hundred cells
  return l;
}

TEST(NodePropertyPagesRoundTrip, RandomProjectedReadsMatchTheModel) {
  std::mt19937_64 rng(20261214);
  const std::vector<std::string> names = {"a", "ab", "b", "name", "z"};
  Model model;
  const NodeIdBytes parent = nid(999999);
  auto writer = NodePropertyPagesWriter::create(small_pages(), parent);
  ASSERT_TRUE(writer);
  for (uint32_t i = 0; i < 1500; ++i) {
    const NodeIdBytes id = nid(2 * i + 10);  // odd ids in between are never written
    PropertyMap props;
    for (const auto& n : names)
      if (rng() % 3 != 0) props.insert(n, random_value(rng, 0));
    // Sparse: a whole-table read steps over many requested ids per row.
    if (i % 25 == 0) props.insert("rare", Value::i64(i));
    if (i % 97 == 0) props = PropertyMap();
    ASSERT_TRUE(writer->push_rows(id, 5 + 3ull * i, props)) << i;
    model.ids.push_back(id);
    model.rows.push_back(std::move(props));
  }
  auto out = std::move(*writer).finish();
  ASSERT_TRUE(out) << error_of(out);
  EXPECT_EQ(out->node_count, 1500u);
  EXPECT_GT(out->page_count, 100u);
  auto stored = store_object(object_bytes(std::move(*out)));
  auto reader = NodePropertyPagesReader::open(stored.source, small_pages(), parent);
  ASSERT_TRUE(reader) << error_of(reader);
  const auto& r = **reader;
  ASSERT_EQ(r.catalog().size(), names.size() + 1);

  // The same reads through a store of decoded pages: the first round
  // decodes what it touches whole, later rounds take every page they need
  // from the store (but for the properties the first left out).
  MapPageStore store;
  for (int round = 0; round < 25; ++round) {
    std::vector<NodeId> ids;
    // The first round asks for every node, shuffled, with ids in between: a
    // projection over a whole table.
    if (round == 0) {
      for (uint32_t i = 0; i < 1600; ++i) ids.push_back(NodeId(i < 1500 ? model.ids[i] : nid(2 * (i - 1500) + 11)));
      std::shuffle(ids.begin(), ids.end(), rng);
    }
    for (size_t k = rng() % 40; k > 0; --k) {
      const uint32_t i = static_cast<uint32_t>(rng() % 1600);
      ids.push_back(NodeId(i < 1500 ? model.ids[i] : nid(2 * (i - 1500) + 11)));
      if (rng() % 5 == 0) ids.push_back(ids.back());
    }
    std::vector<std::string> want;
    for (const auto& n : names)
      if (rng() % 2) want.push_back(n);
    if (round == 0) want.push_back("rare");
    want.push_back("missing");
    if (rng() % 2) want.push_back(want.front());

    auto got = r.read_projected(ids, want);
    ASSERT_TRUE(got) << error_of(got);
    ASSERT_EQ(got->rows.size(), ids.size());
    // Properties whose every page the store holds.
    std::map<uint32_t, uint32_t> pages_held;
    for (const auto& [key, page] : store.pages) ++pages_held[key.first];
    std::set<std::string> held;
    for (const auto& [ordinal, count] : pages_held)
      if (count == r.catalog()[ordinal].page_count) held.insert(r.catalog()[ordinal].name);
    const uint64_t gets_before = stored.gets();
    auto kept = r.read_projected(ids, want, &store);
    ASSERT_TRUE(kept) << error_of(kept);
    EXPECT_EQ(kept->rows, got->rows) << "round " << round;
    if (round > 0 && std::all_of(want.begin(), want.end(), [&](const auto& n) { return n == "missing" || held.contains(n); })) {
      EXPECT_EQ(kept->stats.pages, 0u) << "round " << round;
      EXPECT_LE(stored.gets() - gets_before, want.size()) << "only page indexes are read";
    }
    std::set<std::string> distinct(want.begin(), want.end());
    for (size_t k = 0; k < ids.size(); ++k) {
      const auto& row = got->rows[k];
      EXPECT_EQ(row.node_id, ids[k]);
      ASSERT_EQ(row.properties.size(), distinct.size());
      auto at = std::find(model.ids.begin(), model.ids.end(), ids[k].bytes());
      bool any = false;
      for (const auto& n : distinct) {
        const NodePropertySlot* slot = row.get(n);
        ASSERT_NE(slot, nullptr);
        const Value* v = at == model.ids.end() ? nullptr : model.rows[at - model.ids.begin()].get(n);
        if (!v) EXPECT_EQ(slot->kind, NodePropertySlot::Kind::Missing) << n;
        else if (v->is_null()) EXPECT_EQ(slot->kind, NodePropertySlot::Kind::Null) << n;
        else EXPECT_EQ(*slot, NodePropertySlot::of(*v)) << n;
        any = any || v;
      }
      if (any) EXPECT_EQ(row.ordinal, std::optional<uint64_t>(5 + 3ull * (at - model.ids.begin())));
      else EXPECT_EQ(row.ordinal, std::nullopt);
    }
    // Only pages whose range holds a requested id are fetched.
    uint64_t expect_pages = 0;
    for (const auto& n : distinct) {
      auto e = std::find_if(r.catalog().begin(), r.catalog().end(), [&](const auto& c) { return c.name == n; });
      if (e == r.catalog().end()) continue;
      const auto index = r.read_page_index(*e);
      ASSERT_TRUE(index);
      for (const auto& p : *index)
        for (const auto& id : ids)
          if (p.first_node_id <= id.bytes() && id.bytes() <= p.last_node_id) {
            ++expect_pages;
            break;
          }
    }
    EXPECT_EQ(got->stats.pages, expect_pages);
  }

  const std::vector<std::string> scrub = {"z", "a", "a", "nope"};
  const uint64_t gets = stored.gets();
  auto stats = r.read_for_search(scrub);
  ASSERT_TRUE(stats) << error_of(stats);
  EXPECT_EQ(stats->range_reads, stored.gets() - gets);
  uint64_t pages = 0, bytes = 0;
  for (const char* n : {"a", "z"}) {
    auto e = std::find_if(r.catalog().begin(), r.catalog().end(), [&](const auto& c) { return c.name == n; });
    const auto index = r.read_page_index(*e);
    ASSERT_TRUE(index);
    for (const auto& p : *index) {
      ++pages;
      bytes += p.stored_length;
    }
  }
  EXPECT_EQ(stats->pages, pages);
  EXPECT_EQ(stats->page_bytes, bytes);
}


// Kept pages hold integer and text pages in plain forms and anything else
// as values; whichever form a page takes, reads through the store answer
// what reads of the stored bytes answer.
TEST(NodePropertyPagesRoundTrip, KeptPagesAnswerAsTheStoredBytes) {
  const std::string long_text(40, 'x');
  const Value n = Value::null();
  struct Case {
    const char* what;
    std::vector<Value> values;  // one node each; a null is stored as one
    uint64_t most_bytes_per_cell;  // what a kept page may charge a cell
  } cases[] = {
      {"integers", {Value::i64(1), Value::i64(-7), Value::i64(INT64_MIN), Value::i64(INT64_MAX), Value::i64(0)}, 40},
      {"integers after and among nulls", {n, n, Value::i64(3), n, Value::i64(4), n}, 40},
      {"texts short, empty and long", {Value::str("a"), Value::str(""), Value::str(long_text), Value::str("city7")},
       60},
      {"texts among nulls", {n, Value::str("b"), n, n, Value::str(long_text)}, 60},
      {"only nulls", {n, n, n}, 40},
      {"an integer page turning to texts", {Value::i64(5), n, Value::str("five"), Value::i64(6)}, 200},
      {"a text page turning to a float", {Value::str("q"), n, Value::f64(0.5), Value::str("r")}, 200},
      {"other kinds", {Value::date(3), Value::boolean(true), n, Value::list({Value::i64(1), Value::str(long_text)})},
       400},
  };
  for (const Case& c : cases) {
    for (const uint64_t target : {uint64_t{60}, uint64_t{1} << 20}) {  // a cell a page, and one page
      SCOPED_TRACE(std::string(c.what) + (target == 60 ? ", small pages" : ", one page"));
      NodePropertyLimits limits;
      limits.page_target_bytes = target;
      const NodeIdBytes parent = nid(777);
      auto writer = NodePropertyPagesWriter::create(limits, parent);
      ASSERT_TRUE(writer);
      std::vector<NodeId> ids;
      for (size_t i = 0; i < c.values.size(); ++i) {
        PropertyMap props;
        props.insert("p", c.values[i]);
        ASSERT_TRUE(writer->push_rows(nid(static_cast<uint32_t>(10 + 2 * i)), i, props));
        ids.push_back(NodeId(nid(static_cast<uint32_t>(10 + 2 * i))));
        ids.push_back(NodeId(nid(static_cast<uint32_t>(11 + 2 * i))));  // never written
      }
      ids.push_back(ids.front());
      auto out = std::move(*writer).finish();
      ASSERT_TRUE(out) << error_of(out);
      auto stored = store_object(object_bytes(std::move(*out)));
      auto reader = NodePropertyPagesReader::open(stored.source, limits, parent);
      ASSERT_TRUE(reader) << error_of(reader);
      const std::vector<std::string> want = {"p"};
      auto plain = (*reader)->read_projected(ids, want);
      ASSERT_TRUE(plain) << error_of(plain);
      for (size_t i = 0; i < c.values.size(); ++i) {
        const NodePropertySlot* slot = plain->rows[2 * i].get("p");
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(*slot, c.values[i].is_null() ? NodePropertySlot::null() : NodePropertySlot::of(c.values[i])) << i;
      }
      MapPageStore store;
      for (int round = 0; round < 2; ++round) {  // fills the store, then reads from it
        auto kept = (*reader)->read_projected(ids, want, &store);
        ASSERT_TRUE(kept) << error_of(kept);
        EXPECT_EQ(kept->rows, plain->rows) << "round " << round;
        EXPECT_EQ(kept->stats.pages, round == 0 ? store.pages.size() : 0u);
      }
      auto pages = (*reader)->read_decoded_pages("p", nullptr);
      ASSERT_TRUE(pages) << error_of(pages);
      size_t at = 0;
      uint64_t charged = 0;
      for (const auto& page : *pages) {
        charged += page->charge();
        for (size_t i = 0; i < page->size(); ++i, ++at) {
          ASSERT_LT(at, c.values.size());
          EXPECT_EQ(page->node_id(i), nid(static_cast<uint32_t>(10 + 2 * at)));
          EXPECT_EQ(page->ordinal(i), at);
          EXPECT_EQ(page->value(i), c.values[at].is_null() ? std::nullopt : std::optional<Value>(c.values[at])) << at;
        }
      }
      EXPECT_EQ(at, c.values.size());
      if (pages->size() == 1) {
        EXPECT_LE(charged, sizeof(NodePropertyDecodedPage) + c.most_bytes_per_cell * c.values.size());
      }
    }
  }
}

// Pages visited one at a time are the pages a whole read returns: the ones
// a store holds come from it, the others are fetched and offered to it only
// when asked, and a visitor that answers false ends the read there.
TEST(NodePropertyPagesRoundTrip, VisitedPagesAreTheReadPages) {
  NodePropertyLimits limits;
  limits.page_target_bytes = 60;  // a few cells a page
  const NodeIdBytes parent = nid(778);
  auto writer = NodePropertyPagesWriter::create(limits, parent);
  ASSERT_TRUE(writer);
  for (uint32_t i = 0; i < 40; ++i) {
    PropertyMap props;
    props.insert("p", i % 3 ? Value::i64(i) : Value::str("t" + std::to_string(i)));
    ASSERT_TRUE(writer->push_rows(nid(10 + i), i, props));
  }
  auto out = std::move(*writer).finish();
  ASSERT_TRUE(out) << error_of(out);
  auto stored = store_object(object_bytes(std::move(*out)));
  auto reader = NodePropertyPagesReader::open(stored.source, limits, parent);
  ASSERT_TRUE(reader) << error_of(reader);
  auto whole = (*reader)->read_decoded_pages("p", nullptr);
  ASSERT_TRUE(whole) << error_of(whole);
  ASSERT_GT(whole->size(), 3u);

  // Each page's cells, by position, as a visit saw them.
  using Cells = std::vector<std::pair<uint64_t, std::optional<Value>>>;
  auto cells_of = [](const NodePropertyDecodedPage& page) {
    Cells c;
    for (size_t i = 0; i < page.size(); ++i) c.emplace_back(page.ordinal(i), page.value(i));
    return c;
  };
  std::map<size_t, Cells> want;
  for (size_t i = 0; i < whole->size(); ++i) want[i] = cells_of(*(*whole)[i]);

  MapPageStore store;
  for (const bool keep : {false, true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    const size_t held_before = store.pages.size();
    std::map<size_t, Cells> seen;
    std::vector<size_t> order;
    auto visited = (*reader)->visit_decoded_pages(
        "p", &store, keep, [&](size_t at, std::shared_ptr<const NodePropertyDecodedPage> page) -> StorageResult<bool> {
          EXPECT_TRUE(seen.emplace(at, cells_of(*page)).second) << "page " << at << " twice";
          order.push_back(at);
          return true;
        });
    ASSERT_TRUE(visited) << error_of(visited);
    EXPECT_TRUE(*visited);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(store.pages.size(), keep ? whole->size() : held_before);
    // Every page is held on the last pass: they come in page order.
    if (held_before == whole->size()) {
      std::vector<size_t> in_order(whole->size());
      std::iota(in_order.begin(), in_order.end(), size_t{0});
      EXPECT_EQ(order, in_order);
    }
  }

  // Stopped at the second page, held or fetched.
  for (MapPageStore* s : {static_cast<MapPageStore*>(nullptr), &store}) {
    size_t calls = 0;
    auto stopped = (*reader)->visit_decoded_pages(
        "p", s, false, [&](size_t, std::shared_ptr<const NodePropertyDecodedPage>) -> StorageResult<bool> {
          return ++calls < 2;
        });
    ASSERT_TRUE(stopped) << error_of(stopped);
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(calls, 2u);
  }
  // A name without pages visits nothing.
  auto none = (*reader)->visit_decoded_pages(
      "q", nullptr, false,
      [](size_t, std::shared_ptr<const NodePropertyDecodedPage>) -> StorageResult<bool> { return false; });
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_TRUE(*none);
}

}  // namespace
}  // namespace velk
