// Property pages, legacy Arrow IPC columns, and column reads of both readers.

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "sst_edges/edge_test_util.h"

namespace velk {
namespace {

using namespace edgetest;

// One raw page of two rows: absent, then "ab".
const std::string kPage = std::string("\x02\0\0\0\0\x01\x02\0\0\0ab", 12);

PropertyPageEntry entry_for(const std::string& stored, uint32_t rows, uint64_t decoded) {
  return {0, rows, 76, stored.size(), decoded, checksum::xxh3_64(stored)};
}

TEST(EdgePropertyPages, PageDecoding) {
  auto rows = EdgePropertyPages::decode_page(kPage, entry_for(kPage, 2, 12), false);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, (std::vector<PropertyRow>{std::nullopt, "ab"}));

  std::string three = kPage;
  three[0] = 3;
  std::string tag2 = kPage;
  tag2[5] = 2;
  struct Case {
    std::string stored;
    uint32_t rows;
    uint64_t decoded;
    std::string message;
  } cases[] = {
      {kPage + "x", 2, 13, "edge property page has trailing bytes"},
      {three, 2, 12, "edge property page row count mismatch"},
      {three, 3, 12, "edge property row tag truncated"},
      {tag2, 2, 12, "edge property row has unknown tag 2"},
      {kPage, 2, 11, "raw edge property page length mismatch"},
      {std::string("\x01\0\0\0\x01\x02\0\0\0\xff\xfe", 11), 1, 11, "edge property row is not utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    auto r = EdgePropertyPages::decode_page(c.stored, entry_for(c.stored, c.rows, c.decoded), false);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), edge_corrupted(c.message));
  }
  PropertyPageEntry e = entry_for(kPage, 2, 12);
  e.checksum ^= 1;
  EXPECT_EQ(EdgePropertyPages::decode_page(kPage, e, true).error(), edge_corrupted("edge property page checksum mismatch"));

  std::string packed(ZSTD_compressBound(kPage.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), kPage.data(), kPage.size(), 3));
  EXPECT_EQ(*EdgePropertyPages::decode_page(packed, entry_for(packed, 2, 12), true), *rows);
  EXPECT_EQ(EdgePropertyPages::decode_page(packed, entry_for(packed, 2, 13), true).error(),
            edge_corrupted("edge property page decoded length mismatch"));
  auto over = EdgePropertyPages::decode_page(packed, entry_for(packed, 2, 11), true);
  ASSERT_FALSE(over);
  EXPECT_TRUE(message_of(over.error()).starts_with("edge property page zstd decode: "));
}

std::string section_of(const std::vector<PropertyPageEntry>& entries, uint64_t row_count, uint32_t declared_pages) {
  std::string s;
  EdgePropertyPages::encode_header(s, declared_pages, row_count);
  for (const auto& e : entries) EdgePropertyPages::encode_entry(s, e);
  return s;
}

TEST(EdgePropertyPages, DirectoryChecks) {
  const uint64_t dir_end = 32 + 2 * 44;
  PropertyPageEntry a{0, 2, dir_end, 12, 12, 0}, b{2, 2, dir_end + 12, 12, 12, 0};
  std::string ok = section_of({a, b}, 4, 2) + std::string(24, 'p');
  EXPECT_TRUE(EdgePropertyPages::decode_directory(ok, ok.size()));
  PropertyPageEntry late = b;
  late.first_row = 3;
  PropertyPageEntry gap = b;
  gap.payload_offset += 1;
  struct Case {
    std::vector<PropertyPageEntry> entries;
    uint64_t rows;
    std::string message;
  } cases[] = {{{a, late}, 5, "edge property pages do not cover rows contiguously"},
               {{a, gap}, 4, "edge property page payloads are not contiguous"},
               {{a, b}, 5, "edge property pages cover 4 rows, header declares 5"}};
  for (const Case& c : cases) {
    std::string s = section_of(c.entries, c.rows, 2) + std::string(25, 'p');
    auto r = EdgePropertyPages::decode_directory(s, s.size());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), edge_corrupted(c.message));
  }
  // The directory size limit sits between 1525201 and 1525202 pages.
  std::string header = section_of({}, 0, 1525201);
  EXPECT_EQ(EdgePropertyPages::decode_header(header, 32).error(), edge_corrupted("edge property-page directory exceeds its section"));
  header = section_of({}, 0, 1525202);
  EXPECT_EQ(EdgePropertyPages::decode_header(header, UINT64_MAX).error(),
            edge_corrupted("edge property-page directory requires 67108888 bytes, above 67108864"));
  EXPECT_TRUE(EdgePropertyPages::decode_directory(section_of({}, 0, 0), 32));
}

// An Arrow IPC stream of Utf8 batches.
std::string ipc_stream(const std::vector<std::vector<std::optional<std::string>>>& batches) {
  auto schema = arrow::schema({arrow::field("v", arrow::utf8())});
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto writer = *arrow::ipc::MakeStreamWriter(sink, schema);
  for (const auto& rows : batches) {
    arrow::StringBuilder b;
    for (const auto& r : rows) EXPECT_TRUE((r ? b.Append(*r) : b.AppendNull()).ok());
    std::shared_ptr<arrow::Array> arr;
    EXPECT_TRUE(b.Finish(&arr).ok());
    EXPECT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, arr->length(), {arr})).ok());
  }
  EXPECT_TRUE(writer->Close().ok());
  auto buf = *sink->Finish();
  return buf->ToString();
}

// A table whose "w" column is replaced by a legacy stream with `codec`.
std::string with_legacy_column(const std::string& table, const std::string& payload, uint8_t codec) {
  Layout l = Layout::of(table);
  for (size_t i = 0; i < l.footer.sections.size(); ++i)
    if (l.footer.sections[i].name == "w") {
      l.payloads[i] = payload;
      l.footer.sections[i].codec = codec;
    }
  return l.build();
}

TEST(EdgePropertyPages, LegacyArrowColumnsReadBack) {
  std::vector<EdgeSstRecord> e;
  for (uint64_t i = 0; i < 5; ++i) e.push_back(edge(key_of(i), key_of(1), 1, false, std::nullopt, {std::string("1")}));
  const std::string table = write_table(options("T", {"w"}), e).bytes;
  const std::vector<PropertyRow> want{"a", std::nullopt, "ccc", "", "e"};
  const std::string raw = ipc_stream({{"a", std::nullopt}, {"ccc", "", "e"}});
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 3));
  for (auto [payload, codec] : {std::pair{raw, uint8_t{0}}, std::pair{packed, uint8_t{1}}}) {
    const std::string bytes = with_legacy_column(table, payload, codec);
    auto r = EdgeSstReader::open(Bytes(bytes));
    ASSERT_TRUE(r) << r.error().to_string();
    auto col = (*r)->property_column("w");
    ASSERT_TRUE(col) << col.error().to_string();
    EXPECT_EQ(**col, want);
    StoredTable t(bytes);
    auto paged = t.open();
    ASSERT_TRUE(paged);
    auto rows = (*paged)->read_property_rows("w", 1, 4);
    ASSERT_TRUE(rows && rows->has_value());
    EXPECT_EQ(**rows, std::vector<PropertyRow>(want.begin() + 1, want.begin() + 4));
  }
  // Wrong row count, a batch without columns, a codec nobody wrote.
  auto short_col = (*EdgeSstReader::open(Bytes(with_legacy_column(table, ipc_stream({{"a"}}), 0))))->property_column("w");
  EXPECT_EQ(short_col.error(), edge_corrupted("property stream w row count 1 != edge_count 5"));
  auto no_columns = edge_sst::decode_property_ipc(ipc_stream({}), 0, "w");
  ASSERT_TRUE(no_columns);
  EXPECT_TRUE(no_columns->empty());
  auto garbage = edge_sst::decode_property_ipc("not a stream", 0, "w");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), StorageError::Kind::Invariant);
  auto bad_zstd = edge_sst::decode_property_ipc("not zstd", 1, "w");
  ASSERT_FALSE(bad_zstd);
  EXPECT_TRUE(message_of(bad_zstd.error()).starts_with("zstd decode (property stream w): ")) << message_of(bad_zstd.error());
  auto codec4 = (*EdgeSstReader::open(Bytes(with_legacy_column(table, raw, 4))))->property_column("w");
  EXPECT_EQ(codec4.error(), edge_corrupted("unknown codec 4 for property stream w"));
}

TEST(EdgePropertyPages, RecordBatchWithoutColumnsIsRefused) {
  auto schema = arrow::schema({});
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto writer = *arrow::ipc::MakeStreamWriter(sink, schema);
  ASSERT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, 3, arrow::ArrayVector{})).ok());
  ASSERT_TRUE(writer->Close().ok());
  const std::string stream = (*sink->Finish())->ToString();
  auto r = edge_sst::decode_property_ipc(stream, 0, "w");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::invariant("property IPC batch (w): record batch has no columns"));
}

TEST(EdgePropertyPages, ZstdStreamIsCapped) {
  EXPECT_EQ(kLegacyStreamDecodeLimit, uint64_t{1} << 31);  // what a Utf8 column's 32-bit offsets address
  const std::string raw = ipc_stream({{std::string(100000, 'z')}});
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 3));
  EXPECT_TRUE(edge_sst::decode_property_ipc(packed, 1, "w", raw.size()));
  auto r = edge_sst::decode_property_ipc(packed, 1, "w", raw.size() - 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::invariant(fmt::format("zstd decode (property stream w): decoded stream exceeds {} bytes",
                                                           raw.size() - 1)));
}

TEST(EdgePropertyPages, PagedRowRanges) {
  std::vector<EdgeSstRecord> e;
  for (uint64_t i = 0; i < 3000; ++i)
    e.push_back(edge(key_of(i), key_of(1), 1, false, std::nullopt, {i % 5 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i))}));
  Written w = write_table(options("T", {"w"}), e);
  StoredTable t(w.bytes);
  auto r = *t.open();
  auto whole = **(*EdgeSstReader::open(Bytes(w.bytes)))->property_column("w");
  // Across pages: the tail of one page, a whole page, the head of the next.
  auto rows = r->read_property_rows("w", 1000, 2100);
  ASSERT_TRUE(rows && rows->has_value());
  EXPECT_EQ(**rows, std::vector<PropertyRow>(whole.begin() + 1000, whole.begin() + 2100));
  EXPECT_EQ((**rows)[0], std::nullopt);  // row 1000: absent, not empty
  EXPECT_FALSE(*r->read_property_rows("W", 0, 1));
  EXPECT_FALSE(*r->read_property_rows("missing", 0, 1));
  t.store->clear_ranges();
  EXPECT_TRUE((*r->read_property_rows("w", 3000, 3000))->empty());
  EXPECT_TRUE(t.store->ranges().empty());
  EXPECT_TRUE(r->read_property_rows("w", 0, 3000));
  EXPECT_EQ(r->read_property_rows("w", 0, 3001).error(),
            StorageError::corrupted(t.path, "property row range [0, 3001) exceeds edge_count 3000"));
}

}  // namespace
}  // namespace velk
