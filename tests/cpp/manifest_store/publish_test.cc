#include "storage/manifest_store/publish.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace velk {
namespace {

using namespace manifest_store_test;
using testing::StoreOp;

// Versions 0..4 with epoch 2, and the resolved version 4 as the base.
struct PublishFixture : StoreFixture {
  std::vector<Manifest> ms = seed_versions(raw, 4, 2);
  ResolvedManifest base = *manifest::resolve_pointer(raw);
  Uuid me = Uuid::new_v7();
  ManifestWriter writer{me, 2};

  Manifest next() const { return base.manifest.next_version(me); }
};

TEST(PublishTest, PublishesBodyPointerAndHint) {
  PublishFixture f;
  Manifest m = f.next();
  auto r = manifest::publish(m, f.h, f.writer, f.base);
  ASSERT_TRUE(r) << text_of(r);
  const ManifestPointer want{5, 2, "ns/manifest/v0000000000000005.json"};
  EXPECT_EQ(r->pointer, want);
  EXPECT_EQ(r->manifest, m);
  EXPECT_EQ(f.read(paths::manifest_pointer(f.raw, 5)), want.to_json());
  EXPECT_EQ(f.read(paths::join(f.raw, paths::kCurrentPointer)), want.to_json());
  EXPECT_EQ(r->pointer_e_tag, f.mem->head(paths::manifest_pointer(f.raw, 5))->e_tag);
  ASSERT_NE(r->sst_index, nullptr);
  auto back = manifest::resolve_pointer(f.raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->manifest, m);
}

TEST(PublishTest, RefusalsComeBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::uint64_t version;
    std::uint64_t new_epoch;
    std::uint64_t writer_epoch;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"version skips", 6, 2, 2, "invariant violation: new manifest version 6 must be 5 (base + 1)"},
      {"version repeats", 4, 2, 2, "invariant violation: new manifest version 4 must be 5 (base + 1)"},
      {"epoch regresses", 5, 1, 2, "invariant violation: new epoch 1 cannot regress below base epoch 2"},
      {"writer fenced", 5, 2, 1, "writer fenced: local epoch 1, current epoch 2"},
  };
  for (const Case& c : cases) {
    PublishFixture f;
    Manifest m = f.next();
    m.version = c.version;
    m.epoch = c.new_epoch;
    auto r = manifest::publish(m, f.h, ManifestWriter{f.me, c.writer_epoch}, f.base);
    EXPECT_EQ(text_of(r), c.want) << c.name;
    EXPECT_EQ(f.fault->calls(StoreOp::Put), 0u) << c.name;
    EXPECT_FALSE(f.exists(paths::manifest_body(f.raw, 5))) << c.name;
  }
}

TEST(PublishTest, TopmostBaseVersionHasNoSuccessor) {
  PublishFixture f;
  f.base.manifest.version = f.base.pointer.version = ~std::uint64_t{0};
  Manifest m = f.next();  // wraps to version 0
  EXPECT_EQ(text_of(manifest::publish(m, f.h, f.writer, f.base)),
            "invariant violation: new manifest version 0 must be 18446744073709551616 (base + 1)");
  EXPECT_EQ(f.fault->calls(StoreOp::Put), 0u);
}

TEST(PublishTest, IdenticalBodyIsAcceptedAndDifferentOneLoses) {
  // A body of the very same value left by an earlier attempt.
  {
    PublishFixture f;
    Manifest m = f.next();
    put_body(f.raw, m);
    auto r = manifest::publish(m, f.h, f.writer, f.base);
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->pointer.version, 5u);
  }
  // Same value, different bytes (members reordered): still the same manifest.
  {
    PublishFixture f;
    Manifest m = f.next();
    std::string json = *m.to_json();
    ASSERT_EQ(json.back(), '}');
    json.insert(json.size() - 1, ",\"unknown_member\":1");
    f.put(paths::manifest_body(f.raw, 5), json);
    EXPECT_TRUE(manifest::publish(m, f.h, f.writer, f.base)) << "value-equal body";
  }
  // Published twice: the second attempt finds its body but not its pointer.
  {
    PublishFixture f;
    Manifest m = f.next();
    ASSERT_TRUE(manifest::publish(m, f.h, f.writer, f.base));
    EXPECT_EQ(text_of(manifest::publish(m, f.h, f.writer, f.base)),
              "manifest commit lost CAS race; expected version 4, found 5");
  }
  // Another writer's body at the same version.
  for (std::uint64_t other_epoch : {2u, 3u}) {
    PublishFixture f;
    Manifest theirs = f.base.manifest.next_version(Uuid::new_v7());
    theirs.epoch = other_epoch;
    put_body(f.raw, theirs);
    put_pointer(f.raw, theirs);
    auto r = manifest::publish(f.next(), f.h, f.writer, f.base);
    ASSERT_FALSE(r);
    if (other_epoch == 2)
      EXPECT_EQ(r.error(), StorageError(StorageError::ManifestCommitCas{4, 5}));
    else
      EXPECT_EQ(r.error(), StorageError(StorageError::Fenced{2, 3}));
    EXPECT_EQ(*manifest::resolve_pointer(f.raw)->manifest.to_json(), *theirs.to_json());
  }
  // An orphan body that does not parse is a different body too.
  {
    PublishFixture f;
    f.put(paths::manifest_body(f.raw, 5), "garbage");
    EXPECT_EQ(text_of(manifest::publish(f.next(), f.h, f.writer, f.base)),
              "manifest commit lost CAS race; expected version 4, found 5");
    EXPECT_FALSE(f.exists(paths::manifest_pointer(f.raw, 5)));
  }
}

TEST(PublishTest, PointerConflictReportsTheResolvedVersion) {
  PublishFixture f;
  Manifest m = f.next();
  auto ptr = manifest::write_body(f.h, f.writer, f.base, m);
  ASSERT_TRUE(ptr) << text_of(ptr);
  // Meanwhile someone else publishes 5 and 6 (their body at 5 replaced ours).
  Manifest five = f.base.manifest.next_version(Uuid::new_v7());
  put_body(f.raw, five);
  put_pointer(f.raw, five);
  Manifest six = five.next_version(five.writer_id);
  put_body(f.raw, six);
  put_pointer(f.raw, six);
  auto r = manifest::swap_pointer(m, *ptr, f.h, f.writer, f.base);
  EXPECT_EQ(text_of(r), "manifest commit lost CAS race; expected version 4, found 6");
}

TEST(PublishTest, StoreFailuresOfEachStep) {
  const ObjectStoreError boom = ObjectStoreError::generic("FaultStore", "boom");
  struct Case {
    const char* name;
    StoreOp op;
    std::uint64_t nth;
    bool body_left, pointer_left, hint_moved;
  };
  const std::vector<Case> cases = {
      {"body put", StoreOp::Put, 1, false, false, false},
      {"pointer put", StoreOp::Put, 2, true, false, false},
      {"hint put", StoreOp::Put, 3, true, true, false},
  };
  for (const Case& c : cases) {
    PublishFixture f;
    f.fault->fail_nth(c.op, c.nth, boom);
    auto r = manifest::publish(f.next(), f.h, f.writer, f.base);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::ObjectStore) << c.name;
    EXPECT_EQ(f.exists(paths::manifest_body(f.raw, 5)), c.body_left) << c.name;
    EXPECT_EQ(f.exists(paths::manifest_pointer(f.raw, 5)), c.pointer_left) << c.name;
    EXPECT_EQ(f.read(paths::join(f.raw, paths::kCurrentPointer)).find("v0000000000000005") != std::string::npos,
              c.hint_moved)
        << c.name;
    // Pointer created means published, whatever the hint says.
    EXPECT_EQ(manifest::resolve_pointer(f.raw)->manifest.version, c.pointer_left ? 5u : 4u) << c.name;
  }
  // Reading back an existing body fails.
  PublishFixture f;
  put_body(f.raw, f.base.manifest.next_version(Uuid::new_v7()));
  f.fault->fail_nth(StoreOp::Get, 1, boom);
  auto r = manifest::publish(f.next(), f.h, f.writer, f.base);
  EXPECT_EQ(text_of(r), "object store error: " + boom.to_string());
}

}  // namespace
}  // namespace velk
