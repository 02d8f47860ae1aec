#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "index/index_test_util.h"
#include "storage/lsm/compaction_fetch.h"
#include "storage/store/memory_store.h"
#include "storage/store/spooled_object.h"
#include "storage/store/testing/forwarding_store.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Lets a test rewrite what the inner store's GET answered.
class AlteringStore final : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::function<void(GetResult&)> alter;

  ObjectStoreResult<GetResult> get_opts(const ObjectPath& p, const GetOptions& o) override {
    auto r = ForwardingStore::get_opts(p, o);
    if (r && alter) alter(*r);
    return r;
  }
};

// The file behind the mapping that starts at `addr`, as /proc/self/maps
// names it; nothing when no mapping starts there.
std::optional<std::string> mapped_file(const void* addr) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in >> std::ws, path);
    if (std::stoull(range.substr(0, range.find('-')), nullptr, 16) == reinterpret_cast<uintptr_t>(addr)) return path;
  }
  return std::nullopt;
}

// Open descriptors of this process whose file lies in `dir`.
size_t open_files_in(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) ++n;
  }
  return n;
}

class CompactionFetchTest : public ::testing::Test {
 protected:
  std::shared_ptr<AlteringStore> store_ = std::make_shared<AlteringStore>(InMemoryStore::create());
  CompactionContext ctx_{StoreHandle{store_, "", "ns"}, nullptr};

  SstDescriptor put(const std::string& body, uint64_t described_size) {
    EXPECT_TRUE(store_->put(ObjectPath::from_text("ns/sst/level1/t.parquet"), Bytes(body)).has_value());
    SstDescriptor d;
    d.path = "sst/level1/t.parquet";
    d.size_bytes = described_size;
    return d;
  }
};

TEST_F(CompactionFetchTest, MapsTheWholeObjectAndLeavesNoSpoolFile) {
  std::string body(3 * 1048576 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
  const SstDescriptor d = put(body, body.size());
  // Both ways of making a spool file: unnamed, and named then unlinked.
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed);
    test::SpoolDir dir;
    set_spool_unnamed_files_allowed(unnamed);
    auto bytes = fetch_compaction_input(ctx_, d);
    set_spool_unnamed_files_allowed(true);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    EXPECT_EQ(bytes->view(), body);
    const void* addr = bytes->data();
    const auto file = mapped_file(addr);
    ASSERT_TRUE(file) << "the bytes are not a file mapping";
    EXPECT_TRUE(file->starts_with(dir.path().string() + "/")) << *file;
    EXPECT_TRUE(file->ends_with("(deleted)")) << *file;
    EXPECT_EQ(open_files_in(dir.path()), 0u) << "the descriptor outlived the map";
    EXPECT_TRUE(dir.empty());

    *bytes = SharedBuffer();
    EXPECT_NE(mapped_file(addr), file);
    EXPECT_TRUE(dir.empty());
  }
}

TEST_F(CompactionFetchTest, EmptySpoolDirMeansTheSystemTemporaryDirectory) {
  test::ScopedEnv env("VELKDB_SPOOL_DIR", "");
  const SstDescriptor d = put("abc", 3);
  auto bytes = fetch_compaction_input(ctx_, d);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  const auto file = mapped_file(bytes->data());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with(fs::temp_directory_path().string())) << *file;
}

TEST_F(CompactionFetchTest, RefusesWhatTheManifestDoesNotDescribe) {
  struct Case {
    const char* name;
    std::string body;
    uint64_t described;
    std::function<void(GetResult&)> alter;
    std::string error;
  };
  const std::vector<Case> cases{
      {"empty object described empty", "", 0, nullptr,
       "corrupted artefact at sst/level1/t.parquet: SST body is empty"},
      {"empty object described with 10 bytes", "", 10, nullptr,
       "corrupted artefact at sst/level1/t.parquet: SST object size 0 disagrees with manifest size 10"},
      {"object longer than described", "0123456789", 9, nullptr,
       "corrupted artefact at sst/level1/t.parquet: SST object size 10 disagrees with manifest size 9"},
      {"a range from 1", "0123456789", 10, [](GetResult& g) { g.range_start = 1; },
       "invariant violation: full compaction GET unexpectedly returned a partial range"},
      {"a range short of the end", "0123456789", 10, [](GetResult& g) { g.range_end = 9; },
       "invariant violation: full compaction GET unexpectedly returned a partial range"},
      {"an inverted range", "0123456789", 10, [](GetResult& g) { g.range_start = 11; },
       "invariant violation: compaction GET returned an inverted range"},
      {"a body shorter than the GET reported", "0123456789", 10, [](GetResult& g) { g.payload = Bytes("0123456"); },
       "invariant violation: compaction SST spool length disagrees with object metadata"},
  };
  test::SpoolDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SstDescriptor d = put(c.body, c.described);
    store_->alter = c.alter;
    auto r = fetch_compaction_input(ctx_, d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(open_files_in(dir.path()), 0u);
    EXPECT_TRUE(dir.empty());
  }
}

TEST_F(CompactionFetchTest, MissingObjectIsTheStoresError) {
  SstDescriptor d;
  d.path = "sst/level1/gone.parquet";
  d.size_bytes = 5;
  auto r = fetch_compaction_input(ctx_, d);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_found()) << r.error().debug();
}

}  // namespace
}  // namespace velk
