// What the paged reader fetches, observed through a store that records
// every GET of an uncached source.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sst_edges/edge_test_util.h"
#include "storage/store/local/local_store.h"

namespace velk {
namespace {

using namespace edgetest;

const EdgeSection& kind(const PagedEdgeReader& r, uint16_t k) { return **EdgeSstSections::required(r.footer().sections, k); }

bool touches(const std::vector<std::pair<uint64_t, uint64_t>>& gets, const EdgeSection& s) {
  for (auto [a, b] : gets)
    if (a < s.end() && s.offset < b) return true;
  return false;
}

TEST(PagedEdgeReader, OpenReadsHeaderAndTailTogetherAndNoEdgeData) {
  std::vector<EdgeSstRecord> e;
  for (uint64_t i = 0; i < 5000; ++i) e.push_back(edge(key_of(i), key_of(1), i, i % 3 == 0, std::string("{\"x\":1}"), {std::string("2")}));
  Written w = write_table(options("T", {"w"}), e);
  StoredTable t(w.bytes);
  auto r = t.open();
  ASSERT_TRUE(r) << r.error().to_string();
  const auto gets = t.store->ranges();
  ASSERT_GE(gets.size(), 2u);
  // Header and tail are fetched together, so the store may see either first.
  std::vector<std::pair<uint64_t, uint64_t>> first_two(gets.begin(), gets.begin() + 2);
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two[0], (std::pair<uint64_t, uint64_t>{0, 64}));
  EXPECT_EQ(first_two[1], (std::pair<uint64_t, uint64_t>{w.bytes.size() - 4096, w.bytes.size()}));
  // After the header and the object's last 4096 bytes, only the sections
  // open checks: no partner, LSN, tombstone or property byte.
  const std::vector<std::pair<uint64_t, uint64_t>> later(gets.begin() + 2, gets.end());
  EXPECT_FALSE(later.empty());
  for (uint16_t k : {EdgeSectionKind::kPartners, EdgeSectionKind::kPerEdgeLsn, EdgeSectionKind::kTombstones})
    EXPECT_FALSE(touches(later, kind(**r, k))) << k;
  for (const EdgeSection& s : (*r)->footer().sections)
    if (s.kind == EdgeSectionKind::kPropertyColumn) EXPECT_FALSE(touches(later, s)) << s.name;
  EXPECT_TRUE((*r)->resident_keys().has_value());

  // A footer over 4096 bytes costs one more read of exactly the footer.
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) names.push_back(fmt::format("property_number_{:04}", i));
  std::vector<EdgeSstRecord> wide{edge(key_of(1), key_of(2), 1, false, std::nullopt, std::vector<std::optional<std::string>>(150, "1"))};
  Written big = write_table(options("T", names), wide);
  StoredTable bt(big.bytes);
  ASSERT_TRUE(bt.open());
  const uint32_t flen = *EdgeSstFooter::decode_trailer(big.bytes);
  ASSERT_GT(flen, 4096u);
  EXPECT_EQ(bt.store->ranges()[2], (std::pair<uint64_t, uint64_t>{big.bytes.size() - flen, big.bytes.size()}));
}

TEST(PagedEdgeReader, SectionReadsVerifyWholePages) {
  std::vector<EdgeSstRecord> e;
  for (uint64_t i = 0; i < 12500; ++i) e.push_back(edge(key_of(i), key_of(1), i * 3));
  Written w = write_table(options(), e);  // an LSN section of 100000 bytes
  StoredTable t(w.bytes);
  auto r = *t.open();
  const EdgeSection& lsn = kind(*r, EdgeSectionKind::kPerEdgeLsn);
  ASSERT_EQ(lsn.length, 100000u);
  t.store->clear_ranges();
  auto mid = r->read_section_pages(lsn, 65530, 65540);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->view(), std::string_view(w.bytes).substr(lsn.offset + 65530, 10));
  EXPECT_EQ(t.store->ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{lsn.offset, lsn.end()}}));
  t.store->clear_ranges();
  ASSERT_TRUE(r->read_section_pages(lsn, 99990, 100000));
  EXPECT_EQ(t.store->ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{lsn.offset + 65536, lsn.end()}}));
  EXPECT_EQ(r->read_section_pages(lsn, 0, lsn.length)->view(), r->read_whole_section(lsn)->view());

  t.store->clear_ranges();
  EXPECT_TRUE(r->fetch_range(10, 10)->empty());
  EXPECT_TRUE(t.store->ranges().empty());
  const uint64_t s = w.bytes.size();
  EXPECT_EQ(r->fetch_range(0, s + 1).error(),
            StorageError::corrupted(t.path, fmt::format("requested range [0, {}) outside object size {}", s + 1, s)));
  EXPECT_EQ(r->fetch_range(20, 10).error(), StorageError::corrupted(t.path, fmt::format("requested range [20, 10) outside object size {}", s)));
  const EdgeSection& dir = kind(*r, EdgeSectionKind::kPageChecksumDirectory);
  EXPECT_EQ(r->read_section_pages(dir, 0, 1).error(),
            StorageError::corrupted(t.path, "page checksum directory does not cover section '' kind 0x0008"));
  EXPECT_TRUE(r->read_whole_section(dir));
  EXPECT_EQ(r->read_section_pages(lsn, 5, 100001).error(),
            StorageError::corrupted(t.path, "relative section range [5, 100001) outside '' length 100000"));
}

TEST(PagedEdgeReader, UnpagedTableRefusesPartialReadsAndLoadsOnce) {
  std::vector<EdgeSstRecord> e;
  for (uint64_t i = 0; i < 50; ++i) e.push_back(edge(key_of(i), key_of(1), i));
  Layout l = Layout::of(write_table(options(), e).bytes);
  l.header.format_minor = 1;
  l.drop(EdgeSectionKind::kPageChecksumDirectory);
  const std::string bytes = l.build();
  StoredTable t(bytes);
  auto r = *t.open();
  ASSERT_FALSE(r->paged());
  const EdgeSection& lsn = kind(*r, EdgeSectionKind::kPerEdgeLsn);
  EXPECT_TRUE(r->read_section_pages(lsn, 5, 5)->empty());
  EXPECT_EQ(r->read_section_pages(lsn, 0, 1).error(),
            StorageError::corrupted(t.path, "partial edge section read refused because this wire version has no page checksums"));

  t.store->clear_ranges();
  t.store->hold_all();
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const EdgeSstReader>> got(2);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { got[i] = *r->full_reader(); });
  // Both callers are in: one holds the held GET, the other waits for it.
  while (t.store->in_flight() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  t.store->release_all();
  for (auto& th : threads) th.join();
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(t.store->ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, bytes.size()}}));
  EXPECT_GT(r->estimated_bytes(), bytes.size());
}

TEST(PagedEdgeReader, FailedWholeLoadIsRetried) {
  std::vector<EdgeSstRecord> e{edge(key_of(1), key_of(1), 1)};
  Layout l = Layout::of(write_table(options(), e).bytes);
  l.header.format_minor = 1;
  l.drop(EdgeSectionKind::kPageChecksumDirectory);
  std::string bytes = l.build();
  const EdgeSection lsn = l.footer.sections[4];
  ASSERT_EQ(lsn.kind, EdgeSectionKind::kPerEdgeLsn);
  bytes[lsn.offset] ^= 1;  // open never reads it; the whole-table reader does
  StoredTable t(bytes);
  auto r = *t.open();
  t.store->clear_ranges();
  for (int i = 0; i < 2; ++i) {
    auto f = r->full_reader();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), StorageError::corrupted(t.path, "section '' (kind 0x0004) xxhash mismatch"));
  }
  EXPECT_EQ(t.store->ranges().size(), 2u);
}

// One key with `degree` dense partners spread over several pages.
Written hub_table(uint64_t degree) {
  std::vector<EdgeSstRecord> e;
  for (uint64_t i = 0; i < degree; ++i) e.push_back(edge(key_of(7), key_of(i * 1000003 + 1, i), 100 + i));
  e.push_back(edge(key_of(8), key_of(1), 1, true));
  return write_table(options(), e);
}

TEST(PagedEdgeReader, DenseProbesAcrossPagesAndTheDecodeLimit) {
  Written w = hub_table(20000);  // 320000 bytes of partners: five pages
  StoredTable t(w.bytes);
  auto r = *t.open();
  for (uint64_t i : {0u, 4095u, 4096u, 8191u, 12345u, 19999u}) {
    auto hit = r->lookup_edge_point(key_of(7), key_of(i * 1000003 + 1, i));
    ASSERT_TRUE(hit) << hit.error().to_string();
    ASSERT_TRUE(hit->has_value()) << i;
    EXPECT_EQ(**hit, (EdgePointHit{100 + i, i, false}));
  }
  EXPECT_FALSE(*r->lookup_edge_point(key_of(7), key_of(2, 0)));
  EXPECT_EQ(**r->lookup_edge_point(key_of(8), key_of(1)), (EdgePointHit{1, 20000, true}));

  EnvGuard limit("VELKDB_EDGE_DECODE_MAX_BYTES", "65536");
  auto md = r->edge_metadata(key_of(7));
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error(), StorageError::invariant("decoded partner block requires 320000 bytes, above "
                                                "VELKDB_EDGE_DECODE_MAX_BYTES=65536; use paged expansion"));
  auto still = r->lookup_edge_point(key_of(7), key_of(5 * 1000003 + 1, 5));
  ASSERT_TRUE(still && still->has_value());
  EXPECT_EQ((*still)->lsn, 105u);
}

// Partners and tombstones read without LSNs are those of the full read,
// and no byte of the LSN section is fetched for them.
TEST(PagedEdgeReader, MetadataWithoutLsnsLeavesTheLsnSectionUnread) {
  std::vector<EdgeSstRecord> e;
  for (uint64_t k = 0; k < 3000; ++k) {
    for (uint64_t j = 0; j < 1 + k % 7; ++j) e.push_back(edge(key_of(k), key_of(j * 31 + k), 10 + k + j, (k + j) % 5 == 0));
  }
  for (uint64_t i = 0; i < 9000; ++i) e.push_back(edge(key_of(5000), key_of(i * 1000003 + 1, i), 9, i % 11 == 0));
  Written w = write_table(options(), e);
  StoredTable t(w.bytes);
  auto r = *t.open();
  const EdgeSection& lsn = kind(*r, EdgeSectionKind::kPerEdgeLsn);
  ASSERT_GT(lsn.length, 65536u * 2);
  int64_t tombstones = 0;
  for (uint64_t k : {0u, 1u, 6u, 1234u, 2999u, 5000u, 4000u}) {
    t.store->clear_ranges();
    auto bare = r->edge_metadata_without_lsns(key_of(k));
    ASSERT_TRUE(bare) << bare.error().to_string();
    EXPECT_FALSE(touches(t.store->ranges(), lsn)) << k;
    auto full = r->edge_metadata(key_of(k));
    ASSERT_TRUE(full);
    ASSERT_EQ(bare->has_value(), full->has_value()) << k;
    if (!*full) continue;
    EXPECT_EQ((*bare)->partner_ids, (*full)->partner_ids) << k;
    EXPECT_EQ((*bare)->tombstone_flags, (*full)->tombstone_flags) << k;
    EXPECT_EQ((*bare)->first_ordinal, (*full)->first_ordinal) << k;
    EXPECT_EQ((*bare)->lsns, std::vector<uint64_t>((*full)->lsns.size(), 0)) << k;
    tombstones += std::count((*full)->tombstone_flags.begin(), (*full)->tombstone_flags.end(), true);
  }
  EXPECT_GT(tombstones, 0);
}

TEST(PagedEdgeReader, RemoteKeySearchWithoutFenceOrResidentKeys) {
  std::vector<EdgeSstRecord> e;
  for (uint64_t i = 0; i < 66000; ++i) e.push_back(edge(key_of(2 * i + 1), key_of(1), i));
  auto o = options();
  o.direction = EdgeSstDirection::Inverse;
  o.fence_min_keys = 1000000;
  Written w = write_table(o, e);
  StoredTable t(w.bytes);
  auto r = *t.open();
  EXPECT_FALSE(r->fence() || r->resident_keys());
  for (uint64_t i : {0u, 1u, 33333u, 65999u}) {
    auto md = r->edge_metadata(key_of(2 * i + 1));
    ASSERT_TRUE(md && md->has_value());
    EXPECT_EQ((*md)->first_ordinal, i);
    EXPECT_FALSE(*r->edge_metadata(key_of(2 * i + 2)));
  }
}


// The answers of one reader for every key: its range, metadata with and
// without LSNs, and point lookups of a partner it has and one it has not.
std::vector<std::string> answers_of(const PagedEdgeReader& r, uint64_t keys) {
  std::vector<std::string> out;
  auto text = [](const auto& got) {
    if (!got) return "error: " + got.error().to_string();
    if (!*got) return std::string("none");
    return std::string("some");
  };
  for (uint64_t k = 0; k < keys; ++k) {
    const EdgeKey key = key_of(k);
    auto range = r.resolve_key(key);
    std::string line = text(range);
    if (range && *range) line += fmt::format(" {} {} {} {}", (*range)->partner_start, (*range)->partner_end, (*range)->first_ordinal, (*range)->degree);
    for (bool lsns : {true, false}) {
      auto md = lsns ? r.edge_metadata(key) : r.edge_metadata_without_lsns(key);
      line += " | " + text(md);
      if (md && *md) {
        for (size_t i = 0; i < (*md)->partner_ids.size(); ++i)
          line += fmt::format(" {}:{}:{}", checksum::xxh3_64(std::string_view(reinterpret_cast<const char*>((*md)->partner_ids[i].data()), 16)),
                              (*md)->lsns[i], static_cast<int>((*md)->tombstone_flags[i]));
      }
    }
    for (const EdgeKey& partner : {key_of(k + 1, 7), key_of(k + 1, 8)}) {
      auto hit = r.lookup_edge_point(key, partner);
      line += " | " + text(hit);
      if (hit && *hit) line += fmt::format(" {} {} {}", (*hit)->lsn, (*hit)->ordinal, (*hit)->tombstone);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Keys of one to five partners over many checksum pages, some tombstoned.
constexpr uint64_t kManyPageKeys = 30000;
Written many_page_table() {
  std::vector<EdgeSstRecord> e;
  for (uint64_t k = 0; k < kManyPageKeys; ++k) {
    for (uint64_t j = 0; j < 1 + k % 5; ++j) e.push_back(edge(key_of(k), key_of(k + 1, 7 + 2 * j), k * 5 + j, (k + j) % 11 == 0));
  }
  return write_table(options(), e);
}

TEST(PagedEdgeReader, LocalTablesMappedWholeAnswerAsPagesThroughTheCache) {
  // Keys of one to five partners over many checksum pages, a damaged copy
  // of the same table with one partner page flipped.
  const uint64_t keys = kManyPageKeys;
  const Written w = many_page_table();
  std::string damaged = w.bytes;
  const Layout l = Layout::of(w.bytes);
  const EdgeSection* partners = *EdgeSstSections::required(l.footer.sections, EdgeSectionKind::kPartners);
  ASSERT_GT(partners->length, 4u * 65536);
  damaged[partners->offset + 2 * 65536 + 100] ^= 0x40;

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("velk-mapped-edges-{}", ::getpid());
  std::filesystem::remove_all(dir);
  auto store = *LocalFileObjectStore::open(dir.string());
  auto source_of = [&](const std::string& name, const std::string& bytes) {
    const ObjectPath path = *ObjectPath::parse("ns/sst/level0/" + name);
    EXPECT_TRUE(store->put(path, Bytes(bytes)));
    return *PinnedObjectRangeSource::open(store, *store->head(path));
  };
  const auto good = source_of("good-edges-fwd.sst", w.bytes);
  const auto bad = source_of("bad-edges-fwd.sst", damaged);

  std::vector<std::vector<std::string>> got;
  for (bool through_cache : {false, true}) {
    if (through_cache) ::setenv("VELKDB_EDGE_PAGES_THROUGH_CACHE", "1", 1);
    auto r = PagedEdgeReader::open(good);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->mapped(), !through_cache);
    ASSERT_TRUE((*r)->paged());
    // Twice: the second pass reads pages already checked.
    for (int pass = 0; pass < 2; ++pass) got.push_back(answers_of(**r, keys + 2));
    auto d = PagedEdgeReader::open(bad);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->mapped(), !through_cache);
    for (int pass = 0; pass < 2; ++pass) got.push_back(answers_of(**d, keys + 2));
    // A later reader of the same object shares its mapping and the pages
    // checked: the damaged one still fails.
    auto again = PagedEdgeReader::open(bad);
    ASSERT_TRUE(again);
    EXPECT_EQ(answers_of(**again, keys + 2), got.back());
    ::unsetenv("VELKDB_EDGE_PAGES_THROUGH_CACHE");
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0], got[4]);
  // The damaged page fails every time on both roads, the others answer.
  EXPECT_EQ(got[2], got[3]);
  EXPECT_EQ(got[2], got[6]);
  EXPECT_EQ(got[6], got[7]);
  size_t failed = 0;
  for (size_t k = 0; k < got[2].size(); ++k) {
    if (got[2][k] == got[0][k]) continue;
    ++failed;
    EXPECT_NE(got[2][k].find("page 2 xxhash mismatch"), std::string::npos) << got[2][k];
  }
  EXPECT_GT(failed, 0u);
  EXPECT_LT(failed, keys / 4);
  std::filesystem::remove_all(dir);
}

TEST(PagedEdgeReader, TablesPutHereReadUnhashedUntilTheirFileChanges) {
  // A table handed over by the process that put it answers as one hashed
  // page by page; rewritten in place or replaced after the put, its damaged
  // page fails as on the old road.
  const uint64_t keys = kManyPageKeys;
  const Written w = many_page_table();
  const EdgeSection* partners = *EdgeSstSections::required(Layout::of(w.bytes).footer.sections, EdgeSectionKind::kPartners);
  const uint64_t flipped = partners->offset + 2 * 65536 + 100;
  ASSERT_GT(partners->length, 4u * 65536);
  std::string damaged = w.bytes;
  damaged[flipped] ^= 0x40;

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("velk-handed-edges-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::shared_ptr<ObjectStore> store = *LocalFileObjectStore::open(dir.string());
  auto put_here = [&](const std::string& name) {
    const ObjectPath path = *ObjectPath::parse("ns/sst/level0/" + name);
    auto put = store->put(path, Bytes(w.bytes));
    EXPECT_TRUE(put);
    hand_over_written_edge_table(store, path, w.bytes.size(), *put);
    return path;
  };
  auto reader_of = [&](const ObjectPath& path) {
    auto r = PagedEdgeReader::open(*PinnedObjectRangeSource::open(store, *store->head(path)));
    EXPECT_TRUE(r);
    return *r;
  };
  // Errors name their table: the same words for every path.
  auto unnamed = [](std::vector<std::string> lines, const ObjectPath& path) {
    for (std::string& line : lines) {
      for (size_t at; (at = line.find(path.as_str())) != std::string::npos;) line.replace(at, path.as_str().size(), "<t>");
    }
    return lines;
  };
  ::setenv("VELKDB_EDGE_PAGES_THROUGH_CACHE", "1", 1);
  const auto plain_path = *ObjectPath::parse("ns/sst/level0/plain-edges-fwd.sst");
  const auto bad_path = *ObjectPath::parse("ns/sst/level0/bad-edges-fwd.sst");
  ASSERT_TRUE(store->put(plain_path, Bytes(w.bytes)));
  ASSERT_TRUE(store->put(bad_path, Bytes(damaged)));
  const std::vector<std::string> want = answers_of(*reader_of(plain_path), keys + 2);
  const std::vector<std::string> want_damaged = unnamed(answers_of(*reader_of(bad_path), keys + 2), bad_path);
  ::unsetenv("VELKDB_EDGE_PAGES_THROUGH_CACHE");
  ASSERT_NE(want, want_damaged);

  const ObjectPath handed = put_here("handed-edges-fwd.sst");
  auto r = reader_of(handed);
  EXPECT_TRUE(r->mapped() && r->written_here());
  EXPECT_EQ(answers_of(*r, keys + 2), want);
  // Off: the table is mapped and hashed as any other.
  ::setenv("VELKDB_EDGE_PAGES_CHECKED_ON_FIRST_READ", "1", 1);
  const ObjectPath unhanded = put_here("unhanded-edges-fwd.sst");
  ::unsetenv("VELKDB_EDGE_PAGES_CHECKED_ON_FIRST_READ");
  auto u = reader_of(unhanded);
  EXPECT_TRUE(u->mapped() && !u->written_here());
  EXPECT_EQ(answers_of(*u, keys + 2), want);

  // One byte rewritten in place, and a damaged copy renamed over the table:
  // each reader opened since sees another identity and checks every page.
  const ObjectPath in_place = put_here("in-place-edges-fwd.sst");
  {
    std::fstream f(dir / in_place.as_str(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    f.seekp(static_cast<std::streamoff>(flipped));
    f.put(damaged[flipped]);
  }
  const ObjectPath replaced = put_here("replaced-edges-fwd.sst");
  {
    std::ofstream f(dir / "replacement", std::ios::binary);
    f.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
  }
  std::filesystem::rename(dir / "replacement", dir / replaced.as_str());
  for (const ObjectPath& path : {in_place, replaced}) {
    auto d = reader_of(path);
    EXPECT_FALSE(d->written_here()) << path.as_str();
    EXPECT_EQ(unnamed(answers_of(*d, keys + 2), path), want_damaged) << path.as_str();
  }
  size_t failed = 0;
  for (const std::string& line : want_damaged) failed += line.find("page 2 xxhash mismatch") != std::string::npos;
  EXPECT_GT(failed, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk
