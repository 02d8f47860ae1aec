#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "core/checksum.h"
#include "storage/search/version_reader.h"
#include "storage/search/version_writer.h"
#include "storage/store/testing/range_sources.h"

namespace velk::search_delta {
namespace {

NodeId id(uint64_t n) {
  Uuid::Bytes b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return NodeId(b);
}

// Even ids 2, 4, 6, ... so odd ones fall between records.
SearchVersionRecord rec(uint64_t i, bool live = true) {
  SearchVersionRecord r;
  r.node_id = id(2 * (i + 1));
  r.lsn = 100 + i % 7;
  r.payload_fingerprint = 0xabc0 + i;
  if (live) r.live_ordinal = i;
  return r;
}

SpoolFile temp_file() {
  auto f = SpoolFile::create(std::filesystem::temp_directory_path());
  EXPECT_TRUE(f.has_value());
  return std::move(*f);
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Built {
  std::string bytes;  // the whole file, table at `ref.offset`
  SearchVersionTableRef ref;
};

// A table of `n` records behind `prefix` bytes; every third record suppressed.
Built build(size_t n, std::string prefix = "") {
  SpoolFile f = temp_file();
  if (!prefix.empty()) ::write(f.fd(), prefix.data(), prefix.size());
  auto w = SearchVersionWriter::open(std::move(f));
  EXPECT_TRUE(w.has_value());
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(w->push_record(rec(i, i % 3 != 2)).has_value());
  auto done = encode(std::move(*w));
  EXPECT_TRUE(done.has_value()) << done.error().to_string();
  return {read_all(done->first.fd()), done->second};
}

std::shared_ptr<velk::testing::MemoryRangeSource> source(const Built& b) {
  return std::make_shared<velk::testing::MemoryRangeSource>(b.bytes);
}

uint64_t le64_at(const std::string& s, size_t at) {
  uint64_t v;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

void fix_header_crc(std::string& s, size_t table_at) {
  std::memset(s.data() + table_at + 144, 0, 4);
  uint32_t crc = checksum::crc32(std::string_view(s).substr(table_at, kHeaderLen));
  std::memcpy(s.data() + table_at + 144, &crc, 4);
}

std::string err(const auto& r) { return r.has_value() ? std::string("ok") : r.error().to_string(); }

TEST(VersionTable, LayoutAndTotals) {
  Built one = build(1);
  EXPECT_EQ(one.bytes.size(), 288u);
  EXPECT_EQ(one.ref.length, 288u);
  EXPECT_EQ(le64_at(one.bytes, 64), 208u);  // directory_offset
  EXPECT_EQ(one.ref.min_node_id, one.ref.max_node_id);
  EXPECT_EQ(one.ref.min_lsn, one.ref.max_lsn);

  Built full = build(512);
  EXPECT_EQ(full.ref.page_count, 1u);
  Built two = build(513, "VELKFT04");
  EXPECT_EQ(two.ref.offset, 8u);
  EXPECT_EQ(two.ref.page_count, 2u);
  EXPECT_EQ(two.ref.length, 160u + 48 * 513 + 160);
  EXPECT_EQ(two.ref.live_count + two.ref.suppress_count, 513u);
  EXPECT_EQ(two.ref.suppress_count, 171u);
  auto t = read_version_header(source(two), two.ref);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  ASSERT_EQ(t->directory.size(), 2u);
  EXPECT_EQ(t->directory[1].first_record, 512u);
  EXPECT_EQ(t->directory[1].record_count, 1u);
  EXPECT_EQ(check_table_reference(two.ref).value(), 8u + two.ref.length);
}

TEST(VersionTable, SuppressRecordStoresTheSentinel) {
  auto w = SearchVersionWriter::open(temp_file());
  ASSERT_TRUE(w.has_value());
  SearchVersionRecord r = rec(0, false);
  ASSERT_TRUE(w->push_record(r).has_value());
  auto done = encode(std::move(*w));
  ASSERT_TRUE(done.has_value());
  std::string bytes = read_all(done->first.fd());
  EXPECT_EQ(bytes.size(), 288u);
  EXPECT_EQ(le64_at(bytes, 160 + 32), UINT64_MAX);
  EXPECT_EQ(done->second.live_count, 0u);
  EXPECT_EQ(done->second.suppress_count, 1u);
}

TEST(VersionTable, WriterRefusals) {
  struct Case {
    const char* name;
    std::vector<SearchVersionRecord> records;
    std::string want;
  };
  SearchVersionRecord lsn0 = rec(0);
  lsn0.lsn = 0;
  SearchVersionRecord sentinel = rec(1);
  sentinel.live_ordinal = UINT64_MAX;
  SearchVersionRecord suppress_any = rec(1, false);
  const Case cases[] = {
      {"lsn zero", {lsn0}, "invariant violation: search version record uses reserved LSN zero"},
      {"live sentinel", {sentinel}, "invariant violation: search version live ordinal uses the suppress sentinel"},
      {"repeated id", {rec(1), rec(1)}, "invariant violation: search version records are not strictly sorted by NodeId"},
      {"descending", {rec(2), rec(1)}, "invariant violation: search version records are not strictly sorted by NodeId"},
      {"suppress accepted", {rec(0), suppress_any}, "ok"},
  };
  for (const auto& c : cases) {
    auto w = SearchVersionWriter::open(temp_file());
    ASSERT_TRUE(w.has_value());
    std::string got = "ok";
    for (const auto& r : c.records) {
      auto pushed = w->push_record(r);
      if (!pushed) {
        got = pushed.error().to_string();
        break;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }

  auto empty = SearchVersionWriter::open(temp_file());
  EXPECT_EQ(err(encode(std::move(*empty))),
            "invariant violation: empty search delta must use ProvenEmpty coverage, not a version table");

  // Something else writing to the file is caught by the position check.
  SpoolFile f = temp_file();
  const int fd = f.fd();
  auto w = SearchVersionWriter::open(std::move(f));
  ASSERT_TRUE(w->push_record(rec(0)).has_value());
  ::write(fd, "x", 1);
  EXPECT_EQ(err(encode(std::move(*w))),
            "invariant violation: search version writer position disagrees with record count");
}

TEST(VersionTable, ReferenceAndHeaderFaults) {
  Built b = build(600);
  auto at = [&](auto mutate) {
    Built c = b;
    mutate(c);
    return err(read_version_header(source(c), c.ref));
  };
  const std::string p = "invariant violation: ";
  struct Case {
    const char* name;
    std::function<void(Built&)> mutate;
    std::string want;
  };
  const Case cases[] = {
      {"page count", [](Built& c) { c.ref.page_count = 3; }, "search version table reference has inconsistent page count"},
      {"digest zero", [](Built& c) { c.ref.semantic_digest = 0; },
       "search version table reference has inconsistent statistics"},
      {"counts", [](Built& c) { c.ref.live_count += 1; }, "search version table reference has inconsistent statistics"},
      {"length", [](Built& c) { c.ref.length += 1; }, "search version table reference has inconsistent byte length"},
      {"too many", [](Built& c) {
         c.ref.record_count = kMaxRecords + 1;
         c.ref.live_count = c.ref.record_count;
         c.ref.suppress_count = 0;
       },
       "search version table exceeds the bounded sparse directory"},
      {"range", [](Built& c) { c.ref.offset = UINT64_MAX - 10; }, "search version table object range overflows u64"},
      {"magic", [](Built& c) { c.bytes[0] = 'X'; }, "search version table header magic/length mismatch"},
      {"reserved byte", [](Built& c) { c.bytes[150] = 1; }, "search version table header checksum mismatch"},
      {"reserved byte, crc fixed",
       [](Built& c) {
         c.bytes[150] = 1;
         fix_header_crc(c.bytes, 0);
       },
       "search version table header format is unsupported"},
      {"digest altered",
       [](Built& c) {
         c.bytes[128] ^= 1;
         fix_header_crc(c.bytes, 0);
       },
       "search version header disagrees with its outer footer reference"},
      {"directory byte", [](Built& c) { c.bytes[c.bytes.size() - 70] ^= 1; }, "search version directory checksum mismatch"},
      {"truncated object", [](Built& c) { c.bytes.resize(c.bytes.size() - 1); },
       "search version directory range returned 159 bytes, expected 160"},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.mutate), p + c.want) << c.name;

  // A reference whose statistics exceed 64 bits of pages.
  SearchVersionTableRef huge = b.ref;
  huge.record_count = UINT64_MAX - 100;
  huge.live_count = huge.record_count;
  huge.suppress_count = 0;
  EXPECT_EQ(err(check_table_reference(huge)), p + "search version page count overflows");
}

TEST(VersionTable, PageFaults) {
  Built b = build(3);
  auto t = read_version_header(source(b), b.ref);
  ASSERT_TRUE(t.has_value());
  const SearchVersionDirectoryEntry entry = t->directory[0];
  const std::string page = b.bytes.substr(160, 3 * 48);
  const std::string p = "invariant violation: ";
  // Re-checksummed page bytes, so that the record checks are reached.
  auto decode = [&](std::string bytes, SearchVersionDirectoryEntry e) {
    e.page_crc32 = checksum::crc32(bytes);
    return err(decode_page({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, e));
  };
  auto put64 = [](std::string& s, size_t at, uint64_t v) { std::memcpy(s.data() + at, &v, 8); };
  EXPECT_EQ(decode(page, entry), "ok");
  {
    SearchVersionDirectoryEntry e = entry;
    e.max_lsn += 1;
    EXPECT_EQ(decode(page, e), p + "search version page disagrees with its sparse directory entry");
  }
  std::string s = page;
  s[48 + 40] = 2;  // live record 1 claims suppress but keeps its ordinal
  EXPECT_EQ(decode(s, entry), p + "search version suppress record has a payload ordinal");
  s = page;
  put64(s, 2 * 48 + 32, 0);  // record 2 is a suppress record; ordinal 0
  EXPECT_EQ(decode(s, entry), p + "search version suppress record has a payload ordinal");
  s = page;
  s[40] = 3;
  EXPECT_EQ(decode(s, entry), p + "search version record has unknown operation tag 3");
  s = page;
  put64(s, 32, UINT64_MAX);
  EXPECT_EQ(decode(s, entry), p + "search version live record uses suppress sentinel");
  s = page;
  s[47] = 1;
  EXPECT_EQ(decode(s, entry), p + "search version record reserved bytes are non-zero");
  s = page;
  put64(s, 48 + 16, 0);
  EXPECT_EQ(decode(s, entry), p + "search version record uses reserved LSN zero");
  s = page;
  std::memcpy(s.data() + 48, s.data(), 16);  // second id equals the first
  EXPECT_EQ(decode(s, entry), p + "search version page records are not strictly sorted");
  {
    SearchVersionDirectoryEntry e = entry;
    e.page_crc32 = 0;
    EXPECT_EQ(err(decode_page({reinterpret_cast<const uint8_t*>(page.data()), page.size()}, e)),
              p + "search version page length/checksum mismatch");
  }
}

TEST(VersionTable, DirectoryFaults) {
  Built b = build(600);
  auto t = read_version_header(source(b), b.ref);
  ASSERT_TRUE(t.has_value());
  const std::string p = "invariant violation: ";
  auto decode = [&](std::vector<SearchVersionDirectoryEntry> entries) {
    byte_codec::ByteWriter w;
    for (const auto& e : entries) e.encode(w);
    return err(decode_directory(w.view(), t->header));
  };
  auto d = t->directory;
  EXPECT_EQ(decode(d), "ok");
  // 600 records split 300 + 300 are still an ordered partition.
  {
    auto e = d;
    auto recs = read_version_page(*t, 0).value();
    auto recs2 = read_version_page(*t, 1).value();
    recs.insert(recs.end(), recs2.begin(), recs2.end());
    e[0].record_count = 300;
    e[0].last_node_id = recs[299].node_id;
    e[1].first_record = 300;
    e[1].record_count = 300;
    e[1].first_node_id = recs[300].node_id;
    auto count = [&](size_t from, size_t to, SearchVersionDirectoryEntry& x) {
      x.live_count = x.suppress_count = 0;
      x.min_lsn = UINT64_MAX;
      x.max_lsn = 0;
      for (size_t i = from; i < to; ++i) {
        (recs[i].is_live() ? x.live_count : x.suppress_count) += 1;
        x.min_lsn = std::min(x.min_lsn, recs[i].lsn);
        x.max_lsn = std::max(x.max_lsn, recs[i].lsn);
      }
    };
    count(0, 300, e[0]);
    count(300, 600, e[1]);
    EXPECT_EQ(decode(e), "ok");
  }
  {
    auto e = d;
    e[1].first_record += 1;
    EXPECT_EQ(decode(e), p + "search version directory is not a valid ordered partition");
  }
  {
    auto e = d;
    e[1].first_node_id = e[0].last_node_id;
    EXPECT_EQ(decode(e), p + "search version directory is not a valid ordered partition");
  }
  {
    auto e = d;
    e[1].live_count -= 1;
    e[1].suppress_count += 1;
    EXPECT_EQ(decode(e), p + "search version directory disagrees with header statistics");
  }
  EXPECT_EQ(decode({d[0]}), p + "search version directory entry count is inconsistent");
  byte_codec::ByteWriter w;
  for (const auto& e : d) e.encode(w);
  std::vector<uint8_t> bad = w.take();
  bad[79] = 1;
  EXPECT_EQ(err(decode_directory(bad, t->header)), p + "search version directory entry is malformed");
}

TEST(VersionTable, LookupsReadOnlyThePagesTheyNeed) {
  Built b = build(65 * 512, "VELKFT04");
  auto src = source(b);
  auto t = read_version_header(src, b.ref);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->directory.size(), 65u);
  src->reset_counts();

  EXPECT_TRUE(read_version_pages(*t, {}).value().empty());
  EXPECT_EQ(src->ranges_calls() + src->range_calls(), 0u);

  // Two ids on page 5 and one between pages 5 and 6; one beyond every page.
  const uint64_t first5 = 5 * 512;
  std::vector<NodeId> ids{rec(first5 + 3).node_id, id(2 * (6 * 512) + 1), rec(first5).node_id, id(1u << 30),
                          rec(first5 + 3).node_id};
  auto got = read_version_pages(*t, ids);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(src->ranges_calls(), 1u);
  EXPECT_EQ(src->requested().size(), 1u);
  EXPECT_EQ((*got)[0], rec(first5 + 3, (first5 + 3) % 3 != 2));
  EXPECT_FALSE((*got)[1].has_value());
  EXPECT_EQ((*got)[2], rec(first5, first5 % 3 != 2));
  EXPECT_FALSE((*got)[3].has_value());
  EXPECT_EQ((*got)[4], (*got)[0]);

  // One id on every page: 65 pages in two requests of 64 and 1.
  src->reset_counts();
  std::vector<NodeId> all;
  for (uint64_t p = 0; p < 65; ++p) all.push_back(rec(p * 512 + 1).node_id);
  auto every = read_version_pages(*t, all);
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(src->ranges_calls(), 2u);
  EXPECT_EQ(src->requested().size(), 65u);
  for (uint64_t p = 0; p < 65; ++p) EXPECT_EQ((*every)[p]->live_ordinal.value_or(UINT64_MAX) != UINT64_MAX, (p * 512 + 1) % 3 != 2);

  src->reset_counts();
  EXPECT_EQ(err(read_version_page(*t, 65)), "precondition failed: search version page 65 is outside page count 65");
  EXPECT_EQ(src->range_calls(), 0u);
  auto last = read_version_page(*t, 64);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->size(), 512u);
  EXPECT_EQ(last->back(), rec(65 * 512 - 1, (65 * 512 - 1) % 3 != 2));

  EXPECT_TRUE(scrub_version_pages(*t).has_value());
}

TEST(VersionTable, SourceAndScrubFaults) {
  Built b = build(1000);
  // Every multi-range answer loses its last buffer.
  auto short_src = source(b);
  short_src->drop_last_from_call = 1;
  auto t = read_version_header(short_src, b.ref);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(err(read_version_pages(*t, std::vector<NodeId>{rec(1).node_id})),
            "invariant violation: search version range source returned the wrong page count");
  EXPECT_EQ(err(scrub_version_pages(*t)),
            "invariant violation: search version range source returned the wrong scrub page count");

  // A header digest altered together with the footer's reference passes the
  // open, and the scrub catches it.
  Built c = b;
  c.bytes[128] ^= 1;
  fix_header_crc(c.bytes, 0);
  c.ref.semantic_digest = le64_at(c.bytes, 128);
  auto altered = read_version_header(source(c), c.ref);
  ASSERT_TRUE(altered.has_value()) << altered.error().to_string();
  EXPECT_TRUE(read_version_page(*altered, 0).has_value());
  EXPECT_EQ(err(scrub_version_pages(*altered)),
            "invariant violation: search version semantic content checksum mismatch");

  // A record byte changed: the page checksum catches it on lookup.
  Built d = b;
  d.bytes[160 + 20] ^= 1;
  auto damaged = read_version_header(source(d), d.ref);
  ASSERT_TRUE(damaged.has_value());
  EXPECT_EQ(err(read_version_page(*damaged, 0)), "invariant violation: search version page length/checksum mismatch");
}

TEST(VersionTable, RandomRoundTrip) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 5; ++round) {
    const size_t n = 1 + rng() % 2000;
    std::vector<SearchVersionRecord> recs;
    uint64_t next = rng() % 50;
    for (size_t i = 0; i < n; ++i) {
      next += 1 + rng() % 5;
      SearchVersionRecord r;
      r.node_id = id(next);
      r.lsn = 1 + rng() % 1000;
      r.payload_fingerprint = rng();
      if (rng() % 4 != 0) r.live_ordinal = rng() % 100000;
      recs.push_back(r);
    }
    auto w = SearchVersionWriter::open(temp_file());
    for (const auto& r : recs) ASSERT_TRUE(w->push_record(r).has_value());
    auto done = encode(std::move(*w));
    ASSERT_TRUE(done.has_value());
    auto src = std::make_shared<velk::testing::MemoryRangeSource>(read_all(done->first.fd()));
    auto t = read_version_header(src, done->second);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(scrub_version_pages(*t).has_value());
    std::vector<NodeId> ids;
    for (uint64_t x = 0; x <= next + 2; ++x) ids.push_back(id(x));
    auto got = read_version_pages(*t, ids);
    ASSERT_TRUE(got.has_value());
    size_t j = 0;
    for (uint64_t x = 0; x <= next + 2; ++x) {
      if (j < recs.size() && recs[j].node_id == id(x)) {
        EXPECT_EQ((*got)[x], recs[j]);
        ++j;
      } else {
        EXPECT_FALSE((*got)[x].has_value());
      }
    }
  }
}

}  // namespace
}  // namespace velk::search_delta
