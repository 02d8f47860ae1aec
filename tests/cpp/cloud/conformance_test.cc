// One behaviour suite, run against every object-store back end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "cloud/backends.h"
#include "cloud/cloud_test_util.h"

namespace velk {
namespace {

using Kind = ObjectStoreError::Kind;

class Conformance : public ::testing::TestWithParam<test::Backend> {
 protected:
  void SetUp() override {
    std::string skip;
    store_ = GetParam().open(skip);
    if (!store_) GTEST_SKIP() << skip;
    root_ = ObjectPath::from_text(test::unique_root(GetParam().name));
  }

  ObjectPath at(std::string_view rel) const { return ObjectPath::from_text(root_.as_str() + "/" + std::string(rel)); }

  std::string read(const ObjectPath& p) {
    auto r = store_->get(p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? r->payload.to_string() : std::string("<missing>");
  }

  // Runs `n` threads released together; returns the results in thread order.
  template <class F>
  auto race(int n, F fn) {
    using R = decltype(fn(0));
    std::vector<std::optional<R>> results(n);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        results[i] = fn(i);
      });
    for (auto& t : threads) t.join();
    std::vector<R> out;
    for (auto& r : results) out.push_back(std::move(*r));
    return out;
  }

  std::shared_ptr<ObjectStore> store_;
  ObjectPath root_;
};

TEST_P(Conformance, PutGetHeadAndRanges) {
  auto p = at("obj");
  auto put = store_->put(p, Bytes("0123456789"));
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  ASSERT_TRUE(put->e_tag.has_value());

  auto full = store_->get(p);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->payload.to_string(), "0123456789");
  EXPECT_EQ(full->meta.size, 10u);
  EXPECT_EQ(full->meta.location, p);
  EXPECT_EQ(full->meta.e_tag, put->e_tag);

  auto head = store_->head(p);
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->size, 10u);
  EXPECT_EQ(head->e_tag, put->e_tag);

  struct Case {
    GetRange range;
    std::string want;
    uint64_t start, end;
  };
  for (const auto& c : std::vector<Case>{{GetRange::bounded(2, 5), "234", 2, 5},
                                         {GetRange::bounded(0, 1), "0", 0, 1},
                                         {GetRange::bounded(8, 100), "89", 8, 10},
                                         {GetRange::offset(7), "789", 7, 10},
                                         {GetRange::suffix(3), "789", 7, 10},
                                         {GetRange::suffix(50), "0123456789", 0, 10},
                                         {GetRange::bounded(4, 4), "", 4, 4},
                                         {GetRange::offset(10), "", 10, 10}}) {
    GetOptions o;
    o.range = c.range;
    auto r = store_->get_opts(p, o);
    ASSERT_TRUE(r.has_value()) << c.want << ": " << r.error().to_string();
    EXPECT_EQ(r->payload.to_string(), c.want);
    EXPECT_EQ(r->range_start, c.start) << c.want;
    EXPECT_EQ(r->range_end, c.end) << c.want;
    EXPECT_EQ(r->meta.size, 10u) << c.want;
  }
  for (auto bad : {GetRange::bounded(20, 30), GetRange::bounded(5, 2), GetRange::offset(11)}) {
    auto r = store_->get_range(p, bad);
    EXPECT_FALSE(r.has_value()) << bad.a << "-" << bad.b;
  }
  auto several = store_->get_ranges(p, {GetRange::bounded(0, 2), GetRange::bounded(5, 7)});
  ASSERT_TRUE(several.has_value());
  ASSERT_EQ(several->size(), 2u);
  EXPECT_EQ((*several)[1].to_string(), "56");

  // An overwrite changes the e_tag; conditional reads see it.
  auto put2 = store_->put(p, Bytes("abc"));
  ASSERT_TRUE(put2.has_value());
  EXPECT_NE(put2->e_tag, put->e_tag);
  GetOptions stale;
  stale.if_match = *put->e_tag;
  auto r = store_->get_opts(p, stale);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Precondition);
  GetOptions same;
  same.if_none_match = *put2->e_tag;
  r = store_->get_opts(p, same);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::NotModified);
  EXPECT_EQ(read(p), "abc");

  // Empty objects round-trip.
  ASSERT_TRUE(store_->put(at("empty"), Bytes("")).has_value());
  EXPECT_EQ(read(at("empty")), "");
  EXPECT_EQ(store_->head(at("empty"))->size, 0u);
}

TEST_P(Conformance, MissingObjectsAreNotFound) {
  auto missing = at("nope/never");
  auto target = at("target");
  std::vector<std::pair<std::string, ObjectStoreResult<void>>> ops;
  auto as_void = [](auto r) -> ObjectStoreResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  ops.emplace_back("get", as_void(store_->get(missing)));
  ops.emplace_back("head", as_void(store_->head(missing)));
  ops.emplace_back("range", as_void(store_->get_range(missing, GetRange::bounded(0, 4))));
  ops.emplace_back("copy", store_->copy(missing, target));
  ops.emplace_back("copy_if_not_exists", store_->copy_if_not_exists(missing, target));
  ops.emplace_back("rename", store_->rename(missing, target));
  for (auto& [name, r] : ops) {
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, Kind::NotFound) << name << ": " << r.error().to_string();
  }
  auto listed = store_->list_all(root_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST_P(Conformance, CreateRaceHasExactlyOneWinner) {
  auto p = at("claim");
  constexpr int kThreads = 8;
  auto results = race(kThreads, [&](int i) {
    PutOptions o = PutOptions::create();
    return store_->put_opts(p, Bytes(fmt::format("writer-{}", i)), o);
  });
  int winner = -1, losers = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (results[i]) {
      EXPECT_EQ(winner, -1) << "second winner " << i;
      winner = i;
    } else {
      EXPECT_EQ(results[i].error().kind, Kind::AlreadyExists) << results[i].error().to_string();
      ++losers;
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(losers, kThreads - 1);
  EXPECT_EQ(read(p), fmt::format("writer-{}", winner));
}

TEST_P(Conformance, ConditionalUpdateRaceHasExactlyOneWinner) {
  auto p = at("pointer");
  auto first = store_->put_opts(p, Bytes("v0"), PutOptions::create());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  UpdateVersion seen{first->e_tag, first->version};

  constexpr int kThreads = 8;
  auto results = race(kThreads, [&](int i) {
    return store_->put_opts(p, Bytes(fmt::format("v1-{}", i)), PutOptions::update(seen));
  });
  int winner = -1;
  for (int i = 0; i < kThreads; ++i) {
    if (results[i]) {
      EXPECT_EQ(winner, -1) << "second winner " << i;
      winner = i;
    } else {
      EXPECT_EQ(results[i].error().kind, Kind::Precondition) << results[i].error().to_string();
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(read(p), fmt::format("v1-{}", winner));

  // The stale version keeps failing; the winner's goes through once.
  auto stale = store_->put_opts(p, Bytes("late"), PutOptions::update(seen));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, Kind::Precondition);
  UpdateVersion current{results[winner]->e_tag, results[winner]->version};
  auto next = store_->put_opts(p, Bytes("v2"), PutOptions::update(current));
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(read(p), "v2");

  // An update of an object that is not there cannot succeed.
  auto absent = store_->put_opts(at("absent"), Bytes("x"), PutOptions::update(current));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, Kind::Precondition) << absent.error().to_string();
}

TEST_P(Conformance, ListingPastOneThousandKeys) {
  constexpr int kKeys = 1050;
  std::vector<ObjectPath> paths;
  for (int i = 0; i < kKeys; ++i) paths.push_back(at(fmt::format("many/k{:05}", i)));
  paths.push_back(at("many/sub/a"));
  paths.push_back(at("many/sub/b"));
  paths.push_back(at("many-sibling"));
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < paths.size();)
        if (!store_->put(paths[i], Bytes("x"))) failures.fetch_add(1);
    });
  for (auto& w : writers) w.join();
  ASSERT_EQ(failures.load(), 0);

  auto many = at("many");
  auto all = store_->list_all(many);
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  ASSERT_EQ(all->size(), size_t(kKeys + 2));
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; }));
  EXPECT_EQ(all->front().location, at("many/k00000"));
  EXPECT_EQ(all->back().location, at("many/sub/b"));
  EXPECT_EQ(all->front().size, 1u);

  std::vector<ObjectPath> after;
  for (auto& item : store_->list_with_offset(many, at("many/k00999"))) {
    ASSERT_TRUE(item.has_value()) << item.error().to_string();
    after.push_back(item->location);
  }
  ASSERT_EQ(after.size(), size_t(kKeys - 1000 + 2));
  EXPECT_EQ(after.front(), at("many/k01000"));

  auto grouped = store_->list_with_delimiter(many);
  ASSERT_TRUE(grouped.has_value()) << grouped.error().to_string();
  EXPECT_EQ(grouped->objects.size(), size_t(kKeys));
  ASSERT_EQ(grouped->common_prefixes.size(), 1u);
  EXPECT_EQ(grouped->common_prefixes[0], at("many/sub"));

  auto top = store_->list_with_delimiter(root_);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->common_prefixes, std::vector<ObjectPath>{many});
  ASSERT_EQ(top->objects.size(), 1u);
  EXPECT_EQ(top->objects[0].location, at("many-sibling"));

  auto deleted = store_->delete_many(paths);
  ASSERT_EQ(deleted.size(), paths.size());
  for (size_t i = 0; i < deleted.size(); ++i) {
    ASSERT_TRUE(deleted[i].has_value()) << deleted[i].error().to_string();
    EXPECT_EQ(*deleted[i], paths[i]);
  }
  auto rest = store_->list_all(root_);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty());
}

TEST_P(Conformance, MultipartOfThreePartsAndAbort) {
  // Every part but the last at the 5 MiB minimum some services enforce.
  const std::string a(5 << 20, 'a'), b(5 << 20, 'b'), c = "tail";
  auto p = at("big");
  auto up = store_->put_multipart(p);
  ASSERT_TRUE(up.has_value()) << up.error().to_string();
  // Parts arrive out of order and at once.
  std::vector<std::thread> ts;
  std::vector<ObjectStoreResult<void>> rs(3);
  const std::string* parts[] = {&a, &b, &c};
  for (int i = 2; i >= 0; --i) ts.emplace_back([&, i] { rs[i] = (*up)->put_part(i, Bytes(*parts[i])); });
  for (auto& t : ts) t.join();
  for (auto& r : rs) ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(store_->head(p).has_value()) << "visible before completion";
  auto done = (*up)->complete();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  auto got = store_->get(p);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->meta.size, a.size() + b.size() + c.size());
  EXPECT_TRUE(got->payload.view() == a + b + c);
  EXPECT_EQ(store_->get_range(p, GetRange::bounded(a.size() - 2, a.size() + 2))->to_string(), "aabb");

  auto q = at("aborted");
  auto up2 = store_->put_multipart(q);
  ASSERT_TRUE(up2.has_value());
  ASSERT_TRUE((*up2)->put_part(0, Bytes("partial")).has_value());
  ASSERT_TRUE((*up2)->abort().has_value());
  auto h = store_->head(q);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind, Kind::NotFound);
}

TEST_P(Conformance, CopyAndRename) {
  auto a = at("a"), b = at("dir/b"), c = at("c");
  ASSERT_TRUE(store_->put(a, Bytes("alpha")).has_value());
  ASSERT_TRUE(store_->copy(a, b).has_value());
  EXPECT_EQ(read(a), "alpha");
  EXPECT_EQ(read(b), "alpha");

  ASSERT_TRUE(store_->put(a, Bytes("alpha2")).has_value());
  auto refused = store_->copy_if_not_exists(a, b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(read(b), "alpha");
  ASSERT_TRUE(store_->copy(a, b).has_value());  // plain copy overwrites
  EXPECT_EQ(read(b), "alpha2");

  ASSERT_TRUE(store_->rename(a, c).has_value());
  EXPECT_EQ(store_->head(a).error().kind, Kind::NotFound);
  EXPECT_EQ(read(c), "alpha2");

  auto blocked = store_->rename_if_not_exists(c, b);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(read(c), "alpha2");
  ASSERT_TRUE(store_->rename_if_not_exists(c, at("d")).has_value());
  EXPECT_EQ(read(at("d")), "alpha2");
  EXPECT_EQ(store_->head(c).error().kind, Kind::NotFound);

  ASSERT_TRUE(store_->delete_object(b).has_value());
  EXPECT_EQ(store_->head(b).error().kind, Kind::NotFound);
}

INSTANTIATE_TEST_SUITE_P(AllStores, Conformance, ::testing::ValuesIn(test::all_backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velk
