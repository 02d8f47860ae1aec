#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>

#include "snapshot/edge_table_fixture.h"
#include "storage/index/paged_index_builder.h"
#include "storage/snapshot/edge_reader_cache.h"
#include "storage/sst/edges/edge_point_record.h"
#include "storage/store/testing/fault_store.h"

namespace velk::snapshot_test {
namespace {

using testing::StoreOp;

std::string key_bytes(const EdgePointKey& k) {
  const auto b = k.bytes();
  return std::string(b.begin(), b.end());
}

// A sidecar object built entry by entry, so that single records can be
// damaged.
std::string sidecar_of(const std::map<EdgePointKey, std::string>& records) {
  PagedIndexBuilder b(PagedIndexKind::EdgePoint);
  for (const auto& [k, rec] : records) EXPECT_TRUE(b.push_external_value(key_bytes(k), rec).value_or(false));
  auto done = std::move(b).finish_spooled();
  EXPECT_TRUE(done) << done.error().to_string();
  SpooledObject obj = std::move(*done).into_object();
  std::string out;
  for (const SpoolFile& f : obj.files) out += edgetest::read_spool(f);
  return out;
}

std::string json_of(const PropertyMap& p) {
  std::string out;
  p.to_json(out);
  return out;
}

std::string record(uint64_t lsn, bool tombstone, std::string payload) {
  return EdgePointRecord{lsn, tombstone, std::move(payload)}.encode();
}

// Re-stamps the CRC after a field was patched, so only that field is wrong.
std::string restamped(std::string rec) {
  uint32_t crc = checksum::crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(rec.data()) + 4, 13));
  crc = checksum::crc32_update(crc, std::span(reinterpret_cast<const uint8_t*>(rec.data()) + 21, rec.size() - 21));
  std::memcpy(rec.data() + 17, &crc, 4);
  return rec;
}

struct Counted {
  Fixture f;
  std::shared_ptr<testing::FaultStore> faults = std::make_shared<testing::FaultStore>(InMemoryStore::create());
  Counted() {
    f.store = StoreHandle{faults, "", "ns"};
    f.manifest->manifest.schema.edge_types["R"] =
        EdgeTypeDef{"R", "", "", {PropertyDef{"w", DataTypeKind::Int64, true, false, false}}};
  }
};

const std::vector<StoredEdge> kEdges = {
    {id(1), id(2), 5, PropertyMap{{"w", Value::i64(1)}}},
    {id(1), id(3), 6, std::nullopt},
    {id(4), id(5), 7, PropertyMap{{"note", Value::str("x")}}},
};

std::vector<EdgePointKey> all_keys() {
  std::vector<EdgePointKey> keys;
  for (uint8_t s : {1, 4}) {
    for (uint8_t d : {2, 3, 5, 9}) keys.push_back({id(s), id(d)});
  }
  return keys;
}

EdgePointResults table_answers(bool with_properties) {
  EdgePointResults out;
  for (const EdgePointKey& k : all_keys()) {
    std::optional<EdgeRecord> r;
    for (const StoredEdge& e : kEdges) {
      if (e.src == k.src && e.dst == k.dst && e.props) {
        r = EdgeRecord{"R", e.src, e.dst, with_properties ? *e.props : PropertyMap{}, e.lsn};
      }
    }
    out.push_back(r);
  }
  return out;
}

TEST(EdgePointSidecar, PathOnlyForForwardTablesNamedAsSuch) {
  SstDescriptor d;
  d.kind = SstKind::EdgesFwd;
  d.path = "sst/level0/A-B-C.ep.csr";
  EXPECT_EQ(edge_point_sidecar_path(d), "sst/level0/A-B-C.epidx");
  d.path = ".ep.csr";
  EXPECT_EQ(edge_point_sidecar_path(d), ".epidx");
  for (const char* p : {"sst/level0/A-B-C.csr", "ep.csr", "x.ep.csrx"}) {
    d.path = p;
    EXPECT_EQ(edge_point_sidecar_path(d), std::nullopt) << p;
  }
  d.path = "sst/level0/A-B-C.ep.csr";
  d.kind = SstKind::EdgesInv;
  EXPECT_EQ(edge_point_sidecar_path(d), std::nullopt);
}

// A table with its sidecar answers every key from the sidecar: one HEAD,
// and the table is never opened, not even for keys it does not hold.
TEST(EdgePointSidecar, GoodSidecarAnswersWithoutOpeningTheTable) {
  for (bool with_properties : {true, false}) {
    Counted c;
    list_tables(c.f, {write_edge_table(c.f, "sst/level0/t.ep.csr", "R", EdgeDirection::Outgoing, kEdges, {"w"})});
    const Snapshot s = c.f.read();
    const uint64_t heads = c.faults->calls(StoreOp::Head);
    EXPECT_EQ(ok(s.batch_edge_point_lookup_via_sst("R", all_keys(), with_properties)), table_answers(with_properties));
    EXPECT_EQ(c.faults->calls(StoreOp::Head) - heads, 1u);
    EXPECT_EQ(s.edge_reader_cache().entry_count(), 0u);

    // An absent key whose source the table's range covers.
    EXPECT_FALSE(ok(s.edge_point_lookup("R", id(1), id(9))));
    EXPECT_EQ(c.faults->calls(StoreOp::Head) - heads, 2u);
    EXPECT_EQ(s.edge_reader_cache().entry_count(), 0u);
  }
}

// Each sidecar fault sends the table's keys to the table, whose answers
// differ from what the sidecar's other (good) records say.
TEST(EdgePointSidecar, EveryUntrustedSidecarFallsBackToTheTable) {
  // Good records that disagree with the table: used only if trusted.
  auto decoy = [] {
    std::map<EdgePointKey, std::string> r;
    r[{id(1), id(2)}] = record(5, false, json_of(PropertyMap{{"w", Value::i64(100)}}));
    r[{id(1), id(3)}] = record(6, true, "");
    r[{id(4), id(5)}] = record(7, false, json_of(PropertyMap{{"note", Value::str("decoy")}}));
    return r;
  };
  {
    // The undamaged decoy is served: the test tells the two routes apart.
    Counted c;
    list_tables(c.f, {write_edge_table(c.f, "sst/level0/t.ep.csr", "R", EdgeDirection::Outgoing, kEdges, {"w"})});
    ASSERT_TRUE(c.faults->inner().put(ObjectPath::from_text("ns/sst/level0/t.epidx"), Bytes(sidecar_of(decoy()))));
    auto got = ok(c.f.read().lookup_edge("R", id(1), id(2)));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->properties, (PropertyMap{{"w", Value::i64(100)}}));
  }
  struct Case {
    const char* name;
    std::function<void(std::map<EdgePointKey, std::string>&)> damage;
    bool with_properties = true;
    bool remove = false;
  };
  const Case cases[] = {
      {"missing object", nullptr, true, true},
      {"one entry more than the table", [](auto& r) { r[{id(4), id(6)}] = record(1, true, ""); }},
      {"flags 2", [](auto& r) { r[{id(1), id(2)}][12] = 2; r[{id(1), id(2)}] = restamped(r[{id(1), id(2)}]); }},
      {"tombstone with payload", [](auto& r) { r[{id(1), id(3)}] = record(6, true, "abc"); }},
      {"bad crc", [](auto& r) { r[{id(4), id(5)}][18] ^= 0x01; }},
      {"empty live payload with properties", [](auto& r) { r[{id(4), id(5)}] = record(7, false, ""); }},
      {"trailing text after the object", [](auto& r) { r[{id(4), id(5)}] = record(7, false, "{} x"); }},
      {"short record", [](auto& r) { r[{id(4), id(5)}] = r[{id(4), id(5)}].substr(0, 20); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Counted c;
    list_tables(c.f, {write_edge_table(c.f, "sst/level0/t.ep.csr", "R", EdgeDirection::Outgoing, kEdges, {"w"})});
    const ObjectPath side = ObjectPath::from_text("ns/sst/level0/t.epidx");
    if (k.remove) {
      ASSERT_TRUE(c.faults->inner().delete_object(side));
    } else {
      auto records = decoy();
      k.damage(records);
      ASSERT_TRUE(c.faults->inner().put(side, Bytes(sidecar_of(records))));
    }
    const Snapshot s = c.f.read();
    EXPECT_EQ(ok(s.batch_edge_point_lookup_via_sst("R", all_keys(), k.with_properties)),
              table_answers(k.with_properties));
    EXPECT_EQ(s.edge_reader_cache().entry_count(), 1u);
  }

  // Without properties the payload is never parsed: an empty or non-JSON
  // payload still serves, as an edge with no properties.
  for (const char* payload : {"", "not json"}) {
    Counted c;
    list_tables(c.f, {write_edge_table(c.f, "sst/level0/t.ep.csr", "R", EdgeDirection::Outgoing, kEdges, {"w"})});
    auto records = decoy();
    records[{id(4), id(5)}] = record(70, false, payload);
    ASSERT_TRUE(c.faults->inner().put(ObjectPath::from_text("ns/sst/level0/t.epidx"), Bytes(sidecar_of(records))));
    const Snapshot s = c.f.read();
    const std::vector<EdgePointKey> key = {{id(4), id(5)}};
    auto got = ok(s.batch_edge_point_lookup_via_sst("R", key, false));
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->lsn, 70u);
    EXPECT_EQ(s.edge_reader_cache().entry_count(), 0u);
  }
}

TEST(EdgePointSidecar, StoreFailuresOtherThanNotFoundEndTheLookup) {
  Counted c;
  list_tables(c.f, {write_edge_table(c.f, "sst/level0/t.ep.csr", "R", EdgeDirection::Outgoing, kEdges, {"w"})});
  c.faults->fail_nth(StoreOp::Head, 1, ObjectStoreError::generic("test", "connection reset"));
  auto r = c.f.read().lookup_edge("R", id(1), id(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::ObjectStore);
}

// Several tables with and without sidecars under a memtable and staged
// writes: the same answers as the tables alone.
TEST(EdgePointSidecar, AnswersEqualTheTablesUnderRandomVersions) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<NodeId> nodes;
    for (uint8_t b : {0x01, 0x10, 0x33, 0x80, 0xa0, 0xff}) nodes.push_back(id(b, b));
    std::vector<uint64_t> lsns(300);
    std::iota(lsns.begin(), lsns.end(), 1);
    std::shuffle(lsns.begin(), lsns.end(), rng);
    size_t next = 0;
    std::vector<std::map<std::pair<NodeId, NodeId>, StoredEdge>> parts(5);
    for (int i = 0; i < 120; ++i) {
      StoredEdge e{nodes[rng() % nodes.size()], nodes[rng() % nodes.size()], lsns[next++], std::nullopt};
      if (rng() % 4 != 0) e.props = PropertyMap{{"w", Value::i64(rng() % 9)}, {"n", Value::str(std::to_string(e.lsn))}};
      // Some equal LSNs across tables too.
      if (rng() % 10 == 0) e.lsn = 1000;
      parts[rng() % parts.size()].try_emplace({e.src, e.dst}, e);
    }
    Fixture with, without;
    for (Fixture* f : {&with, &without}) {
      f->manifest->manifest.schema.edge_types["R"] =
          EdgeTypeDef{"R", "", "", {PropertyDef{"w", DataTypeKind::Int64, true, false, false}}};
      std::vector<SstDescriptor> ssts;
      for (size_t t = 0; t < 3; ++t) {
        std::vector<StoredEdge> edges;
        for (const auto& [k, e] : parts[t]) edges.push_back(e);
        if (edges.empty()) continue;
        // Table 2 has no sidecar in either world.
        const bool sidecar = f == &with && t != 2;
        const std::string path = "sst/level1/r" + std::to_string(t) + (sidecar ? ".ep.csr" : ".fwd");
        ssts.push_back(write_edge_table(*f, path, "R", EdgeDirection::Outgoing, edges, {"w"}));
      }
      list_tables(*f, ssts);
      for (size_t m = 3; m < 5; ++m) {
        for (const auto& [k, e] : parts[m]) {
          MemtableMap& map = m == 3 ? f->committed : f->staged;
          if (e.props) {
            f->edge(map, "R", e.src, e.dst, e.lsn, *e.props);
          } else {
            f->edge_tomb(map, "R", e.src, e.dst, e.lsn);
          }
        }
      }
    }
    std::vector<EdgePointKey> keys;
    for (const NodeId& a : nodes) {
      for (const NodeId& b : nodes) keys.push_back({a, b});
    }
    std::shuffle(keys.begin(), keys.end(), rng);
    keys.push_back(keys.front());
    for (bool props : {true, false}) {
      EXPECT_EQ(ok(with.read().batch_edge_point_lookup_via_sst("R", keys, props)),
                ok(without.read().batch_edge_point_lookup_via_sst("R", keys, props)));
      EXPECT_EQ(ok(with.write().batch_edge_point_lookup_via_sst("R", keys, props)),
                ok(without.write().batch_edge_point_lookup_via_sst("R", keys, props)));
    }
  }
}

}  // namespace
}  // namespace velk::snapshot_test
