#include <gtest/gtest.h>

#include <limits>

#include "storage/store/object_store_path.h"
#include "storage/store/paths.h"
#include "storage/store/store_handle.h"

namespace velk {
namespace {

StoreHandle handle(std::string prefix, std::string ns) { return StoreHandle{nullptr, std::move(prefix), std::move(ns)}; }

TEST(ObjectPathTest, EncodesPartsAndRefusesBadText) {
  struct Case {
    std::string_view raw;
    std::string_view encoded;
  };
  const Case cases[] = {
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a b", "a b"},
      {"x%y", "x%25y"},
      {"q?#*", "q%3F%23%2A"},
      {"<>[]\\^`{|}~\"", "%3C%3E%5B%5D%5C%5E%60%7B%7C%7D%7E%22"},
      {std::string_view("\x01\x7f\xc3\xa9", 4), "%01%7F%C3%A9"},
      {"a/b", "a%2Fb"},
      {"ok-_.=+,;:@!$&'()", "ok-_.=+,;:@!$&'()"},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectPath::encode_part(c.raw), c.encoded) << c.raw;

  for (std::string_view bad : {"/a", "a/", "a//b", "a/./b", "a/../b", "a b/c#d", "50%"})
    EXPECT_FALSE(ObjectPath::parse(bad).has_value()) << bad;
  auto ok = ObjectPath::parse("a/%2E%2E/b%20c");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->parts().size(), 3u);
}

TEST(ObjectPathTest, PrefixMatchesWholeParts) {
  auto p = ObjectPath::from_text("ns/wal/0001.wal");
  EXPECT_TRUE(p.starts_with_parts(ObjectPath::from_text("ns/wal")));
  EXPECT_TRUE(p.starts_with_parts(ObjectPath()));
  EXPECT_FALSE(p.starts_with_parts(ObjectPath::from_text("ns/wa")));
  EXPECT_EQ(p.filename(), "0001.wal");
}

TEST(PathsTest, JoinRules) {
  struct Case {
    std::string prefix, ns;
    std::vector<std::string_view> segs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "acme", {}, "acme"},
      {"", "acme", {"wal"}, "acme/wal"},
      {"tenants", "acme", {"manifest", "current.json"}, "tenants/acme/manifest/current.json"},
      {"a//b", "acme", {}, "a/b/acme"},
      {"a/b", "acme", {"", "x", ""}, "a/b/acme/x"},
      {"", "acme", {"sst/level0/f.parquet"}, "acme/sst/level0/f.parquet"},
      {"", "acme", {".", "..", "a b"}, "acme/%2E/%2E%2E/a b"},
      {"", "acme", {"x/../y"}, "acme/x/%2E%2E/y"},
  };
  for (const auto& c : cases) {
    auto h = handle(c.prefix, c.ns);
    EXPECT_EQ(paths::join(h, std::span<const std::string_view>(c.segs)).as_str(), c.want);
  }
  auto h = handle("", "acme");
  EXPECT_EQ(paths::join(h, {"sst/level0/f"}), paths::join(h, {"sst", "level0", "f"}));
  EXPECT_EQ(paths::join(h, paths::kMemtableSnapshot).as_str(), "acme/memtable_snapshot.bin");
}

TEST(PathsTest, NumberTemplates) {
  auto h = handle("p", "ns");
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(paths::manifest_pointer(h, 255).as_str(), "p/ns/manifest/pointer/p00000000000000ff.json");
  EXPECT_EQ(paths::manifest_pointer(h, 0).as_str(), "p/ns/manifest/pointer/p0000000000000000.json");
  EXPECT_EQ(paths::manifest_body(h, 1).as_str(), "p/ns/manifest/v0000000000000001.json");
  EXPECT_EQ(paths::manifest_body(h, max).as_str(), "p/ns/manifest/vffffffffffffffff.json");
  EXPECT_EQ(paths::wal_segment(h, 255).as_str(), "p/ns/wal/00000000000000ff.wal");
  EXPECT_EQ(paths::sst_level_dir(h, 3, "a-b-c.parquet").as_str(), "p/ns/sst/level3/a-b-c.parquet");
  EXPECT_EQ(paths::sst_level_dir(h, 0, "").as_str(), "p/ns/sst/level0");
  EXPECT_EQ(paths::table_file_name("id", "text-index", "ix", "slb"), "id-text-index-ix.slb");
}

}  // namespace
}  // namespace velk
