#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "storage/lsm/compaction_bloom.h"
#include "storage/store/memory_store.h"
#include "storage/store/testing/fault_store.h"

namespace velk {
namespace {

using testing::FaultStore;
using testing::StoreOp;

std::array<uint8_t, 16> key(uint8_t i) {
  std::array<uint8_t, 16> k{};
  k[15] = i;
  return k;
}

BloomFilter filter_of(uint64_t keys) {
  BloomFilter f = BloomFilter::with_capacity(keys, 10);
  for (uint64_t i = 0; i < keys; ++i) f.insert(key(static_cast<uint8_t>(i)));
  return f;
}

class CompactionBloomTest : public ::testing::Test {
 protected:
  std::shared_ptr<FaultStore> store_ = std::make_shared<FaultStore>(InMemoryStore::create());
  CompactionContext ctx_{StoreHandle{store_, "", "ns"}, nullptr};
  Uuid id_ = Uuid::new_v7();

  std::vector<std::string> stored_paths() {
    std::vector<std::string> out;
    for (const auto& m : store_->inner().list_all(ObjectPath::from_text("ns")).value()) {
      out.push_back(m.location.as_str());
    }
    return out;
  }
};

TEST_F(CompactionBloomTest, WithoutFilterNothingIsNamedOrUploaded) {
  auto r = write_compaction_bloom_sidecar(ctx_, {std::nullopt, id_, "nodes", "", 2});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->written);
  EXPECT_FALSE(r->bloom);
  EXPECT_EQ(store_->calls(StoreOp::Put), 0u);
  EXPECT_TRUE(stored_paths().empty());
}

TEST_F(CompactionBloomTest, UploadsAtTheOutputLevelUnderItsName) {
  const std::string uuid = id_.to_string();
  struct Case {
    std::string_view kind, scope;
    uint32_t level;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{
           {"nodes", "", 2, "sst/level2/" + uuid + "-nodes-.bloom"},
           {"nodes", "Person", 3, "sst/level3/" + uuid + "-nodes-Person.bloom"},
           {"edges-fwd", "KNOWS", 1, "sst/level1/" + uuid + "-edges-fwd-KNOWS.bloom"},
           {"edges-inv", "KNOWS", 1, "sst/level1/" + uuid + "-edges-inv-KNOWS.bloom"},
           // A type name cannot add a directory or an extension of its own.
           {"edges-fwd", "a/b.c", 1, "sst/level1/" + uuid + "-edges-fwd-a%2Fb%2Ec.bloom"},
       }) {
    SCOPED_TRACE(c.path);
    const BloomFilter filter = filter_of(40);
    auto r = write_compaction_bloom_sidecar(ctx_, {filter, id_, c.kind, c.scope, c.level});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->written);
    ASSERT_TRUE(r->bloom);
    const BloomDescriptor& d = *r->bloom;
    EXPECT_EQ(d.path, c.path);

    auto got = store_->inner().get(ObjectPath::from_text("ns/" + c.path));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const std::string body = got->payload.to_string();
    const std::vector<uint8_t> encoded = filter.encode();
    EXPECT_EQ(body, std::string(encoded.begin(), encoded.end()));
    EXPECT_EQ(d.block_count, filter.block_count());
    EXPECT_EQ(d.size_bytes, 36 + 32 * filter.block_count());
    EXPECT_EQ(d.key_count, 40u);
    EXPECT_EQ(d.bits_per_key, 10u);
    EXPECT_EQ(d.xxhash3_64, byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(body.data()) + body.size() - 8));

    auto back = BloomFilter::decode(d.path, {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->may_contain(key(7)));
  }
}

TEST_F(CompactionBloomTest, UploadFailureIsReturnedUnchanged) {
  const ObjectStoreError refused = ObjectStoreError::generic("Fault", "put refused");
  store_->fail_nth(StoreOp::Put, 1, refused);
  auto r = write_compaction_bloom_sidecar(ctx_, {filter_of(3), id_, "nodes", "", 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StorageError(refused));
}

TEST(BloomSidecarDescriptorTest, SelfCheckOfTheEncodedBody) {
  const std::vector<uint8_t> good = filter_of(100).encode();
  const uint32_t blocks = byte_codec::load_u32_le(good.data() + 16);
  using Mutate = void (*)(std::vector<uint8_t>&);
  struct Case {
    const char* name;
    Mutate mutate;
    std::string error;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"as encoded", [](std::vector<uint8_t>&) {}, ""},
           {"35 bytes", [](std::vector<uint8_t>& b) { b.resize(35); }, "bloom body too small (35 bytes)"},
           {"wrong magic", [](std::vector<uint8_t>& b) { b[3] = 'X'; }, "bloom magic mismatch"},
           {"format 2", [](std::vector<uint8_t>& b) { b[8] = 2; }, "unsupported bloom format_major=2"},
           {"one block short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 32); }, "size mismatch"},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> body = good;
    c.mutate(body);
    auto d = bloom_sidecar_descriptor("sst/level1/x.bloom", body);
    if (c.error.empty()) {
      ASSERT_TRUE(d.has_value()) << d.error().to_string();
      EXPECT_EQ(d->block_count, blocks);
      EXPECT_EQ(d->size_bytes, 36 + 32 * blocks);
      continue;
    }
    ASSERT_FALSE(d.has_value());
    const auto* corrupted = d.error().get_if<StorageError::Corrupted>();
    ASSERT_TRUE(corrupted) << d.error().debug();
    EXPECT_EQ(corrupted->path, "sst/level1/x.bloom");
    EXPECT_NE(corrupted->detail.find(c.error), std::string::npos) << corrupted->detail;
  }
  std::vector<uint8_t> short_body = good;
  short_body.resize(good.size() - 32);
  EXPECT_EQ(bloom_sidecar_descriptor("p", short_body).error().to_string(),
            fmt::format("corrupted artefact at p: bloom size mismatch: header says {} bytes, got {}", good.size(),
                        good.size() - 32));
}

}  // namespace
}  // namespace velk
