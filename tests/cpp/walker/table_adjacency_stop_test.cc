// The dense adjacency over the tables is built inside a query: a query that
// runs out of time or is cancelled stops the build with the error its reads
// give, keeps nothing, and leaves the next query free to build it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "storage/store/testing/fault_store.h"
#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

using namespace std::chrono_literals;
using testing::FaultStore;
using testing::StoreOp;
using Lines = std::vector<std::string>;

constexpr const char* kCount = "MATCH (a)-[:T]->(b)-[:T]->(c) RETURN count(*) AS n";

// A ring of 400 nodes over two node tables, two edge tables and the
// memtable, on a store whose reads the test watches. No engine caches:
// every table the build reads is a store read (reads 1 and 2 are the node
// tables, 3 and 4 the edge tables).
struct RingOnFaultStore {
  std::shared_ptr<FaultStore> store = std::make_shared<FaultStore>(InMemoryStore::create());
  MemtableGraph g;

  RingOnFaultStore() {
    auto s = WriterSession::open(StoreHandle{store, "", "ns"}, EngineCaches{});
    EXPECT_TRUE(s.has_value());
    g.session = std::move(*s);
    std::vector<NodeId> ids;
    for (int i = 0; i < 400; ++i) ids.push_back(make_id(static_cast<uint32_t>(i + 1)));
    for (int half : {0, 200}) {
      for (int i = half; i < half + 200; ++i) g.upsert(ids[i], "A", PropertyMap{{"k", Value::i64(i)}});
      for (int i = half; i < half + 199; ++i) g.edge("T", ids[i], ids[i + 1]);
      g.flush();
    }
    g.edge("T", ids[199], ids[200]);
    g.edge("T", ids[399], ids[0]);
    g.commit();
  }
};

enum class Stop { Deadline, Cancel };

TEST(TableAdjacencyStops, StoppedBuildKeepsNothingAndTheNextQueryBuilds) {
  struct Case {
    const char* name;
    Stop stop;
    uint64_t at_get;  // the store read during which the query stops
  };
  const Case cases[] = {
      {"deadline at the first table", Stop::Deadline, 1},
      {"deadline at the last edge table", Stop::Deadline, 4},
      {"cancelled at the first edge table", Stop::Cancel, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RingOnFaultStore ring;
    Snapshot snap = ring.g.snap();
    runtime::QueryContext ctx;
    if (c.stop == Stop::Deadline) ctx.deadline = std::chrono::steady_clock::now() + 1h;
    uint64_t gets = 0;
    ring.store->on(StoreOp::Get, [&] {
      if (++gets != c.at_get) return;
      if (c.stop == Stop::Deadline) {
        ctx.deadline = std::chrono::steady_clock::now();
      } else {
        ctx.cancel.cancel();
      }
    });
    auto stopped = run_on(snap, kCount, {}, &ctx);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_GE(gets, c.at_get);
    if (c.stop == Stop::Deadline) {
      EXPECT_EQ(stopped.error().kind(), ExecError::Kind::Timeout) << stopped.error().to_string();
    } else {
      const auto* storage = stopped.error().get_if<StorageError>();
      ASSERT_NE(storage, nullptr) << stopped.error().to_string();
      EXPECT_TRUE(storage->is_object_store(ObjectStoreError::Kind::Cancelled)) << storage->to_string();
    }
    ring.store->clear_rules();

    // Nothing of the stopped build is offered to other snapshots.
    EXPECT_EQ(ring.g.snap().table_adjacency(0).value(), nullptr);
    // The same snapshot, without a deadline, builds it and answers.
    EXPECT_EQ(lines(run_on(snap, kCount)), (Lines{"n=Integer(400)"}));
    const auto built = snap.table_adjacency(0).value();
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(ring.g.snap().table_adjacency(0).value(), built);
  }
}

// A table that cannot be read is not a stop: that snapshot gives up on the
// adjacency and the per-node reads answer, while a new snapshot builds.
TEST(TableAdjacencyStops, UnreadableTableStillRefusesForThatSnapshot) {
  RingOnFaultStore ring;
  Snapshot snap = ring.g.snap();
  ring.store->fail_nth(StoreOp::Get, 3, ObjectStoreError::generic("FaultStore", "injected"));
  runtime::QueryContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + 1h;
  EXPECT_EQ(lines(run_on(snap, kCount, {}, &ctx)), (Lines{"n=Integer(400)"}));
  EXPECT_EQ(snap.table_adjacency(uint64_t{1} << 40).value(), nullptr);
  EXPECT_NE(ring.g.snap().table_adjacency(uint64_t{1} << 40).value(), nullptr);
}

// One build at a time: a query waiting for another's build gives up at its
// own deadline instead of waiting for that build to end.
TEST(TableAdjacencyStops, WaitingForAnotherBuildEndsAtTheDeadline) {
  RingOnFaultStore ring;
  std::mutex mu;
  std::condition_variable cv;
  bool building = false, released = false;
  std::atomic<bool> held_once{false};
  ring.store->on(StoreOp::Get, [&] {
    if (held_once.exchange(true)) return;
    std::unique_lock lock(mu);
    building = true;
    cv.notify_all();
    // Bounded, so that a waiter that never gives up fails the test instead
    // of hanging it.
    cv.wait_for(lock, 10s, [&] { return released; });
  });
  std::atomic<bool> first_done{false};
  std::optional<ExecResult<std::vector<Row>>> first;
  std::thread builder([&] {
    first.emplace(run_on(ring.g.snap(), kCount));
    first_done = true;
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return building; }));
  }
  runtime::QueryContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + 30ms;
  auto waited = run_on(ring.g.snap(), kCount, {}, &ctx);
  const bool first_was_done = first_done;
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  builder.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind(), ExecError::Kind::Timeout);
  EXPECT_FALSE(first_was_done);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(lines(*first), (Lines{"n=Integer(400)"}));
}

}  // namespace
}  // namespace velk::walker_test
