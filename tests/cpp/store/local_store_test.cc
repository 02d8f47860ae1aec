#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <future>
#include <thread>
#include <tuple>

#include "storage/store/local/local_store.h"
#include "storage/store/local/mapped_range.h"
#include "store_test_util.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using Kind = ObjectStoreError::Kind;

ObjectPath p(std::string_view s) { return ObjectPath::from_text(s); }

std::vector<std::string> private_entries(const test::TempDir& d);

std::shared_ptr<LocalFileObjectStore> open_store(const test::TempDir& d) {
  auto s = LocalFileObjectStore::open(d.str());
  EXPECT_TRUE(s.has_value());
  return *s;
}

TEST(LocalStoreTest, OpenCreatesDirectoriesAndDisplaysRootAsGiven) {
  test::TempDir d;
  auto cwd = fs::current_path();
  fs::current_path(d.path());
  auto s = LocalFileObjectStore::open("./data");
  fs::current_path(cwd);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(fs::is_directory(d.path() / "data" / ".velkdb"));
  EXPECT_EQ((*s)->display(), "LocalFileObjectStore(./data)");
  EXPECT_EQ((*s)->debug(), "LocalFileObjectStore { root: \"./data\" }");
  // Files live under the resolved root even after the directory changes.
  ASSERT_TRUE((*s)->put(p("a"), Bytes("x")).has_value());
  EXPECT_TRUE(fs::exists(d.path() / "data" / "a"));

  // A root that is a file cannot be opened.
  std::ofstream(d.path() / "file") << "x";
  auto bad = LocalFileObjectStore::open((d.path() / "file").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Kind::Generic);
  EXPECT_EQ(bad.error().store, "LocalFileObjectStore");
}

TEST(LocalStoreTest, PathPartsAreLiteralFileNamesInsideTheRoot) {
  test::TempDir d;
  auto s = open_store(d);
  // Encoded parts are file names as they stand: "%2E%2E" is no parent step.
  auto dots = ObjectPath::from_parts({"ns", "..", "x y"});
  ASSERT_TRUE(s->put(dots, Bytes("1")).has_value());
  EXPECT_TRUE(fs::exists(d.path() / "ns" / "%2E%2E" / "x y"));
  EXPECT_EQ(s->list_all(p(""))->at(0).location, dots);

  // The store's private directory is not an object path.
  auto priv = s->put(p(".velkdb/cas.lock"), Bytes("x"));
  ASSERT_FALSE(priv.has_value());
  EXPECT_EQ(priv.error().kind, Kind::InvalidPath);
  EXPECT_FALSE(s->get(p(".velkdb/cas.lock")).has_value());
}

TEST(LocalStoreTest, ListingsHideThePrivateDirectory) {
  test::TempDir d;
  auto s = open_store(d);
  ASSERT_TRUE(s->put_opts(p("ns/a"), Bytes("1"), PutOptions::update({})).has_value());  // creates cas.lock
  ASSERT_TRUE(s->put(p("ns/.velkdb/kept"), Bytes("2")).has_value());
  ASSERT_TRUE(s->put(p("top"), Bytes("3")).has_value());
  std::ofstream(d.path() / ".velkdbx") << "hidden too";
  ASSERT_TRUE(fs::exists(d.path() / ".velkdb" / "cas.lock"));

  auto listed = s->list_all(p(""));
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (auto& m : *listed) names.push_back(m.location.as_str());
  EXPECT_EQ(names, (std::vector<std::string>{"ns/.velkdb/kept", "ns/a", "top"}));
  auto delim = s->list_with_delimiter(p(""));
  ASSERT_TRUE(delim.has_value());
  ASSERT_EQ(delim->common_prefixes.size(), 1u);
  EXPECT_EQ(delim->common_prefixes[0].as_str(), "ns");
  ASSERT_EQ(delim->objects.size(), 1u);
  EXPECT_EQ(delim->objects[0].location.as_str(), "top");
}

// Sets an environment variable for one scope.
struct LocalStoreEnvSwitch {
  const char* name;
  std::optional<std::string> before;
  LocalStoreEnvSwitch(const char* n, const char* value) : name(n) {
    if (const char* old = std::getenv(n)) before = old;
    ::setenv(n, value, 1);
  }
  ~LocalStoreEnvSwitch() {
    if (before) ::setenv(name, before->c_str(), 1);
    else ::unsetenv(name);
  }
};

// Large puts are written back as they are written; the switch keeps the
// earlier road (uncached ones past the page cache where the file system
// allows it). On both roads the bytes must be the plain put's at every size
// around the block, step and threshold edges, also where direct writes are
// refused (tmpfs, when there is one).
TEST(LocalStoreTest, UncachedPutsStoreWhatPlainPutsStore) {
  std::vector<std::string> roots = {fs::temp_directory_path().string()};
  if (fs::is_directory("/dev/shm")) roots.push_back("/dev/shm");
  const size_t k = 1024;
  const std::vector<size_t> sizes = {0,           1,           4095,           4097,
                                     256 * k - 1, 256 * k,     256 * k + 4095, k * k,
                                     k * k + 1,   3 * k * k + 4 * 4096 + 17};
  for (const char* unstreamed : {"1", "0"}) {
    const LocalStoreEnvSwitch road(kUnstreamedPutsVar, unstreamed);
    std::mt19937_64 rnd(11);
    for (const std::string& base : roots) {
      const fs::path root = fs::path(base) / fmt::format("velk-uncached-{}", ::getpid());
      fs::remove_all(root);
      auto s = *LocalFileObjectStore::open(root.string());
      for (const size_t n : sizes) {
        SCOPED_TRACE(fmt::format("{} bytes under {}, unstreamed {}", n, base, unstreamed));
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rnd());
        const ObjectPath cold = p(fmt::format("cold/{}", n));
        ASSERT_TRUE(s->put_uncached(cold, Bytes(bytes)).has_value());
        ASSERT_TRUE(s->put(p(fmt::format("plain/{}", n)), Bytes(bytes)).has_value());
        EXPECT_EQ(fs::file_size(root / "cold" / std::to_string(n)), n);
        EXPECT_EQ(fs::file_size(root / "plain" / std::to_string(n)), n);
        auto got = s->get(cold);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->payload.view() == s->get(p(fmt::format("plain/{}", n)))->payload.view());
        EXPECT_TRUE(got->payload.view() == bytes);
        // Create-only, as the plain create.
        auto again = s->put_uncached(cold, Bytes("other"));
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind, Kind::AlreadyExists);
        EXPECT_TRUE(s->get(cold)->payload.view() == bytes);
      }
      fs::remove_all(root);
    }
  }
}

// Parts put in reverse order from one thread each, as an upload's
// transfers may finish.
ObjectStoreResult<PutResult> upload_in_parts(LocalFileObjectStore& s, const ObjectPath& path, std::string_view bytes,
                                             size_t part, bool promise) {
  auto up = s.put_multipart_sized(path, promise ? part : 0);
  if (!up) return std::unexpected(up.error());
  std::vector<std::thread> threads;
  std::atomic<bool> failed = false;
  const size_t parts = (bytes.size() + part - 1) / part;
  for (size_t n = parts; n-- > 0;) {
    threads.emplace_back([&, n] {
      if (!(*up)->put_part(n, Bytes(std::string(bytes.substr(n * part, part))))) failed = true;
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return std::unexpected(ObjectStoreError::generic("test", "a part failed"));
  return (*up)->complete();
}

TEST(LocalStoreTest, PromisedPartSizesStoreWhatJoinedPartFilesStore) {
  test::TempDir d;
  auto s = open_store(d);
  std::mt19937_64 rnd(5);
  const size_t part = 7;
  for (const size_t n : {1, 6, 7, 8, 14, 20, 21, 64}) {
    SCOPED_TRACE(fmt::format("{} bytes", n));
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rnd());
    const ObjectPath placed = p(fmt::format("placed/{}", n)), joined = p(fmt::format("joined/{}", n));
    ASSERT_TRUE(upload_in_parts(*s, placed, bytes, part, true).has_value());
    ASSERT_TRUE(upload_in_parts(*s, joined, bytes, part, false).has_value());
    EXPECT_TRUE(s->get(placed)->payload.view() == bytes);
    EXPECT_TRUE(s->get(joined)->payload.view() == bytes);
    EXPECT_EQ(fs::status(d.path() / "placed" / std::to_string(n)).permissions(),
              fs::status(d.path() / "joined" / std::to_string(n)).permissions());
  }
  EXPECT_EQ(private_entries(d).size(), 1u) << "only the owner lock stays";

  // Broken promises fail as a broken upload does, and leave nothing behind.
  auto up = *s->put_multipart_sized(p("short"), part);
  ASSERT_TRUE(up->put_part(0, Bytes("abc")).has_value());
  ASSERT_TRUE(up->put_part(1, Bytes("defghij")).has_value());
  auto done = up->complete();
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().message.find("part 0 holds 3 bytes, not the promised part size 7"), std::string::npos)
      << done.error().message;
  up = *s->put_multipart_sized(p("long"), part);
  EXPECT_FALSE(up->put_part(0, Bytes("abcdefgh")).has_value());
  ASSERT_TRUE(up->abort().has_value());
  up = *s->put_multipart_sized(p("gap"), part);
  ASSERT_TRUE(up->put_part(1, Bytes("defghij")).has_value());
  done = up->complete();
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().message.find("missing part 0"), std::string::npos) << done.error().message;
  for (const char* name : {"short", "long", "gap"}) EXPECT_FALSE(s->get(p(name)).has_value()) << name;
  EXPECT_EQ(private_entries(d).size(), 1u) << "only the owner lock stays";
}

TEST(LocalStoreTest, CreateRaceBetweenThreadsHasOneWinner) {
  test::TempDir d;
  auto s = open_store(d);
  constexpr int kThreads = 16;
  std::atomic<int> wins{0}, exists{0}, other{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto r = s->put_opts(p("ns/manifest/pointer/p1.json"), Bytes(std::to_string(i)), PutOptions::create());
      if (r) wins++;
      else if (r.error().kind == Kind::AlreadyExists) exists++;
      else other++;
    });
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(exists.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
  // No staging file was left behind.
  EXPECT_TRUE(fs::is_empty(d.path() / ".velkdb" / "tmp"));
}

// Runs `body(i)` in `n` forked processes, each with its own store over `d`,
// and returns their exit codes in fork order.
std::vector<int> run_in_processes(const test::TempDir& d, int n,
                                  const std::function<int(ObjectStore&, int)>& body) {
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      auto store = LocalFileObjectStore::open(d.str());
      ::_exit(store ? body(**store, i) : 99);
    }
    kids.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

TEST(LocalStoreTest, CreateRaceBetweenProcessesHasOneWinner) {
  test::TempDir d;
  constexpr int kProcs = 4;
  auto codes = run_in_processes(d, kProcs, [](ObjectStore& store, int i) {
    auto r = store.put_opts(p("ptr"), Bytes(std::to_string(i)), PutOptions::create());
    return r ? 0 : r.error().kind == Kind::AlreadyExists ? 1 : 2;
  });
  ASSERT_EQ(codes.size(), size_t{kProcs});
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), kProcs - 1);
}

TEST(LocalStoreTest, RacingUpdatesWithTheSameETagHaveOneWinner) {
  test::TempDir d;
  auto s = open_store(d);
  auto base = s->put(p("ptr"), Bytes("base"));
  ASSERT_TRUE(base.has_value());
  constexpr int kThreads = 8;
  std::vector<std::future<ObjectStoreResult<PutResult>>> fs;
  for (int i = 0; i < kThreads; ++i)
    fs.push_back(std::async(std::launch::async, [&, i] {
      return s->put_opts(p("ptr"), Bytes("v" + std::to_string(i)), PutOptions::update({base->e_tag, std::nullopt}));
    }));
  std::optional<PutResult> winner;
  std::vector<ObjectStoreError> losers;
  for (auto& f : fs) {
    auto r = f.get();
    if (r) {
      EXPECT_FALSE(winner.has_value());
      winner = *r;
    } else {
      losers.push_back(r.error());
    }
  }
  ASSERT_TRUE(winner.has_value());
  ASSERT_EQ(losers.size(), size_t{kThreads - 1});
  for (auto& e : losers) {
    EXPECT_EQ(e.kind, Kind::Precondition);
    EXPECT_EQ(e.message, "CAS failed: expected e_tag=Some(\"" + *base->e_tag + "\") version=None, found e_tag=Some(\"" +
                             *winner->e_tag + "\") version=None");
  }
  EXPECT_EQ(s->head(p("ptr"))->e_tag, winner->e_tag);
}

TEST(LocalStoreTest, RacingUpdatesBetweenProcessesHaveOneWinner) {
  test::TempDir d;
  auto s = open_store(d);
  auto base = s->put(p("ptr"), Bytes("base"));
  ASSERT_TRUE(base.has_value());
  constexpr int kProcs = 4;
  auto codes = run_in_processes(d, kProcs, [&](ObjectStore& store, int i) {
    auto r = store.put_opts(p("ptr"), Bytes("v" + std::to_string(i)), PutOptions::update({base->e_tag, std::nullopt}));
    return r ? 10 + i : r.error().kind == Kind::Precondition ? 1 : 2;
  });
  ASSERT_EQ(codes.size(), size_t{kProcs});
  std::vector<int> winners;
  for (int c : codes) {
    if (c >= 10) winners.push_back(c - 10);
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), kProcs - 1);
  auto got = s->get(p("ptr"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, Bytes("v" + std::to_string(winners[0])));
}

TEST(LocalStoreTest, AbandonedUpdateReleasesTheLock) {
  test::TempDir d;
  auto s = open_store(d);
  runtime::CancellationToken token;
  s->set_update_hook([&] { token.cancel(); });  // the caller gives up after the HEAD
  PutOptions opts = PutOptions::update({});
  opts.cancel = &token;
  auto r = s->put_opts(p("x"), Bytes("1"), opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
  EXPECT_EQ(s->head(p("x")).error().kind, Kind::NotFound);

  s->set_update_hook(nullptr);
  // A held lock would block this update forever; give it a bounded wait.
  auto next = std::async(std::launch::async, [&] { return s->put_opts(p("x"), Bytes("2"), PutOptions::update({})); });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(next.get().has_value());
}

TEST(LocalStoreTest, LockIsPerOpenFileSoOneProcessSerialises) {
  test::TempDir d;
  auto s = open_store(d);
  auto held = s->lock_cas();
  ASSERT_TRUE(held.has_value());
  auto waiting = std::async(std::launch::async, [&] { return s->put_opts(p("y"), Bytes("1"), PutOptions::update({})); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  { auto release = std::move(*held); }
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().has_value());
}

TEST(LocalStoreTest, RemovedPrivateDirectoryFailsUpdatesOnly) {
  test::TempDir d;
  auto s = open_store(d);
  fs::remove_all(d.path() / ".velkdb");
  auto upd = s->put_opts(p("a"), Bytes("1"), PutOptions::update({}));
  ASSERT_FALSE(upd.has_value());
  EXPECT_EQ(upd.error().kind, Kind::Generic);
  EXPECT_EQ(upd.error().store, "LocalFileObjectStore");
  EXPECT_TRUE(s->put(p("a"), Bytes("1")).has_value());
  EXPECT_TRUE(s->put_opts(p("b"), Bytes("1"), PutOptions::create()).has_value());
}

TEST(LocalStoreTest, ReplacedFileGetsANewETag) {
  test::TempDir d;
  auto s = open_store(d);
  auto a = s->put(p("f"), Bytes("same"));
  auto b = s->put(p("f"), Bytes("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->e_tag, b->e_tag);
  EXPECT_EQ(s->head(p("f"))->e_tag, b->e_tag);
  EXPECT_TRUE(LocalFileObjectStore::sync_file(d.path() / "missing").has_value());
}

// Exit status of `body` run in a forked child that the alarm kills after
// `seconds`; -1 when it did not exit by itself.
int run_in_child(unsigned seconds, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalStoreTest, SpecialFilesAreInvalidObjectsAndNeverBlock) {
  test::TempDir d;
  auto s = open_store(d);
  fs::create_directories(d.path() / "ns" / "wal");
  ASSERT_EQ(::mkfifo((d.path() / "ns" / "memtable_snapshot.bin").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((d.path() / "ns" / "wal" / "0000000000000001.wal").c_str(), 0644), 0);
  fs::create_symlink(d.path() / "ns" / "memtable_snapshot.bin", d.path() / "ns" / "link");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (d.path() / "ns" / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A FIFO with no writer would hold a blocking open forever: the child
  // dies by its alarm then, and its status is not 0.
  int code = run_in_child(20, [&] {
    struct Case {
      std::string path, type;
    };
    int bad = 0, bit = 1;
    for (const Case& c : {Case{"ns/memtable_snapshot.bin", "FIFO"}, Case{"ns/wal/0000000000000001.wal", "FIFO"},
                          Case{"ns/link", "FIFO"}, Case{"ns/sock", "socket"}}) {
      auto got = s->get(p(c.path));
      auto head = s->head(p(c.path));
      auto copied = s->copy(p(c.path), p("ns/copy"));
      bool ok = !got && got.error().kind == Kind::Generic && got.error().path == c.path &&
                got.error().to_string().find("is a " + c.type + ", not a regular file") != std::string::npos &&
                !head && head.error() == got.error() && !copied && copied.error() == got.error();
      if (!ok) bad |= bit;
      bit <<= 1;
    }
    // A directory is no object, but nothing wrong either.
    auto dir = s->get(p("ns/wal"));
    if (dir || dir.error().kind != Kind::NotFound) bad |= bit;
    // Listings skip what is not a regular file.
    auto listed = s->list_all(p("ns"));
    if (!listed || !listed->empty()) bad |= bit << 1;
    return bad;
  });
  ::close(sock);
  EXPECT_EQ(code, 0);
}

// Entries a store leaves in its private directory, as "tmp/x" and "mpu/y".
std::vector<std::string> private_entries(const test::TempDir& d) {
  std::vector<std::string> out;
  for (const char* sub : {"tmp", "mpu", "owners"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(d.path() / ".velkdb" / sub, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      out.push_back(std::string(sub) + "/" + it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LocalStoreTest, StagingOfKilledWritersIsRemovedByTheNextWriterOnly) {
  test::TempDir d;
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  // The child writes, starts an upload and leaves a staging file behind the
  // way a write cut short by a kill does, then waits.
  pid_t child = ::fork();
  if (child == 0) {
    auto store = LocalFileObjectStore::open(d.str());
    if (!store || !(*store)->put(p("a"), Bytes("1"))) ::_exit(1);
    auto upload = (*store)->put_multipart(p("big"));
    if (!upload || !(*upload)->put_part(0, Bytes("part"))) ::_exit(2);
    for (auto& e : fs::directory_iterator(d.path() / ".velkdb" / "owners")) {
      std::string id = e.path().stem().string();
      std::ofstream(d.path() / ".velkdb" / "tmp" / (id + ".99")) << "half";
    }
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    (void)::read(hold[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::ofstream(d.path() / ".velkdb" / "tmp" / "not-ours") << "unknown name";
  const auto left_by_child = private_entries(d);
  ASSERT_EQ(left_by_child.size(), 4u);  // mpu/<id>.0, owners/<id>.lock, tmp/<id>.99, tmp/not-ours

  // A live writer of another process keeps its files.
  auto second = open_store(d);
  ASSERT_TRUE(second->put(p("b"), Bytes("2")).has_value());
  auto entries = private_entries(d);
  for (const auto& e : left_by_child) EXPECT_TRUE(std::count(entries.begin(), entries.end(), e)) << e;
  // This one stays live too while a third store sweeps.
  auto upload = second->put_multipart(p("mine"));
  ASSERT_TRUE(upload.has_value());
  ASSERT_TRUE((*upload)->put_part(0, Bytes("kept")).has_value());

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto third = open_store(d);
  ASSERT_TRUE(third->get(p("a")).has_value());  // reads alone sweep nothing
  EXPECT_EQ(private_entries(d).size(), left_by_child.size() + 2);
  ASSERT_TRUE(third->put(p("c"), Bytes("3")).has_value());
  entries = private_entries(d);
  for (const auto& e : left_by_child) {
    bool gone = std::count(entries.begin(), entries.end(), e) == 0;
    EXPECT_EQ(gone, e != "tmp/not-ours") << e;
  }
  // The other live owner's upload completes; two live owners' lock files and
  // the unknown name remain.
  ASSERT_TRUE((*upload)->complete().has_value());
  EXPECT_EQ(third->get(p("mine"))->payload.view(), "kept");
  entries = private_entries(d);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return e.starts_with("owners/"); }), 2);
  EXPECT_EQ(entries.size(), 3u);
  ::close(ready[0]);
  ::close(ready[1]);
  ::close(hold[0]);
  ::close(hold[1]);
}

// A mapped range must answer as the copied one, byte for byte and error for
// error, and outlive both the store and the file it came from.
TEST(LocalStoreTest, MappedRangesAnswerAsCopiedOnes) {
  test::TempDir d;
  auto s = open_store(d);
  std::string data((size_t{3} << 17) + 4321, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  ASSERT_TRUE(s->put(p("obj"), Bytes(data)));
  const uint64_t n = data.size();
  const uint64_t big = kMappedRangeMinBytes;
  struct Case {
    uint64_t start, end;
  };
  // Ranges past the end are cut at it.
  const Case cases[] = {{0, big},    {1, big + 1},   {4095, 4095 + big}, {4096, n},          {n - big, n},
                        {0, n},      {10, 100},      {0, big - 1},       {n - 1, n},         {100, n + 100},
                        {n - big + 1, n + big}};
  std::vector<Bytes> kept;
  for (const Case& c : cases) {
    GetOptions copied;
    copied.range = GetRange::bounded(c.start, c.end);
    GetOptions mapped = copied;
    mapped.may_map = true;
    auto a = s->get_opts(p("obj"), copied);
    auto b = s->get_opts(p("obj"), mapped);
    ASSERT_TRUE(a && b) << c.start << ".." << c.end;
    const uint64_t end = std::min(c.end, n);
    EXPECT_EQ(b->payload.view(), std::string_view(data).substr(c.start, end - c.start)) << c.start;
    EXPECT_EQ(a->payload.view(), b->payload.view()) << c.start;
    EXPECT_EQ(b->payload.is_lent(), end - c.start >= big) << c.start << ".." << c.end;
    EXPECT_FALSE(a->payload.is_lent());
    EXPECT_EQ(std::make_tuple(a->meta, a->range_start, a->range_end), std::make_tuple(b->meta, b->range_start, b->range_end));
    kept.push_back(std::move(b->payload));
  }
  // Refusals come before any mapping, with the same texts.
  for (auto opts : {GetOptions{GetRange::bounded(n, n + big)}, GetOptions{GetRange::bounded(0, big), false, "\"stale\""}}) {
    auto a = s->get_opts(p("obj"), opts);
    opts.may_map = true;
    auto b = s->get_opts(p("obj"), opts);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().to_string(), b.error().to_string());
  }
  ASSERT_TRUE(s->delete_object(p("obj")));
  s.reset();
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].view(), std::string_view(data).substr(cases[i].start, std::min(cases[i].end, n) - cases[i].start)) << i;
  }
}

}  // namespace
}  // namespace velk
