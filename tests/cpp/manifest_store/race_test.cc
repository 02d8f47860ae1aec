// Writers racing on one namespace, in threads and in processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "storage/store/local/local_store.h"
#include "fixture.h"

namespace velk {
namespace {

using namespace manifest_store_test;

struct Win {
  std::uint64_t version;
  Uuid writer;
};

// Publishes until `wins` versions are its own; a lost race retries from a
// fresh resolution. Any other error is returned.
StorageResult<std::vector<Win>> publish_until(const StoreHandle& h, std::uint64_t writer_no, int wins) {
  std::vector<Win> out;
  for (std::uint64_t attempt = 0; static_cast<int>(out.size()) < wins; ++attempt) {
    ResolvedManifest base = VELK_TRY(manifest::resolve_pointer(h));
    const Uuid me = Uuid::from_u64_pair(writer_no, attempt);
    auto r = manifest::publish(base.manifest.next_version(me), h, ManifestWriter{me, base.manifest.epoch}, base);
    if (r) {
      out.push_back(Win{r->manifest.version, me});
    } else if (r.error().kind() != StorageError::Kind::ManifestCommitCas) {
      return std::unexpected(r.error());
    }
  }
  return out;
}

// Every pointer 0..n has its body, no body is without a pointer, and each
// win is the version its writer's body holds.
void check_history(const StoreHandle& h, const std::vector<Win>& wins) {
  std::set<std::uint64_t> bodies, pointers;
  auto listed = h.store->list_all(paths::join(h, {"manifest"}));
  ASSERT_TRUE(listed);
  for (const ObjectMeta& m : *listed) {
    std::string_view name = m.location.filename();
    if (auto v = manifest::parse_pointer_file_name(name)) pointers.insert(*v);
    if (name.starts_with("v") && name.ends_with(".json"))
      bodies.insert(std::stoull(std::string(name.substr(1, 16)), nullptr, 16));
  }
  auto current = manifest::resolve_pointer(h);
  ASSERT_TRUE(current) << text_of(current);
  const std::uint64_t n = current->manifest.version;
  EXPECT_EQ(n, wins.size());  // version 0 is the bootstrap
  EXPECT_EQ(pointers.size(), n + 1);
  EXPECT_EQ(*pointers.rbegin(), n);
  EXPECT_EQ(bodies, pointers);

  std::map<std::uint64_t, Uuid> by_version;
  for (const Win& w : wins) EXPECT_TRUE(by_version.emplace(w.version, w.writer).second) << "version won twice";
  for (const auto& [v, writer] : by_version) {
    auto got = h.store->get(paths::manifest_body(h, v));
    ASSERT_TRUE(got);
    auto m = Manifest::from_json(got->payload.view());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->writer_id, writer) << "version " << v << " was not won by who believes it won";
  }
}

void race_threads(const StoreHandle& h) {
  ASSERT_TRUE(manifest::bootstrap(h, Uuid::new_v7()));
  constexpr int kWriters = 4, kWins = 15;
  std::vector<std::vector<Win>> wins(kWriters);
  std::vector<std::optional<StorageError>> errors(kWriters);
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; ++i)
    ts.emplace_back([&, i] {
      auto r = publish_until(h, static_cast<std::uint64_t>(i) + 1, kWins);
      if (r)
        wins[i] = std::move(*r);
      else
        errors[i] = r.error();
    });
  for (auto& t : ts) t.join();
  std::vector<Win> all;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_FALSE(errors[i].has_value()) << errors[i]->to_string();
    all.insert(all.end(), wins[i].begin(), wins[i].end());
  }
  check_history(h, all);
}

TEST(PublishRaceTest, ThreadsOnMemoryStore) {
  race_threads(StoreHandle{InMemoryStore::create(), "", "ns"});
}

TEST(PublishRaceTest, ThreadsOnLocalStore) {
  TempDir d;
  auto store = LocalFileObjectStore::open(d.str());
  ASSERT_TRUE(store);
  race_threads(StoreHandle{*store, "", "ns"});
}

TEST(PublishRaceTest, ProcessesOnLocalStore) {
  TempDir d;
  const std::string root = (d.path() / "store").string();
  {
    auto store = LocalFileObjectStore::open(root);
    ASSERT_TRUE(store);
    ASSERT_TRUE(manifest::bootstrap(StoreHandle{*store, "", "ns"}, Uuid::new_v7()));
  }
  constexpr int kProcs = 2, kWins = 12;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = LocalFileObjectStore::open(root);
      if (!store) ::_exit(3);
      auto r = publish_until(StoreHandle{*store, "", "ns"}, static_cast<std::uint64_t>(i) + 1, kWins);
      if (!r) ::_exit(4);
      std::ofstream out((d.path() / ("wins-" + std::to_string(i))).string());
      for (const Win& w : *r) out << w.version << ' ' << w.writer.to_string() << '\n';
      out.close();
      ::_exit(out ? 0 : 5);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  std::vector<Win> all;
  for (int i = 0; i < kProcs; ++i) {
    std::ifstream in((d.path() / ("wins-" + std::to_string(i))).string());
    std::uint64_t v;
    std::string id;
    while (in >> v >> id) all.push_back(Win{v, *Uuid::parse(id)});
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kProcs * kWins));
  auto store = LocalFileObjectStore::open(root);
  ASSERT_TRUE(store);
  check_history(StoreHandle{*store, "", "ns"}, all);
}

TEST(ClaimRaceTest, ConcurrentClaimsEachGetTheirOwnVersion) {
  StoreHandle h{InMemoryStore::create(), "", "ns"};
  ASSERT_TRUE(manifest::bootstrap(h, Uuid::new_v7()));
  constexpr int kClaimers = 6;
  std::vector<StorageResult<manifest::ClaimedManifest>> results(kClaimers, std::unexpected(StorageError::timeout()));
  std::vector<std::thread> ts;
  for (int i = 0; i < kClaimers; ++i) ts.emplace_back([&, i] { results[i] = manifest::load(h); });
  for (auto& t : ts) t.join();

  std::set<std::uint64_t> versions;
  int claimed = 0;
  for (auto& r : results) {
    if (!r) {
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Fenced) << text_of(r);
      continue;
    }
    ++claimed;
    EXPECT_TRUE(versions.insert(r->current.manifest.version).second);
    EXPECT_EQ(r->epoch, r->current.manifest.epoch);
    auto body = h.store->get(paths::manifest_body(h, r->current.manifest.version));
    ASSERT_TRUE(body);
    EXPECT_EQ(*Manifest::from_json(body->payload.view()), r->current.manifest);
  }
  EXPECT_GE(claimed, 1);
  // Versions are dense and epochs rise by one with each claim.
  auto current = manifest::resolve_pointer(h);
  ASSERT_TRUE(current);
  for (std::uint64_t v = 0; v <= current->manifest.version; ++v) {
    auto body = h.store->get(paths::manifest_body(h, v));
    ASSERT_TRUE(body) << v;
    EXPECT_EQ(Manifest::from_json(body->payload.view())->epoch, v) << v;
    EXPECT_TRUE(h.store->head(paths::manifest_pointer(h, v))) << v;
  }
}

}  // namespace
}  // namespace velk
