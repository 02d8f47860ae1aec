#include "storage/wal/wal_objects.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/store/memory_store.h"
#include "storage/store/paths.h"
#include "storage/store/testing/fault_store.h"

namespace velk {
namespace {

class WalObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = InMemoryStore::create();
    fault_ = std::make_shared<testing::FaultStore>(mem_);
    handle_ = StoreHandle{fault_, "", "ns"};
  }
  void put_raw(const std::string& name) {
    ASSERT_TRUE(mem_->put(ObjectPath::from_text("ns/wal/" + name), Bytes("x")).has_value()) << name;
  }

  std::shared_ptr<InMemoryStore> mem_;
  std::shared_ptr<testing::FaultStore> fault_;
  StoreHandle handle_;
};

TEST_F(WalObjectsTest, WriteReadAndCreateOnly) {
  const WalSegment seg{26, {{40, Bytes("one")}, {41, Bytes("two")}}};
  auto path = wal::write_segment(handle_, seg);
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  EXPECT_EQ(path->as_str(), "ns/wal/000000000000001a.wal");
  EXPECT_EQ(*path, paths::wal_segment(handle_, 26));

  auto back = wal::read_segment(handle_, 26);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->seq, 26u);
  EXPECT_EQ(back->records, seg.records);

  // A second writer of the same seq loses and the first object is kept.
  auto again = wal::write_segment(handle_, WalSegment{26, {}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StorageError::Kind::Precondition);
  EXPECT_EQ(again.error().to_string(),
            "precondition failed: WAL segment 26 already exists; another writer raced ahead");
  EXPECT_EQ(wal::read_segment(handle_, 26)->records.size(), 2u);
}

TEST_F(WalObjectsTest, StoreFailuresSurfaceAsObjectStoreErrors) {
  auto missing = wal::read_segment(handle_, 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().to_string();

  fault_->fail_nth(testing::StoreOp::Put, 1, ObjectStoreError::generic("FaultStore", "disk on fire"));
  auto put = wal::write_segment(handle_, WalSegment{1, {}});
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().is_object_store(ObjectStoreError::Kind::Generic)) << put.error().to_string();

  fault_->fail_nth(testing::StoreOp::List, 1, ObjectStoreError::generic("FaultStore", "listing broke"));
  auto list = wal::list_segments(handle_);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), StorageError::Kind::ObjectStore);

  // A segment that is stored but damaged reports the decoder's error.
  ASSERT_TRUE(mem_->put(paths::wal_segment(handle_, 9), Bytes(std::string(27, 'w'))).has_value());
  auto bad = wal::read_segment(handle_, 9);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "corrupted artefact at wal#9: buffer too short (27 bytes)");
}

TEST_F(WalObjectsTest, ListingSortsNumericallyAndSkipsOtherNames) {
  auto empty = wal::list_segments(handle_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  for (const char* name : {"100.wal", "ff.wal", "readme.txt", "000000000000001a.wal.tmp", "wal", "1a.wal",
                           "+1A.wal", "0000000000000001a.wal", "sub/0000000000000003.wal"}) {
    put_raw(name);
  }
  auto list = wal::list_segments(handle_);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  std::vector<std::uint64_t> seqs;
  for (const auto& e : *list) seqs.push_back(e.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{3, 26, 26, 26, 255, 256}));
  // Equal seqs keep the store's (bytewise path) listing order; 3 comes from the nested object (the listing is recursive).
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.path.as_str());
  const std::vector<std::string> want_tail = {"ns/wal/+1A.wal", "ns/wal/0000000000000001a.wal", "ns/wal/1a.wal",
                                              "ns/wal/ff.wal", "ns/wal/100.wal"};
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names.front(), "ns/wal/sub/0000000000000003.wal");
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()), want_tail);
}

TEST_F(WalObjectsTest, ListingRefusesUnparsableWalNames) {
  put_raw("0000000000000001.wal");
  put_raw("zz.wal");
  auto list = wal::list_segments(handle_);
  ASSERT_FALSE(list.has_value());
  const auto* c = list.error().get_if<StorageError::Corrupted>();
  ASSERT_NE(c, nullptr) << list.error().to_string();
  EXPECT_EQ(c->path, "ns/wal/zz.wal");
  EXPECT_EQ(c->detail, "WAL filename 'zz.wal' is not a 16-hex-digit seq");
}

TEST(WalSeqTest, ParsesHexStems) {
  struct Case {
    const char* stem;
    std::optional<std::uint64_t> seq;
  };
  const Case cases[] = {
      {"000000000000001a", 26},
      {"1a", 26},
      {"+1A", 26},
      {"0000000000000001a", 26},
      {"ffffffffffffffff", UINT64_MAX},
      {"00000000000000000ffffffffffffffff", UINT64_MAX},
      {"10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1g", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wal::parse_seq(c.stem), c.seq) << c.stem;
}

}  // namespace
}  // namespace velk
