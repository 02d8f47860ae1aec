// Damaged tables and the exact messages that refuse them.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core/uuid.h"
#include "sst_edges/edge_test_util.h"

namespace velk {
namespace {

using namespace edgetest;

size_t index_of(const Layout& l, uint16_t kind, std::string_view name = {}) {
  for (size_t i = 0; i < l.footer.sections.size(); ++i)
    if (l.footer.sections[i].kind == kind && (name.empty() || l.footer.sections[i].name == name)) return i;
  ADD_FAILURE() << "no section of kind " << kind;
  return 0;
}

// Ten edges over four keys: a split block, a dense block, tombstones and
// both kinds of property column.
Written base_table() {
  std::vector<EdgeSstRecord> e;
  for (uint64_t p = 0; p < 3; ++p) e.push_back(edge(key_of(1), key_of(0, p), 10 + p, p == 1, std::string("{\"a\":1}"), {std::string("5")}));
  e.push_back(edge(key_of(2), key_of(0x01), 20, false, std::nullopt, {std::nullopt}));
  e.push_back(edge(key_of(2), key_of(0xFF), 21, false, std::nullopt, {std::nullopt}));
  for (uint64_t p = 0; p < 5; ++p) e.push_back(edge(key_of(3 + p % 2, p), key_of(9, p), 30 + p, false, std::nullopt, {std::string("1")}));
  std::sort(e.begin(), e.end(), [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
    return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
  });
  return write_table(options("T", {"w"}), e);
}

std::string flip(std::string bytes, uint64_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

TEST(EdgeSstFormat, CorruptionTable) {
  const Written w = base_table();
  const Layout base = Layout::of(w.bytes);
  const EdgeSection& lsn = base.footer.sections[index_of(base, EdgeSectionKind::kPerEdgeLsn)];
  const EdgeSection& p0 = base.footer.sections[2];
  const EdgeSection& p1 = base.footer.sections[3];
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    std::string whole_error;
  } cases[] = {
      {"flags 0x10",
       [&] {
         Layout l = base;
         l.header.flags = 0x10;
         return l.build();
       },
       "edge SST sets unknown reserved flag bits in 0x00000010"},
      {"footer checksum", [&] { return flip(w.bytes, w.bytes.size() - 60); }, "edge SST footer xxhash mismatch"},
      {"overlap",
       [&] {
         Layout l = base;
         l.footer.sections[3].offset -= 1;
         return l.build(false);
       },
       fmt::format("section '' overlaps a prior section: starts at {} but body before it ends at {}", p1.offset - 1, p0.end())},
      {"tombstone flag without its section",
       [&] {
         Layout l = base;
         l.header.flags &= ~EdgeSstFlags::kHasTombstones;
         return l.build();
       },
       "HAS_TOMBSTONES flag and tombstone section presence disagree"},
      {"minor 2 without ordinals",
       [&] {
         Layout l = base;
         l.drop(EdgeSectionKind::kEdgeOrdinals);
         return l.build();
       },
       "edge SST v1.2 is missing its edge ordinal section"},
      {"minor 2 without directory",
       [&] {
         Layout l = base;
         l.drop(EdgeSectionKind::kPageChecksumDirectory);
         return l.build();
       },
       "edge SST v1.2 is missing its page checksum directory"},
      {"binding over a renamed data entry",
       [&] {
         Layout l = base;
         l.build();
         l.footer.sections[0].name = "k";
         return l.build(false);
       },
       "edge SST binding section-root mismatch"},
      {"degree sum",
       [&] {
         Layout l = base;
         l.footer.edge_count += 1;
         l.payloads[index_of(l, EdgeSectionKind::kPerEdgeLsn)] += std::string(8, '\0');
         return l.build();
       },
       "edge SST cumulative degrees (10) disagree with footer.edge_count (11)"},
      {"flipped LSN byte", [&] { return flip(w.bytes, lsn.offset + 3); }, "section '' (kind 0x0004) xxhash mismatch"},
      {"missing partners",
       [&] {
         Layout l = base;
         l.drop(EdgeSectionKind::kPartners);
         return l.build();
       },
       "edge SST missing mandatory section kind 0x0003"},
      {"two bindings",
       [&] {
         Layout l = base;
         const size_t b = index_of(l, EdgeSectionKind::kIdentityBinding);
         l.footer.sections.insert(l.footer.sections.begin() + b, l.footer.sections[b]);
         l.payloads.insert(l.payloads.begin() + b, l.payloads[b]);
         return l.build();
       },
       "edge SST contains duplicate identity bindings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.bytes();
    auto whole = EdgeSstReader::open(Bytes(bytes));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), StorageError::corrupted("<edges>", c.whole_error));
    StoredTable t(bytes);
    auto paged = t.open();
    if (std::string_view(c.what) == "degree sum") {
      ASSERT_FALSE(paged);
      EXPECT_EQ(paged.error(), StorageError::corrupted(t.path, "edge ordinal sentinels do not span footer.edge_count"));
    } else if (std::string_view(c.what) == "flipped LSN byte") {
      // Open reads no LSN; the first read of the damaged page fails.
      ASSERT_TRUE(paged) << paged.error().to_string();
      auto md = (*paged)->edge_metadata(key_of(1));
      ASSERT_FALSE(md);
      EXPECT_EQ(md.error(), StorageError::corrupted(t.path, "section '' kind 0x0004 page 0 xxhash mismatch"));
    } else {
      ASSERT_FALSE(paged);
      EXPECT_EQ(paged.error(), StorageError::corrupted(t.path, c.whole_error));
    }
  }
}

TEST(EdgeSstFormat, DamagedPartnerTagAndPropertyBytesFailOnUse) {
  const Written w = base_table();
  const Layout base = Layout::of(w.bytes);
  const EdgeSection& partners = base.footer.sections[index_of(base, EdgeSectionKind::kPartners)];
  Layout l = base;
  l.payloads[index_of(l, EdgeSectionKind::kPartners)][1] = 0x02;  // the first block's tag
  const std::string bad_tag = l.build();
  auto whole = EdgeSstReader::open(Bytes(bad_tag));
  ASSERT_TRUE(whole) << whole.error().to_string();
  auto md = (*whole)->edge_metadata(key_of(1));
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error(), StorageError::corrupted("<edges>", "unknown partner block tag 0x02"));
  StoredTable t(bad_tag);
  auto paged = t.open();
  ASSERT_TRUE(paged);
  for (auto got : {(*paged)->lookup_edge_point(key_of(1), key_of(0, 0)).error(), (*paged)->edge_metadata(key_of(1)).error()})
    EXPECT_EQ(got, StorageError::corrupted(t.path, "unknown partner block tag 0x02"));
  EXPECT_GT(partners.length, 2u);

  const EdgeSection& prop = base.footer.sections[index_of(base, EdgeSectionKind::kPropertyColumn, "w")];
  const std::string flipped = flip(w.bytes, prop.end() - 1);
  auto opened = EdgeSstReader::open(Bytes(flipped));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE((*opened)->property_column(kOverflowColumn));
  auto col = (*opened)->property_column("w");
  ASSERT_FALSE(col);
  EXPECT_EQ(col.error(), StorageError::corrupted("<edges>", "section 'w' (kind 0x0100) xxhash mismatch"));
  StoredTable pt(flipped);
  auto pr = pt.open();
  ASSERT_TRUE(pr);
  auto rows = (*pr)->read_property_rows("w", 0, 1);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), StorageError::corrupted(pt.path, "section 'w' kind 0x0100 page 0 xxhash mismatch"));
}

TEST(EdgeSstFormat, BindingCoversDataEntriesNotTheDirectory) {
  const Layout l = Layout::of(base_table().bytes);
  std::string header;
  l.header.encode(header);
  const auto root = EdgeSstBinding::compute(EdgeKey{}, header, l.footer.sections)->section_root;
  auto sections = l.footer.sections;
  sections[index_of(l, EdgeSectionKind::kPageChecksumDirectory)].xxh3 ^= 1;
  EXPECT_EQ(EdgeSstBinding::compute(EdgeKey{}, header, sections)->section_root, root);
  sections[index_of(l, EdgeSectionKind::kOffsets)].xxh3 ^= 1;
  EXPECT_NE(EdgeSstBinding::compute(EdgeKey{}, header, sections)->section_root, root);
}

TEST(EdgeSstFormat, BindingUuidMustMatchANamedObject) {
  const Written w = base_table();
  std::string hex;
  for (uint8_t b : w.out.uuid.bytes()) hex += fmt::format("{:02x}", b);
  StoredTable good(w.bytes, "ns/sst/level0/" + hex + "-edges-fwd.sst");
  EXPECT_TRUE(good.open());
  StoredTable other(w.bytes, "ns/sst/level0/" + std::string(32, 'a') + "-edges-fwd.sst");
  auto r = other.open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::corrupted(other.path, "edge SST binding UUID does not match immutable object path"));
  StoredTable unnamed(w.bytes, "ns/sst/level0/" + std::string(31, 'a') + "-edges-fwd.sst");
  EXPECT_TRUE(unnamed.open());
  EXPECT_EQ(sst_uuid_from_object_path(hex), w.out.uuid.bytes());
  EXPECT_EQ(sst_uuid_from_object_path(""), std::nullopt);
}

TEST(EdgeSstFormat, HeaderAndTrailerChecks) {
  std::string h;
  EdgeSstHeader::make("T", "_", "_", 0x0F).encode(h);
  EXPECT_TRUE(EdgeSstHeader::decode(h));
  struct Case {
    size_t at;
    char value;
    std::string message;
  } cases[] = {{0, 'X', "edge SST header magic mismatch"},
               {8, 2, "unsupported edge SST format_major=2"},
               {9, 3, "unsupported edge SST format_minor=3"},
               {10, 65, "edge SST header_size=65 != 64"}};
  for (const Case& c : cases) {
    std::string b = h;
    b[c.at] = c.value;
    auto r = EdgeSstHeader::decode(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), c.message);
  }
  for (char minor : {0, 1}) {
    std::string b = h;
    b[9] = minor;
    EXPECT_TRUE(EdgeSstHeader::decode(b));
  }
  EXPECT_EQ(message_of(EdgeSstHeader::decode(h.substr(0, 63)).error()), "edge SST header truncated (63 bytes)");

  EXPECT_EQ(message_of(EdgeSstFooter::decode_trailer(std::string(19, 'x')).error()), "edge SST footer trailer truncated (19 bytes)");
  std::string trailer(12, '\0');
  trailer += std::string("KPEDGE\xFE\xEF", 8);
  trailer[8] = 19;
  EXPECT_EQ(message_of(EdgeSstFooter::decode_trailer(trailer).error()), "footer_len 19 is smaller than trailer length 20");
  EXPECT_EQ(message_of(OffsetsWidth::from_bits(36).error()), "unsupported offsets_bits=36; expected one of 24/32/40/48");
  EXPECT_EQ(*OffsetsWidth::from_bits(48), 3);
}

TEST(EdgeSstFormat, FooterLayoutChecks) {
  const Layout base = Layout::of(base_table().bytes);
  // One byte more in the section table than its entries need.
  {
    Layout l = base;
    std::string bytes = l.build();
    const uint32_t flen = *EdgeSstFooter::decode_trailer(bytes);
    std::string footer = bytes.substr(bytes.size() - flen);
    footer.insert(footer.size() - kEdgeFooterTailBytes, 1, '\0');
    const uint64_t n = footer.size();
    const uint32_t n32 = static_cast<uint32_t>(n);
    std::memcpy(footer.data() + n - 12, &n32, 4);
    const uint64_t sum = checksum::xxh3_64(std::string_view(footer).substr(0, n - 20));
    std::memcpy(footer.data() + n - 20, &sum, 8);
    auto r = EdgeSstFooter::decode(bytes.size() + 1, footer);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), fmt::format("section table ended at {}, expected {}", n - 106, n - 105));
  }
  // A section ending at the footer's first byte is inside; one byte more is not.
  {
    Layout l = base;
    std::string bytes = l.build();
    EXPECT_TRUE(EdgeSstReader::open(Bytes(bytes)));
    l.footer.sections.back().length += 1;
    auto r = EdgeSstReader::open(Bytes(l.build(false)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(message_of(r.error()).find("outside of file body") != std::string::npos) << message_of(r.error());
  }
  for (uint32_t size : {4096u, 1048576u, 2048u, 3000u, 2097152u}) {
    PageChecksumDirectory d;
    d.page_size = size;
    std::string bytes;
    d.encode(bytes);
    auto r = PageChecksumDirectory::decode(bytes, {});
    EXPECT_EQ(r.has_value(), size == 4096 || size == 1048576) << size;
  }
  // An empty section has no page checksums.
  PageChecksumDirectory d;
  d.records.push_back({64, 0, {}});
  std::string bytes;
  d.encode(bytes);
  EdgeSection empty;
  empty.offset = 64;
  EXPECT_TRUE(PageChecksumDirectory::decode(bytes, {empty}));
}

TEST(PagedEdgeReader, OpenSizeLimits) {
  StoredTable tiny(std::string(83, 'x'));
  EXPECT_EQ(tiny.open().error(), StorageError::corrupted(tiny.path, "edge SST too small: 83 bytes"));
  std::string bytes = base_table().bytes;
  const uint32_t huge = 20000000;
  std::memcpy(bytes.data() + bytes.size() - 12, &huge, 4);
  StoredTable big(bytes);
  EXPECT_EQ(big.open().error(),
            StorageError::corrupted(big.path, fmt::format("footer_len 20000000 exceeds object size {}", bytes.size())));
}

}  // namespace
}  // namespace velk
