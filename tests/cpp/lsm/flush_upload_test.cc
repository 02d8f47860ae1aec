#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <filesystem>

#include "storage/lsm_base/flush_upload.h"
#include "storage/store/local/local_store.h"
#include "storage/store/memory_store.h"
#include "storage/store/testing/fault_store.h"
#include "store/store_test_util.h"

namespace velk {
namespace {

using testing::FaultStore;
using testing::StoreOp;
constexpr uint64_t MiB = 1048576;

SharedBuffer filled(uint64_t n, char c) { return SharedBuffer::copy_of(std::string(n, c)); }

class UploadTest : public ::testing::Test {
 protected:
  std::shared_ptr<FaultStore> store_ = std::make_shared<FaultStore>(InMemoryStore::create());
  ObjectPath path_ = ObjectPath::from_text("ns/sst/level0/t.bin");

  std::string stored() { return store_->inner().get(path_).value().payload.to_string(); }
};

TEST(UploadPartsTest, ChunksAreCutIntoFixedPartsAcrossChunkBoundaries) {
  const std::vector<SharedBuffer> chunks{filled(4 * MiB, 'a'), filled(4 * MiB, 'b'), filled(4 * MiB, 'c')};
  const auto parts = plan_upload_parts(chunks, kUploadPartBytes);
  const std::vector<std::vector<PartSlice>> want{
      {{0, 0, 4 * MiB}, {1, 0, MiB}},
      {{1, MiB, 3 * MiB}, {2, 0, 2 * MiB}},
      {{2, 2 * MiB, 2 * MiB}},
  };
  EXPECT_EQ(parts, want);
  EXPECT_TRUE(plan_upload_parts({filled(0, 'x')}, kUploadPartBytes).empty());
}

TEST_F(UploadTest, SinglePutBelowFiveMiBMultipartFromFiveMiB) {
  struct Case {
    uint64_t size;
    uint64_t puts, multiparts, parts;
  };
  for (const Case& c : {Case{0, 1, 0, 0}, Case{kUploadPartBytes - 1, 1, 0, 0}, Case{kUploadPartBytes, 0, 1, 1},
                        Case{kUploadPartBytes + 1, 0, 1, 2}}) {
    SCOPED_TRACE(c.size);
    const uint64_t puts = store_->calls(StoreOp::Put), mp = store_->calls(StoreOp::CreateMultipart),
                   parts = store_->calls(StoreOp::PutPart);
    // Two chunks, so the put and the parts have to join them.
    const uint64_t half = c.size / 2;
    SharedChunks bytes{{filled(half, 'x'), filled(c.size - half, 'y')}};
    auto r = upload_bytes(*store_, path_, bytes);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(store_->calls(StoreOp::Put) - puts, c.puts);
    EXPECT_EQ(store_->calls(StoreOp::CreateMultipart) - mp, c.multiparts);
    EXPECT_EQ(store_->calls(StoreOp::PutPart) - parts, c.parts);
    EXPECT_EQ(stored(), std::string(half, 'x') + std::string(c.size - half, 'y'));
  }
}

TEST_F(UploadTest, AtMostEightPartsInFlight) {
  store_->delay_always(StoreOp::PutPart, std::chrono::milliseconds(60));
  // Ten parts sharing one buffer.
  const SharedBuffer part = filled(kUploadPartBytes, 'p');
  SharedChunks bytes{std::vector<SharedBuffer>(10, part)};
  auto r = upload_bytes(*store_, path_, bytes);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(store_->calls(StoreOp::PutPart), 10u);
  EXPECT_LE(store_->max_parts_in_flight(), kUploadPartsInFlight);
  EXPECT_GE(store_->max_parts_in_flight(), 2u);
  EXPECT_EQ(store_->inner().head(path_).value().size, 10 * kUploadPartBytes);
}

TEST_F(UploadTest, FailedPartStopsFurtherPartsAndAbortsOnce) {
  // The third part fails at once while the other seven in flight are slow,
  // so parts nine and ten must never start.
  const auto err = ObjectStoreError::generic("Fault", "part refused");
  store_->fail_nth(StoreOp::PutPart, 3, err);
  for (uint64_t n : {1, 2, 4, 5, 6, 7, 8}) store_->delay_nth(StoreOp::PutPart, n, std::chrono::milliseconds(200));
  const SharedBuffer part = filled(kUploadPartBytes, 'p');
  SharedChunks bytes{std::vector<SharedBuffer>(10, part)};
  auto r = upload_bytes(*store_, path_, bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), StorageError(err).to_string());
  // How many of the first eight started before the failure depends on the
  // scheduler; parts nine and ten never may.
  EXPECT_GE(store_->calls(StoreOp::PutPart), 3u);
  EXPECT_LE(store_->calls(StoreOp::PutPart), 8u);
  EXPECT_EQ(store_->calls(StoreOp::Abort), 1u);
  EXPECT_EQ(store_->calls(StoreOp::Complete), 0u);
  EXPECT_FALSE(store_->inner().head(path_).has_value());
}

TEST_F(UploadTest, FailedCompletionAborts) {
  store_->fail_nth(StoreOp::Complete, 1, ObjectStoreError::generic("Fault", "complete refused"));
  SharedChunks bytes{{filled(kUploadPartBytes, 'p')}};
  auto r = upload_bytes(*store_, path_, bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("complete refused"), std::string::npos);
  EXPECT_EQ(store_->calls(StoreOp::Abort), 1u);
}

TEST_F(UploadTest, PayloadFormsAndLengthChecks) {
  // In-memory bytes must hold exactly the expected length.
  auto wrong = upload_object_payload(*store_, path_, ObjectPayload::shared(filled(10, 'a')), 11, {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), StorageError::Kind::Invariant);
  EXPECT_FALSE(store_->inner().head(path_).has_value());

  // A spooled object: a chunk, then a spool file.
  SpooledObject obj;
  obj.chunks.push_back(Bytes("head-"));
  auto file = SpoolFile::create(spool_directory());
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all("tail").has_value());
  obj.files.push_back(std::move(*file));
  obj.length = 9;
  auto ok = upload_object_payload(*store_, path_, ObjectPayload::spooled(std::move(obj)), 9, {});
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(stored(), "head-tail");

  // A spooled object shorter than declared is refused by the read-back.
  SpooledObject short_obj;
  short_obj.chunks.push_back(Bytes("abc"));
  short_obj.length = 3;
  auto bad = upload_object_payload(*store_, ObjectPath::from_text("ns/other"), ObjectPayload::spooled(std::move(short_obj)),
                                   4, {});
  EXPECT_FALSE(bad.has_value());
}

// Bytes that come with the spool file holding exactly them (a node
// table's Parquet file) become a local object by moving that file into
// place; the switch, or a file holding more than the bytes, writes them as
// before. The stored bytes and the mode are the same on every road.
TEST(UploadSpoolBackedTest, ALocalStoreMovesTheSpoolFileIntoPlace) {
  test::TempDir root, spools;
  auto local = LocalFileObjectStore::open(root.str());
  ASSERT_TRUE(local.has_value()) << local.error().to_string();
  if (!test::same_file_system(root, spools)) GTEST_SKIP() << "the spools are on another file system";
  struct Case {
    const char* what;
    uint64_t size;
    bool copy_switch;
    uint64_t extra;  // bytes in the file past the object's
    bool linked;
  };
  const std::vector<Case> cases = {
      {"small", 3000, false, 0, true},
      {"multipart", 6 * MiB + 3, false, 0, true},
      {"small, the switch", 3000, true, 0, false},
      {"multipart, the switch", 6 * MiB + 3, true, 0, false},
      {"a longer file", 6 * MiB + 3, false, 10, false},
  };
  std::optional<mode_t> mode;
  for (const Case& c : cases) {
    ::setenv(kCopiedSpoolsVar, c.copy_switch ? "1" : "0", 1);
    std::string body(c.size + c.extra, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 13 + c.size) % 26);
    auto spool = SpoolFile::create(spools.path());
    ASSERT_TRUE(spool.has_value());
    ASSERT_TRUE(spool->write_all(body).has_value());
    auto mapped = map_spool_read_only(*spool, c.size);
    ASSERT_TRUE(mapped.has_value());
    struct stat spool_file {};
    ASSERT_EQ(::fstat(spool->fd(), &spool_file), 0);
    SharedChunks bytes;
    bytes.chunks.push_back(std::move(*mapped));
    bytes.file = std::make_shared<const SpoolFile>(std::move(*spool));
    const ObjectPath path = ObjectPath::from_text(fmt::format("ns/sst/level0/{}.parquet", c.what));
    ASSERT_TRUE(upload_bytes(**local, path, bytes).has_value()) << c.what;
    bytes = SharedChunks{};
    EXPECT_TRUE((*local)->get(path)->payload.to_string() == body.substr(0, c.size)) << c.what;
    struct stat placed {};
    ASSERT_EQ(::stat((*local)->file_path(path)->c_str(), &placed), 0);
    EXPECT_EQ(placed.st_ino == spool_file.st_ino, c.linked) << c.what;
    if (!mode) mode = placed.st_mode;
    EXPECT_EQ(placed.st_mode, *mode) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(root.path() / ".velkdb" / "tmp")) << c.what;
  }
  ::unsetenv(kCopiedSpoolsVar);
}

TEST(RunUploadsTest, FirstErrorByCompletionAndEveryJobRuns) {
  std::atomic<int> ran{0};
  auto job = [&](int sleep_ms, std::optional<std::string> fail) -> UploadJob {
    return [&ran, sleep_ms, fail]() -> StorageResult<PutResult> {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
      ++ran;
      if (fail) return std::unexpected(StorageError::invariant(*fail));
      return PutResult{};
    };
  };
  std::vector<UploadJob> jobs;
  jobs.push_back(job(300, "listed first, fails last"));
  jobs.push_back(job(20, "fails first"));
  jobs.push_back(job(400, std::nullopt));
  auto r = run_uploads(std::move(jobs), kFlushUploadsInFlight);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), StorageError::invariant("fails first").to_string());
  EXPECT_EQ(ran.load(), 3);
}

TEST(RunUploadsTest, AtMostFourJobsInFlight) {
  std::atomic<int> running{0}, peak{0};
  std::vector<UploadJob> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back([&]() -> StorageResult<PutResult> {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --running;
      return PutResult{};
    });
  }
  ASSERT_TRUE(run_uploads(std::move(jobs), kFlushUploadsInFlight).has_value());
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 2);
}

}  // namespace
}  // namespace velk
