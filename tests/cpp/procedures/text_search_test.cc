// The text leg of the search procedures: exact BM25 over stored nodes, the
// index-first searches with their fallbacks, and the two score fusions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cloud/cloud_test_util.h"
#include "procedures_fixture.h"
#include "flush_switch.h"
#include "query/parser/parser.h"
#include "fmt/format.h"
#include "query/procedures/exact_bm25.h"
#include "query/procedures/text_search.h"
#include "snapshot/table_fixture.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/sst/nodes/node_property_pages.h"
#include "storage/store/memory_store.h"
#include "storage/text/query_terms.h"
#include "storage/text/text_index_key.h"
#include "storage/text/tokenize.h"

namespace velk {
namespace {

using procedure::ScoredNode;
using test::ScopedEnv;

std::string err(const auto& r) { return r ? "ok" : r.error().to_string(); }

NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x0123456789abcdefull, n)); }

// A namespace of Doc nodes with `title` and `body`, optionally indexed.
struct Docs {
  // Under VELK_TEST_FLUSH=1 every commit goes on into tables, unless a
  // test lays its tables out itself.
  bool flush_writes = test::flush_after_writes();
  StoreHandle handle{InMemoryStore::create(), "", "ns"};
  std::unique_ptr<WriterSession> s;
  std::map<NodeId, PropertyMap> live;  // the Doc nodes

  Docs() {
    auto opened = WriterSession::open(handle);
    EXPECT_TRUE(opened) << err(opened);
    s = std::move(*opened);
  }
  void declare() {
    Manifest next = s->manifest().next_version(s->writer_id());
    const std::vector<std::string> props = {"title", "body"};
    next.text_indexes.push_back(text_index_key("docs", "Doc", props));
    auto r = s->apply_schema_change(std::move(next), SchemaInstall::Create);
    ASSERT_TRUE(r) << err(r);
  }
  void put(uint64_t n, PropertyMap p, const std::string& label = "Doc") {
    auto r = s->upsert_node(label, node(n), NodeWriteRecord{p, 0, {}});
    ASSERT_TRUE(r) << err(r);
    if (label == "Doc") live[node(n)] = std::move(p);
    else live.erase(node(n));
  }
  void text(uint64_t n, std::string body, std::string title = "", std::string tag = "a") {
    PropertyMap p;
    p.insert("body", Value::str(std::move(body)));
    if (!title.empty()) p.insert("title", Value::str(std::move(title)));
    p.insert("tag", Value::str(std::move(tag)));
    put(n, std::move(p));
  }
  void remove(uint64_t n) {
    auto r = s->tombstone_node(node(n));
    ASSERT_TRUE(r) << err(r);
    live.erase(node(n));
  }
  void commit() {
    auto r = s->commit_batch();
    ASSERT_TRUE(r) << err(r);
    if (flush_writes) test::flush_and_compact(*s);
  }
  void flush() {
    commit();
    auto r = s->flush(s->manifest().schema);
    ASSERT_TRUE(r) << err(r);
  }
  Snapshot snap() const { return Snapshot::capture(*s); }
};

// BM25 as written down: idf ln((N - df + 0.5) / (df + 0.5) + 1), k1 1.5,
// b 0.75, over the tokens of body then title, plain terms only.
std::vector<ScoredNode> reference_bm25(const Docs& d, const std::vector<std::string>& terms) {
  std::map<NodeId, std::vector<std::string>> docs;
  double total = 0;
  for (const auto& [id, p] : d.live) {
    std::vector<std::string> tokens;
    bool any = false;
    for (const char* name : {"body", "title"}) {
      const Value* v = p.get(name);
      if (!v || !v->as_str()) continue;
      any = true;
      for (auto& t : text::tokenize(*v->as_str())) tokens.push_back(std::move(t));
    }
    if (!any) continue;
    total += static_cast<double>(tokens.size());
    docs[id] = std::move(tokens);
  }
  const double n = static_cast<double>(docs.size());
  const double avg = docs.empty() ? 1.0 : total / n;
  std::vector<ScoredNode> out;
  for (const auto& [id, tokens] : docs) {
    double score = 0;
    for (const auto& t : terms) {
      const double tf = static_cast<double>(std::count(tokens.begin(), tokens.end(), t));
      if (tf == 0) continue;
      double df = 0;
      for (const auto& [_, other] : docs) df += std::find(other.begin(), other.end(), t) != other.end();
      const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
      score += idf * tf * 2.5 / (tf + 1.5 * (0.25 + 0.75 * static_cast<double>(tokens.size()) / std::max(avg, 1.0)));
    }
    if (score > 0) out.push_back(ScoredNode{id, score});
  }
  std::sort(out.begin(), out.end(), [](const ScoredNode& a, const ScoredNode& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
  return out;
}

void expect_same(const std::vector<ScoredNode>& got, const std::vector<ScoredNode>& want, double tol = 1e-12) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << "rank " << i;
    EXPECT_NEAR(got[i].score, want[i].score, tol) << "rank " << i;
  }
}

procedure::ExactBm25Request exact_request(const Snapshot& snap, std::string_view query, std::optional<uint64_t> k) {
  procedure::ExactBm25Request r;
  r.k = k;
  r.snapshot = &snap;
  r.label = "Doc";
  r.text_properties = {"body", "title"};
  r.query = text::text_query_terms(query);
  return r;
}

const char* kWords[] = {"river", "stone", "cloud", "maple", "ember", "frost", "harbor", "meadow"};

void fill_corpus(Docs& d, uint64_t first, uint64_t count) {
  for (uint64_t i = first; i < first + count; ++i) {
    std::string body;
    for (uint64_t w = 0; w < 1 + i % 7; ++w) body += std::string(kWords[(i * 3 + w * w) % 8]) + " ";
    d.text(i, body, i % 3 == 0 ? std::string(kWords[i % 8]) : "", i % 5 == 0 ? "b" : "a");
  }
}

TEST(ExactBm25, MatchesTheFormulaFromMemtableRowsAndFlushedTables) {
  Docs d;
  fill_corpus(d, 1, 60);
  // Not documents: no string in either text property, or another label.
  PropertyMap numbers;
  numbers.insert("body", Value::i64(7));
  d.put(100, numbers);
  d.put(101, PropertyMap{{"body", Value::str("river river")}}, "Other");
  d.commit();

  auto ranked = [&](std::optional<uint64_t> k) {
    Snapshot snap = d.snap();
    auto got = procedure::exact_bm25_search(exact_request(snap, "river frost", k));
    EXPECT_TRUE(got) << err(got);
    return got ? *got : std::vector<ScoredNode>{};
  };
  const auto want = reference_bm25(d, {"frost", "river"});
  ASSERT_GT(want.size(), 10u);
  const auto memtable = ranked(std::nullopt);
  expect_same(memtable, want);
  expect_same(ranked(5), std::vector<ScoredNode>(want.begin(), want.begin() + 5));

  d.flush();
  expect_same(ranked(std::nullopt), memtable, 0.0);

  // Updates and deletes over flushed tables: the overlay decides.
  d.remove(2);
  d.text(3, "frost frost frost");
  d.commit();
  expect_same(ranked(std::nullopt), reference_bm25(d, {"frost", "river"}));
}

TEST(ExactBm25, PhrasesRunAcrossPropertiesAndPrefixesExpandToTheSmallest64) {
  Docs d;
  // Body comes before title in the token stream.
  d.text(1, "c d", "a b");
  d.text(2, "b x c");
  d.text(3, "q", "y b");
  PropertyMap across;
  across.insert("body", Value::str("x b"));
  across.insert("title", Value::str("c y"));
  d.put(4, across);
  d.commit();
  Snapshot snap = d.snap();
  auto phrase = procedure::exact_bm25_search(exact_request(snap, "\"b c\"", 10));
  ASSERT_TRUE(phrase) << err(phrase);
  ASSERT_EQ(phrase->size(), 1u);
  EXPECT_EQ((*phrase)[0].id, node(4));

  Docs p;
  for (uint64_t i = 0; i < 70; ++i) p.text(i, fmt::format("dat{:02}", i));
  p.text(70, "dat");
  p.commit();
  Snapshot psnap = p.snap();
  auto expanded = procedure::exact_bm25_search(exact_request(psnap, "dat*", std::nullopt));
  ASSERT_TRUE(expanded) << err(expanded);
  std::set<NodeId> got;
  for (const auto& h : *expanded) got.insert(h.id);
  std::set<NodeId> want = {node(70)};  // "dat" itself sorts first
  for (uint64_t i = 0; i < 63; ++i) want.insert(node(i));
  EXPECT_EQ(got, want);
}

TEST(ExactBm25, WorkspaceAndResultLimits) {
  Docs d;
  fill_corpus(d, 1, 12);
  d.commit();
  Snapshot snap = d.snap();

  // k 0 returns before asking a pool that could grant nothing.
  const search::SearchWorkspacePool empty(0);
  auto zero = exact_request(snap, "river", 0);
  zero.pool = &empty;
  auto none = procedure::exact_bm25_search(zero);
  ASSERT_TRUE(none) << err(none);
  EXPECT_TRUE(none->empty());
  zero.k = 1;
  EXPECT_NE(err(procedure::exact_bm25_search(zero)).find("exact full-text fallback requires"), std::string::npos);

  const search::SearchWorkspacePool pool(search::SearchWorkspacePool::kDefaultMaxBytes);
  auto fits = exact_request(snap, "river", 314572);
  fits.pool = &pool;
  EXPECT_TRUE(procedure::exact_bm25_search(fits)) << err(procedure::exact_bm25_search(fits));
  // The result share follows the documents there are, not k: a k past
  // what the pool could hold for k results still runs, with the same rows.
  const auto small = procedure::exact_bm25_search(fits);
  ASSERT_TRUE(small) << err(small);
  for (uint64_t k : {uint64_t{314573}, uint64_t{1} << 40, UINT64_MAX}) {
    fits.k = k;
    const auto big = procedure::exact_bm25_search(fits);
    ASSERT_TRUE(big) << err(big);
    EXPECT_EQ(big->size(), small->size());
    for (size_t i = 0; i < std::min(big->size(), small->size()); ++i) EXPECT_EQ((*big)[i].id, (*small)[i].id);
  }

  // Three "river" documents against a budget of two results.
  const auto matches = reference_bm25(d, {"river"}).size();
  ASSERT_GT(matches, 2u);
  ScopedEnv env({{"VELKDB_SEARCH_MAX_RESULT_BYTES", "640"}});
  EXPECT_EQ(err(procedure::exact_bm25_search(exact_request(snap, "river", std::nullopt))),
            fmt::format("storage: full-text search without a finite k requires an estimated {} result bytes, "
                        "exceeding VELKDB_SEARCH_MAX_RESULT_BYTES=640; provide k, raise the limit, or use a "
                        "streaming result API",
                        3 * 320));
  auto bounded = procedure::exact_bm25_search(exact_request(snap, "river", matches));
  ASSERT_TRUE(bounded) << err(bounded);
  EXPECT_EQ(bounded->size(), matches);
}

TEST(ExactBm25, ResidualFilterPicksNodesButNotScores) {
  Docs d;
  fill_corpus(d, 1, 40);
  d.commit();
  Snapshot snap = d.snap();
  auto predicate = parser::parse_expression_text("node.tag = 'b'");
  ASSERT_TRUE(predicate);
  auto req = exact_request(snap, "river ember", std::nullopt);
  req.residual_filter = &*predicate;
  req.filter_properties = {"tag"};
  auto got = procedure::exact_bm25_search(req);
  ASSERT_TRUE(got) << err(got);
  std::vector<ScoredNode> want;
  for (const auto& h : reference_bm25(d, {"ember", "river"})) {
    if (*d.live[h.id].get("tag")->as_str() == "b") want.push_back(h);
  }
  ASSERT_FALSE(want.empty());
  expect_same(*got, want);

  // Null skips the node; an error ends the search.
  auto null = parser::parse_expression_text("node.tag = null");
  ASSERT_TRUE(null);
  req.residual_filter = &*null;
  auto skipped = procedure::exact_bm25_search(req);
  ASSERT_TRUE(skipped) << err(skipped);
  EXPECT_TRUE(skipped->empty());
  auto failing = parser::parse_expression_text("node.tag = $missing");
  ASSERT_TRUE(failing);
  req.residual_filter = &*failing;
  EXPECT_NE(err(procedure::exact_bm25_search(req)).find("parameter `$missing` not provided"), std::string::npos);
}

// What the flushed tables' property pages look like when they are read.
enum class PagesState { Written, NotWritten, Missing, Damaged };

// The property pages descriptors of the snapshot's node tables.
std::vector<NodePropertyPagesDescriptor> pages_of(const Snapshot& snap) {
  std::vector<NodePropertyPagesDescriptor> out;
  for (const auto& d : snap.manifest().ssts) {
    if (d.kind == SstKind::Nodes && d.node_locator && d.node_locator->property_pages) {
      out.push_back(*d.node_locator->property_pages);
    }
  }
  return out;
}

TEST(ExactBm25, SameListFromMemtableRowsFlushedTablesAndParquetColumns) {
  auto tagged_b = parser::parse_expression_text("node.tag = 'b'");
  ASSERT_TRUE(tagged_b);
  // (query, k, filtered)
  const std::vector<std::tuple<std::string, std::optional<uint64_t>, bool>> queries = {
      {"river frost", std::nullopt, false},
      {"river frost", 5, false},
      {"\"maple ember\" fro* stone", std::nullopt, true},
  };
  auto lists = [&](const Snapshot& snap) {
    std::vector<std::vector<ScoredNode>> out;
    for (const auto& [text, k, filtered] : queries) {
      auto req = exact_request(snap, text, k);
      if (filtered) {
        req.residual_filter = &*tagged_b;
        req.filter_properties = {"tag"};
      }
      auto got = procedure::exact_bm25_search(req);
      EXPECT_TRUE(got) << err(got);
      out.push_back(got ? *got : std::vector<ScoredNode>{});
    }
    return out;
  };

  Docs all;
  fill_corpus(all, 1, 240);
  all.commit();
  const auto want = lists(all.snap());
  ASSERT_GT(want[0].size(), 20u);
  ASSERT_EQ(want[1].size(), 5u);
  ASSERT_FALSE(want[2].empty());

  for (PagesState state : {PagesState::Written, PagesState::NotWritten, PagesState::Missing, PagesState::Damaged}) {
    Docs d;
    d.flush_writes = false;  // two tables, laid out below
    {
      // Values above this size keep the flush from writing property pages.
      ScopedEnv limit({{"VELKDB_NODE_PROPERTY_MAX_VALUE_BYTES",
                        state == PagesState::NotWritten ? std::optional<std::string>("4") : std::nullopt}});
      // Two tables with disjoint id ranges.
      fill_corpus(d, 1, 120);
      d.flush();
      fill_corpus(d, 121, 120);
      d.flush();
    }
    Snapshot snap = d.snap();
    ASSERT_TRUE(snap.label_ssts_in_id_order().has_value());
    const auto pages = pages_of(snap);
    ASSERT_EQ(pages.size(), state == PagesState::NotWritten ? 0u : 2u);
    for (const auto& pp : pages) {
      const ObjectPath path = ObjectPath::from_text(snap.object_path(pp.path));
      if (state == PagesState::Missing) ASSERT_TRUE(d.handle.store->delete_object(path));
      if (state == PagesState::Damaged) {
        // One byte inside the stored pages: the object opens, its check fails.
        auto got = d.handle.store->get(path);
        ASSERT_TRUE(got);
        std::string bytes = got->payload.to_string();
        auto header = NodePropertyPages::decode_header(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(bytes.data()), NodePropertyPages::kHeaderBytes));
        ASSERT_TRUE(header);
        bytes[header->payload_offset + header->payload_length / 2] ^= 0x40;
        ASSERT_TRUE(d.handle.store->put(path, Bytes(std::move(bytes))));
      }
    }
    const auto got = lists(d.snap());
    for (size_t i = 0; i < want.size(); ++i) expect_same(got[i], want[i], 0.0);
  }
}

TEST(ExactBm25, PassedDeadlineOverMemtableAndTables) {
  runtime::QueryContext past;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // The memtable's rows are read without a storage request: their pass
  // tests the deadline every 4096 documents.
  for (bool flushed : {false, true}) {
    Docs d;
    fill_corpus(d, 1, flushed ? 30 : 4100);
    if (flushed) d.flush();
    else d.commit();
    Snapshot snap = d.snap();
    auto req = exact_request(snap, "river", std::nullopt);
    req.ctx = &past;
    EXPECT_EQ(err(procedure::exact_bm25_search(req)), "query exceeded the configured timeout") << flushed;
  }
}

TEST(ExactBm25, TableErrorsEndTheSearch) {
  // Pages and Parquet rows that disagree on the table's row count.
  using snapshot_test::TablePlan;
  snapshot_test::TableStore ts;
  std::vector<snapshot_test::TableRow> rows;
  for (uint8_t i = 0; i < 3; ++i) {
    rows.push_back({snapshot_test::id(0x20, i), 5, PropertyMap{{"name", Value::str("river")}}, {0}});
  }
  ts.add(TablePlan{"A", rows, true, snapshot_test::Pages::Good, 131072, 1});
  Snapshot snap = ts.f.read();
  auto req = exact_request(snap, "river", std::nullopt);
  req.label = "A";
  req.text_properties = {"name"};
  EXPECT_EQ(err(procedure::exact_bm25_search(req)),
            "storage: invariant violation: node property/Parquet row-count mismatch");
}

TEST(TextSearch, CandidateCapSetting) {
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 65536}, {"", 65536}, {"-5", 65536},     {"1e5", 65536}, {"12a", 65536},
      {"+", 65536},          {"+100", 100}, {"0", 0},        {"99999999999999999999", 65536},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env({{procedure::kTextFilterCandidateCapVar, value}});
    EXPECT_EQ(procedure::text_filter_candidate_cap(), want) << value.value_or("unset");
  }
}

TEST(TextSearch, FusionScoresAndOrder) {
  const std::vector<ScoredNode> dense = {{node(1), 0.9}, {node(2), 0.5}, {node(3), 0.1}};
  const std::vector<ScoredNode> sparse = {{node(4), 7.0}, {node(5), 6.0}, {node(1), 5.0}};

  // Ranks from 1: node 1 is first dense and third sparse; 2 and 5 tie and
  // keep NodeId order.
  const std::vector<ScoredNode> want = {{node(1), 1.0 / 61 + 1.0 / 63},
                                        {node(4), 1.0 / 61},
                                        {node(2), 1.0 / 62},
                                        {node(5), 1.0 / 62},
                                        {node(3), 1.0 / 63}};
  expect_same(procedure::fuse_rrf(dense, sparse, 60.0), want, 0.0);
  EXPECT_TRUE(procedure::fuse_rrf({}, {}, 60.0).empty());

  auto linear = procedure::fuse_linear(dense, {}, {0.5, 0.5});
  std::map<NodeId, double> by_id;
  for (const auto& h : linear) by_id[h.id] = h.score;
  EXPECT_EQ(by_id, (std::map<NodeId, double>{{node(1), 0.5}, {node(2), 0.25}, {node(3), 0.0}}));

  auto dense_only = procedure::fuse_linear(dense, sparse, {1.0, 0.0});
  ASSERT_EQ(dense_only.size(), 5u);  // sparse-only nodes stay, at 0
  EXPECT_EQ(dense_only[0].id, node(1));
  EXPECT_EQ(dense_only[0].score, 1.0);
  EXPECT_EQ(dense_only.back().score, 0.0);
  auto single = procedure::fuse_linear({{node(9), 3.0}}, {}, {0.5, 0.5});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].score, 0.5);
}

// 300 flushed, indexed documents that all hold "river"; three carry tag b.
struct IndexedRivers : Docs {
  IndexedRivers() {
    declare();
    for (uint64_t i = 1; i <= 300; ++i) {
      std::string body = "river";
      for (uint64_t w = 0; w < i % 5; ++w) body += std::string(" ") + kWords[1 + (i + w) % 7];
      text(i, body, "", i % 100 == 7 ? "b" : "a");
    }
    flush();
  }
  std::vector<ScoredNode> tagged_b(std::vector<ScoredNode> all) {
    std::erase_if(all, [&](const ScoredNode& h) { return *live[h.id].get("tag")->as_str() != "b"; });
    return all;
  }
};

struct Filtered {
  std::optional<ast::Expr> predicate = parser::parse_expression_text("node.tag = 'b'").value();
  procedure::TextSearchTrace trace;
  std::vector<procedure::SearchFilterTerm> terms;

  std::string query = "river";
  const runtime::QueryContext* ctx = nullptr;

  exec::ExecResult<std::vector<ScoredNode>> run(const Snapshot& snap, uint64_t k) {
    trace = {};
    procedure::FilteredTextSearchRequest r;
    r.predicate = &*predicate;
    r.filter_properties = {"tag"};
    r.label = "Doc";
    r.text_properties = {"title", "body", "body"};
    r.query_text = query;
    r.terms = terms;
    r.ctx = ctx;
    r.k = k;
    r.snapshot = &snap;
    r.trace = &trace;
    return procedure::filtered_text_search(r);
  }
};

TEST(TextSearch, UnfilteredAsksTheIndexThenScoresExactly) {
  IndexedRivers d;
  d.flush_writes = false;  // a later write stays unseen by the index
  procedure::TextSearchTrace trace;
  auto run = [&](std::string label) {
    trace = {};
    Snapshot snap = d.snap();
    procedure::TextSearchRequest r{10, &snap, std::move(label), {"title", "body"}, "river stone", nullptr, &trace};
    auto got = procedure::text_search(r);
    EXPECT_TRUE(got) << err(got);
    return got ? *got : std::vector<ScoredNode>{};
  };
  auto want = reference_bm25(d, {"river", "stone"});
  want.resize(10);
  expect_same(run("Doc"), want, 1e-9);
  EXPECT_EQ(trace.index_limits, std::vector<uint64_t>{10});
  EXPECT_FALSE(trace.exact);

  // A labelled write the index has not seen: the exact search answers.
  d.text(400, "river stone stone");
  d.commit();
  want = reference_bm25(d, {"river", "stone"});
  want.resize(10);
  expect_same(run("Doc"), want, 1e-9);
  EXPECT_TRUE(trace.exact);

  EXPECT_TRUE(run("Other").empty());  // no index, no documents
  EXPECT_TRUE(trace.index_limits.empty());
}

// An index declared over flushed documents is built whole by the next
// compaction; the search then asks that object instead of scoring exactly.
TEST(TextSearch, IndexBuiltByCompactionAnswers) {
  Docs d;
  fill_corpus(d, 0, 120);
  d.flush();
  d.declare();
  procedures_test::compact_once(*d.s);
  procedure::TextSearchTrace trace;
  Snapshot snap = d.snap();
  procedure::TextSearchRequest r{10, &snap, "Doc", {"title", "body"}, "river stone", nullptr, &trace};
  auto got = procedure::text_search(r);
  ASSERT_TRUE(got) << err(got);
  auto want = reference_bm25(d, {"river", "stone"});
  want.resize(10);
  expect_same(*got, want, 1e-9);
  EXPECT_EQ(trace.index_limits, std::vector<uint64_t>{10});
  EXPECT_FALSE(trace.exact);
}

TEST(TextSearch, FilteredSearchGrowsItsFetchThenFallsBack) {
  IndexedRivers d;
  Filtered f;
  const auto want = d.tagged_b(reference_bm25(d, {"river"}));
  ASSERT_EQ(want.size(), 3u);
  {
    Snapshot snap = d.snap();
    // 300 hits: 80 then 320 asked; the index ran out, so its three are the answer.
    auto got = f.run(snap, 10);
    ASSERT_TRUE(got) << err(got);
    expect_same(*got, want, 1e-9);
    EXPECT_EQ(f.trace.index_limits, (std::vector<uint64_t>{80, 320}));
    EXPECT_FALSE(f.trace.exact);

    auto none = f.run(snap, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(f.trace.index_limits.empty());

    f.query = "?! --";
    none = f.run(snap, 10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(f.trace.index_limits.empty());
    EXPECT_FALSE(f.trace.exact);
    f.query = "river";

    runtime::QueryContext past;
    past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    f.ctx = &past;
    EXPECT_EQ(err(f.run(snap, 10)), "query exceeded the configured timeout");
    f.ctx = nullptr;
  }
  {
    ScopedEnv env({{procedure::kTextFilterCandidateCapVar, "100"}});
    Snapshot snap = d.snap();
    auto got = f.run(snap, 10);
    ASSERT_TRUE(got) << err(got);
    expect_same(*got, want, 1e-9);
    EXPECT_EQ(f.trace.index_limits, (std::vector<uint64_t>{80, 100}));
    EXPECT_TRUE(f.trace.exact);
  }
  {
    ScopedEnv env({{procedure::kTextFilterCandidateCapVar, "5"}});
    Snapshot snap = d.snap();
    auto got = f.run(snap, 10);
    ASSERT_TRUE(got) << err(got);
    expect_same(*got, want, 1e-9);
    EXPECT_TRUE(f.trace.index_limits.empty());
    EXPECT_TRUE(f.trace.exact);
  }
}

TEST(TextSearch, FilteredSearchFallsBackOnChangesTheIndexMisses) {
  IndexedRivers d;
  Filtered f;
  f.terms = {procedure::SearchFilterTerm{"tag", {Value::str("b")}}};
  // A deleted candidate, then a new labelled node in the memtable.
  d.remove(7);
  d.commit();
  for (int step = 0; step < 2; ++step) {
    Snapshot snap = d.snap();
    auto got = f.run(snap, 10);
    ASSERT_TRUE(got) << err(got);
    expect_same(*got, d.tagged_b(reference_bm25(d, {"river"})), 1e-9);
    EXPECT_TRUE(f.trace.exact) << step;
    d.text(500, "river river", "", "b");
    d.commit();
  }
}

}  // namespace
}  // namespace velk
