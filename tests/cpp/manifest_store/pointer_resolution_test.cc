#include "storage/manifest_store/pointer_resolution.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace velk {
namespace {

using namespace manifest_store_test;
using testing::StoreOp;

bool is_pointer(const ObjectPath& p) { return p.as_str().find("/pointer/") != std::string::npos; }

TEST(PointerResolutionTest, ListedPointersNeedOneProbe) {
  StoreFixture f;
  auto ms = seed_versions(f.raw, 5, 2);
  auto r = manifest::resolve_pointer(f.h);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->pointer, pointer_for(f.raw, ms[5]));
  EXPECT_EQ(r->manifest, ms[5]);
  EXPECT_EQ(f.fault->calls(StoreOp::Head), 1u);  // p6, not found
  EXPECT_EQ(f.fault->calls(StoreOp::List), 1u);
  auto meta = f.mem->head(paths::manifest_pointer(f.raw, 5));
  ASSERT_TRUE(meta);
  EXPECT_EQ(r->pointer_e_tag, meta->e_tag);
  ASSERT_NE(r->sst_index, nullptr);
}

TEST(PointerResolutionTest, StartVersionWhenTheListingFallsShort) {
  struct Case {
    const char* name;
    std::function<bool(const ObjectPath&)> hide;
    bool drop_p0;
    std::uint64_t hint_version;  // the hint names this version's pointer
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"listing lags two pointers", [](const ObjectPath& p) { return p.as_str() >= "ns/manifest/pointer/p0000000000000004.json"; },
       false, 5, 5},
      {"empty listing, p0 present", is_pointer, false, 5, 5},
      {"empty listing, no p0, hint names 3", is_pointer, true, 3, 5},
  };
  for (const Case& c : cases) {
    StoreFixture f;
    auto ms = seed_versions(f.raw, 5, 1);
    ASSERT_TRUE(f.mem->put(paths::join(f.raw, paths::kCurrentPointer), Bytes(pointer_for(f.raw, ms[c.hint_version]).to_json())));
    if (c.drop_p0) {
      ASSERT_TRUE(f.mem->delete_object(paths::manifest_pointer(f.raw, 0)));
    }
    f.shaped->hide_from_list = c.hide;
    auto r = manifest::resolve_pointer(f.h);
    ASSERT_TRUE(r) << c.name << ": " << text_of(r);
    EXPECT_EQ(r->manifest.version, c.want) << c.name;
    EXPECT_EQ(r->manifest, ms[c.want]) << c.name;
  }
}

TEST(PointerResolutionTest, HintWhosePointerIsMissingIsReadItself) {
  StoreFixture f;
  Manifest m = make_manifest(7, 3);
  put_body(f.raw, m);
  f.put(paths::join(f.raw, paths::kCurrentPointer), pointer_for(f.raw, m).to_json());
  auto r = manifest::resolve_pointer(f.h);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->pointer.version, 7u);
  EXPECT_EQ(r->manifest, m);
}

TEST(PointerResolutionTest, PointerFileNames) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"p0000000000000005.json", 5},
      {"p+1f.json", 31},
      {"pFF.json", 255},
      {"pffffffffffffffff.json", ~std::uint64_t{0}},
      {"p10000000000000000.json", std::nullopt},  // beyond 64 bits
      {"p00000000000000001.json", 1},             // extra leading zeros fit
      {"p.json", std::nullopt},
      {"p+.json", std::nullopt},
      {"p1g.json", std::nullopt},
      {"p-1.json", std::nullopt},
      {"p++1.json", std::nullopt},
      {"p12.jsn", std::nullopt},
      {"q12.json", std::nullopt},
      {"p12.json.tmp", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(manifest::parse_pointer_file_name(name), want) << name;
}

TEST(PointerResolutionTest, StrayObjectsUnderThePointerPrefixAreIgnored) {
  StoreFixture f;
  auto ms = seed_versions(f.raw, 1);
  for (const char* stray : {"pzz.json", "p.json", "p3.txt", "notes"})
    f.put(paths::join(f.raw, {"manifest", "pointer", stray}), "junk");
  auto r = manifest::resolve_pointer(f.h);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->manifest, ms[1]);
}

TEST(PointerResolutionTest, NewNamespaceIsTheHintsNotFound) {
  StoreFixture f;
  auto r = manifest::resolve_pointer(f.h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found()) << text_of(r);
  EXPECT_TRUE(manifest::namespace_is_new(r.error()));
  EXPECT_EQ(r.error().get_if<ObjectStoreError>()->path, "ns/manifest/current.json");
}

TEST(PointerResolutionTest, DamagedNamespacesAreCorruptedNotNew) {
  {
    StoreFixture f;
    Manifest m = make_manifest(5, 1);
    m.version = 4;
    put_body(f.raw, make_manifest(4, 1));  // unrelated, must not be read
    ASSERT_TRUE(f.mem->put(paths::manifest_body(f.raw, 5), Bytes(*m.to_json())));
    m.version = 5;
    put_pointer(f.raw, m);
    auto r = manifest::resolve_pointer(f.h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_EQ(text_of(r),
              "corrupted artefact at ns/manifest/v0000000000000005.json: "
              "manifest version 4 does not match pointer version 5");
  }
  {
    StoreFixture f;
    seed_versions(f.raw, 2);
    ASSERT_TRUE(f.mem->delete_object(paths::manifest_body(f.raw, 2)));
    auto r = manifest::resolve_pointer(f.h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted) << text_of(r);
    EXPECT_FALSE(manifest::namespace_is_new(r.error()));
    EXPECT_NE(text_of(r).find("ns/manifest/v0000000000000002.json"), std::string::npos);
  }
}

TEST(PointerResolutionTest, ReadFailures) {
  const ObjectStoreError boom = ObjectStoreError::generic("FaultStore", "boom");
  struct Case {
    const char* name;
    std::function<void(StoreFixture&)> arrange;
    StorageError::Kind want;
  };
  const std::vector<Case> cases = {
      {"listing fails", [&](StoreFixture& f) { f.fault->fail_nth(StoreOp::List, 1, boom); },
       StorageError::Kind::ObjectStore},
      {"probe fails", [&](StoreFixture& f) { f.fault->fail_nth(StoreOp::Head, 1, boom); },
       StorageError::Kind::ObjectStore},
      {"pointer read fails", [&](StoreFixture& f) { f.fault->fail_nth(StoreOp::Get, 1, boom); },
       StorageError::Kind::ObjectStore},
      {"body read fails", [&](StoreFixture& f) { f.fault->fail_nth(StoreOp::Get, 2, boom); },
       StorageError::Kind::ObjectStore},
      {"pointer is not JSON",
       [](StoreFixture& f) { f.put(paths::manifest_pointer(f.raw, 2), "{nope"); }, StorageError::Kind::Json},
      {"body is not JSON", [](StoreFixture& f) { f.put(paths::manifest_body(f.raw, 2), "[]"); },
       StorageError::Kind::Json},
      // With p0 unknowable and no hint, the namespace must not look new.
      {"p0 HEAD fails, no hint",
       [&](StoreFixture& f) {
         f.shaped->hide_from_list = is_pointer;
         ASSERT_TRUE(f.mem->delete_object(paths::join(f.raw, paths::kCurrentPointer)));
         f.fault->fail_nth(StoreOp::Head, 1, boom);
       },
       StorageError::Kind::ObjectStore},
  };
  for (const Case& c : cases) {
    StoreFixture f;
    seed_versions(f.raw, 2);
    c.arrange(f);
    auto r = manifest::resolve_pointer(f.h);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.want) << c.name << ": " << text_of(r);
    EXPECT_FALSE(manifest::namespace_is_new(r.error())) << c.name;
  }
}

TEST(PointerResolutionTest, EndlessProbingIsStale) {
  StoreFixture f;
  seed_versions(f.raw, 0);
  f.shaped->every_head_exists = true;
  auto r = manifest::resolve_pointer(f.h);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r), "manifest pointer resolution is temporarily stale; retry");
  EXPECT_EQ(f.fault->calls(StoreOp::Head), manifest::kMaxPointerProbes);
}

}  // namespace
}  // namespace velk
