#include "storage/manifest_store/bootstrap.h"
#include "storage/manifest_store/claim.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/checksum.h"
#include "storage/wal/wal_segment.h"
#include "fixture.h"

namespace velk {
namespace {

using namespace manifest_store_test;
using testing::StoreOp;

// ---- bootstrap ----

TEST(BootstrapTest, WritesVersionZero) {
  StoreFixture f;
  const Uuid id = Uuid::new_v7();
  auto r = manifest::bootstrap(f.h, id);
  ASSERT_TRUE(r) << text_of(r);
  const ManifestPointer want{0, 0, "ns/manifest/v0000000000000000.json"};
  EXPECT_EQ(r->pointer, want);
  EXPECT_EQ(f.read(paths::join(f.raw, paths::kCurrentPointer)), want.to_json());
  auto back = manifest::resolve_pointer(f.raw);
  ASSERT_TRUE(back) << text_of(back);
  EXPECT_EQ(back->manifest, r->manifest);
  EXPECT_EQ(back->manifest.writer_id, id);
  EXPECT_EQ(back->manifest.epoch, 0u);
  EXPECT_TRUE(back->manifest.ssts.empty() && back->manifest.wal_segments.empty());
}

TEST(BootstrapTest, LeftoverBodyIsAcceptedExistingPointerIsNot) {
  StoreFixture f;
  put_body(f.raw, make_manifest(0, 0));
  ASSERT_TRUE(manifest::bootstrap(f.h, Uuid::new_v7()));
  auto again = manifest::bootstrap(f.h, Uuid::new_v7());
  EXPECT_EQ(text_of(again),
            "precondition failed: namespace 'ns' already bootstrapped: pointer "
            "ns/manifest/pointer/p0000000000000000.json exists");
}

TEST(BootstrapTest, StoreFailures) {
  const ObjectStoreError boom = ObjectStoreError::generic("FaultStore", "boom");
  for (std::uint64_t nth : {1u, 2u, 3u}) {
    StoreFixture f;
    f.fault->fail_nth(StoreOp::Put, nth, boom);
    auto r = manifest::bootstrap(f.h, Uuid::new_v7());
    EXPECT_EQ(text_of(r), "object store error: " + boom.to_string()) << nth;
    // A failed hint leaves a bootstrapped namespace behind.
    EXPECT_EQ(f.exists(paths::manifest_pointer(f.raw, 0)), nth == 3) << nth;
  }
}

TEST(BootstrapTest, RacingBootstrapsHaveOneWinner) {
  StoreFixture f;
  constexpr int kThreads = 8;
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      auto r = manifest::bootstrap(f.h, Uuid::new_v7());
      if (r) ok++;
      else if (r.error().kind() == StorageError::Kind::Precondition) refused++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
}

// ---- open ----

TEST(OpenNamespaceTest, NewExistingAndDamaged) {
  StoreFixture f;
  auto first = manifest::open_namespace(f.h);
  ASSERT_TRUE(first) << text_of(first);
  EXPECT_EQ(first->current.manifest.version, 0u);
  EXPECT_EQ(first->epoch, 0u);
  EXPECT_NE(first->writer_id, first->current.manifest.writer_id);

  auto second = manifest::open_namespace(f.h);
  ASSERT_TRUE(second) << text_of(second);
  EXPECT_EQ(second->current.manifest.version, 1u);
  EXPECT_EQ(second->epoch, 1u);

  // A pointer whose body is gone is damage, not a new namespace.
  ASSERT_TRUE(f.mem->delete_object(paths::manifest_body(f.raw, 1)));
  auto third = manifest::open_namespace(f.h);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), StorageError::Kind::Corrupted) << text_of(third);
  EXPECT_FALSE(f.exists(paths::manifest_pointer(f.raw, 2)));
}

TEST(OpenNamespaceTest, DataWithoutAPointerIsNotBootstrappedOver) {
  struct Case {
    std::vector<std::vector<std::string_view>> objects;  // segments under the namespace
    std::string found;  // "" when the namespace opens as new
  };
  const std::vector<Case> cases = {
      {{}, ""},
      // What an interrupted bootstrap leaves, and objects of no known kind.
      {{{"manifest", "v0000000000000000.json"}, {"notes.txt"}, {"other", "x.wal"}}, ""},
      {{{"wal", "0000000000000001.wal"}, {"wal", "0000000000000002.wal"}},
       "2 WAL segment(s) (first ns/wal/0000000000000001.wal)"},
      {{{"manifest", "v0000000000000000.json"}, {"manifest", "v0000000000000003.json"}},
       "1 manifest body(ies) (first ns/manifest/v0000000000000003.json)"},
      {{{"sst", "level0", "a-nodes.parquet"}}, "1 table object(s) (first ns/sst/level0/a-nodes.parquet)"},
      {{{"memtable_snapshot.bin"}}, "1 memtable snapshot(s) (first ns/memtable_snapshot.bin)"},
      {{{"wal", "0000000000000001.wal"}, {"sst", "level1", "b.edges"}},
       "1 WAL segment(s) (first ns/wal/0000000000000001.wal), 1 table object(s) (first ns/sst/level1/b.edges)"},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    for (const auto& segs : c.objects) {
      const ObjectPath path = paths::join(f.raw, segs);
      f.put(path, path == paths::manifest_body(f.raw, 0) ? *make_manifest(0, 0).to_json() : "x");
    }
    auto r = manifest::open_namespace(f.h);
    if (c.found.empty()) {
      ASSERT_TRUE(r) << text_of(r);
      EXPECT_EQ(r->current.manifest.version, 0u);
      continue;
    }
    ASSERT_FALSE(r) << c.found;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_EQ(r.error().to_string(),
              "corrupted artefact at ns: no manifest pointer resolves, but the namespace holds " + c.found +
                  "; its manifest chain is damaged, so it is not opened as a new namespace");
    EXPECT_FALSE(f.exists(paths::manifest_pointer(f.raw, 0)));
  }
}

// ---- claim ----

// Versions 0..7 with epoch 3; counts the puts of each body.
struct ClaimFixture : StoreFixture {
  std::vector<Manifest> ms = seed_versions(raw, 7, 3);
  std::map<std::uint64_t, int> body_puts;
  std::function<void(std::uint64_t version, int nth)> on_body_put;

  ClaimFixture() {
    shaped->before_put = [this](const ObjectPath& p) {
      for (std::uint64_t v = 0; v < 16; ++v)
        if (p == paths::manifest_body(raw, v)) {
          int n = ++body_puts[v];
          if (on_body_put) on_body_put(v, n);
        }
    };
  }

  // Another writer's body of version 8 on top of 7, never given a pointer.
  Manifest orphan(std::uint64_t epoch = 3) const {
    Manifest m = ms[7].next_version(Uuid::new_v7());
    m.epoch = epoch;
    return m;
  }

  // A WAL segment object with records up to `last_lsn`; its descriptor.
  WalSegmentDescriptor wal(std::uint64_t seq, std::uint64_t last_lsn, bool store_it = true) {
    std::vector<WalRecord> recs = {{last_lsn - 1, Bytes("a")}, {last_lsn, Bytes("b")}};
    std::string bytes = *wal::encode_segment(recs);
    if (store_it) put(paths::wal_segment(raw, seq), bytes);
    return WalSegmentDescriptor{seq, paths::wal_segment(raw, seq).as_str(), last_lsn, checksum::xxh3_64(bytes)};
  }

  SstDescriptor sst(const std::string& rel, bool store_it = true) {
    SstDescriptor d;
    d.id = Uuid::new_v7();
    d.path = rel;
    d.row_count = 3;
    if (store_it) put(paths::join(raw, {rel}), "table");
    return d;
  }
};

TEST(ClaimTest, RaisesTheEpochWithFreshIds) {
  ClaimFixture f;
  auto r = manifest::load(f.h);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->current.manifest.version, 8u);
  EXPECT_EQ(r->current.manifest.epoch, 4u);
  EXPECT_EQ(r->epoch, 4u);
  EXPECT_EQ(r->current.pointer, (ManifestPointer{8, 4, "ns/manifest/v0000000000000008.json"}));
  EXPECT_EQ(r->writer_id.version(), 7u);
  EXPECT_EQ(r->current.manifest.writer_id.version(), 7u);
  EXPECT_NE(r->writer_id, r->current.manifest.writer_id);
  EXPECT_NE(r->current.manifest.writer_id, f.ms[7].writer_id);
  EXPECT_EQ(manifest::resolve_pointer(f.raw)->manifest, r->current.manifest);

  // The writer that held epoch 3 is fenced at its next publication.
  auto stale = manifest::publish(f.ms[7].next_version(f.ms[7].writer_id), f.h, ManifestWriter{f.ms[7].writer_id, 3},
                                 *manifest::resolve_pointer(f.raw));
  EXPECT_EQ(text_of(stale), "writer fenced: local epoch 3, current epoch 4");
}

TEST(ClaimTest, CompleteOrphanIsAdoptedAfterNineLosses) {
  ClaimFixture f;
  Manifest o = f.orphan();
  o.wal_segments.push_back(f.wal(1, 12));
  o.ssts.push_back(f.sst("sst/level0/a.sst"));
  SstDescriptor with_pages = f.sst("sst/level0/b.sst");
  NodePropertyPagesDescriptor pages;
  pages.id = pages.parent_sst_id = with_pages.id;
  pages.path = "sst/level0/b.pages";
  pages.size_bytes = 300;
  pages.node_count = with_pages.row_count;
  f.put(paths::join(f.raw, {pages.path}), std::string(300, 'p'));
  with_pages.node_locator = NodeLocatorDescriptor{"sst/level0/b.loc", 1, 1, pages};
  o.ssts.push_back(with_pages);
  put_body(f.raw, o);

  auto r = manifest::load(f.h);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(f.body_puts[8], 9);
  EXPECT_EQ(r->current.manifest.version, 9u);
  EXPECT_EQ(r->epoch, 4u);
  // Pointer 8 carries the orphan's own epoch and names its body.
  EXPECT_EQ(f.read(paths::manifest_pointer(f.raw, 8)), pointer_for(f.raw, o).to_json());
  EXPECT_EQ(r->current.manifest.wal_segments, o.wal_segments);
  // The hint follows the newest pointer written.
  EXPECT_EQ(f.read(paths::join(f.raw, paths::kCurrentPointer)), r->current.pointer.to_json());
}

TEST(ClaimTest, IncompleteOrphansAreDeleted) {
  struct Case {
    const char* name;
    std::function<void(ClaimFixture&, Manifest&)> shape;
  };
  const std::vector<Case> cases = {
      {"epoch below current", [](ClaimFixture&, Manifest& o) { o.epoch = 2; }},
      {"table missing", [](ClaimFixture& f, Manifest& o) { o.ssts.push_back(f.sst("sst/level0/x.sst", false)); }},
      {"wal path differs",
       [](ClaimFixture& f, Manifest& o) {
         auto d = f.wal(1, 5);
         d.path = "ns/wal/1.wal";
         o.wal_segments.push_back(d);
       }},
      {"wal hash differs",
       [](ClaimFixture& f, Manifest& o) {
         auto d = f.wal(1, 5);
         *d.xxh3 ^= 1;
         o.wal_segments.push_back(d);
       }},
      {"wal hash absent",
       [](ClaimFixture& f, Manifest& o) {
         auto d = f.wal(1, 5);
         d.xxh3.reset();
         o.wal_segments.push_back(d);
       }},
      {"wal last lsn differs",
       [](ClaimFixture& f, Manifest& o) {
         auto d = f.wal(1, 5);
         d.last_lsn = 6;
         o.wal_segments.push_back(d);
       }},
      {"property pages too small",
       [](ClaimFixture& f, Manifest& o) {
         SstDescriptor s = f.sst("sst/level0/c.sst");
         NodePropertyPagesDescriptor pages;
         pages.id = pages.parent_sst_id = s.id;
         pages.path = "sst/level0/c.pages";
         pages.size_bytes = 100;
         pages.node_count = s.row_count;
         f.put(paths::join(f.raw, {pages.path}), std::string(100, 'p'));
         s.node_locator = NodeLocatorDescriptor{"sst/level0/c.loc", 1, 1, pages};
         o.ssts.push_back(s);
       }},
      {"property pages of another table",
       [](ClaimFixture& f, Manifest& o) {
         SstDescriptor s = f.sst("sst/level0/d.sst");
         NodePropertyPagesDescriptor pages;
         pages.id = s.id;
         pages.parent_sst_id = Uuid::new_v7();
         pages.path = "sst/level0/d.pages";
         pages.size_bytes = 300;
         pages.node_count = s.row_count;
         f.put(paths::join(f.raw, {pages.path}), std::string(300, 'p'));
         s.node_locator = NodeLocatorDescriptor{"sst/level0/d.loc", 1, 1, pages};
         o.ssts.push_back(s);
       }},
  };
  for (const Case& c : cases) {
    ClaimFixture f;
    Manifest o = f.orphan();
    c.shape(f, o);
    put_body(f.raw, o);
    auto r = manifest::load(f.h);
    ASSERT_TRUE(r) << c.name << ": " << text_of(r);
    EXPECT_EQ(f.body_puts[8], 10) << c.name;  // nine losses, then the claim's own body
    EXPECT_EQ(r->current.manifest.version, 8u) << c.name;
    EXPECT_EQ(r->current.manifest.epoch, 4u) << c.name;
  }
}

TEST(ClaimTest, MissingWalSegmentIsBlockedWithAnEmptyOne) {
  ClaimFixture f;
  Manifest o = f.orphan();
  o.wal_segments.push_back(f.wal(3, 9, /*store_it=*/false));
  put_body(f.raw, o);
  auto r = manifest::load(f.h);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->current.manifest.version, 8u);
  EXPECT_TRUE(r->current.manifest.wal_segments.empty());
  // The late writer of segment 3 can no longer create it.
  auto seg = wal::decode_segment(3, Bytes(f.read(paths::wal_segment(f.raw, 3))));
  ASSERT_TRUE(seg) << text_of(seg);
  EXPECT_TRUE(seg->records.empty());
}

TEST(ClaimTest, OrphanChecksRunOutAfterFour) {
  ClaimFixture f;
  put_body(f.raw, f.orphan(/*epoch=*/1));
  // The orphan never goes away: its deletion "finds nothing".
  f.fault->fail_always(StoreOp::Delete, ObjectStoreError::not_found("x", "gone"));
  auto r = manifest::load(f.h);
  EXPECT_EQ(text_of(r),
            "orphan manifest body blocks claim: a body exists at version 8 but the pointer never advanced to it");
  EXPECT_EQ(f.fault->calls(StoreOp::Delete), 4u);
  // Nine losses before the first check, eight before each later one.
  EXPECT_EQ(f.body_puts[8], 9 + 4 * 8);
}

TEST(ClaimTest, LossCountStartsAgainAtEachVersion) {
  // Eight losses at 7 (an orphan 8), then 8 is published by its writer and an
  // orphan 9 costs seven more losses before it goes away. A count carried over
  // from 7 would have run an orphan check at 8 and adopted 9.
  ClaimFixture f;
  Manifest o8 = f.orphan();
  put_body(f.raw, o8);
  Manifest o9 = o8.next_version(o8.writer_id);
  f.on_body_put = [&](std::uint64_t v, int n) {
    if (v == 8 && n == 8) {
      put_pointer(f.raw, o8);
      put_body(f.raw, o9);
    }
    if (v == 9 && n == 8) {
      ASSERT_TRUE(f.mem->delete_object(paths::manifest_body(f.raw, 9)));
    }
  };
  auto r = manifest::load(f.h);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(f.body_puts[8], 8);
  EXPECT_EQ(f.body_puts[9], 8);
  EXPECT_EQ(r->current.manifest.version, 9u);
  EXPECT_EQ(r->current.manifest.epoch, 4u);
}

TEST(ClaimTest, HigherEpochMeanwhileIsFenced) {
  ClaimFixture f;
  f.on_body_put = [&](std::uint64_t v, int n) {
    if (v == 8 && n == 1) {
      Manifest theirs = f.ms[7].next_version(Uuid::new_v7());
      theirs.epoch = 5;
      put_body(f.raw, theirs);
      put_pointer(f.raw, theirs);
    }
  };
  EXPECT_EQ(text_of(manifest::load(f.h)), "writer fenced: local epoch 3, current epoch 5");
}

TEST(ClaimTest, OrphanCheckStoreFailures) {
  const ObjectStoreError boom = ObjectStoreError::generic("FaultStore", "boom");
  ClaimFixture f;
  put_body(f.raw, f.orphan(/*epoch=*/1));
  f.fault->fail_always(StoreOp::Delete, boom);
  EXPECT_EQ(text_of(manifest::load(f.h)), "object store error: " + boom.to_string());
  EXPECT_TRUE(f.exists(paths::manifest_body(f.raw, 8)));
}

}  // namespace
}  // namespace velk
