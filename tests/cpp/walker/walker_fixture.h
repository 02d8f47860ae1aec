#pragma once

// A graph committed through a writer session on a memory store, and helpers
// that lower a Cypher statement and run it through the row executor.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/profile.h"
#include "flush_switch.h"
#include "query/exec/walker/walker.h"
#include "query/optimize/pipeline.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"
#include "storage/store/memory_store.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"

namespace velk::walker_test {

using exec::ExecError;
using exec::ExecResult;
using exec::Params;
using exec::Row;
using exec::RuntimeValue;

// Ids ascend with creation order (first byte 1, then the counter).
inline NodeId make_id(uint32_t n) {
  Uuid::Bytes b{};
  b[0] = 1;
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return NodeId(b);
}

struct Graph {
  std::unique_ptr<WriterSession> session;
  uint32_t next = 1;
  // Under VELK_TEST_FLUSH=1 every commit goes on into tables; a test of
  // the memtable's own reads turns this off.
  bool flush_writes = test::flush_after_writes();

  Graph() {
    auto s = WriterSession::open(StoreHandle{InMemoryStore::create(), "", "ns"});
    EXPECT_TRUE(s.has_value());
    session = std::move(*s);
  }
  NodeId node(const std::string& label, PropertyMap props = {}) {
    NodeId id = make_id(next++);
    upsert(id, label, std::move(props));
    return id;
  }
  void upsert(const NodeId& id, const std::string& label, PropertyMap props = {}) {
    std::optional<std::string_view> l;
    if (!label.empty()) l = label;
    auto r = session->upsert_node(l, id, NodeWriteRecord{std::move(props), 1, {}});
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  void edge(const std::string& type, const NodeId& a, const NodeId& b, PropertyMap props = {}) {
    EXPECT_TRUE(session->upsert_edge(type, a, b, props, 1).has_value());
  }
  void commit() {
    auto r = session->commit_batch();
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (flush_writes) test::flush_and_compact(*session);
  }
  // Commits, then writes the memtable into level-0 tables.
  void flush() {
    auto r = session->flush(session->manifest().schema);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  Snapshot snap() const { return Snapshot::capture(*session); }
  Snapshot write_snap() const { return Snapshot::capture_for_write(*session); }
};

// A graph whose commits stay in the memtable under VELK_TEST_FLUSH=1 too:
// for tests of the memtable's own read paths and of table layouts a test
// lays out itself.
struct MemtableGraph : Graph {
  MemtableGraph() { flush_writes = false; }
};

inline plan::LogicalPlan lower(std::string_view text) {
  auto stmt = parser::parse_text(text);
  EXPECT_TRUE(stmt.has_value()) << text;
  if (!stmt) return plan::LogicalPlan();
  auto plan = plan::lower::lower_union(*stmt, true);
  EXPECT_TRUE(plan.has_value()) << text << ": " << (plan ? "" : plan.error().to_string());
  if (!plan) return plan::LogicalPlan();
  return std::move(*plan);
}

using exec::walker::Executor;

// The executor a test names: the row executor by default, never the
// environment's choice.
inline ExecResult<std::vector<Row>> run_on(const Snapshot& snap, std::string_view text, const Params& params = {},
                                           const runtime::QueryContext* limits = nullptr,
                                           Executor executor = Executor::Rows) {
  return exec::walker::execute(lower(text), snap, params, limits, executor);
}

// Lowered and rewritten with both join switches on (cyclic patterns become a
// MultiwayJoin), then run by the factorised executor.
inline plan::LogicalPlan optimize_wcoj(std::string_view text) {
  auto stmt = parser::parse_text(text);
  EXPECT_TRUE(stmt.has_value()) << text;
  if (!stmt) return plan::LogicalPlan();
  plan::optimize::Switches on{[] { return true; }, [] { return true; }};
  auto plan = plan::optimize::optimize_with_statistics(*stmt, plan::PlannerStatistics{}, on);
  EXPECT_TRUE(plan.has_value()) << text;
  if (!plan) return plan::LogicalPlan();
  return std::move(*plan);
}
inline ExecResult<std::vector<Row>> run_wcoj(const Snapshot& snap, std::string_view text, const Params& params = {}) {
  return exec::walker::execute(optimize_wcoj(text), snap, params, nullptr, Executor::Factorized);
}

inline ExecResult<std::vector<Row>> run(const Graph& g, std::string_view text, const Params& params = {},
                                        const runtime::QueryContext* limits = nullptr) {
  return run_on(g.snap(), text, params, limits);
}

// One line per row: "name=<debug>, ..." in name order; node values print as
// their "name" property when they have one.
inline std::string show(const RuntimeValue& v);
inline std::string show_row(const Row& r) {
  std::string s;
  for (const auto& [name, value] : r) {
    if (!s.empty()) s += ", ";
    s += name + "=" + show(value);
  }
  return s;
}
inline std::string show(const RuntimeValue& v) {
  if (const auto* n = v.as_node()) {
    if (const auto* name = n->properties.get("name"); name && name->as_string()) return "(" + *name->as_string() + ")";
  }
  if (const auto* r = v.as_rel()) return "[" + r->edge_type + "]";
  if (const auto* l = v.as_list()) {
    std::string s = "[";
    for (size_t i = 0; i < l->size(); ++i) s += (i ? "," : "") + show((*l)[i]);
    return s + "]";
  }
  if (const auto* p = v.as_path()) {
    std::string s = "<";
    for (size_t i = 0; i < p->size(); ++i) s += (i ? "," : "") + show((*p)[i]);
    return s + ">";
  }
  return v.debug();
}

// A Runtime error's own message; the display text of the others.
inline std::string message(const ExecError& e) {
  if (const auto* rt = e.get_if<ExecError::Runtime>()) return rt->message;
  return e.to_string();
}

inline std::vector<std::string> lines(const ExecResult<std::vector<Row>>& r) {
  std::vector<std::string> out;
  if (!r) {
    out.push_back("error: " + message(r.error()));
    return out;
  }
  for (const auto& row : *r) out.push_back(show_row(row));
  return out;
}

// Lowered and rewritten by the optimiser (no statistics), then executed.
inline ExecResult<std::vector<Row>> run_optimized(const Graph& g, std::string_view text) {
  auto stmt = parser::parse_text(text);
  EXPECT_TRUE(stmt.has_value()) << text;
  if (!stmt) return std::vector<Row>{};
  auto plan = plan::optimize::optimize_with_statistics(*stmt, plan::PlannerStatistics{});
  EXPECT_TRUE(plan.has_value()) << text << ": " << (plan ? "" : plan.error().to_string());
  if (!plan) return std::vector<Row>{};
  return exec::walker::execute(std::move(*plan), g.snap(), {}, nullptr, Executor::Rows);
}

// Calls recorded under `name` in the profiling registry so far.
inline uint64_t profile_count(std::string_view name) {
  auto s = profile::stats_for(name);
  return s ? s->count : 0;
}

inline std::string error_text(const ExecResult<std::vector<Row>>& r) { return r ? "no error" : message(r.error()); }

inline PropertyMap named(const std::string& name) { return PropertyMap{{"name", Value::str(name)}}; }

}  // namespace velk::walker_test
