// Label scans and label membership tests through the label index sidecars
// of id-ordered node tables: they answer as the tables do, use the sidecars
// when they can (the Parquet tables are not needed), and decline to the
// authoritative route whenever a sidecar cannot be trusted.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <utility>

#include "storage/snapshot/labelled_ids.h"
#include "table_fixture.h"

namespace velk::snapshot_test {
namespace {

using testing::StoreOp;

// Row `i` of the table whose ids start with `first`.
NodeId row_id(uint8_t first, size_t i) {
  Uuid::Bytes b{};
  b[0] = first;
  b[14] = static_cast<uint8_t>(i >> 8);
  b[15] = static_cast<uint8_t>(i);
  return NodeId(b);
}

// Three disjoint tables of "A" (labels A and, for some nodes, B and C);
// node ids 0x10.., 0x40.., 0x70..; every fifth row a tombstone. C is on
// every tenth row: few enough for scans of it to take the sidecars.
struct Tables {
  TableStore ts;
  std::map<NodeId, std::optional<StoredNode>> model;
  std::vector<SstDescriptor> tables;

  explicit Tables(size_t per_table = 9, bool label_index = true, bool cache_set = false) : ts(cache_set) {
    std::mt19937 rng(5);
    const LabelDict& dict = ts.f.manifest->manifest.label_dict;
    uint64_t lsn = 1;
    for (int t = 0; t < 3; ++t) {
      TablePlan plan;
      plan.pages = Pages::None;
      plan.label_index = label_index;
      plan.row_group_rows = 64;
      for (size_t i = 0; i < per_table; ++i) {
        const NodeId n = row_id(static_cast<uint8_t>(0x10 + 0x30 * t), i);
        std::vector<uint32_t> labels = {0};
        if (rng() % 2) labels.push_back(1);
        if (i % 10 == 0) labels.push_back(2);
        TableRow r{n, ++lsn, std::nullopt, labels};
        if (i % 5 != 4) r.properties = PropertyMap{{"age", Value::i64(static_cast<int64_t>(rng() % 40))}};
        std::optional<StoredNode> node;
        if (r.properties) node = StoredNode{n, label_names_from_ids(labels, dict), *r.properties, r.lsn, 1};
        model[n] = node;
        plan.rows.push_back(std::move(r));
      }
      tables.push_back(ts.add(std::move(plan)));
    }
  }

  // Rows of more than one table share one "A" per node, so the scan of A
  // is every live node.
  std::vector<StoredNode> live(std::string_view label) const {
    std::vector<StoredNode> out;
    for (const auto& [n, node] : model) {
      if (node && node->has_label(label)) out.push_back(*node);
    }
    return out;
  }
  void drop(const std::string& relative) {
    ASSERT_TRUE(ts.mem->delete_object(ObjectPath::from_text("ns/" + relative)).has_value());
  }

  // Ways the second table's sidecar goes wrong.
  static void sidecar_missing(Tables& w) { w.drop(w.tables[1].label_index->path); }
  static void sidecar_of_another_table(Tables& w) {
    w.ts.put(w.tables[1].label_index->path, w.ts.get(w.tables[0].label_index->path));
  }
  static void damaged_page(Tables& w) {
    std::string bytes = w.ts.get(w.tables[1].label_index->path);
    bytes[kPagedHeaderSize + 40] ^= 0x10;
    w.ts.put(w.tables[1].label_index->path, bytes);
  }
};

std::vector<NodeId> ids_of(const std::vector<StoredNode>& nodes) {
  std::vector<NodeId> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

TEST(LabelIndexScan, AnswersFromSidecarsWithoutTheTables) {
  Tables w(600);
  // Exact records answer every fetched id: the Parquet tables are not needed.
  for (const SstDescriptor& d : w.tables) w.drop(d.path);
  const Snapshot s = w.ts.f.read();
  EXPECT_EQ(ok(s.scan_label("C")), w.live("C"));

  const std::vector<Predicate> older = {
      Predicate::compare(Predicate::Op::Ge, "age", *predicate_value::from_value(Value::i64(20)))};
  std::vector<StoredNode> want;
  for (StoredNode n : w.live("C")) {
    if (*n.properties.get("age")->as_i64() >= 20) want.push_back(std::move(n));
  }
  EXPECT_EQ(ok(s.scan_label_nodes("C", std::nullopt, older)), want);
  auto first = ok(s.read_projected_node_properties("A", older, std::nullopt, 3));
  want.clear();
  for (StoredNode n : w.live("A")) {
    if (*n.properties.get("age")->as_i64() >= 20) want.push_back(std::move(n));
  }
  EXPECT_EQ(ids_of(first), ids_of(std::vector<StoredNode>(want.begin(), want.begin() + 3)));
}

TEST(LabelIndexScan, LabelsOnMostRowsAreReadFromTheTables) {
  // A per id lookup costs more than the rows of a label most rows carry: A
  // and B are read column-wise, the rare C through the sidecars.
  Tables w(600, true, true);
  const Snapshot s = w.ts.f.read();
  const CacheStats& stats = w.ts.f.caches.cache_set->stats();
  for (const char* label : {"A", "B"}) EXPECT_EQ(ok(s.scan_label(label)), w.live(label)) << label;
  EXPECT_EQ(stats.get(CacheStats::paged_index_lookups), 0u);
  EXPECT_EQ(ok(s.scan_label("C")), w.live("C"));
  EXPECT_GT(stats.get(CacheStats::paged_index_lookups), 0u);
}

TEST(LabelIndexScan, LimitStopsBeforeTheNextTable) {
  Tables w;
  // The second and third tables are gone altogether: a walk that reached
  // them would fail or fall back to tables that do not exist.
  for (size_t t = 1; t < 3; ++t) {
    w.drop(w.tables[t].path);
    w.drop(w.tables[t].label_index->path);
    w.drop(w.tables[t].node_locator->path);
  }
  const auto all = w.live("A");
  EXPECT_EQ(ids_of(ok(w.ts.f.read().read_projected_node_properties("A", {}, std::nullopt, 2))),
            ids_of(std::vector<StoredNode>(all.begin(), all.begin() + 2)));
}

// Every way a sidecar can disagree with the manifest or the nodes makes the
// scan take the general route, with the same answer.
TEST(LabelIndexScan, UntrustedSidecarsDeclineToTheGeneralRoute) {
  using Change = std::function<void(Tables&)>;
  auto meta = [](std::function<void(LabelIndexDescriptor&)> f) -> Change {
    return [f](Tables& w) { f(*w.ts.f.manifest->manifest.ssts[1].label_index); };
  };
  const std::pair<const char*, Change> cases[] = {
      {"legacy format", meta([](auto& li) { li.format = IndexFormat::BincodeV0; })},
      {"counts do not add up", meta([](auto& li) { li.posting_count += 1; })},
      {"label count differs", meta([](auto& li) { li.label_count += 1; })},
      {"count above the live rows", meta([](auto& li) { li.per_label_counts[0].second = 1000; })},
      {"sidecar missing", Tables::sidecar_missing},
      {"sidecar of another table", Tables::sidecar_of_another_table},
      {"damaged page", Tables::damaged_page},
      {"listed node lacks the label",
       [](Tables& w) {
         // The index lists one more node of table 1 under C, and says so.
         SecondaryIndexSorter sorter(1 << 20);
         uint64_t c = 0;
         bool extra = false;
         for (const auto& [n, node] : w.model) {
           if (!node || n.bytes()[0] != 0x40) continue;
           const bool listed = node->has_label("C") || !std::exchange(extra, true);
           for (uint32_t l : {0u, 1u, 2u}) {
             const bool member = l == 2 ? listed : node->has_label(l == 0 ? "A" : "B");
             if (member) {
               ASSERT_TRUE(sorter.push(l, "", n.bytes()).has_value());
             }
           }
           c += listed;
         }
         auto built = LabelIndexBuilder::build(std::move(sorter), w.ts.f.store, 0, w.tables[1].id);
         ASSERT_TRUE(built.has_value() && *built);
         w.ts.put((*built)->path, TableStore::read_all((*built)->object.files.at(0)));
         w.ts.f.manifest->manifest.ssts[1].label_index = (*built)->descriptor();
         ASSERT_EQ(w.ts.f.manifest->manifest.ssts[1].label_index->per_label_counts[2].second, c);
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Rows enough that C stays rare even with a node listed under it wrongly.
    Tables w(40);
    change(w);
    const Snapshot s = w.ts.f.read();
    for (const char* label : {"A", "B", "C"}) EXPECT_EQ(ok(s.scan_label(label)), w.live(label)) << label;
    const auto b = w.live("B");
    EXPECT_EQ(ok(s.read_projected_node_properties("B", {}, std::nullopt, 4)),
              std::vector<StoredNode>(b.begin(), b.begin() + 4));
  }
}

TEST(LabelIndexScan, DeadlineAndStoreFailuresEndTheScan) {
  Tables w;
  runtime::QueryContext late;
  late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto timed_out = w.ts.f.read().scan_label_nodes("C", std::nullopt, {}, &late);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().to_string(), "read query exceeded its deadline");

  w.ts.faults->fail_nth(StoreOp::Head, 1, ObjectStoreError::generic("mem", "down"));
  auto failed = w.ts.f.read().scan_label("C");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::ObjectStore);
}

// ---- membership ----

TEST(LabelMembership, AnswersAsTheNodesLabels) {
  // 600 rows a table: several leaves under an internal page, and more ids
  // than one request chunk.
  Tables w(600, true, true);
  std::vector<NodeId> ids;
  for (const auto& [n, node] : w.model) ids.push_back(n);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(3));
  ids.push_back(ids[0]);                  // repeated
  ids.push_back(row_id(0x40, 0xee));          // inside a table's range, absent
  ids.push_back(id(0x05));                // before every table
  ids.push_back(id(0xf0));                // after every table
  const std::vector<std::vector<std::string>> lists = {{"A"}, {"B"}, {"A", "B"}, {"B", "C"}, {"C", "A", "B"}};
  const Snapshot s = w.ts.f.read();
  for (const auto& labels : lists) {
    std::vector<bool> want;
    for (const NodeId& n : ids) {
      auto it = w.model.find(n);
      bool all = it != w.model.end() && it->second;
      for (const std::string& l : labels) all = all && it->second->has_label(l);
      want.push_back(all);
    }
    auto got = ok(s.batch_label_membership(labels, ids));
    ASSERT_TRUE(got.has_value()) << labels.size();
    EXPECT_EQ(*got, want) << labels[0];
  }
  const CacheStats& stats = w.ts.f.caches.cache_set->stats();
  EXPECT_EQ(stats.get(CacheStats::label_membership_served), lists.size());
  EXPECT_GT(stats.get(CacheStats::label_membership_pages_read), 0u);

  // A label the dictionary lacks: all false, no request.
  const uint64_t requests = w.ts.calls(StoreOp::Head) + w.ts.calls(StoreOp::Get);
  EXPECT_EQ(ok(s.batch_label_membership(std::vector<std::string>{"A", "Z"}, ids)), std::vector<bool>(ids.size(), false));
  EXPECT_EQ(w.ts.calls(StoreOp::Head) + w.ts.calls(StoreOp::Get), requests);
  EXPECT_EQ(ok(s.batch_label_membership(std::vector<std::string>{"A"}, {})), std::vector<bool>());
}

TEST(LabelMembership, DeclinesWhenTheSidecarsCannotDecide) {
  const std::vector<std::string> a = {"A"};
  {
    Tables w;
    const std::vector<NodeId> ids = {row_id(0x10, 1)};
    EXPECT_FALSE(ok(w.ts.f.read().batch_label_membership({}, ids)).has_value());
    w.ts.f.node(w.ts.f.committed, id(0x99), 500, {0});
    EXPECT_FALSE(ok(w.ts.f.read().batch_label_membership(a, ids)).has_value());
  }
  const std::pair<const char*, std::function<void(Tables&)>> cases[] = {
      {"no label index", [](Tables& w) { w.ts.f.manifest->manifest.ssts[1].label_index.reset(); }},
      {"sidecar missing", Tables::sidecar_missing},
      {"sidecar of another table", Tables::sidecar_of_another_table},
      {"damaged page", Tables::damaged_page},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Tables w;
    change(w);
    // Only ids of the changed table reach its sidecar.
    EXPECT_FALSE(ok(w.ts.f.read().batch_label_membership(a, std::vector<NodeId>{row_id(0x40, 1)})).has_value());
    EXPECT_EQ(ok(w.ts.f.read().batch_label_membership(a, std::vector<NodeId>{row_id(0x10, 1)})), std::vector<bool>{true});
  }
  Tables w;
  w.ts.faults->fail_nth(StoreOp::Head, 1, ObjectStoreError::generic("mem", "down"));
  EXPECT_FALSE(w.ts.f.read().batch_label_membership(a, std::vector<NodeId>{row_id(0x10, 1)}).has_value());
}

}  // namespace

// Kept labelled ids answer as a search of the sorted ids does, however the
// ids spread: ids of one load share their leading bits, random ones do not,
// and lookups fall before, between, next to and after them. So do ids
// searched in their leaves, from their place and by bisection.
TEST(LabelledIdsSet, ContainsAnswersAsASearchOfTheIds) {
  std::mt19937_64 rng(11);
  auto id_of = [](uint64_t lead, uint64_t tail) {
    Uuid::Bytes b{};
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<uint8_t>(lead >> (56 - 8 * i));
      b[8 + i] = static_cast<uint8_t>(tail >> (56 - 8 * i));
    }
    return NodeId(b);
  };
  const uint64_t now = uint64_t{0x0193a5c2b7e4} << 16;
  const std::vector<std::pair<const char*, std::function<NodeId()>>> spreads = {
      {"one load's time-ordered ids", [] { return NodeId::generate(); }},
      {"one leading word", [&] { return id_of(now, rng()); }},
      {"a few milliseconds", [&] { return id_of(now + ((rng() % 4) << 16) + (rng() & 0xfff), rng()); }},
      {"uniform", [&] { return id_of(rng(), rng()); }},
      {"two clusters far apart", [&] { return id_of((rng() & 1 ? ~uint64_t{0} - 5 : 3) - (rng() % 3), rng()); }},
  };
  for (const auto& [name, draw] : spreads) {
    for (size_t n : {1, 2, 3, 1000, 40000}) {
      SCOPED_TRACE(::testing::Message() << name << ", " << n << " ids");
      std::vector<NodeId> ids;
      for (size_t i = 0; i < n; ++i) ids.push_back(draw());
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      const LabelledIds kept(ids, SstDescriptor{});
      // The same ids in leaves of 170 entries (and of 9 and 60, so that
      // leaves hold few ids, some too few to be placed by their words),
      // each searched from its place and by bisection, with each leaf's
      // bounds read from the page or kept beside it.
      std::vector<std::shared_ptr<const std::string>> pages;
      std::vector<LabelledIds> in_leaves;
      for (size_t per : {size_t{170}, size_t{9}, size_t{60}}) {
        auto leaves = std::make_shared<std::string>();
        std::vector<NodeId> firsts;
        std::vector<LabelledIds::LeafBounds> bounds;
        auto lead = [](const NodeId& id) {
          uint64_t w = 0;
          for (int i = 0; i < 8; ++i) w = w << 8 | id.bytes()[i];
          return w;
        };
        for (size_t at = 0; at < ids.size(); at += per) {
          std::string page(4096, '\0');
          const size_t count = std::min(per, ids.size() - at);
          bounds.push_back({lead(ids[at]), lead(ids[at + count - 1]), static_cast<uint32_t>(count)});
          page[4] = static_cast<char>(count);
          for (size_t i = 0; i < count; ++i) {
            std::copy(ids[at + i].bytes().begin(), ids[at + i].bytes().end(), page.begin() + 16 + i * 24 + 6);
          }
          firsts.push_back(ids[at]);
          *leaves += page;
        }
        for (bool bisect : {false, true}) {
          for (bool bounded : {false, true}) {
            in_leaves.emplace_back(leaves, reinterpret_cast<const uint8_t*>(leaves->data()), firsts, ids.back(),
                                   SstDescriptor{}, bisect, bounded ? bounds : std::vector<LabelledIds::LeafBounds>());
          }
        }
        pages.push_back(leaves);
      }
      std::vector<NodeId> asked = ids;
      for (size_t i = 0; i < 2000; ++i) asked.push_back(draw());
      // Next to ids in key order: one more or less in the last byte and in
      // the leading word's last byte.
      for (size_t i = 0; i < ids.size(); i += std::max<size_t>(1, ids.size() / 500)) {
        for (int d : {-1, 1}) {
          for (size_t at : {size_t{15}, size_t{7}}) {
            std::array<uint8_t, 16> c;
            std::copy(ids[i].bytes().begin(), ids[i].bytes().end(), c.begin());
            c[at] = static_cast<uint8_t>(c[at] + d);
            asked.push_back(NodeId::from_bytes(c));
          }
        }
      }
      asked.push_back(id_of(0, 0));
      asked.push_back(id_of(~uint64_t{0}, ~uint64_t{0}));
      for (const NodeId& id : asked) {
        const bool want = std::binary_search(ids.begin(), ids.end(), id);
        ASSERT_EQ(kept.contains(id), want) << id.to_string();
        for (size_t k = 0; k < in_leaves.size(); ++k) {
          in_leaves[k].prefetch(id);
          ASSERT_EQ(in_leaves[k].contains(id), want) << k << " " << id.to_string();
        }
      }
    }
  }
}

}  // namespace velk::snapshot_test
