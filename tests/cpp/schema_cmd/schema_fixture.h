#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/write/writer.h"
#include "query/parser/parser.h"
#include "query/plan/analyses.h"
#include "query/plan/lower.h"
#include "query/schema/schema_commands.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"

namespace velk::schema_test {

using query::schema::execute_schema_command;
using query::schema::SchemaCommandOutput;

inline NodeId nid(uint8_t n) {
  Uuid::Bytes b{};
  b[15] = n;
  return NodeId(b);
}

inline PropertyMap props(std::initializer_list<std::pair<std::string, Value>> items) {
  PropertyMap m;
  for (const auto& [k, v] : items) m.insert(k, v);
  return m;
}

// A writer session over an in-memory namespace, with helpers to run schema
// commands and write statements as the query pipeline does.
class SchemaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = StoreHandle{InMemoryStore::create(), "", "ns"};
    reopen();
  }

  void reopen() {
    session_.reset();
    auto s = WriterSession::open(store_);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    session_ = std::move(*s);
  }

  // Manifest pointer objects in the store: one per published version.
  size_t pointers() const {
    size_t n = 0;
    for (const auto& meta : store_.store->list(paths::join(store_, {"manifest", "pointer"}))) n += meta.has_value();
    return n;
  }

  StorageResult<SchemaCommandOutput> schema(std::string_view text) {
    auto stmt = parser::parse_text(text);
    EXPECT_TRUE(stmt.has_value()) << text;
    if (!stmt) return std::unexpected(StorageError::invariant("parse error"));
    EXPECT_EQ(stmt->query.clauses.size(), 1u) << text;
    return execute_schema_command(*session_, session_->caches().cache_set.value_or(client_cache_set(1 << 20)), stmt->query.clauses.at(0));
  }
  // A command that must succeed; returns how many versions it published.
  size_t ok(std::string_view text) {
    const size_t before = pointers();
    auto r = schema(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
    return pointers() - before;
  }
  // The text of a command that must fail, which must publish nothing.
  std::string refused(std::string_view text) {
    const size_t before = pointers();
    const uint64_t version = session_->manifest().version;
    auto r = schema(text);
    EXPECT_FALSE(r.has_value()) << text;
    EXPECT_EQ(pointers(), before) << text;
    EXPECT_EQ(session_->manifest().version, version) << text;
    return r ? std::string() : r.error().to_string();
  }

  // One write statement; a failure discards the batch.
  exec::ExecResult<std::vector<exec::Row>> run(std::string_view text) {
    auto stmt = parser::parse_text(text);
    EXPECT_TRUE(stmt.has_value()) << text;
    if (!stmt) return std::unexpected(exec::ExecError::runtime("parse error"));
    auto plan = plan::lower::lower_union(*stmt, true);
    EXPECT_TRUE(plan.has_value()) << text;
    if (!plan) return std::unexpected(exec::ExecError::runtime("lower error"));
    const plan::ExecContext ctx = plan::build_exec_context(*plan);
    writer::WriteContext stats;
    auto rows = writer::execute_write(*plan, *session_, {}, stats, ctx, true);
    if (!rows) StagedWrites::discard(*session_);
    return rows;
  }
  void commit(std::string_view text) {
    auto rows = run(text);
    ASSERT_TRUE(rows.has_value()) << text << ": " << (rows ? "" : rows.error().to_string());
    ASSERT_TRUE(session_->commit_batch().has_value());
  }
  std::string write_error(std::string_view text) {
    auto rows = run(text);
    EXPECT_FALSE(rows.has_value()) << text;
    return rows ? std::string() : rows.error().to_string();
  }

  void upsert(uint8_t n, std::string_view label, PropertyMap p) {
    ASSERT_TRUE(session_->upsert_node(label, nid(n), NodeWriteRecord{std::move(p), 0, {}}).has_value());
  }
  void commit_batch() { ASSERT_TRUE(session_->commit_batch().has_value()); }

  StoreHandle store_;
  std::unique_ptr<WriterSession> session_;
};

}  // namespace velk::schema_test
