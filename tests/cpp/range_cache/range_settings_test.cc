#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/blake3.h"
#include "storage/range_cache/range_cache.h"
#include "storage/range_cache/range_cache_settings.h"
#include "storage/range_cache/range_key.h"

namespace velk {
namespace {

cache_config::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const char* kConfig = "invalid immutable range cache configuration: ";

TEST(RangeCacheSettings, FromEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    uint64_t ram;
    // Either the error text after the configuration prefix, or checks.
    std::string error;
    std::optional<RangeCacheSettings> want = std::nullopt;
    bool none = false;
  };
  RangeCacheSettings mem;
  mem.namespace_ = "memory-only";
  mem.ram_budget_bytes = 67108864;
  mem.max_entry_bytes = 4194304;
  mem.page_bytes = 262144;
  RangeCacheSettings disk = mem;
  disk.namespace_ = "prod";
  disk.disk_path = "/tmp/x";
  disk.disk_capacity_bytes = 1073741824;
  disk.disk_block_bytes = 16777216;
  disk.disk_write_buffer_bytes = 16777216;
  RangeCacheSettings mended = disk;
  mended.ram_budget_bytes = 22605091;
  mended.disk_write_buffer_bytes = 5648384;  // 5651272 rounded down to 4096
  const std::map<std::string, std::string> disk_env = {{"VELKDB_NVME_CACHE_PATH", " /tmp/x "},
                                                       {"VELKDB_NVME_CACHE_MAX_BYTES", "1073741824"},
                                                       {"VELKDB_RANGE_CACHE_NAMESPACE", "prod"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto e = disk_env;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, 67108864, "", mem},
      {"no budget, garbage not read", {{"VELKDB_RANGE_CACHE_PAGE_BYTES", "x"}, {"VELKDB_RANGE_CACHE_NAMESPACE", ""}}, 0,
       "", std::nullopt, true},
      {"no budget still checks the disk pair", {{"VELKDB_NVME_CACHE_MAX_BYTES", "x"}}, 0,
       "VELKDB_NVME_CACHE_MAX_BYTES must be an exact byte count: invalid digit found in string"},
      {"path without capacity", {{"VELKDB_NVME_CACHE_PATH", "/tmp/x"}}, 0,
       "VELKDB_NVME_CACHE_PATH requires a non-zero VELKDB_NVME_CACHE_MAX_BYTES"},
      {"capacity without path", {{"VELKDB_NVME_CACHE_MAX_BYTES", " +1048576 "}}, 67108864,
       "VELKDB_NVME_CACHE_MAX_BYTES requires VELKDB_NVME_CACHE_PATH"},
      {"underscore", {{"VELKDB_NVME_CACHE_MAX_BYTES", "1_000"}}, 1,
       "VELKDB_NVME_CACHE_MAX_BYTES must be an exact byte count: invalid digit found in string"},
      {"negative", {{"VELKDB_NVME_CACHE_MAX_BYTES", "-1"}}, 1,
       "VELKDB_NVME_CACHE_MAX_BYTES must be an exact byte count: invalid digit found in string"},
      {"too large", {{"VELKDB_NVME_CACHE_MAX_BYTES", "18446744073709551616"}}, 1,
       "VELKDB_NVME_CACHE_MAX_BYTES must be an exact byte count: number too large to fit in target type"},
      {"blank path is no path", {{"VELKDB_NVME_CACHE_PATH", "   "}}, 67108864, "", mem},
      {"tiny budget", {}, 1000, "range cache page bytes must be at least 4096"},
      {"unaligned page", {{"VELKDB_RANGE_CACHE_PAGE_BYTES", "5000"}}, 67108864,
       "range cache page bytes must be aligned to 4096"},
      {"page above entry", {{"VELKDB_RANGE_CACHE_MAX_ENTRY_BYTES", "4096"}, {"VELKDB_RANGE_CACHE_PAGE_BYTES", "8192"}},
       67108864, "range cache page size 8192 exceeds max entry 4096"},
      {"namespace 1024", {{"VELKDB_RANGE_CACHE_NAMESPACE", std::string(1024, 'n')}}, 67108864, "", std::nullopt},
      {"namespace 1025", {{"VELKDB_RANGE_CACHE_NAMESPACE", std::string(1025, 'n')}}, 67108864,
       "range cache namespace must be at most 1024 bytes"},
      {"entry above budget", {{"VELKDB_RANGE_CACHE_MAX_ENTRY_BYTES", "67108865"}}, 67108864,
       "memory-only max entry 67108865 exceeds RAM budget 67108864"},
      {"disk needs a namespace", {{"VELKDB_NVME_CACHE_PATH", "/tmp/x"}, {"VELKDB_NVME_CACHE_MAX_BYTES", "1073741824"}},
       67108864,
       "VELKDB_RANGE_CACHE_NAMESPACE is required with VELKDB_NVME_CACHE_PATH; use a stable deployment+bucket identity"},
      {"disk defaults", disk_env, 67108864, "", disk},
      {"derived write buffer is aligned", disk_env, 22605091, "", mended},
      {"explicit write buffer stays strict", with({{"VELKDB_NVME_CACHE_WRITE_BUFFER_BYTES", "5651272"}}), 22605091,
       "NVMe write buffer must be aligned to 4096"},
      {"block rounded before the checks", with({{"VELKDB_NVME_CACHE_BLOCK_BYTES", "16777217"}, {"VELKDB_NVME_CACHE_MAX_BYTES", "134250495"}}),
       67108864, "NVMe cache capacity 134250495 must hold at least eight blocks (134250496)"},
      {"headroom", with({{"VELKDB_NVME_CACHE_BLOCK_BYTES", "4194304"}}), 67108864,
       "max entry 4194304 plus serialization headroom exceeds NVMe block size 4194304"},
      {"reservation", with({{"VELKDB_NVME_CACHE_WRITE_BUFFER_BYTES", "16777216"}}), 34144256,
       "range cache disk tier reserves 2 write buffers (33554432 bytes) plus 589824 estimated index bytes = 34144256, "
       "which must be smaller than the range-cache RAM budget 34144256"},
  };
  for (const auto& c : cases) {
    auto got = RangeCacheSettings::from_env(env_of(c.env), c.ram);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), kConfig + c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    if (c.none) {
      EXPECT_FALSE(*got) << c.name;
    } else if (c.want) {
      ASSERT_TRUE(*got) << c.name;
      EXPECT_EQ(**got, *c.want) << c.name;
    }
  }
  EXPECT_EQ(disk_index_estimate(disk), 589824u);
}

TEST(RangeKey, ValidatorsAndPins) {
  ObjectMeta m;
  m.location = *ObjectPath::parse("ns/sst/a");
  m.version = "7";
  m.e_tag = "\"e\"";
  EXPECT_EQ(*generation_pin(*object_validator_from_meta(m)), "version:7");
  m.version = "";
  EXPECT_EQ(*generation_pin(*object_validator_from_meta(m)), "etag:\"e\"");
  m.e_tag = "";
  EXPECT_EQ(object_validator_from_meta(m).error().to_string(),
            "invalid immutable range key: object ns/sst/a has neither version nor ETag; use ImmutablePath only for a "
            "content-addressed path");
  EXPECT_EQ(*generation_pin(ObjectValidator::immutable_path()), "immutable-path-v1");
  EXPECT_EQ(generation_pin(ObjectValidator::etag("")).error().to_string(),
            "invalid immutable range key: object ETag must not be empty");
  EXPECT_EQ(validate_range_request({"p", "pin", 5, 5}).error().to_string(),
            "invalid immutable range key: range must be non-empty and ordered, got 5..5");
  EXPECT_EQ(validate_range_request({"", "pin", 0, 1}).error().to_string(),
            "invalid immutable range key: object path must not be empty");

  GetOptions o = authoritative_get_options(ObjectValidator::etag("x"), 3, 9);
  EXPECT_EQ(o.range, GetRange::bounded(3, 9));
  EXPECT_EQ(o.if_match, "x");
  EXPECT_FALSE(o.version);
  EXPECT_FALSE(o.head);
  EXPECT_EQ(authoritative_get_options(ObjectValidator::version("v"), 3, 9).version, "v");
}

std::string b3sum_of(const std::string& bytes) {
  char name[] = "/tmp/velk-b3-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::string cmd = std::string("b3sum --no-names ") + name;
  FILE* p = popen(cmd.c_str(), "r");
  char out[128] = {};
  EXPECT_NE(fgets(out, sizeof out, p), nullptr);
  pclose(p);
  unlink(name);
  return std::string(out, 64);
}

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST(RangeKey, KeyIsTheDigestOfTheLengthPrefixedFields) {
  RangeCacheSettings s;
  s.namespace_ = "deploy";
  const RangeRequest r{"ns/sst/a.parquet", "etag:\"x\"@st1", 0, 4096};
  const std::string key = immutable_range_key(s, r);
  ASSERT_EQ(key.size(), kRangeKeyLength);
  std::string input;
  for (std::string_view f : {std::string_view("velkdb-immutable-range-v1"), std::string_view(s.namespace_),
                             std::string_view(r.path), std::string_view(r.generation_pin)}) {
    input += le64(f.size());
    input += f;
  }
  input += le64(0) + le64(4096);
  if (std::system("command -v b3sum >/dev/null 2>&1") == 0) {
    EXPECT_EQ(key.substr(4, 64), b3sum_of(input));
  }
  EXPECT_EQ(key.substr(4, 64), blake3::to_hex(blake3::hash(input)));
  EXPECT_EQ(key.substr(68), ":0000000000000000:0000000000001000");

  // Moving a byte from the path to the pin changes the digest.
  RangeRequest moved = r;
  moved.path.pop_back();
  moved.generation_pin = "t" + moved.generation_pin;
  EXPECT_NE(immutable_range_key(s, moved).substr(4, 64), key.substr(4, 64));
}

TEST(RangeCache, BuildSizesShardsAndAdmission) {
  RangeCacheSettings s;
  s.namespace_ = "memory-only";
  s.ram_budget_bytes = 67108864;
  s.max_entry_bytes = 4194304;
  s.page_bytes = 262144;
  auto c = RangeCache::build(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->shard_count(), 8u);

  s.ram_budget_bytes = s.max_entry_bytes = 4194304;
  EXPECT_EQ(RangeCache::build(s)->shard_count(), 1u);

  // A 4096-byte budget refuses a full page but keeps 3994 bytes and a key.
  s.ram_budget_bytes = s.max_entry_bytes = s.page_bytes = 4096;
  auto small = RangeCache::build(s);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->admits({"p", "pin", 0, 4096}));
  EXPECT_TRUE(small->admits({"p", "pin", 4096, 4096 + 3994}));
  EXPECT_FALSE(small->admits({"p", "pin", 4096, 4096 + 3995}));
}

TEST(RangeCache, DirectoryLockIsExclusive) {
  char dir[] = "/tmp/velk-rc-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto first = lock_cache_directory(dir);
  ASSERT_TRUE(first);
  auto second = lock_cache_directory(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), RangeCacheError::Kind::DirectoryBusy);
  EXPECT_TRUE(second.error().to_string().starts_with(std::string("range cache directory ") + dir + " is already in use: "));
  close(*first);
  auto again = lock_cache_directory(dir);
  EXPECT_TRUE(again);
  close(*again);
}

TEST(RangeCacheError, ConversionTable) {
  const auto busy = RangeCacheError::directory_busy("/d", IoError::other("taken"));
  const auto mismatch = RangeCacheError::value_length_mismatch("p", 0, 10, 10, 9);
  const auto response = RangeCacheError::response_validation("bad");
  const auto missing = ObjectStoreError::not_found("p", "gone");
  HybridCacheError hybrid_integrity{HybridCacheError::Kind::External, "fill", mismatch};
  HybridCacheError hybrid_store{HybridCacheError::Kind::External, "fill", missing};
  struct Case {
    RangeCacheError error;
    bool corrupted;
  };
  const std::vector<Case> cases = {
      {RangeCacheError::configuration("c"), false},
      {RangeCacheError::invalid_key("k"), true},
      {mismatch, true},
      {busy, false},
      {RangeCacheError::io(IoError::other("io")), false},
      {RangeCacheError::hybrid_cache(hybrid_integrity), true},
      {RangeCacheError::hybrid_cache(hybrid_store), false},
      {response, true},
      {RangeCacheError::fetch(missing), false},
      {RangeCacheError::fetch(std::make_shared<const RangeCacheError>(response)), true},
      {RangeCacheError::fetch(std::string("other")), true},
  };
  for (const auto& c : cases) {
    const StorageError e = range_cache_error_to_store_error("ns/a", c.error);
    if (c.corrupted) {
      EXPECT_EQ(e, StorageError::corrupted("ns/a", c.error.to_string())) << c.error.to_string();
    } else {
      const auto* os = e.get_if<ObjectStoreError>();
      ASSERT_NE(os, nullptr) << c.error.to_string();
      EXPECT_EQ(os->kind, ObjectStoreError::Kind::Generic);
      EXPECT_EQ(os->store, "pinned-object-range");
      EXPECT_EQ(os->message, c.error.to_string());
    }
  }
  EXPECT_EQ(mismatch.to_string(), "range cache value length mismatch for p 0..10: expected 10, found 9");
  EXPECT_EQ(RangeCacheError::hybrid_cache(hybrid_store).to_string(), "hybrid range cache error: fill");

  // Response checks, in their order.
  GetResult r;
  r.meta.location = *ObjectPath::parse("ns/a");
  r.meta.size = 20;
  r.meta.e_tag = "x";
  r.range_start = 0;
  r.range_end = 10;
  EXPECT_TRUE(check_authoritative_response(r, "ns/a", ObjectValidator::etag("x"), 20, 0, 10));
  EXPECT_EQ(check_authoritative_response(r, "ns/a", ObjectValidator::etag("x"), 21, 0, 10).error().to_string(),
            "invalid authoritative range response: authoritative range response object size 20 != pinned 21 for ns/a");
  r.meta.e_tag.reset();
  EXPECT_EQ(check_authoritative_response(r, "ns/a", ObjectValidator::etag("x\""), 20, 0, 10).error().to_string(),
            "invalid authoritative range response: authoritative range response ETag None != pinned \"x\\\"\" for ns/a");
  EXPECT_EQ(check_range_length("ns/a", 0, 10, Bytes(std::string(9, 'x'))).error(),
            StorageError::corrupted("ns/a", "range 0..10 returned 9 bytes, expected 10"));
}

}  // namespace
}  // namespace velk
