#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "index_fixture.h"
#include "storage/index/composite_index_key.h"
#include "storage/index/legacy_property_sidecar.h"
#include "storage/memtable/memtable_claims.h"
#include "storage/memtable/memtable_label_members.h"
#include "storage/memtable/memtable_replay_state.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/property_index_access.h"

namespace velk::property_test {
namespace {

using snapshot_test::ok;

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::optional<std::string> ckey(std::initializer_list<Value> values) {
  std::vector<const Value*> ptrs;
  for (const Value& v : values) ptrs.push_back(&v);
  return composite_index_key(ptrs);
}

TEST(CompositeIndexKey, EncodesEachKindAndRefusesUnkeyableValues) {
  EXPECT_EQ(hex(*ckey({Value::boolean(true), Value::str("ab")})), "62010000000173020000006162");
  // Integers and floats of one number share a key; the lookups tell them
  // apart when they verify.
  EXPECT_EQ(ckey({Value::i64(1)}), ckey({Value::f64(1.0)}));
  EXPECT_EQ(ckey({Value::f64(-0.0)}), ckey({Value::f64(0.0)}));
  EXPECT_EQ(hex(*ckey({Value::date(-1)})), "6404000000ffffffff");
  EXPECT_NE(ckey({Value::str("1")}), ckey({Value::i64(1)}));
  EXPECT_EQ(ckey({}), std::optional<std::string>(""));
  EXPECT_EQ(ckey({Value::f64(std::nan(""))}), std::nullopt);
  EXPECT_EQ(ckey({Value::str("x"), Value::null()}), std::nullopt);
  EXPECT_EQ(ckey({Value::list({Value::i64(1)})}), std::nullopt);
}

TEST(LegacySidecarDecode, ReadsMapsAndRefusesEveryLengthBeyondTheBytes) {
  const Postings p = {{"a", {id(1), id(2)}}, {"b", {}}};
  auto eq = decode_legacy_equality_sidecar(test_bytes(legacy_object(p, false)));
  ASSERT_TRUE(eq.has_value()) << eq.error();
  EXPECT_EQ(*eq, (EqualityKeyMap{{"a", {id(1), id(2)}}, {"b", {}}}));

  // A repeated key keeps its last entry; trailing bytes are ignored.
  std::string twice;
  put_u64(twice, 2);
  for (uint8_t n : {1, 2}) {
    put_u64(twice, 1);
    twice += "k";
    twice += id_bytes(id(n));
  }
  twice += "trailing";
  auto uq = decode_legacy_unique_sidecar(test_bytes(twice));
  ASSERT_TRUE(uq.has_value()) << uq.error();
  EXPECT_EQ(*uq, (UniqueKeyMap{{"k", id(2)}}));
  EXPECT_TRUE(decode_legacy_unique_sidecar(test_bytes(std::string(8, '\0')))->empty());

  auto with_count = [](uint64_t entries, std::string rest) {
    std::string out;
    put_u64(out, entries);
    return out + rest;
  };
  std::string huge_key, huge_posting, bad_utf8, short_id;
  put_u64(huge_key, UINT64_MAX);
  put_u64(huge_posting, 1);
  huge_posting += "k";
  put_u64(huge_posting, uint64_t{1} << 60);
  huge_posting += id_bytes(id(1));
  put_u64(bad_utf8, 1);
  bad_utf8 += "\xff";
  put_u64(bad_utf8, 0);
  put_u64(short_id, 1);
  short_id += "k";
  put_u64(short_id, 1);
  short_id += "0123456789";
  for (const std::string& bad : {std::string("1234567"), with_count(1, ""), with_count(UINT64_MAX, ""),
                                 with_count(1, huge_key), with_count(1, huge_posting), with_count(1, bad_utf8),
                                 with_count(1, short_id)}) {
    EXPECT_FALSE(decode_legacy_equality_sidecar(test_bytes(bad)).has_value()) << hex(bad);
  }
  std::string short_unique;
  put_u64(short_unique, 1);
  short_unique += "k0123";
  EXPECT_FALSE(decode_legacy_unique_sidecar(test_bytes(with_count(1, short_unique))).has_value());
}

// ---- index definitions ----

SstDescriptor table(std::string scope) {
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  d.scope = std::move(scope);
  return d;
}
EqualityIndexDescriptor eq_desc(std::string property, bool complete = true, std::string path = "p",
                                EqualityKeyEncoding enc = EqualityKeyEncoding::StringV0) {
  EqualityIndexDescriptor e;
  e.property = std::move(property);
  e.path = std::move(path);
  e.mixed_type_complete = complete;
  e.key_encoding = enc;
  return e;
}

TEST(IndexDefinitions, ChooseTheIndexThatServesEachTable) {
  Manifest m;
  m.label_dict = LabelDict::from_names({"A", "B"});
  SstDescriptor both = table("A");
  both.unique_property_indices.push_back(UniquePropertyIndexDescriptor{"name", "u", 1, 1});
  both.equality_property_indices.push_back(eq_desc("name"));
  SstDescriptor mixed = table("");  // several labels: a unique index proves nothing
  mixed.unique_property_indices.push_back(UniquePropertyIndexDescriptor{"name", "u", 1, 1});
  SstDescriptor unusable = table("A");
  unusable.equality_property_indices = {eq_desc("name", false), eq_desc("name", true, "")};
  SstDescriptor second_usable = table("B");
  second_usable.equality_property_indices = {eq_desc("name", false), eq_desc("name", true, "q")};
  m.ssts = {both, mixed, unusable, second_usable};

  auto def = find_property_index_def(m.ssts[0], "A", "name");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->kind, PropertyIndexKind::Unique);
  EXPECT_EQ(find_property_index_def(m.ssts[0], "B", "name")->kind, PropertyIndexKind::Equality);
  EXPECT_FALSE(find_property_index_def(m.ssts[1], "A", "name"));
  EXPECT_FALSE(find_property_index_def(m.ssts[2], "A", "name"));
  EXPECT_EQ(find_property_index_def(m.ssts[3], "B", "name")->equality->path, "q");

  const std::vector<size_t> all = {0, 1, 2, 3};
  EXPECT_FALSE(property_index_defs_for_ssts(m, all, "A", "name"));
  EXPECT_EQ(property_index_defs_for_ssts(m, std::vector<size_t>{0, 3}, "A", "name")->size(), 2u);
  EXPECT_TRUE(property_index_defs_for_ssts(m, {}, "A", "name")->empty());
  EXPECT_FALSE(all_have_equality_sidecar(m, all, "name"));
  EXPECT_TRUE(all_have_equality_sidecar(m, std::vector<size_t>{0, 3}, "name"));
  EXPECT_TRUE(all_have_equality_sidecar(m, {}, "name"));
  EXPECT_EQ(retain_ssts_with_label(m, all, "B"), (std::vector<size_t>{1, 3}));
  EXPECT_EQ(retain_ssts_with_label(m, all, "", true), all);
}

TEST(IndexDefinitions, EqualityCoverageFollowsTheKeyEncoding) {
  Manifest m;
  SstDescriptor scalar = table("A");
  scalar.equality_property_indices = {eq_desc("p", true, "s", EqualityKeyEncoding::ScalarV1)};
  SstDescriptor text = table("A");
  text.equality_property_indices = {eq_desc("p", true, "t", EqualityKeyEncoding::StringV0)};
  m.ssts = {scalar, text};
  const std::vector<size_t> first = {0}, both = {0, 1};
  EXPECT_TRUE(equality_coverage(m, first, "p", Value::boolean(true)));
  EXPECT_TRUE(equality_coverage(m, both, "p", Value::str("x")));
  EXPECT_FALSE(equality_coverage(m, both, "p", Value::boolean(true)));
  EXPECT_FALSE(equality_coverage(m, first, "p", Value::i64(7)));
  EXPECT_EQ(equality_index_key(m.ssts[0].equality_property_indices[0], Value::boolean(true)), "b:1");
}

TEST(IndexDefinitions, CompositeNeedsTheSameNamesInOrder) {
  Manifest m;
  SstDescriptor t = table("A");
  CompositeEqualityIndexDescriptor incomplete{{"a", "b"}, "x", 1, 1, false};
  CompositeEqualityIndexDescriptor good{{"a", "b"}, "y", 1, 1, true};
  t.composite_equality_indices = {incomplete, good};
  m.ssts = {t};
  const std::vector<size_t> one = {0};
  auto found = composite_defs_for_ssts(m, one, std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[0]->path, "y");
  EXPECT_FALSE(composite_defs_for_ssts(m, one, std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(composite_defs_for_ssts(m, one, std::vector<std::string>{"a"}));
}

// ---- opening index objects ----

class OpenIndex : public ::testing::Test {
 protected:
  test::SpoolDir spool_;
  TableStore ts{true};

  void SetUp() override {
    ts.f.manifest->manifest.schema.labels["A"].properties.push_back({"code", DataTypeKind::Utf8, true});
    ts.add({"A", {{id(1), 5, PropertyMap{{"name", Value::str("x")}}}}});
  }
  const SstDescriptor& table0() { return ts.f.manifest->manifest.ssts[0]; }
};

TEST_F(OpenIndex, EveryStateAnswersFromTheTrustedObjectOrFails) {
  const Postings postings = {{"a", {id(1)}}, {"b", {id(2), id(3)}}};
  const std::vector<std::string> keys = {"b", "zz", "a", "b"};
  const EqualityKeyMap want = {{"a", {id(1)}}, {"b", {id(2), id(3)}}};
  struct Case {
    IndexState state;
    bool answers;
  };
  for (Case c : {Case{IndexState::Legacy, true}, Case{IndexState::Paged, true}, Case{IndexState::LegacyWithTwin, true},
                 Case{IndexState::MiscountedTwin, true}, Case{IndexState::V1Twin, true},
                 Case{IndexState::VanishedTwin, true}, Case{IndexState::Vanished, false},
                 Case{IndexState::MiscountedPaged, false}, Case{IndexState::CorruptPage, false}}) {
    SCOPED_TRACE(state_name(c.state));
    ts.f.manifest->manifest.ssts[0].equality_property_indices.clear();
    add_equality(ts, 0, "name", c.state, postings);
    const auto& d = table0().equality_property_indices[0];
    auto snap = ts.f.read();
    auto got = snap.open_paged_equality_index(d, snap.object_path(d.path), keys);
    if (!c.answers) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(is_absence_like(got.error())) << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, want);
  }
  // The main object's own miscount names both numbers.
  ts.f.manifest->manifest.ssts[0].equality_property_indices.clear();
  add_equality(ts, 0, "name", IndexState::MiscountedPaged, postings);
  const auto& d = table0().equality_property_indices[0];
  auto snap = ts.f.read();
  EXPECT_EQ(snap.open_paged_equality_index(d, snap.object_path(d.path), keys).error(),
            StorageError::invariant("paged equality entry count mismatch: manifest 3, header 2"));
}

TEST_F(OpenIndex, UniqueIndexesAndTheLegacyCache) {
  const Postings postings = {{"a", {id(1)}}, {"b", {id(2)}}};
  add_unique(ts, 0, "name", IndexState::Legacy, postings);
  add_equality(ts, 0, "name", IndexState::Legacy, postings);
  const auto& u = table0().unique_property_indices[0];
  auto snap = ts.f.read();
  const std::vector<std::string> keys = {"b", "q"};
  EXPECT_EQ(ok(snap.open_paged_unique_index(u, snap.object_path(u.path), keys)), (UniqueKeyMap{{"b", id(2)}}));
  // The decoded map is shared: a second open fetches nothing.
  const uint64_t gets = ts.calls(testing::StoreOp::Get);
  EXPECT_EQ(ok(snap.open_paged_unique_index(u, snap.object_path(u.path), keys)).size(), 1u);
  EXPECT_EQ(ts.calls(testing::StoreOp::Get), gets);
  // A unique map never answers an equality load of the same path.
  auto as_equality = snap.load_legacy_equality_sidecar(snap.object_path(u.path));
  ASSERT_FALSE(as_equality.has_value());
  EXPECT_EQ(as_equality.error().kind(), StorageError::Kind::Invariant);

  // A unique twin, good and damaged.
  ts.f.manifest->manifest.ssts[0].unique_property_indices.clear();
  add_unique(ts, 0, "name", IndexState::Paged, postings);
  const auto& paged = table0().unique_property_indices[0];
  EXPECT_EQ(ok(snap.open_paged_unique_index(paged, snap.object_path(paged.path), keys)),
            (UniqueKeyMap{{"b", id(2)}}));
}

// ---- the memtable ----

TEST(MemtableLookups, IndexTheKeyableValuesOfTheLabelAndRegisterOnce) {
  snapshot_test::Fixture f;
  f.node(f.committed, id(1), 1, {0}, PropertyMap{{"p", Value::str("x")}});
  f.node(f.committed, id(2), 2, {1}, PropertyMap{{"p", Value::str("x")}});
  f.node(f.committed, id(3), 3, {0}, PropertyMap{{"p", Value::list({Value::str("x")})}});
  f.node(f.committed, id(4), 4, {0, 1}, PropertyMap{{"p", Value::i64(5)}, {"q", Value::boolean(true)}});
  f.tomb(f.committed, id(5), 5);
  auto snap = f.read();
  auto a = ok(snap.memtable_nodes_by_property("A", "p"));
  ASSERT_TRUE(a->find("x"));
  EXPECT_EQ(std::vector<NodeId>(a->find("x")->begin(), a->find("x")->end()), (std::vector<NodeId>{id(1)}));
  EXPECT_EQ(a->size(), 2u);  // "x" and the integer 5
  auto any = ok(snap.memtable_nodes_by_property("", "p"));
  EXPECT_EQ(any->find("x")->size(), 2u);
  // Registered: the next snapshot of the same memtable gets the same index.
  EXPECT_EQ(ok(f.read().memtable_nodes_by_property("A", "p")).get(), a.get());

  const std::vector<std::string> names = {"p", "q"};
  const Value five = Value::i64(5), yes = Value::boolean(true);
  const Value* tuple[2] = {&five, &yes};
  EXPECT_EQ(ok(snap.memtable_nodes_by_tuple("B", names, *composite_index_key(tuple))), (std::vector<NodeId>{id(4)}));
  EXPECT_TRUE(ok(snap.memtable_nodes_by_tuple("C", names, *composite_index_key(tuple))).empty());
  EXPECT_EQ(ok(snap.memtable_nodes_by_tuple("A", {}, "")).size(), 3u);
}

// The index's postings by key; every key must also be found by a search,
// which holds only when the index is in key order.
std::map<std::string, std::vector<NodeId>> flat_postings(const MemtableEqualityIndex& index) {
  std::map<std::string, std::vector<NodeId>> flat;
  for (const auto& [key, ids] : index) {
    flat[key] = std::vector<NodeId>(ids.begin(), ids.end());
    EXPECT_NE(index.find(key), nullptr) << key;
  }
  return flat;
}

// derive_replayed_state over the fixture's memtable against a walk per
// pair (a pair whose walk fails must be absent) and a build of the label
// members; the walks over the properties in `failing` should fail.
void expect_replay_pass_matches_the_walks(const snapshot_test::Fixture& f, const std::set<std::string>& failing) {
  const std::vector<LabelProperty> pairs = {{"A", "p"}, {"B", "p"}, {"", "p"}, {"Z", "p"}, {"A", "other"}};
  const ReplayedDerivedState derived = derive_replayed_state(f.committed, pairs, f.manifest->manifest.label_dict);
  std::map<LabelProperty, std::map<std::string, std::vector<NodeId>>> got;
  for (const auto& [pair, index] : derived.indexes) got[pair] = flat_postings(*index);
  std::map<LabelProperty, std::map<std::string, std::vector<NodeId>>> want;
  for (const auto& pair : pairs) {
    // A fresh state each time: the walk itself, not a registry hit.
    snapshot_test::Fixture g;
    g.committed = f.committed;
    auto walked = g.read().memtable_nodes_by_property(pair.first, pair.second);
    EXPECT_EQ(walked.has_value(), !failing.contains(pair.second)) << pair.first << "." << pair.second;
    if (walked) want[pair] = flat_postings(**walked);
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(failing.contains("p") || !want[LabelProperty("A", "p")].empty());

  const auto built = MemtableLabelMembers::build(f.committed.tree());
  ASSERT_TRUE(derived.members->describes(f.committed.tree()));
  EXPECT_EQ(derived.members->node_entries(), built->node_entries());
  EXPECT_EQ(derived.members->live_upserts(), built->live_upserts());
  EXPECT_EQ(derived.members->unreadable(), built->unreadable());
  ASSERT_EQ(derived.members->label_slots(), built->label_slots());
  for (uint32_t l = 0; l < built->label_slots(); ++l) {
    const NodeIdSet* a = derived.members->with_label(l);
    const NodeIdSet* b = built->with_label(l);
    ASSERT_EQ(a == nullptr, b == nullptr) << l;
    if (a) EXPECT_EQ(*a, *b) << l;
  }
}

TEST(MemtableLookups, TheIndexHoldsWhatAWalkOfTheRecordsFinds) {
  // Random versions over few ids and values: keys of one node and of many,
  // Integer and Float forms of one number, nodes of other labels, without
  // the property, and deleted.
  std::mt19937 rng(11);
  snapshot_test::Fixture f;
  std::map<uint8_t, std::optional<std::pair<std::vector<uint32_t>, std::optional<Value>>>> model;
  for (uint64_t lsn = 1; lsn <= 600; ++lsn) {
    const uint8_t n = static_cast<uint8_t>(rng() % 120);
    if (rng() % 9 == 0) {
      f.tomb(f.committed, id(n), lsn);
      model[n] = std::nullopt;
      continue;
    }
    const std::vector<uint32_t> labels = rng() % 4 == 0 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{0, 1};
    std::optional<Value> v;
    switch (rng() % 6) {
      // Long keys sharing their first 24 bytes and more.
      case 5: v = Value::str(fmt::format("{}{}", std::string(20 + rng() % 8, 'k'), rng() % 7)); break;
      case 0: v = Value::i64(static_cast<int64_t>(rng() % 30)); break;
      case 1: v = Value::f64(static_cast<double>(rng() % 30)); break;
      case 2: v = Value::i64(static_cast<int64_t>(rng() % 400)); break;
      case 3: v = Value::str(fmt::format("s{}", rng() % 20)); break;
      default: break;
    }
    PropertyMap props{{"other", Value::i64(1)}};
    if (v) props = PropertyMap{{"other", Value::i64(1)}, {"p", *v}};
    f.node(f.committed, id(n), lsn, labels, props);
    model[n] = std::pair(labels, v);
  }
  for (const char* label : {"A", "B", ""}) {
    std::map<std::string, std::vector<NodeId>> want;
    for (const auto& [n, version] : model) {
      if (!version || !version->second) continue;
      const auto& labels = version->first;
      if (std::string_view(label) == "A" && std::find(labels.begin(), labels.end(), 0u) == labels.end()) continue;
      want[*property_equality_key(*version->second)].push_back(id(n));
    }
    auto got = ok(f.read().memtable_nodes_by_property(label, "p"));
    EXPECT_EQ(flat_postings(*got), want) << label;
  }
  // The pass a reopen makes over the same records holds what each walk
  // finds, and the label members a first count would build.
  expect_replay_pass_matches_the_walks(f, {});

  // Records that read alike but not in written form (a float not written
  // so, an escape, names out of order, a nested value beside `p`, unsorted
  // labels) next to written ones whose keys they share: the pass reads
  // them the general way, with the same keys. The last is in written form
  // with names the pass skips around `p`.
  uint64_t lsn = 700;
  for (const char* bytes : {
           R"({"properties":{"other":1,"p":1.50},"schema_version":1,"labels":[0]})",
           R"({"properties":{"other":1,"p":1e1},"schema_version":1,"labels":[0,1]})",
           R"({"properties":{"other":1,"p":"s\u0031"},"schema_version":1,"labels":[0]})",
           R"({"properties":{"p":"s2","other":1},"schema_version":1,"labels":[1,0]})",
           R"({"properties":{"list":[1,{"k":2}],"other":1,"p":-0.0},"schema_version":1,"labels":[0]})",
           R"({"properties":{"other":1,"p":9223372036854775808},"schema_version":1,"labels":[0]})",
           R"({"properties":{"other":2.5,"p":1.5},"schema_version":1,"labels":[0]})",
           R"({"properties":{"a":"x","other":1,"oz":true,"p":"s3","q":null},"schema_version":1,"labels":[0]})",
       }) {
    f.committed.insert(MemKey::node(id(static_cast<uint8_t>(lsn - 490))), lsn, SharedBytes(std::string_view(bytes)));
    ++lsn;
  }
  expect_replay_pass_matches_the_walks(f, {});

  // A record whose `p` does not decode fails the walks over `p` (their
  // pairs are left for those walks to report) but not one over `other`;
  // a record that is no record at all fails every walk and reads as no
  // label's member.
  f.committed.insert(MemKey::node(id(200)), 601,
                     SharedBytes(std::string_view(R"({"properties":{"other":2,"p":{"$date":"x"}},"schema_version":1,"labels":[0]})")));
  expect_replay_pass_matches_the_walks(f, {"p"});
  f.committed.insert(MemKey::node(id(201)), 602, SharedBytes(std::string_view("not a record")));
  expect_replay_pass_matches_the_walks(f, {"p", "other"});
}

TEST(MemtableLookups, CommitsKeepAnAnyLabelIndexCurrent) {
  // A commit updates the pairs the registry tracks from each node's claims;
  // the empty label is claimed by every node.
  MemtableEntry entry{snapshot_test::node_payload({1}, PropertyMap{{"p", Value::str("v")}}), 3};
  const std::set<LabelProperty> tracked = {{"", "p"}, {"A", "p"}};
  auto claims = memtable_claimant_delta(&entry, id(9), {"A", "B"}, tracked);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->keys, (std::map<LabelProperty, std::string>{{{"", "p"}, "v"}}));
}

}  // namespace
}  // namespace velk::property_test
