#include <gtest/gtest.h>

#include <thread>

#include "core/byte_codec.h"
#include "sst_edges/edge_test_util.h"
#include "storage/index/paged_index_reader.h"
#include "storage/store/testing/range_sources.h"

namespace velk {
namespace {

using namespace edgetest;

const EdgeSection* section(const Layout& l, uint16_t kind, size_t* index = nullptr) {
  for (size_t i = 0; i < l.footer.sections.size(); ++i)
    if (l.footer.sections[i].kind == kind) {
      if (index) *index = i;
      return &l.footer.sections[i];
    }
  return nullptr;
}
std::string payload(const Layout& l, uint16_t kind) {
  size_t i = 0;
  return section(l, kind, &i) ? l.payloads[i] : std::string();
}

TEST(EdgeOverflowText, OwnedBorrowedAndNoneThroughCopiesAndMoves) {
  // None and an empty text differ, whether the empty one is owned or
  // borrowed (a borrowed empty view may carry no data pointer).
  EXPECT_FALSE(EdgeOverflowText());
  EXPECT_FALSE(EdgeOverflowText(std::optional<std::string>()));
  EXPECT_TRUE(EdgeOverflowText(std::string()));
  EXPECT_TRUE(EdgeOverflowText::borrow(std::string_view()));
  EXPECT_EQ(EdgeOverflowText::borrow(std::string_view()).view(), std::optional<std::string_view>(""));
  EXPECT_NE(EdgeOverflowText(), EdgeOverflowText(std::string()));

  // An owned text outlives its source through copies and moves, short
  // (kept inside the string) and long alike.
  for (const std::string& text : {std::string("{\"a\":1}"), std::string(300, 'x')}) {
    std::optional<EdgeOverflowText> first{EdgeOverflowText(std::optional<std::string>(text))};
    EdgeOverflowText copy = *first;
    EdgeOverflowText assigned;
    assigned = *first;
    assigned = assigned;
    EdgeOverflowText moved = std::move(*first);
    EXPECT_FALSE(*first) << "moved-from holds nothing";
    first.reset();
    std::vector<EdgeOverflowText> grown;
    for (int i = 0; i < 40; ++i) grown.push_back(i % 2 ? copy : moved);  // reallocations move them
    EXPECT_EQ(copy, text);
    EXPECT_EQ(assigned, text);
    EXPECT_EQ(moved, text);
    for (const EdgeOverflowText& g : grown) ASSERT_EQ(g, text);
    EXPECT_NE((*copy).data(), (*moved).data()) << "a copy owns its own bytes";
  }

  // A borrowed text stays on the lender's bytes, and taking an owned value
  // over a borrowed one (or back) leaves the right text.
  const std::string lender = "{\"w\":0.5}";
  EdgeOverflowText b = EdgeOverflowText::borrow(lender);
  EdgeOverflowText bc = b;
  EXPECT_EQ((*bc).data(), lender.data());
  bc = EdgeOverflowText(std::string("own"));
  EXPECT_EQ(bc, std::string("own"));
  bc = b;
  EXPECT_EQ((*bc).data(), lender.data());
}

TEST(EdgeSstWriter, RefusesEdgesOutOfOrder) {
  const EdgeKey a = key_of(1), b = key_of(2), x = key_of(10), y = key_of(11);
  struct Case {
    std::vector<std::pair<EdgeKey, EdgeKey>> edges;
    const char* inverse_error;  // null: accepted
  } cases[] = {
      {{{a, x}, {a, y}, {b, x}}, nullptr},
      {{{a, y}, {a, x}}, "edge SST partners within a key must be sorted ascending and unique"},
      {{{a, x}, {a, x}}, "edge SST partners within a key must be sorted ascending and unique"},
      {{{a, x}, {b, x}, {a, y}}, "edge SST records must be sorted by key_id ascending"},
  };
  for (const Case& c : cases) {
    for (auto dir : {EdgeSstDirection::Inverse, EdgeSstDirection::Forward}) {
      auto o = options();
      o.direction = dir;
      auto w = EdgeSstWriter::create(o);
      StorageResult<void> last;
      for (auto [k, p] : c.edges)
        if ((last = w.push_edge(edge(k, p, 1)))) continue;
        else break;
      if (!c.inverse_error) {
        EXPECT_TRUE(last);
        continue;
      }
      ASSERT_FALSE(last);
      // Forward tables meet the edge point index's own order check first.
      EXPECT_EQ(message_of(last.error()),
                dir == EdgeSstDirection::Inverse ? c.inverse_error : "paged-index input keys must be strictly ascending");
    }
  }
  auto w = EdgeSstWriter::create(options("T", {"p"}));
  auto miscount = w.push_edge(edge(a, x, 1));
  ASSERT_FALSE(miscount);
  EXPECT_EQ(message_of(miscount.error()), "edge SST record carries 0 declared properties; writer expects 1 (edge_type T)");
}

TEST(EdgeSstWriter, EmptyTable) {
  Written w = write_table(options(), {});
  Layout l = Layout::of(w.bytes);
  EXPECT_EQ(l.footer.key_count, 0u);
  EXPECT_EQ(payload(l, EdgeSectionKind::kOffsets), std::string(3, '\0'));
  EXPECT_EQ(payload(l, EdgeSectionKind::kEdgeOrdinals), std::string(8, '\0'));
  EXPECT_EQ(payload(l, EdgeSectionKind::kKeyIds), "");
  for (uint16_t k : {EdgeSectionKind::kTombstones, EdgeSectionKind::kFenceIndex, EdgeSectionKind::kPropertyColumn})
    EXPECT_EQ(section(l, k), nullptr);
  EXPECT_EQ(l.footer.min_key, EdgeKey{});
  EXPECT_EQ(l.footer.max_lsn, 0u);
  EXPECT_FALSE(w.out.bloom);
  ASSERT_TRUE(EdgeSstReader::open(Bytes(w.bytes)));
  StoredTable t(w.bytes);
  auto r = t.open();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*(*r)->edge_metadata(key_of(1)));
}

TEST(EdgeSstWriter, FenceIndexOnlyAboveSixtyFiveThousandKeys) {
  for (uint64_t keys : {65536u, 65537u}) {
    auto o = options();
    o.direction = EdgeSstDirection::Inverse;
    auto w = EdgeSstWriter::create(o);
    for (uint64_t i = 0; i < keys; ++i) ASSERT_TRUE(w.push_edge(edge(key_of(i), key_of(1), 1)));
    auto out = std::move(w).finish();
    ASSERT_TRUE(out);
    Layout l = Layout::of(object_bytes(*out));
    const std::string fence = payload(l, EdgeSectionKind::kFenceIndex);
    if (keys == 65536) {
      EXPECT_EQ(section(l, EdgeSectionKind::kFenceIndex), nullptr);
      continue;
    }
    auto f = FenceIndex::decode(fence);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->interval, 256u);
    EXPECT_EQ(f->entries.size(), 257u);
    EXPECT_EQ(f->entries[256].offset, 65536u * 16);
    EXPECT_TRUE(f->check_against_footer(keys, l.footer.min_key));
  }
}

TEST(EdgeSstWriter, PartnerEncodingByDegreeAndCost) {
  // Partners sharing their first eight bytes: split costs 9 bytes a partner.
  for (uint64_t degree : {1024u, 1025u}) {
    std::vector<EdgeSstRecord> edges;
    for (uint64_t i = 0; i < degree; ++i) edges.push_back(edge(key_of(1), key_of(0, i), i));
    Written w = write_table(options(), edges);
    Layout l = Layout::of(w.bytes);
    const std::string blocks = payload(l, EdgeSectionKind::kPartners);
    auto head = varint::read_u64(blocks, 0);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->value, degree);
    EXPECT_EQ(uint8_t(blocks[head->length]), degree == 1024 ? kPartnerTagSplit : kPartnerTagDense);
    EXPECT_EQ((l.header.flags & EdgeSstFlags::kHasHighDegreeKeys) != 0, degree == 1025);
    EXPECT_EQ(w.out.histogram.max_degree, degree);
    EXPECT_EQ(w.out.histogram.counts[10], 1u);
  }
  // Partners whose first eight bytes (little-endian) lie far apart are
  // cheaper dense even at degree 2.
  Written w = write_table(options(), {edge(key_of(1), key_of(0x01), 1), edge(key_of(1), key_of(0xFF), 1)});
  const std::string blocks = payload(Layout::of(w.bytes), EdgeSectionKind::kPartners);
  EXPECT_EQ(uint8_t(blocks[1]), kPartnerTagDense);
}

TEST(EdgeSstWriter, TombstoneBitsAndCounts) {
  std::vector<EdgeSstRecord> edges;
  for (uint64_t i = 0; i < 9; ++i) edges.push_back(edge(key_of(i), key_of(1), 10 + i, i == 8));
  Written w = write_table(options(), edges);
  Layout l = Layout::of(w.bytes);
  EXPECT_EQ(payload(l, EdgeSectionKind::kTombstones), std::string("\x00\x01", 2));
  EXPECT_TRUE(l.header.flags & EdgeSstFlags::kHasTombstones);
  EXPECT_EQ(w.out.tombstone_count, 1u);
  EXPECT_EQ(w.out.min_lsn, 10u);
  EXPECT_EQ(w.out.max_lsn, 18u);

  // Both directions carry the same digests; only the inverse one is flagged.
  auto o = options();
  o.direction = EdgeSstDirection::Inverse;
  Layout inv = Layout::of(write_table(o, edges).bytes);
  EXPECT_EQ(inv.header.flags, l.header.flags | EdgeSstFlags::kInverse);
  EXPECT_FALSE(l.header.flags & EdgeSstFlags::kInverse);
  EXPECT_EQ(inv.header.edge_type_digest, l.header.edge_type_digest);
  EXPECT_EQ(l.header.src_label_digest, EdgeSstHeader::make("x", "_", "_", 0).src_label_digest);
  EXPECT_NE(l.header.edge_type_digest, EdgeSstHeader::make("x", "_", "_", 0).edge_type_digest);
}

TEST(EdgeSstWriter, BloomFilterOnlyForTablesOfAtLeast256KiB) {
  bool saw_small = false, saw_large = false;
  for (uint64_t edges_n : {1000u, 6000u, 9000u, 12000u}) {
    std::vector<EdgeSstRecord> edges;
    for (uint64_t i = 0; i < edges_n; ++i) edges.push_back(edge(key_of(i), key_of(i * 7919 + 1, i), i));
    auto o = options();
    o.direction = EdgeSstDirection::Inverse;
    Written w = write_table(o, edges);
    EXPECT_EQ(w.out.bloom.has_value(), w.out.size >= 262144) << w.out.size;
    (w.out.size >= 262144 ? saw_large : saw_small) = true;
    if (w.out.bloom) EXPECT_TRUE(w.out.bloom->may_contain(key_of(5)));
  }
  EXPECT_TRUE(saw_small && saw_large);
}

std::vector<PropertyPageEntry> pages_of(const Written& w, const std::string& column) {
  Layout l = Layout::of(w.bytes);
  for (size_t i = 0; i < l.footer.sections.size(); ++i)
    if (l.footer.sections[i].name == column) {
      auto d = EdgePropertyPages::decode_directory(l.payloads[i], l.payloads[i].size());
      EXPECT_TRUE(d);
      return d->entries;
    }
  return {};
}

TEST(EdgeSstWriter, PropertyPagesCloseAtRowsAndBytes) {
  std::vector<EdgeSstRecord> small;
  for (uint64_t i = 0; i < 1025; ++i) small.push_back(edge(key_of(i), key_of(1), 1, false, {}, {"1"}));
  auto p = pages_of(write_table(options("T", {"p"}), small), "p");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].rows, 1024u);
  EXPECT_EQ(p[1].rows, 1u);

  const std::string big = "\"" + std::string(600 * 1024, 'x') + "\"";
  auto o = options("T", {"p"});
  o.compress_property_pages = false;
  Written w = write_table(o, {edge(key_of(1), key_of(1), 1, false, {}, {big}), edge(key_of(2), key_of(1), 1, false, {}, {big})});
  p = pages_of(w, "p");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].rows, 1u);
  EXPECT_EQ(section(Layout::of(w.bytes), EdgeSectionKind::kPropertyColumn)->codec, 2);

  // A value too large for one page fails at its row; one byte less fits,
  // and a page of small values after it starts clean.
  const uint64_t largest = kPropertyPageLimit - 9;
  auto limited = options("T", {"p"});
  limited.point_sidecar = false;
  auto lw = EdgeSstWriter::create(limited);
  ASSERT_TRUE(lw.push_edge(edge(key_of(1), key_of(1), 1, false, {}, {"1"})));
  ASSERT_TRUE(lw.push_edge(edge(key_of(1), key_of(2), 2, false, {}, {std::string(largest, 'x')})));
  ASSERT_TRUE(lw.push_edge(edge(key_of(1), key_of(3), 3, false, {}, {"3"})));
  auto refused = lw.push_edge(edge(key_of(1), key_of(4), 4, false, {}, {std::string(largest + 1, 'x')}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "edge property 'p' page requires 67108865 decoded bytes, above 67108864");

  // A column with no value gets no section; one value among ten: ten rows.
  std::vector<EdgeSstRecord> sparse;
  for (uint64_t i = 0; i < 10; ++i) sparse.push_back(edge(key_of(i), key_of(1), 1, false, {}, {std::nullopt, i == 4 ? std::optional<std::string>("7") : std::nullopt}));
  Written s = write_table(options("T", {"never", "once"}), sparse);
  EXPECT_TRUE(pages_of(s, "never").empty());
  p = pages_of(s, "once");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].rows, 10u);
  EXPECT_TRUE(Layout::of(s.bytes).header.flags & EdgeSstFlags::kHasProperties);
}

TEST(EdgeSstWriter, LongDeclaredNameGoesToOverflow) {
  const std::string long_name(300, 'n');
  Written w = write_table(options("T", {long_name, "short"}),
                          {edge(key_of(1), key_of(2), 1, false, std::string("{\"a\":1}"), {std::string("2"), std::string("3")}),
                           edge(key_of(2), key_of(2), 1, false, std::nullopt, {std::nullopt, std::nullopt})});
  auto r = EdgeSstReader::open(Bytes(w.bytes));
  ASSERT_TRUE(r) << r.error().to_string();
  auto overflow = (*r)->property_column(kOverflowColumn);
  ASSERT_TRUE(overflow && overflow->has_value());
  EXPECT_EQ((**overflow)[0], "{\"a\":1,\"" + long_name + "\":2}");
  EXPECT_EQ((**overflow)[1], std::nullopt);
  EXPECT_EQ(**(*r)->property_column("short"), (std::vector<PropertyRow>{"3", std::nullopt}));
  EXPECT_FALSE(*(*r)->property_column(long_name));
}

TEST(EdgeSstWriter, TopologyAndValuesFromTwoThreadsWriteWhatPushEdgeWrites) {
  // Forward with its point sidecar and inverse; a declared name too long
  // for a section (its values spill into the overflow text), tombstones,
  // keys of several edges, pages closed by row count.
  const std::string long_name(300, 'n');
  std::vector<EdgeSstRecord> rows;
  for (uint64_t k = 0; k < 700; ++k) {
    for (uint64_t p = 0; p < 1 + k % 4; ++p) {
      std::optional<std::string> overflow;
      if (k % 3) overflow = "{\"a\":" + std::to_string(k * 10 + p) + "}";
      std::vector<std::optional<std::string>> values{std::nullopt, std::nullopt};
      if (k % 2) values[0] = std::to_string(k);
      if (p % 2 == 0) values[1] = "\"s" + std::to_string(p) + "\"";
      rows.push_back(edge(key_of(k + 1), key_of(p + 1), k * 4 + p + 1, k % 7 == 3, overflow, values));
    }
  }
  for (auto dir : {EdgeSstDirection::Forward, EdgeSstDirection::Inverse}) {
    auto o = options("T", {long_name, "short"});
    o.direction = dir;
    o.uuid = Uuid::from_u64_pair(7, 9);  // the id is bound into the bytes
    const Written whole = write_table(o, rows);
    auto w = EdgeSstWriter::create(o);
    std::thread topology([&] {
      for (const EdgeSstRecord& r : rows) ASSERT_TRUE(w.push_topology(r.key, r.partner, r.lsn, r.tombstone));
    });
    for (const EdgeSstRecord& r : rows) {
      auto prepared = w.prepare_values(r, r.key, r.partner);
      ASSERT_TRUE(prepared) << prepared.error().to_string();
      ASSERT_TRUE(w.push_prepared_values(r, std::move(*prepared)));
    }
    topology.join();
    auto out = std::move(w).finish();
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(object_bytes(*out) == whole.bytes);
    ASSERT_EQ(out->edge_point_sidecar.has_value(), dir == EdgeSstDirection::Forward);
    if (out->edge_point_sidecar) {
      const PagedIndexSpooled& got = *out->edge_point_sidecar;
      const PagedIndexSpooled& want = *whole.out.edge_point_sidecar;
      EXPECT_EQ(got.entry_count, rows.size());
      EXPECT_TRUE(read_spool(got.page_spool) == read_spool(want.page_spool));
      ASSERT_EQ(got.value_spool.has_value(), want.value_spool.has_value());
      if (got.value_spool) EXPECT_TRUE(read_spool(*got.value_spool) == read_spool(*want.value_spool));
    }
  }
  // Values for fewer edges than their places: refused at finish.
  auto w = EdgeSstWriter::create(options());
  for (uint64_t k = 1; k <= 2; ++k) ASSERT_TRUE(w.push_topology(key_of(k), key_of(9), k, false));
  ASSERT_TRUE(w.push_prepared_values(edge(key_of(1), key_of(9), 1), std::nullopt));
  auto out = std::move(w).finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(message_of(out.error()), "edge SST writer got values for 1 edges and 2 edges");
}

TEST(EdgeSstWriter, OverflowValuesAloneWriteWhatPushEdgeWrites) {
  // No declared names: overflow texts, none, an empty one and tombstones.
  std::vector<EdgeSstRecord> rows;
  for (uint64_t k = 0; k < 500; ++k) {
    for (uint64_t p = 0; p < 1 + k % 3; ++p) {
      std::optional<std::string> overflow;
      if (k % 3 == 1) overflow = "{\"w\":" + std::to_string(k * 10 + p) + "}";
      if (k % 11 == 0) overflow = "";
      rows.push_back(edge(key_of(k + 1), key_of(p + 1), k * 4 + p + 1, k % 7 == 3, overflow));
    }
  }
  for (auto dir : {EdgeSstDirection::Forward, EdgeSstDirection::Inverse}) {
    auto o = options("T");
    o.direction = dir;
    o.point_sidecar = false;
    o.uuid = Uuid::from_u64_pair(7, 9);
    const Written whole = write_table(o, rows);
    auto w = EdgeSstWriter::create(o);
    for (const EdgeSstRecord& r : rows) {
      ASSERT_TRUE(w.push_topology(r.key, r.partner, r.lsn, r.tombstone));
      ASSERT_TRUE(w.push_overflow_values(r.overflow_json.view()));
    }
    auto out = std::move(w).finish();
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(object_bytes(*out) == whole.bytes);
  }
  // A writer that needs more than the overflow text refuses it.
  auto declared = EdgeSstWriter::create(options("T", {"p"}));
  EXPECT_EQ(message_of(declared.push_overflow_values(std::nullopt).error()), "edge SST writer for T needs whole records");
  auto with_sidecar = EdgeSstWriter::create(options("T"));
  EXPECT_EQ(message_of(with_sidecar.push_overflow_values("{}").error()), "edge SST writer for T needs whole records");
}

TEST(EdgePointRecord, RecordsAndLimits) {
  const EdgePointSidecarLimits none;
  auto tomb = build_edge_point_record(5, true, std::string("{\"x\":1}"), {}, {}, none, "T");
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->size(), 21u);
  auto live = build_edge_point_record(5, false, std::nullopt, {}, {}, none, "T");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 23u);
  auto decoded = EdgePointRecord::decode(*live);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->payload, "{}");
  EXPECT_EQ(decoded->lsn, 5u);

  auto merged = build_edge_point_record(1, false, std::string(" {\"w\":1}\n"), {"w"}, {std::string("2")}, none, "T");
  ASSERT_TRUE(merged);
  EXPECT_EQ(EdgePointRecord::decode(*merged)->payload, "{\"w\":2}");
  auto stray = build_edge_point_record(1, false, std::string("{\"w\":1}x"), {}, {}, none, "T");
  ASSERT_FALSE(stray);
  EXPECT_TRUE(message_of(stray.error()).starts_with("edge overflow decode: ")) << message_of(stray.error());

  const EdgePointSidecarLimits entry{135, 0};
  EXPECT_TRUE(build_edge_point_record(1, true, std::nullopt, {}, {}, entry, "T"));
  auto refused = build_edge_point_record(1, false, std::nullopt, {}, {}, entry, "T");
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "encoded edge point record exceeds VELKDB_EDGE_POINT_MAX_ENTRY_BYTES=135 for T");

  // A builder's records are what `encode` writes for their payloads, on
  // every road: the overflow text as it is (a long one, then shorter ones
  // in the same buffer), none, a merge, a tombstone.
  {
    struct Row {
      bool tombstone;
      std::optional<std::string> overflow;
      std::optional<std::string> w;
      std::string payload;
    };
    const std::string long_text = "{\"a\":\"" + std::string(300, 'x') + "\"}";
    const Row rows[] = {
        {false, long_text, std::nullopt, long_text},
        {false, std::nullopt, std::nullopt, "{}"},
        {false, std::string("{\"a\":1}"), std::string("2"), "{\"a\":1,\"w\":2}"},
        {true, std::string("{\"a\":1}"), std::nullopt, ""},
        {false, std::string("{\"b\":true}"), std::nullopt, "{\"b\":true}"},
    };
    EdgePointSidecarBuilder built(none, "T", OverflowText::Canonical);
    std::string want;
    uint64_t partner = 0;
    for (const Row& r : rows) {
      ++partner;
      ASSERT_TRUE(built.push(key_of(1), key_of(partner), 10 + partner, r.tombstone, r.overflow, {"w"}, {r.w}));
      want += EdgePointRecord{10 + partner, r.tombstone, r.payload}.encode();
    }
    auto done = std::move(built).finish(std::size(rows));
    ASSERT_TRUE(done) << done.error().to_string();
    ASSERT_TRUE(done->value_spool.has_value());
    EXPECT_TRUE(read_spool(*done->value_spool) == want);
  }

  EdgePointSidecarBuilder sidecar({0, 4160 + 135}, "T");
  EXPECT_TRUE(sidecar.push(key_of(1), key_of(1), 1, true, std::nullopt, {}, {}));
  auto second = sidecar.push(key_of(1), key_of(2), 1, true, std::nullopt, {}, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(message_of(second.error()), "edge point sidecar exceeds VELKDB_EDGE_POINT_MAX_SST_BYTES=4295 for T");

  struct Limit {
    std::optional<std::string> text;
    uint64_t value;
  } limits[] = {{std::nullopt, 0}, {"", 0}, {"+", 0}, {"-", 0}, {"-5", 0}, {" 5", 0}, {"5 ", 0},
                {"18446744073709551616", 0}, {"5", 5}, {"+5", 5}};
  for (const Limit& l : limits) EXPECT_EQ(EdgePointSidecarLimits::parse_limit(l.text), l.value) << l.text.value_or("unset");
}

// Each fault is named by the first check it fails; a 21-byte tombstone is
// the smallest valid record.
TEST(EdgePointRecord, DecodeNamesTheFirstFault) {
  const std::string live = EdgePointRecord{9, false, "{}"}.encode();
  const std::string tomb = EdgePointRecord{9, true, ""}.encode();
  auto patched = [](std::string r, size_t at, char byte, bool restamp) {
    r[at] = byte;
    if (restamp) {
      uint32_t crc = checksum::crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(r.data()) + 4, 13));
      crc = checksum::crc32_update(crc, std::span(reinterpret_cast<const uint8_t*>(r.data()) + 21, r.size() - 21));
      std::memcpy(r.data() + 17, &crc, 4);
    }
    return r;
  };
  struct Case {
    std::string bytes;
    const char* error;  // null: decodes
  } cases[] = {
      {tomb, nullptr},
      {live, nullptr},
      {tomb.substr(0, 20), "invalid edge-point value header"},
      {"VEP2" + tomb.substr(4), "invalid edge-point value header"},
      {patched(live, 12, 2, false), "edge-point value has unknown flags 0x02"},
      {patched(live, 12, char(0xab), true), "edge-point value has unknown flags 0xab"},
      {live + "x", "edge-point property payload length mismatch"},
      {patched(live, 22, '!', false), "edge-point value checksum mismatch"},
      {EdgePointRecord{9, true, "abc"}.encode(), "edge-point tombstone carries a property payload"},
  };
  for (const Case& c : cases) {
    auto r = EdgePointRecord::decode(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->lsn, 9u);
      EXPECT_EQ(r->encode(), c.bytes);
      continue;
    }
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
    EXPECT_EQ(message_of(r.error()), c.error);
  }
}

TEST(EdgePointRecord, ForwardTableSidecarHoldsEveryEdge) {
  Written w = write_table(options("T", {"w"}), {edge(key_of(1), key_of(2), 7, false, std::string("{\"a\":\"x\"}"), {std::string("3")}),
                                                edge(key_of(1), key_of(3), 8, true, std::nullopt, {std::nullopt})});
  ASSERT_TRUE(w.out.edge_point_sidecar);
  EXPECT_EQ(w.out.edge_point_sidecar->entry_count, 2u);
  SpooledObject obj = std::move(*w.out.edge_point_sidecar).into_object();
  std::string bytes;
  for (const SpoolFile& f : obj.files) bytes += read_spool(f);
  for (const Bytes& c : obj.chunks) bytes.insert(0, c.view());
  velk::testing::MemoryRangeSource src(bytes);
  PagedIndexReader reader(src, 0, PagedIndexKind::EdgePoint);
  const std::string key = std::string(key_view_of(key_of(1))) + std::string(key_view_of(key_of(2)));
  auto found = reader.lookup_batch(std::span(&key, 1), std::nullopt);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->values.count(key), 1u);
  auto rec = EdgePointRecord::decode(found->values.at(key));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->lsn, 7u);
  EXPECT_EQ(rec->payload, "{\"a\":\"x\",\"w\":3}");
}

}  // namespace
}  // namespace velk
