// Exact node records encoded while a load commits are what the flush stores
// only where they still match the memtable: nodes written again by a later
// small batch (never encoded ahead; some with the very same payload),
// deleted or written again by a later large batch read back as their newest
// version from the flushed table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/snapshot/snapshot.h"
#include "storage/session/writer_session.h"
#include "storage/sst/nodes/exact_records_ahead.h"
#include "storage/store/memory_store.h"

namespace velk::exact_ahead_session_test {
namespace {

NodeId ahead_node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0xa11ead, n)); }

// Mixed kinds, a missing property and a null.
PropertyMap ahead_props(uint64_t n, int round) {
  PropertyMap p{{"name", Value::str("n" + std::to_string(n) + "r" + std::to_string(round))}};
  if (n % 2) {
    p.insert("v", Value::i64(static_cast<int64_t>(n) * (round + 1)));
  } else {
    p.insert("v", Value::f64(static_cast<double>(n) / (round + 2)));
  }
  if (n % 7 == 0) p.insert("gone", Value::null());
  return p;
}

struct Want {
  PropertyMap props;
  uint64_t lsn = 0;
};

void check_flushed_reads(bool ahead_on) {
  if (ahead_on) {
    unsetenv(std::string(kExactRecordsAheadVar).c_str());
  } else {
    setenv(std::string(kExactRecordsAheadVar).c_str(), "0", 1);
  }
  auto opened = WriterSession::open(StoreHandle{InMemoryStore::create(), "", "ns"});
  unsetenv(std::string(kExactRecordsAheadVar).c_str());
  ASSERT_TRUE(opened) << opened.error().to_string();
  WriterSession& s = **opened;
  std::map<uint64_t, std::optional<Want>> model;
  auto upsert = [&](uint64_t n, int round) {
    PropertyMap props = ahead_props(n, round);
    auto lsn = s.upsert_node("A", ahead_node(n), NodeWriteRecord{props, 1, {}});
    ASSERT_TRUE(lsn) << lsn.error().to_string();
    model[n] = Want{std::move(props), *lsn};
  };
  auto commit = [&] {
    auto c = s.commit_batch();
    ASSERT_TRUE(c) << c.error().to_string();
  };
  // A large batch (encoded ahead), a small one over part of it (not), then
  // a large one over another part.
  for (uint64_t n = 0; n < 6000; ++n) upsert(n, 0);
  commit();
  for (uint64_t n = 0; n < 100; ++n) upsert(n * 3, 1);
  // Written again with the same properties: the same payload, a newer LSN.
  for (uint64_t n = 500; n < 600; ++n) upsert(n, 0);
  for (uint64_t n = 100; n < 140; ++n) {
    ASSERT_TRUE(s.tombstone_node(ahead_node(n * 3)));
    model[n * 3] = std::nullopt;
  }
  commit();
  for (uint64_t n = 1000; n < 6000; ++n) upsert(n, 2);
  for (uint64_t n = 6000; n < 6100; ++n) upsert(n, 2);
  commit();
  auto flushed = s.flush(s.manifest().schema);
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  ASSERT_TRUE(*flushed);

  std::vector<NodeId> ids;
  for (const auto& [n, want] : model) ids.push_back(ahead_node(n));
  auto got = Snapshot::capture(s).batch_lookup_nodes(ids);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), ids.size());
  size_t i = 0, wrong = 0;
  for (const auto& [n, want] : model) {
    const std::optional<StoredNode>& node = (*got)[i++];
    const bool same = want ? node && node->properties == want->props && node->lsn == want->lsn : !node;
    if (!same && ++wrong <= 3) ADD_FAILURE() << "node " << n << (want ? " differs" : " was deleted");
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(FlushExactAhead, FlushedNodesReadTheirNewestVersion) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "encoded ahead" : "encoded at flush");
    check_flushed_reads(on);
  }
}

}  // namespace
}  // namespace velk::exact_ahead_session_test
