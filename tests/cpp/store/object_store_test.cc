// Behaviour every back end shares, run against the memory and local stores.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "storage/store/local/local_store.h"
#include "storage/store/memory_store.h"
#include "store_test_util.h"

namespace velk {
namespace {

using Kind = ObjectStoreError::Kind;

struct Backend {
  const char* name;
  std::function<std::shared_ptr<ObjectStore>(test::TempDir&)> make;
};

class StoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { store_ = GetParam().make(dir_); }
  ObjectPath p(std::string_view s) { return ObjectPath::from_text(s); }
  test::TempDir dir_;
  std::shared_ptr<ObjectStore> store_;
};

TEST_P(StoreContract, PutGetHeadAndRanges) {
  auto put = store_->put(p("a/b.bin"), Bytes("0123456789"));
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  ASSERT_TRUE(put->e_tag.has_value());

  auto got = store_->get(p("a/b.bin"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload.view(), "0123456789");
  EXPECT_EQ(got->meta.e_tag, put->e_tag);

  auto head = store_->head(p("a/b.bin"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->location, p("a/b.bin"));
  EXPECT_EQ(head->size, 10u);
  EXPECT_EQ(head->e_tag, put->e_tag);

  struct RangeCase {
    GetRange range;
    std::string want;
  };
  const RangeCase ranges[] = {
      {GetRange::bounded(2, 5), "234"},
      {GetRange::bounded(8, 100), "89"},
      {GetRange::offset(7), "789"},
      {GetRange::suffix(3), "789"},
      {GetRange::suffix(50), "0123456789"},
  };
  for (const auto& rc : ranges) {
    auto r = store_->get_range(p("a/b.bin"), rc.range);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->view(), rc.want);
  }
  EXPECT_FALSE(store_->get_range(p("a/b.bin"), GetRange::bounded(10, 12)).has_value());
  EXPECT_FALSE(store_->get_range(p("a/b.bin"), GetRange::bounded(5, 2)).has_value());

  auto multi = store_->get_ranges(p("a/b.bin"), {GetRange::bounded(0, 1), GetRange::bounded(9, 10)});
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ((*multi)[0].view(), "0");
  EXPECT_EQ((*multi)[1].view(), "9");

  auto missing = store_->get(p("a/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
  EXPECT_EQ(store_->head(p("a")).error().kind, Kind::NotFound);  // a directory is not an object
}

TEST_P(StoreContract, PutModes) {
  auto path = p("ns/manifest/pointer/p01.json");
  auto first = store_->put_opts(path, Bytes("one"), PutOptions::create());
  ASSERT_TRUE(first.has_value());
  auto again = store_->put_opts(path, Bytes("two"), PutOptions::create());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(store_->get(path)->payload.view(), "one");

  // Update: the right e_tag wins, a stale one fails with the CAS text.
  auto upd = store_->put_opts(path, Bytes("three"), PutOptions::update({first->e_tag, std::nullopt}));
  ASSERT_TRUE(upd.has_value()) << upd.error().to_string();
  EXPECT_NE(upd->e_tag, first->e_tag);
  auto stale = store_->put_opts(path, Bytes("four"), PutOptions::update({first->e_tag, std::nullopt}));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, Kind::Precondition);
  EXPECT_EQ(stale.error().path, path.as_str());
  EXPECT_EQ(stale.error().message, "CAS failed: expected e_tag=Some(\"" + *first->e_tag + "\") version=None, found e_tag=Some(\"" +
                                       *upd->e_tag + "\") version=None");

  // No expectations: creates an absent object; an expected e_tag or version
  // never matches an absent one (and these stores report no versions).
  auto fresh = store_->put_opts(p("ns/x"), Bytes("x"), PutOptions::update({}));
  EXPECT_TRUE(fresh.has_value());
  auto absent = store_->put_opts(p("ns/y"), Bytes("y"), PutOptions::update({"e1", std::nullopt}));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message,
            "CAS failed: expected e_tag=Some(\"e1\") version=None, found e_tag=None version=None");
  auto ver = store_->put_opts(p("ns/x"), Bytes("x2"), PutOptions::update({fresh->e_tag, "v1"}));
  ASSERT_FALSE(ver.has_value());
  EXPECT_EQ(ver.error().kind, Kind::Precondition);
  EXPECT_EQ(store_->get(p("ns/x"))->payload.view(), "x");
}

TEST_P(StoreContract, ListingsCopyRenameDelete) {
  for (auto s : {"ns/wal/02.wal", "ns/wal/01.wal", "ns/manifest/v1.json", "ns/top", "other/z", "nsx/q"})
    ASSERT_TRUE(store_->put(p(s), Bytes(std::string(s))).has_value());

  auto all = store_->list_all(p("ns"));
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (auto& m : *all) names.push_back(m.location.as_str());
  EXPECT_EQ(names, (std::vector<std::string>{"ns/manifest/v1.json", "ns/top", "ns/wal/01.wal", "ns/wal/02.wal"}));

  std::vector<std::string> after;
  for (auto& m : store_->list_with_offset(p("ns"), p("ns/top"))) after.push_back(m->location.as_str());
  EXPECT_EQ(after, (std::vector<std::string>{"ns/wal/01.wal", "ns/wal/02.wal"}));

  auto delim = store_->list_with_delimiter(p("ns"));
  ASSERT_TRUE(delim.has_value());
  ASSERT_EQ(delim->objects.size(), 1u);
  EXPECT_EQ(delim->objects[0].location.as_str(), "ns/top");
  EXPECT_EQ(delim->objects[0].size, 6u);
  ASSERT_EQ(delim->common_prefixes.size(), 2u);
  EXPECT_EQ(delim->common_prefixes[0].as_str(), "ns/manifest");
  EXPECT_EQ(delim->common_prefixes[1].as_str(), "ns/wal");
  EXPECT_TRUE(store_->list_all(p("absent"))->empty());

  ASSERT_TRUE(store_->copy(p("ns/top"), p("ns/copy")).has_value());
  EXPECT_EQ(store_->get(p("ns/copy"))->payload.view(), "ns/top");
  EXPECT_EQ(store_->copy_if_not_exists(p("ns/top"), p("ns/copy")).error().kind, Kind::AlreadyExists);
  ASSERT_TRUE(store_->rename(p("ns/copy"), p("ns/deep/moved")).has_value());
  EXPECT_EQ(store_->get(p("ns/copy")).error().kind, Kind::NotFound);
  EXPECT_EQ(store_->get(p("ns/deep/moved"))->payload.view(), "ns/top");
  EXPECT_EQ(store_->rename_if_not_exists(p("ns/deep/moved"), p("ns/top")).error().kind, Kind::AlreadyExists);
  EXPECT_EQ(store_->rename(p("ns/none"), p("ns/n2")).error().kind, Kind::NotFound);

  auto dels = store_->delete_many({p("ns/top"), p("ns/none")});
  ASSERT_EQ(dels.size(), 2u);
  EXPECT_TRUE(dels[0].has_value());
  EXPECT_EQ(dels[1].error().kind, Kind::NotFound);
  EXPECT_EQ(store_->head(p("ns/top")).error().kind, Kind::NotFound);
}

TEST_P(StoreContract, MultipartUpload) {
  auto up = store_->put_multipart(p("ns/big"));
  ASSERT_TRUE(up.has_value());
  // Parts may arrive out of order; completion joins them by number.
  ASSERT_TRUE((*up)->put_part(1, Bytes("world")).has_value());
  ASSERT_TRUE((*up)->put_part(0, Bytes("hello ")).has_value());
  EXPECT_EQ(store_->head(p("ns/big")).error().kind, Kind::NotFound);
  auto done = (*up)->complete();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(store_->get(p("ns/big"))->payload.view(), "hello world");
  EXPECT_EQ(store_->head(p("ns/big"))->e_tag, done->e_tag);

  auto gap = store_->put_multipart(p("ns/gap"));
  ASSERT_TRUE((*gap)->put_part(1, Bytes("x")).has_value());
  EXPECT_FALSE((*gap)->complete().has_value());
  EXPECT_EQ(store_->head(p("ns/gap")).error().kind, Kind::NotFound);

  auto aborted = store_->put_multipart(p("ns/ab"));
  ASSERT_TRUE((*aborted)->put_part(0, Bytes("x")).has_value());
  ASSERT_TRUE((*aborted)->abort().has_value());
  EXPECT_EQ(store_->head(p("ns/ab")).error().kind, Kind::NotFound);
  EXPECT_TRUE(store_->list_all(p(""))->size() == 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, StoreContract,
    ::testing::Values(Backend{"memory", [](test::TempDir&) -> std::shared_ptr<ObjectStore> { return InMemoryStore::create(); }},
                      Backend{"local",
                              [](test::TempDir& d) -> std::shared_ptr<ObjectStore> {
                                return *LocalFileObjectStore::open(d.str());
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk
