// search.hybrid over real nodes: defaults, option errors in their order,
// the filter walk and the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flush_switch.h"
#include "query/parser/parser.h"
#include "query/plan/analyses.h"
#include "query/procedures/hybrid_search.h"
#include "query/procedures/text_search.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"

namespace velk {
namespace {

using exec::Row;
using exec::RuntimeValue;
using exec::ValueMap;
using procedure::ScoredNode;

NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0xfedcba9876543210ull, n)); }

// Doc nodes: body text, a 2-component vector `emb` and a tag.
struct Hybrid {
  StoreHandle handle{InMemoryStore::create(), "", "ns"};
  std::unique_ptr<WriterSession> s;
  exec::Params params;
  plan::ExecContext context;
  runtime::QueryContext limits;
  // Declares no properties for the filter, so the sparse leg reads nodes
  // without `tag` and only the read-back sees it.
  bool filter_unseen_by_legs = false;

  Hybrid() {
    auto opened = WriterSession::open(handle);
    EXPECT_TRUE(opened);
    s = std::move(*opened);
    const char* bodies[] = {"red fox", "red red fox", "blue whale", "red whale", "green fox", "red"};
    for (uint64_t i = 0; i < 6; ++i) {
      PropertyMap p;
      p.insert("body", Value::str(bodies[i]));
      p.insert("emb", Value::vec({1.0f, static_cast<float>(i)}));
      p.insert("tag", Value::str(i % 2 == 0 ? "even" : "odd"));
      EXPECT_TRUE(s->upsert_node("Doc", node(i), NodeWriteRecord{p, 0, {}}));
    }
    EXPECT_TRUE(s->commit_batch());
    if (test::flush_after_writes()) test::flush_and_compact(*s);
    context.referenced_variables_on = {"node"};
  }

  exec::ExecResult<std::vector<Row>> call(ValueMap options) {
    Snapshot snap = Snapshot::capture(*s);
    exec::walker::ExecEnv env{snap, params, context, &limits};
    procedure::HybridSearchRequest r;
    r.options = &options;
    r.parse_metric = [](const ValueMap&) -> exec::ExecResult<procedure::VectorMetric> {
      return procedure::VectorMetric::Cosine;
    };
    r.parse_filter = [this](const ValueMap& o) -> exec::ExecResult<procedure::SearchFilter> {
      procedure::SearchFilter f;
      if (const RuntimeValue* tag = o.get("filter")) {
        const std::string is = "node.tag = '" + *tag->as_string() + "'";
        if (filter_unseen_by_legs) {
          f.predicate = parser::parse_expression_text("node.tag IS NULL OR " + is).value();
        } else {
          f.predicate = parser::parse_expression_text(is).value();
          f.properties = {"tag"};
        }
      }
      return f;
    };
    r.env = &env;
    return procedure::search_hybrid(r);
  }

  std::vector<std::pair<NodeId, double>> rows_of(ValueMap options) {
    auto got = call(std::move(options));
    EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
    std::vector<std::pair<NodeId, double>> out;
    if (!got) return out;
    for (const auto& row : *got) out.emplace_back(row.get("node")->as_node()->id, *row.get("score")->as_float());
    return out;
  }

  std::vector<ScoredNode> sparse(uint64_t k) {
    Snapshot snap = Snapshot::capture(*s);
    auto got = procedure::text_search({k, &snap, "Doc", {"body"}, "red", nullptr, nullptr});
    EXPECT_TRUE(got);
    return got ? *got : std::vector<ScoredNode>{};
  }
};

ValueMap opts(std::initializer_list<ValueMap::Entry> entries) { return ValueMap(entries); }
RuntimeValue str(const char* s) { return RuntimeValue::string(s); }
RuntimeValue vec(double a, double b) { return RuntimeValue::list({RuntimeValue::float_(a), RuntimeValue::float_(b)}); }

TEST(HybridSearch, SparseOnlyDefaultsToRrfOverEightTimesK) {
  Hybrid h;
  const auto got = h.rows_of(opts({{"label", str("Doc")}, {"query_text", str("red")}, {"text_property", str("body")}}));
  const auto fused = procedure::fuse_rrf({}, h.sparse(80), 60.0);
  ASSERT_EQ(got.size(), fused.size());  // fewer than 10 matches
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, fused[i].id);
    EXPECT_EQ(got[i].second, fused[i].score);
  }
  EXPECT_EQ(got[0].second, 1.0 / 61);

  // k 0 runs both legs and returns nothing.
  EXPECT_TRUE(h.rows_of(opts({{"label", str("Doc")}, {"k", RuntimeValue::integer(0)}, {"query_text", str("red")},
                              {"text_property", str("body")}, {"query_vector", vec(1, 0)},
                              {"vector_property", str("emb")}}))
                  .empty());
}

TEST(HybridSearch, BothLegsFilterAndLinearFusion) {
  Hybrid h;
  // Dense: the query (1, 5) is nearest node 5, then 4, 3...; sparse: "red".
  auto both = [&](const char* fusion, std::optional<const char*> filter) {
    ValueMap o = opts({{"label", str("Doc")}, {"k", RuntimeValue::integer(2)}, {"query_text", str("red")},
                       {"text_properties", RuntimeValue::list({str("body"), str("body")})},
                       {"text_property", RuntimeValue::integer(3)}, {"query_vector", vec(1, 5)},
                       {"vector_property", str("emb")}, {"fusion", str(fusion)}, {"alpha", RuntimeValue::integer(1)}});
    if (filter) o.insert("filter", str(*filter));
    return h.rows_of(std::move(o));
  };
  const auto linear = both("LINEAR", std::nullopt);
  ASSERT_EQ(linear.size(), 2u);
  EXPECT_EQ(linear[0].first, node(5));  // alpha 1: the dense leg alone decides
  EXPECT_EQ(linear[0].second, 1.0);
  EXPECT_EQ(linear[1].first, node(4));

  // Both legs and the read-back keep only even nodes.
  const auto even = both("linear", "even");
  ASSERT_EQ(even.size(), 2u);
  EXPECT_EQ(even[0].first, node(4));
  EXPECT_EQ(even[1].first, node(2));
}

// The read-back walks the fused list past entries its filter drops: k rows
// come from later entries, with the scores they were fused with.
TEST(HybridSearch, EntriesFailingTheReadBackFilterGiveWayToLaterOnes) {
  Hybrid h;
  const ValueMap red = opts({{"label", str("Doc")}, {"query_text", str("red")}, {"text_property", str("body")}});
  // "red" matches 5, 1, then 0 and 3; node 0 is the only even one.
  const auto all = h.rows_of(red);
  ASSERT_EQ(all.size(), 4u);
  ASSERT_EQ(all[2].first, node(0));
  EXPECT_EQ(all[2].second, 1.0 / 63);

  h.filter_unseen_by_legs = true;
  for (int64_t k : {1, 2, 10}) {
    ValueMap even = red;
    even.insert("filter", str("even"));
    even.insert("k", RuntimeValue::integer(k));
    EXPECT_EQ(h.rows_of(even), (std::vector<std::pair<NodeId, double>>{all[2]})) << k;
  }
}

TEST(HybridSearch, OptionErrorsInOrder) {
  Hybrid h;
  auto v = [](int64_t i) { return RuntimeValue::integer(i); };
  const ValueMap text = opts({{"label", str("Doc")}, {"query_text", str("red")}, {"text_property", str("body")}});
  auto with = [&](std::initializer_list<ValueMap::Entry> extra, std::initializer_list<std::string> drop = {}) {
    ValueMap o = text;
    for (const auto& d : drop) o.remove(d);
    for (const auto& [key, value] : extra) o.insert(key, value);
    return o;
  };
  const std::vector<std::pair<ValueMap, std::string>> cases = {
      {with({}, {"label"}), "search.hybrid requires a `label` string"},
      {with({{"k", v(-1)}, {"rrf_k", v(0)}}), "search.hybrid `k` must be a non-negative integer"},
      {with({{"rrf_k", v(0)}}), "search.hybrid `rrf_k` must be > 0"},
      {with({{"rrf_k", str("x")}}), "search.hybrid `rrf_k` must be a number"},
      {with({{"alpha", RuntimeValue::float_(1.01)}}), "search.hybrid `alpha` must be in [0, 1]"},
      {with({{"k_dense", v(-1)}}), "search.hybrid `k_dense` must be a non-negative integer"},
      {with({{"query_vector", vec(1, 0)}}), "search.hybrid dense leg needs both `query_vector` and `vector_property`"},
      {with({}, {"query_text"}),
       "search.hybrid needs a dense leg (query_vector + vector_property) and/or a sparse leg (query_text + "
       "text_property/properties)"},
      {with({{"query_vector", vec(1, 0)}, {"vector_property", RuntimeValue::null()}}),
       "search.hybrid `vector_property` must be a string"},
      {with({{"query_text", RuntimeValue::null()}}), "search.hybrid `query_text` must be a string"},
      {with({}, {"text_property"}), "search.hybrid sparse leg requires `text_property` or `text_properties`"},
      {with({{"text_properties", RuntimeValue::list({})}}), "search.hybrid `text_properties` must be non-empty"},
      {with({{"fusion", str("Sum")}, {"alpha", v(1)}}), "unknown fusion `sum` (rrf|linear)"},
  };
  for (const auto& [options, message] : cases) {
    auto got = h.call(options);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().to_string(), "EvalError: " + message + " at [0..0)");
  }
  // A fusion that is not a string counts as rrf.
  EXPECT_EQ(h.rows_of(with({{"fusion", v(3)}})), h.rows_of(text));
}

TEST(HybridSearch, PastDeadlineReturnsNoRows) {
  Hybrid h;
  h.limits.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto got = h.call(opts({{"label", str("Doc")}, {"query_text", str("red")}, {"text_property", str("body")}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "query exceeded the configured timeout");
}

}  // namespace
}  // namespace velk
