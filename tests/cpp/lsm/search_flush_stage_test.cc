// Flushes of a namespace with a full-text index: every flush brings the
// index's search LSM forward, and the search entry answers from the flushed
// segments exactly as BM25 over the live documents does.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "flush_fixture.h"
#include "storage/lsm/compaction_executor.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/lsm/flush_search_stage.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/state_validation.h"
#include "storage/search_lsm/text_search_entry.h"
#include "storage/search_lsm/vector_search.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"
#include "storage/text/query_terms.h"
#include "storage/text/tokenize.h"

namespace velk {
namespace {

using flush_test::ScopedEnv;

std::string err(const auto& r) { return r ? "ok" : r.error().to_string(); }

NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x0123456789abcdefull, n)); }

// The documents of label Doc with a body: what the index must hold.
struct Model {
  struct Node {
    std::string label;
    std::optional<std::string> body;
  };
  std::map<NodeId, Node> nodes;

  std::optional<std::string> indexed(const NodeId& id) const {
    auto it = nodes.find(id);
    if (it == nodes.end() || it->second.label != "Doc") return std::nullopt;
    return it->second.body;
  }
};

struct Namespace {
  std::shared_ptr<flush_test::RuleStore> store = std::make_shared<flush_test::RuleStore>();
  StoreHandle handle{store, "", "ns"};
  std::unique_ptr<WriterSession> s;
  Model model;

  Namespace() { reopen(); }

  void reopen() {
    s.reset();
    auto opened = WriterSession::open(handle);
    ASSERT_TRUE(opened) << err(opened);
    s = std::move(*opened);
  }

  void declare(const std::string& name = "docs") {
    Manifest next = s->manifest().next_version(s->writer_id());
    next.text_indexes.push_back(TextIndexDescriptor{name, "Doc", {"body"}});
    auto r = s->apply_schema_change(std::move(next), SchemaInstall::Create);
    ASSERT_TRUE(r) << err(r);
  }

  void upsert(uint64_t n, const std::string& label, std::optional<std::string> body) {
    PropertyMap p;
    if (body) p.insert("body", Value::str(*body));
    auto r = s->upsert_node(label, node(n), NodeWriteRecord{p, 0, {}});
    ASSERT_TRUE(r) << err(r);
    model.nodes[node(n)] = Model::Node{label, body};
  }
  void remove(uint64_t n) {
    auto r = s->tombstone_node(node(n));
    ASSERT_TRUE(r) << err(r);
    model.nodes.erase(node(n));
  }
  void commit() {
    auto r = s->commit_batch();
    ASSERT_TRUE(r) << err(r);
  }
  StorageResult<bool> flush() { return s->flush(s->manifest().schema); }
  StorageResult<CompactionInstallOutcome> compact() {
    const CompactionBasis basis = s->compaction_basis();
    PreparedCompaction p = VELK_TRY(execute_compaction(basis, CompactionContext{handle, nullptr},
                                                       basis.manifest().schema, compaction_base_bytes(),
                                                       compaction_level_ratio()));
    return s->install_compaction(std::move(p));
  }

  const SearchLsmState& state() const {
    EXPECT_EQ(s->manifest().search_lsm.size(), 1u);
    return s->manifest().search_lsm.at(0);
  }

  StorageResult<std::optional<std::vector<search_lsm::ScoredNode>>> search(const std::string& q) const {
    Snapshot snap = Snapshot::capture(*s);
    return text_v3::search(10, snap, "docs", "Doc", text::text_query_terms(q));
  }
};

// BM25 over the model's live documents, best first, scores only.
std::vector<std::pair<NodeId, double>> exact_bm25(const Model& m, const std::vector<std::string>& terms) {
  std::map<NodeId, std::vector<std::string>> docs;
  uint64_t total = 0;
  for (const auto& [id, n] : m.nodes) {
    if (auto body = m.indexed(id)) {
      docs[id] = text::tokenize(*body);
      total += docs[id].size();
    }
  }
  const double n = static_cast<double>(docs.size());
  const double avg = docs.empty() ? 0 : static_cast<double>(total) / n;
  std::vector<std::pair<NodeId, double>> scored;
  for (const auto& [id, tokens] : docs) {
    double score = 0;
    bool hit = false;
    for (const std::string& t : terms) {
      const double tf = static_cast<double>(std::count(tokens.begin(), tokens.end(), t));
      if (tf == 0) continue;
      double df = 0;
      for (const auto& [_, other] : docs) df += std::find(other.begin(), other.end(), t) != other.end();
      const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
      const double norm = static_cast<double>(tokens.size()) / std::max(avg, 1.0) * 0.75 + 0.25;
      score += tf * 2.5 * idf / (norm * 1.5 + tf);
      hit = true;
    }
    if (hit) scored.emplace_back(id, score);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return scored;
}

// The answer is a top 10 of the exact ranking: the same scores rank by
// rank, and every returned node has the score it is returned with (ties at
// the cut may pick either node).
void expect_exact(const Namespace& ns, const std::string& query) {
  auto got = ns.search(query);
  ASSERT_TRUE(got) << query << ": " << err(got);
  ASSERT_TRUE(*got) << query << ": the entry declined";
  const auto want = exact_bm25(ns.model, text::text_query_terms(query).terms);
  ASSERT_EQ((*got)->size(), std::min<size_t>(10, want.size())) << query;
  std::map<NodeId, double> exact(want.begin(), want.end());
  for (size_t i = 0; i < (*got)->size(); ++i) {
    const auto& hit = (**got)[i];
    EXPECT_NEAR(hit.score, want[i].second, 1e-9) << query << " rank " << i;
    ASSERT_TRUE(exact.contains(hit.node_id)) << query << " rank " << i;
    EXPECT_NEAR(hit.score, exact[hit.node_id], 1e-9) << query << " rank " << i;
  }
}

const std::vector<std::string> kWords = {"apple", "river", "stone", "cloud", "maple", "ember", "frost",
                                         "harbor", "lantern", "meadow", "orbit", "pepper", "quartz", "saddle"};

// Zipf-like: early words are far more frequent.
std::string random_body(std::mt19937& rng) {
  std::string out;
  const int len = 1 + static_cast<int>(rng() % 9);
  for (int i = 0; i < len; ++i) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const size_t w = std::min(kWords.size() - 1, static_cast<size_t>(std::pow(u, 2.5) * kWords.size()));
    if (!out.empty()) out += ' ';
    out += kWords[w];
  }
  return out;
}

const std::vector<std::string> kQueries = {"apple", "river stone", "harbor", "quartz saddle pepper", "ember frost"};

TEST(SearchFlushStage, FlushedDocumentsAreSearchableAndUpdatesReplaceThem) {
  Namespace ns;
  ns.declare();
  std::mt19937 rng(7);
  for (uint64_t i = 1; i <= 400; ++i) ns.upsert(i, i % 9 == 0 ? "Other" : "Doc", random_body(rng));
  ns.commit();
  ASSERT_TRUE(ns.flush().value());

  // The first flush of an empty namespace: a complete generation, one event.
  {
    const SearchLsmState& st = ns.state();
    EXPECT_EQ(st.status, SearchLsmStatus::Active);
    EXPECT_EQ(st.next_event_seq, 1u);
    ASSERT_EQ(st.segments.size(), 1u);
    EXPECT_TRUE(st.compat_barrier_sst_id);
    auto valid = validate_search_lsm_states(ns.s->manifest());
    EXPECT_TRUE(valid) << valid.error().to_string();
  }
  for (const auto& q : kQueries) expect_exact(ns, q);

  // Updates, deletes and a node leaving the label: while they are unflushed
  // the entry declines, after the flush the newest versions answer.
  for (uint64_t i = 1; i <= 400; i += 3) ns.upsert(i, "Doc", random_body(rng));
  for (uint64_t i = 2; i <= 400; i += 7) ns.remove(i);
  ns.upsert(5, "Other", "apple apple apple");
  ns.commit();
  auto pending = ns.search("apple");
  ASSERT_TRUE(pending) << err(pending);
  EXPECT_FALSE(*pending);
  ASSERT_TRUE(ns.flush().value());
  EXPECT_EQ(ns.state().segments.size(), 2u);
  for (const auto& q : kQueries) expect_exact(ns, q);

  // A flush that touches no Doc node proves the event empty and rotates the
  // barrier; the old barrier leaves the manifest.
  const SearchLsmState before = ns.state();
  ns.upsert(1000, "Other", "apple");
  ns.commit();
  ASSERT_TRUE(ns.flush().value());
  const SearchLsmState& after = ns.state();
  EXPECT_EQ(after.next_event_seq, before.next_event_seq + 1);
  EXPECT_EQ(after.segments, before.segments);
  EXPECT_EQ(after.proven_empty_event_ranges, (std::vector<SearchEventRange>{{2, 3}}));
  const auto* proof = std::get_if<CoverageDisposition::ProvenEmpty>(&after.coverage.back().disposition.value);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->classifier_version, 1u);
  EXPECT_NE(proof->before_after_digest, 0u);
  EXPECT_NE(after.compat_barrier_sst_id, before.compat_barrier_sst_id);
  for (const SstDescriptor& d : ns.s->manifest().ssts) EXPECT_NE(d.id, *before.compat_barrier_sst_id);
  for (const auto& q : kQueries) expect_exact(ns, q);

  // Reopening reads the same state back.
  ns.reopen();
  for (const auto& q : kQueries) expect_exact(ns, q);
}

// A namespace's whole road: 2,000 documents flushed into one delta, updates
// and deletes flushed over them, a pass merging the deltas, a forced base
// rebuild and reopening; the index answers as BM25 over the live documents
// at every step.
TEST(SearchLsmCompaction, MergedAndRebuiltIndexesAnswerAsBefore) {
  ScopedEnv run("VELKDB_SEARCH_LSM_COMPACT_SEGMENTS", "2");
  Namespace ns;
  ns.declare();
  std::mt19937 rng(11);
  for (uint64_t i = 1; i <= 2000; ++i) ns.upsert(i, i % 9 == 0 ? "Other" : "Doc", random_body(rng));
  ns.commit();
  ASSERT_TRUE(ns.flush().value());
  {
    const SearchLsmState& st = ns.state();
    EXPECT_EQ(st.status, SearchLsmStatus::Active);
    ASSERT_EQ(st.segments.size(), 1u);
    EXPECT_EQ(st.segments[0].role, SearchSegmentRole::Delta);
    ASSERT_TRUE(st.compat_barrier_sst_id);
    const auto& ssts = ns.s->manifest().ssts;
    EXPECT_TRUE(std::any_of(ssts.begin(), ssts.end(),
                            [&](const SstDescriptor& d) { return d.id == *st.compat_barrier_sst_id; }));
  }
  for (const auto& q : kQueries) expect_exact(ns, q);

  for (uint64_t i = 1; i <= 2000; i += 5) ns.upsert(i, "Doc", random_body(rng));
  for (uint64_t i = 3; i <= 2000; i += 11) ns.remove(i);
  ns.commit();
  ASSERT_TRUE(ns.flush().value());
  ASSERT_EQ(ns.state().segments.size(), 2u);
  for (const auto& q : kQueries) expect_exact(ns, q);

  // The two deltas merge into one.
  auto merged = ns.compact();
  ASSERT_TRUE(merged) << err(merged);
  EXPECT_TRUE(merged->published);
  ASSERT_EQ(ns.state().segments.size(), 1u);
  EXPECT_EQ(ns.state().segments[0].role, SearchSegmentRole::Delta);
  ASSERT_TRUE(validate_search_lsm_states(ns.s->manifest()));
  for (const auto& q : kQueries) expect_exact(ns, q);

  {
    ScopedEnv force("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1");
    auto rebuilt = ns.compact();
    ASSERT_TRUE(rebuilt) << err(rebuilt);
  }
  ASSERT_EQ(ns.state().segments.size(), 1u);
  EXPECT_EQ(ns.state().segments[0].role, SearchSegmentRole::Base);
  const auto& builds = ns.s->manifest().search_index_builds;
  EXPECT_TRUE(std::any_of(builds.begin(), builds.end(), [](const SearchIndexBuildState& b) {
    return b.kind == SstKind::TextIndex && b.name == "docs";
  }));
  ASSERT_TRUE(validate_search_lsm_states(ns.s->manifest()));
  for (const auto& q : kQueries) expect_exact(ns, q);

  ns.reopen();
  for (const auto& q : kQueries) expect_exact(ns, q);
}

// Random upserts, label changes, deletes and flushes: after every flush the
// states validate, the new event's delta (or proof of none) is what the
// model predicts, and searches answer exactly.
TEST(SearchFlushStage, RandomFlushesMatchTheModel) {
  ScopedEnv cap("VELKDB_SEARCH_LSM_MAX_SEGMENTS", "32");
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Namespace ns;
    ns.declare();
    std::mt19937 rng(seed);
    for (int round = 0; round < 12; ++round) {
      const Model before = ns.model;
      const int ops = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < ops; ++i) {
        const uint64_t n = 1 + rng() % 60;
        switch (rng() % 6) {
          case 0: ns.remove(n); break;
          case 1: ns.upsert(n, "Other", random_body(rng)); break;
          case 2: ns.upsert(n, "Doc", std::nullopt); break;
          default: ns.upsert(n, "Doc", random_body(rng)); break;
        }
      }
      ns.commit();
      ASSERT_TRUE(ns.flush().value());
      auto valid = validate_search_lsm_states(ns.s->manifest());
      ASSERT_TRUE(valid) << valid.error().to_string();

      // What the flush changed in the index.
      uint64_t live = 0, suppressed = 0;
      int64_t docs = 0, length = 0;
      std::set<NodeId> touched;
      for (const auto& [id, _] : before.nodes) touched.insert(id);
      for (const auto& [id, _] : ns.model.nodes) touched.insert(id);
      for (const NodeId& id : touched) {
        const auto was = before.indexed(id);
        const auto now = ns.model.indexed(id);
        if (was == now) continue;
        now ? ++live : ++suppressed;
        docs += (now ? 1 : 0) - (was ? 1 : 0);
        length += static_cast<int64_t>(now ? text::tokenize(*now).size() : 0) -
                  static_cast<int64_t>(was ? text::tokenize(*was).size() : 0);
      }
      const SearchLsmState& st = ns.state();
      EXPECT_EQ(st.status, SearchLsmStatus::Active);
      ASSERT_EQ(st.next_event_seq, static_cast<uint64_t>(round + 1));
      const SearchCoverage& cov = st.coverage.back();
      EXPECT_EQ(cov.event_ranges, (std::vector<SearchEventRange>{{uint64_t(round), uint64_t(round) + 1}}));
      if (live + suppressed == 0) {
        EXPECT_TRUE(std::holds_alternative<CoverageDisposition::ProvenEmpty>(cov.disposition.value));
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<CoverageDisposition::Segment>(cov.disposition.value));
      const SearchSegmentRef& seg = st.segments.back();
      EXPECT_EQ(seg.event_ranges, cov.event_ranges);
      EXPECT_EQ(seg.live_payload_count, live);
      EXPECT_EQ(seg.suppress_count, suppressed);
      EXPECT_EQ(seg.stats, (SearchSegmentStats{SearchSegmentStats::Text{
                               {SearchStatCount::Signed{docs}}, {SearchStatCount::Signed{length}}, 0}}));
      for (const auto& q : kQueries) expect_exact(ns, q);
    }
  }
}

// Vector indexes take the same road: deltas of vector v6 segments, listed
// before the text indexes, answered by the k-NN search over the segments.
TEST(SearchFlushStage, VectorIndexesGetDeltasAnsweringKnn) {
  Namespace ns;
  {
    Manifest next = ns.s->manifest().next_version(ns.s->writer_id());
    next.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"body"}});
    next.vector_indexes.push_back(VectorIndexDescriptor{"emb", "Doc", "vec", 3, VectorMetric::Cosine, 16, 32, 1.2f});
    ASSERT_TRUE(ns.s->apply_schema_change(std::move(next), SchemaInstall::Create));
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  std::map<uint64_t, std::vector<float>> vectors;
  auto put = [&](uint64_t n) {
    std::vector<float> v{u(rng), u(rng), u(rng)};
    auto r = ns.s->upsert_node("Doc", node(n), NodeWriteRecord{PropertyMap{{"vec", Value::vec(v)}}, 0, {}});
    ASSERT_TRUE(r) << err(r);
    vectors[n] = v;
  };
  for (uint64_t n = 1; n <= 40; ++n) put(n);
  ns.commit();
  ASSERT_TRUE(ns.flush().value());
  for (uint64_t n = 1; n <= 40; n += 4) put(n);
  for (uint64_t n = 2; n <= 40; n += 5) {
    ASSERT_TRUE(ns.s->tombstone_node(node(n)));
    vectors.erase(n);
  }
  ns.commit();
  ASSERT_TRUE(ns.flush().value());

  const Manifest& m = ns.s->manifest();
  ASSERT_TRUE(validate_search_lsm_states(m));
  ASSERT_EQ(m.search_lsm.size(), 2u);
  const SearchLsmState& vec = m.search_lsm[0];
  EXPECT_EQ(vec.kind, SearchLsmKind::Vector);
  EXPECT_EQ(vec.status, SearchLsmStatus::Active);
  ASSERT_EQ(vec.segments.size(), 2u);
  EXPECT_EQ(vec.segments[1].suppress_count, 8u);
  // The text index holds nothing: two proven-empty events.
  EXPECT_EQ(m.search_lsm[1].proven_empty_event_ranges, (std::vector<SearchEventRange>{{0, 1}, {1, 2}}));
  auto d = std::find_if(m.ssts.begin(), m.ssts.end(),
                        [&](const SstDescriptor& x) { return x.id == vec.segments[1].sst_id; });
  ASSERT_NE(d, m.ssts.end());
  EXPECT_TRUE(d->path.ends_with("-vector-graph-emb.vg6")) << d->path;
  EXPECT_EQ(d->kind_specific, (KindSpecificStats{KindSpecificStats::VectorGraph{3, "cosine", 8, 16, 32, 1.2f, 0}}));

  const std::vector<float> q{0.3f, -0.2f, 0.9f};
  std::vector<std::pair<double, uint64_t>> exact;
  for (const auto& [n, v] : vectors) {
    double dot = 0, a = 0, b = 0;
    for (int i = 0; i < 3; ++i) dot += double(v[i]) * q[i], a += double(v[i]) * v[i], b += double(q[i]) * q[i];
    exact.emplace_back(dot / std::sqrt(a * b), n);
  }
  std::sort(exact.rbegin(), exact.rend());
  Snapshot snap = Snapshot::capture(*ns.s);
  auto got = search_lsm::search_lsm_vector_search(snap, "emb", q, {}, 5, 64);
  ASSERT_TRUE(got) << err(got);
  ASSERT_EQ(got->kind, search_lsm::SearchLsmVectorOutcome::Kind::Hits);
  ASSERT_EQ(got->hits.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got->hits[i].first, node(exact[i].second)) << i;
    EXPECT_NEAR(got->hits[i].second, exact[i].first, 1e-5) << i;
  }
}

TEST(SearchFlushStage, AtTheCapOnlyDeltaFlushesAreRefused) {
  ScopedEnv cap("VELKDB_SEARCH_LSM_MAX_SEGMENTS", "2");
  // The third flush writes a Doc (a delta for the index) or only an Other
  // node (nothing for it).
  for (const char* label : {"Doc", "Other"}) {
    SCOPED_TRACE(label);
    Namespace ns;
    ns.declare();
    for (uint64_t i = 1; i <= 2; ++i) {
      ns.upsert(i, "Doc", "apple");
      ns.commit();
      ASSERT_TRUE(ns.flush().value());
    }
    ns.upsert(3, label, "river");
    ns.commit();
    auto third = ns.flush();
    EXPECT_EQ(ns.state().segments.size(), 2u);
    if (std::string_view(label) == "Other") {
      ASSERT_TRUE(third) << err(third);
      EXPECT_EQ(ns.state().next_event_seq, 3u);
      continue;
    }
    EXPECT_EQ(err(third),
              "precondition failed: search index 'docs' has 2 active segments and VELKDB_SEARCH_LSM_MAX_SEGMENTS=2; "
              "compact it before flushing another delta");
    EXPECT_EQ(ns.state().next_event_seq, 2u);
  }
}

// A delta whose upload fails fails the flush: nothing of it is published,
// and the next flush records the same writes.
TEST(SearchFlushStage, AFailedDeltaUploadPublishesNothing) {
  Namespace ns;
  ns.declare();
  std::mt19937 rng(3);
  for (uint64_t i = 1; i <= 50; ++i) ns.upsert(i, "Doc", random_body(rng));
  ns.commit();
  ns.store->on_put({".ft4", {}, ObjectStoreError::generic("Rule", "operation timed out"), 1});
  const uint64_t version = ns.s->manifest().version;
  auto failed = ns.flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StorageError(ObjectStoreError::generic("Rule", "operation timed out")));
  EXPECT_EQ(ns.s->manifest().version, version);
  EXPECT_TRUE(ns.s->manifest().search_lsm.empty());

  ASSERT_TRUE(ns.flush().value());
  EXPECT_EQ(ns.state().next_event_seq, 1u);
  for (const auto& q : kQueries) expect_exact(ns, q);
}

// The search stage runs beside the table build: when both fail the
// table's error is the flush's, as when the stage ran after the build;
// nothing is published and the gate is free again.
TEST(SearchFlushStage, BesideTheTableBuildTheTablesErrorComesFirst) {
  Namespace ns;
  ns.declare();
  std::mt19937 rng(5);
  for (uint64_t i = 1; i <= 50; ++i) ns.upsert(i, "Doc", random_body(rng));
  ns.commit();
  const uint64_t version = ns.s->manifest().version;
  auto build = std::make_shared<flush_test::FakeBuild>();
  auto flush = [&] { return ns.s->flush(ns.s->manifest().schema, build->options(build)); };
  {
    ScopedEnv broke("VELKDB_INDEX_BUILD_MEMORY_BYTES", "0");
    auto search_only = flush();
    ASSERT_FALSE(search_only);
    EXPECT_EQ(search_only.error().to_string(), "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES must be positive");
    build->fail = StorageError::invariant("build broke");
    auto both = flush();
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().to_string(), "invariant violation: build broke");
  }
  EXPECT_EQ(build->calls, 2);
  EXPECT_EQ(ns.s->manifest().version, version);
  EXPECT_EQ(ns.store->count_under(".ft4"), 0u);
  EXPECT_TRUE(flush_build_gate().available());
  // With the table build mended the search delta lands beside its table.
  build->fail.reset();
  ASSERT_TRUE(flush().value());
  EXPECT_EQ(ns.store->count_under(".ft4"), 1u);
  EXPECT_EQ(ns.state().segments.size(), 1u);
}

// The delta goes up while the table is still built, or (the switch) after
// it with the rest: the same objects either way, and a delta whose upload
// fails during the build fails the flush with nothing of it left behind.
TEST(SearchFlushStage, DeltaUploadsDuringTheBuildStoreWhatTheyStoreAfterIt) {
  auto objects = [](Namespace& ns) {
    std::map<std::string, std::vector<uint64_t>> sizes;  // by suffix
    const auto all = ns.store->list_all(ObjectPath()).value();
    for (const auto& m : all) {
      const std::string& p = m.location.as_str();
      if (p.find("/sst/") == std::string::npos) continue;
      sizes[p.substr(p.find('.', p.rfind('/')))].push_back(m.size);
    }
    for (auto& [_, v] : sizes) std::sort(v.begin(), v.end());
    return sizes;
  };
  std::optional<std::map<std::string, std::vector<uint64_t>>> want;
  for (const char* late : {"1", "0"}) {
    SCOPED_TRACE(late);
    ScopedEnv road("VELKDB_FLUSH_SEARCH_UPLOADS_LATE", late);
    Namespace ns;
    ns.declare();
    std::mt19937 rng(11);
    for (int round = 0; round < 2; ++round) {
      for (uint64_t i = 1; i <= 300; ++i) ns.upsert(i + 200 * round, "Doc", random_body(rng));
      ns.commit();
      ASSERT_TRUE(ns.flush().value());
    }
    EXPECT_EQ(ns.state().segments.size(), 2u);
    for (const auto& q : kQueries) expect_exact(ns, q);
    const auto got = objects(ns);
    EXPECT_EQ(got.at(".ft4").size(), 2u);
    if (!want) {
      want = got;
    } else {
      EXPECT_EQ(got, *want);
    }

    // A failing delta put while the table is still being built.
    ns.upsert(900, "Doc", "apple river");
    ns.commit();
    const uint64_t version = ns.s->manifest().version;
    const size_t stored = ns.store->object_count();
    ns.store->on_put({".ft4", {}, ObjectStoreError::generic("Rule", "operation timed out"), 1});
    auto build = std::make_shared<flush_test::FakeBuild>();
    build->hand_over = true;
    bool failed_during_build = false;
    build->before_return = [&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(late[0] == '1' ? 200 : 10000);
      while (ns.store->hits() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      failed_during_build = ns.store->hits() > 0;
    };
    auto failed = ns.s->flush(ns.s->manifest().schema, build->options(build));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), StorageError(ObjectStoreError::generic("Rule", "operation timed out")));
    EXPECT_EQ(failed_during_build, late[0] == '0');
    EXPECT_EQ(ns.s->manifest().version, version);
    EXPECT_EQ(ns.store->object_count(), stored);
    EXPECT_EQ(ns.store->hits(), 1);
    EXPECT_TRUE(flush_build_gate().available());
  }
}

// An index declared over flushed data lacks what earlier flushes wrote: its
// generation is Building, collects deltas up to the cap and never answers
// from them (the entry declines, so callers score the live documents).
TEST(SearchFlushStage, AnIndexDeclaredOverFlushedDataBuildsUpToTheCap) {
  Namespace ns;
  ns.upsert(1, "Doc", "apple river");
  ns.commit();
  ASSERT_TRUE(ns.flush().value());
  ns.declare();
  for (uint64_t i = 2; i <= 9; ++i) {
    ns.upsert(i, "Doc", "apple stone");
    ns.commit();
    ASSERT_TRUE(ns.flush().value()) << i;
    EXPECT_EQ(ns.state().status, SearchLsmStatus::Building);
    EXPECT_EQ(ns.state().segments.size(), i - 1);
    ASSERT_TRUE(validate_search_lsm_states(ns.s->manifest()));
    auto answer = ns.search("apple");
    ASSERT_TRUE(answer) << err(answer);
    EXPECT_FALSE(*answer);
  }
  ns.upsert(10, "Doc", "apple");
  ns.commit();
  EXPECT_EQ(err(ns.flush()),
            "precondition failed: search index 'docs' has 8 active segments and VELKDB_SEARCH_LSM_MAX_SEGMENTS=8; "
            "compact it before flushing another delta");

  // A compaction pass rebuilds the index from every table and completes it;
  // the refused writes then flush as a delta of the completed index.
  ASSERT_EQ(err(ns.compact()), "ok");
  EXPECT_EQ(ns.state().status, SearchLsmStatus::Active);
  ASSERT_TRUE(validate_search_lsm_states(ns.s->manifest()));
  const size_t segments = ns.state().segments.size();
  ASSERT_TRUE(ns.flush().value());
  EXPECT_EQ(ns.state().status, SearchLsmStatus::Active);
  EXPECT_EQ(ns.state().segments.size(), segments + 1);
  ASSERT_TRUE(validate_search_lsm_states(ns.s->manifest()));

  // A base rebuilt from the tables answers from the index again.
  ScopedEnv force("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1");
  ASSERT_EQ(err(ns.compact()), "ok");
  for (const auto& q : {"apple", "river", "stone apple"}) expect_exact(ns, q);
}

// Chunks are looked up and prepared ahead of the one being fed; a bad
// payload in an earlier chunk must still fail the stage before a later
// chunk's set-up fails (here: a node above the chunk budget), on every road.
TEST(SearchFlushStage, AnEarlierChunksErrorComesBeforeALaterChunksSetUp) {
  std::vector<FlushNodeEntry> nodes;
  for (uint64_t i = 1; i <= 1500; ++i) {
    PropertyMap p;
    p.insert("body", Value::str("river stone " + std::to_string(i)));
    std::string json = NodeWriteRecord{p, 1, {}}.to_json().value().to_string();
    if (i == 700) json = "{not json";
    if (i == 1400) json = std::string(2 << 20, 'x');
    nodes.push_back({node(i), std::make_shared<const std::string>(std::move(json)), i});
  }
  StoreHandle h{InMemoryStore::create(), "", "ns"};
  FlushedSst nodes_sst = flush_test::FakeBuild::table(h, SstKind::Nodes, "", nodes.size(), 1, 1500, false);
  ResolvedManifest base;
  base.manifest.text_indexes = {{"docs", "Doc", {"body"}}, {"more", "Doc", {"body"}}};
  // A quarter of 8 MiB bounds one chunk: node 1400 does not fit.
  ScopedEnv memory("VELKDB_INDEX_BUILD_MEMORY_BYTES", "8388608");
  std::string want;
  {
    ScopedEnv serial("VELKDB_SEARCH_BUILD_SERIAL", "1");
    want = err(flush_search_indexes(Schema{}, base, h, nodes_sst, nodes));
  }
  EXPECT_NE(want.find("json error"), std::string::npos) << want;
  EXPECT_EQ(err(flush_search_indexes(Schema{}, base, h, nodes_sst, nodes)), want);
  // Under a permit the caller holds, chunks are fed on the calling thread.
  auto permit = acquire_flush_build_permit(flush_build_gate());
  ASSERT_TRUE(permit) << err(permit);
  SearchStageOptions held{nullptr, nullptr, std::make_shared<FlushBuildGate::Permit>(std::move(*permit))};
  EXPECT_EQ(err(flush_search_indexes(Schema{}, base, h, nodes_sst, nodes, held)), want);
  // Without the bad payload the later chunk's own error is what remains.
  nodes[699].payload = nodes[0].payload;
  EXPECT_EQ(err(flush_search_indexes(Schema{}, base, h, nodes_sst, nodes, held)),
            "precondition failed: one node mutation requires 2097216 bytes, above the 2097152-byte search "
            "before-image chunk budget");
}

TEST(SearchFlushStage, SettingsAndCommittedStateChecks) {
  const std::vector<FlushNodeEntry> nodes{{node(1), std::make_shared<const std::string>(std::string(2 << 20, 'x')), 1}};
  StoreHandle h{InMemoryStore::create(), "", "ns"};
  FlushedSst nodes_sst = flush_test::FakeBuild::table(h, SstKind::Nodes, "", 1, 1, 1, false);
  ResolvedManifest base;

  // Without an index nothing is read, not even a broken setting.
  {
    ScopedEnv bad("VELKDB_SEARCH_LSM_MAX_SEGMENTS", "1");
    auto r = flush_search_indexes(Schema{}, base, h, nodes_sst, nodes);
    ASSERT_TRUE(r) << err(r);
    EXPECT_TRUE(r->objects.empty() && r->changes.empty());
  }
  base.manifest.text_indexes = {{"a", "Doc", {"body"}}, {"b", "Doc", {"body"}}, {"c", "Doc", {"body"}}};
  struct Case {
    const char* segments;
    const char* memory;
    std::string message;
  } cases[] = {
      {"1", nullptr, "precondition failed: VELKDB_SEARCH_LSM_MAX_SEGMENTS must be at least 2"},
      {"8.0", nullptr,
       "precondition failed: VELKDB_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found in string"},
      {nullptr, "0", "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES must be positive"},
      {nullptr, "1MiB",
       "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: invalid digit found in "
       "string"},
      {nullptr, "1048576",
       "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES=1048576 cannot fund 3 concurrent search builders; each "
       "requires at least 524288 bytes"},
      // A quarter of 8 MiB bounds one chunk; the 2 MiB node does not fit.
      {nullptr, "8388608",
       "precondition failed: one node mutation requires 2097216 bytes, above the 2097152-byte search before-image "
       "chunk budget"},
  };
  for (const Case& c : cases) {
    ScopedEnv segments("VELKDB_SEARCH_LSM_MAX_SEGMENTS",
                       c.segments ? std::optional<std::string>(c.segments) : std::nullopt);
    ScopedEnv memory("VELKDB_INDEX_BUILD_MEMORY_BYTES", c.memory ? std::optional<std::string>(c.memory) : std::nullopt);
    EXPECT_EQ(err(flush_search_indexes(Schema{}, base, h, nodes_sst, nodes)), c.message);
  }

  // Two states of one index are beyond what a flush may repair.
  SearchLsmState twice;
  twice.index_name = "a";
  twice.kind = SearchLsmKind::Text;
  twice.generation_id = Uuid::new_v7();
  twice.catalog_signature = *search_lsm_catalog_signature(base.manifest, SearchLsmKind::Text, "a");
  base.manifest.search_lsm = {twice, twice};
  auto r = flush_search_indexes(Schema{}, base, h, nodes_sst, nodes);
  EXPECT_NE(err(r).find("invariant violation: committed Search-LSM state is invalid before node flush: search LSM "
                        "invariant"),
            std::string::npos)
      << err(r);
}

}  // namespace
}  // namespace velk
