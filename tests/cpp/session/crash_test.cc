// A writer killed at random points must leave exactly a prefix of its
// batches: every acknowledged one, at most one more, none torn, whether it
// was killed in a commit, a flush, or a compaction's prepare or install;
// and every object the manifest names must be there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "session_fixture.h"
#include "storage/lsm/compaction_executor.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/paths.h"
#include "storage/store/local/local_store.h"

extern char** environ;

namespace velk::session_test {
namespace {

constexpr const char* kDirVar = "VELK_SESSION_CRASH_DIR";
constexpr const char* kFdVar = "VELK_SESSION_CRASH_FD";
constexpr uint64_t kNodesPerBatch = 3;
// Markers the child writes on the pipe besides batch numbers: where in a
// compaction it is.
constexpr int64_t kInPrepare = -1;
constexpr int64_t kInInstall = -2;
constexpr int64_t kCompactionDone = -3;
// Sent once the child's session is open: the kill delay starts from there, so
// a slow start on a loaded machine does not turn every run into a kill
// before the first commit.
constexpr int64_t kOpened = -4;

StoreHandle local_handle(const std::string& dir) {
  auto store = LocalFileObjectStore::open(dir);
  if (!store) {
    ADD_FAILURE() << store.error().to_string();
    return {};
  }
  return StoreHandle{*store, "", "crash"};
}

// Batch number -> how many of its nodes are committed, in the memtable and
// in flushed tables alike.
std::map<int64_t, uint64_t> batches_of(const WriterSession& s) {
  std::map<int64_t, uint64_t> out;
  auto nodes = Snapshot::capture(s).scan_label("Item");
  if (!nodes) {
    ADD_FAILURE() << nodes.error().to_string();
    return out;
  }
  for (const auto& n : *nodes) {
    const Value* v = n.properties.get("n");
    out[v && v->as_i64() ? *v->as_i64() : -1] += 1;
  }
  return out;
}

// Every table the manifest names, and every sidecar and index object its
// descriptor names.
void expect_listed_objects_exist(const StoreHandle& h, const Manifest& m) {
  for (const auto& d : m.ssts) {
    std::vector<std::string> paths{d.path};
    auto add = [&](const std::string& p) {
      if (!p.empty()) paths.push_back(p);
    };
    auto add_paged = [&](const auto& index) {
      add(index.path);
      if (index.paged) add(index.paged->path);
    };
    if (d.bloom) add(d.bloom->path);
    for (const auto& u : d.unique_property_indices) add_paged(u);
    for (const auto& e : d.equality_property_indices) add_paged(e);
    for (const auto& c : d.composite_equality_indices) add_paged(c);
    if (d.label_index) add(d.label_index->path);
    if (d.node_locator) {
      add(d.node_locator->path);
      if (d.node_locator->property_pages) add(d.node_locator->property_pages->path);
    }
    for (const auto& p : paths) {
      EXPECT_TRUE(h.store->head(paths::join(h, {std::string_view(p)})).has_value()) << p << " is missing";
    }
  }
}

// Run in a child process by the test below: commits batches until killed,
// reporting each acknowledged batch number on the pipe.
TEST(SessionCrashChild, DISABLED_CommitLoop) {
  const char* dir = std::getenv(kDirVar);
  const char* fd_text = std::getenv(kFdVar);
  if (!dir || !fd_text) GTEST_SKIP() << "only run as the crash test's child";
  const int fd = std::atoi(fd_text);
  auto s = open_ok(local_handle(dir));
  if (!s) std::_Exit(3);
  if (::write(fd, &kOpened, sizeof kOpened) != sizeof kOpened) std::_Exit(6);
  int64_t batch = 0;
  for (const auto& [n, count] : batches_of(*s)) batch = std::max(batch, n);
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 100000; ++i) {
    ++batch;
    for (uint64_t k = 0; k < kNodesPerBatch; ++k) {
      NodeWriteRecord rec{PropertyMap{{"n", Value::i64(batch)}}, 0, {}};
      if (!s->upsert_node("Item", node(static_cast<uint64_t>(batch) * kNodesPerBatch + k), rec)) std::_Exit(4);
    }
    auto c = s->commit_batch();
    if (!c) {
      std::fprintf(stderr, "child commit failed: %s\n", c.error().to_string().c_str());
      std::_Exit(5);
    }
    if (::write(fd, &batch, sizeof batch) != sizeof batch) std::_Exit(6);
    // Now and then the memtable goes into tables, and the tables are merged,
    // so that kills land inside flushes and compactions too.
    if (batch % 3 == 0 || std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
      auto f = s->flush(s->manifest().schema);
      if (!f) {
        std::fprintf(stderr, "child flush failed: %s\n", f.error().to_string().c_str());
        std::_Exit(7);
      }
    }
    if (s->l0_depth() >= 2) {
      auto mark = [fd](int64_t phase) {
        if (::write(fd, &phase, sizeof phase) != sizeof phase) std::_Exit(6);
      };
      mark(kInPrepare);
      const CompactionBasis basis = s->compaction_basis();
      auto prepared = execute_compaction(basis, CompactionContext{s->store(), nullptr}, basis.manifest().schema,
                                         compaction_base_bytes(), compaction_level_ratio());
      if (!prepared) {
        std::fprintf(stderr, "child compaction failed: %s\n", prepared.error().to_string().c_str());
        std::_Exit(8);
      }
      mark(kInInstall);
      auto installed = s->install_compaction(std::move(*prepared));
      if (!installed) {
        std::fprintf(stderr, "child install failed: %s\n", installed.error().to_string().c_str());
        std::_Exit(9);
      }
      mark(kCompactionDone);
    }
  }
  std::_Exit(0);
}

TEST(SessionCrashTest, KilledWriterLeavesPrefixOfAcknowledgedBatches) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velk-crash-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  std::mt19937 rng(std::random_device{}());
  int64_t acknowledged = 0;
  int kills_mid_run = 0;
  int kills_in_prepare = 0;
  int kills_in_install = 0;

  for (int run = 0; run < 30; ++run) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Everything the child needs is prepared before fork: it only execs.
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.push_back(std::string(kDirVar) + "=" + dir.string());
    env_store.push_back(std::string(kFdVar) + "=" + std::to_string(fds[1]));
    env_store.push_back("VELKDB_MEMTABLE_SNAPSHOT_EVERY=2");
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=SessionCrashChild.DISABLED_CommitLoop";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    int64_t opened = 0;
    ASSERT_EQ(::read(fds[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened))
        << "run " << run << ": the child ended before its session opened";
    ASSERT_EQ(opened, kOpened);
    int64_t phase = 0;
    auto take = [&](int64_t ack) {
      if (ack < 0) {
        phase = ack;
        return;
      }
      phase = 0;
      EXPECT_EQ(ack, acknowledged + 1) << "batches are acknowledged one after the other";
      acknowledged = ack;
    };
    if (run % 3 == 2) {
      // Every third child is killed just after a compaction starts: a slow
      // machine may otherwise never kill one inside a compaction.
      int64_t ack = 0;
      while (::read(fds[0], &ack, sizeof ack) == sizeof ack) {
        take(ack);
        if (ack == kInPrepare) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(run == 2 ? 0 : std::uniform_int_distribution<int>(0, 5000)(rng)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      ++kills_mid_run;
    } else {
      ADD_FAILURE() << "child ended on its own with status " << WEXITSTATUS(status);
    }
    int64_t ack = 0;
    while (::read(fds[0], &ack, sizeof ack) == sizeof ack) take(ack);
    if (phase == kInPrepare) ++kills_in_prepare;
    if (phase == kInInstall) ++kills_in_install;
    ::close(fds[0]);

    auto s = WriterSession::open(local_handle(dir.string()));
    ASSERT_TRUE(s.has_value()) << "run " << run << ": " << s.error().to_string();
    expect_listed_objects_exist(local_handle(dir.string()), (*s)->manifest());
    const auto batches = batches_of(**s);
    int64_t expect = 1;
    for (const auto& [n, count] : batches) {
      ASSERT_EQ(n, expect) << "run " << run << ": batches are not a prefix";
      ASSERT_EQ(count, kNodesPerBatch) << "run " << run << ": batch " << n << " is torn";
      ++expect;
    }
    const int64_t durable = expect - 1;
    ASSERT_GE(durable, acknowledged) << "run " << run << ": an acknowledged batch was lost";
    ASSERT_LE(durable, acknowledged + 1) << "run " << run << ": more than one unacknowledged batch landed";
    // What landed unacknowledged is acknowledged from now on: it is durable.
    acknowledged = durable;
  }
  EXPECT_EQ(kills_mid_run, 30);
  EXPECT_GT(acknowledged, 0) << "no batch was ever committed";
  EXPECT_GT(kills_in_prepare + kills_in_install, 0) << "no kill landed inside a compaction";
  RecordProperty("durable_batches", std::to_string(acknowledged));
  RecordProperty("kills_in_compaction_prepare", std::to_string(kills_in_prepare));
  RecordProperty("kills_in_compaction_install", std::to_string(kills_in_install));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::session_test
