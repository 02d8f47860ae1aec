#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "index_build_test_util.h"
#include "storage/lsm/index_scratch.h"
#include "storage/lsm/legacy_property_sidecar.h"

namespace velk {
namespace {

using test::id_bytes;
using test::nid;

std::string u64le(uint64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

std::string file_bytes(SpoolFile& f, uint64_t len) {
  std::string out(len, '\0');
  EXPECT_TRUE(f.read_at(0, std::span(reinterpret_cast<uint8_t*>(out.data()), len)).has_value());
  return out;
}

TEST(LegacyPropertySidecarTest, LimitSetting) {
  struct Case {
    const char* value;
    std::optional<std::optional<uint64_t>> limit;  // outer none: an error
    std::string error;
  };
  const Case cases[] = {
      {nullptr, std::optional<uint64_t>(UINT64_MAX), ""},
      {"0", std::optional<uint64_t>(), ""},
      {"+42", std::optional<uint64_t>(42), ""},
      {"37", std::optional<uint64_t>(37), ""},
      {" 42", std::nullopt, "invalid VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES= 42: invalid digit found in string"},
      {"-0", std::nullopt, "invalid VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES=-0: invalid digit found in string"},
      {"+", std::nullopt, "invalid VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES=+: invalid digit found in string"},
      {"", std::nullopt, "invalid VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES=: cannot parse integer from empty string"},
      {"18446744073709551616", std::nullopt,
       "invalid VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES=18446744073709551616: number too large to fit in target type"},
      {"\xff", std::nullopt, "VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto r = legacy_property_index_max_bytes_from(c.value);
    if (c.limit) {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(*r, *c.limit);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), StorageError::precondition(c.error));
    }
  }
}

TEST(LegacyPropertySidecarTest, LimitsBelowTheHeaderFailAtOpen) {
  test::SpoolDir dir;
  for (uint64_t limit : {1, 7}) {
    auto w = LegacyPropertySidecarWriter::open(limit);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), StorageError::precondition(fmt::format(
                             "legacy property sidecar requires 8 bytes, above "
                             "VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES={}",
                             limit)));
  }
  // Exactly the header: the empty map.
  auto w = LegacyPropertySidecarWriter::open(8);
  ASSERT_TRUE(w.has_value());
  auto [file, len] = *std::move(*w).finish();
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(file_bytes(file, 8), u64le(0));
}

TEST(LegacyPropertySidecarTest, UniqueEntriesUpToTheLimit) {
  test::SpoolDir dir;
  // 8 + 8 + 5 + 16: the object may reach the limit exactly.
  auto w = LegacyPropertySidecarWriter::open(37);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->push_unique_entry("alpha", index_node_key(nid(1))).has_value());
  auto second = w->push_unique_entry("bravo", index_node_key(nid(2)));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), StorageError::precondition("legacy property sidecar requires 45 bytes, above "
                                                       "VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES=37"));

  auto ok = LegacyPropertySidecarWriter::open(UINT64_MAX);
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->push_unique_entry("alpha", index_node_key(nid(1))).has_value());
  auto [file, len] = *std::move(*ok).finish();
  EXPECT_EQ(len, 37u);
  EXPECT_EQ(file_bytes(file, len), u64le(1) + u64le(5) + "alpha" + id_bytes({1}));
}

TEST(LegacyPropertySidecarTest, PostingEntriesFromMemoryAndFile) {
  test::SpoolDir dir;
  auto w = LegacyPropertySidecarWriter::open(UINT64_MAX);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->push_posting_entry("a", id_bytes({1, 2})).has_value());
  SpoolFile posting;
  ASSERT_TRUE(posting.write_all(id_bytes({3, 4})).has_value());
  ASSERT_TRUE(w->push_posting_entry("b", posting, 32, id_bytes({5})).has_value());
  EXPECT_EQ(w->push_posting_entry("c", "12345").error(),
            StorageError::invariant("legacy equality posting is not NodeId-aligned"));
  auto [file, len] = *std::move(*w).finish();
  const std::string want = u64le(2) + u64le(1) + "a" + u64le(2) + id_bytes({1, 2}) + u64le(1) + "b" + u64le(3) +
                           id_bytes({3, 4, 5});
  EXPECT_EQ(len, want.size());
  EXPECT_EQ(file_bytes(file, len), want);
}

}  // namespace
}  // namespace velk
