#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "storage/store/local/local_store.h"
#include "storage/store/memory_store.h"
#include "storage/store/spooled_object.h"
#include "storage/store/testing/fault_store.h"
#include "store_test_util.h"

namespace velk {
namespace {

using testing::FaultStore;
using testing::StoreOp;
using namespace std::chrono_literals;

std::string pattern(size_t n, size_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

SpoolFile spool_with(const test::TempDir& d, std::string_view bytes) {
  auto f = SpoolFile::create(d.path());
  EXPECT_TRUE(f.has_value());
  EXPECT_TRUE(f->append(bytes).has_value());
  return std::move(*f);
}

class SpoolTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{{.workers = 2}};
  std::shared_ptr<FaultStore> store_ = std::make_shared<FaultStore>(InMemoryStore::create());
  ObjectPath path_ = ObjectPath::from_text("ns/sst/level0/t.parquet");
  test::TempDir dir_;

  SpooledObject in_memory(std::string body) {
    SpooledObject o;
    o.length = body.size();
    o.chunks.push_back(Bytes(std::move(body)));
    return o;
  }
  std::string stored() { return store_->inner().get(path_)->payload.to_string(); }
};

TEST_F(SpoolTest, SizeDecidesBetweenSinglePutAndParts) {
  struct Case {
    uint64_t length;
    uint64_t puts, parts;
  };
  const Case cases[] = {{0, 1, 0}, {kMinPartBytes - 1, 1, 0}, {kMinPartBytes, 0, 1}, {2 * kMinPartBytes + 3, 0, 3}};
  for (const auto& c : cases) {
    store_ = std::make_shared<FaultStore>(InMemoryStore::create());
    std::string body = pattern(c.length);
    auto r = SpooledObject::upload(*store_, path_, in_memory(body), &rt_);
    ASSERT_TRUE(r.has_value()) << c.length << ": " << r.error().to_string();
    EXPECT_EQ(store_->calls(StoreOp::Put), c.puts) << c.length;
    EXPECT_EQ(store_->calls(StoreOp::PutPart), c.parts) << c.length;
    EXPECT_EQ(store_->calls(StoreOp::Head), 1u);
    EXPECT_EQ(store_->inner().head(path_)->size, c.length);
    EXPECT_TRUE(stored() == body) << c.length;
  }
}

TEST_F(SpoolTest, LimitsAreCheckedBeforeAnyRequest) {
  EXPECT_EQ(default_part_size(0), kMinPartBytes);
  EXPECT_EQ(default_part_size(kMaxObjectBytes), (kMaxObjectBytes + kMaxParts - 1) / kMaxParts);
  uint64_t p = default_part_size(kMaxObjectBytes);
  EXPECT_EQ((kMaxObjectBytes + p - 1) / p, kMaxParts);

  auto sized = [](uint64_t len) {
    SpooledObject o;
    o.length = len;
    return o;
  };
  struct Case {
    uint64_t length, part, conc;
    std::string msg;
  };
  const Case cases[] = {
      {10, 0, 8, "invariant violation: spooled multipart part size and concurrency must be non-zero"},
      {10, 5, 0, "invariant violation: spooled multipart part size and concurrency must be non-zero"},
      {kMaxObjectBytes + 1, kMinPartBytes, 8,
       "invariant violation: spooled object length 5497558138881 exceeds the S3 object limit 5497558138880"},
      {10, kMaxPartBytes + 1, 8,
       "invariant violation: spooled multipart part size 5368709121 exceeds the S3 limit 5368709120"},
      {10001, 1, 8, "invariant violation: spooled object would require 10001 multipart parts, above the S3 limit 10000"},
  };
  for (const auto& c : cases) {
    auto r = SpooledObject::upload_with_options(*store_, path_, sized(c.length), {c.part, c.conc, &rt_, nullptr});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.msg);
  }
  auto big = SpooledObject::upload(*store_, path_, sized(kMaxObjectBytes + 1), &rt_);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().to_string(), cases[2].msg);
  for (auto op : {StoreOp::Put, StoreOp::CreateMultipart, StoreOp::Head}) EXPECT_EQ(store_->calls(op), 0u);
}

TEST_F(SpoolTest, PartsFromChunksAndSpoolFilesWithBoundedConcurrency) {
  // 40 parts of 1 KiB drawn from two chunks and two spool files.
  std::string body = pattern(40 * 1024);
  SpooledObject o;
  o.length = body.size();
  o.chunks.push_back(Bytes(body.substr(0, 1500)));
  o.chunks.push_back(Bytes(std::string()));
  o.chunks.push_back(Bytes(body.substr(1500, 1000)));
  o.files.push_back(spool_with(dir_, body.substr(2500, 30000)));
  o.files.push_back(spool_with(dir_, body.substr(32500)));
  store_->delay_always(StoreOp::PutPart, 5ms);
  auto r = SpooledObject::upload_with_options(*store_, path_, std::move(o), {1024, 8, &rt_, nullptr});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(store_->calls(StoreOp::PutPart), 40u);
  EXPECT_LE(store_->max_parts_in_flight(), 8u);
  EXPECT_GE(store_->max_parts_in_flight(), 2u);
  EXPECT_TRUE(stored() == body);
}

TEST_F(SpoolTest, LengthMismatchesNameWhereTheBytesAre) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> files;
    uint64_t length;
    std::string msg;
  };
  const std::string pre = "invariant violation: spooled object length disagrees with descriptor: expected ";
  const std::vector<Case> cases = {
      {{"abc"}, {"de"}, 8, pre + "8 bytes, observed at least 5: spool ended before the descriptor length"},
      {{"abcdef"}, {}, 4, pre + "4 bytes, observed at least 5: prefix contains trailing bytes"},
      {{"ab", "", "c"}, {}, 2, pre + "2 bytes, observed at least 3: prefix contains trailing chunks"},
      {{"ab"}, {"", "x"}, 2, pre + "2 bytes, observed at least 3: spool file contains trailing bytes"},
  };
  for (const auto& c : cases) {
    for (uint64_t part : {uint64_t{kMinPartBytes}, uint64_t{1}}) {  // single PUT and multipart
      SpooledObject o;
      o.length = c.length;
      for (auto& ch : c.chunks) o.chunks.push_back(Bytes(ch));
      for (auto& f : c.files) o.files.push_back(spool_with(dir_, f));
      auto r = SpooledObject::upload_with_options(*store_, path_, std::move(o), {part, 8, &rt_, nullptr});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.msg) << "part size " << part;
    }
  }
  EXPECT_FALSE(store_->inner().head(path_).has_value());
  EXPECT_EQ(store_->calls(StoreOp::Abort), store_->calls(StoreOp::CreateMultipart));
}

TEST_F(SpoolTest, HeadMismatchFailsAfterASuccessfulPut) {
  store_->lie_head_size(7);
  auto r = SpooledObject::upload(*store_, path_, in_memory("hello"), &rt_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "invariant violation: uploaded object verification failed for ns/sst/level0/t.parquet: HEAD returned "
            "ns/sst/level0/t.parquet with 7 bytes, expected 5");
  store_->clear_rules();
  store_->lie_head_location(ObjectPath::from_text("elsewhere"));
  auto again = SpooledObject::upload_with_options(*store_, ObjectPath::from_text("ns/b"), in_memory("hello"), {2, 8, &rt_, nullptr});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(),
            "invariant violation: uploaded object verification failed for ns/b: HEAD returned elsewhere with 5 bytes, expected 5");
}

TEST_F(SpoolTest, SinglePutNeverReplacesAnObject) {
  ASSERT_TRUE(store_->put(path_, Bytes("old")).has_value());
  auto r = SpooledObject::upload(*store_, path_, in_memory("new!"), &rt_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_already_exists());
  EXPECT_EQ(stored(), "old");
}

TEST_F(SpoolTest, FailedOrAbandonedMultipartUploadsAreAborted) {
  store_->fail_nth(StoreOp::PutPart, 3, ObjectStoreError::generic("InMemory", "boom"));
  auto r = SpooledObject::upload_with_options(*store_, path_, in_memory(pattern(64)), {8, 2, &rt_, nullptr});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "object store error: Generic InMemory error: boom");
  EXPECT_EQ(store_->calls(StoreOp::Abort), 1u);
  EXPECT_EQ(store_->calls(StoreOp::Complete), 0u);

  store_->clear_rules();
  store_->fail_nth(StoreOp::Complete, 1, ObjectStoreError::generic("InMemory", "late"));
  auto c = SpooledObject::upload_with_options(*store_, path_, in_memory(pattern(64)), {8, 2, &rt_, nullptr});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(store_->calls(StoreOp::Abort), 2u);
  EXPECT_FALSE(store_->inner().head(path_).has_value());

  // A cancelled upload is abandoned; its abort runs as a task of the runtime.
  store_->clear_rules();
  runtime::CancellationToken token;
  store_->on(StoreOp::PutPart, [&] { token.cancel(); });
  auto a = SpooledObject::upload_with_options(*store_, path_, in_memory(pattern(64)), {8, 1, &rt_, &token});
  ASSERT_FALSE(a.has_value());
  for (int i = 0; i < 500 && store_->calls(StoreOp::Abort) < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(store_->calls(StoreOp::Abort), 3u);
  EXPECT_FALSE(store_->inner().head(path_).has_value());
}

// A local store places multipart-sized objects from the spool files
// itself. Each object must come out as through the part-by-part road (taken
// through a wrapper, which the store is not recognised behind): the same
// stored bytes, or the same error when its length disagrees with its bytes
// or a spool file was never written. Placed objects are written back step
// by step as they are copied, or (the switch) left whole to the fsync.
class SpoolLocalTest : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Roads, SpoolLocalTest, ::testing::Values("0", "1"));

TEST_P(SpoolLocalTest, PlacedObjectsAsThePartsRoadStoresThem) {
  const char* before = std::getenv(kUnstreamedPutsVar);
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv(kUnstreamedPutsVar, GetParam(), 1);
  struct Restore {
    const std::optional<std::string>& kept;
    ~Restore() { kept ? (void)::setenv(kUnstreamedPutsVar, kept->c_str(), 1) : (void)::unsetenv(kUnstreamedPutsVar); }
  } restore{kept};
  runtime::Runtime rt{{.workers = 2}};
  test::TempDir root, spools;
  auto local = LocalFileObjectStore::open(root.str());
  ASSERT_TRUE(local.has_value()) << local.error().to_string();
  FaultStore wrapped(*local);
  const std::string body = pattern(3 * 1024 * 1024 + 77, 3);
  const size_t n = body.size();
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, size_t>> chunks, files;  // ranges of the body
    int64_t length_off = 0;  // the declared length against the bytes
    bool moved = false;      // the first file's position left mid-way
    bool unwritten = false;  // a spool file never written to
    bool other_fs = false;   // the files in memory, where the kernel will not copy to the store
  };
  const std::vector<Case> cases = {
      {"files only", {}, {{0, 1000}, {1000, n - 1000}}},
      {"chunks then files", {{0, 10}, {10, 0}, {10, 5000}}, {{5010, 2000000}, {2005010, n - 2005010}}},
      {"chunks only", {{0, n}}, {}},
      {"a file read half-way before", {{0, 3}}, {{3, n - 3}}, 0, true},
      {"an empty file", {}, {{0, 0}, {0, n}}},
      {"bytes short of the length", {{0, 10}}, {{10, n - 10}}, 1},
      {"a file past the length", {{0, 10}}, {{10, n - 10}}, -1},
      {"a chunk past the length", {{0, n}}, {}, -5},
      {"an unwritten file", {}, {{0, n}}, 0, false, true},
      {"files on another file system", {{0, 7}}, {{7, 100}, {107, n - 107}}, 0, false, false, true},
      // One file holding the whole object is moved into place, not copied.
      {"one file", {}, {{0, n}}},
      {"one file read half-way before", {}, {{0, n}}, 0, true},
      {"one file past the length", {}, {{0, n}}, -1},
      {"one file on another file system", {}, {{0, n}}, 0, false, false, true},
  };
  auto object = [&](const Case& c) {
    SpooledObject o;
    o.length = static_cast<uint64_t>(static_cast<int64_t>(n) + c.length_off);
    for (auto [at, len] : c.chunks) o.chunks.push_back(Bytes(body.substr(at, len)));
    for (auto [at, len] : c.files) {
      if (!c.other_fs) {
        o.files.push_back(spool_with(spools, std::string_view(body).substr(at, len)));
        continue;
      }
      SpoolFile f(::memfd_create("spool", MFD_CLOEXEC));
      EXPECT_TRUE(f.created());
      EXPECT_TRUE(f.write_all(std::string_view(body).substr(at, len)).has_value());
      o.files.push_back(std::move(f));
    }
    if (c.unwritten) o.files.emplace_back();
    if (c.moved) {
      EXPECT_TRUE(o.files.front().seek(n / 2).has_value());
    }
    return o;
  };
  auto outcome = [&](ObjectStore& store, const ObjectPath& path, const Case& c, uint64_t part) -> std::string {
    auto r = SpooledObject::upload_with_options(store, path, object(c), {part, 8, &rt, nullptr});
    if (!r) return "error " + r.error().to_string();
    auto got = (*local)->get(path);
    return got ? got->payload.to_string() : "missing " + got.error().to_string();
  };
  size_t stored = 0;
  for (const Case& c : cases) {
    for (uint64_t part : {uint64_t{256} << 10, uint64_t{kMinPartBytes} / 2}) {
      const ObjectPath placed = ObjectPath::from_text(fmt::format("ns/placed/{}-{}", c.what, part));
      const ObjectPath parts = ObjectPath::from_text(fmt::format("ns/parts/{}-{}", c.what, part));
      const std::string want = outcome(wrapped, parts, c, part);
      const std::string got = outcome(**local, placed, c, part);
      EXPECT_TRUE(got == want) << c.what << ", parts of " << part << ": " << got.substr(0, 200) << " against "
                               << want.substr(0, 200);
      if (c.length_off == 0 && !c.unwritten) {
        EXPECT_TRUE(got == body) << c.what;
        ++stored;
      } else {
        EXPECT_FALSE((*local)->head(placed).has_value()) << c.what;
      }
    }
  }
  EXPECT_EQ(stored, 18u);

  // A placed object replaces one already there, as a completed upload does.
  const ObjectPath again = ObjectPath::from_text("ns/placed/again");
  for (size_t seed : {1, 2}) {
    const std::string other = pattern(5000, seed);
    SpooledObject o;
    o.length = other.size();
    o.files.push_back(spool_with(spools, other));
    ASSERT_TRUE(SpooledObject::upload_with_options(**local, again, std::move(o), {1024, 8, &rt, nullptr}));
    EXPECT_TRUE((*local)->get(again)->payload.to_string() == other) << seed;
  }
}

// An unnamed spool file on the store's file system becomes the object
// itself: same bytes and mode as the copy that the switch (or a spool file
// that cannot be named any more) gives, no staging file left behind.
TEST(SpoolLinkTest, AnUnnamedSpoolFileBecomesTheObject) {
  runtime::Runtime rt{{.workers = 2}};
  test::TempDir root, spools;
  auto local = LocalFileObjectStore::open(root.str());
  ASSERT_TRUE(local.has_value()) << local.error().to_string();
  if (!test::same_file_system(root, spools)) GTEST_SKIP() << "the spools are on another file system";
  const std::string body = pattern(3 * 1024 * 1024 + 5, 9);
  struct Case {
    const char* what;
    bool copy_switch;
    bool unnamed;
    bool linked;
  };
  const std::vector<Case> cases = {
      {"unnamed", false, true, true},
      {"unnamed, the switch", true, true, false},
      {"named and unlinked", false, false, false},
  };
  std::optional<mode_t> mode;
  for (const Case& c : cases) {
    ::setenv(kCopiedSpoolsVar, c.copy_switch ? "1" : "0", 1);
    set_spool_unnamed_files_allowed(c.unnamed);
    SpooledObject o;
    o.length = body.size();
    o.files.push_back(spool_with(spools, body));
    set_spool_unnamed_files_allowed(true);
    struct stat spool {};
    ASSERT_EQ(::fstat(o.files.front().fd(), &spool), 0);
    const ObjectPath path = ObjectPath::from_text(fmt::format("ns/sst/level0/{}.ft4", c.what));
    ASSERT_TRUE(SpooledObject::upload_with_options(**local, path, std::move(o), {kMinPartBytes / 4, 8, &rt, nullptr}))
        << c.what;
    EXPECT_TRUE((*local)->get(path)->payload.to_string() == body) << c.what;
    struct stat placed {};
    ASSERT_EQ(::stat((*local)->file_path(path)->c_str(), &placed), 0);
    EXPECT_EQ(placed.st_ino == spool.st_ino, c.linked) << c.what;
    EXPECT_EQ(placed.st_nlink, 1u) << c.what;
    if (!mode) mode = placed.st_mode;
    EXPECT_EQ(placed.st_mode, *mode) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(root.path() / ".velkdb" / "tmp")) << c.what;
  }
  ::unsetenv(kCopiedSpoolsVar);
  EXPECT_EQ(*mode & 0777, 0644u & ~[] {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }());
}

TEST(SpoolFileTest, IsPrivateAndGoneFromTheDirectory) {
  test::TempDir d;
  auto f = SpoolFile::create(d.path());
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(d.path()));  // nothing to find by name
  struct stat st {};
  ASSERT_EQ(::fstat(f->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A named spool file is deleted on release unless kept.
  auto named = d.path() / "named";
  { SpoolFile s(::open(named.c_str(), O_CREAT | O_RDWR, 0600), named); }
  EXPECT_FALSE(std::filesystem::exists(named));
  { SpoolFile s(::open(named.c_str(), O_CREAT | O_RDWR, 0600), named, true); }
  EXPECT_TRUE(std::filesystem::exists(named));
}

TEST(SpoolSettingsTest, EnvironmentRules) {
  test::TempDir d;
  auto dir = (d.path() / "spool" / "deep").string();
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // empty: success
    uint64_t budget = 268435456;
    std::string spool;
  };
  const std::string pre = "invariant violation: VELKDB_INDEX_BUILD_MEMORY_BYTES must be an integer: ";
  const std::vector<Case> cases = {
      {{{"VELKDB_SPOOL_DIR", dir}}, "", 268435456, dir},
      {{{"VELKDB_SPOOL_DIR", "/nonexistent-x"}, {"VELKDB_COMPACTION_SPOOL_DIR", dir}}, "", 268435456, dir},
      {{{"VELKDB_INDEX_BUILD_SPOOL_DIR", dir}, {"VELKDB_INDEX_BUILD_MEMORY_BYTES", "+70000"}}, "", 70000, dir},
      {{{"VELKDB_INDEX_BUILD_MEMORY_BYTES", "+1024"}},
       "invariant violation: vector v5 external memory budget 1024 is below the minimum 65536"},
      {{{"VELKDB_INDEX_BUILD_MEMORY_BYTES", "-70000"}}, pre + "invalid digit found in string"},
      {{{"VELKDB_INDEX_BUILD_MEMORY_BYTES", "+"}}, pre + "invalid digit found in string"},
      {{{"VELKDB_INDEX_BUILD_MEMORY_BYTES", ""}}, pre + "cannot parse integer from empty string"},
      {{{"VELKDB_INDEX_BUILD_MEMORY_BYTES", "1e6"}}, pre + "invalid digit found in string"},
      {{{"VELKDB_INDEX_BUILD_MEMORY_BYTES", "18446744073709551616"}}, pre + "number too large to fit in target type"},
      {{{"VELKDB_SPOOL_DIR", d.str() + "/f"}}, "invariant violation: cannot create vector v5 spool directory " + d.str() + "/f: "},
  };
  std::ofstream(d.path() / "f") << "x";
  for (const auto& c : cases) {
    auto r = index_build_settings_from([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->memory_budget_bytes, c.budget);
    EXPECT_EQ(r->spool_dir.string(), c.spool);
    EXPECT_EQ(r->quantile_sample_rows, 16384u);
    EXPECT_TRUE(std::filesystem::is_directory(c.spool));
  }
}

}  // namespace
}  // namespace velk
