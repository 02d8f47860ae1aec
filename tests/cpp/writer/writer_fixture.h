#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.h"
#include "flush_switch.h"
#include "query/cost/planner_statistics.h"
#include "query/exec/write/writer.h"
#include "query/optimize/pipeline.h"
#include "query/parser/parser.h"
#include "query/plan/analyses.h"
#include "query/plan/lower.h"
#include "storage/manifest_store/bootstrap.h"
#include "storage/manifest_store/publish.h"
#include "storage/store/memory_store.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"

namespace velk::writer_test {

using exec::ExecError;
using exec::ExecResult;
using exec::Params;
using exec::Row;
using exec::RuntimeValue;

// A writer session over an in-memory namespace whose manifest carries the
// schema and vector indexes a test declares.
class WriterFixture : public ::testing::Test {
 protected:
  void SetUp() override { store_ = StoreHandle{InMemoryStore::create(), "", "ns"}; }

  // Opens the session; call after declaring the schema.
  void open() {
    if (!schema_.labels.empty() || !schema_.constraints.empty() || !vectors_.empty()) {
      Uuid writer = Uuid::new_v7();
      auto base = manifest::bootstrap(store_, writer);
      ASSERT_TRUE(base.has_value());
      Manifest next = base->manifest.next_version(writer);
      next.schema = schema_;
      next.vector_indexes = vectors_;
      ASSERT_TRUE(manifest::publish(next, store_, ManifestWriter{writer, base->manifest.epoch}, *base).has_value());
    }
    auto s = WriterSession::open(store_);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    session_ = std::move(*s);
  }

  void declare(const std::string& label, const std::string& property, bool unique, bool nullable = true,
               bool indexed = false) {
    LabelDef& def = schema_.labels[label];
    def.name = label;
    PropertyDef p;
    p.name = property;
    p.data_type = DataType(DataTypeKind::Utf8);
    p.nullable = nullable;
    p.unique = unique;
    p.indexed = indexed;
    def.properties.push_back(p);
  }
  void declare_composite(const std::string& label, std::vector<std::string> properties) {
    schema_.constraints.push_back(Constraint{label + "_composite", label, std::move(properties), ConstraintKind::Unique});
  }
  void declare_vector(const std::string& label, const std::string& property, uint32_t dim) {
    VectorIndexDescriptor d;
    d.name = label + "_" + property + "_vec";
    d.label = label;
    d.property = property;
    d.dim = dim;
    // The graph settings a declared index always has: a flush builds with them.
    d.r = 16;
    d.l_build = 32;
    d.alpha = 1.2f;
    vectors_.push_back(d);
  }

  // One statement, as the query pipeline runs it: on failure the batch goes.
  ExecResult<std::vector<Row>> run(std::string_view text, const Params& params = {}) {
    auto stmt = parser::parse_text(text);
    EXPECT_TRUE(stmt.has_value()) << text;
    if (!stmt) return std::unexpected(ExecError::runtime("parse error"));
    // With `optimize_`, the rewrites of the query pipeline run too.
    auto plan = optimize_ ? plan::optimize::optimize_with_statistics(
                                *stmt, plan::PlannerStatistics::collect(session_->manifest()))
                          : plan::lower::lower_union(*stmt, true);
    EXPECT_TRUE(plan.has_value()) << text << ": " << (plan ? "" : plan.error().to_string());
    if (!plan) return std::unexpected(ExecError::runtime("lower error"));
    const plan::ExecContext ctx = plan::build_exec_context(*plan);
    stats_ = writer::WriteContext{};
    auto rows = writer::execute_write(*plan, *session_, params, stats_, ctx, true);
    if (!rows) session_->discard_staged();
    return rows;
  }
  // Runs a statement that must succeed and commits it.
  std::vector<Row> commit(std::string_view text, const Params& params = {}) {
    auto rows = run(text, params);
    EXPECT_TRUE(rows.has_value()) << text << ": " << (rows ? "" : rows.error().to_string());
    auto receipt = session_->commit_batch();
    EXPECT_TRUE(receipt.has_value());
    if (test::flush_after_writes()) test::flush_and_compact(*session_);
    return rows ? std::move(*rows) : std::vector<Row>{};
  }
  // The message of a statement that must fail.
  std::string error_of(std::string_view text, const Params& params = {}) {
    auto rows = run(text, params);
    EXPECT_FALSE(rows.has_value()) << text;
    return rows ? std::string() : rows.error().to_string();
  }

  std::vector<StoredNode> nodes(std::string_view label = "") {
    auto found = Snapshot::capture_for_write(*session_).scan_label(label);
    EXPECT_TRUE(found.has_value());
    return found ? std::move(*found) : std::vector<StoredNode>{};
  }
  std::vector<EdgeRecord> edges(std::string_view type) {
    auto found = Snapshot::capture_for_write(*session_).scan_edge_type(type);
    EXPECT_TRUE(found.has_value());
    return found ? std::move(*found) : std::vector<EdgeRecord>{};
  }

  static const exec::NodeValue& node_of(const Row& row, std::string_view name) {
    const RuntimeValue* v = row.get(name);
    EXPECT_TRUE(v && v->as_node()) << name;
    return *v->as_node();
  }

  StoreHandle store_;
  Schema schema_;
  std::vector<VectorIndexDescriptor> vectors_;
  std::unique_ptr<WriterSession> session_;
  writer::WriteContext stats_;
  bool optimize_ = false;
};

}  // namespace velk::writer_test
