#pragma once

// A writer session on a rule-driven memory store whose flushes write small
// fake tables, and prepared compactions made by hand from a basis.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "flush_fixture.h"
#include "storage/lsm_base/compaction_types.h"
#include "storage/session/writer_session.h"

namespace velk::compaction_test {

using flush_test::FakeBuild;
using flush_test::RuleStore;

inline NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x51, n)); }

struct Fixture {
  std::shared_ptr<RuleStore> rs = std::make_shared<RuleStore>();
  StoreHandle h{rs, "", "ns"};
  std::shared_ptr<FakeBuild> build = std::make_shared<FakeBuild>();
  std::unique_ptr<WriterSession> s;
  uint64_t next = 1;

  Fixture() {
    auto opened = WriterSession::open(h);
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    s = std::move(*opened);
  }

  // Commits a node and an edge, then flushes them into fake level-0 tables.
  void commit_and_flush() {
    const uint64_t i = next++;
    ASSERT_TRUE(s->upsert_node("Item", node(i), NodeWriteRecord{PropertyMap{}, 0, {}}).has_value());
    ASSERT_TRUE(s->upsert_edge("T", node(i), node(i + 1), PropertyMap{}, 0).has_value());
    auto r = s->flush(s->manifest().schema, build->options(build));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  std::vector<SstDescriptor> tables(SstKind kind) const {
    std::vector<SstDescriptor> out;
    for (const auto& d : s->manifest().ssts) {
      if (d.kind == kind) out.push_back(d);
    }
    return out;
  }

  void publish_successor(const std::function<void(Manifest&)>& change) {
    Manifest m = s->manifest().next_version(s->writer_id());
    change(m);
    ASSERT_TRUE(s->apply_schema_change(std::move(m), SchemaInstall::Drop).has_value());
  }
};

// A prepared compaction that changes nothing yet, prepared from `basis`.
inline PreparedCompaction prepared_from(const Manifest& basis) {
  PreparedCompaction p;
  p.basis_schema = basis.schema;
  p.basis_vector_indexes = basis.vector_indexes;
  p.basis_text_indexes = basis.text_indexes;
  p.basis_search_lsm = basis.search_lsm;
  p.basis_version = basis.version;
  return p;
}

// A merge of `inputs` into one table at level 1, prepared from `basis`.
inline PreparedCompaction merge_of(const Manifest& basis, const std::vector<SstDescriptor>& inputs, bool rewrite) {
  PreparedCompaction p = prepared_from(basis);
  SstDescriptor out = inputs.front();
  out.id = Uuid::new_v7();
  out.level = 1;
  out.path = "sst/level1/" + out.id.to_string() + "-merged";
  for (const auto& d : inputs) {
    p.removed_sst_ids.push_back(d.id);
    out.max_lsn = std::max(out.max_lsn, d.max_lsn);
  }
  p.new_ssts.push_back(out);
  p.bloom_sidecars_written = 1;
  if (rewrite) p.nodes_rewrites.push_back(NodesRewrite{inputs, out});
  return p;
}

}  // namespace velk::compaction_test
